// A household's every day against a real `kavrin serve` with its local worker: Home, a series,
// the player's skip and next-episode buttons, search, a film's page and My list, profile
// settings, and the mends of a new household's first evening (the profile kept across reloads,
// the subtitle that was still being prepared, reload in the player, a server restart). Every page
// is checked with axe-core and photographed at 1280x800 and 390x844 into SCREENSHOT_DIR.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  accessible,
  household,
  missing,
  photograph,
  playingPast as playedPast,
} from "./harness.mjs";
import { indexedFiles, matchFilm, missingTools } from "./media.mjs";
import { makeFilm, makeSeries, matchSeries, seedCatalogue } from "./household-media.mjs";

const skip = (await missing()) || missingTools();
const password = "correct horse 42";

const show = {
  id: "7a2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e11",
  season: "7a2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e12",
  tmdb: 9101,
  title: "Harbour Days",
  year: 2021,
  overview: "Boats come and go.",
  episodes: [
    { id: "7a2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e13", title: "Low Tide" },
    { id: "7a2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e14", title: "High Water" },
  ],
};
const film = {
  id: "7a2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e21",
  tmdb: 9102,
  title: "Night Ferry",
  year: 2016,
  genres: ["Drama"],
  overview: "A crossing after dark.",
  rating: 6.9,
};

async function screenshots(page, name) {
  await photograph(page, `household-${name}`);
}

async function signIn(page, path = "/") {
  await page.goto(page.context().kavrinURL + path);
  const field = page.getByLabel("Password");
  const nav = page.getByRole("navigation", { name: "Main" });
  await Promise.race([field.waitFor(), nav.waitFor()]);
  if (await field.isVisible()) {
    await field.fill(password);
    await field.press("Enter");
  }
  await nav.waitFor();
}

async function currentTime(page) {
  return page.evaluate(() => document.querySelector("video")?.currentTime ?? -1);
}

// Presses play where the browser refused to start on its own, then waits for the position.
const playingPast = (page, seconds) =>
  playedPast(page, seconds, { timeoutMs: 40000, once: true, pollMs: 200 });

