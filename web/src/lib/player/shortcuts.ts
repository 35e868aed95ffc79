// The player's keys: space or k, arrows (10 s), f, m, c, n and ? for the list.
export interface Shortcuts {
  video(): HTMLVideoElement | undefined;
  helpOpen(): boolean;
  setHelp(open: boolean): void;
  togglePlay(): void;
  fullscreen(): void;
  toggleCaptions(): void;
  // Undefined when there is no next episode.
  playNext?: () => void;
}

export function playerKey(e: KeyboardEvent, s: Shortcuts) {
  if (e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target as HTMLElement | null;
  if (t && (["INPUT", "SELECT", "TEXTAREA"].includes(t.tagName) || t.isContentEditable)) return;
  if (t && t.tagName === "BUTTON" && (e.key === " " || e.key === "Enter")) return;
  if (e.key === "Escape" && s.helpOpen()) {
    s.setHelp(false);
    return;
  }
  const video = s.video();
  if (!video) return;
  const k = e.key;
  if (k === " " || k === "k") s.togglePlay();
  else if (k === "ArrowRight")
    video.currentTime = Math.min(video.duration || Infinity, video.currentTime + 10);
  else if (k === "ArrowLeft") video.currentTime = Math.max(0, video.currentTime - 10);
  else if (k === "f") s.fullscreen();
  else if (k === "m") video.muted = !video.muted;
  else if (k === "c") s.toggleCaptions();
  else if (k === "n" && s.playNext) s.playNext();
  else if (k === "?") s.setHelp(!s.helpOpen());
  else return;
  e.preventDefault();
}
