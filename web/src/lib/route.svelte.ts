// Client-side routes: the address bar's path, kept in step with the history.

export const route = $state({ path: location.pathname });

export function navigate(path: string, replace = false): void {
  if (replace) history.replaceState(null, "", path);
  else history.pushState(null, "", path);
  // The route is the path alone; a query stays in the address bar for the page to read.
  route.path = new URL(path, location.href).pathname;
}

addEventListener("popstate", () => {
  route.path = location.pathname;
});
