// The recorder as the pages see it: scheduled, running and recent recordings (with the reason a
// scheduled one will not get a tuner), the series rules, and the requests that change them.
import { api } from "../api";
import type { Program } from "./guide";

export interface Recording {
  id: string;
  rule_id?: string;
  channel: string;
  start: string;
  end: string;
  title: string;
  episode_title?: string;
  season?: number;
  episode?: number;
  status: "scheduled" | "recording" | "completed" | "failed" | "cancelled";
  path?: string;
  bytes: number;
  error?: string;
  conflict?: string;
  item?: { kind: string; id: string; show_id?: string; season_number?: number };
}

export interface Rule {
  id: string;
  series_id: string;
  title: string;
  channel: string;
  new_only: boolean;
  priority: number;
  keep: number;
  start_early_minutes?: number;
  end_late_minutes?: number;
  upcoming: number;
}

export interface RuleChange {
  new_only?: boolean;
  priority?: number;
  keep?: number;
  start_early_minutes?: number;
  end_late_minutes?: number;
}

export async function recordings(): Promise<{ recordings: Recording[]; rules: Rule[] }> {
  return api("/tv/recordings");
}

export async function record(
  p: Program,
  series: boolean,
  newOnly = false,
): Promise<{ recording?: Recording; rule?: Rule }> {
  return api("/tv/recordings", {
    method: "POST",
    body: { channel: p.channel, start: p.start, series, new_only: newOnly },
  });
}

export async function removeRecording(id: string): Promise<void> {
  await api(`/tv/recordings/${encodeURIComponent(id)}`, { method: "DELETE" });
}

export async function changeRule(id: string, change: RuleChange): Promise<void> {
  await api(`/tv/recording-rules/${encodeURIComponent(id)}`, { method: "PATCH", body: change });
}

export async function removeRule(id: string): Promise<void> {
  await api(`/tv/recording-rules/${encodeURIComponent(id)}`, { method: "DELETE" });
}

// The page of the catalogue item a finished recording became.
export function itemURL(r: Recording): string {
  if (!r.item) return "";
  if (r.item.kind === "movie") return `/movies/${encodeURIComponent(r.item.id)}`;
  return `/shows/${encodeURIComponent(r.item.show_id ?? r.item.id)}`;
}
