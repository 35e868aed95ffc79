// Every administration page saved unchanged leaves the settings as they were, byte for byte: a
// household's settings (a guide lineup, tuners, recording margins, a TMDB key, every section
// moved off its defaults where it has a member to move) are stored through the API, then each
// page is opened and each of its save buttons pressed without touching a field.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { household, missing, openAs } from "./harness.mjs";

const skip = await missing();
const password = "steady lantern 4";
const limit = { timeout: 240000 };

// The API from the page, as the owner's profile the page holds.
function call(page, method, path, body) {
  return page.evaluate(
    async ({ method, path, body }) => {
      const who = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}");
      const r = await fetch("/kavrin/v1" + path, {
        method,
        headers: {
          "Content-Type": "application/json",
          "X-Kavrin-User": who.id ?? "",
          "X-Kavrin-Profile-Token": who.token ?? "",
        },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      return { status: r.status, text: await r.text() };
    },
    { method, path, body },
  );
}

// What the settings hold: the stored values and the server's own settings, as the server
// writes them.
async function stored(page) {
  const s = await call(page, "GET", "/settings");
  assert.equal(s.status, 200, s.text);
  const server = await call(page, "GET", "/settings/server");
  assert.equal(server.status, 200, server.text);
  const values = JSON.stringify(JSON.parse(s.text).values);
  return { values, env: JSON.stringify(JSON.parse(s.text).environment), server: server.text };
}

// Sets every leaf of the settings document off its default where a value of the same kind is
// accepted, one member at a time (a member the server refuses keeps its default).
async function moveOffDefaults(page) {
  const doc = JSON.parse((await call(page, "GET", "/settings")).text).values;
  for (const [section, members] of Object.entries(doc)) {
    if (typeof members !== "object" || members === null || Array.isArray(members)) continue;
    for (const [key, v] of Object.entries(members)) {
      let moved;
      if (typeof v === "boolean") moved = !v;
      else if (typeof v === "number") moved = v + 1;
      else continue;
      await call(page, "PUT", "/settings", { [section]: { [key]: moved } });
    }
  }
}

describe("administration pages saved unchanged", { skip: skip || false }, () => {
  let ctx;
  let close;
  let errors = [];

  before(async () => {
    ({ ctx, close } = await household({
      // Nothing answers here: a guide synchronisation the settings start fails at once.
      env: { KAVRIN_GUIDE_URL: "http://127.0.0.1:9", KAVRIN_GEOCODER_URL: "http://127.0.0.1:9" },
      media: (root) => mkdirSync(join(root, "media", "Films"), { recursive: true }),
      answers: () => ({ name: "Den", owner: { name: "Ada", password }, libraries: [] }),
    }));
    errors = ctx.pageErrors;
  });
  after(async () => {
    await ctx?.close();
    await close?.();
  });

  test("no page changes the settings it shows", limit, async () => {
    const page = await ctx.newPage();
    await openAs(page, "/admin/server", {
      password,
      ready: page.getByRole("heading", { name: "Server", level: 1 }),
    });
    const put = await call(page, "PUT", "/settings", {
      live_tv: {
        enabled: true,
        tuners: ["http://127.0.0.1:9"],
        guide: {
          country: "USA",
          postal_code: "62701",
          lineup_type: "ota",
          lineup_id: "USA-OTA62701",
          headend_id: "OTA62701",
          device: "-",
          lineup_name: "Local Over the Air Broadcast",
          days: 1,
        },
        dvr: { start_early_minutes: 2, end_late_minutes: 4 },
      },
      metadata: { tmdb_key: "a-household-key" },
    });
    assert.equal(put.status, 200, put.text);
    await moveOffDefaults(page);
    const before = await stored(page);
    assert.match(before.values, /"postal_code":"62701"/);

    // The pages that save settings, with what shows their settings are read; every other
    // administration page is opened too, and must change nothing by being shown.
    const savers = {
      server: page.getByRole("button", { name: "Save metadata" }),
      livetv: page.getByRole("heading", { name: "Live TV" }).first(),
      guide: page.getByText("Lineup: Local Over the Air Broadcast"),
      updates: page.getByRole("heading", { name: "Updates" }).first(),
    };
    const sections = ["libraries", "trash", "people", "server", "updates", "livetv", "guide"];
    sections.push("activity", "plex", "jobs", "storage", "farm", "rules", "runs");
    for (const section of sections) {
      const p = { path: `/admin/${section}` };
      await page.goto(ctx.kavrinURL + p.path);
      await page
        .getByRole("navigation", { name: "Administration" })
        .locator(`a[href="${p.path}"][aria-current="page"]`)
        .waitFor();
      if (!savers[section]) {
        const after = await stored(page);
        assert.equal(after.values, before.values, `${p.path} changed the settings`);
        continue;
      }
      await savers[section].waitFor();
      const saves = page.getByRole("button", { name: /^Save/ });
      const n = await saves.count();
      for (let i = 0; i < n; i++) {
        const button = saves.nth(i);
        if (await button.isDisabled()) continue;
        // The save has happened once the server has answered the page's writing request.
        const answered = page.waitForResponse((r) => r.request().method() !== "GET", {
          timeout: 20000,
        });
        const name = await button.textContent();
        await button.click();
        await answered.catch((e) => {
          throw new Error(`${p.path}: "${name}" wrote nothing: ${e.message}`);
        });
      }
      const after = await stored(page);
      assert.equal(after.values, before.values, `${p.path} changed the settings`);
      assert.equal(after.env, before.env, `${p.path} changed what the settings show as set`);
      assert.equal(after.server, before.server, `${p.path} changed the server settings`);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });
});
