// A series recording whose tuner cannot be reached, in Chromium against a real `kavrin serve` on
// its defaults with its local worker and a stand-in of the TV-listings service (see
// recordings-standins.mjs): the series is recorded while the stand-in HDHomeRun tuner answers,
// the tuner is then replaced by an address where nothing listens, and the airing fails with the
// reason.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  byEpisode,
  call,
  event,
  guideAround,
  msUntil,
  nightShift,
  openRecordings,
  recordSeries,
  recordingSuite,
  skip,
  until,
} from "./recordings-standins.mjs";

const limit = { timeout: 300000 };
// Seconds from the guide's fetch to the airing: the rule is made and the tuner replaced from the
// API before it.
const lead = 40;

// The guide around t0 (seconds): "Night Shift" at t0 on 5-1 for twenty seconds, with other
// the quiet evening on 7-1 and 9-1.
const schedule = guideAround(({ t0, hour, day }) => ({
  "5-1": [
    event({ start: hour - 3600, end: t0, title: "Morning Film", tms: `MV5${hour}` }),
    nightShift(t0, t0 + 20, 3, "Third Shift"),
    event({ start: t0 + 20, end: day, title: "Late Film", tms: `MV5L${t0}` }),
  ],
}));

describe("Recordings without a tuner", { skip: skip || false }, () => {
  const suite = recordingSuite(schedule);
  before(suite.start);
  after(suite.stop);

  test("an airing whose tuner cannot be reached fails with the reason", limit, async () => {
    const page = await suite.ctx.newPage();
    const t0 = await suite.guide(page, lead);
    await recordSeries(page, t0);
    // Then a tuner that cannot be reached, before the airing starts.
    const away = await call(page, "PUT", "/settings", {
      live_tv: { tuners: ["http://127.0.0.1:9"] },
    });
    assert.equal(away.status, 200);
    assert.ok(msUntil(t0) > 0, "the tuner went away before the airing");
    await openRecordings(page);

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
    assert.deepEqual(suite.errors, []);
    await page.close();
  });
});
