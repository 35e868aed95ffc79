// A household's server on its SQLite default moved into a real PostgreSQL database from
// Administration → Server → Database in Debian's Chromium, with its built-in farm following:
// the address check's sentences, a kill -9 in the middle of the copy that leaves SQLite in use
// and whole, then the move while a client keeps writing progress and the farm keeps working;
// afterwards every table of both stores is compared, the acknowledged writes are there, the
// server runs on PostgreSQL after its restart, and a second move is refused.
// Needs KAVRIN_TEST_PG_URL; the databases it makes are dropped when it ends.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, utimesSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fitsPhone, household, missing, openAs, photograph, waitSetUp } from "./harness.mjs";
import { indexedFiles, makeFilms, matchFilm, missingTools } from "./media.mjs";

const pgBase = process.env.KAVRIN_TEST_PG_URL ?? "";
const skip = (await missing()) || missingTools() || (pgBase ? "" : "KAVRIN_TEST_PG_URL is not set");
const password = "correct horse 42";
const tag = `kv_dbmove_e2e_${process.pid}`;
const fullDb = `${tag}_full`;
const targetDb = `${tag}_target`;

function pgURL(db) {
  const u = new URL(pgBase);
  u.pathname = `/${db}`;
  return u.toString();
}
function psql(db, text) {
  return execFileSync("psql", ["-XAtq", "-v", "ON_ERROR_STOP=1", "-d", pgURL(db), "-c", text])
    .toString()
    .trim();
}
function lite(file, text) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 10000", file, text]).toString().trim();
}
// Row counts of every table of an SQLite file, but for SQLite's own title and name search indexes
// (its full-text tables), which PostgreSQL keeps as indexes of the titles' and credits' tables.
function liteCounts(file) {
  const names = lite(
    file,
    "select name from sqlite_master where type = 'table' and name not like 'sqlite_%' " +
      "and name <> 'schema_migrations' and name not like 'title_search%' " +
      "and name not like 'people_search%' order by name",
  ).split("\n");
  const out = {};
  for (const n of names) out[n] = Number(lite(file, `select count(*) from "${n}"`));
  return out;
}
function pgCount(schema, table) {
  return Number(psql(targetDb, `select count(*) from "${schema}"."${table}"`));
}

const open = (page, path) => openAs(page, path, { password });

// A call of the media API from the page, with the page's device and profile.
async function call(page, method, path, body) {
  return page.evaluate(
    async ({ method, path, body }) => {
      const profile = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}") ?? {};
      try {
        const r = await fetch(`/kavrin/v1${path}`, {
          method,
          headers: {
            ...(body === undefined ? {} : { "Content-Type": "application/json" }),
            ...(profile.id ? { "X-Kavrin-User": profile.id } : {}),
            ...(profile.token ? { "X-Kavrin-Profile-Token": profile.token } : {}),
          },
          body: body === undefined ? undefined : JSON.stringify(body),
        });
        const text = await r.text();
        let json = null;
        try {
          json = text ? JSON.parse(text) : null;
        } catch {
          json = text;
        }
        return { status: r.status, json };
      } catch (e) {
        return { status: 0, json: String(e) };
      }
    },
    { method, path, body },
  );
}

