// What the Jobs and Farm pages say of the farm's workers, on one real `kavrin serve` with its
// defaults (the built-in farm and its local worker), in Debian's Chromium: the local worker takes
// work, a worker computer that stopped calling twenty minutes ago is offline, and one whose work
// folder is nearly full is passed over by the coordinator for disk pressure and says so. The two
// other computers are the coordinator's own records of them, written into its database as their
// heartbeats would have left them.
// Pages are photographed at the desktop and the phone size into SCREENSHOT_DIR.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fitsPhone, household, missing, openAs, photograph } from "./harness.mjs";

const skip = await missing();
const password = "quiet harbour 7";

const open = (page, path, ready) => openAs(page, path, { password, ready });

// A call of the media API from the page, with the page's device and profile.
async function call(page, method, path) {
  return page.evaluate(
    async ({ method, path }) => {
      const profile = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}") ?? {};
      const r = await fetch(`/kavrin/v1${path}`, {
        method,
        headers: {
          ...(profile.id ? { "X-Kavrin-User": profile.id } : {}),
          ...(profile.token ? { "X-Kavrin-Profile-Token": profile.token } : {}),
        },
      });
      const text = await r.text();
      return { status: r.status, json: text ? JSON.parse(text) : null };
    },
    { method, path },
  );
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

// A time as the coordinator stores it, minutes before now.
const stamp = (minutesAgo) =>
  new Date(Date.now() - minutesAgo * 60000).toISOString().replace(/\.\d+Z$/, "Z");

describe("the farm's workers as the pages tell them", { skip: skip || false }, () => {
  let server;
  let ctx;
  let close;
  let errors = [];

  before(async () => {
    ({ server, ctx, close } = await household({
      media: (root) => {
        // A folder the farm finds empty is one it cannot trust to be the share; a household's
        // holds something.
        const films = join(root, "media", "Films");
        mkdirSync(films, { recursive: true });
        writeFileSync(join(films, "notes.txt"), "films to buy\n");
        return films;
      },
      answers: (films) => ({
        name: "Den",
        owner: { name: "Ada", password },
        libraries: [{ name: "Films", kind: "movies", path: films.slice(1) }],
      }),
    }));
    errors = ctx.pageErrors;
  });
  after(async () => {
    if (errors.length) console.log(errors.join("\n"));
    await ctx?.close();
    await close?.();
  });

  test("an offline worker and one passed over for disk pressure say so", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/jobs");
      // The server's own farm worker has joined and is switched on.
      const local = await until(
        "the local farm worker",
        async () => {
          const r = await call(page, "GET", "/salverin/workers");
          return r.status === 200 && r.json.items.find((w) => w.enabled);
        },
        120000,
      );
      // Attic's worker last called twenty minutes ago; Garage's calls, with 1.5 GB free where it
      // works, under the two the built-in coordinator asks for.
      const db = join(server.dataDir, "salverin", "salverin.db");
      execFileSync("sqlite3", [
        "-cmd",
        ".timeout 10000",
        db,
        "insert into workers (id, hostname, last_seen_at, created_at, enabled, concurrency, " +
          "disk_free_bytes, disk_total_bytes) values " +
          `('attic-worker', 'Attic', '${stamp(20)}', '${stamp(600)}', 1, 2, 400000000000, ` +
          `500000000000), ('garage-worker', 'Garage', '${stamp(0)}', '${stamp(600)}', 1, 2, ` +
          "1500000000, 500000000000)",
      ]);
      // The coordinator's own verdict, in the list the pages read.
      const listed = await call(page, "GET", "/salverin/workers");
      assert.equal(listed.status, 200, JSON.stringify(listed.json));
      const verdict = (id) => listed.json.items.find((w) => w.id === id)?.availability;
      assert.ok(verdict("attic-worker").reasons.includes("offline"), JSON.stringify(listed.json));
      assert.deepEqual(verdict("garage-worker"), {
        status: "unavailable",
        reasons: ["disk_pressure"],
      });

      const work = page.getByTestId("farm-work");
      const state = (name) => work.locator(`tr[data-farm-slots="${name}"] td`).nth(2);
      await state("Attic").getByText("Offline, seen 20 min ago", { exact: true }).waitFor();
      await state("Garage")
        .getByText("Takes no work: too little free disk space (1.5 GB free), seen just now", {
          exact: true,
        })
        .waitFor();
      const name = local.display_name || local.hostname || local.id;
      await state(name).getByText("Takes work, seen just now", { exact: true }).waitFor();
      assert.equal(await work.getByText(/Takes work, seen 20 min ago/).count(), 0);
      await fitsPhone(page, "jobs-worker-states");
      await photograph(page, "farm-states-jobs", { fullPage: true });

      // The Farm page's list of conversion workers says the same.
      await open(page, "/admin/farm");
      const row = (name) => page.locator(`[data-farm-worker="${name}"]`);
      await row("Attic").getByText("Attic: offline, seen 20 min ago").waitFor({ timeout: 20000 });
      await row("Garage")
        .getByText("Garage: takes no work: too little free disk space (1.5 GB free)")
        .waitFor();
      await row(name).getByText(`${name}: takes conversion work`).waitFor();
      await photograph(page, "farm-states-farm", { fullPage: true });
    } finally {
      await page.close();
    }
  });

  test("no page threw", () => {
    assert.deepEqual(errors, []);
  });
});
