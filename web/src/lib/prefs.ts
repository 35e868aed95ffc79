// What this browser remembers for the viewer: the profile's language and subtitle choices (kept
// per profile on this device), and the volume (per device).
export interface Prefs {
  audio_language: string;
  subtitle_language: string;
  subtitle_size: "small" | "medium" | "large";
}

const defaults: Prefs = { audio_language: "", subtitle_language: "", subtitle_size: "medium" };

export function loadPrefs(profile: string): Prefs {
  try {
    return { ...defaults, ...JSON.parse(localStorage.getItem(`kavrin.prefs.${profile}`) ?? "{}") };
  } catch {
    return { ...defaults };
  }
}

export function savePrefs(profile: string, p: Prefs): void {
  try {
    localStorage.setItem(`kavrin.prefs.${profile}`, JSON.stringify(p));
  } catch {
    // Storage refused: the choice lasts for this page only.
  }
}

export function loadVolume(): { volume: number; muted: boolean } {
  try {
    const v = JSON.parse(localStorage.getItem("kavrin.volume") ?? "null");
    if (v && typeof v.volume === "number" && v.volume >= 0 && v.volume <= 1)
      return { volume: v.volume, muted: !!v.muted };
  } catch {
    // fall through
  }
  return { volume: 1, muted: false };
}

export function saveVolume(volume: number, muted: boolean): void {
  try {
    localStorage.setItem("kavrin.volume", JSON.stringify({ volume, muted }));
  } catch {
    // not remembered
  }
}
