// How the household's pages hold up on a large catalogue, in headless Chromium on loopback:
// a real `kavrin serve` whose film library holds 15,000 titles (one short film made by ffmpeg,
// its catalogue row copied in the server's SQLite file). Measures, over several runs:
//  - Home usable: from the start of navigation until the first row's posters are painted;
//  - search: from the last keystroke until the answer is on the page;
//  - the films grid scrolled from top to bottom: its long tasks (over 50 ms) and the most tiles
//    it held at once;
// and prints the main script's size with gzip.
// Usage: KAVRIN_BIN=build/src/kavrin/app/cmd/kavrin node bench/household-speed.mjs [runs] [titles]
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { launchBrowser, missing, startServer } from "../tests/harness.mjs";
import { indexedFiles, missingTools } from "../tests/media.mjs";
import { makeFilm, seedCatalogue } from "../tests/household-media.mjs";
import { matchFilm } from "../tests/media.mjs";

const runs = Number(process.argv[2] ?? 7);
const titles = Number(process.argv[3] ?? 15000);
const password = "correct horse 42";

const assets = new URL("../../src/kavrin/api/webui/dist/assets/", import.meta.url).pathname;
for (const f of readdirSync(assets).filter((n) => /^index-.*\.js$/.test(n))) {
  const b = readFileSync(join(assets, f));
  console.log(
    `main script ${f}: ${(b.length / 1024).toFixed(1)} KiB, ${(gzipSync(b, { level: 9 }).length / 1024).toFixed(1)} KiB gzip`,
  );
}

const why = (await missing()) || missingTools();
if (why) {
  console.log(`household-speed: skipped, ${why}`);
  process.exit(0);
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const server = await startServer();
const browser = await launchBrowser();
try {
  const films = join(server.root, "media", "Films");
  makeFilm(films);
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await ctx.newPage();
  await page.goto(server.url + "/");
  const status = await page.evaluate(
    async ({ token, films, password }) => {
      const r = await fetch("/kavrin/v1/setup/finish", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Kavrin-Setup-Token": token },
        body: JSON.stringify({
          name: "Den",
          owner: { name: "Ada", password },
          libraries: [{ name: "Films", kind: "movies", path: films }],
        }),
      });
      return r.status;
    },
    { token: server.token, films: films.slice(1), password },
  );
  if (status !== 200) throw new Error(`set-up answered ${status}`);
  const db = join(server.dataDir, "kavrin.db");
  const [file] = await indexedFiles(db, 1);
  matchFilm(db, file, {
    id: "5d000000-0000-4000-8000-000000000001",
    tmdb: 499999,
    title: "Night Ferry",
    year: 2016,
    genres: ["Drama"],
    overview: "A crossing after dark.",
    rating: 6.9,
  });
  let t = Date.now();
  seedCatalogue(db, file, titles - 1);
  console.log(`catalogue: ${titles} titles written in ${Date.now() - t} ms`);

  // Signed in once; the session is kept for the runs.
  await page.goto(server.url + "/");
  const field = page.getByLabel("Password");
  const nav = page.getByRole("navigation", { name: "Main" });
  await Promise.race([field.waitFor({ timeout: 60000 }), nav.waitFor({ timeout: 60000 })]);
  if (await field.isVisible()) {
    await field.fill(password);
    await field.press("Enter");
  }
  await nav.waitFor({ timeout: 60000 });

  const home = [];
  for (let i = 0; i < runs; i++) {
    await page.goto(server.url + "/", { waitUntil: "commit" });
    const ms = await page.evaluate(async () => {
      for (;;) {
        const row = document.querySelector(".feed-row");
        const imgs = row ? [...row.querySelectorAll("img")] : [];
        const cards = row ? row.querySelectorAll(".card-item").length : 0;
        if (cards && imgs.every((im) => im.complete)) {
          await new Promise((r) => requestAnimationFrame(() => r()));
          return performance.now();
        }
        await new Promise((r) => requestAnimationFrame(r));
      }
    });
    home.push(ms);
    console.log(`home run ${i + 1}: first row painted ${ms.toFixed(0)} ms after navigation`);
  }

  const search = [];
  const words = ["catalogue 0123", "catalogue 7", "night", "catalogue 14"];
  for (let i = 0; i < runs; i++) {
    await page.goto(server.url + "/", { waitUntil: "commit" });
    await nav.waitFor();
    await page.evaluate(() => delete window.kavrinSearchShown);
    await page.locator("body").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("/");
    await page.keyboard.type(words[i % words.length], { delay: 30 });
    const typed = await page.evaluate(() => performance.now());
    await page.waitForFunction(() => window.kavrinSearchShown > 0, null, { timeout: 60000 });
    // The answer to the whole text: shown after the last keystroke.
    await page.waitForTimeout(300);
    const shown = await page.evaluate(() => window.kavrinSearchShown);
    search.push(shown - typed);
    console.log(`search run ${i + 1}: answer ${(shown - typed).toFixed(0)} ms after the last key`);
  }

  const scroll = [];
  for (let i = 0; i < Math.min(runs, 3); i++) {
    await page.goto(server.url + "/movies");
    await page.getByText(`${titles} titles`).waitFor({ timeout: 60000 });
    await page.locator(".grid .tile").first().waitFor();
    const r = await page.evaluate(async () => {
      const long = [];
      const seen = new PerformanceObserver((l) =>
        long.push(...l.getEntries().map((e) => e.duration)),
      );
      seen.observe({ type: "longtask" });
      let most = 0;
      const end = () => document.documentElement.scrollHeight - innerHeight;
      // Wheel-like steps of 400 px a frame for two seconds, then jumps of a quarter of the page.
      for (let k = 0; k < 120; k++) {
        scrollBy(0, 400);
        await new Promise((r) => requestAnimationFrame(r));
        most = Math.max(most, document.querySelectorAll(".grid .tile").length);
      }
      for (const f of [0.25, 0.5, 0.75, 1, 0]) {
        scrollTo(0, f * end());
        for (let k = 0; k < 3; k++) await new Promise((r) => requestAnimationFrame(r));
        most = Math.max(most, document.querySelectorAll(".grid .tile").length);
      }
      await new Promise((r) => setTimeout(r, 200));
      seen.disconnect();
      return { long, most };
    });
    scroll.push(r);
    const worst = r.long.length ? Math.max(...r.long) : 0;
    console.log(
      `scroll run ${i + 1}: ${r.long.length} long tasks, longest ${worst.toFixed(0)} ms, at most ${r.most} tiles in the page`,
    );
  }

  console.log(`home usable: median ${median(home).toFixed(0)} ms over ${runs} runs`);
  console.log(`search answer: median ${median(search).toFixed(0)} ms after the last keystroke`);
  const all = scroll.flatMap((s) => s.long);
  console.log(
    `scrolling ${titles} titles: longest task ${(all.length ? Math.max(...all) : 0).toFixed(0)} ms`,
  );
  await ctx.close();
} finally {
  await browser.close();
  await server.stop();
}
