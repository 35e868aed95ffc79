// A household that sets the server up on its defaults without a TMDB key: the set-up page says
// where the film data comes from, the library is listed at once from the files' names, folders,
// NFO files and posters, the series' own folder gives its texts and poster, the NFO files' cast
// has person pages and is found by search; once a key is set, a stand-in for the film database
// on loopback describes the films it knows and the titles move over to it.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdirSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  missing,
  photograph,
  playingPast,
  serverContext,
  startServerAndBrowser,
} from "./harness.mjs";
import { encode, missingTools } from "./media.mjs";

const skip = (await missing()) || missingTools();
const password = "correct horse 42";

// A few seconds of picture and sound at a small size; another length makes another file.
function video(out, seconds = 3) {
  mkdirSync(join(out, ".."), { recursive: true });
  encode(out, [
    ...["-f", "lavfi", "-i", `testsrc2=size=160x120:rate=25:duration=${seconds}`],
    ...["-f", "lavfi", "-i", `sine=frequency=440:duration=${seconds}`],
    ...["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"],
  ]);
}
function picture(out, colour) {
  encode(out, ["-f", "lavfi", "-i", `color=c=${colour}:size=120x180:duration=1`, "-frames:v", "1"]);
}
function actor(name, role) {
  return `<actor><name>${name}</name>${role ? `<role>${role}</role>` : ""}</actor>`;
}

// The household's folders: films named by folder and file, some with an NFO file and a poster,
// and a series folder above its season folder with its own NFO file and poster.
function makeMedia(home) {
  const films = join(home, "Films");
  const series = join(home, "Series");
  video(join(films, "Heat (1995)", "Heat (1995).mkv"));
  writeFileSync(
    join(films, "Heat (1995)", "Heat (1995).nfo"),
    `<movie><title>Heat</title><plot>A local plot.</plot>${actor("Al Pacino", "Vincent Hanna")}` +
      `${actor("Robert De Niro", "Neil McCauley")}<director>Michael Mann</director></movie>`,
  );
  picture(join(films, "Heat (1995)", "poster.jpg"), "red");
  video(join(films, "Matrix (1999)", "Matrix (1999).mkv"), 4);
  writeFileSync(
    join(films, "Matrix (1999)", "movie.nfo"),
    `<movie><title>The Matrix</title>${actor("Keanu Reeves", "Neo")}</movie>`,
  );
  picture(join(films, "Matrix (1999)", "folder.jpg"), "green");
  video(join(films, "The Devils Advocate (1997)", "The Devils Advocate (1997).mkv"));
  writeFileSync(
    join(films, "The Devils Advocate (1997)", "movie.nfo"),
    `<movie><title>The Devil's Advocate</title>${actor("Keanu Reeves", "Kevin Lomax")}` +
      `${actor("Al Pacino", "John Milton")}</movie>`,
  );
  video(join(films, "Quiet Harbor (2004).mkv"), 5);
  // A number in the title before the year in parentheses, and an IMDb tag.
  video(join(films, "Blade Runner 2049 (2017) {imdb-tt1856101}.mkv"), 6);
  const show = join(series, "Harbour Watch (1975)");
  mkdirSync(join(show, "Season 01"), { recursive: true });
  writeFileSync(
    join(show, "tvshow.nfo"),
    `<tvshow><title>Harbour Watch</title><plot>Boats in the night.</plot><genre>Drama</genre>` +
      `${actor("Ann Keeper", "Harbour master")}</tvshow>`,
  );
  picture(join(show, "poster.jpg"), "blue");
  for (const e of [1, 2]) video(join(show, "Season 01", `Harbour Watch S01E0${e}.mkv`));
  // One file that holds two episodes.
  video(join(show, "Season 01", "Harbour Watch S01E03-E04.mkv"), 4);
  // An episode numbered in a way no rule reads.
  video(join(series, "One Piece", "One Piece - 012.mkv"), 7);
  // A daily show, its episode named by its day.
  video(join(series, "Evening News", "Evening News 2024-03-01.mkv"), 9);
  writeFileSync(
    join(show, "Season 01", "Harbour Watch S01E01.nfo"),
    "<episodedetails><title>Low Tide</title></episodedetails>",
  );
  picture(join(show, "Season 01", "Harbour Watch S01E01-thumb.jpg"), "yellow");
}

