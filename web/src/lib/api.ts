// The one way the application talks to the server. Every address is built from apiBaseUrl of
// the server's /config.json; device tokens live only in the cookies the server sets, and the
// profile token in the tab's session storage (it goes with the browser session, never to disk
// beyond it), so a reload or Back does not ask "Who's watching?" again.
import { net } from "./net.svelte";

export class ApiError extends Error {
  status: number;
  code: string;
  body: Record<string, unknown>;
  constructor(status: number, message: string, code = "", body: Record<string, unknown> = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.body = body;
  }
}

// A request that never reached the server (it is down or restarting).
export const unreachable = "Kavrin can't be reached. Check that it is running.";

let base = "/kavrin/v1";
const profileKey = "kavrin.profile";
let profile = { id: "", token: "", name: "" };
try {
  const saved = JSON.parse(sessionStorage.getItem(profileKey) ?? "null");
  if (saved && typeof saved.id === "string" && typeof saved.token === "string") {
    profile = { id: saved.id, token: saved.token, name: String(saved.name ?? "") };
  }
} catch {
  // Storage refused or unreadable: the profile is chosen again.
}
let refreshing: Promise<boolean> | null = null;
// Counts the refresh exchanges that succeeded: a request sent before the latest one was answered
// with the old cookies, so its 401 asks only for a retry, not another exchange.
let refreshes = 0;

export async function loadConfig(): Promise<void> {
  try {
    const res = await fetch("/config.json", { cache: "no-store" });
    const cfg = await res.json();
    if (typeof cfg.apiBaseUrl === "string") base = cfg.apiBaseUrl.replace(/\/+$/, "");
  } catch {
    // Keep the default; the first request says whether the server is there.
  }
}

export function setProfile(id: string, token: string, name = ""): void {
  profile = { id, token, name };
  try {
    if (id) sessionStorage.setItem(profileKey, JSON.stringify(profile));
    else sessionStorage.removeItem(profileKey);
  } catch {
    // The profile lives in memory only.
  }
}

export function currentProfile(): string {
  return profile.id;
}

// The profile this tab chose earlier in the browser session, if any.
export function savedProfile(): { id: string; name: string } | null {
  return profile.id ? { id: profile.id, name: profile.name } : null;
}

// Called when the server no longer accepts the profile's token (expired or revoked): the
// application goes back to the profile picker.
let expired: () => void = () => {};
export function onProfileExpired(fn: () => void): void {
  expired = fn;
}

export interface Options {
  method?: string;
  body?: unknown;
  setupToken?: string;
  query?: Record<string, string>;
  // Set on the requests that must not trigger a silent refresh.
  noRefresh?: boolean;
}

