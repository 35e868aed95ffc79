import { mediaURL } from "../api";
import { mediaSource, nativeHLS } from "../caps";
import { loadVolume } from "../prefs";
import { folderOf, levelQuality, type HlsLike, type Info } from "./playback";

// The seconds of picture a player holds ahead before it moves to a better rung.
const aheadToMoveUp = 10;
// The stalls of a rung after the first picture that tell its conversion does not keep up: the
// player leaves it for the rung below (held there while it starts) and moves up to it no more.
const stallsToLeave = 2;

// The seconds buffered ahead of the position.
function bufferedAhead(v: HTMLVideoElement): number {
  const t = v.currentTime;
  for (let i = 0; i < v.buffered.length; i++) {
    if (v.buffered.start(i) <= t + 0.5 && t < v.buffered.end(i)) return v.buffered.end(i) - t;
  }
  return 0;
}

export interface EngineEvents {
  // A fatal error, named for the heartbeats' count of errors.
  fail(what: string): void;
  // hls.js moved to another rung of the ladder.
  switched(): void;
}

// What plays the file in the <video>: the direct stream, hls.js over Media Source, or the
// browser's own HLS; with the quality and the audio track the viewer chose.
export class Engine {
  kind = $state<"" | "direct" | "hls.js" | "native">("");
  quality = $state("auto");
  audio = $state("");
  // Where the current stream started.
  start = $state(0);
  #hls: HlsLike | null = null;
  // The level hls.js is held on until the start rung's segments play; -1 once it chooses itself.
  #held = -1;
  // The highest level hls.js may choose: the one below the lowest rung whose conversion did not
  // keep up; -1: any.
  #ceiling = -1;
  #video: HTMLVideoElement | undefined;
  #info: Info | null = null;
  #events: EngineEvents;
  #audioLanguage: string;

  constructor(events: EngineEvents, audioLanguage: string) {
    this.#events = events;
    this.#audioLanguage = audioLanguage;
  }

  // Starts the file in the <video> at a position.
  async play(video: HTMLVideoElement | undefined, info: Info, from: number) {
    this.#video = video;
    this.#info = info;
    this.start = from;
    await this.#attach();
  }

