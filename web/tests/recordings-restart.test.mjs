// A series recording through a server restart, in Chromium against a real `kavrin serve` on its
// defaults with its local worker, a one-tuner stand-in HDHomeRun tuner and a stand-in of the
// TV-listings service (see recordings-standins.mjs): the second of two airings back to back is
// watched from its start while it records, the server is restarted in its middle and the
// recording carries on into the same file, saying how much of the airing it missed. recordings-tuner.test.mjs has a tuner that cannot be
// reached.
import assert from "node:assert/strict";
import { statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { playingPast } from "./harness.mjs";
import {
  byEpisode,
  entries,
  event,
  files,
  guideAround,
  msUntil,
  nightShift,
  openRecordings,
  recordSeries,
  recordingSuite,
  skip,
  until,
} from "./recordings-standins.mjs";

const limit = { timeout: 420000 };
// Seconds from the guide's fetch to the first airing: the rule is made from the API before it.
const lead = 45;

// The guide around t0 (seconds): "Night Shift" at t0 on 5-1 for ten seconds and at t0 + 10 for a
// minute, with the quiet evening on 7-1 and 9-1.
const schedule = guideAround(({ t0, hour, day }) => ({
  "5-1": [
    event({ start: hour - 3600, end: t0, title: "Morning Film", tms: `MV5${hour}` }),
    nightShift(t0, t0 + 10, 1, "Pilot"),
    nightShift(t0 + 10, t0 + 70, 2, "Second Shift"),
    event({ start: t0 + 70, end: day, title: "Late Film", tms: `MV5L${t0}` }),
  ],
}));

describe("Recordings over a restart", { skip: skip || false }, () => {
  const suite = recordingSuite(schedule);
  before(suite.start);
  after(suite.stop);

  test("a recording carries on into its file over a restart", limit, async () => {
    const page = await suite.ctx.newPage();
    const t0 = await suite.guide(page, lead);
    await recordSeries(page, t0);
    assert.ok(msUntil(t0) > 0, "the rule was made before the airings started");
    await openRecordings(page);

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
    await suite.server.restart();
    await openRecordings(page);
    const list = await until(
      page,
      "the second airing recorded",
      (l) => byEpisode(l, "Night Shift", 2)?.status === "completed",
      msUntil(t0 + 70) + 90000,
    );
    const second = byEpisode(list, "Night Shift", 2);
    // The part of the airing lost while the server was down is said on the recording.
    assert.match(second.error ?? "", /^\d+ s of the airing are missing/);
    await entries(page, "Night Shift")
      .filter({ hasText: "Second Shift" })
      .getByText(/s of the airing are missing/)
      .waitFor();
    const season = files(join(suite.tv, "Night Shift")).filter((f) => /\.ts|\.partial/.test(f));
    assert.deepEqual(season, [
      "Season 01/Night Shift - S01E01 - Pilot.ts",
      "Season 01/Night Shift - S01E02 - Second Shift.ts",
    ]);
    assert.equal(
      statSync(join(suite.tv, "Night Shift", "Season 01", "Night Shift - S01E02 - Second Shift.ts"))
        .size,
      second.bytes,
    );
    assert.deepEqual(suite.errors, []);
    await page.close();
  });
});