async function send(path: string, o: Options, url = base + path): Promise<Response> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (o.body !== undefined) headers["Content-Type"] = "application/json";
  if (o.setupToken) headers["X-Kavrin-Setup-Token"] = o.setupToken;
  if (profile.id) headers["X-Kavrin-User"] = profile.id;
  if (profile.token) headers["X-Kavrin-Profile-Token"] = profile.token;
  if (o.query) url += "?" + new URLSearchParams(o.query).toString();
  try {
    return await fetch(url, {
      method: o.method ?? "GET",
      headers,
      body: o.body === undefined ? undefined : JSON.stringify(o.body),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch {
    lost();
    throw new ApiError(0, unreachable, "unreachable");
  }
}

// The server stopped answering (restarting, or down): the application shows that it is
// reconnecting and asks /status every two seconds until the server is back.
let polling: ReturnType<typeof setTimeout> | undefined;
function lost(): void {
  if (net.offline) return;
  net.offline = true;
  const poll = async () => {
    try {
      const r = await fetch(base + "/status", { cache: "no-store", credentials: "same-origin" });
      if (r.status < 500) {
        net.offline = false;
        net.epoch++;
        return;
      }
    } catch {
      // still away
    }
    polling = setTimeout(poll, 2000);
  };
  clearTimeout(polling);
  polling = setTimeout(poll, 1000);
}

async function failure(res: Response): Promise<ApiError> {
  const text = await res.text().catch(() => "");
  try {
    const j = JSON.parse(text);
    if (j && typeof j.error === "object" && j.error) {
      return new ApiError(
        res.status,
        String(j.error.message ?? ""),
        String(j.error.code ?? ""),
        j.error,
      );
    }
  } catch {
    // Some routes answer their errors as plain text.
  }
  return new ApiError(res.status, text.trim() || `${res.status} ${res.statusText}`);
}

// Exchanges the refresh cookie for a new access token; concurrent callers share one exchange.
function refresh(): Promise<boolean> {
  refreshing ??= send("/devices/refresh", { method: "POST", noRefresh: true })
    .then((r) => {
      if (r.ok) refreshes++;
      return r.ok;
    })
    .catch(() => false)
    .finally(() => {
      refreshing = null;
    });
  return refreshing;
}

// One request with the silent refresh: the response whatever its status, or the refusal that no
// refresh could mend.
async function request(path: string, o: Options, url = base + path): Promise<Response> {
  const sentAfter = refreshes;
  let res = await send(path, o, url);
  if (res.status === 401 && !o.noRefresh) {
    const err = await failure(res);
    // The access cookie expires with its token, so a device whose hour has passed looks like no
    // device at all: try the refresh cookie once before asking to join again. A request that
    // crossed a finished exchange only needs sending again.
    if (err.code !== "device_required") throw locked(err);
    if (refreshes === sentAfter && !(await refresh())) throw locked(err);
    res = await send(path, o, url);
  }
  return res;
}

export async function api<T = unknown>(path: string, o: Options = {}): Promise<T> {
  const res = await request(path, o);
  if (!res.ok) throw locked(await failure(res));
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

// The profile's token is no longer accepted: back to "Who's watching?", not a broken page.
function locked(err: ApiError): ApiError {
  if (err.status === 401 && err.code === "profile_locked" && profile.id) {
    setProfile("", "");
    expired();
  }
  return err;
}

// What the server calls itself while it is set up or running; null when it cannot be reached.
export interface ServerStatus {
  // This run of the server: another one after a restart.
  instance?: string;
  name?: string;
  version?: string;
  setup?: boolean;
}

export async function serverStatus(): Promise<ServerStatus | null> {
  try {
    return await api<ServerStatus>("/status", { noRefresh: true });
  } catch (e) {
    if (e instanceof ApiError && e.status !== 0) return {};
    return null;
  }
}

// A device name people recognise in the device list.
export function deviceName(): string {
  const ua = navigator.userAgent;
  const browser = /Edg\//.test(ua)
    ? "Edge"
    : /Firefox\//.test(ua)
      ? "Firefox"
      : /Chrom(e|ium)\//.test(ua)
        ? "Chrome"
        : /Safari\//.test(ua)
          ? "Safari"
          : "Web browser";
  const os = /Android/.test(ua)
    ? "Android"
    : /iPhone|iPad/.test(ua)
      ? "iOS"
      : /Mac OS X/.test(ua)
        ? "Mac"
        : /Windows/.test(ua)
          ? "Windows"
          : /Linux/.test(ua)
            ? "Linux"
            : "";
  return os && browser !== "Web browser" ? `${browser} on ${os}` : browser;
}

// An address the server handed out ("/kavrin/v1/…") made absolute against apiBaseUrl, so a
// server behind another origin or prefix is still reached.
export function mediaURL(path: string): string {
  const api = new URL(base, location.href);
  const prefix = "/kavrin/v1";
  if (path.startsWith(prefix)) return api.href.replace(/\/+$/, "") + path.slice(prefix.length);
  return new URL(path, api).href;
}

// The status of an address the server handed out, its body left unread: 202 while the server is
// still preparing what it names, 200 once it is there. Throws only when the server cannot be
// reached.
export async function statusOf(path: string): Promise<number> {
  try {
    const res = await request(path, {}, mediaURL(path));
    res.body?.cancel().catch(() => {});
    return res.status;
  } catch (e) {
    if (e instanceof ApiError && e.status !== 0) return e.status;
    throw e;
  }
}

// Asks for an address the server handed out (a stream's first playlist, which starts the stream
// and answers once it is ready) and throws the server's refusal as api() does; the answer's body
// is left unread.
export async function openMedia(path: string): Promise<void> {
  const res = await request(path, {}, mediaURL(path));
  if (!res.ok) throw locked(await failure(res));
  res.body?.cancel().catch(() => {});
}

// The artwork cache's address of an image at one of its sizes; "" when there is no image.
export function image(name: string | undefined, size = "w342"): string {
  if (!name) return "";
  return `${base}/images/${size}/${encodeURIComponent(name.replace(/^\/+/, ""))}`;
}

// A request that must leave even while the page is closing (the last progress, the end of a
// session): it is not awaited and its answer is not read.
// While the page stays, the requests still on their way are kept, so that the next page can
// wait for them (see lastSent) before it reads what they change.
export function sendLast(path: string, method: string, body?: unknown): void {
  const headers: Record<string, string> = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (profile.id) headers["X-Kavrin-User"] = profile.id;
  if (profile.token) headers["X-Kavrin-Profile-Token"] = profile.token;
  const sent: Promise<unknown> = fetch(base + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "same-origin",
    keepalive: true,
  })
    .catch(() => {})
    .finally(() => sending.delete(sent));
  sending.add(sent);
}
const sending = new Set<Promise<unknown>>();

// Resolves once the requests sendLast sent have been answered (or after five seconds at most: a
// busy server may take seconds over a write): a page that shows what the last page saved (a
// resume point) reads it after them.
export async function lastSent(): Promise<void> {
  // The page being left ends after the next one starts: its last requests leave in between.
  await new Promise((r) => setTimeout(r, 0));
  if (!sending.size) return;
  await Promise.race([Promise.allSettled([...sending]), new Promise((r) => setTimeout(r, 5000))]);
}

// A long answer read as it arrives (server-sent events): the response itself, with the same
// credentials as api(); it ends when the signal aborts.
export async function openStream(path: string, signal: AbortSignal): Promise<Response> {
  const headers: Record<string, string> = { Accept: "text/event-stream" };
  if (profile.id) headers["X-Kavrin-User"] = profile.id;
  if (profile.token) headers["X-Kavrin-Profile-Token"] = profile.token;
  const res = await fetch(base + path, {
    headers,
    credentials: "same-origin",
    cache: "no-store",
    signal,
  });
  if (!res.ok) throw await failure(res);
  return res;
}
