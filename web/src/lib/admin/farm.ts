// The farm's own administration (rules, runs, workers), reached through the server's relay.
import { api, type Options } from "../api";
import { bytes } from "../format";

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
