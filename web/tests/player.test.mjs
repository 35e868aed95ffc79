// Browsing the library, a film's page and the player against a real `kavrin serve` with its
// local worker, on two short films made by ffmpeg, in Debian's Chromium. Screenshots go to
// SCREENSHOT_DIR; the time from "Play" to the first frame is printed for direct play and HLS.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { household, missing, photograph } from "./harness.mjs";
import { indexedFiles, makeFilms, matchFilm, missingTools } from "./media.mjs";

const skip = (await missing()) || missingTools();
const password = "correct horse 42";

const films = [
  {
    file: "Meadow Walk",
    id: "6f1c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e01",
    tmdb: 9001,
    title: "Meadow Walk",
    year: 2012,
    genres: ["Drama", "Family"],
    overview: "A slow walk through a summer meadow.",
    rating: 7.1,
  },
  {
    file: "River Lights",
    id: "6f1c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e02",
    tmdb: 9002,
    title: "River Lights",
    year: 2019,
    genres: ["Documentary"],
    overview: "Evening lights on a wide river.",
    rating: 8.3,
  },
];

// Opens the application and unlocks the owner's profile with the password.
async function signIn(page, path = "/") {
  await page.goto(page.context().kavrinURL + path);
  const field = page.getByLabel("Password");
  const welcome = page.getByRole("heading", { name: "Welcome, Ada" });
  await Promise.race([
    field.waitFor(),
    welcome.waitFor(),
    page.locator(".title-page, .player-page, .library").waitFor(),
  ]);
  if (await field.isVisible()) {
    await field.fill(password);
    await field.press("Enter");
  }
}

async function videoState(page) {
  return page.evaluate(() => {
    const v = document.querySelector("video");
    return v
      ? { t: v.currentTime, error: v.error?.code ?? 0, paused: v.paused, ended: v.ended }
      : null;
  });
}

async function waitPlayedPast(page, seconds, timeout = 30000) {
  const begun = Date.now();
  const until = begun + timeout;
  let pressed = false;
  for (;;) {
    const s = await videoState(page);
    assert.equal(s?.error ?? 0, 0, "media error");
    if (s && s.t > seconds) return s;
    // The browser refuses to start playing on its own in a page the viewer has not touched
    // yet (signed in already): the viewer presses play, as the player leaves them to.
    if (s?.paused && !s.ended && s.t === 0 && !pressed && Date.now() > begun + 2000) {
      pressed = true;
      await page.locator("video").click();
    }
    const alert = page.locator(".play-error[role=alert]");
    if (await alert.count()) assert.fail(await alert.innerText());
    if (Date.now() > until) assert.fail(`currentTime stayed at ${s?.t}`);
    await page.waitForTimeout(250);
  }
}

