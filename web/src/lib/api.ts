// The one way the application talks to the server. Every address is built from apiBaseUrl of
// the server's /config.json; device tokens live only in the cookies the server sets, and the
// profile token only in memory.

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
let profile = { id: "", token: "" };
let refreshing: Promise<boolean> | null = null;

export async function loadConfig(): Promise<void> {
  try {
    const res = await fetch("/config.json", { cache: "no-store" });
    const cfg = await res.json();
    if (typeof cfg.apiBaseUrl === "string") base = cfg.apiBaseUrl.replace(/\/+$/, "");
  } catch {
    // Keep the default; the first request says whether the server is there.
  }
}

export function setProfile(id: string, token: string): void {
  profile = { id, token };
}

export function currentProfile(): string {
  return profile.id;
}

export interface Options {
  method?: string;
  body?: unknown;
  setupToken?: string;
  query?: Record<string, string>;
  // Set on the requests that must not trigger a silent refresh.
  noRefresh?: boolean;
}

async function send(path: string, o: Options): Promise<Response> {
  const headers: Record<string, string> = { Accept: "application/json" };
  if (o.body !== undefined) headers["Content-Type"] = "application/json";
  if (o.setupToken) headers["X-Kavrin-Setup-Token"] = o.setupToken;
  if (profile.id) headers["X-Kavrin-User"] = profile.id;
  if (profile.token) headers["X-Kavrin-Profile-Token"] = profile.token;
  let url = base + path;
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
    throw new ApiError(0, unreachable, "unreachable");
  }
}

async function failure(res: Response): Promise<ApiError> {
  const text = await res.text().catch(() => "");
  try {
    const j = JSON.parse(text);
    if (j && typeof j.error === "object" && j.error) {
      return new ApiError(res.status, String(j.error.message ?? ""), String(j.error.code ?? ""), j.error);
    }
  } catch {
    // Some routes answer their errors as plain text.
  }
  return new ApiError(res.status, text.trim() || `${res.status} ${res.statusText}`);
}

// Exchanges the refresh cookie for a new access token; concurrent callers share one exchange.
function refresh(): Promise<boolean> {
  refreshing ??= send("/devices/refresh", { method: "POST", noRefresh: true })
    .then((r) => r.ok)
    .catch(() => false)
    .finally(() => {
      refreshing = null;
    });
  return refreshing;
}

export async function api<T = unknown>(path: string, o: Options = {}): Promise<T> {
  let res = await send(path, o);
  if (res.status === 401 && !o.noRefresh) {
    const err = await failure(res);
    // The access cookie expires with its token, so a device whose hour has passed looks like no
    // device at all: try the refresh cookie once before asking to join again.
    if (err.code !== "device_required" || !(await refresh())) throw err;
    res = await send(path, o);
  }
  if (!res.ok) throw await failure(res);
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

// What the server calls itself while it is set up or running; null when it cannot be reached.
export interface ServerStatus {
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

// The artwork cache's address of an image at one of its sizes; "" when there is no image.
export function image(name: string | undefined, size = "w342"): string {
  if (!name) return "";
  return `${base}/images/${size}/${encodeURIComponent(name.replace(/^\/+/, ""))}`;
}

// A request that must leave even while the page is closing (the last progress, the end of a
// session): it is not awaited and its answer is not read.
export function sendLast(path: string, method: string, body?: unknown): void {
  const headers: Record<string, string> = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (profile.id) headers["X-Kavrin-User"] = profile.id;
  if (profile.token) headers["X-Kavrin-Profile-Token"] = profile.token;
  fetch(base + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    credentials: "same-origin",
    keepalive: true,
  }).catch(() => {});
}

// A long answer read as it arrives (server-sent events): the response itself, with the same
// credentials as api(); it ends when the signal aborts.
export async function openStream(path: string, signal: AbortSignal): Promise<Response> {
  const headers: Record<string, string> = { Accept: "text/event-stream" };
  if (profile.id) headers["X-Kavrin-User"] = profile.id;
  if (profile.token) headers["X-Kavrin-Profile-Token"] = profile.token;
  const res = await fetch(base + path, { headers, credentials: "same-origin", cache: "no-store", signal });
  if (!res.ok) throw await failure(res);
  return res;
}
