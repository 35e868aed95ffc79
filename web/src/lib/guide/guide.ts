// The programme guide as the guide pages read it: the channels of the lineup, windows of at
// most 12 hours for at most 80 channels at a time, the categories of a window and the other
// airings of one programme.
import { api } from "../api";

export interface Channel {
  number: string;
  name: string;
  enabled: boolean;
  playable?: boolean;
  call_sign?: string;
  logo_url?: string;
}

export interface Program {
  channel: string;
  start: string;
  end: string;
  title: string;
  episode_title?: string;
  description?: string;
  season?: number;
  episode?: number;
  program_id?: string;
  series_id?: string;
  rating?: string;
  genres: string[];
  tags: string[];
  image?: string;
  year?: number;
}

export interface Category {
  id: string;
  name: string;
  channels: string[];
}

export const maxChannels = 80;
export const maxSpanMs = 12 * 3600 * 1000;

// The enabled channels of the lineup, in channel-number order; the lineup's error when the
// tuners could not be read.
export async function channels(): Promise<{ channels: Channel[]; error: string }> {
  const r = await api<{ channels: Channel[]; error?: string }>("/tv/lineup");
  const list = (r.channels ?? []).filter((c) => c.enabled);
  list.sort((a, b) => a.number.localeCompare(b.number, undefined, { numeric: true }));
  return { channels: list, error: r.error ?? "" };
}

// The spans of at most 12 hours that cover [from, to).
export function spans(from: Date, to: Date): [Date, Date][] {
  const out: [Date, Date][] = [];
  for (let t = from.getTime(); t < to.getTime(); t += maxSpanMs) {
    out.push([new Date(t), new Date(Math.min(t + maxSpanMs, to.getTime()))]);
  }
  return out;
}

// The programmes of the channels overlapping [from, to), by channel, each channel's in start
// order and without the repeats that two spans give a programme crossing their boundary.
export async function programs(
  numbers: string[],
  from: Date,
  to: Date,
): Promise<Map<string, Program[]>> {
  const asks: Promise<{ programs: Program[] }>[] = [];
  for (let i = 0; i < numbers.length; i += maxChannels) {
    const batch = numbers.slice(i, i + maxChannels).join(",");
    for (const [a, b] of spans(from, to)) {
      asks.push(
        api("/tv/guide", {
          query: { from: a.toISOString(), to: b.toISOString(), channels: batch },
        }),
      );
    }
  }
  const out = new Map<string, Program[]>();
  const seen = new Set<string>();
  for (const r of await Promise.all(asks)) {
    for (const p of r.programs) {
      const key = `${p.channel}\u0000${p.start}`;
      if (seen.has(key)) continue;
      seen.add(key);
      const list = out.get(p.channel) ?? [];
      list.push(p);
      out.set(p.channel, list);
    }
  }
  for (const list of out.values()) list.sort((a, b) => a.start.localeCompare(b.start));
  return out;
}

// The categories of [from, to), the channels of each merged over its spans in first-seen order.
export async function categories(from: Date, to: Date): Promise<Category[]> {
  const all = await Promise.all(
    spans(from, to).map(([a, b]) =>
      api<{ categories: Category[] }>("/tv/guide/categories", {
        query: { from: a.toISOString(), to: b.toISOString() },
      }),
    ),
  );
  const byId = new Map<string, Category>();
  for (const r of all) {
    for (const c of r.categories) {
      const have = byId.get(c.id);
      if (!have) byId.set(c.id, { ...c, channels: [...c.channels] });
      else for (const n of c.channels) if (!have.channels.includes(n)) have.channels.push(n);
    }
  }
  const order = ["movies", "sports", "news", "kids", "talk"];
  return [...byId.values()].sort((a, b) => order.indexOf(a.id) - order.indexOf(b.id));
}

export async function showings(p: Program): Promise<Program[]> {
  const r = await api<{ showings: Program[] }>("/tv/showings", {
    query: { channel: p.channel, start: p.start },
  });
  return r.showings;
}

export function airing(p: Program, now: number): boolean {
  return new Date(p.start).getTime() <= now && now < new Date(p.end).getTime();
}

export function clock(t: string | Date): string {
  return new Date(t).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" });
}

export function dayName(d: Date, today: Date): string {
  const days = Math.round((startOfDay(d).getTime() - startOfDay(today).getTime()) / 86400000);
  if (days === 0) return "Today";
  if (days === 1) return "Tomorrow";
  return d.toLocaleDateString(undefined, { weekday: "short", day: "numeric", month: "short" });
}

export function startOfDay(d: Date): Date {
  const s = new Date(d);
  s.setHours(0, 0, 0, 0);
  return s;
}

// The address of the live player of a channel.
export function liveURL(channel: string): string {
  return `/live/${encodeURIComponent(channel)}`;
}
