// A live channel or a recording played from its first HLS playlist. The first request starts the
// stream on a worker and waits until it is ready, so its refusal ("all tuners are busy") is told
// on the page as the server words it, before the player starts.
import { ApiError, openMedia } from "../api";
import type { Engine } from "./engine.svelte";
import type { Info } from "./playback";

// Plays master ("/kavrin/v1/…/index.m3u8") in video; "" once it plays, else what the page shows
// ("This channel can't be played right now: all tuners are busy.").
export async function playStream(
  engine: Engine,
  video: HTMLVideoElement,
  master: string,
  title: string,
  what: string,
): Promise<string> {
  try {
    await openMedia(master);
  } catch (e) {
    if (e instanceof ApiError && e.status === 0) return "Kavrin can't be reached right now.";
    const cause = (e instanceof Error ? e.message : String(e)).replace(/\.$/, "");
    return `This ${what} can't be played right now: ${cause}.`;
  }
  const info: Info = {
    file_id: "",
    session_id: "",
    mode: "hls",
    master_url: master,
    qualities: [],
    subtitles: [],
    duration_s: 0,
    title,
    reasons: {},
  };
  await engine.play(video, info, 0);
  return "";
}
