// What the farm makes for a household, on one real `kavrin serve` with its defaults (its built-in
// coordinator and local farm worker) and no film-database key: a tiny series of two seasons,
// whose episodes share their first seconds, gets trick-play sheets and an intro marker; the
// player shows thumbnails over the seek bar and "Skip intro", which skips; Home shows what was
// added, and an episode left part way under Continue Watching, which resumes it; the end of the
// first season offers the next season's first episode (its title from its NFO file), which
// plays; the Jobs page counts the farm's work per kind; and a server restart under the Jobs page
// and a person page opened meanwhile heals without a reload. Pages are photographed at the
// desktop and the phone size into SCREENSHOT_DIR.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fitsPhone, household, missing, openAs, photograph, playingPast } from "./harness.mjs";
import { encode, missingTools } from "./media.mjs";

const skip = (await missing()) || missingTools();
const password = "salt and sea 9";
// The shared opening of every episode, in seconds, and each episode's length.
const introSeconds = 16;
const episodeSeconds = 30;

// The series: three episodes in its first season and one in its second; every episode opens with
// the same picture and tune, then goes on with a picture and a tune of its own. The show's
// folder names an actor, and the second season's episode has its title in an NFO file.
function makeSeries(shows) {
  const opening = "0.4*sin(2*PI*(300+200*sin(2*PI*t/3))*t)";
  const rest = episodeSeconds - introSeconds;
  for (const [season, n] of [
    [1, 1],
    [1, 2],
    [1, 3],
    [2, 1],
  ]) {
    const dir = join(shows, "Salt Coast (2020)", `Season 0${season}`);
    mkdirSync(dir, { recursive: true });
    const k = 3 * (season - 1) + n;
    const wave = `0.4*sin(2*PI*${440 + 170 * k}*t)*(0.5+0.5*sin(2*PI*${k + 1}*t))`;
    encode(join(dir, `Salt Coast - S0${season}E0${n}.mkv`), [
      ...["-f", "lavfi", "-i", `testsrc2=size=160x120:rate=25:duration=${introSeconds}`],
      ...["-f", "lavfi", "-i", `smptebars=size=160x120:rate=25:duration=${rest}`],
      ...["-f", "lavfi", "-i", `aevalsrc=${opening}|${opening}:s=48000:d=${introSeconds}`],
      ...["-f", "lavfi", "-i", `aevalsrc=${wave}|${wave}:s=48000:d=${rest}`],
      ...["-filter_complex", "[0:v][2:a][1:v][3:a]concat=n=2:v=1:a=1[v][a]"],
      ...["-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25"],
      ...["-pix_fmt", "yuv420p", "-c:a", "aac"],
    ]);
  }
  writeFileSync(
    join(shows, "Salt Coast (2020)", "Season 02", "Salt Coast - S02E01.nfo"),
    "<episodedetails><title>Spring Tide</title></episodedetails>",
  );
  writeFileSync(
    join(shows, "Salt Coast (2020)", "tvshow.nfo"),
    "<tvshow><title>Salt Coast</title><plot>Storms on the coast.</plot>" +
      "<actor><name>Mara Lind</name><role>Lighthouse keeper</role></actor></tvshow>",
  );
  // Copied there long before: the farm takes only files that have settled.
  const long = new Date(Date.now() - 24 * 3600 * 1000);
  const age = (dir) => {
    for (const f of readdirSync(dir)) {
      const p = join(dir, f);
      if (statSync(p).isDirectory()) age(p);
      utimesSync(p, long, long);
    }
  };
  age(shows);
}

// Opens a page as the owner, choosing and unlocking the profile when asked; resolves once ready
// shows.
const open = (page, path, ready) => openAs(page, path, { password, ready });

// A GET of the media API from the page, with the page's device and profile; the JSON reply, or
// null for any other answer.
async function read(page, path) {
  return page.evaluate(async (path) => {
    const profile = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}") ?? {};
    const r = await fetch(`/kavrin/v1${path}`, {
      headers: {
        ...(profile.id ? { "X-Kavrin-User": profile.id } : {}),
        ...(profile.token ? { "X-Kavrin-Profile-Token": profile.token } : {}),
      },
    }).catch(() => null);
    return r && r.ok ? r.json() : null;
  }, path);
}

