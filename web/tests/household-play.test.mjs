// A household's films, played from a set-up made in Chromium against a real `kavrin serve` on its
// defaults, with a film-database stand-in on loopback: posters served from the server's own
// origin, direct and converted play, the audio-track switch (what is heard, measured in the page),
// resume points after Back and after a reload, sidecar and embedded subtitles, and a server
// restart under a playing page and under a title page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  launchBrowser,
  missing,
  photograph,
  playingPast,
  serverContext,
  startServer,
} from "./harness.mjs";
import { encode, makeFilms, missingTools } from "./media.mjs";

const skip = (await missing()) || missingTools();
const password = "quiet evening 7";
// No test may hang the suite.
const limit = { timeout: 150000 };

// The films the stand-in knows, by the title the file names carry.
const catalogue = [
  { id: 7101, title: "Meadow Walk", year: 2012 },
  { id: 7102, title: "River Lights", year: 2019 },
  { id: 7103, title: "Two Voices", year: 2020 },
  { id: 7104, title: "Bathhouse Signs", year: 2001 },
  { id: 7105, title: "Harbour Visitors", year: 2018 },
];

// The film database and its image service on loopback: search, details and a poster for every
// film; every image request is counted by path.
async function filmDatabase(root) {
  const poster = join(root, "poster.jpg");
  execFileSync("ffmpeg", [
    ...["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0x3a7bd5:size=120x180"],
    ...["-frames:v", "1", poster],
  ]);
  const jpeg = readFileSync(poster);
  const images = [];
  const srv = createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    const json = (status, body) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    const img = /^\/t\/p\/[a-z0-9]+\/([A-Za-z0-9_-]+\.jpg)$/.exec(u.pathname);
    if (img) {
      images.push(u.pathname);
      res.writeHead(200, { "Content-Type": "image/jpeg", "Content-Length": jpeg.length });
      return res.end(jpeg);
    }
    const item = (f) => ({
      id: f.id,
      title: f.title,
      original_title: f.title,
      release_date: `${f.year}-05-01`,
      overview: `${f.title}, as the film database tells it.`,
      poster_path: `/poster${f.id}.jpg`,
      genres: [{ id: 18, name: "Drama" }],
      runtime: 1,
    });
    if (u.pathname === "/search/movie") {
      const q = (u.searchParams.get("query") ?? "").toLowerCase();
      return json(200, {
        results: catalogue.filter((f) => q.includes(f.title.toLowerCase())).map(item),
      });
    }
    const m = /^\/movie\/(\d+)(\/.*)?$/.exec(u.pathname);
    const film = m && catalogue.find((f) => f.id === Number(m[1]));
    if (film && !m[2]) return json(200, item(film));
    if (film) return json(200, { id: film.id, results: [], cast: [], crew: [] });
    return json(404, { status_message: "not here" });
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${srv.address().port}`,
    images,
    close: () => new Promise((r) => srv.close(r)),
  };
}

// The household's films: a direct H.264 film with an embedded and a sidecar subtitle, an HEVC
// 10-bit film a browser has converted, and a film of two sound tracks: a 330 Hz Korean one (the
// default) and a 660 Hz English one.
function makeMedia(home) {
  const films = join(home, "Films");
  const made = makeFilms(films);
  writeFileSync(
    join(films, "Meadow Walk (2012).fr.srt"),
    "1\n00:00:00,500 --> 00:00:29,000\nBonjour du pré\n\n",
  );
  encode(join(films, "Two Voices (2020).mp4"), [
    ...["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=40"],
    ...["-f", "lavfi", "-i", "sine=frequency=330:duration=40"],
    ...["-f", "lavfi", "-i", "sine=frequency=660:duration=40"],
    ...["-map", "0", "-map", "1", "-map", "2"],
    ...["-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p"],
    ...["-c:a", "aac", "-metadata:s:a:0", "language=kor", "-metadata:s:a:1", "language=eng"],
    ...["-disposition:a:0", "default", "-disposition:a:1", "0", "-movflags", "+faststart"],
  ]);
  // Two sound tracks (English, the default, and Japanese) and an ASS subtitle marked forced and
  // default in English, written with override codes: top centre, italic, bold, a font size.
  const ass = join(home, "signs.ass");
  writeFileSync(
    ass,
    [
      "[Script Info]",
      "ScriptType: v4.00+",
      "PlayResX: 384",
      "PlayResY: 288",
      "",
      "[V4+ Styles]",
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, " +
        "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, " +
        "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding",
      "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100," +
        "0,0,1,1,0,2,10,10,10,1",
      "",
      "[Events]",
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
      "Dialogue: 0,0:00:00.20,0:00:39.00,Default,,0,0,0,,{\\an8\\fs24}{\\b1}Bathhouse{\\b0} " +
        "{\\i1}open late{\\i0}",
      "",
    ].join("\n"),
  );
  encode(join(films, "Bathhouse Signs (2001).mkv"), [
    ...["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=40"],
    ...["-f", "lavfi", "-i", "sine=frequency=440:duration=40"],
    ...["-f", "lavfi", "-i", "sine=frequency=550:duration=40"],
    ...["-i", ass],
    ...["-map", "0", "-map", "1", "-map", "2", "-map", "3"],
    ...["-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p"],
    ...["-c:a", "aac", "-c:s", "ass"],
    ...["-metadata:s:a:0", "language=eng", "-metadata:s:a:1", "language=jpn"],
    ...["-disposition:a:0", "default", "-disposition:a:1", "0"],
    ...["-metadata:s:s:0", "language=eng", "-metadata:s:s:0", "title=English (forced)"],
    ...["-disposition:s:0", "default+forced"],
  ]);
  // English sound, a full English subtitle track (marked default, as muxers often write it) and
  // a forced English track for the visitors' lines, with a Sign style at the top.
  const full = join(home, "visitors-full.srt");
  writeFileSync(full, "1\n00:00:00,200 --> 00:00:39,000\nWho is knocking?\n\n");
  const signs = join(home, "visitors-forced.ass");
  writeFileSync(
    signs,
    [
      "[Script Info]",
      "ScriptType: v4.00+",
      "PlayResX: 384",
      "PlayResY: 288",
      "",
      "[V4+ Styles]",
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, " +
        "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, " +
        "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding",
      "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100," +
        "0,0,1,1,0,2,10,10,10,1",
      "Style: Sign,Arial,20,&H0000FFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100," +
        "0,0,1,1,0,8,10,10,10,1",
      "",
      "[Events]",
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text",
      "Dialogue: 0,0:00:00.20,0:00:39.00,Sign,,0,0,0,,We come from the sea",
      "",
    ].join("\n"),
  );
  encode(join(films, "Harbour Visitors (2018).mkv"), [
    ...["-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=40"],
    ...["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=40"],
    ...["-i", full, "-i", signs],
    ...["-map", "0", "-map", "1", "-map", "2", "-map", "3"],
    ...["-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p"],
    ...["-c:a", "aac", "-c:s:0", "srt", "-c:s:1", "ass"],
    ...["-metadata:s:a:0", "language=eng"],
    ...["-metadata:s:s:0", "language=eng", "-disposition:s:0", "default"],
    ...["-metadata:s:s:1", "language=eng", "-metadata:s:s:1", "title=Signs"],
    ...["-disposition:s:1", "forced"],
  ]);
  return made;
}

// Every subtitle cue drawn on the page now: the text and line of each showing track's cues.
function drawnCues(page) {
  return page.evaluate(() => {
    const out = [];
    for (const t of document.querySelector("video")?.textTracks ?? [])
      if (t.mode === "showing")
        for (const c of t.activeCues ?? []) out.push({ text: c.text, line: c.line });
    return out;
  });
}

// The cues drawn once at least `want` of them are (or after 30 s, whatever is drawn then), and
// again a second later, so that a track switched on late is seen too.
async function settledCues(page, want) {
  const until = Date.now() + 30000;
  let last;
  while (Date.now() < until) {
    last = await drawnCues(page);
    if (last.length >= want) break;
    await page.waitForTimeout(250);
  }
  await page.waitForTimeout(1000);
  return drawnCues(page);
}

// The strongest frequency the page's video plays, over half a second, in Hz. The analyser is
// attached once to the page's one video element and keeps listening across sources.
async function heard(page) {
  return page.evaluate(async () => {
    const w = window;
    const v = document.querySelector("video");
    if (!w.kavrinEar) {
      const ctx = new AudioContext();
      const src = ctx.createMediaElementSource(v);
      const an = ctx.createAnalyser();
      an.fftSize = 8192;
      src.connect(an);
      an.connect(ctx.destination);
      w.kavrinEar = { ctx, an };
    }
    const { ctx, an } = w.kavrinEar;
    await ctx.resume();
    const bins = new Float32Array(an.frequencyBinCount);
    const sum = new Float32Array(an.frequencyBinCount);
    for (let i = 0; i < 10; i++) {
      await new Promise((r) => setTimeout(r, 50));
      an.getFloatFrequencyData(bins);
      for (let j = 0; j < bins.length; j++) sum[j] += Math.pow(10, bins[j] / 20);
    }
    let best = 0;
    for (let j = 1; j < sum.length; j++) if (sum[j] > sum[best]) best = j;
    return sum[best] > 0 ? (best * ctx.sampleRate) / an.fftSize : 0;
  });
}

// Waits until the page's video plays the tone of that frequency (within 40 Hz).
async function hearing(page, hz, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs;
  let last = 0;
  while (Date.now() < until) {
    await page.evaluate(() =>
      document
        .querySelector("video")
        ?.play()
        .catch(() => {}),
    );
    last = await heard(page);
    if (Math.abs(last - hz) < 40) return;
    await page.waitForTimeout(300);
  }
  assert.fail(`heard ${last} Hz, not ${hz} Hz`);
}

describe("a household's films in the browser", { skip: skip || false }, () => {
  let root;
  let tmdb;
  let server;
  let browser;
  let ctx;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), "kavrin-play-"));
    mkdirSync(join(root, "home"), { recursive: true });
    makeMedia(join(root, "home"));
    tmdb = await filmDatabase(root);
    [server, browser] = await Promise.all([
      startServer({
        root,
        env: { TMDB_BASE_URL: tmdb.url, TMDB_IMAGE_BASE_URL: `${tmdb.url}/t/p` },
        stopGraceMs: 8000,
      }),
      launchBrowser(),
    ]);
    ctx = await serverContext(browser, server);
    // Set-up as the owner makes it: a name, a password, the folder of films and a TMDB key.
    const page = await ctx.newPage();
    try {
      await page.goto(server.link);
      await page.getByLabel("Server name").fill("Living Room");
      await page.getByLabel("Your name").fill("Mina");
      await page.getByLabel("Password", { exact: true }).fill(password);
      await page.getByLabel("Password again").fill(password);
      await page.getByRole("button", { name: "Add a folder…" }).click();
      await page.locator(".found").getByRole("button", { name: /Films/ }).click();
      await page.locator(".libraries li").first().waitFor();
      await page.getByText("More options").click();
      await page.getByLabel("Film and TV information").selectOption("kavrin-own");
      await page.getByLabel("TMDB key").fill("household-key");
      await page.getByRole("button", { name: "Finish set-up" }).click();
      await page.getByRole("heading", { name: "Welcome, Mina" }).waitFor({ timeout: 60000 });
    } finally {
      await page.close();
    }
  });
  after(async () => {
    // No page of the suite threw, and the security policy refused nothing any page asked for.
    const troubles = [...(ctx?.pageErrors ?? []), ...(ctx?.refused ?? [])];
    await ctx?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await server?.stop();
    await tmdb?.close();
    if (root) rmSync(root, { recursive: true, force: true });
    assert.deepEqual(troubles, []);
  });

  // The title page of a film, reached from the films' page as a viewer does.
  async function titlePage(page, title) {
    const until = Date.now() + 90000;
    for (;;) {
      await page.goto(`${server.url}/movies`);
      const card = page.getByRole("link", { name: new RegExp(title) }).first();
      try {
        await card.waitFor({ timeout: 5000 });
        await card.click();
        break;
      } catch (e) {
        if (Date.now() > until) throw e;
      }
    }
    await page.getByRole("heading", { name: title, level: 1 }).waitFor();
  }

  test("posters come from the server's own origin, its security policy intact", limit, async () => {
    const page = await ctx.newPage();
    try {
      const policy = [];
      page.on("response", (r) => {
        if (r.request().resourceType() === "document")
          policy.push(r.headers()["content-security-policy"] ?? "");
      });
      await titlePage(page, "Meadow Walk");
      const poster = page.locator(".title-poster img");
      await poster.waitFor();
      await page.waitForFunction(
        () => (document.querySelector(".title-poster img")?.naturalWidth ?? 0) > 0,
      );
      const src = await poster.evaluate((img) => img.currentSrc);
      assert.equal(new URL(src).origin, server.url);
      assert.ok(
        tmdb.images.some((p) => p.endsWith("/poster7101.jpg")),
        tmdb.images.join(" "),
      );
      assert.ok(
        policy.every((p) => p.includes("img-src 'self' data: blob:")),
        policy.join("\n"),
      );
      assert.deepEqual(ctx.refused, []);
      await photograph(page, "household-play-title");
    } finally {
      await page.close();
    }
  });

  test("a film plays directly with its embedded and sidecar subtitles shown", limit, async () => {
    const page = await ctx.newPage();
    try {
      await titlePage(page, "Meadow Walk");
      await page.getByRole("button", { name: "Play", exact: true }).click();
      await page.getByText(/^Direct play/).waitFor({ timeout: 30000 });
      await playingPast(page, 1);
      const subtitles = page.getByLabel("Subtitles");
      const shown = async () =>
        page.waitForFunction(() => {
          const v = document.querySelector("video");
          for (const t of v?.textTracks ?? [])
            if (t.mode === "showing" && t.activeCues?.length) return t.activeCues[0].text;
          return "";
        });
      const options = await subtitles.locator("option").allTextContents();
      const embedded = options.find((o) => /eng|English/i.test(o));
      const sidecar = options.find((o) => /fr|French/i.test(o));
      assert.ok(embedded && sidecar, options.join(" | "));
      await subtitles.selectOption({ label: embedded.trim() });
      assert.equal(await (await shown()).jsonValue(), "Hello from the meadow");
      await subtitles.selectOption({ label: sidecar.trim() });
      assert.equal(await (await shown()).jsonValue(), "Bonjour du pré");
      await photograph(page, "household-play-direct");
    } finally {
      await page.close();
    }
  });

  test("an HEVC 10-bit film plays converted", limit, async () => {
    const page = await ctx.newPage();
    try {
      await titlePage(page, "River Lights");
      await page.getByRole("button", { name: "Play", exact: true }).click();
      await page.getByText(/^Converted/).waitFor({ timeout: 30000 });
      await playingPast(page, 2);
    } finally {
      await page.close();
    }
  });

  test("the chosen audio track is the one heard, and switching back works", limit, async () => {
    const page = await ctx.newPage();
    try {
      await titlePage(page, "Two Voices");
      await page.getByRole("button", { name: "Play", exact: true }).click();
      await playingPast(page, 1);
      await hearing(page, 330);
      const audio = page.getByLabel("Audio");
      const labels = await audio.locator("option").allTextContents();
      const english = labels.find((l) => /eng|English/i.test(l));
      const korean = labels.find((l) => /kor|Korean/i.test(l));
      assert.ok(english && korean, labels.join(" | "));
      await audio.selectOption({ label: english.trim() });
      await hearing(page, 660);
      await audio.selectOption({ label: korean.trim() });
      await hearing(page, 330);
      await audio.selectOption({ label: english.trim() });
      await hearing(page, 660);
    } finally {
      await page.close();
    }
  });

  test(
    "a forced ASS subtitle shows by itself, placed and styled, and once after an audio switch",
    limit,
    async () => {
      const page = await ctx.newPage();
      try {
        await titlePage(page, "Bathhouse Signs");
        // A 640x360 picture counts by its width (once the file is probed): 480p.
        const until = Date.now() + 30000;
        let line = "";
        while (!/\d+p/.test(line) && Date.now() < until) {
          line = await page.locator(".files li").first().textContent();
          if (!/\d+p/.test(line)) await page.waitForTimeout(500).then(() => page.reload());
        }
        assert.match(line, /\b480p\b/);
        await page.getByRole("button", { name: "Play", exact: true }).click();
        await playingPast(page, 1);
        // Every subtitle line drawn now: the text and line of each showing track's cue.
        const drawn = () =>
          page.evaluate(() => {
            const out = [];
            for (const t of document.querySelector("video")?.textTracks ?? [])
              if (t.mode === "showing")
                for (const c of t.activeCues ?? []) out.push({ text: c.text, line: c.line });
            return out;
          });
        const settle = async (want) => {
          const until = Date.now() + 30000;
          let last;
          while (Date.now() < until) {
            last = await drawn();
            if (last.length >= want) return last;
            await page.waitForTimeout(250);
          }
          return last;
        };
        // Nobody chose it: the forced track in the audio's language is shown.
        let lines = await settle(1);
        assert.deepEqual(lines, [{ text: "<b>Bathhouse</b> <i>open late</i>", line: 0 }]);

        // Chosen by hand and kept over an audio switch, it is drawn once.
        const subtitles = page.getByLabel("Subtitles");
        const label = (await subtitles.locator("option").allTextContents()).find((o) =>
          /forced/i.test(o),
        );
        await subtitles.selectOption({ label: label.trim() });
        const audio = page.getByLabel("Audio");
        const japanese = (await audio.locator("option").allTextContents()).find((l) =>
          /jpn|Japanese/i.test(l),
        );
        await audio.selectOption({ label: japanese.trim() });
        await hearing(page, 550);
        await page.waitForTimeout(1000);
        lines = await settle(1);
        assert.deepEqual(lines, [{ text: "<b>Bathhouse</b> <i>open late</i>", line: 0 }]);
        await photograph(page, "household-play-forced-ass");
      } finally {
        await page.close();
      }
    },
  );

  test(
    "a forced track plays alone until the viewer chooses the full one, which then plays alone",
    limit,
    async () => {
      const page = await ctx.newPage();
      try {
        await titlePage(page, "Harbour Visitors");
        await page.getByRole("button", { name: "Play", exact: true }).click();
        await playingPast(page, 1);
        // Subtitles left alone: only the visitors' lines, at the top as their Sign style puts them.
        let lines = await settledCues(page, 1);

        assert.equal(lines.length, 1, JSON.stringify(lines));
        assert.match(lines[0].text, /We come from the sea/);
        assert.equal(lines[0].text, "We come from the sea");
        assert.equal(lines[0].line, 0);
        await photograph(page, "household-play-forced-alone");

        // The full English track chosen: that one alone.
        const subtitles = page.getByLabel("Subtitles");
        const options = (await subtitles.locator("option").allTextContents()).map((o) => o.trim());
        const whole = options.find((o) => /English/.test(o) && !/forced|signs/i.test(o));
        assert.ok(whole, options.join(" | "));
        await subtitles.selectOption({ label: whole });
        lines = await settledCues(page, 1);
        assert.deepEqual(
          lines.map((l) => l.text),
          ["Who is knocking?"],
        );

        // Off: nothing.
        await subtitles.selectOption({ index: 0 });
        lines = await settledCues(page, 99);
        assert.deepEqual(lines, []);
      } finally {
        await page.close();
      }
    },
  );

  test("resume points after Back and after a reload: the newest position wins", limit, async () => {
    const page = await ctx.newPage();
    try {
      await titlePage(page, "Two Voices");
      // The last test left a resume point: this playback starts over.
      await page
        .getByRole("button", { name: /^(Play|Play from the start)$/ })
        .first()
        .click();
      const left = await playingPast(page, 7);
      await page.getByRole("button", { name: "← Back" }).click();
      const resume = page.getByRole("button", { name: /^Resume from 0:0[7-9]/ });
      await resume.waitFor({ timeout: 5000 });

      // Resumed, played further, then reloaded: the player goes on from the newest position.
      await resume.click();
      const further = await playingPast(page, left + 6);
      await page.reload();
      await playingPast(page, 0.5);
      const at = await page.evaluate(() => document.querySelector("video").currentTime);
      assert.ok(at >= further - 0.5, `resumed at ${at}, left at ${further}`);
      const last = await playingPast(page, at + 2);
      await page.getByRole("button", { name: "← Back" }).click();
      const offered = page.getByRole("button", { name: /^Resume from \d+:\d\d$/ });
      await offered.waitFor({ timeout: 5000 });
      const [m, sec] = (await offered.textContent())
        .match(/(\d+):(\d\d)/)
        .slice(1)
        .map(Number);
      assert.ok(m * 60 + sec >= Math.floor(last), `offered ${m}:${sec}, left at ${last}`);
      // Forward again to the player: it goes on from where it was left.
      await page.goForward();
      await playingPast(page, 0.5);
      const back = await page.evaluate(() => document.querySelector("video").currentTime);
      assert.ok(back >= last - 0.5, `went on at ${back}, left at ${last}`);
    } finally {
      await page.close();
    }
  });

  test(
    "a server restart under a playing page and under a title page heals without a reload",
    limit,
    async () => {
      const player = await ctx.newPage();
      const title = await ctx.newPage();
      const films = await ctx.newPage();
      try {
        await titlePage(player, "Meadow Walk");
        await player
          .getByRole("button", { name: /^(Play|Play from the start)$/ })
          .first()
          .click();
        await playingPast(player, 1);

        await titlePage(title, "River Lights");
        await titlePage(films, "Two Voices");
        await server.stop();
        // Opened again while the server is away, the title page and the films' page cannot
        // load; they say so.
        await title.goBack();
        await title.goForward();
        await title.locator(".title-page").getByRole("alert").waitFor({ timeout: 10000 });
        await films.goBack();
        await films.locator(".library").getByRole("alert").filter({ hasText: /./ }).waitFor();
        await server.restart();
        await films.getByRole("link", { name: /Two Voices/ }).waitFor({ timeout: 20000 });
        await title
          .getByRole("heading", { name: "River Lights", level: 1 })
          .waitFor({ timeout: 20000 });
        await title
          .getByRole("button", { name: /^(Play|Resume from)/ })
          .first()
          .waitFor();
        const t = await player.evaluate(() => document.querySelector("video").currentTime);
        await playingPast(player, t + 2, { timeoutMs: 60000 });
        await photograph(player, "household-play-restart");
      } finally {
        await player.close();
        await title.close();
        await films.close();
      }
    },
  );
});