// A stand-in for the film database: it knows "Heat" and nothing else, and counts its requests.
function startFilmDatabase() {
  const heat = {
    id: 949,
    title: "Heat",
    original_title: "Heat",
    release_date: "1995-12-15",
    overview: "The film database's overview of Heat.",
    runtime: 170,
    genres: [{ id: 80, name: "Crime" }],
    popularity: 30,
    vote_average: 7.9,
  };
  const credits = {
    id: 949,
    cast: [{ id: 1158, name: "Al Pacino", character: "Lt. Vincent Hanna", order: 0 }],
    crew: [{ id: 638, name: "Michael Mann", job: "Director", department: "Directing" }],
  };
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://stand-in");
    requests.push(url.pathname);
    const answer = (status, body) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === "/search/movie") {
      const hit = url.searchParams.get("query") === "Heat";
      return answer(200, { page: 1, results: hit ? [heat] : [], total_results: hit ? 1 : 0 });
    }
    if (url.pathname === "/search/tv") return answer(200, { page: 1, results: [] });
    if (url.pathname === "/movie/949") return answer(200, { ...heat, credits });
    if (url.pathname === "/movie/949/credits") return answer(200, credits);
    if (url.pathname.endsWith("/release_dates")) return answer(200, { id: 949, results: [] });
    answer(404, { status_code: 34, status_message: "The resource could not be found." });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        requests,
        close: () =>
          new Promise((r) => {
            server.close(r);
            server.closeAllConnections();
          }),
      }),
    );
  });
}

// Opens the address until the text is shown, reloading now and then while the server works.
async function openUntil(page, url, text, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    await page.goto(url);
    try {
      await page.getByText(text, { exact: true }).first().waitFor({ timeout: 3000 });
      return;
    } catch (e) {
      if (Date.now() > until) throw e;
    }
  }
}

// Whether the poster of the tile that holds the text has loaded.
async function posterShown(page, text) {
  const img = page.locator(".tile", { hasText: text }).locator("img").first();
  await img.waitFor();
  const until = Date.now() + 20000;
  for (;;) {
    const ok = await img.evaluate((i) => i.complete && i.naturalWidth > 0);
    if (ok) return;
    if (Date.now() > until) assert.fail(`the poster of ${text} did not load`);
    await page.waitForTimeout(250);
    await img.evaluate((i) => {
      if (i.complete && i.naturalWidth === 0) i.src = i.src.split("#")[0] + "#again";
    });
  }
}

