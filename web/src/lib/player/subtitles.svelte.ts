import { tick } from "svelte";
import { statusOf } from "../api";
import type { Info, Subtitle } from "./playback";

// The subtitle shown over the film: the profile's language by default, "c" to turn it off and
// on again, and the ones the server is still preparing offered once their text is there.
export class Subtitles {
  chosen = $state("");
  #last = "";
  #pending: ReturnType<typeof setTimeout> | undefined;
  #stopped = false;
  #video: () => HTMLVideoElement | undefined;
  #info: () => Info | null;
  #language: string;
  #audioLanguage: () => string;
  // The subtitle shown was chosen for the forced parts of the audio; settled: the viewer or the
  // profile's language chose one, which an audio switch leaves alone.
  #forced = false;
  #settled = false;

  constructor(
    video: () => HTMLVideoElement | undefined,
    info: () => Info | null,
    language: string,
    audioLanguage: () => string = () => "",
  ) {
    this.#video = video;
    this.#info = info;
    this.#language = language;
    this.#audioLanguage = audioLanguage;
  }

  // Whether the <video> has a track for this subtitle: its text is there.
  static playable(s: Subtitle): boolean {
    return s.status !== "preparing" && s.status !== "failed";
  }

  choose(id: string) {
    this.#forced = false;
    this.#settled = true;
    this.#show(id);
  }

  #show(id: string) {
    this.chosen = id;
    const tracks = this.#video()?.textTracks;
    if (!tracks) return;
    this.#watch(tracks);
    this.#apply(tracks);
  }

  // Only the chosen track is drawn. The browser turns tracks on by itself as well (once a forced
  // track shows, it adds the first track in the viewer's language beside it), so every change of
  // the list is checked against the choice.
  #apply(tracks: TextTrackList) {
    for (let i = 0; i < tracks.length; i++) {
      const t = tracks[i];
      if (t.kind !== "subtitles" && t.kind !== "captions") continue;
      const mode = t.id === `sub-${this.chosen}` ? "showing" : "disabled";
      if (t.mode !== mode) t.mode = mode;
    }
  }

  #watched: TextTrackList | undefined;
  #watch(tracks: TextTrackList) {
    if (this.#watched === tracks) return;
    this.#watched = tracks;
    const check = () => {
      // One track shown in place of the chosen one (another picked in the browser's own captions
      // menu): that is the choice. With subtitles off, a track that comes on is the browser's
      // own doing and goes off again.
      const on = [...tracks].filter((t) => t.mode === "showing");
      if (this.chosen && on.length === 1 && on[0].id !== `sub-${this.chosen}`) {
        const id = this.#trackId(on[0]);
        if (id) {
          this.#forced = false;
          this.#settled = true;
          this.chosen = id;
        }
      }
      this.#apply(tracks);
    };
    tracks.addEventListener("change", check);
    tracks.addEventListener("addtrack", check);
  }

  // The profile's subtitle language, when the file has a subtitle in it the browser shows.
  // Otherwise a forced subtitle in the language of the audio that plays (the signs and foreign
  // lines of a film), as players show it without being asked.
  chooseDefault() {
    const info = this.#info();
    if (!info) return;
    const inLanguage = info.subtitles.filter(
      (x) => this.#language && x.language === this.#language && x.supported,
    );
    const s = inLanguage.find((x) => !x.forced) ?? inLanguage[0];
    if (s) {
      tick().then(() => this.choose(s.id));
      return;
    }
    const forced = this.#forcedFor(this.#audioLanguage());
    if (forced) {
      tick().then(() => {
        this.#show(forced.id);
        this.#forced = true;
      });
    }
  }

  // Another audio track plays: a forced subtitle shown for the last one follows it.
  audioChanged() {
    if (this.#settled) return;
    const forced = this.#forcedFor(this.#audioLanguage());
    this.#show(forced?.id ?? "");
    this.#forced = !!forced;
  }

  #forcedFor(language: string): Subtitle | undefined {
    if (!language) return undefined;
    return this.#info()?.subtitles.find((x) => x.forced && x.supported && x.language === language);
  }

  toggle() {
    const info = this.#info();
    if (!info?.subtitles.length) return;
    if (this.chosen) {
      this.#last = this.chosen;
      this.choose("");
    } else {
      this.choose(
        this.#last ||
          info.subtitles.find((x) => x.language === this.#language)?.id ||
          info.subtitles[0].id,
      );
    }
  }

  // A subtitle found elsewhere (online), added and shown.
  async add(s: Subtitle) {
    this.#info()?.subtitles.push(s);
    await tick();
    this.choose(s.id);
  }

  // A subtitle the server is still preparing answers 202: it is asked again every two seconds
  // and offered (and shown, when chosen) as soon as its text is there.
  poll() {
    clearTimeout(this.#pending);
    if (this.#stopped) return;
    const waiting = this.#info()?.subtitles.filter((x) => x.status === "preparing") ?? [];
    if (!waiting.length) return;
    this.#pending = setTimeout(async () => {
      for (const sub of waiting) {
        try {
          const status = await statusOf(sub.url);
          if (status === 200) sub.status = "ready";
          else if (status >= 400) sub.status = "failed";
        } catch {
          // The server is away; asked again.
        }
      }
      await tick();
      if (this.chosen) this.#show(this.chosen);
      this.poll();
    }, 2000);
  }

  // The page is left: no more asking, also after an answer still on its way.
  stop() {
    this.#stopped = true;
    clearTimeout(this.#pending);
  }

  #trackId(t: TextTrack) {
    return this.#info()?.subtitles.find((s) => `sub-${s.id}` === t.id)?.id ?? "";
  }
}