async function until(what, f, timeoutMs) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) assert.fail(`${what}: not within ${timeoutMs / 1000} s`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

describe("moving a live server to PostgreSQL", { skip: skip || false }, () => {
  let server;
  let ctx;
  let close;
  let films;
  let file;
  let kavrinDb;
  let farmDb;

  before(async () => {
    for (const db of [fullDb, targetDb]) psql("postgres", `create database ${db}`);
    psql(fullDb, "create table kept (note text); insert into kept values ('already here')");
    ({ server, ctx, close } = await household({
      media: (root) => {
        films = join(root, "media", "Films");
        makeFilms(films);
        const long = new Date(Date.now() - 3600 * 1000);
        for (const f of readdirSync(films)) utimesSync(join(films, f), long, long);
      },
      answers: () => ({
        name: "Den",
        owner: { name: "Ada", password },
        libraries: [{ name: "Films", kind: "movies", path: films.slice(1) }],
      }),
    }));
    kavrinDb = join(server.dataDir, "kavrin.db");
    farmDb = join(server.dataDir, "salverin", "salverin.db");
    const files = await indexedFiles(kavrinDb, 2, 120000);
    file = files[0];
    matchFilm(kavrinDb, file, {
      id: "5b7f3c1e-0a6d-4c4e-9b0e-1f2a3b4c5d6e",
      tmdb: 901,
      title: "Meadow Walk",
      year: 2012,
      genres: ["Drama"],
      overview: "A walk.",
      rating: 7,
    });
  });
  after(async () => {
    if (ctx?.pageErrors.length) console.log(ctx.pageErrors.join("\n"));
    await ctx?.close();
    await close?.();
    for (const db of [fullDb, targetDb]) {
      try {
        psql("postgres", `drop database if exists ${db} with (force)`);
      } catch (e) {
        console.log(`drop ${db}: ${e.message}`);
      }
    }
  });

  test("the Database page shows SQLite and says what is wrong with an address", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/server");
      const tile = page.getByRole("group", { name: "Database" });
      await tile.getByTestId("db-engine").getByText("SQLite").waitFor();
      await tile.getByText(kavrinDb).waitFor();
      const address = tile.getByLabel("PostgreSQL address");
      const alert = tile.getByRole("alert");
      for (const [url, sentence] of [
        ["mysql://den/kavrin", /^Enter a postgres:\/\/ connection URL\.$/],
        ["postgres://postgres@127.0.0.1:1/none?sslmode=disable", /^Couldn't connect: .+/],
        [pgURL(fullDb), /^That database already has data in it; choose an empty one\.$/],
      ]) {
        await address.fill(url);
        await tile.getByRole("button", { name: "Check address" }).click();
        await until("the sentence", async () => sentence.test(await alert.innerText()), 20000);
        assert.ok(await tile.getByRole("button", { name: "Move to PostgreSQL" }).isDisabled());
      }
      await fitsPhone(page, "the Database page");
      await photograph(page, "database-check", { fullPage: true });
      // A move into it is refused the same way, and nothing changes.
      const refused = await call(page, "POST", "/settings/database/move", { url: pgURL(fullDb) });
      assert.equal(refused.status, 422);
      assert.equal(
        refused.json.error.message,
        "that database already has data in it; choose an empty one",
      );
      const bad = await call(page, "POST", "/settings/database/move", {});
      assert.equal(bad.status, 400);
      assert.equal(bad.json.trim(), "url is required");
      const env = (await call(page, "GET", "/settings")).json.environment;
      assert.equal(env.database_kind, "sqlite");
      assert.equal(env.database_movable, true);
      assert.equal(psql(fullDb, "select note from kept"), "already here");
    } finally {
      await page.close();
    }
  });

  test("a kill -9 in the middle of the copy leaves the SQLite database in use and whole", async () => {
    // Enough history that the copy takes a moment.
    lite(
      kavrinDb,
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 500000) " +
        "insert into plays (id, kind, title, started_at, watched_s) " +
        "select 'play-' || i, 'movie', 'Meadow Walk', 1600000000000000000 + i, i from n",
    );
    const before = liteCounts(kavrinDb);
    const page = await ctx.newPage();
    await open(page, "/admin/server");
    // The move's request dies with the server.
    let answered = null;
    const moving = call(page, "POST", "/settings/database/move", { url: pgURL(targetDb) }).then(
      (r) => (answered = r),
    );
    await until(
      "the copy writing into PostgreSQL",
      () =>
        assert.equal(answered, null, `the move answered first: ${JSON.stringify(answered)}`) ||
        Number(
          psql(
            "postgres",
            `select count(*) from pg_stat_activity where datname = '${targetDb}' ` +
              "and state = 'active' and query ilike 'copy %'",
          ),
        ) > 0,
      60000,
    );
    await server.restart(async () => {}, { signal: "SIGKILL" });
    await moving.catch(() => {});
    await page.close().catch(() => {});
    assert.equal(existsSync(join(server.dataDir, "database.json")), false);
    assert.equal(lite(kavrinDb, "pragma integrity_check"), "ok");
    const after = liteCounts(kavrinDb);
    for (const t of ["users", "movies", "media_files", "libraries", "plays", "settings"]) {
      assert.equal(after[t], before[t], `${t} after the kill`);
    }
    // Nothing of the copy was committed.
    const copied = Number(
      psql(
        targetDb,
        "select count(*) from information_schema.tables where table_schema = 'public' " +
          "and table_name = 'plays'",
      ),
    );
    if (copied) assert.equal(pgCount("public", "plays"), 0);
    const again = await ctx.newPage();
    try {
      await open(again, "/admin/server");
      const env = (await call(again, "GET", "/settings")).json.environment;
      assert.equal(env.database_kind, "sqlite");
    } finally {
      await again.close();
    }
  });

  test("the move runs while a client writes progress, and both stores arrive whole", async () => {
    const page = await ctx.newPage();
    const writer = await ctx.newPage();
    try {
      await open(writer, "/admin/server");
      await open(page, "/admin/server");
      const tile = page.getByRole("group", { name: "Database" });
      await tile.getByLabel("PostgreSQL address").fill(pgURL(targetDb));
      await tile.getByRole("button", { name: "Check address" }).click();
      await tile.getByText(/PostgreSQL .* answers, and the database is empty/).waitFor();

      // The farm has work of its own for the films (its worker claims the steps as they come).
      await until(
        "the farm's steps for the films",
        () => Number(lite(farmDb, "select count(*) from tasks")) > 0,
        120000,
      );

      // The client writes its position every few milliseconds until the move has answered.
      let writing = true;
      let acked = 0;
      let held = 0;
      const writes = (async () => {
        for (let i = 1; writing; i++) {
          const started = Date.now();
          const r = await call(writer, "PUT", `/files/${file.id}/progress`, {
            position_s: i,
            duration_s: 100000,
          });
          if (r.status === 204 || r.status === 200) {
            acked = i;
            held = Math.max(held, Date.now() - started);
          }
          await new Promise((r) => setTimeout(r, 20));
        }
      })();
      const runBefore = (await call(page, "GET", "/status")).json?.instance;
      assert.ok(runBefore, "the server names its run");
      const reply = page.waitForResponse((r) => r.url().endsWith("/settings/database/move"), {
        timeout: 300000,
      });
      await tile.getByRole("button", { name: "Move to PostgreSQL" }).click();
      await tile.getByText("Copying the database to PostgreSQL…").waitFor();
      const moved = await (await reply).json();
      const beforeRestart = acked;
      writing = false;
      await writes;
      assert.ok(beforeRestart > 0, "progress was acknowledged around the move");
      console.log(`writes acknowledged: ${acked}; the longest held ${held} ms`);

      assert.equal(moved.database.kind, "postgres");
      assert.equal(moved.salverin?.moved, true, JSON.stringify(moved.salverin));
      assert.equal(moved.restarting, true);
      await tile
        .getByRole("status", { name: "Move result" })
        .getByText(/Moved [\d,]+ rows/)
        .waitFor({
          timeout: 120000,
        });
      // The page says the server restarted only once it answers again: by then the farm runs on
      // its moved data, which it opens only at the restart.
      await tile.getByText("Kavrin restarted to use it.", { exact: false }).waitFor({
        timeout: 120000,
      });
      // ... and the run that answers is a new one, not the old one shutting down.
      const runAfter = (await call(page, "GET", "/status")).json?.instance;
      assert.ok(runAfter && runAfter !== runBefore, `the run after the restart: ${runAfter}`);
      const restarted = await call(page, "GET", "/settings");
      assert.equal(restarted.status, 200);
      assert.equal(restarted.json.environment.salverin_database?.kind, "postgres");
      await waitSetUp(server, 120000);
      await photograph(page, "database-moved", { fullPage: true });

      // Each table: the frozen SQLite file and the rows the move reported agree exactly, and
      // PostgreSQL holds at least as many (the servers have gone on writing there), but for
      // the work queues, whose rows their work consumes.
      const consumed = new Set([
        "marker_tasks",
        "job_dispatches",
        "jobs",
        "job_state",
        "recommendation_snapshots",
        "play_sessions",
        "stream_samples",
        "worker_samples",
        "metadata_cache",
      ]);
      const compare = (file, schema, tables, label) => {
        const counts = liteCounts(file);
        const reported = Object.fromEntries(tables.map((t) => [t.name, t.rows]));
        const short = [];
        for (const [name, n] of Object.entries(counts)) {
          assert.equal(reported[name], n, `${label} ${name}: reported against SQLite`);
          const there = pgCount(schema, name);
          if (there < n && !consumed.has(name)) short.push(`${name} ${there} < ${n}`);
        }
        assert.deepEqual(short, [], `${label}: ${short.join(", ")}`);
      };
      compare(kavrinDb, "public", moved.tables, "server");
      compare(farmDb, "salverin", moved.salverin.tables, "farm");
      assert.equal(pgCount("public", "plays"), 500000);
      const farmTasks = moved.salverin.tables.find((t) => t.name === "tasks")?.rows ?? 0;
      assert.ok(farmTasks > 0, "the farm's steps moved with it");
      console.log(`farm steps moved: ${farmTasks}`);
      // The last acknowledged position is the one PostgreSQL keeps.
      const kept = Number(
        psql(targetDb, `select position_s from watch_progress where file_id = '${file.id}'`),
      );
      assert.equal(kept, acked);

      // The server came back on PostgreSQL, its farm too; a second move is refused.
      const saved = JSON.parse(readFileSync(join(server.dataDir, "database.json"), "utf8"));
      assert.equal(JSON.stringify(saved).includes(targetDb), true);
      await open(writer, "/admin/server");
      const env = (await call(writer, "GET", "/settings")).json.environment;
      assert.equal(env.database_kind, "postgres");
      assert.equal(env.database_movable, false);
      assert.equal(env.salverin_database?.kind, "postgres");
      await writer
        .getByRole("group", { name: "Database" })
        .getByTestId("db-engine")
        .getByText("PostgreSQL")
        .waitFor();
      const again = await call(writer, "POST", "/settings/database/move", { url: pgURL(fullDb) });
      assert.equal(again.status, 422);
      assert.equal(again.json.error.message, "this server's database can't be moved from here");
      const follow = await call(writer, "POST", "/settings/database/salverin");
      assert.equal(follow.status, 422);
      assert.equal(follow.json.error.message, "Salverin's data is already where it should be");
      // New writes land in PostgreSQL.
      const r = await call(writer, "PUT", `/files/${file.id}/progress`, {
        position_s: acked + 1000,
        duration_s: 100000,
      });
      assert.ok(r.status < 300, JSON.stringify(r));
      assert.equal(
        Number(
          psql(targetDb, `select position_s from watch_progress where file_id = '${file.id}'`),
        ),
        acked + 1000,
      );
    } finally {
      await page.close();
      await writer.close();
    }
  });
});
