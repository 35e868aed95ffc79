// A household moving from a Plex server, in Chromium against a real `kavrin serve` on its
// defaults: the server signs in to a Plex stand-in with a PIN, two home users are imported into
// two profiles, whose Home shows Continue Watching and whose films' page shows the watched mark;
// a second import changes nothing; and a stand-in failing mid-import (500s, a dropped
// connection, a revoked token) leaves what was applied as it was and says why.
//
// The stand-in answers the Plex account service's and the media server's requests as the server
// sends and reads them: PIN sign-in, the account, home users and switching, resources, identity,
// sections, paged items and history, accounts and single items.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { accessible, fitsPhone, household, missing, openAs, photograph } from "./harness.mjs";
import { indexedFiles, matchFilm, missingTools } from "./media.mjs";
import { makeFilm, makeSeries, matchSeries } from "./household-media.mjs";

const skip = (await missing()) || missingTools();
const password = "plex evening 5";
const limit = { timeout: 180000 };

const show = {
  id: "8b2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e11",
  season: "8b2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e12",
  tmdb: 9101,
  title: "Harbour Days",
  year: 2021,
  overview: "Boats come and go.",
  episodes: [
    { id: "8b2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e13", title: "Low Tide" },
    { id: "8b2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e14", title: "High Water" },
  ],
};
const film = {
  id: "8b2c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e21",
  tmdb: 9102,
  title: "Night Ferry",
  year: 2016,
  genres: ["Drama"],
  overview: "A crossing after dark.",
  rating: 6.9,
};

const tokens = {
  owner: "plex-owner-account",
  server: "plex-owner-server",
  kim: { account: "plex-kim-account", server: "plex-kim-server" },
  lee: { account: "plex-lee-account", server: "plex-lee-server" },
};

