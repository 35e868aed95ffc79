// A series recording through a server restart, in Chromium against a real `kavrin serve` on its
// defaults with its local worker, a one-tuner stand-in HDHomeRun tuner and a stand-in of the
// TV-listings service (see recordings-standins.mjs): the second of two airings back to back is
// watched from its start while it records, the server is restarted in its middle and the
// recording carries on into the same file. recordings-tuner.test.mjs has a tuner that cannot be
// reached.
import assert from "node:assert/strict";
import { mkdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { household, openAs, playingPast } from "./harness.mjs";
import {
  byEpisode,
  call,
  entries,
  event,
  fetchGuide,
  files,
  iso,
  msUntil,
  nightShift,
  skip,
  startListings,
  startTuner,
  until,
} from "./recordings-standins.mjs";

const password = "bright antenna 9";
const limit = { timeout: 420000 };
// Seconds from the guide's fetch to the first airing: the rule is made from the API before it.
const lead = 45;

// The guide around t0 (seconds): "Night Shift" at t0 on 5-1 for ten seconds and at t0 + 10 for a
// minute, with other programmes on 7-1 and 9-1.
function schedule(t0) {
  const hour = t0 - (t0 % 3600);
  const day = hour + 6 * 3600;
  return {
    "5-1": [
      event({ start: hour - 3600, end: t0, title: "Morning Film", tms: `MV5${hour}` }),
      nightShift(t0, t0 + 10, 1, "Pilot"),
      nightShift(t0 + 10, t0 + 70, 2, "Second Shift"),
      event({ start: t0 + 70, end: day, title: "Late Film", tms: `MV5L${t0}` }),
    ],
    "7-1": [
      event({ start: hour - 3600, end: t0, title: "Quiz", tms: `SH7Q${t0}` }),
      event({ start: t0, end: day, title: "Evening News", tms: `SH7N${t0}` }),
    ],
    "9-1": [
      event({ start: hour - 3600, end: t0 + 600, title: "Drama", tms: `SH9D${t0}` }),
      event({ start: t0 + 600, end: day, title: "Drama Again", tms: `SH9E${t0}` }),
    ],
  };
}

describe("Recordings over a restart", { skip: skip || false }, () => {
  let ctx;
  let close;
  let server;
  let tuner;
  let listings;
  let tv;
  let errors = [];

  before(async () => {
    [tuner, listings] = await Promise.all([startTuner(), startListings(schedule)]);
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

  test("a recording carries on into its file over a restart", limit, async () => {
    const page = await ctx.newPage();
    const t0 = await fetchGuide(page, { password, tuner, listings, lead });
    const made = await call(page, "POST", "/tv/recordings", {
      channel: "5.1",
      start: iso(t0),
      series: true,
    });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    assert.ok(msUntil(t0) > 0, "the rule was made before the airings started");
    await openAs(page, "/recordings", {
      password,
      ready: page.getByRole("heading", { name: "Recordings" }),
    });

    // The second airing: the server restarts in its middle, and it carries on into one file.
    await until(
      page,
      "the second airing recording",
      (l) => {
        const r = byEpisode(l, "Night Shift", 2);
        return r?.status === "recording" && r.bytes > 0;
      },
      msUntil(t0 + 10) + 60000,
    );
    // Watched from its start while it records.
    await entries(page, "Night Shift")
      .filter({ hasText: "Second Shift" })
      .getByRole("button", { name: "Watch from the start" })
      .click();
    await page.getByText("Still recording").waitFor();
    await playingPast(page, 1, { timeoutMs: 30000 });
    await page.getByRole("button", { name: "← Recordings" }).click();
    assert.ok(msUntil(t0 + 70) > 0, "the server restarts before the second airing ends");
    await server.restart();
    await openAs(page, "/recordings", {
      password,
      ready: page.getByRole("heading", { name: "Recordings" }),
    });
    const list = await until(
      page,
      "the second airing recorded",
      (l) => byEpisode(l, "Night Shift", 2)?.status === "completed",
      msUntil(t0 + 70) + 90000,
    );
    const second = byEpisode(list, "Night Shift", 2);
    const season = files(join(tv, "Night Shift")).filter((f) => /\.ts|\.partial/.test(f));
    assert.deepEqual(season, [
      "Season 01/Night Shift - S01E01 - Pilot.ts",
      "Season 01/Night Shift - S01E02 - Second Shift.ts",
    ]);
    assert.equal(
      statSync(join(tv, "Night Shift", "Season 01", "Night Shift - S01E02 - Second Shift.ts")).size,
      second.bytes,
    );
    assert.deepEqual(errors, []);
    await page.close();
  });
});
