import { api, sendLast } from "../api";
import type { Engine } from "./engine.svelte";
import type { PlayEntry } from "./entry";
import type { Info, Stats } from "./playback";

// What the server hears of a playback: the position saved as progress (and kept for this history
// entry), a heartbeat every 10 seconds from the first frame, and the session's end when the page
// goes.
export class Tracker {
  stats: Stats = { stalls: 0, level_switches: 0, first_frame_ms: 0, errors: {} };
  // When the viewer asked for the film: the times to its playback answer and first frame count
  // from here.
  clickedAt = performance.now();
  #fileId: () => string;
  #video: () => HTMLVideoElement | undefined;
  #info: () => Info | null;
  #engine: Engine;
  #entry: PlayEntry;
  #heartbeat: ReturnType<typeof setInterval> | undefined;
  #lastSaved = -1;
  #ended = false;

  constructor(
    fileId: () => string,
    video: () => HTMLVideoElement | undefined,
    info: () => Info | null,
    engine: Engine,
    entry: PlayEntry,
  ) {
    this.#fileId = fileId;
    this.#video = video;
    this.#info = info;
    this.#engine = engine;
    this.#entry = entry;
  }

  get #progress() {
    return `/files/${encodeURIComponent(this.#fileId())}/progress`;
  }

  // The heartbeats start with the stream.
  start() {
    this.#heartbeat = setInterval(() => this.beat(), 10000);
  }

  position() {
    const video = this.#video();
    const info = this.#info();
    return {
      position_s: video?.currentTime ?? 0,
      duration_s:
        video?.duration && isFinite(video.duration) ? video.duration : (info?.duration_s ?? 0),
    };
  }

  async save() {
    const p = this.position();
    if (!this.#info() || p.position_s === this.#lastSaved) return;
    this.#lastSaved = p.position_s;
    this.#entry.keep(p.position_s);
    await api(this.#progress, { method: "PUT", body: this.#progressBody(p) }).catch(() => {});
  }

  // A file that holds several episodes keeps the resume point of the one played.
  #progressBody(p: { position_s: number; duration_s: number }) {
    return this.#entry.episode ? { ...p, episode_id: this.#entry.episode } : p;
  }

  async beat() {
    const info = this.#info();
    if (!info || this.#ended) return;
    this.save();
    await api(`/sessions/${encodeURIComponent(info.session_id)}/heartbeat`, {
      method: "POST",
      body: this.#heartbeatBody(),
    }).catch(() => {});
  }

  // The first frame: the tracker hears of the session at once, then every 10 seconds.
  playing() {
    if (this.stats.first_frame_ms) return;
    this.stats.first_frame_ms = Math.round(performance.now() - this.clickedAt);
    (window as unknown as { kavrinFirstFrame?: number }).kavrinFirstFrame =
      this.stats.first_frame_ms;
    this.beat();
  }

  // The end of the film counts as watched on the server (its position reaches the duration).
  ended() {
    const p = this.position();
    api(this.#progress, {
      method: "PUT",
      body: this.#progressBody({ position_s: p.duration_s, duration_s: p.duration_s }),
    }).catch(() => {});
    this.beat();
  }

  // The page is going away (closed, reloaded or left): the last position and the session's end
  // leave with it.
  finish() {
    const info = this.#info();
    if (!info || this.#ended) return;
    this.#ended = true;
    clearInterval(this.#heartbeat);
    const p = this.position();
    this.#entry.keep(p.position_s);
    if (p.position_s > 0) sendLast(this.#progress, "PUT", this.#progressBody(p));
    sendLast(`/sessions/${encodeURIComponent(info.session_id)}/end`, "POST");
  }

  #state() {
    const v = this.#video();
    if (!v) return "stopped";
    if (v.ended) return "ended";
    if (v.paused) return "paused";
    return v.readyState < 3 ? "buffering" : "playing";
  }

  #heartbeatBody() {
    const v = this.#video();
    const q = v?.getVideoPlaybackQuality?.();
    let buffer = 0;
    if (v)
      for (let i = 0; i < v.buffered.length; i++)
        if (v.buffered.start(i) <= v.currentTime) buffer = v.buffered.end(i) - v.currentTime;
    return {
      player: "Kavrin for the web",
      state: this.#state(),
      ...this.position(),
      quality: this.#engine.quality === "auto" ? "" : this.#engine.quality,
      level: this.#engine.level(),
      buffer_s: Math.max(0, buffer),
      dropped_frames: q?.droppedVideoFrames ?? 0,
      decoded_frames: q?.totalVideoFrames ?? 0,
      stalls: this.stats.stalls,
      first_frame_ms: this.stats.first_frame_ms,
      level_switches: this.stats.level_switches,
      errors: this.stats.errors,
    };
  }
}
