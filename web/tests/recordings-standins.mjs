// What the recordings suites share: a stand-in of the TV-listings service on loopback whose guide
// is the suite's own schedule around a start time it is armed with, the stand-in HDHomeRun tuner
// with one tuner (the test program HDHOMERUN_STANDIN names), the guide fetched from the former
// through Administration › Guide, and the calls and polls the suites make of the API.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { missing, openAs } from "./harness.mjs";

const standinPath = process.env.HDHOMERUN_STANDIN ?? "";
export const skip =
  (await missing()) ||
  (standinPath && existsSync(standinPath) ? "" : "HDHOMERUN_STANDIN does not name the stand-in");

export const iso = (t) => new Date(t * 1000).toISOString().replace(".000", "");

// One programme of the listings service's grid.
export function event({
  start,
  end,
  title,
  series = "",
  tms,
  season = "",
  episode = "",
  episodeTitle = "null",
}) {
  return {
    startTime: iso(start),
    endTime: iso(end),
    thumbnail: "",
    seriesId: series,
    rating: "TV-PG",
    filter: ["filter-drama"],
    flag: ["New"],
    tags: [],
    program: {
      title,
      tmsId: tms,
      shortDesc: `${title} tonight`,
      season,
      episode,
      episodeTitle,
      seriesId: series,
      releaseYear: null,
    },
  };
}

// An airing of "Night Shift"'s first season.
export const nightShift = (start, end, episode, episodeTitle) =>
  event({
    start,
    end,
    title: "Night Shift",
    series: "SHNIGHT",
    tms: `EPNIGHT010${episode}`,
    season: "1",
    episode: String(episode),
    episodeTitle,
  });

const calls = { KFIV: "5-1", KSEV: "7-1", KNIN: "9-1" };

// The listings service on loopback; its guide is schedule(t0) of the t0 it was armed with, a
// list of programmes for each of the channels 5-1, 7-1 and 9-1.
export function startListings(schedule) {
  let t0 = 0;
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    let body = { error: "not here" };
    let status = 200;
    if (
      url.pathname === "/gapzap_webapi/api/Providers/getPostalCodeProviders/USA/10001/gapzap/en-us"
    ) {
      body = {
        Providers: [
          {
            type: "OTA",
            device: "",
            lineupId: "USA-OTA10001",
            name: "Local Over the Air Broadcast",
            location: "New York",
            headendId: "lineupId",
          },
        ],
      };
    } else if (url.pathname === "/api/grid") {
      const from = Number(url.searchParams.get("time"));
      const to = from + Number(url.searchParams.get("timespan") ?? "6") * 3600;
      const guide = schedule(t0);
      body = {
        channels: Object.entries(calls).map(([call, no]) => ({
          callSign: call,
          affiliateName: "",
          channelId: `st${call}`,
          channelNo: no,
          thumbnail: "",
          events: guide[no].filter((e) => {
            const s = Date.parse(e.startTime) / 1000;
            return s >= from && s < to;
          }),
        })),
      };
    } else {
      status = 404;
    }
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        arm: (t) => (t0 = t),
        stop: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

// Starts the stand-in tuner with one tuner; resolves to its base address and a stop function.
export function startTuner() {
  const proc = spawn(standinPath, ["--tuners", "1"], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    proc.once("error", reject);
    proc.once("exit", (code) => reject(new Error(`the stand-in tuner ended with ${code}`)));
    proc.stdout.on("data", (c) => {
      out += c;
      const line = out.split("\n");
      if (line.length > 1) {
        proc.removeAllListeners("exit");
        const exited = new Promise((r) => proc.once("exit", r));
        resolve({
          url: line[0].trim(),
          stop: async () => {
            if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGTERM");
            await exited;
          },
        });
      }
    });
  });
}

// One request of the API as the page's profile; resolves to { status, body }.
export function call(page, method, path, body) {
  return page.evaluate(
    async ({ method, path, body }) => {
      const who = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}");
      const r = await fetch("/kavrin/v1" + path, {
        method,
        headers: {
          "Content-Type": "application/json",
          "X-Kavrin-User": who.id ?? "",
          "X-Kavrin-Profile-Token": who.token ?? "",
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await r.text();
      return { status: r.status, body: text ? JSON.parse(text) : null };
    },
    { method, path, body },
  );
}

// Polls the recordings until check(list) holds; resolves to the list.
export async function until(page, what, check, timeoutMs = 90000) {
  const end = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < end) {
    const r = await call(page, "GET", "/tv/recordings").catch(() => null);
    if (r?.status === 200) {
      last = r.body;
      if (check(r.body.recordings)) return r.body.recordings;
    }
    await new Promise((res) => setTimeout(res, 500));
  }
  assert.fail(`${what}: ${JSON.stringify(last?.recordings ?? last, null, 1)}`);
}

// Milliseconds from now until the time t (seconds), and no less than none.
export const msUntil = (t) => Math.max(0, t * 1000 - Date.now());

// The guide fetched from Administration › Guide, its listings armed with a start lead seconds
// from now, for the tuner; the page stays on that page. Resolves to that start.
export async function fetchGuide(page, { password, tuner, listings, lead }) {
  await openAs(page, "/admin/guide", {
    password,
    ready: page.getByRole("heading", { name: "Guide data" }),
  });
  const t0 = Math.floor(Date.now() / 1000) + lead;
  listings.arm(t0);
  const put = await call(page, "PUT", "/settings", {
    live_tv: {
      tuners: [tuner.url],
      dvr: { start_early_minutes: 0, end_late_minutes: 0 },
      guide: {
        country: "USA",
        postal_code: "10001",
        days: 1,
        lineup_id: "USA-OTA10001",
        headend_id: "lineupId",
        device: "",
        lineup_type: "ota",
        lineup_name: "Local Over the Air Broadcast",
      },
    },
  });
  assert.equal(put.status, 200, JSON.stringify(put.body));
  await page.reload();
  await page.getByRole("button", { name: "Sync now" }).click();
  await page
    .getByTestId("guide-coverage")
    .getByText(/on 3 channels/)
    .waitFor({ timeout: 60000 });
  return t0;
}

// The entries of the recordings page of a title (its own, not those that name it in a clash).
export const entries = (scope, title) =>
  scope
    .locator("li.rec")
    .filter({ has: scope.locator("strong", { hasText: new RegExp(`^${title}$`) }) });

export const byEpisode = (list, title, episode) =>
  list.find((r) => r.title === title && r.episode === episode);

// Every file under dir, relative to it.
export function files(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) for (const f of files(p)) out.push(join(name, f));
    else out.push(name);
  }
  return out.sort();
}
