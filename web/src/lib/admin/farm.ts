// The farm's own administration (rules, runs, workers), reached through the server's relay.
import { api, type Options } from "../api";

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
