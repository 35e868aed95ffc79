// Recording from the guide, in Chromium against a real `kavrin serve` on its defaults with its
// local worker, a one-tuner stand-in HDHomeRun tuner and a stand-in of the TV-listings service
// (see recordings-standins.mjs) whose guide holds half-minute airings: a series rule made from a
// programme's details records the series' next airing into the shows library, where it is listed
// with the guide's titles and plays; a second series at the same time on the one tuner shows the
// clash, which a higher priority settles; and a guide entry that ends before it starts never
// reaches the guide. recordings-restart.test.mjs records through a server restart, and
// recordings-tuner.test.mjs with a tuner that cannot be reached.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { accessible, fitsPhone, openAs, photograph, playingPast } from "./harness.mjs";
import {
  byEpisode,
  call,
  entries,
  event,
  guideAround,
  iso,
  msUntil,
  nightShift,
  openRecordings,
  password,
  recordingSuite,
  skip,
  until,
} from "./recordings-standins.mjs";

const limit = { timeout: 420000 };
// Seconds from the guide's fetch to the first airing: the rules are made and the clash settled
// from the pages before it, on a slow machine too.
const lead = 90;

// The guide around t0 (seconds): "Night Shift" at t0 on 5-1 for half a minute, and twice more
// long after the suite ends, "Late Show" at the same time on 7-1, and on 9-1 an entry whose end
// lies before its start.
const schedule = guideAround(({ t0, hour, day }) => ({
  "5-1": [
    event({ start: hour - 3600, end: t0, title: "Morning Film", tms: `MV5${hour}` }),
    nightShift(t0, t0 + 30, 1, "Pilot"),
    event({ start: t0 + 30, end: t0 + 1800, title: "Weather", tms: `SH5W${t0}` }),
    nightShift(t0 + 1800, t0 + 1860, 2, "Second Shift"),
    nightShift(t0 + 1860, t0 + 1920, 3, "Third Shift"),
    event({ start: t0 + 1920, end: day, title: "Late Film", tms: `MV5L${t0}` }),
  ],
  "7-1": [
    event({ start: hour - 3600, end: t0, title: "Quiz", tms: `SH7Q${t0}` }),
    event({
      start: t0,
      end: t0 + 30,
      title: "Late Show",
      series: "SHLATE",
      tms: "EPLATE0101",
      season: "4",
      episode: "1",
      episodeTitle: "Guests",
    }),
    event({ start: t0 + 30, end: day, title: "Evening News", tms: `SH7N${t0}` }),
  ],
  "9-1": [
    event({ start: hour - 3600, end: t0 + 600, title: "Drama", tms: `SH9D${t0}` }),
    event({ start: t0 + 900, end: t0 + 600, title: "Broken Show", tms: "EPBROKEN" }),
    event({ start: t0 + 600, end: day, title: "Drama Again", tms: `SH9E${t0}` }),
  ],
}));

describe("Recordings", { skip: skip || false }, () => {
  const suite = recordingSuite(schedule);
  before(suite.start);
  after(suite.stop);

  test(
    "a series recorded from the guide is filed and played, its clash settled",
    limit,
    async () => {
      const page = await suite.ctx.newPage();
      const t0 = await suite.guide(page, lead);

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
      // A half-minute programme is a sliver of the grid: it is chosen from the keyboard.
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

      // The upcoming list: three airings of Night Shift and one of Late Show, one of the two at t0
      // without a tuner. A higher priority for Night Shift settles it.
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
      assert.ok(msUntil(t0) > 0, "the clash was settled before the airings started");
      assert.equal(await entries(page, "Night Shift").count(), 3);
      await accessible(page, "recordings");
      await fitsPhone(page, "recordings");
      await photograph(page, "recordings", { fullPage: true });

      // The first airing records and is filed into the library with the guide's titles.
      let list = await until(
        page,
        "the first airing recording",
        (l) => ["recording", "completed"].includes(byEpisode(l, "Night Shift", 1)?.status),
        msUntil(t0) + 60000,
      );
      // While it records, the household watches that channel live on the one tuner it holds.
      assert.equal(byEpisode(list, "Night Shift", 1).status, "recording");
      await openAs(page, "/live", {
        password,
        ready: page.getByRole("heading", { name: "Live TV" }),
      });
      await page
        .getByRole("list", { name: "Channels" })
        .getByRole("link", { name: /5\.1/ })
        .click();
      await page.getByRole("heading", { name: /^5\.1/ }).waitFor();
      await playingPast(page, 1, { timeoutMs: Math.max(msUntil(t0 + 30), 5000) });
      await openRecordings(page);
      list = await until(
        page,
        "the first airing filed",
        (l) => {
          const r = byEpisode(l, "Night Shift", 1);
          return r?.status === "completed" && r.item;
        },
        msUntil(t0 + 30) + 90000,
      );
      const first = byEpisode(list, "Night Shift", 1);
      assert.ok(first.bytes > 0);
      assert.equal(
        first.path.endsWith("Night Shift/Season 01/Night Shift - S01E01 - Pilot.ts"),
        true,
      );
      // The other series at that time had no tuner.
      list = await until(
        page,
        "the clashing airing failed",
        (l) => l.find((r) => r.title === "Late Show")?.status === "failed",
        30000,
      );
      const late = list.find((r) => r.title === "Late Show");
      assert.equal(late.error, "no tuner is free: “Night Shift” has a higher priority");

      // Every field of a rule's form is saved, an emptied padding going back to the default.
      await openRecordings(page);
      const other = page.locator("form.rule").filter({ hasText: "Late Show" });
      await other.getByLabel("Keep").fill("2");
      await other.getByLabel("Start").fill("1");
      await other.getByLabel("End").fill("1");
      await other.getByRole("button", { name: "Save" }).click();
      await page.getByText("Saved “Late Show”.").waitFor();
      const lateRule = async () =>
        (await call(page, "GET", "/tv/recordings")).body.rules.find((r) => r.title === "Late Show");
      let saved = await lateRule();
      assert.deepEqual([saved.keep, saved.start_early_minutes, saved.end_late_minutes], [2, 1, 1]);
      await other.getByLabel("Start").fill("");
      await other.getByRole("button", { name: "Save" }).click();
      for (let i = 0; i < 50 && (saved = await lateRule()).start_early_minutes !== undefined; i++) {
        await page.waitForTimeout(100);
      }
      assert.deepEqual(
        [saved.keep, saved.start_early_minutes, saved.end_late_minutes],
        [2, undefined, 1],
      );

      // The recordings are titles of the library: open the first one and play it.
      await openRecordings(page);
      await page
        .locator("li.rec")
        .filter({ hasText: "Pilot" })
        .getByRole("button", { name: "Open" })
        .click();
      await page.getByRole("heading", { name: "Night Shift" }).first().waitFor({ timeout: 30000 });
      await page.getByText("Pilot").first().waitFor();
      await page.getByRole("button", { name: /^Play/ }).first().click();
      await playingPast(page, 2, { timeoutMs: 90000 });
      assert.deepEqual(suite.errors, []);
      await page.close();
    },
  );
});