async function until(what, f, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) assert.fail(`${what}: not within ${timeoutMs / 1000} s`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

describe("what the farm makes for a household", { skip: skip || false }, () => {
  let server;
  let ctx;
  let close;
  let show = "";
  let episodes = [];
  let errors = [];

  // Opens the series' page as the household's admin.
  const openShow = (page) =>
    open(
      page,
      `/shows/${encodeURIComponent(show)}`,
      page.getByRole("heading", { name: "Salt Coast", level: 1 }),
    );
  // Starts the first season's episode n from the series' page the page is on.
  async function startEpisode(page, n) {
    await page.getByRole("button", { name: `Play episode ${n}` }).click();
    await page.waitForURL(new RegExp(`/play/${episodes[n - 1].file}`));
  }

  before(async () => {
    let shows;
    ({ server, ctx, close } = await household({
      media: (root) => {
        shows = join(root, "home", "Shows");
        makeSeries(shows);
      },
      answers: () => ({
        name: "Harbour",
        owner: { name: "Ada", password },
        libraries: [{ name: "Shows", kind: "shows", path: shows.slice(1) }],
      }),
      stopGraceMs: 8000,
    }));
    errors = ctx.pageErrors;
  });
  after(async () => {
    if (errors.length) console.log(errors.join("\n"));
    await ctx?.close().catch(() => {});
    await close?.();
  });

  test(
    "the farm makes the series' trick-play sheets and its intro marker",
    { timeout: 600000 },
    async () => {
      const page = await ctx.newPage();
      try {
        await open(page, "/shows", page.locator(".library"));
        const started = Date.now();
        show = await until(
          "the series listed",
          async () =>
            (await read(page, "/shows"))?.items?.find((s) => s.title === "Salt Coast")?.id,
          120000,
        );
        episodes = await until(
          "the episodes' files",
          async () => {
            const d = await read(page, `/shows/${encodeURIComponent(show)}`);
            const eps = (d?.seasons ?? []).flatMap((s) => s.episodes ?? []);
            const files = eps.map((e) => e.files?.[0]?.id).filter(Boolean);
            return files.length === 4
              ? eps.map((e) => ({
                  season: e.season_number,
                  n: e.episode_number,
                  file: e.files[0].id,
                }))
              : null;
          },
          120000,
        );
        episodes.sort((a, b) => a.season - b.season || a.n - b.n);
        // The second episode's play information names its trick-play sheet and its intro.
        let info = null;
        await until(
          "a trick-play sheet and an intro marker",
          async () => {
            const path = `/files/${encodeURIComponent(episodes[1].file)}/playback?caps=h264,aac`;
            info = await read(page, path);
            return Boolean(info?.trickplay && info?.intro);
          },
          540000,
        );
        console.log(
          `farm: sheet ${JSON.stringify(info.trickplay)}, intro ${JSON.stringify(info.intro)}`,
        );
        console.log(
          `farm: sheets and intro ${Date.now() - started} ms after the series was listed`,
        );
        assert.ok(info.intro.start_s < 3, JSON.stringify(info.intro));
        assert.ok(info.intro.end_s > 12, JSON.stringify(info.intro));
      } finally {
        await page.close();
      }
    },
  );

  test(
    "the player shows the sheet's thumbnails and skips the intro",
    { timeout: 120000 },
    async () => {
      assert.ok(episodes.length === 4, "the farm's work came first");
      const page = await ctx.newPage();
      try {
        await openShow(page);
        await page.getByRole("button", { name: "Play episode 2" }).click();
        await page.waitForURL(/\/play\//);
        await playingPast(page, 0.5);
        // Dragging along the seek bar, within the intro, shows the sheet's thumbnail of that moment.
        const bar = page.getByRole("slider", { name: "Position" });
        await bar.scrollIntoViewIfNeeded();
        await bar.hover();
        const box = await bar.boundingBox();
        await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2, { steps: 3 });
        const thumb = page.locator(".seek .thumb");
        await thumb.waitFor({ timeout: 5000 }).catch(async (e) => {
          const seen = await bar.evaluate((el) => [
            el.value,
            el.max,
            el.getAttribute("aria-valuetext"),
          ]);
          console.log(`no thumbnail; the seek bar said ${JSON.stringify(seen)}`);
          throw e;
        });
        const sheet = await thumb.evaluate(
          (el) => /url\("(.+)"\)/.exec(el.style.backgroundImage)?.[1],
        );
        assert.ok(sheet, "the thumbnail names its sheet");
        const loaded = await page.evaluate(async (u) => {
          const img = new Image();
          img.src = u;
          await img.decode();
          return img.naturalWidth;
        }, sheet);
        assert.ok(loaded > 0, "the sheet is a picture");
        await photograph(page, "household-farm-player");
        await page.mouse.up();
        // Let go and pointed elsewhere, the bar shows no thumbnail (a pointer resting over it
        // shows the one of where it points).
        await page.mouse.move(box.x + box.width * 0.3, box.y - 100);
        await thumb.waitFor({ state: "detached" });

        // Let go there, the intro still runs: its button skips it.
        const skip = page.getByRole("button", { name: "Skip intro" });
        await skip.waitFor();
        await skip.click();
        const at = await page.evaluate(() => document.querySelector("video").currentTime);
        assert.ok(at > 12, `skipped to ${at}`);
        await skip.waitFor({ state: "hidden" });

        // Home shows what was added.
        await page.getByRole("link", { name: "Home", exact: true }).click();
        await page
          .getByRole("heading", { name: /^Recently added/ })
          .first()
          .waitFor();
        await photograph(page, "household-farm-home", { fullPage: true });
      } finally {
        await page.close();
      }
    },
  );

  test(
    "an episode left part way is under Continue Watching on Home, and resumes from there",
    { timeout: 120000 },
    async () => {
      assert.ok(episodes.length === 4, "the farm's work came first");
      const page = await ctx.newPage();
      try {
        await openShow(page);
        await startEpisode(page, 3);
        const left = await playingPast(page, 10);

        // Straight back to Home: the row is there at once, with the episode and how far it got.
        await page.getByRole("link", { name: "Home", exact: true }).click();
        const row = page.getByRole("region", { name: "Continue Watching" });
        await row.waitFor({ timeout: 20000 }).catch(async (e) => {
          const feed = await read(page, "/home");
          const rows = (feed?.rows ?? []).map((r) => `${r.title}: ${r.items.length}`);
          console.log(`Home's rows: ${rows.join("; ")}`);
          throw e;
        });
        const card = row.locator(".card-item", { hasText: "Salt Coast" });
        await card.locator(".bar-progress").waitFor();
        await photograph(page, "household-farm-continue", { fullPage: true });

        // The card opens the series, whose third episode plays on from where it was left.
        await card.getByRole("link").click();
        await page.getByRole("heading", { name: "Salt Coast", level: 1 }).waitFor();
        await startEpisode(page, 3);
        const back = await playingPast(page, 0);
        assert.ok(back >= left - 1, `went on at ${back}, left at ${left}`);
      } finally {
        await page.close();
      }
    },
  );

  test(
    "the end of the first season offers the second season's first episode, which plays",
    { timeout: 120000 },
    async () => {
      assert.ok(episodes.length === 4, "the farm's work came first");
      const page = await ctx.newPage();
      try {
        await openShow(page);
        await startEpisode(page, 3);
        await playingPast(page, 0);
        // Dragged on to the last seconds, the episode plays out.
        await page.evaluate(() => {
          const v = document.querySelector("video");
          v.currentTime = v.duration - 2;
        });
        const next = page.getByRole("region", { name: "Next episode" });
        await next.waitFor({ timeout: 20000 });
        await next.getByText(/S2 E1 · Spring Tide/).waitFor();
        await photograph(page, "household-farm-next-episode");
        await next.getByRole("button", { name: "Play next episode" }).click();
        await page.waitForURL(new RegExp(`/play/${episodes[3].file}`));
        await playingPast(page, 0.5);

        // Home goes on with the series at the next episode.
        await page.getByRole("link", { name: "Home", exact: true }).click();
        const row = page.getByRole("region", { name: "Continue Watching" });
        await row.locator(".card-item", { hasText: /S2/ }).first().waitFor({ timeout: 20000 });
      } finally {
        await page.close();
      }
    },
  );

  test(
    "the Jobs page counts the farm's work by kind, and pages heal after a restart",
    { timeout: 180000 },
    async () => {
      assert.ok(show, "the farm's work came first");
      const jobs = await ctx.newPage();
      const title = await ctx.newPage();
      try {
        await open(jobs, "/admin/jobs", jobs.getByRole("heading", { name: "Jobs", level: 1 }));
        const done = (kind) => jobs.locator(`[data-farm-kind="${kind}"] td`).nth(3);
        for (const kind of ["trickplay", "audio.fingerprint", "intro.match"]) {
          await done(kind).waitFor({ timeout: 20000 });
          assert.ok(Number(await done(kind).innerText()) > 0, `${kind} done`);
        }
        await fitsPhone(jobs, "the Jobs page");
        await photograph(jobs, "household-farm-jobs", { fullPage: true });

        await open(
          title,
          `/shows/${encodeURIComponent(show)}`,
          title.getByRole("link", { name: /Mara Lind/ }),
        );
        // Neither page is reloaded from here on.
        for (const p of [jobs, title]) await p.evaluate(() => (window.kavrinStayed = true));

        const away = "Kavrin can't be reached right now. Reconnecting…";
        await server.restart(async () => {
          await jobs.getByText(away).waitFor({ timeout: 20000 });
          // The person page is opened while the server is away: its code cannot be fetched.
          await title.getByRole("link", { name: /Mara Lind/ }).click();
          await title
            .getByText("This page could not be loaded.", { exact: false })
            .waitFor({ timeout: 20000 });
        });
        await title
          .getByRole("heading", { name: "Mara Lind", level: 1 })
          .waitFor({ timeout: 30000 });
        await title.locator(".person-page .tile", { hasText: "Salt Coast" }).first().waitFor();
        await jobs.getByText(away).waitFor({ state: "hidden", timeout: 30000 });
        await until(
          "the Jobs page without an error",
          async () =>
            (await jobs
              .getByRole("region", { name: "Jobs" })
              .getByRole("alert")
              .first()
              .innerText()) === "",
          30000,
        );
        await done("trickplay").waitFor();
        for (const p of [jobs, title])
          assert.equal(await p.evaluate(() => window.kavrinStayed), true);
        await photograph(title, "household-farm-person-after-restart");
      } finally {
        await jobs.close();
        await title.close();
      }
    },
  );
});
