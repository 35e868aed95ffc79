// Sizes and counts as people read them.

export function bytes(n: number): string {
  const units = ["bytes", "KB", "MB", "GB", "TB", "PB"];
  let i = 0;
  let v = n;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return i === 0 ? `${n} bytes` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

export function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

export function detectionText(d: {
  kind: string;
  count: number;
  bytes: number;
  truncated: boolean;
}): string {
  if (d.count === 0) return "No videos found yet";
  const what =
    d.kind === "shows"
      ? plural(d.count, "episode", "episodes")
      : plural(d.count, "video", "videos");
  return `${d.truncated ? "At least " : ""}${what}, ${bytes(d.bytes)}`;
}

// A position as a clock: 0:20, 12:05, 1:02:03.
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds || 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// A running time in minutes as people say it: 1 h 42 min.
export function runtime(min: number): string {
  if (!min) return "";
  const h = Math.floor(min / 60);
  return h ? `${h} h ${min % 60} min` : `${min} min`;
}

// A file or folder name as people read it. Bytes of a name that are not UTF-8 travel as
// characters U+F780 to U+F7FF (the byte plus U+F700); a run of them shows as one replacement
// character. Only for showing: requests keep the name as it came.
export function shownName(name: string): string {
  return name.replace(/[\uF780-\uF7FF]+/g, "\uFFFD");
}
