// The TV guide as a household sets it up and reads it, in Chromium against a real `kavrin serve`
// on its defaults with its local worker: a stand-in HDHomeRun tuner on loopback (the test program
// HDHOMERUN_STANDIN names) gives the channels, and a stand-in of the TV-listings service and of
// the reverse geocoder (below) gives a guide of hour-long programmes for them. The guide source
// is chosen and synchronised from Administration › Guide, the guide page shows the grid with its
// categories and a programme's details, and what is on now goes to the channel's live player.
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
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
  startTunerStandin,
} from "./harness.mjs";

const standinPath = process.env.HDHOMERUN_STANDIN ?? "";
const skip =
  (await missing()) ||
  (standinPath && existsSync(standinPath) ? "" : "HDHOMERUN_STANDIN does not name the stand-in");
const password = "bright antenna 9";
const limit = { timeout: 180000 };

// The stand-in tuner's channels as the listings service numbers them.
const stations = [
  { no: "5-1", call: "KFIV", genre: "movie" },
  { no: "7-1", call: "KSEV", genre: "news" },
  { no: "9-1", call: "KNIN", genre: "drama" },
];

// The programme of a station in the hour that starts at t (seconds).
function event(s, t) {
  const hour = new Date(t * 1000).getUTCHours();
  const title =
    s.genre === "movie" ? `Film ${hour}` : s.genre === "news" ? "Evening News" : "Drama";
  return {
    startTime: new Date(t * 1000).toISOString().replace(".000", ""),
    endTime: new Date((t + 3600) * 1000).toISOString().replace(".000", ""),
    thumbnail: "",
    seriesId: `SH${s.call}`,
    rating: "TV-PG",
    filter: [`filter-${s.genre}`],
    flag: hour % 2 ? [] : ["New"],
    tags: [],
    program: {
      title,
      tmsId: `${s.genre === "movie" ? "MV" : "EP"}${s.call}${t}`,
      shortDesc: `${title} on ${s.call}`,
      season: "",
      episode: "",
      episodeTitle: "null",
      seriesId: s.genre === "movie" ? "" : `SH${s.call}`,
      releaseYear: s.genre === "movie" ? 1999 : null,
    },
  };
}

// The listings service and the geocoder on one loopback port; every request is recorded.
function startListings() {
  const seen = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    seen.push(url.pathname + url.search);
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
      const start = Number(url.searchParams.get("time"));
      const first = start - (start % 3600);
      body = {
        channels: stations.map((s) => ({
          callSign: s.call,
          affiliateName: "",
          channelId: `st${s.call}`,
          channelNo: s.no,
          thumbnail: "",
          events: Array.from({ length: 6 }, (_, i) => event(s, first + i * 3600)),
        })),
      };
    } else if (url.pathname === "/reverse") {
      body = { address: { postcode: "10001", country_code: "us", city: "New York" } };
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
        seen,
        stop: () => new Promise((r) => server.close(r)),
      });
    });
  });
}

