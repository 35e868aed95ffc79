// Recording from the guide, in Chromium against a real `kavrin serve` on its defaults with its
// local worker: a stand-in HDHomeRun tuner with one tuner (the test program HDHOMERUN_STANDIN
// names) and a stand-in of the TV-listings service (below) whose guide holds minute-long airings.
// A series rule made from a programme's details records the next two airings of the series into
// the shows library, where they are listed with the guide's titles and play; a second series at
// the same time on the one tuner shows the clash, which a higher priority settles; the server is
// restarted in the middle of the second airing and the recording carries on into the same file;
// a guide entry that ends before it starts never reaches the guide; and a recording whose tuner
// cannot be reached fails with the reason.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  accessible,
  fitsPhone,
  household,
  missing,
  openAs,
  photograph,
  playingPast,
} from "./harness.mjs";

const standinPath = process.env.HDHOMERUN_STANDIN ?? "";
const skip =
  (await missing()) ||
  (standinPath && existsSync(standinPath) ? "" : "HDHOMERUN_STANDIN does not name the stand-in");
const password = "bright antenna 9";
const limit = { timeout: 600000 };

const iso = (t) => new Date(t * 1000).toISOString().replace(".000", "");

// One programme of the listings service's grid.
function event({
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

// The guide around t0 (seconds, on a minute): "Night Shift" at t0 and t0 + 60 on 5-1, each a
// minute long, "Late Show" at t0 on 7-1, "Night Shift" once more at t0 + 180 for half a minute,
// and on 9-1 an entry whose end lies before its start.
function schedule(t0) {
  const hour = t0 - (t0 % 3600);
  const day = hour + 6 * 3600;
  return {
    "5-1": [
      event({ start: hour - 3600, end: t0, title: "Morning Film", tms: `MV5${hour}` }),
      event({
        start: t0,
        end: t0 + 60,
        title: "Night Shift",
        series: "SHNIGHT",
        tms: "EPNIGHT0101",
        season: "1",
        episode: "1",
        episodeTitle: "Pilot",
      }),
      event({
        start: t0 + 60,
        end: t0 + 120,
        title: "Night Shift",
        series: "SHNIGHT",
        tms: "EPNIGHT0102",
        season: "1",
        episode: "2",
        episodeTitle: "Second Shift",
      }),
      event({ start: t0 + 120, end: t0 + 180, title: "Weather", tms: `SH5W${t0}` }),
      event({
        start: t0 + 180,
        end: t0 + 210,
        title: "Night Shift",
        series: "SHNIGHT",
        tms: "EPNIGHT0103",
        season: "1",
        episode: "3",
        episodeTitle: "Third Shift",
      }),
      event({ start: t0 + 210, end: day, title: "Late Film", tms: `MV5L${t0}` }),
    ],
    "7-1": [
      event({ start: hour - 3600, end: t0, title: "Quiz", tms: `SH7Q${t0}` }),
      event({
        start: t0,
        end: t0 + 60,
        title: "Late Show",
        series: "SHLATE",
        tms: "EPLATE0101",
        season: "4",
        episode: "1",
        episodeTitle: "Guests",
      }),
      event({ start: t0 + 60, end: day, title: "Evening News", tms: `SH7N${t0}` }),
    ],
    "9-1": [
      event({ start: hour - 3600, end: t0 + 600, title: "Drama", tms: `SH9D${t0}` }),
      event({ start: t0 + 900, end: t0 + 600, title: "Broken Show", tms: "EPBROKEN" }),
      event({ start: t0 + 600, end: day, title: "Drama Again", tms: `SH9E${t0}` }),
    ],
  };
}

const calls = { KFIV: "5-1", KSEV: "7-1", KNIN: "9-1" };

// The listings service on loopback; its guide is the one of the t0 it was given.
function startListings() {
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
function startTuner() {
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
function call(page, method, path, body) {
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
async function until(page, what, check, timeoutMs = 90000) {
  const end = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < end) {
    const r = await call(page, "GET", "/tv/recordings").catch(() => null);
    if (r?.status === 200) {
      last = r.body;
      if (check(r.body.recordings)) return r.body.recordings;
    }
    await new Promise((res) => setTimeout(res, 1000));
  }
  assert.fail(`${what}: ${JSON.stringify(last?.recordings ?? last, null, 1)}`);
}

// The entries of the recordings page of a title (its own, not those that name it in a clash).
const entries = (scope, title) =>
  scope
    .locator("li.rec")
    .filter({ has: scope.locator("strong", { hasText: new RegExp(`^${title}$`) }) });

const byEpisode = (list, title, episode) =>
  list.find((r) => r.title === title && r.episode === episode);

// Every file under dir, relative to it.
function files(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) for (const f of files(p)) out.push(join(name, f));
    else out.push(name);
  }
  return out.sort();
}

describe("Recordings", { skip: skip || false }, () => {
  let ctx;
  let close;
  let server;
  let tuner;
  let listings;
  let tv;
  let errors = [];

  before(async () => {
    [tuner, listings] = await Promise.all([startTuner(), startListings()]);
    ({ ctx, close, server } = await household({
      env: { KAVRIN_GUIDE_URL: listings.url, KAVRIN_GEOCODER_URL: listings.url },
      media: (root) => {
        tv = join(root, "media", "TV");
        mkdirSync(tv, { recursive: true });
        return tv;
      },
      answers: (dir) => ({
        name: "Den",
        owner: { name: "Ada", password },
        libraries: [{ name: "TV", kind: "shows", path: dir.slice(1) }],
      }),
    }));
    errors = ctx.pageErrors;
  });
  after(async () => {
    if (errors.length) console.log(errors.join("\n"));
    await ctx?.close();
    await close?.();
    await tuner?.stop();
    await listings?.stop();
  });

  test(
    "a series recorded from the guide is filed, played, and survives a restart",
    limit,
    async () => {
      const page = await ctx.newPage();
      await openAs(page, "/admin/guide", {
        password,
        ready: page.getByRole("heading", { name: "Guide data" }),
      });
      // The airings start a little after the guide is fetched.
      const now = Math.floor(Date.now() / 1000);
      const t0 = now - (now % 60) + 180;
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

      // An entry that ends before it starts never reached the guide, and cannot be recorded.
      const broken = await call(page, "POST", "/tv/recordings", {
        channel: "9.1",
        start: iso(t0 + 900),
      });
      assert.equal(broken.status, 404);
      assert.match(broken.body.error?.message ?? JSON.stringify(broken.body), /not in the guide/);

      // Record series from the first airing's details, and the other series at the same time.
      await page.getByRole("link", { name: "Guide", exact: true }).first().click();
      const grid = page.getByRole("region", { name: "Programme guide" });
      // A minute-long programme is a sliver of the grid: it is chosen from the keyboard.
      await grid
        .getByRole("button", { name: /^Night Shift/ })
        .first()
        .press("Enter");
      let details = page.getByRole("dialog", { name: "Night Shift" });
      await details.getByRole("button", { name: "Record series" }).click();
      await details.getByText(/Recording the series on channel 5\.1/).waitFor();
      await details.getByRole("button", { name: "Close" }).click();
      await grid
        .getByRole("button", { name: /^Late Show/ })
        .first()
        .press("Enter");
      details = page.getByRole("dialog", { name: "Late Show" });
      await details.getByRole("button", { name: "Record series" }).click();
      await details.getByText(/Recording the series on channel 7\.1/).waitFor();
      await details.getByRole("link", { name: "Recordings" }).click();

      // The upcoming list: three airings of Night Shift and one of Late Show, one of the two at
      // t0 without a tuner. A higher priority for Night Shift settles it.
      await page.getByRole("heading", { name: "Recordings" }).waitFor();
      await entries(page, "Late Show").waitFor();
      await page.getByRole("note").first().waitFor({ timeout: 20000 });
      const rule = page.locator("form.rule").filter({ hasText: "Night Shift" });
      await rule.getByLabel("Priority").fill("5");
      await rule.getByRole("button", { name: "Save" }).click();
      await page.getByText("Saved “Night Shift”.").waitFor();
      await entries(page, "Late Show")
        .getByText("Not recorded: no tuner is free: “Night Shift” has a higher priority")
        .waitFor({ timeout: 20000 });
      assert.equal(await entries(page, "Night Shift").count(), 3);
      await accessible(page, "recordings");
      await fitsPhone(page, "recordings");
      await photograph(page, "recordings", { fullPage: true });

      // The first airing records and is filed into the library with the guide's titles.
      let list = await until(
        page,
        "the first airing recording",
        (l) => ["recording", "completed"].includes(byEpisode(l, "Night Shift", 1)?.status),
        180000,
      );
      list = await until(
        page,
        "the first airing filed",
        (l) => {
          const r = byEpisode(l, "Night Shift", 1);
          return r?.status === "completed" && r.item;
        },
        120000,
      );
      const first = byEpisode(list, "Night Shift", 1);
      assert.ok(first.bytes > 0);
      assert.equal(
        first.path.endsWith("Night Shift/Season 01/Night Shift - S01E01 - Pilot.ts"),
        true,
      );

      // The second airing: the server restarts in its middle, and it carries on into one file.
      await until(
        page,
        "the second airing recording",
        (l) => {
          const r = byEpisode(l, "Night Shift", 2);
          return r?.status === "recording" && r.bytes > 0;
        },
        60000,
      );
      // Watched from its start while it records.
      await entries(page, "Night Shift")
        .filter({ hasText: "Second Shift" })
        .getByRole("button", { name: "Watch from the start" })
        .click();
      await page.getByText("Still recording").waitFor();
      await playingPast(page, 1, { timeoutMs: 30000 });
      await page.getByRole("button", { name: "← Recordings" }).click();
      await server.restart();
      await openAs(page, "/recordings", {
        password,
        ready: page.getByRole("heading", { name: "Recordings" }),
      });
      list = await until(
        page,
        "the second airing recorded",
        (l) => {
          const r = byEpisode(l, "Night Shift", 2);
          return r?.status === "completed";
        },
        150000,
      );
      // Then a tuner that cannot be reached, before the third airing starts.
      const away = await call(page, "PUT", "/settings", {
        live_tv: { tuners: ["http://127.0.0.1:9"] },
      });
      assert.equal(away.status, 200);
      const second = byEpisode(list, "Night Shift", 2);
      const late = list.find((r) => r.title === "Late Show");
      assert.equal(late.status, "failed");
      assert.equal(late.error, "no tuner is free: “Night Shift” has a higher priority");
      const season = files(join(tv, "Night Shift")).filter((f) => /\.ts|\.partial/.test(f));
      assert.deepEqual(season, [
        "Season 01/Night Shift - S01E01 - Pilot.ts",
        "Season 01/Night Shift - S01E02 - Second Shift.ts",
      ]);
      assert.equal(
        statSync(join(tv, "Night Shift", "Season 01", "Night Shift - S01E02 - Second Shift.ts"))
          .size,
        second.bytes,
      );

      // The third airing fails with the reason the tuner gave.
      list = await until(
        page,
        "the third airing failed",
        (l) => byEpisode(l, "Night Shift", 3)?.status === "failed",
        150000,
      );
      const third = byEpisode(list, "Night Shift", 3);
      assert.ok(third.error, "the failure says why");
      await page.locator("li.rec").filter({ hasText: "Third Shift" }).waitFor();

      // The recordings are titles of the library: open the first one and play it.
      await page
        .locator("li.rec")
        .filter({ hasText: "Pilot" })
        .getByRole("button", { name: "Open" })
        .click();
      await page.getByRole("heading", { name: "Night Shift" }).first().waitFor({ timeout: 30000 });
      await page.getByText("Pilot").first().waitFor();
      await page.getByRole("button", { name: /^Play/ }).first().click();
      await playingPast(page, 2, { timeoutMs: 90000 });
      assert.deepEqual(errors, []);
      await page.close();
    },
  );
});
