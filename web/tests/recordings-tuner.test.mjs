// A series recording whose tuner cannot be reached, in Chromium against a real `kavrin serve` on
// its defaults with its local worker and a stand-in of the TV-listings service (see
// recordings-standins.mjs): the series is recorded while the stand-in HDHomeRun tuner answers,
// the tuner is then replaced by an address where nothing listens, and the airing fails with the
// reason.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { household, openAs } from "./harness.mjs";
import {
  byEpisode,
  call,
  event,
  fetchGuide,
  iso,
  msUntil,
  nightShift,
  skip,
  startListings,
  startTuner,
  until,
} from "./recordings-standins.mjs";

const password = "bright antenna 9";
const limit = { timeout: 300000 };
// Seconds from the guide's fetch to the airing: the rule is made and the tuner replaced from the
// API before it.
const lead = 40;

// The guide around t0 (seconds): "Night Shift" at t0 on 5-1 for twenty seconds, with other
// programmes on 7-1 and 9-1.
function schedule(t0) {
  const hour = t0 - (t0 % 3600);
  const day = hour + 6 * 3600;
  return {
    "5-1": [
      event({ start: hour - 3600, end: t0, title: "Morning Film", tms: `MV5${hour}` }),
      nightShift(t0, t0 + 20, 3, "Third Shift"),
      event({ start: t0 + 20, end: day, title: "Late Film", tms: `MV5L${t0}` }),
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

describe("Recordings without a tuner", { skip: skip || false }, () => {
  let ctx;
  let close;
  let tuner;
  let listings;
  let errors = [];

  before(async () => {
    [tuner, listings] = await Promise.all([startTuner(), startListings(schedule)]);
    ({ ctx, close } = await household({
      env: { KAVRIN_GUIDE_URL: listings.url, KAVRIN_GEOCODER_URL: listings.url },
      media: (root) => {
        const tv = join(root, "media", "TV");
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

  test("an airing whose tuner cannot be reached fails with the reason", limit, async () => {
    const page = await ctx.newPage();
    const t0 = await fetchGuide(page, { password, tuner, listings, lead });
    const made = await call(page, "POST", "/tv/recordings", {
      channel: "5.1",
      start: iso(t0),
      series: true,
    });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    // Then a tuner that cannot be reached, before the airing starts.
    const away = await call(page, "PUT", "/settings", {
      live_tv: { tuners: ["http://127.0.0.1:9"] },
    });
    assert.equal(away.status, 200);
    assert.ok(msUntil(t0) > 0, "the tuner went away before the airing");
    await openAs(page, "/recordings", {
      password,
      ready: page.getByRole("heading", { name: "Recordings" }),
    });

    // The airing fails with the reason the tuner gave.
    const list = await until(
      page,
      "the airing failed",
      (l) => byEpisode(l, "Night Shift", 3)?.status === "failed",
      msUntil(t0 + 20) + 90000,
    );
    const third = byEpisode(list, "Night Shift", 3);
    assert.ok(third.error, "the failure says why");
    await page.locator("li.rec").filter({ hasText: "Third Shift" }).waitFor();
    assert.deepEqual(errors, []);
    await page.close();
  });
});
