import { image } from "../api";
import type { Info } from "./playback";

// The system's media controls (keyboard media keys, the lock screen) drive this player.
export function claimMediaSession(
  info: Info,
  video: () => HTMLVideoElement | undefined,
  playNext: () => void,
) {
  const ms = navigator.mediaSession;
  if (!ms || typeof MediaMetadata === "undefined") return;
  ms.metadata = new MediaMetadata({
    title: info.title,
    artist: info.subtitle ?? "",
    artwork: info.poster_path
      ? [
          {
            src: new URL(image(info.poster_path), location.href).href,
            sizes: "342x513",
            type: "image/jpeg",
          },
        ]
      : [],
  });
  const set = (a: MediaSessionAction, h: MediaSessionActionHandler | null) => {
    try {
      ms.setActionHandler(a, h);
    } catch {
      // An action this browser does not know.
    }
  };
  const seek = (to: (v: HTMLVideoElement) => number) => () => {
    const v = video();
    if (v) v.currentTime = to(v);
  };
  set("play", () =>
    video()
      ?.play()
      .catch(() => {}),
  );
  set("pause", () => video()?.pause());
  set(
    "seekbackward",
    seek((v) => Math.max(0, v.currentTime - 10)),
  );
  set(
    "seekforward",
    seek((v) => v.currentTime + 10),
  );
  set("seekto", (d) => {
    const v = video();
    if (v && d.seekTime !== undefined) v.currentTime = d.seekTime;
  });
  set("nexttrack", info.next ? playNext : null);
}

// The page is left: the system's controls name nothing any more.
export function releaseMediaSession() {
  if (navigator.mediaSession) navigator.mediaSession.metadata = null;
}