  // The audio track the profile prefers, when the file has one in that language other than its
  // default.
  #preferredAudio(): string {
    const list = this.#info?.audio ?? [];
    if (!this.#audioLanguage || list.length < 2) return "";
    const want = list.find((a) => a.language === this.#audioLanguage);
    return want && !want.default ? want.id : "";
  }

  async #attach(forceHLS = false) {
    const v = this.#video;
    const info = this.#info;
    if (!v || !info) return;
    const vol = loadVolume();
    v.volume = vol.volume;
    v.muted = vol.muted;
    if (!forceHLS && !this.audio && this.#preferredAudio() && info.master_url && mediaSource()) {
      this.audio = this.#preferredAudio();
      forceHLS = true;
    }
    if (!forceHLS && info.mode === "direct" && info.direct_url) {
      this.kind = "direct";
      v.src = mediaURL(info.direct_url);
    } else if (info.master_url && mediaSource()) {
      this.kind = "hls.js";
      // hls.js is only fetched by the player, and only for a converted stream. Its full build:
      // the lighter one plays no audio rendition but the first.
      const { default: Hls } = await import("hls.js");
      // The page's own <track> elements draw the subtitles: the playlist's subtitle renditions
      // are not shown by hls.js too (each reattach would add another copy of every line).
      // Loading starts once the manifest has named the levels, on the start rung (#holdStart).
      const h = new Hls({
        startPosition: this.start,
        autoStartLoad: false,
        capLevelToPlayerSize: false,
        enableWebVTT: false,
      }) as unknown as HlsLike;
      h.subtitleDisplay = false;
      this.#hls = h;
      h.on(Hls.Events.ERROR, (_e, data) => {
        if (data.fatal) this.#events.fail(data.details ?? "hls");
      });
      h.on(Hls.Events.LEVEL_SWITCHED, () => this.#events.switched());
      // Each rung is converted on demand, and a rung moved to begins with a conversion of its
      // own. The segments converted ahead arrive at the network's speed, which hls.js takes as
      // room for a better rung; moving up with little played ahead then stops the picture until
      // the new conversion's first segment comes. So the player moves up only once it holds
      // enough ahead to cover that start; it moves down whenever it must.
      h.on(Hls.Events.FRAG_BUFFERED, () => {
        const ahead = bufferedAhead(v);
        if (this.#held >= 0 && ahead >= aheadToMoveUp && v.currentTime > this.start)
          this.#release(h);
        this.#cap(h, ahead >= aheadToMoveUp ? -1 : Math.max(h.currentLevel, 0));
      });
      // A rung that keeps stalling is converted slower than it plays (the cores are busy): moving
      // back up to it would start its conversion again, and stall again.
      const stalls = new Map<number, number>();
      const stalled = () => {
        if (this.#hls !== h) return v.removeEventListener("waiting", stalled);
        const level = h.currentLevel;
        if (v.seeking || v.currentTime <= this.start || level < 0 || this.quality !== "auto")
          return;
        const n = (stalls.get(level) ?? 0) + 1;
        stalls.set(level, n);
        if (n < stallsToLeave || level === 0) return;
        this.#ceiling = this.#ceiling < 0 ? level - 1 : Math.min(this.#ceiling, level - 1);
        // Still starting: held on the rung below, one conversion after the other.
        if (this.#held >= 0) {
          this.#held = this.#ceiling;
          h.loadLevel = this.#ceiling;
        }
        this.#cap(h, this.#ceiling);
      };
      v.addEventListener("waiting", stalled);
      h.on(Hls.Events.MANIFEST_PARSED, () => {
        this.#selectHlsAudio();
        this.#holdStart(h);
        h.startLoad(this.start);
      });
      h.loadSource(this.#masterURL());
      h.attachMedia(v);
    } else if (info.master_url && nativeHLS()) {
      this.kind = "native";
      v.src = this.#masterURL();
    } else {
      this.#events.fail("unplayable");
      return;
    }
    const start = this.start;
    if (start && this.kind !== "hls.js") {
      v.addEventListener("loadedmetadata", () => (v.currentTime = start), { once: true });
    }
    v.play().catch(() => {
      // Autoplay may be refused until the viewer presses play; the controls stay there.
    });
  }

  // Another rung of the ladder: hls.js switches in place; native HLS reloads its master with that
  // quality at the same position.
  chooseQuality(id: string) {
    this.quality = id;
    const info = this.#info;
    const video = this.#video;
    if (!info) return;
    const hls = this.#hls;
    if (hls) {
      this.#held = -1;
      const i = hls.levels.findIndex((l) => levelQuality(l.url[0]) === id);
      hls.currentLevel = id === "auto" ? -1 : i;
      return;
    }
    if (this.kind === "native" && info.master_url && video) {
      const at = video.currentTime;
      const u = new URL(mediaURL(info.master_url));
      if (id === "auto") u.searchParams.delete("quality");
      else u.searchParams.set("quality", id);
      video.src = u.href;
      video.addEventListener("loadedmetadata", () => (video.currentTime = at), { once: true });
      video.play().catch(() => {});
    }
  }

  // Audio tracks switch through the server: hls.js picks another rendition in place; a direct
  // stream (the browser exposes no audio tracks of its own) reopens as HLS at the same position,
  // as does a converted one whose playlist lacks the rendition.
  async chooseAudio(id: string) {
    this.audio = id;
    const info = this.#info;
    const video = this.#video;
    if (!info || !video) return;
    if (this.#hls && this.#selectHlsAudio()) return;
    if (!this.#hls && this.kind === "direct" && id === info.audio?.find((a) => a.default)?.id)
      return;
    if (!info.master_url || (!mediaSource() && !nativeHLS())) return;
    this.start = video.currentTime;
    this.destroy();
    video.removeAttribute("src");
    video.load();
    await this.#attach(true);
  }

  // The quality hls.js plays now, "" when it is not the engine or has not chosen one.
  level(): string {
    const hls = this.#hls;
    const lvl = hls && hls.currentLevel >= 0 ? hls.levels[hls.currentLevel] : null;
    return lvl ? levelQuality(lvl.url[0]) : "";
  }

  destroy() {
    this.#hls?.destroy();
    this.#hls = null;
    this.#held = -1;
    this.#ceiling = -1;
  }

  // Every rung is converted on demand, and the server converts the play's start rung ahead of
  // the player's first request. hls.js would otherwise start on a rung of its own bandwidth
  // guess, and move between rungs in the first seconds (the first segments come at the speed of
  // their conversion, which it takes for the network's): each rung it asks of is another
  // conversion of the film, on the cores the one it plays needs. So the player starts on the
  // rung converted ahead and stays there until its segments play with enough held ahead (a rung
  // that keeps stalling hands the hold to the one below); then hls.js chooses, within the rule of
  // moving up (FRAG_BUFFERED).
  #holdStart(h: HlsLike) {
    const want = this.#info?.start_variant;
    if (this.quality !== "auto" || !want) return;
    const i = h.levels.findIndex((l) => folderOf(l.url[0]) === want);
    if (i < 0) return;
    h.startLevel = i;
    h.loadLevel = i;
    this.#held = i;
  }

  // hls.js chooses the rungs again, from the segment after those loading (nothing is flushed).
  #release(h: HlsLike) {
    if (this.#held < 0) return;
    this.#held = -1;
    if (this.quality === "auto") h.loadLevel = -1;
  }

  // The highest level hls.js may choose now: cap (-1: any) within the ceiling; any level when the
  // viewer chose one.
  #cap(h: HlsLike, cap: number) {
    if (this.quality !== "auto") cap = -1;
    else if (this.#ceiling >= 0) cap = cap < 0 ? this.#ceiling : Math.min(cap, this.#ceiling);
    h.autoLevelCapping = cap;
  }

  // The master playlist with the chosen audio track as its default rendition.
  #masterURL(): string {
    const u = new URL(mediaURL(this.#info?.master_url ?? ""));
    if (this.audio) u.searchParams.set("audio", this.audio);
    return u.href;
  }

  // Whether hls.js plays the chosen audio track's rendition now.
  #selectHlsAudio(): boolean {
    const hls = this.#hls;
    const info = this.#info;
    if (!hls || !info || !this.audio) return false;
    const want = info.audio?.find((a) => a.id === this.audio);
    if (!want) return false;
    const tracks = hls.audioTracks;
    let i = tracks.findIndex((t) => !!t.url && folderOf(t.url) === want.id);
    if (i < 0)
      i = tracks.findIndex(
        (t) => t.name === want.name && (!want.language || !t.lang || t.lang === want.language),
      );
    if (i < 0) return false;
    if (hls.audioTrack !== i) hls.audioTrack = i;
    return true;
  }
}
