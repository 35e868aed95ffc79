// Small helpers the administration pages share.
import { api, ApiError, openStream } from "../api";

export function message(e: unknown): string {
  if (e instanceof ApiError) return e.message;
  return e instanceof Error ? e.message : String(e);
}

// Runs an action, returning "" on success or the server's sentence.
export async function attempt(f: () => Promise<unknown>): Promise<string> {
  try {
    await f();
    return "";
  } catch (e) {
    return message(e);
  }
}

export function when(t: string | null | undefined): string {
  if (!t) return "never";
  const d = new Date(t);
  if (Number.isNaN(d.getTime())) return t;
  return d.toLocaleString();
}

export function ago(t: string | null | undefined): string {
  if (!t) return "never";
  const s = Math.round((Date.now() - new Date(t).getTime()) / 1000);
  if (Number.isNaN(s)) return t;
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  if (s < 86400) return `${Math.round(s / 3600)} h ago`;
  return `${Math.round(s / 86400)} days ago`;
}

export async function copy(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Without the clipboard permission: select a hidden field's text and copy that.
    const t = document.createElement("textarea");
    t.value = text;
    t.setAttribute("readonly", "");
    t.style.position = "fixed";
    t.style.opacity = "0";
    document.body.appendChild(t);
    t.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } catch {
      ok = false;
    }
    t.remove();
    return ok;
  }
}

// Follows a server-sent event stream, passing each event's parsed data on; reconnects after a
// pause when the stream breaks (a server restart), until stop() is called.
export function follow(
  path: string,
  on: (event: string, data: unknown) => void,
  onstate?: (live: boolean) => void,
) {
  const ctl = new AbortController();
  let stopped = false;
  (async () => {
    while (!stopped) {
      try {
        const res = await openStream(path, ctl.signal);
        onstate?.(true);
        const reader = res.body!.pipeThrough(new TextDecoderStream()).getReader();
        let buf = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          buf += value;
          let i: number;
          while ((i = buf.indexOf("\n\n")) >= 0) {
            const block = buf.slice(0, i);
            buf = buf.slice(i + 2);
            let event = "message";
            const data: string[] = [];
            for (const line of block.split("\n")) {
              if (line.startsWith("event:")) event = line.slice(6).trim();
              else if (line.startsWith("data:")) data.push(line.slice(5).replace(/^ /, ""));
            }
            if (!data.length) continue;
            try {
              on(event, JSON.parse(data.join("\n")));
            } catch {
              on(event, data.join("\n"));
            }
          }
        }
      } catch {
        // Broken or refused: try again shortly.
      }
      if (stopped) break;
      onstate?.(false);
      await new Promise((r) => setTimeout(r, 2000));
    }
  })();
  return () => {
    stopped = true;
    ctl.abort();
  };
}

// Polls a route while a page is open; returns stop().
export function poll<T>(
  path: string,
  every: number,
  on: (v: T) => void,
  onerror?: (e: string) => void,
) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  const tick = async () => {
    try {
      on(await api<T>(path));
    } catch (e) {
      onerror?.(message(e));
    }
    if (!stopped) timer = setTimeout(tick, every);
  };
  tick();
  return () => {
    stopped = true;
    clearTimeout(timer);
  };
}
