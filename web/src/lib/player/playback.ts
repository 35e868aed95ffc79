// What the server answers for a file the player opens, and the slice of hls.js the player drives.

export interface Reason {
  code?: string;
  text?: string;
  detail?: string;
}

export interface Marker {
  start_s: number;
  end_s: number;
  auto_skip?: boolean;
  auto_skip_delay_s?: number;
  button_timeout_s?: number;
}

export interface Subtitle {
  id: string;
  name: string;
  language?: string;
  url: string;
  status: string;
  supported: boolean;
  forced?: boolean;
}

export interface AudioTrack {
  id: string;
  name: string;
  language?: string;
  default?: boolean;
  channels?: number;
}

// A sheet of pictures, `columns` to a row, one every `interval_s` seconds of the film.
export interface TrickPlay {
  url: string;
  bif_url?: string;
  width: number;
  height: number;
  columns: number;
  count: number;
  interval_s?: number;
}

export interface NextEpisode {
  id: string;
  title: string;
  season_number: number;
  episode_number: number;
  file_id: string;
  resume_s?: number;
}

export interface Info {
  file_id: string;
  session_id: string;
  mode: "direct" | "hls";
  direct_url?: string;
  master_url?: string;
  direct?: { url: string; reason?: string };
  qualities: { id: string; label: string; height: number }[];
  // The rung (variant id) the server converts ahead of the first request: the player starts on it.
  start_variant?: string;
  subtitles: Subtitle[];
  audio?: AudioTrack[];
  duration_s: number;
  resume_s?: number;
  title: string;
  subtitle?: string;
  poster_path?: string;
  intro?: Marker;
  credits?: Marker;
  trickplay?: TrickPlay;
  next?: NextEpisode;
  up_next?: { autoplay: boolean; countdown_s: number };
  reasons: { video?: Reason; audio?: Reason };
}

export interface HlsLike {
  levels: { height: number; url: string[] }[];
  currentLevel: number;
  nextLevel: number;
  startLevel: number;
  loadLevel: number;
  autoLevelCapping: number;
  on(
    event: string,
    fn: (e: string, data: { fatal?: boolean; details?: string; level?: number }) => void,
  ): void;
  audioTracks: { name: string; lang?: string; url?: string }[];
  audioTrack: number;
  subtitleDisplay: boolean;
  loadSource(url: string): void;
  startLoad(position?: number): void;
  attachMedia(v: HTMLVideoElement): void;
  destroy(): void;
}

// What the heartbeats tell the tracker of this playback.
export interface Stats {
  stalls: number;
  level_switches: number;
  first_frame_ms: number;
  errors: Record<string, number>;
}

// The sentences a failed playback shows: the server's own reasons first.
export function reasonsOf(i: Info | null): string[] {
  if (!i) return [];
  const out: string[] = [];
  for (const r of [i.reasons?.video, i.reasons?.audio]) {
    const t = r?.text || r?.detail || r?.code;
    if (t) out.push(t);
  }
  if (i.direct?.reason && !out.includes(i.direct.reason)) out.push(i.direct.reason);
  return out;
}

// The folder an address names a file in: a rendition's or a variant's id.
export function folderOf(url: string): string {
  const parts = new URL(url, location.href).pathname.split("/");
  return parts[parts.length - 2] ?? "";
}

// The quality id of a variant's address: its folder, less a codec twin's suffix.
export function levelQuality(url: string): string {
  return folderOf(url).replace(/-(av1|hevc)$/, "");
}

// Whether the film is within a marker (an intro, the credits), its last half second left out.
export function within(m: Marker | undefined, now: number): boolean {
  return !!m && now >= m.start_s && now < m.end_s - 0.5;
}