// The Plex stand-in. paths.episode1 is the episode's path on the Plex server's own computer;
// faults holds what fails or changes: "sections500", "historyDrop", "revoked", "historyEndless"
// (new plays on every page, without a total), "xml" (the media server answers XML, as Plex media
// servers do unless told otherwise).
function plexStandIn(paths) {
  const faults = new Set();
  const seen = [];
  let confirmed = false;
  const users = [
    { id: 1, uuid: "u-ada", title: "Ada", username: "ada", admin: true },
    { id: 22, uuid: "u-kim", title: "Kim", username: "kim", admin: false },
    { id: 23, uuid: "u-lee", title: "Lee", username: "lee", admin: false, pin: "2468" },
  ];
  const items = {
    1: [
      {
        ratingKey: "101",
        type: "movie",
        title: "Night Ferry",
        year: 2016,
        duration: 20000,
        Guid: [{ id: `tmdb://${film.tmdb}` }],
      },
      {
        ratingKey: "102",
        type: "movie",
        title: "Lost Lighthouse",
        year: 1999,
        guid: "com.plexapp.agents.imdb://tt0000042?lang=en",
      },
    ],
    2: [
      {
        ratingKey: "200",
        type: "show",
        title: "Harbour Days",
        Guid: [{ id: `tmdb://${show.tmdb}` }],
      },
    ],
    4: [
      {
        // Under a series key whose ids Plex does not give: only its path finds it here.
        ratingKey: "201",
        type: "episode",
        title: "Low Tide",
        grandparentTitle: "Harbour Days",
        grandparentRatingKey: "300",
        parentIndex: 1,
        index: 1,
        // Read when asked: the path is known once the files are indexed.
        get Media() {
          return [{ Part: [{ file: paths.episode1 }] }];
        },
      },
      {
        ratingKey: "202",
        type: "episode",
        title: "High Water",
        grandparentTitle: "Harbour Days",
        grandparentRatingKey: "200",
        parentIndex: 1,
        index: 2,
      },
    ],
  };
  // What each server token sees: Kim watched the film and is part way into episode 2; Lee
  // watched episode 1 (found by its path), is part way into the film, and watched a film that
  // is not here.
  // Recent, so that what is part way counts as being watched now.
  const now = Math.floor(Date.now() / 1000);
  const ago = (h) => now - h * 3600;
  const states = {
    // The owner watched the film; only the owner's own import brings that over.
    [tokens.server]: { 101: { viewCount: 1, lastViewedAt: ago(50) } },
    [tokens.kim.server]: {
      101: { viewCount: 1, lastViewedAt: ago(48) },
      202: { viewOffset: 9000, lastViewedAt: ago(47) },
    },
    [tokens.lee.server]: {
      201: { viewCount: 1, lastViewedAt: ago(30) },
      101: { viewCount: 1, viewOffset: 8000, lastViewedAt: ago(29) },
      102: { viewCount: 2 },
    },
  };
  const history = [
    {
      historyKey: "/status/sessions/history/1",
      ratingKey: "101",
      type: "movie",
      title: "Night Ferry",
      viewedAt: ago(48),
      accountID: 5022,
    },
    {
      historyKey: "/status/sessions/history/2",
      ratingKey: "201",
      type: "episode",
      title: "Low Tide",
      grandparentTitle: "Harbour Days",
      grandparentKey: "/library/metadata/200",
      parentIndex: 1,
      index: 1,
      viewedAt: ago(30),
      accountID: 5023,
    },
    // An item deleted from Plex, found by the unique title of its series.
    {
      historyKey: "/status/sessions/history/3",
      ratingKey: "999",
      type: "episode",
      title: "High Water",
      grandparentTitle: "Harbour Days",
      grandparentKey: "/library/metadata/998",
      parentIndex: 1,
      index: 2,
      viewedAt: ago(20),
      accountID: 5023,
    },
    {
      historyKey: "/status/sessions/history/4",
      ratingKey: "102",
      type: "movie",
      title: "Lost Lighthouse",
      viewedAt: ago(10),
      accountID: 5023,
    },
  ];
  const byKey = new Map([...items[1], ...items[2], ...items[4]].map((i) => [i.ratingKey, i]));
  const page = (all, q, total) => {
    const start = Number(q.get("X-Plex-Container-Start") ?? 0);
    const size = Number(q.get("X-Plex-Container-Size") ?? 50);
    const part = all.slice(start, start + size);
    const c = { size: part.length, Metadata: part };
    if (total) c.totalSize = all.length;
    return { MediaContainer: c };
  };
  const stamp = (item, token) => ({ ...item, ...(states[token]?.[item.ratingKey] ?? {}) });

  const srv = createServer((req, res) => {
    const u = new URL(req.url, "http://x");
    const token = req.headers["x-plex-token"] ?? "";
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({
        method: req.method,
        path: u.pathname,
        query: u.search,
        token,
        client: req.headers["x-plex-client-identifier"],
      });
      const json = (status, v) => {
        if (faults.has("xml") && v?.MediaContainer) {
          res.writeHead(status, { "Content-Type": "text/xml;charset=utf-8" });
          return res.end(
            '<?xml version="1.0" encoding="UTF-8"?>\n' + toXML("MediaContainer", v.MediaContainer),
          );
        }
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(v));
      };
      const p = u.pathname;
      if (faults.has("revoked") && (token === tokens.owner || token === tokens.server)) {
        res.writeHead(401, { "Content-Type": "text/html" });
        return res.end("<html><title>Unauthorized</title>\n<body>401 Unauthorized</body></html>");
      }
      // Plex's sign-in page: the user allows the PIN.
      if (p === "/auth") {
        confirmed = true;
        res.writeHead(200, { "Content-Type": "text/html" });
        return res.end("<!doctype html><title>Plex</title><p>Kavrin is now allowed.</p>");
      }
      if (p === "/api/v2/pins" && req.method === "POST") {
        return json(201, { id: 777, code: "K7QX2M", strong: body.includes("strong=true") });
      }
      if (p === "/api/v2/pins/777") {
        return json(200, { id: 777, code: "K7QX2M", authToken: confirmed ? tokens.owner : null });
      }
      if (p === "/api/v2/user") {
        if (token !== tokens.owner) return json(401, { error: "not signed in" });
        return json(200, {
          id: 1,
          uuid: "u-ada",
          username: "ada",
          email: "ada@example.test",
          title: "Ada",
        });
      }
      if (p === "/api/v2/home/users") {
        if (token !== tokens.owner) return json(401, {});
        return json(200, {
          users: users.map(({ pin, ...u }) => ({
            ...u,
            protected: !!pin,
            restricted: false,
            thumb: "",
          })),
        });
      }
      const sw = /^\/api\/v2\/home\/users\/([^/]+)\/switch$/.exec(p);
      if (sw && req.method === "POST") {
        const user = users.find((x) => x.uuid === sw[1]);
        const pin = new URLSearchParams(body).get("pin") ?? "";
        if (!user || token !== tokens.owner) return json(401, {});
        if ((user.pin ?? "") !== pin) return json(403, { error: "wrong PIN" });
        return json(201, { authToken: tokens[user.username].account });
      }
      if (p === "/api/v2/resources") {
        const access =
          token === tokens.owner
            ? tokens.server
            : token === tokens.kim.account
              ? tokens.kim.server
              : token === tokens.lee.account
                ? tokens.lee.server
                : "";
        if (!access) return json(401, {});
        return json(200, [
          { name: "Living room TV", clientIdentifier: "tv", provides: "player" },
          {
            name: "Attic",
            clientIdentifier: "attic-server",
            provides: "server",
            accessToken: access,
            owned: token === tokens.owner,
            connections: [
              { uri: "http://127.0.0.1:9", local: false, relay: false },
              { uri: `http://127.0.0.1:${srv.address().port}`, local: true, relay: false },
              { uri: "http://relay.invalid", local: false, relay: true },
            ],
          },
        ]);
      }
      // The media server.
      if (![tokens.server, tokens.kim.server, tokens.lee.server].includes(token))
        return json(401, {});
      if (p === "/identity")
        return json(200, { MediaContainer: { machineIdentifier: "attic-server" } });
      if (p === "/library/sections") {
        return json(200, {
          MediaContainer: {
            Directory: [
              { key: "1", type: "movie", title: "Films" },
              { key: "2", type: "show", title: "TV" },
            ],
          },
        });
      }
      const all = /^\/library\/sections\/(\d)\/all$/.exec(p);
      if (all) {
        if (faults.has("sections500")) return json(500, { error: "database is locked" });
        const type = Number(u.searchParams.get("type"));
        const list =
          (all[1] === "1" && type === 1) || (all[1] === "2" && (type === 2 || type === 4))
            ? items[type]
            : [];
        return json(
          200,
          page(
            list.map((i) => stamp(i, token)),
            u.searchParams,
            true,
          ),
        );
      }
      if (p === "/accounts") {
        return json(200, {
          MediaContainer: {
            Account: [
              { id: 1, name: "ada" },
              { id: 5022, name: "kim" },
              { id: 5023, name: "lee" },
            ],
          },
        });
      }
      if (p === "/status/sessions/history/all") {
        if (faults.has("historyDrop")) return req.socket.destroy();
        if (faults.has("historyEndless")) {
          const start = Number(u.searchParams.get("X-Plex-Container-Start") ?? 0);
          const size = Number(u.searchParams.get("X-Plex-Container-Size") ?? 50);
          const Metadata = Array.from({ length: size }, (_, i) => ({
            historyKey: `/status/sessions/history/endless-${start + i}`,
            ratingKey: "101",
            type: "movie",
            title: "Night Ferry",
            viewedAt: 1000 + start + i,
            accountID: Number(u.searchParams.get("accountID")),
          }));
          // Slowly, so that there is time to stop it.
          return setTimeout(() => json(200, { MediaContainer: { size, Metadata } }), 150);
        }
        const account = Number(u.searchParams.get("accountID"));
        return json(
          200,
          page(
            history.filter((h) => h.accountID === account),
            u.searchParams,
            false,
          ),
        );
      }
      const md = /^\/library\/metadata\/(.+)$/.exec(p);
      if (md) {
        const item = byKey.get(decodeURIComponent(md[1]));
        if (!item) return json(404, { error: "404 not found" });
        return json(200, { MediaContainer: { size: 1, Metadata: [stamp(item, token)] } });
      }
      json(404, {});
    });
  });
  return new Promise((resolve) =>
    srv.listen(0, "127.0.0.1", () =>
      resolve({
        url: `http://127.0.0.1:${srv.address().port}`,
        faults,
        seen,
        stop: () =>
          new Promise((r) => {
            srv.closeAllConnections?.();
            srv.close(r);
          }),
      }),
    ),
  );
}