describe("a household without a TMDB key", { skip: skip || false }, () => {
  let server;
  let browser;
  let ctx;
  let tmdb;
  let errors = [];

  before(async () => {
    tmdb = await startFilmDatabase();
    try {
      ({ server, browser } = await startServerAndBrowser({ env: { TMDB_BASE_URL: tmdb.url } }));
    } catch (e) {
      await tmdb.close();
      throw e;
    }
    makeMedia(server.home);
    ctx = await serverContext(browser, server);
    errors = ctx.pageErrors;
  });
  after(async () => {
    if (errors.length) console.log(errors.join("\n"));
    await ctx?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await server?.stop();
    await tmdb?.close();
  });

  test("set up on the defaults, the library is listed from its own files", async () => {
    const page = await ctx.newPage();
    try {
      await page.goto(server.link);
      await page.getByLabel("Server name").waitFor();
      await page
        .getByText(/^No TMDB key: titles come from your files' names and NFO files\./)
        .waitFor();
      await page.getByLabel("Your name").fill("Ada");
      await page.getByLabel("Password", { exact: true }).fill(password);
      await page.getByLabel("Password again").fill(password);
      for (const folder of ["Films", "Series"]) {
        await page.getByRole("button", { name: "Add a folder…" }).click();
        await page.locator(".listing").getByRole("button", { name: folder, exact: true }).click();
        await page.getByRole("button", { name: `Use “${folder}”` }).click();
      }
      const libs = page.locator(".libraries li");
      await libs.nth(1).waitFor();
      // The kinds proposed from what the folders hold.
      assert.equal(await libs.nth(0).getByLabel("Kind").inputValue(), "movies");
      assert.equal(await libs.nth(1).getByLabel("Kind").inputValue(), "shows");
      await photograph(page, "offline-setup");
      await page.getByRole("button", { name: "Finish set-up" }).click();
      await page.getByRole("heading", { name: "Welcome, Ada" }).waitFor({ timeout: 30000 });

      // The films under their NFO titles or their parsed names and years, with folder posters.
      const started = Date.now();
      // The films come in as their files are read: the list is opened again until each is there.
      for (const title of ["Quiet Harbor", "Heat", "The Matrix", "The Devil's Advocate"]) {
        await openUntil(page, `${server.url}/movies`, title);
      }
      await page.locator(".tile", { hasText: "Quiet Harbor" }).getByText("2004").waitFor();
      console.log(`offline: films listed ${Date.now() - started} ms after set-up`);
      await posterShown(page, "Heat");
      await posterShown(page, "The Matrix");
      await photograph(page, "offline-films");
      // Nothing was asked of the film database without a key.
      assert.deepEqual(tmdb.requests, []);

      // The series from its own folder: NFO overview and genres, poster, seasons and episodes.
      await openUntil(page, `${server.url}/shows`, "Harbour Watch");
      await posterShown(page, "Harbour Watch");
      await page.locator(".tile", { hasText: "Harbour Watch" }).locator("a").first().click();
      await page.getByRole("heading", { name: "Harbour Watch", level: 1 }).waitFor();
      await page.getByText("Boats in the night.").waitFor();
      await page.getByText("Drama").first().waitFor();
      await page.getByText("Season 1").first().waitFor();
      await page.getByText("Low Tide", { exact: true }).waitFor();
      await page.getByText("Episode 2", { exact: true }).waitFor();
      await page.getByRole("link", { name: /Ann Keeper/ }).waitFor();
      await photograph(page, "offline-series");

      // The daily show's episode is titled by its day, not by the number made of it.
      await openUntil(page, `${server.url}/shows`, "Evening News");
      await page.locator(".tile", { hasText: "Evening News" }).locator("a").first().click();
      await page.getByRole("heading", { name: "Evening News", level: 1 }).waitFor();
      await page.locator(".ep-title", { hasText: "2024-03-01" }).waitFor();
      assert.equal(await page.getByText("Episode 301").count(), 0);
      await photograph(page, "offline-daily");

      // A film's NFO cast, and a person's other titles in the library.
      await page.goto(`${server.url}/movies`);
      await page.locator(".tile", { hasText: "Heat" }).locator("a").first().click();
      await page.getByRole("heading", { name: "Heat", level: 1 }).waitFor();
      await page.getByText("A local plot.").waitFor();
      await page.getByRole("heading", { name: "Cast and crew" }).waitFor();
      await page.getByRole("link", { name: /Robert De Niro/ }).waitFor();
      await page.getByRole("link", { name: /Michael Mann/ }).waitFor();
      await page.getByRole("link", { name: /Al Pacino/ }).click();
      await page.getByRole("heading", { name: "Al Pacino", level: 1 }).waitFor();
      const shelf = page.locator(".person-page .grid");
      await shelf.locator(".tile", { hasText: "Heat" }).waitFor();
      await shelf.locator(".tile", { hasText: "The Devil's Advocate" }).waitFor();
      await shelf.getByText("John Milton").waitFor();
      await photograph(page, "offline-person");

      // Search finds titles and people.
      await page.goto(`${server.url}/search?q=${encodeURIComponent("Keanu Reeves")}`);
      const people = page.getByRole("region", { name: "People" });
      await people.getByRole("link", { name: "Keanu Reeves" }).click();
      await page.getByRole("heading", { name: "Keanu Reeves", level: 1 }).waitFor();
      await page.locator(".person-page .grid .tile", { hasText: "The Matrix" }).waitFor();
      await page.goto(`${server.url}/search?q=Pacino`);
      await page
        .getByRole("region", { name: "People" })
        .getByRole("link", { name: "Al Pacino" })
        .waitFor();
      await page.goto(`${server.url}/search?q=matrix`);
      await page
        .getByRole("region", { name: "Films" })
        .getByRole("link", { name: /The Matrix/ })
        .waitFor();
      await photograph(page, "offline-search");

      // Administration says where each library's film data comes from.
      await page.goto(`${server.url}/admin/libraries`);
      await page
        .getByText("No TMDB key: titles come from your files' names and NFO files.", {
          exact: true,
        })
        .first()
        .waitFor();
    } finally {
      await page.close();
    }
    assert.deepEqual(errors, []);
  });

  test("names with numbers, watched marks by hand, and files renamed on disk", async () => {
    const page = await ctx.newPage();
    const json = (path) =>
      page.evaluate((p) => fetch(`/kavrin/v1${p}`).then((r) => r.json()), path);
    try {
      // The year in parentheses is the year; the number before it stays in the title.
      await openUntil(page, `${server.url}/movies`, "Blade Runner 2049");
      await page.locator(".tile", { hasText: "Blade Runner 2049" }).getByText("2017").waitFor();
      assert.equal(await page.getByText(/imdb|2040s/).count(), 0);

      // A film marked watched and unwatched again from its page.
      await page.locator(".tile", { hasText: "Quiet Harbor" }).locator("a").first().click();
      await page.getByRole("heading", { name: "Quiet Harbor", level: 1 }).waitFor();
      await page.getByRole("button", { name: "Mark watched", exact: true }).click();
      await page.getByText("Watched", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Mark unwatched", exact: true }).click();
      await page.getByRole("button", { name: "Mark watched", exact: true }).waitFor();
      assert.equal(await page.getByText("Watched", { exact: true }).count(), 0);

      // An episode, and a whole season with its way back.
      await page.goto(`${server.url}/shows`);
      await page.locator(".tile", { hasText: "Harbour Watch" }).locator("a").first().click();
      await page.getByRole("heading", { name: "Harbour Watch", level: 1 }).waitFor();
      const ticks = page.getByText("✓ Watched");
      await page.getByRole("button", { name: "Mark watched, episode 1" }).click();
      await page.getByRole("button", { name: "Mark unwatched, episode 1" }).waitFor();
      assert.equal(await ticks.count(), 1);
      await page.getByRole("button", { name: "Mark Season 1 watched" }).click();
      await page.getByRole("button", { name: "Mark Season 1 unwatched" }).click();
      await page.getByRole("button", { name: "Mark Season 1 watched" }).waitFor();
      assert.equal(await ticks.count(), 0);
      await page.getByRole("button", { name: "Mark watched, episode 2" }).click();
      await page.getByRole("button", { name: "Mark unwatched, episode 2" }).click();
      await page.getByRole("button", { name: "Mark watched, episode 2" }).waitFor();

      // The file of two episodes is listed under both and plays as the one chosen.
      await page.getByText("Episode 3", { exact: true }).waitFor();
      await page.getByText("Episode 4", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Play episode 4" }).click();
      await page.getByText("S01E04 · Episode 4").waitFor();
      await playingPast(page, 1);
      await page.goBack();
      await page.getByRole("heading", { name: "Harbour Watch", level: 1 }).waitFor();
      await page.getByRole("button", { name: "Play episode 3" }).click();
      await page.getByText("S01E03 · Episode 3").waitFor();
      await playingPast(page, 1);

      // The file no rule places is shown on its library's row, with the reason.
      await page.goto(`${server.url}/admin/libraries`);
      const unplaced = page.locator('[data-library="Series"] details.unmatched');
      await unplaced.getByText("1 file not identified").click();
      await unplaced.getByText("One Piece - 012.mkv").waitFor();
      await unplaced.getByText(/no season\/episode number/).waitFor();
      // A series chosen by hand cannot place a file without a number: instead of a match by hand
      // the list says what the name needs.
      await unplaced.getByText(/such as S01E12\) or the air\s+date, then scan again/).waitFor();
      assert.equal(await unplaced.getByRole("button", { name: "Match by hand" }).count(), 0);
      // Without a TMDB key, a title search says that it needs one.
      const searched = await page.evaluate(async (key) => {
        const who = JSON.parse(sessionStorage.getItem(key) ?? "{}");
        const r = await fetch("/kavrin/v1/match/search?q=Heat", {
          headers: { "X-Kavrin-User": who.id ?? "", "X-Kavrin-Profile-Token": who.token ?? "" },
        });
        return [r.status, await r.json()];
      }, "kavrin.profile");
      assert.equal(searched[0], 409);
      assert.match(JSON.stringify(searched[1]), /TMDB key/);

      // Two films renamed on disk and one deleted: after Scan now only the deleted one is
      // missing, and the renamed ones play under their new names.
      const films = join(server.home, "Films");
      renameSync(join(films, "Quiet Harbor (2004).mkv"), join(films, "Quiet.Harbor.2004.mkv"));
      renameSync(
        join(films, "Matrix (1999)", "Matrix (1999).mkv"),
        join(films, "Matrix (1999)", "The.Matrix.1999.mkv"),
      );
      rmSync(join(films, "Blade Runner 2049 (2017) {imdb-tt1856101}.mkv"));
      await page.goto(`${server.url}/admin/libraries`);
      const row = page.locator('[data-library="Films"]');
      await row.getByRole("button", { name: "Scan now" }).click();
      const until = Date.now() + 60000;
      for (;;) {
        const libs = await json("/libraries");
        const lib = libs.items.find((l) => l.name === "Films");
        if (lib.missing_count) {
          assert.equal(lib.missing_count, 1);
          break;
        }
        if (Date.now() > until) assert.fail("the scan did not notice the deleted film");
        await page.waitForTimeout(500);
      }
      await page.reload();
      await row.getByText("1 missing").waitFor();
      await page.goto(`${server.url}/admin/trash`);
      const missing = page.getByRole("heading", { name: "Missing from the library" });
      await missing.waitFor();
      const listed = await page.locator("ul.missing li").allTextContents();
      assert.deepEqual(
        listed.map((t) => t.trim()),
        ["Blade Runner 2049"],
      );
      // Emptying the trash forgets the file that went from disk minutes ago.
      page.once("dialog", (d) => d.accept());
      await page.getByRole("button", { name: "Empty the trash" }).click();
      await page.getByText("The trash is empty. 1 missing file was forgotten.").waitFor();
      await missing.waitFor({ state: "detached" });
      const after = await json("/libraries");
      assert.equal(after.items.find((l) => l.name === "Films").missing_count ?? 0, 0);

      await page.goto(`${server.url}/movies`);
      await page.locator(".tile", { hasText: "Quiet Harbor" }).locator("a").first().click();
      await page.getByText("Quiet.Harbor.2004.mkv").waitFor();
      await page.getByRole("button", { name: "Play", exact: true }).click();
      await playingPast(page, 1);
    } finally {
      await page.close();
    }
    assert.deepEqual(errors, []);
  });

  test("once a TMDB key is set, the films it knows move over to it", async () => {
    const page = await ctx.newPage();
    try {
      await page.goto(`${server.url}/admin/server`);
      await page.getByLabel("TMDB key").fill("0123456789abcdef0123456789abcdef");
      await page.getByRole("button", { name: "Save metadata" }).click();
      await page
        .locator('[data-field="metadata.tmdb_key"]')
        .getByText("set", { exact: true })
        .waitFor();

      // Heat is the film database's now: its genre and its cast, with the texts of the NFO file
      // beside it laid over them; the others keep their local titles.
      const until = Date.now() + 60000;
      for (;;) {
        await page.goto(`${server.url}/movies`);
        await page.locator(".tile", { hasText: "Heat" }).locator("a").first().click();
        await page.getByRole("heading", { name: "Heat", level: 1 }).waitFor();
        const upgraded = await page
          .getByText("Lt. Vincent Hanna")
          .waitFor({ timeout: 3000 })
          .then(() => true)
          .catch(() => false);
        if (upgraded) break;
        if (Date.now() > until) assert.fail("Heat was not matched on the film database");
      }
      await page.getByText("Crime").first().waitFor();
      await page.getByText("A local plot.").waitFor();
      assert.ok(tmdb.requests.includes("/search/movie"));
      assert.ok(tmdb.requests.includes("/movie/949"));
      await photograph(page, "offline-upgraded");

      // The people of the film database's film are found as before, with all their titles.
      await page.goto(`${server.url}/search?q=Pacino`);
      await page
        .getByRole("region", { name: "People" })
        .getByRole("link", { name: "Al Pacino" })
        .click();
      await page.getByRole("heading", { name: "Al Pacino", level: 1 }).waitFor();
      await page.locator(".person-page .grid .tile", { hasText: "Heat" }).waitFor();
      await page.locator(".person-page .grid .tile", { hasText: "The Devil's Advocate" }).waitFor();

      await page.goto(`${server.url}/movies`);
      await page.locator(".tile", { hasText: "The Matrix" }).waitFor();
      await page.locator(".tile", { hasText: "Quiet Harbor" }).waitFor();
      await page.goto(`${server.url}/admin/libraries`);
      await page
        .getByText("TMDB: titles, posters and cast come from TMDB with your key.")
        .first()
        .waitFor();
    } finally {
      await page.close();
    }
    assert.deepEqual(errors, []);
  });

  test("a film the film database does not find by its name is matched by hand", async () => {
    const page = await ctx.newPage();
    try {
      video(join(server.home, "Films", "Hitze (1995).mkv"), 8);
      await page.goto(`${server.url}/admin/libraries`);
      const row = page.locator('[data-library="Films"]');
      await row.getByRole("button", { name: "Scan now" }).click();
      const unplaced = row.locator("details.unmatched");
      // The list is read after the libraries: each look waits a little for it.
      const until = Date.now() + 60000;
      for (;;) {
        const listed = await unplaced
          .getByText("Hitze (1995).mkv")
          .waitFor({ state: "attached", timeout: 3000 })
          .then(() => true)
          .catch(() => false);
        if (listed) break;
        if (Date.now() > until) assert.fail("the new film was not listed as not identified");
        await page.reload();
      }
      await unplaced.getByText("1 file not identified").click();
      await unplaced.getByText(/no TMDB result/).waitFor();
      await unplaced.getByRole("button", { name: "Match by hand" }).click();
      const form = page.getByRole("form", { name: "Match Hitze (1995).mkv" });
      await form.getByLabel("Film to search for").fill("Heat");
      await form.getByRole("button", { name: "Search" }).click();
      await form.getByRole("button", { name: "Heat (1995)" }).click();
      await page.getByText("Hitze (1995).mkv is now Heat.").waitFor();
      assert.equal(await unplaced.count(), 0);

      // The file is now one of Heat's, and plays from there.
      await page.goto(`${server.url}/movies`);
      await page.locator(".tile", { hasText: "Heat" }).locator("a").first().click();
      await page.getByRole("heading", { name: "Heat", level: 1 }).waitFor();
      await page.getByText("Hitze (1995).mkv").waitFor();
    } finally {
      await page.close();
    }
    assert.deepEqual(errors, []);
  });
});
