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

export function detectionText(d: { kind: string; count: number; bytes: number; truncated: boolean }): string {
  if (d.count === 0) return "No videos found yet";
  const what = d.kind === "shows" ? plural(d.count, "episode", "episodes") : plural(d.count, "video", "videos");
  return `${d.truncated ? "At least " : ""}${what}, ${bytes(d.bytes)}`;
}