// A media server's XML: a container's members are attributes, its lists child elements; films
// and episodes are "Video" elements and series "Directory" ones, as Plex writes them.
function toXML(name, v) {
  const esc = (x) =>
    String(x).replaceAll("&", "&amp;").replaceAll('"', "&quot;").replaceAll("<", "&lt;");
  let attrs = "";
  let children = "";
  for (const [k, x] of Object.entries(v)) {
    if (Array.isArray(x)) {
      for (const c of x) {
        const tag = k === "Metadata" ? (c.type === "show" ? "Directory" : "Video") : k;
        children += toXML(tag, c);
      }
    } else if (x !== null && x !== undefined) {
      attrs += ` ${k}="${esc(x)}"`;
    }
  }
  return children ? `<${name}${attrs}>${children}</${name}>` : `<${name}${attrs}/>`;
}

function sql(db, text) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, text]).toString().trim();
}

describe("importing a household's Plex watch history", { skip: skip || false }, () => {
  let server;
  let ctx;
  let close;
  let plex;
  let db;
  let errors = [];
  // The stand-in is started before the server, which reads its address from the environment;
  // the episode's path on the Plex computer is known once the files are indexed.
  const paths = { episode1: "" };

  before(async () => {
    plex = await plexStandIn(paths);
    let dirs;
    ({ server, ctx, close } = await household({
      env: { KAVRIN_PLEX_URL: plex.url, KAVRIN_PLEX_SIGNIN_URL: plex.url },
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
    db = join(server.dataDir, "kavrin.db");
    const indexed = await indexedFiles(db, 3, 120000, { settled: true });
    matchFilm(
      db,
      indexed.find((f) => f.path.includes("Night Ferry")),
      film,
    );
    const episodes = [1, 2].map((e) => indexed.find((f) => f.path.includes(`S01E0${e}`)));
    matchSeries(db, show, episodes);
    // Plex keeps the same files on a Windows computer, under folders of its own: only the
    // series' folder, its season folder and the file name are the same.
    paths.episode1 = "E:\\Plex Media\\TV\\" + episodes[0].path.split("/").slice(-3).join("\\");
  });
  after(async () => {
    if (errors.length) console.log(errors.join("\n"));
    await ctx?.close().catch(() => {});
    await close?.();
    await plex?.stop();
  });

  const plays = () => Number(sql(db, "select count(*) from plays"));
  const progressRows = () => Number(sql(db, "select count(*) from watch_progress"));

  test("two home users imported into two profiles, and the import run again", limit, async () => {
    const page = await ctx.newPage();
    try {
      await openAs(page, "/admin/plex", {
        password,
        ready: page.getByRole("heading", { name: "Import from Plex" }),
      });
      await page.getByRole("button", { name: "Sign in with Plex" }).click();
      // The code, large, with the address to enter it at.
      const code = page.getByTestId("plex-code");
      await code.waitFor().catch(async (e) => {
        console.log("PAGE:", await page.evaluate(() => document.body.innerText));
        throw e;
      });
      assert.equal(await code.textContent(), "K7QX2M");
      const size = await code.evaluate((el) => parseFloat(getComputedStyle(el).fontSize));
      assert.ok(size >= 32, `the code is ${size} px`);
      await accessible(page, "plex sign-in");
      await photograph(page, "admin-plex-pin");
      const [signInPage] = await Promise.all([
        ctx.waitForEvent("page"),
        page.getByRole("link", { name: plex.url }).click(),
      ]);
      await signInPage.getByText("Kavrin is now allowed.").waitFor();
      await signInPage.close();
      await page.getByTestId("plex-account").getByText("ada").waitFor({ timeout: 20000 });

      // The client identifier is the server's own, the same on every request; the tokens are in
      // no reply.
      // (The browser's own visit to the sign-in page and its icon are not the server's.)
      const ids = new Set(
        plex.seen.filter((s) => !["/auth", "/favicon.ico"].includes(s.path)).map((s) => s.client),
      );
      assert.equal(ids.size, 1, [...ids].join(", "));
      assert.match([...ids][0], /^kavrin-[0-9a-f]{16}$/);
      const view = await page.evaluate(async () => {
        const who = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}");
        const r = await fetch("/kavrin/v1/plex", {
          headers: { "X-Kavrin-User": who.id ?? "", "X-Kavrin-Profile-Token": who.token ?? "" },
        });
        return r.text();
      });
      for (const t of [tokens.owner, tokens.server])
        assert.ok(!view.includes(t), "a token in the reply");
      // The tab Plex sends back finishes the same sign-in after this one did: it succeeds too.
      const again = await page.evaluate(async () => {
        const who = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}");
        const r = await fetch("/kavrin/v1/plex/auth/finish", {
          method: "POST",
          headers: {
            "Content-Type": "application/json",
            "X-Kavrin-User": who.id ?? "",
            "X-Kavrin-Profile-Token": who.token ?? "",
          },
          body: JSON.stringify({ pin_id: 777 }),
        });
        return { status: r.status, connected: r.ok && (await r.json()).connected };
      });
      assert.deepEqual(again, { status: 200, connected: true });
      assert.equal(
        sql(db, `select count(*) from plex_accounts where token = '${tokens.owner}'`),
        "0",
      );

      // Kim and Lee (whose Plex PIN is asked), each into a new profile of their own.
      const users = page.getByRole("table", { name: "Home users" });
      await users.getByRole("row", { name: /Kim/ }).getByText("a new profile “Kim”").waitFor();
      await page.getByLabel("Import Kim").check();
      await page.getByLabel("Import Lee").check();
      await page.getByLabel("Plex PIN of Lee").fill("2468");
      await page.getByRole("button", { name: "Import", exact: true }).click();
      const status = page.getByTestId("plex-status");
      await status.getByText(/Imported from Attic/).waitFor({ timeout: 60000 });
      const result = page.getByRole("table", { name: "Import result" });
      const kim = result.getByRole("row", { name: /^Kim/ });
      const lee = result.getByRole("row", { name: /^Lee/ });
      // User, profile, watched, in progress, cleared, plays, unmatched, kept.
      assert.deepEqual(await kim.getByRole("cell").allTextContents(), [
        "Kim",
        "Kim",
        "1",
        "1",
        "0",
        "1",
        "0",
        "0",
      ]);
      assert.deepEqual(await lee.getByRole("cell").allTextContents(), [
        "Lee",
        "Lee",
        "1",
        "1",
        "0",
        "3",
        "1",
        "0",
      ]);
      await result.getByText("Not found here for Lee (1)").click();
      await result.getByText("Lost Lighthouse — 1999 (imdb tt0000042)").waitFor();
      // With why it was not found.
      await result.getByText(/^by ids: .*; by path: Plex gave no file path$/).waitFor();
      await accessible(page, "plex result");
      await fitsPhone(page, "plex result");
      await photograph(page, "admin-plex-result", { fullPage: true });

      // Once more: nothing is added twice, and what the profiles have is kept.
      const before = { plays: plays(), progress: progressRows() };
      assert.equal(before.plays, 4);
      await page.getByRole("button", { name: "Import again" }).click();
      await status
        .getByText(/Importing/)
        .waitFor()
        .catch(() => {});
      await status.getByText(/Imported from Attic/).waitFor({ timeout: 60000 });
      assert.deepEqual(await kim.getByRole("cell").allTextContents(), [
        "Kim",
        "Kim",
        "0",
        "0",
        "0",
        "1",
        "0",
        "2",
      ]);
      assert.deepEqual({ plays: plays(), progress: progressRows() }, before);
    } finally {
      await page.close();
    }
  });

  test("the imported profiles see Continue Watching and watched marks", limit, async () => {
    const page = await ctx.newPage();
    try {
      await page.goto(server.url + "/");
      for (const [profile, resumes, watched] of [
        ["Kim", "Harbour Days", "Night Ferry"],
        ["Lee", "Night Ferry", null],
      ]) {
        await page.evaluate(() => sessionStorage.clear());
        await openAs(page, "/", {
          password,
          profile,
          ready: page.getByRole("region", { name: "Continue Watching" }),
        });
        const row = page.getByRole("region", { name: "Continue Watching" });
        await row.locator(".card-item", { hasText: resumes }).locator(".bar-progress").waitFor();
        await photograph(page, `plex-home-${profile.toLowerCase()}`);
        if (watched) {
          await page.goto(`${server.url}/movies`);
          const card = page.getByRole("link", { name: new RegExp(watched) }).first();
          await card.locator('.badge[title="Watched"]').waitFor();
        }
      }
    } finally {
      await page.close();
    }
  });

  test("a stand-in failing mid-import leaves what was applied and says why", limit, async () => {
    const page = await ctx.newPage();
    try {
      await page.goto(server.url + "/");
      await page.evaluate(() => sessionStorage.clear());
      await openAs(page, "/admin/plex", { password, ready: page.getByTestId("plex-account") });
      const status = page.getByTestId("plex-status");
      const before = { plays: plays(), progress: progressRows() };
      const run = async () => {
        await page.getByLabel("Import Kim").check();
        await page.getByLabel("Import Lee").check();
        await page.getByLabel("Plex PIN of Lee").fill("2468");
        await page.getByRole("button", { name: "Import again" }).click();
        await page.waitForFunction(
          () =>
            !document
              .querySelector('[data-testid="plex-status"]')
              ?.textContent?.includes("Importing"),
          null,
          { timeout: 60000 },
        );
      };

      // A dropped connection in the watch history: the user's report says so, the run ends.
      plex.faults.add("historyDrop");
      await run();
      await status.getByText(/Imported from Attic/).waitFor();
      await page
        .getByRole("table", { name: "Import result" })
        .getByText(/Kim: watch history: /)
        .waitFor();
      plex.faults.clear();

      // 500s while the libraries are read: the run stops and says what Plex answered.
      plex.faults.add("sections500");
      await run();
      await status
        .getByText(
          'The import stopped: plex 500 Internal Server Error: {"error":"database is locked"}',
        )
        .waitFor();
      plex.faults.clear();

      // A revoked token: the run stops with Plex's refusal.
      plex.faults.add("revoked");
      await run();
      await status
        .getByText(/The import stopped: plex 401 Unauthorized: <html><title>Unauthorized<\/title>/)
        .waitFor();
      await photograph(page, "admin-plex-failed");
      plex.faults.clear();

      // A media server that answers XML: read as its JSON, nothing is added twice.
      plex.faults.add("xml");
      await run();
      await status.getByText(/Imported from Attic/).waitFor();
      const kim = page
        .getByRole("table", { name: "Import result" })
        .getByRole("row", { name: /^Kim/ });
      assert.deepEqual(await kim.getByRole("cell").allTextContents(), [
        "Kim",
        "Kim",
        "0",
        "0",
        "0",
        "1",
        "0",
        "2",
      ]);
      assert.ok(plex.seen.some((x) => x.path === "/library/sections"));
      plex.faults.clear();

      // A history that never ends: the administrator stops the import from the page.
      plex.faults.add("historyEndless");
      await page.getByLabel("Import Kim").check();
      await page.getByRole("button", { name: "Import again" }).click();
      await status.getByText(/importing history for Kim/).waitFor({ timeout: 60000 });
      await page.getByRole("button", { name: "Stop the import" }).click();
      await status.getByText("The import was stopped before it ended.").waitFor({ timeout: 20000 });
      await photograph(page, "admin-plex-stopped");
      plex.faults.clear();

      // Nothing was lost or doubled on the way.
      assert.deepEqual({ plays: plays(), progress: progressRows() }, before);
      assert.equal(
        sql(
          db,
          "select count(*) from watch_progress p join users u on u.id = p.user_id where u.name = 'Kim'",
        ),
        "2",
      );
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
    }
  });
  test("a profile imports its own Plex account into itself", limit, async () => {
    const page = await ctx.newPage();
    try {
      await page.goto(server.url + "/");
      await page.evaluate(() => sessionStorage.clear());
      await openAs(page, "/admin/plex", { password, ready: page.getByTestId("plex-account") });
      await page.getByLabel("Only my own Plex account").check();
      await page.getByRole("button", { name: "Sign in with Plex" }).click();
      await page.getByTestId("plex-account").getByText("ada").waitFor({ timeout: 20000 });
      assert.equal(await page.getByRole("table", { name: "Home users" }).count(), 0);
      await page.getByRole("button", { name: "Import", exact: true }).click();
      const status = page.getByTestId("plex-status");
      await status.getByText(/Imported from Attic/).waitFor({ timeout: 60000 });
      const row = page
        .getByRole("table", { name: "Import result" })
        .getByRole("row", { name: /^Ada/ });
      assert.deepEqual(await row.getByRole("cell").allTextContents(), [
        "Ada",
        "Ada",
        "1",
        "0",
        "0",
        "0",
        "0",
        "0",
      ]);
      // The owner's profile now carries the Plex account, and its films show the watched mark.
      assert.equal(sql(db, "select count(*) from users where name = 'Ada' and plex_id = '1'"), "1");
      await page.goto(`${server.url}/movies`);
      await page
        .getByRole("link", { name: /Night Ferry/ })
        .first()
        .locator('.badge[title="Watched"]')
        .waitFor();
    } finally {
      await page.close();
    }
  });
});
