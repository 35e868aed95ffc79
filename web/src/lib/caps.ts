// What this browser can play, told to the server as one capability string. Every token stands
// for a probe that passed (Media Source first, then the <video> element's own answer), so the
// string never claims a codec the browser could not confirm. It is worked out once per browser
// session and kept in sessionStorage.

const cacheKey = "kavrin.caps.v1";

// A probe is a token and the MIME types that stand for it; the token is claimed when any passes.
export type Probe = [token: string, types: string[]];

const mp4 = (codecs: string) => `video/mp4; codecs="${codecs}"`;
const audio = (codecs: string) => `audio/mp4; codecs="${codecs}"`;

export const probes: Probe[] = [
  ["h264", [mp4("avc1.42E01E"), mp4("avc1.640028")]],
  ["hevc", [mp4("hvc1.1.6.L120.90"), mp4("hev1.1.6.L120.90")]],
  ["hevc.main", [mp4("hvc1.1.6.L120.90"), mp4("hev1.1.6.L120.90")]],
  ["hevc.main10", [mp4("hvc1.2.4.L120.90"), mp4("hev1.2.4.L120.90")]],
  ["av1", [mp4("av01.0.05M.08")]],
  ["vp9", ['video/webm; codecs="vp9"', mp4("vp09.00.10.08")]],
  ["aac", [audio("mp4a.40.2")]],
  ["mp3", [audio("mp4a.69"), "audio/mpeg"]],
  ["opus", [audio("opus"), 'audio/webm; codecs="opus"']],
  ["flac", [audio("flac")]],
  ["ac3", [audio("ac-3")]],
  ["eac3", [audio("ec-3")]],
  ["fmp4", [mp4("avc1.42E01E")]],
  ["webm", ['video/webm; codecs="vp9"', 'video/webm; codecs="vp8"']],
  ["mkv", ['video/x-matroska; codecs="avc1.42E01E"', "video/x-matroska"]],
  ["ts", ['video/mp2t; codecs="avc1.42E01E"']],
];

// Tokens whose bit depth follows from a passing probe.
const tenBit: Record<string, string> = { "hevc.main10": "hevc.10bit" };

export interface Tester {
  // Media Source's answer for a type (false where there is no Media Source).
  mse(type: string): boolean;
  // The <video> element's answer for a type: "", "maybe" or "probably".
  element(type: string): string;
}

export function browserTester(): Tester {
  const ms = (globalThis as { MediaSource?: { isTypeSupported(t: string): boolean } }).MediaSource;
  const video = document.createElement("video");
  return {
    mse: (t) => {
      try {
        return !!ms?.isTypeSupported(t);
      } catch {
        return false;
      }
    },
    element: (t) => {
      try {
        return video.canPlayType(t);
      } catch {
        return "";
      }
    },
  };
}

// The capability string for one set of probe answers: "v2", every passing token, and the
// subtitle format the player renders itself.
export function capabilityString(t: Tester): string {
  const tokens = new Set<string>(["v2"]);
  for (const [token, types] of probes) {
    // Fragmented MP4 is what Media Source plays; an element's "maybe" is not enough for it.
    const ok = types.some((type) => t.mse(type) || (token !== "fmp4" && t.element(type) !== ""));
    if (!ok) continue;
    tokens.add(token);
    if (tenBit[token]) tokens.add(tenBit[token]);
  }
  // A bare sub-codec token is only meaningful with its codec.
  for (const token of [...tokens]) {
    const codec = token.split(".")[0];
    if (token.includes(".") && !tokens.has(codec)) tokens.delete(token);
  }
  // The spatial-audio version is fragmented MP4 with the copied video and two FLAC tracks (a 7.1
  // bed and the four heights), so it is asked for where Media Source plays FLAC in MP4.
  if (tokens.has("fmp4") && t.mse(audio("flac"))) tokens.add("apac");
  tokens.add("mp4");
  tokens.add("sub.webvtt");
  return [...tokens].join(",");
}

let computed = "";

export function capabilities(): string {
  if (computed) return computed;
  try {
    computed = sessionStorage.getItem(cacheKey) ?? "";
  } catch {
    computed = "";
  }
  if (!computed) {
    computed = capabilityString(browserTester());
    try {
      sessionStorage.setItem(cacheKey, computed);
    } catch {
      // Private modes may refuse storage; the string is still kept in memory.
    }
  }
  return computed;
}

// Whether the browser plays HLS itself (Safari and its kin).
export function nativeHLS(): boolean {
  return document.createElement("video").canPlayType("application/vnd.apple.mpegurl") !== "";
}

// Whether Media Source is here, so that hls.js can drive the <video>.
export function mediaSource(): boolean {
  return typeof (globalThis as { MediaSource?: unknown }).MediaSource === "function";
}