describe("TV guide", { skip: skip || false }, () => {
  let ctx;
  let close;
  let tuner;
  let listings;
  let errors = [];

  before(async () => {
    [tuner, listings] = await Promise.all([startTunerStandin(), startListings()]);
    ({ ctx, close } = await household({
      env: { KAVRIN_GUIDE_URL: listings.url, KAVRIN_GEOCODER_URL: listings.url },
      media: (root) => mkdirSync(join(root, "media", "Films"), { recursive: true }),
      answers: () => ({ name: "Den", owner: { name: "Ada", password }, libraries: [] }),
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
    "a guide chosen in Administration fills the guide page, whose on-now programme plays",
    limit,
    async () => {
      const page = await ctx.newPage();
      await openAs(page, "/admin/guide", {
        password,
        ready: page.getByRole("heading", { name: "Guide data" }),
      });
      // The tuner, as Administration › Live TV stores it.
      const put = await page.evaluate(async (url) => {
        const who = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}");
        const r = await fetch("/kavrin/v1/settings", {
          method: "PUT",
          headers: {
            "Content-Type": "application/json",
            "X-Kavrin-User": who.id ?? "",
            "X-Kavrin-Profile-Token": who.token ?? "",
          },
          body: JSON.stringify({ live_tv: { tuners: [url] } }),
        });
        return r.status;
      }, tuner.url);
      assert.equal(put, 200);
      await page
        .getByTestId("guide-note")
        .getByText("Set up guide data in Settings › Live TV")
        .waitFor();
      await page.getByText("No guide data yet.").waitFor();

      // The lineups of a postal code, then the guide of the chosen one fetched now.
      await page.getByLabel("Postal code").fill("10001");
      await page.getByRole("button", { name: "Find lineups" }).click();
      await page.getByLabel(/Local Over the Air Broadcast/).check();
      await page.getByLabel("Days to fetch").selectOption("1");
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByText("Saved. The guide is fetched again for the new lineup.").waitFor();
      await page.getByRole("button", { name: "Sync now" }).click();
      await page
        .getByTestId("guide-last")
        .getByText(/72 programmes/)
        .waitFor({ timeout: 60000 });
      await page
        .getByTestId("guide-coverage")
        .getByText(/on 3 channels/)
        .waitFor();
      const grids = listings.seen.filter((s) => s.startsWith("/api/grid?"));
      assert.equal(grids.length, 4);
      assert.match(grids[0], /lineupId=USA-OTA10001/);
      await accessible(page, "admin guide");
      await fitsPhone(page, "admin guide");
      await photograph(page, "admin-guide", { fullPage: true });

      // The guide page: the grid of the shown channels, categories, a programme's details.
      await page.getByRole("link", { name: "Guide", exact: true }).first().click();
      const grid = page.getByRole("region", { name: "Programme guide" });
      await grid
        .getByRole("link", { name: /^Evening News, on now .*: watch on channel 7\.1$/ })
        .waitFor();
      await page.getByRole("button", { name: "Movies" }).click();
      await grid.getByRole("link", { name: /on now .*: watch on channel 5\.1$/ }).waitFor();
      assert.equal(await grid.locator('[data-channel="7.1"]').count(), 0);
      await page.getByRole("button", { name: "All channels" }).click();
      await grid.locator('[data-channel="7.1"]').waitFor();
      await grid
        .getByRole("button", { name: /^Drama/ })
        .last()
        .click();
      const details = page.getByRole("dialog", { name: "Drama" });
      await details.getByText("Drama on KNIN").waitFor();
      await details.getByText(/Channel 9\.1/).waitFor();
      await details.getByRole("listitem").first().waitFor();
      await details.getByRole("button", { name: "Close" }).click();
      // What is on now in view, so its visible text is held against its name too.
      await grid.getByRole("link", { name: /: watch on channel 9\.1$/ }).scrollIntoViewIfNeeded();
      await accessible(page, "guide");
      await fitsPhone(page, "guide");
      await photograph(page, "guide");

      // The Live TV page shows what is on now beside each channel, from the same guide.
      await page.getByRole("link", { name: "Live TV", exact: true }).first().click();
      await page.getByText("Now: Evening News").first().waitFor({ timeout: 20000 });
      await page.getByRole("link", { name: "Guide", exact: true }).first().click();
      await grid
        .getByRole("link", { name: /^Evening News, on now .*: watch on channel 7\.1$/ })
        .waitFor();

      // Tomorrow has its own grid, and what is on now is one click from its live player.
      await page.getByRole("button", { name: "Tomorrow" }).click();
      await page.getByRole("button", { name: "Today" }).click();
      await grid
        .getByRole("link", { name: /^Evening News, on now .*: watch on channel 7\.1$/ })
        .click();
      assert.match(new URL(page.url()).pathname, /^\/live\/7\.1$/);
      assert.deepEqual(errors, []);
      await page.close();
    },
  );
});
