// Where a playback starts and where it is kept for this history entry.
//
// "?t=" is where the viewer chose to start; without it a stored resume point is offered first.
// The player keeps "?t=" at the position it last saved, and the tab's session storage at the
// position this history entry last reached (written at once, also while the page unloads): a
// reload, or a way back to this entry, continues from the newest position, never from an older
// one that the last save had not yet replaced. "?episode=" (the episode played of a file that
// holds several) stays in the address as it was.
export interface PlayEntry {
  // The "?t=" the page was opened with, null without one.
  asked: string | null;
  // The "?episode=" the page was opened with, "" without one.
  episode: string;
  // The position this history entry reached before, 0 when none.
  kept: number;
  // Keeps a position reached (nothing for 0).
  keep(at: number): void;
  // Puts the start chosen into the address bar.
  mark(from: number): void;
}

export function playEntry(): PlayEntry {
  const asked = new URLSearchParams(location.search).get("t");
  const episode = new URLSearchParams(location.search).get("episode") ?? "";
  const myPath = location.pathname;
  const keptKey = `kavrin.play.${myPath}${episode ? `?episode=${episode}` : ""}`;
  // The address of this entry starting at `at` seconds.
  function address(t: number) {
    const q = new URLSearchParams({ t: String(Math.floor(t)) });
    if (episode) q.set("episode", episode);
    return `${myPath}?${q}`;
  }
  const entry =
    (history.state as { kavrinEntry?: string } | null)?.kavrinEntry ||
    Math.random().toString(36).slice(2);
  function entryState() {
    return { ...((history.state as object | null) ?? {}), kavrinEntry: entry };
  }
  history.replaceState(entryState(), "", location.href);
  function keptPosition(): number {
    try {
      const k = JSON.parse(sessionStorage.getItem(keptKey) ?? "null");
      return k && k.entry === entry && Number(k.t) > 0 ? Number(k.t) : 0;
    } catch {
      return 0;
    }
  }
  return {
    asked,
    episode,
    kept: keptPosition(),
    keep(at: number) {
      if (!(at > 0)) return;
      // Left already (Back), the address bar belongs to the next page; the storage is this entry's.
      if (location.pathname === myPath) history.replaceState(entryState(), "", address(at));
      try {
        sessionStorage.setItem(keptKey, JSON.stringify({ entry, t: at }));
      } catch {
        // No session storage: "?t=" alone is kept.
      }
    },
    mark(from: number) {
      history.replaceState(entryState(), "", address(from || 0));
    },
  };
}