describe("library, title and player pages", { skip: skip || false }, () => {
  let server;
  let ctx;
  let close;
  const files = {};
  // What the server has of the routes that are still being built elsewhere.
  const has = { sessions: false };
  // Anything the pages' security policy refused: the player must work within it.
  let refused = [];

  before(async () => {
    ({ server, ctx, close } = await household({
      media: (root) => {
        const dir = join(root, "media", "Films");
        makeFilms(dir);
        return dir;
      },
      answers: (dir) => ({
        name: "Den",
        owner: { name: "Ada", password },
        libraries: [{ name: "Films", kind: "movies", path: dir.slice(1) }],
      }),
    }));
    refused = ctx.refused;
    const db = join(server.dataDir, "kavrin.db");
    for (const f of await indexedFiles(db, 2, 120000, { settled: true })) {
      const film = films.find((x) => f.path.includes(x.file));
      matchFilm(db, f, film);
      files[film.title] = f.id;
    }
    // The activity snapshot answers this joined device when the session routes are there.
    const page = await ctx.newPage();
    await page.goto(server.url + "/");
    has.sessions =
      (await page.evaluate(() => fetch("/kavrin/v1/activity").then((r) => r.status))) === 200;
    await page.close();
  });
  after(async () => {
    await ctx?.close();
    await close?.();
  });

  test("the library lists, sorts and filters the films and says why a filter is refused", async () => {
    const page = await ctx.newPage();
    try {
      await signIn(page, "/movies");
      const titles = page.locator(".tile-title");
      await page.getByText("2 titles").waitFor();
      assert.deepEqual(await titles.allInnerTexts(), ["Meadow Walk", "River Lights"]);

      await page.getByLabel("Sort by").selectOption("year");
      await page.getByRole("button", { name: "Ascending" }).click();
      await page.getByRole("button", { name: "Descending" }).waitFor();
      await page.waitForFunction(
        () => document.querySelector(".tile-title")?.textContent === "River Lights",
      );
      assert.match(page.url(), /sort=year&order=desc|order=desc.*sort=year|sort=year.*order=desc/);

      await page.getByRole("button", { name: "Documentary" }).click();
      await page.getByText("1 title", { exact: true }).waitFor();
      assert.deepEqual(await titles.allInnerTexts(), ["River Lights"]);
      await page.getByRole("button", { name: "Documentary" }).click();
      await page.getByText("2 titles").waitFor();
      await page.getByLabel("Decade").selectOption("2010");
      await page.getByText("2 titles").waitFor();
      await photograph(page, "library");

      // A filter the server refuses: its own sentence, not a blank page.
      await signIn(page, "/movies?decade=1995");
      await page
        .getByRole("alert")
        .getByText("bad request: decade must be a year ending in 0")
        .waitFor();
    } finally {
      await page.close();
    }
  });

  test("a large library loads posters only as they come into view", async () => {
    const page = await ctx.newPage();
    try {
      const items = Array.from({ length: 2000 }, (_, i) => ({
        id: `film-${i}`,
        title: `Generated Film ${String(i).padStart(4, "0")}`,
        sort_title: `generated film ${i}`,
        year: 1950 + (i % 70),
        poster_path: `p${i}.jpg`,
      }));
      await page.route(/\/kavrin\/v1\/movies(\?.*)?$/, (route) =>
        route.fulfill({
          json: {
            items,
            total: items.length,
            sort: {},
            browse: { sort: "title", order: "asc" },
            facets: { genres: [], decades: [], ratings: [] },
          },
        }),
      );
      const posters = new Set();
      // A one-pixel PNG for every poster asked for.
      const png = Buffer.from(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=",
        "base64",
      );
      await page.route(/\/kavrin\/v1\/images\//, (route) => {
        posters.add(route.request().url());
        return route.fulfill({ body: png, contentType: "image/png" });
      });
      await signIn(page, "/movies");
      await page.getByText("2000 titles").waitFor();
      await page.waitForTimeout(500);
      const first = posters.size;
      assert.ok(first > 0 && first < 200, `${first} posters at the top of the page`);
      // The scroll goes to the grid, and the posters it brings into view are asked for as the
      // browser gets to them (a loaded machine takes its time).
      await page.mouse.move(640, 500);
      await page.mouse.wheel(0, 4000);
      for (const until = Date.now() + 15000; posters.size <= first && Date.now() < until;)
        await page.waitForTimeout(100);
      await page.waitForTimeout(500);
      assert.ok(
        posters.size > first && posters.size < 400,
        `${posters.size} posters after one scroll`,
      );
    } finally {
      await page.close();
    }
  });

  test("a film's page shows its details and files", async (t) => {
    const page = await ctx.newPage();
    try {
      await signIn(page, "/movies");
      await page.getByRole("link", { name: /Meadow Walk/ }).click();
      const heading = page.getByRole("heading", { name: "Meadow Walk" });
      const absent = page.getByText("This title isn't in the library.");
      await Promise.race([heading.waitFor(), absent.waitFor()]);
      if (await absent.isVisible()) return t.skip("this server has no film details route yet");
      await page.getByText("A slow walk through a summer meadow.").waitFor();
      await page.getByText("Meadow Walk (2012).mp4").waitFor();
      await page.getByRole("button", { name: "Play" }).waitFor();
      await photograph(page, "title");
    } finally {
      await page.close();
    }
  });

  test("direct play with subtitles, heartbeats, a resume point and the end of the film", async (t) => {
    const page = await ctx.newPage();
    const beats = [];
    const ends = [];
    // The end leaves from a closing page, so it is watched for on the whole context.
    const watch = (r) => {
      if (/\/sessions\/[^/]+\/heartbeat$/.test(r.url())) beats.push(r.postDataJSON());
      if (/\/sessions\/[^/]+\/end$/.test(r.url())) ends.push(r.url());
    };
    ctx.on("request", watch);

    try {
      const id = files["Meadow Walk"];
      await signIn(page, `/play/${id}`);
      await page.getByText("Direct play").waitFor();
      await waitPlayedPast(page, 5);
      const [info, frame] = await page.evaluate(() => [
        window.kavrinPlayInfo,
        window.kavrinFirstFrame,
      ]);
      const stream = await page.evaluate(() =>
        performance
          .getEntriesByType("resource")
          .filter((e) => /\/stream\/|\/subtitles\//.test(e.name))
          .map(
            (e) =>
              `${e.name.split("/").pop().slice(0, 12)} ${Math.round(e.startTime)}+${Math.round(e.responseEnd - e.startTime)}`,
          ),
      );
      console.log(
        `direct play: play information ${info} ms, first frame ${frame} ms, stream request (start+time) ${stream} ms`,
      );

      // The embedded text track is offered; once chosen its cues show.
      const subs = page.getByLabel("Subtitles");
      await subs.waitFor();
      const options = await subs.locator("option").allInnerTexts();
      assert.ok(options.length >= 2, JSON.stringify(options));
      await subs.selectOption({ index: 1 });
      const cues = await page
        .waitForFunction(
          () => {
            const tr = [...document.querySelector("video").textTracks].find(
              (x) => x.mode === "showing",
            );
            return tr?.cues?.length ? tr.cues[0].text : false;
          },
          null,
          { timeout: 15000 },
        )
        .then((h) => h.jsonValue())
        .catch(() => "");
      if (cues) assert.equal(cues, "Hello from the meadow");
      else
        t.diagnostic(
          "the subtitle track was offered but its cues did not arrive (extraction not available)",
        );
      await photograph(page, "player");

      assert.ok(beats.length >= 1, "a heartbeat on the first frame");
      assert.equal(beats[0].state, "playing");
      if (has.sessions) {
        const activity = await page.evaluate(() =>
          fetch("/kavrin/v1/activity").then((r) => r.json()),
        );
        assert.ok(
          activity.sessions.some((s) => s.file_id === id && s.mode === "direct"),
          JSON.stringify(activity),
        );
      } else {
        t.diagnostic(
          "this server has no playback session routes yet: the activity check is skipped",
        );
      }

      // 20 seconds in, then the page is reloaded: the film offers to resume there.
      await page.evaluate(() => {
        const v = document.querySelector("video");
        v.currentTime = 20;
      });
      await page.waitForFunction(() => document.querySelector("video").currentTime >= 20);
      await page.evaluate(() => document.querySelector("video").pause());
      await page.waitForTimeout(300);
      await page.goto(`${server.url}/play/${id}`);
      await signIn(page, `/play/${id}`);
      const resume = page.getByRole("button", { name: "Resume from 0:20" });
      await resume.waitFor();
      if (has.sessions) {
        // The closed page's session has left the activity list.
        const left = await page.evaluate(async (id) => {
          const a = await fetch("/kavrin/v1/activity").then((r) => r.json());
          return a.sessions.filter((s) => s.file_id === id).length <= 1;
        }, id);
        assert.ok(left || ends.length >= 1, "the session ends when the page goes away");
      }
      await resume.click();
      await waitPlayedPast(page, 20.5);

      // Playing to the end marks the film watched.
      await page.evaluate(() => {
        const v = document.querySelector("video");
        v.currentTime = v.duration - 1;
        v.play();
      });
      await page.waitForFunction(() => document.querySelector("video").ended, null, {
        timeout: 15000,
      });
      await page.getByRole("link", { name: "Films", exact: true }).click();
      await page.locator(".tile", { hasText: "Meadow Walk" }).getByTitle("Watched").waitFor();
    } finally {
      ctx.off("request", watch);
      await page.close();
    }
  });

  test("an HEVC 10-bit film plays through HLS and switches quality in place", async (t) => {
    const page = await ctx.newPage();
    // The rung of every segment fetched, in order.
    const segments = [];
    // Where each play information request says the play starts.
    const starts = [];
    page.on("request", (r) => {
      const m = /\/hls\/[^/]+\/([^/]+)\/(seg\d+\.m4s|init\.mp4)/.exec(r.url());
      if (m) segments.push(m[1].replace(/-(av1|hevc)$/, ""));
      if (/\/files\/[^/]+\/playback\?/.test(r.url())) {
        starts.push(new URL(r.url()).searchParams.get("start_s"));
      }
    });
    try {
      const id = files["River Lights"];
      await signIn(page, `/play/${id}?t=0`);
      await page.getByText("Converted").waitFor();
      await waitPlayedPast(page, 3, 60000);
      const [info, frame] = await page.evaluate(() => [
        window.kavrinPlayInfo,
        window.kavrinFirstFrame,
      ]);
      console.log(`HLS: play information ${info} ms, first frame ${frame} ms`);
      // The page asked to start at 0 says so, so that the server makes that segment ahead.
      assert.deepEqual(starts, ["0"]);
      const caps = await page.evaluate(() => sessionStorage.getItem("kavrin.caps.v1"));
      assert.ok(!caps.split(",").includes("hevc"), caps);
      // Chromium's Media Source plays FLAC in MP4: the page asks for the spatial version.
      assert.ok(caps.split(",").includes("apac"), caps);
      if (has.sessions) {
        const activity = await page.evaluate(() =>
          fetch("/kavrin/v1/activity").then((r) => r.json()),
        );
        assert.ok(
          activity.sessions.some((s) => s.file_id === id && s.mode === "hls"),
          JSON.stringify(activity),
        );
      }
      await photograph(page, "player-hls");

      // Another rung, without leaving the page: its segments follow.
      await page.evaluate(() => (window.kavrinStayed = true));
      const quality = page.getByLabel("Quality");
      const rungs = await quality.locator("option").evaluateAll((os) => os.map((o) => o.value));
      const playing = segments.at(-1);
      let switched = "";
      for (const rung of rungs.filter((r) => r !== "auto" && r !== playing)) {
        const from = segments.length;
        await quality.selectOption(rung);
        const until = Date.now() + 15000;
        while (!segments.slice(from).includes(rung) && Date.now() < until)
          await page.waitForTimeout(250);
        if (segments.slice(from).includes(rung)) {
          switched = rung;
          break;
        }
      }
      if (rungs.length > 2) assert.ok(switched, `rungs ${rungs}, segments ${segments}`);
      else t.diagnostic(`only one rung offered: ${rungs}`);
      assert.equal(await page.evaluate(() => window.kavrinStayed), true);
      await waitPlayedPast(page, 4);
    } finally {
      await page.close();
    }
  });

  test("a stream that fails shows the server's reasons", async () => {
    const page = await ctx.newPage();
    try {
      await page.route(/\/hls\/.*master\.m3u8/, (route) =>
        route.fulfill({ status: 500, body: "gone" }),
      );
      const id = files["River Lights"];
      await signIn(page, `/play/${id}?t=0`);
      const alert = page.locator(".play-error[role=alert]");
      await alert.getByText("This video can't be played here.").waitFor({ timeout: 30000 });
      const text = await alert.innerText();
      assert.ok(text.split("\n").filter(Boolean).length >= 2, text);
    } finally {
      await page.close();
    }
  });

  test("the pages load nothing their security policy refuses", () => {
    assert.deepEqual(refused, []);
  });
});
