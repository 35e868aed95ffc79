// What the farm makes for a household, on one real `kavrin serve` with its defaults (its built-in
// coordinator and local farm worker) and no film-database key: a tiny series of three episodes
// that share their first seconds gets trick-play sheets and an intro marker; the player shows
// thumbnails over the seek bar and "Skip intro", which skips; Home shows what was added (what was
// begun is marked to do: Home has no Continue Watching row for it yet); the Jobs page counts the
// farm's work per kind; and a server restart under the Jobs page and a person page opened
// meanwhile heals without a reload. Pages are photographed at the desktop and the phone size into
// SCREENSHOT_DIR.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, utimesSync } from "node:fs";
import { writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  finishSetup,
  freePort,
  kavrinPath,
  launchBrowser,
  missing,
  photograph,
  serverContext,
} from "./harness.mjs";
import { encode, missingTools } from "./media.mjs";

const skip = (await missing()) || missingTools();
const password = "salt and sea 9";
// The shared opening of every episode, in seconds, and each episode's length.
const introSeconds = 16;
const episodeSeconds = 30;

// The series: every episode opens with the same picture and tune, then goes on with a picture
// and a tune of its own; the show's folder names an actor.
function makeSeries(shows) {
  const season = join(shows, "Salt Coast (2020)", "Season 01");
  mkdirSync(season, { recursive: true });
  const opening = "0.4*sin(2*PI*(300+200*sin(2*PI*t/3))*t)";
  const rest = episodeSeconds - introSeconds;
  for (const n of [1, 2, 3]) {
    const wave = `0.4*sin(2*PI*${440 + 170 * n}*t)*(0.5+0.5*sin(2*PI*${n + 1}*t))`;
    encode(join(season, `Salt Coast - S01E0${n}.mkv`), [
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

// `kavrin serve` on its defaults in a folder of its own; stop() and start() keep its port and
// data folder, so the same server comes back.
async function startKavrin() {
  const root = mkdtempSync(join(tmpdir(), "kavrin-farm-"));
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const home = join(root, "home");
  mkdirSync(home, { recursive: true });
  let proc = null;
  let output = "";
  const start = () => {
    output = "";
    proc = spawn(kavrinPath, ["serve"], {
      detached: true,
      stdio: ["ignore", "pipe", "pipe"],
      env: {
        PATH: process.env.PATH ?? "/usr/bin:/bin",
        DATA_DIR: join(root, "data"),
        HOME: home,
        ADDR: `127.0.0.1:${port}`,
        KAVRIN_DISCOVERY: "off",
        SALVERIN_LINK_ADDR: "127.0.0.1:0",
      },
    });
    const mine = proc;
    mine.stdout.on("data", (c) => (output += c));
    mine.stderr.on("data", (c) => (output += c));
    mine.exited = new Promise((r) => mine.once("exit", r));
  };
  const stop = async () => {
    const p = proc;
    if (!p || p.exitCode !== null || p.signalCode !== null) return;
    process.kill(-p.pid, "SIGTERM");
    const t = setTimeout(() => {
      try {
        process.kill(-p.pid, "SIGKILL");
      } catch {
        // gone meanwhile
      }
    }, 8000);
    await p.exited;
    clearTimeout(t);
  };
  const answering = async (timeoutMs) => {
    const until = Date.now() + timeoutMs;
    while (Date.now() < until) {
      const st = await fetch(`${url}/kavrin/v1/status`).catch(() => null);
      if (st && st.status === 200 && !(await st.json()).setup) return;
      await new Promise((r) => setTimeout(r, 200));
    }
    throw new Error(`the server did not answer:\n${output}`);
  };
  process.on("exit", () => {
    try {
      process.kill(-proc.pid, "SIGKILL");
    } catch {
      // already gone
    }
  });
  start();
  const until = Date.now() + 20000;
  let token = "";
  while (!token) {
    const m = /https?:\/\/\S+\/setup\?token=([A-Za-z0-9_-]+)/.exec(output);
    if (m) token = m[1];
    else if (proc.exitCode !== null || Date.now() > until) {
      await stop();
      rmSync(root, { recursive: true, force: true });
      throw new Error(`no set-up link:\n${output}`);
    } else await new Promise((r) => setTimeout(r, 100));
  }
  return {
    url,
    token,
    home,
    answering,
    output: () => output,
    stop,
    async start() {
      start();
      await answering(60000);
    },
    async close() {
      await stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Opens a page as the owner, choosing and unlocking the profile when asked; resolves once ready
// shows.
async function open(page, path, ready) {
  await page.goto(page.context().kavrinURL + path);
  const field = page.getByLabel("Password");
  const who = page.getByRole("heading", { name: "Who's watching?" });
  for (;;) {
    await Promise.race([field.waitFor(), who.waitFor(), ready.waitFor()]);
    if (await ready.isVisible()) return;
    if (await who.isVisible()) {
      await page.getByRole("button", { name: "Ada" }).click();
      await page.waitForFunction(
        () => !document.querySelector("h1")?.textContent?.includes("Who's watching?"),
      );
    } else if (await field.isVisible()) {
      await field.fill(password);
      await field.press("Enter");
      await field.waitFor({ state: "detached" });
    }
  }
}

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
    await new Promise((r) => setTimeout(r, 2000));
  }
}

// Presses play where the browser refused to start on its own, then waits for the position.
async function playingPast(page, seconds, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const s = await page.evaluate(() => {
      const v = document.querySelector("video");
      return v ? { t: v.currentTime, paused: v.paused, error: v.error?.code ?? 0 } : null;
    });
    assert.equal(s?.error ?? 0, 0, "media error");
    if (s && s.t > seconds && !s.paused) return s.t;
    if (s?.paused)
      await page.evaluate(() =>
        document
          .querySelector("video")
          ?.play()
          .catch(() => {}),
      );
    if (Date.now() > end) assert.fail(`currentTime stayed at ${s?.t}`);
    await page.waitForTimeout(250);
  }
}

const home = (page) => page.getByRole("heading", { name: /Salt Coast|Recently added/ }).first();

describe("what the farm makes for a household", { skip: skip || false }, () => {
  let server;
  let browser;
  let ctx;
  let show = "";
  let episodes = [];
  let errors = [];

  before(async () => {
    const [started, launched] = await Promise.allSettled([startKavrin(), launchBrowser()]);
    if (started.status === "fulfilled") server = started.value;
    if (launched.status === "fulfilled") browser = launched.value;
    if (!server || !browser) throw started.reason ?? launched.reason;
    const shows = join(server.home, "Shows");
    makeSeries(shows);
    ctx = await serverContext(browser, server);
    errors = ctx.pageErrors;
    const page = await ctx.newPage();
    try {
      const status = await finishSetup(page, server, {
        name: "Harbour",
        owner: { name: "Ada", password },
        libraries: [{ name: "Shows", kind: "shows", path: shows.slice(1) }],
      });
      assert.equal(status, 200, "set-up finished");
      await server.answering(60000);
    } finally {
      await page.close();
    }
  });
  after(async () => {
    if (errors.length) console.log(errors.join("\n"));
    await ctx?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await server?.close();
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
            return files.length === 3
              ? eps.map((e) => ({ n: e.episode_number, file: e.files[0].id }))
              : null;
          },
          120000,
        );
        episodes.sort((a, b) => a.n - b.n);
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
      assert.ok(episodes.length === 3, "the farm's work came first");
      const page = await ctx.newPage();
      try {
        await open(
          page,
          `/shows/${encodeURIComponent(show)}`,
          page.getByRole("heading", { name: "Salt Coast", level: 1 }),
        );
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
    "an episode left part way is one to go on with on Home",
    {
      timeout: 90000,
      todo: "Home lists no Continue Watching row after a partial play of an episode",
    },
    async () => {
      assert.ok(episodes.length === 3, "the farm's work came first");
      const page = await ctx.newPage();
      try {
        await open(page, `/play/${encodeURIComponent(episodes[2].file)}`, page.locator("video"));
        await playingPast(page, 10);
        await page.getByRole("link", { name: "Home", exact: true }).click();
        const going = page.getByRole("heading", { name: /^Continue watching$/i });
        await until(
          "the episode under Continue watching",
          async () => {
            if (await going.isVisible()) return true;
            await open(page, "/", home(page));
            return going.isVisible();
          },
          30000,
        ).catch(async (e) => {
          const feed = await read(page, "/home");
          const rows = (feed?.rows ?? []).map((r) => `${r.title}: ${r.items.length}`);
          console.log(`Home's rows: ${rows.join("; ")}`);
          throw e;
        });
        const row = page.getByRole("region", { name: /^Continue watching$/i });
        await row
          .getByText(/Salt Coast/)
          .first()
          .waitFor();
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
        await jobs.setViewportSize({ width: 390, height: 844 });
        const wide = await jobs.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(wide <= 390, `the Jobs page is ${wide} px wide on a phone`);
        await jobs.setViewportSize({ width: 1280, height: 800 });
        await photograph(jobs, "household-farm-jobs", { fullPage: true });

        await open(
          title,
          `/shows/${encodeURIComponent(show)}`,
          title.getByRole("link", { name: /Mara Lind/ }),
        );
        // Neither page is reloaded from here on.
        for (const p of [jobs, title]) await p.evaluate(() => (window.kavrinStayed = true));

        await server.stop();
        const away = "Kavrin can't be reached right now. Reconnecting…";
        await jobs.getByText(away).waitFor({ timeout: 20000 });
        // The person page is opened while the server is away: its code cannot be fetched.
        await title.getByRole("link", { name: /Mara Lind/ }).click();
        await title
          .getByText("This page could not be loaded.", { exact: false })
          .waitFor({ timeout: 20000 });

        await server.start();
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
