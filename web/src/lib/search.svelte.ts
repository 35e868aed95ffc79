// The text of the one search box in the bar, shared with the search page that shows its answers.
export const search = $state({ q: new URLSearchParams(location.search).get("q") ?? "" });
