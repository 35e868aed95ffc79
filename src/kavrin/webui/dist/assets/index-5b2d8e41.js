fetch("/config.json").then((r) => r.json()).then((c) => {
  document.documentElement.dataset.api = c.apiBaseUrl;
});
