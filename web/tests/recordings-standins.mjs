// What the recordings suites share: a stand-in of the TV-listings service on loopback whose guide
// is the suite's own schedule around a start time it is armed with, the stand-in HDHomeRun tuner
// with one tuner (the test program HDHOMERUN_STANDIN names), the household they start beside
// them (recordingSuite), the guide fetched from the former through Administration › Guide, the
// series rule made from the API, and the calls and polls the suites make of the API.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { household, missing, openAs, startTunerStandin } from "./harness.mjs";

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

// A suite's guide around t0 (seconds): own({ t0, hour, day }) gives the programmes of the channels
// the suite sets itself (hour is the start of t0's hour, day six hours after it); a channel it
// leaves out has a quiet evening: "Quiz" then "Evening News" on 7-1, "Drama" then "Drama Again"
// on 9-1.
export const guideAround = (own) => (t0) => {
  const hour = t0 - (t0 % 3600);
  const day = hour + 6 * 3600;
  return {
    "7-1": [
      event({ start: hour - 3600, end: t0, title: "Quiz", tms: `SH7Q${t0}` }),
      event({ start: t0, end: day, title: "Evening News", tms: `SH7N${t0}` }),
    ],
    "9-1": [
      event({ start: hour - 3600, end: t0 + 600, title: "Drama", tms: `SH9D${t0}` }),
      event({ start: t0 + 600, end: day, title: "Drama Again", tms: `SH9E${t0}` }),
    ],
    ...own({ t0, hour, day }),
  };
};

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
  return startTunerStandin(["--tuners", "1"]);
}

// The owner's password of every suite's household.
export const password = "bright antenna 9";

// What a suite records with: the stand-in tuner, the listings service serving the schedule, and
// a household of a real `kavrin serve` on its defaults with its local worker whose shows library
// "TV" is the folder tv (media/TV under the server's root). start() starts them all (use it as
// the suite's before), stop() stops what was started, also after a failed start (its after);
// in between the suite reads ctx (the browser context), server, tuner, listings, tv and errors
// (the pages' errors).
export function recordingSuite(schedule) {
  const suite = {
    errors: [],
    async start() {
      await Promise.all([
        startTuner().then((t) => (suite.tuner = t)),
        startListings(schedule).then((l) => (suite.listings = l)),
      ]);
      const started = await household({
        env: { KAVRIN_GUIDE_URL: suite.listings.url, KAVRIN_GEOCODER_URL: suite.listings.url },
        media: (root) => {
          suite.tv = join(root, "media", "TV");
          mkdirSync(suite.tv, { recursive: true });
          return suite.tv;
        },
        answers: (dir) => ({
          name: "Den",
          owner: { name: "Ada", password },
          libraries: [{ name: "TV", kind: "shows", path: dir.slice(1) }],
        }),
      });
      suite.ctx = started.ctx;
      suite.server = started.server;
      suite.close = started.close;
      suite.errors = suite.ctx.pageErrors;
    },
    async stop() {
      if (suite.errors.length) console.log(suite.errors.join("\n"));
      await suite.ctx?.close();
      await suite.close?.();
      await suite.tuner?.stop();
      await suite.listings?.stop();
    },
    // The guide fetched with its listings armed lead seconds from now (see fetchGuide).
    guide: (page, lead) =>
      fetchGuide(page, { password, tuner: suite.tuner, listings: suite.listings, lead }),
  };
  return suite;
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

// A series rule made from the API from the airing at start (seconds) on channel 5.1.
export async function recordSeries(page, start) {
  const made = await call(page, "POST", "/tv/recordings", {
    channel: "5.1",
    start: iso(start),
    series: true,
  });
  assert.equal(made.status, 200, JSON.stringify(made.body));
}

// The recordings page, opened as the owner.
export const openRecordings = (page) =>
  openAs(page, "/recordings", {
    password,
    ready: page.getByRole("heading", { name: "Recordings" }),
  });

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
