// The farm's own administration (rules, runs, workers), reached through the server's relay.
import { api, type Options } from "../api";
import { bytes } from "../format";
import { ago } from "./util";

export function relay<T = unknown>(path: string, o: Options = {}): Promise<T> {
  return api<T>(`/salverin${path}`, o);
}

// A farm step's progress as a percentage, from the JSON text the worker last reported: its
// percentage, or the part done of a count ("done" of "total").
export function percent(progress: string | undefined): number | null {
  if (!progress) return null;
  try {
    const p = JSON.parse(progress) as { pct?: number; done?: number; total?: number };
    if (typeof p.pct === "number") return Math.max(0, Math.min(100, p.pct));
    if (typeof p.done === "number" && typeof p.total === "number" && p.total > 0) {
      return Math.max(0, Math.min(100, (p.done * 100) / p.total));
    }
    return null;
  } catch {
    return null;
  }
}

// The space a set of finished runs saved: the originals' sizes less the files that took their
// places (a run that replaced nothing counts its original on both sides).
export interface Savings {
  runs: number;
  source_bytes: number;
  output_bytes?: number;
  saved_bytes: number;
  percent_reduction?: number;
}
// One rule's figures from the farm's rule statistics.
export interface RuleStat {
  workflow_id: string;
  succeeded: number;
  savings?: Savings;
}

// "1.2 GB saved (40 % of 3 GB) over 12 finished runs."
export function savedText(s: Savings): string {
  if (!s.runs) return "Nothing saved yet: no run has finished.";
  const over = `over ${s.runs === 1 ? "1 finished run" : `${s.runs} finished runs`}`;
  if (s.saved_bytes === 0) return `Nothing saved ${over}.`;
  const share =
    s.source_bytes > 0 ? Math.round((Math.abs(s.saved_bytes) * 100) / s.source_bytes) : 0;
  const of = `${share} % of ${bytes(s.source_bytes)}`;
  if (s.saved_bytes < 0) return `${bytes(-s.saved_bytes)} larger (${of}) ${over}.`;
  return `${bytes(s.saved_bytes)} saved (${of}) ${over}.`;
}

// What the farm says of one of its workers: switched on or off, when it last called, and the
// coordinator's own verdict on whether it gives the worker work now, with the reasons.
export interface FarmWorkerState {
  enabled: boolean;
  last_seen_at?: string | null;
  availability?: { status?: string; reasons?: string[] };
  disk_free_bytes?: number;
  media_error?: string;
}

// Each reason the coordinator gives for passing a worker over, in words.
const passedOver: Record<string, (w: FarmWorkerState) => string> = {
  outdated_version: () => "its version is too old for this farm",
  disk_pressure: (w) =>
    `too little free disk space${w.disk_free_bytes !== undefined ? ` (${bytes(w.disk_free_bytes)} free)` : ""}`,
  memory_pressure: () => "short of memory",
  error_threshold: () => "too many of its steps failed lately",
  media_unavailable: (w) =>
    `it cannot reach the media${w.media_error ? ` (${w.media_error})` : ""}`,
  paused: () => "paused",
  outside_schedule: () => "outside its working hours",
  share_stuck: () => "its media share does not answer",
};

// The worker's state in words, without its capital ("offline", "takes no work: too little
// free disk space (3.2 GB free)", "takes work"), its kind, and when it last called ("seen 20 min
// ago"). A coordinator that gives no verdict is read from the switch alone.
export function workerState(w: FarmWorkerState): {
  kind: "offline" | "off" | "unavailable" | "available";
  what: string;
  seen: string;
} {
  const seen = w.last_seen_at ? `seen ${ago(w.last_seen_at)}` : "never seen";
  const reasons = w.availability?.reasons ?? [];
  if (reasons.includes("offline")) return { kind: "offline", what: "offline", seen };
  const why = reasons
    .filter((r) => r !== "admin_disabled")
    .map((r) => passedOver[r]?.(w) ?? r.replaceAll("_", " "));
  if (!w.enabled || reasons.includes("admin_disabled")) {
    const also = why.length ? `; also ${why.join(", ")}` : "";
    return { kind: "off", what: `waits to be switched on${also}`, seen };
  }
  if (w.availability?.status === "unavailable") {
    return { kind: "unavailable", what: `takes no work: ${why.join(", ") || "unavailable"}`, seen };
  }
  return { kind: "available", what: "takes work", seen };
}
