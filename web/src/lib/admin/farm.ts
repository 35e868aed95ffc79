// The farm's own administration (rules, runs, workers), reached through the server's relay.
import { api, type Options } from "../api";

export function relay<T = unknown>(path: string, o: Options = {}): Promise<T> {
  return api<T>(`/salverin${path}`, o);
}

// A farm step's progress as a percentage, from the JSON text the worker last reported.
export function percent(progress: string | undefined): number | null {
  if (!progress) return null;
  try {
    const p = JSON.parse(progress) as { pct?: number };
    return typeof p.pct === "number" ? Math.max(0, Math.min(100, p.pct)) : null;
  } catch {
    return null;
  }
}
