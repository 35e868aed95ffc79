// Client-side routes: the address bar's path, kept in step with the history.

export const route = $state({ path: location.pathname });

export function navigate(path: string, replace = false): void {
  if (replace) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  route.path = path;
}

addEventListener("popstate", () => {
  route.path = location.pathname;
});