describe("the household's pages", { skip: skip || false }, () => {
  let server;
  let ctx;
  let close;
  const files = {};
  // Uncaught errors in any page: there must be none.
  let errors = [];

  before(async () => {
    let dirs;
    ({ server, ctx, close } = await household({
      media: (root) => {
        dirs = { film: join(root, "media", "Films"), series: join(root, "media", "Series") };
        makeFilm(dirs.film);
        makeSeries(dirs.series);
      },
      answers: () => ({
        name: "Den",
        owner: { name: "Ada", password },
        libraries: [
          { name: "Films", kind: "movies", path: dirs.film.slice(1) },
          { name: "Series", kind: "shows", path: dirs.series.slice(1) },
        ],
      }),
    }));
    errors = ctx.pageErrors;
    const db = join(server.dataDir, "kavrin.db");
    const indexed = await indexedFiles(db, 3, 120000, { settled: true });
    const ferry = indexed.find((f) => f.path.includes("Night Ferry"));
    matchFilm(db, ferry, film);
    files.film = ferry.id;
    const episodes = [1, 2].map((e) => indexed.find((f) => f.path.includes(`S01E0${e}`)));
    matchSeries(db, show, episodes);
    files.episodes = episodes.map((f) => f.id);
  });
  after(async () => {
    if (errors.length) console.log(errors.join("\n"));
    await ctx?.close();
    await close?.();
  });

  test("a household's first evening, end to end", async () => {
    const page = await ctx.newPage();
    try {
      await signIn(page);
      await page.getByRole("heading", { name: "Welcome, Ada" }).waitFor();
      // How soon Home's first row is there after navigating to it.
      const painted = await page.evaluate(async () => {
        const t0 = performance.now();
        history.pushState(null, "", "/movies");
        dispatchEvent(new PopStateEvent("popstate"));
        await new Promise((r) => setTimeout(r, 50));
        const t1 = performance.now();
        history.pushState(null, "", "/");
        dispatchEvent(new PopStateEvent("popstate"));
        for (;;) {
          const img = document.querySelector(".feed-row .card-item");
          if (img) return Math.round(performance.now() - t1);
          if (performance.now() - t0 > 30000) return -1;
          await new Promise((r) => requestAnimationFrame(r));
        }
      });
      console.log(`home: first row shown ${painted} ms after navigating to it`);
      // Home: the series and the film among the newest titles.
      await page.locator(".feed-row").first().waitFor();
      await page.locator(".card-item", { hasText: show.title }).first().waitFor();
      await accessible(page, "home");
      await screenshots(page, "home");

      // The series: its episodes, the next one to watch first.
      await page.locator(".card-item a", { hasText: show.title }).first().click();
      await page.getByRole("heading", { name: show.title, level: 1 }).waitFor();
      await page.getByText("Low Tide", { exact: true }).waitFor();
      await page.getByText("High Water", { exact: true }).waitFor();
      await accessible(page, "series");
      await screenshots(page, "series");

      // Admin choices the server keeps per file: an intro marker on both episodes and a short
      // countdown for the next episode.
      await page.evaluate(async (ids) => {
        const profile = JSON.parse(sessionStorage.getItem("kavrin.profile"));
        for (const id of ids) {
          for (const [kind, start_s, end_s] of [
            ["intro", 0.5, 6],
            ["credits", 18, 24],
          ]) {
            const r = await fetch(`/kavrin/v1/files/${id}/markers/${kind}`, {
              method: "PUT",
              headers: {
                "Content-Type": "application/json",
                "X-Kavrin-User": profile.id,
                "X-Kavrin-Profile-Token": profile.token,
              },
              body: JSON.stringify({ start_s, end_s }),
            });
            if (!r.ok) throw new Error(`${kind} marker: ${r.status} ${await r.text()}`);
          }
        }
        const r = await fetch(`/kavrin/v1/users/${profile.id}/preferences`, {
          method: "PUT",
          headers: {
            "Content-Type": "application/json",
            "X-Kavrin-User": profile.id,
            "X-Kavrin-Profile-Token": profile.token,
          },
          body: JSON.stringify({ up_next: { autoplay: true, countdown_s: 3 } }),
        });
        if (!r.ok) throw new Error(`preferences: ${r.status} ${await r.text()}`);
      }, files.episodes);
      await page.getByRole("button", { name: "Play episode 1" }).click();
      await page.locator("video").waitFor();
      await playingPast(page, 0.6);
      const skipIntro = page.getByRole("button", { name: "Skip intro" });
      await skipIntro.waitFor();
      await skipIntro.click();
      await page.waitForFunction(() => document.querySelector("video").currentTime >= 6);
      await accessible(page, "player");
      await screenshots(page, "player");

      // The credits: the next episode with the countdown, which opens it on its own.
      await page.evaluate(() => (document.querySelector("video").currentTime = 18.5));
      const next = page.getByRole("region", { name: "Next episode" });
      await next.waitFor();
      await next.getByText(/High Water/).waitFor();
      await next.getByRole("timer").waitFor();
      await page.waitForURL(new RegExp(`/play/${files.episodes[1]}`), { timeout: 30000 });
      await page.getByRole("heading", { name: /Harbour Days/ }).waitFor();

      // Search, typed after "/" from anywhere.
      await page.keyboard.press("Escape");
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("/");
      await page.keyboard.type("ferry");
      const typed = await page.evaluate(() => performance.now());
      await page.waitForURL(/\/search\?q=ferry/);
      const hit = page
        .getByRole("region", { name: "Films" })
        .getByRole("link", { name: /Night Ferry/ });
      await hit.waitFor();
      const shown = await page.evaluate(() => window.kavrinSearchShown ?? 0);
      console.log(`search: answer shown ${Math.round(shown - typed)} ms after the last keystroke`);
      await accessible(page, "search");
      await screenshots(page, "search");

      // The film: My list and the profile's rating.
      await hit.click();
      await page.getByRole("heading", { name: "Night Ferry", level: 1 }).waitFor();
      await page.getByRole("button", { name: "+ Add to My list" }).click();
      await page.getByRole("button", { name: "✓ In My list" }).waitFor();
      await page.getByRole("button", { name: "I like this" }).click();
      await page.getByRole("button", { name: "I like this", pressed: true }).waitFor();
      await accessible(page, "film");
      await screenshots(page, "film");
      await page.getByRole("link", { name: "My list" }).click();
      await page.getByRole("heading", { name: "My list" }).waitFor();
      await page.locator(".card-item", { hasText: "Night Ferry" }).waitFor();
      await accessible(page, "my-list");
      await screenshots(page, "my-list");

      // Back on Home, the series goes on from where it was left.
      await page.getByRole("link", { name: "Home", exact: true }).click();
      await page.getByRole("heading", { name: "Welcome, Ada" }).waitFor();
      const resume = page.locator(".card-item", { hasText: show.title }).first();
      await resume.waitFor();
      await resume.getByRole("link").click();
      // The series page offers the episode to watch next first, from where the profile left off.
      await page.getByRole("heading", { name: show.title, level: 1 }).waitFor();
      const go = page.getByRole("button", { name: /^(Resume|Play) S1 E\d/ });
      const label = await go.innerText();
      await go.click();
      await page.waitForURL(/\/play\//);
      const m = /from (\d+):(\d\d)/.exec(label);
      if (m) {
        const at = Number(m[1]) * 60 + Number(m[2]);
        await page.waitForFunction(
          (at) => document.querySelector("video")?.currentTime >= at - 1,
          at,
          { timeout: 30000 },
        );
      }
    } finally {
      await page.close();
    }
  });

  test("the profile is kept for the browser session: a reload and a new tab go on", async () => {
    const page = await ctx.newPage();
    try {
      await signIn(page, "/movies");
      await page.getByRole("heading", { name: "Films", level: 1 }).waitFor();
      await page.reload();
      await page.getByRole("heading", { name: "Films", level: 1 }).waitFor();
      assert.equal(await page.getByLabel("Password").count(), 0);
      await accessible(page, "films");
      await screenshots(page, "films");

      // The Films page, sorted by year, pinned to Home as a row of its own; Home's layout
      // editor hides and reorders rows, and the layout holds after a reload.
      await page.getByLabel("Sort by").selectOption("year");
      await page.getByRole("button", { name: "Pin to Home" }).click();
      await page.getByLabel("Name of the row on Home").fill("Films by year");
      await page.getByRole("button", { name: "Pin", exact: true }).click();
      await page.getByText("“Films by year” is on Home.").waitFor();
      await page.getByRole("link", { name: "Home", exact: true }).click();
      await page
        .getByRole("region", { name: "Films by year" })
        .locator(".card-item", { hasText: "Night Ferry" })
        .waitFor();
      await page.getByRole("button", { name: "Customise Home" }).click();
      await page.getByRole("button", { name: "Move Films by year up" }).waitFor();
      await accessible(page, "home-layout");
      await screenshots(page, "home-layout");
      await page
        .locator(".sections li", { hasText: "Films by year" })
        .getByRole("checkbox")
        .uncheck();
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByRole("region", { name: "Films by year" }).waitFor({ state: "detached" });
      await page.reload();
      await page.getByRole("heading", { name: "Welcome, Ada" }).waitFor();
      await page.locator(".feed-row").first().waitFor();
      assert.equal(await page.getByRole("region", { name: "Films by year" }).count(), 0);
      await page.goto(server.url + "/movies");
      await page.getByRole("heading", { name: "Films", level: 1 }).waitFor();
      // A token the server no longer accepts lands on the profile picker, not a broken page.
      await page.evaluate(() => {
        const p = JSON.parse(sessionStorage.getItem("kavrin.profile"));
        sessionStorage.setItem("kavrin.profile", JSON.stringify({ ...p, token: "expired" }));
      });
      // This device's owner unlocks without asking again, so the picker opens the profile anew.
      const unlocked = page.waitForResponse(
        (r) => /\/users\/[^/]+\/unlock$/.test(r.url()) && r.ok(),
      );
      await page.reload();
      await unlocked;
      await page.getByRole("heading", { name: "Films", level: 1 }).waitFor();
      await page.waitForFunction(
        () => JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}").token !== "expired",
      );
    } finally {
      await page.close();
    }
  });

  test("the player: heading, audio menu, keyboard help, and a reload continues where it was", async () => {
    const page = await ctx.newPage();
    try {
      await signIn(page, `/play/${files.film}?t=0`);
      await page.getByRole("heading", { name: "Night Ferry" }).waitFor();
      await playingPast(page, 1);
      // Held where it is: the 20-second film would otherwise play on to its end while the
      // checks below take their time on a slow computer, and an arrow stops at the end.
      await page.evaluate(() => document.querySelector("video").pause());
      const audio = page.getByLabel("Audio");
      await audio.waitFor();
      assert.ok((await audio.locator("option").count()) >= 2);
      await page.getByLabel("Subtitles").waitFor();

      // "?" lists the keys; Escape closes it; arrows move by ten seconds.
      await page.locator("body").click({ position: { x: 5, y: 5 } });
      await page.keyboard.press("?");
      await page.getByRole("dialog", { name: "Keyboard shortcuts" }).waitFor();
      await accessible(page, "player-keys");
      await page.keyboard.press("Escape");
      await page.evaluate(() => document.querySelector("video").pause());
      const before = await currentTime(page);
      assert.ok(before < 10, `the paused film is at ${before} s`);
      await page.keyboard.press("ArrowRight");
      await page.waitForFunction(
        (t) => document.querySelector("video").currentTime >= t + 9,
        before,
      );

      // Progress saved at 12 s; F5 goes on from there, not from the "?t=0" it opened with.
      await page.evaluate(() => {
        const v = document.querySelector("video");
        v.currentTime = 12;
      });
      await page.waitForFunction(() => document.querySelector("video").currentTime >= 12);
      await page.evaluate(() => document.querySelector("video").pause());
      await page.waitForFunction(() => /[?&]t=12\b/.test(location.search));
      await page.reload();
      await page.locator("video").waitFor();
      await page.waitForFunction(() => document.querySelector("video")?.currentTime >= 11, null, {
        timeout: 30000,
      });

      // Choosing the French track goes on at the same place with the other sound.
      await page.getByLabel("Audio").selectOption({ index: 1 });
      await page.getByText("Converted").waitFor({ timeout: 30000 });
      await page.waitForFunction(() => document.querySelector("video")?.currentTime >= 11, null, {
        timeout: 60000,
      });
    } finally {
      await page.close();
    }
  });

  test("a subtitle still being prepared shows once ready; trick-play thumbnails follow the seek bar and the pointer", async () => {
    const page = await ctx.newPage();
    // The server's own reply, with its subtitles still being prepared and a trick-play sheet of
    // ten 160x90 pictures, two seconds apart.
    await page.route(/\/files\/[^/]+\/playback/, async (route) => {
      const res = await route.fetch();
      const info = await res.json();
      for (const sub of info.subtitles) sub.status = "preparing";
      info.trickplay = {
        url: `/kavrin/v1/files/${files.film}/trickplay.jpg`,
        width: 160,
        height: 90,
        columns: 10,
        count: 10,
        interval_s: 2,
      };
      await route.fulfill({ response: res, json: info });
    });
    let asked = 0;
    await page.route(/\/subtitles\//, (route) =>
      ++asked <= 2 ? route.fulfill({ status: 202, body: "" }) : route.continue(),
    );
    await page.route(/\/trickplay\.jpg/, (route) =>
      route.fulfill({
        contentType: "image/png",
        body: Buffer.from(
          "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
          "base64",
        ),
      }),
    );
    try {
      await signIn(page, `/play/${files.film}?t=0`);
      const subs = page.getByLabel("Subtitles");
      await subs.waitFor();
      assert.match((await subs.locator("option").allInnerTexts()).join("|"), /\(preparing\)/);
      const embedded = await subs
        .locator("option", { hasText: /eng|English|Track/i })
        .first()
        .getAttribute("value");
      await subs.selectOption(embedded ?? { index: 1 });
      const cue = await page
        .waitForFunction(
          () => {
            const tr = [...(document.querySelector("video")?.textTracks ?? [])].find(
              (x) => x.mode === "showing",
            );
            return tr?.cues?.length ? tr.cues[0].text : false;
          },
          null,
          { timeout: 30000 },
        )
        .then((h) => h.jsonValue());
      assert.ok(asked >= 3, `${asked} subtitle requests`);
      assert.match(cue, /All aboard|Embarquement/);
      assert.doesNotMatch(
        (await subs.locator("option").allInnerTexts()).join("|"),
        /\(preparing\)/,
      );

      // Dragging the seek bar to 6 s shows the fourth picture of the sheet; letting go seeks.
      const bar = page.getByLabel("Position");
      await page.waitForFunction(
        () => Number(document.querySelector('input[aria-label="Position"]').max) > 10,
      );
      await bar.evaluate((el) => {
        el.value = "6";
        el.dispatchEvent(new Event("input", { bubbles: true }));
      });
      const thumb = page.locator(".thumb");
      await thumb.waitFor();
      assert.equal(await thumb.evaluate((el) => el.style.backgroundPosition), "-480px 0px");
      await bar.evaluate((el) => el.dispatchEvent(new Event("change", { bubbles: true })));
      await thumb.waitFor({ state: "detached" });
      await page.waitForFunction(
        () => Math.abs(document.querySelector("video").currentTime - 6) < 1.5,
      );

      // Resting the pointer over the bar at 11 s shows the sixth picture without a drag; moving
      // away hides it.
      const box = await bar.boundingBox();
      const end = Number(await bar.evaluate((el) => el.max));
      await bar.hover({ position: { x: (box.width * 11) / end, y: box.height / 2 } });
      await thumb.waitFor();
      assert.equal(await thumb.evaluate((el) => el.style.backgroundPosition), "-800px 0px");
      await page.mouse.move(0, 0);
      await thumb.waitFor({ state: "detached" });
    } finally {
      await page.close();
    }
  });

  test("profile settings keep the countdown and say what the server refuses", async () => {
    const page = await ctx.newPage();
    try {
      await signIn(page, "/settings");
      await page.getByRole("heading", { name: "Profile settings" }).waitFor();
      const countdown = page.getByLabel(/Countdown/);
      await countdown.fill("75");
      await page
        .locator("form", { hasText: "Next episode" })
        .getByRole("button", { name: "Save" })
        .click();
      await page.getByText("the up next countdown must be between 0 and 60 seconds").waitFor();
      await countdown.fill("5");
      await page
        .locator("form", { hasText: "Next episode" })
        .getByRole("button", { name: "Save" })
        .click();
      await page.getByText("Saved.", { exact: true }).waitFor();
      await page.reload();
      await page.waitForFunction(
        () => document.querySelector('input[type="number"]')?.value === "5",
      );
      await accessible(page, "settings");
      await screenshots(page, "settings");
    } finally {
      await page.close();
    }
  });

  test("a server that stops answering shows that it is reconnecting and recovers", async () => {
    const page = await ctx.newPage();
    try {
      await signIn(page);
      await page.getByRole("heading", { name: "Welcome, Ada" }).waitFor();
      // The server is away: every request fails as a refused connection would.
      await page.route(/\/kavrin\/v1\//, (route) => route.abort("connectionrefused"));
      await page.getByRole("link", { name: "Films" }).click();
      await page
        .getByRole("status")
        .getByText(/Reconnecting/)
        .waitFor();
      await page.unroute(/\/kavrin\/v1\//);
      await page
        .getByRole("status")
        .getByText(/Reconnecting/)
        .waitFor({ state: "detached", timeout: 30000 });
      await page.getByRole("link", { name: "Home", exact: true }).click();
      await page.locator(".card-item").first().waitFor();
    } finally {
      await page.close();
    }
  });

  test("a large library scrolls with only the posters near the screen in the page", async () => {
    const count = 3000;
    seedCatalogue(join(server.dataDir, "kavrin.db"), { id: files.film }, count);
    const page = await ctx.newPage();
    try {
      await signIn(page, "/movies");
      await page.getByText(`${count + 1} titles`).waitFor();
      const tiles = page.locator(".grid .tile");
      await tiles.first().waitFor();
      // What may be in the page: the rows on screen (a part row at each edge) and one screen more.
      const allowed = () =>
        page.evaluate(() => {
          const grid = document.querySelector(".grid");
          const rowGap = parseFloat(getComputedStyle(grid).rowGap);
          const cols = getComputedStyle(grid).gridTemplateColumns.split(" ").length;
          const row = grid.querySelector(".tile").getBoundingClientRect().height + rowGap;
          return cols * (2 * Math.ceil(innerHeight / row) + 2);
        });
      const state = () =>
        page.evaluate(() => {
          const all = [...document.querySelectorAll(".grid .tile")];
          return {
            rendered: all.length,
            sizes: [...new Set(all.map((t) => t.getAttribute("aria-setsize")))],
            positions: all.map((t) => Number(t.getAttribute("aria-posinset"))),
            height: document.documentElement.scrollHeight,
          };
        });
      const top = await state();
      assert.ok(top.rendered <= (await allowed()), `${top.rendered} tiles at the top`);
      assert.deepEqual(top.sizes, [String(count + 1)]);
      assert.equal(top.positions[0], 1);
      assert.equal(await tiles.first().locator(".tile-title").textContent(), "Catalogue 00001");

      // The middle and the end: the tiles there, their places in the whole list, and a page that
      // kept its height all along.
      for (const at of [0.5, 1]) {
        await page.evaluate((f) => scrollTo(0, f * document.documentElement.scrollHeight), at);
        await page.waitForFunction(
          (f) => {
            const tiles = [...document.querySelectorAll(".grid .tile")];
            const last = Number(tiles.at(-1)?.getAttribute("aria-posinset") ?? 0);
            return f === 1 ? tiles.at(-1)?.textContent.includes("Night Ferry") : last > 1400;
          },
          at,
          { timeout: 30000 },
        );
        const now = await state();
        assert.ok(now.rendered <= (await allowed()), `${now.rendered} tiles at ${at}`);
        assert.equal(now.height, top.height);
        const expected = now.positions.map((_, k) => now.positions[0] + k);
        assert.deepEqual(now.positions, expected, "the tiles in the page follow one another");
      }
      assert.equal((await state()).positions.at(-1), count + 1);

      // From the keyboard: Tab walks from tile to tile past the first screen, each one on screen.
      await page.evaluate(() => scrollTo(0, 0));
      await page.waitForFunction(
        () => document.querySelector(".grid .tile")?.getAttribute("aria-posinset") === "1",
      );
      await tiles.first().locator("a").focus();
      for (let k = 0; k < 60; k++) await page.keyboard.press("Tab");
      const focused = await page.evaluate(() => {
        const a = document.activeElement;
        const r = a.getBoundingClientRect();
        return {
          at: a.closest(".tile")?.getAttribute("aria-posinset"),
          onScreen: r.bottom > 0 && r.top < innerHeight,
        };
      });
      assert.deepEqual(focused, { at: "61", onScreen: true });
      await accessible(page, "large library");
    } finally {
      await page.close();
    }
  });

  test("no page threw an uncaught error", () => {
    assert.deepEqual(errors, []);
  });
});
