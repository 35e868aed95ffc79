// A household's administration on one real `kavrin serve` with its defaults (the built-in farm
// and its local worker), set up with one library of short films made by ffmpeg, in Debian's
// Chromium: a second library added from Administration, the farm's real work on the Jobs page,
// a joined-looking worker switched off and on, a rule made in the editor (HEVC's own CRF, a size
// estimate, its saving margin and quality floor), a queued run cancelled and the cancelled run
// retried from the Runs page, a server setting kept over the restart it asks for, and a member
// refused administration.
// Pages are photographed at the desktop and the phone size into SCREENSHOT_DIR.
import assert from "node:assert/strict";
import { readdirSync, utimesSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { addProfile, fitsPhone, household, missing, openAs, photograph } from "./harness.mjs";
import { makeFilms, missingTools } from "./media.mjs";

const skip = (await missing()) || missingTools();
const password = "correct horse 42";

// Opens a page of the application as the owner, choosing and unlocking the profile when asked.
const open = (page, path, ready) => openAs(page, path, { password, ready });

// A call of the media API from the page, with the page's device and profile.
async function call(page, method, path, body) {
  return page.evaluate(
    async ({ method, path, body }) => {
      const profile = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}") ?? {};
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
    await new Promise((r) => setTimeout(r, 500));
  }
}

// The page scrolls only downwards on a phone; then it is photographed at both sizes.
async function screenshots(page, name) {
  await fitsPhone(page, name);
  await photograph(page, `household-admin-${name}`, { fullPage: true });
}

describe("a household's administration", { skip: skip || false }, () => {
  let server;
  let ctx;
  let close;
  let films;
  let shorts;
  let errors = [];

  before(async () => {
    ({ server, ctx, close } = await household({
      media: (root) => {
        films = join(root, "media", "Films");
        shorts = join(root, "media", "Shorts");
        makeFilms(films);
        makeFilms(shorts);
        // A household's films were put there long before: the farm takes only files that have
        // settled, and these must not wait for that.
        const long = new Date(Date.now() - 3600 * 1000);
        for (const dir of [films, shorts]) {
          for (const f of readdirSync(dir)) utimesSync(join(dir, f), long, long);
        }
      },
      answers: () => ({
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

  test("a second library added from Administration appears", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/libraries");
      await page.getByRole("button", { name: "Add a library" }).click();
      await page.getByLabel("Library name").fill("Shorts");
      await page.getByLabel("Folder").fill(shorts.slice(1));
      await page.getByRole("button", { name: "Add library" }).click();
      await page.getByText("Shorts added.", { exact: true }).waitFor({ timeout: 90000 });
      await page.locator('[data-library="Shorts"]').waitFor();
      await page.reload();
      await page.locator('[data-library="Shorts"]').waitFor();
      await page.locator('[data-library="Films"]').waitFor();
      await screenshots(page, "libraries");
    } finally {
      await page.close();
    }
  });

  test("the Jobs page shows the farm's workers, running and queued steps and what finished", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/jobs");
      const work = page.getByTestId("farm-work");
      await work.waitFor();
      // The farm makes the derived media of the new films; the page follows it. Its lists may
      // come in one after the other, and the new library's steps may still be on their way when
      // the finished ones of the first are shown, so the page is watched until it has shown both.
      let sawActive = false;
      await until(
        "running or queued, then finished farm steps on the page",
        async () => {
          const active =
            (await work.getByTestId("farm-running").count()) +
            (await work.getByTestId("farm-queued").count());
          if (active) sawActive = true;
          return sawActive && (await work.getByTestId("farm-finished").locator("li").count()) >= 2;
        },
        300000,
      );
      assert.ok(sawActive, "running or queued farm steps were shown");
      const totals = await work.getByTestId("farm-totals").innerText();
      const done = Number(/Done (\d+)/.exec(totals)?.[1] ?? 0);
      assert.ok(done >= 2, totals);
      const slots = await work.locator("[data-farm-slots]").first().innerText();
      assert.match(slots, /\d+ of [1-9]\d*/, "a worker's slots");
      assert.doesNotMatch(await page.locator("body").innerText(), /runs nothing for this server/);
      // The job kinds' counts are the server's own jobs, and the page says where the rest is.
      await page.getByTestId("kinds-on-farm").waitFor();
      await screenshots(page, "jobs");
    } finally {
      await page.close();
    }
  });

  test("a worker switched off waits on its row to be switched on again", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/farm");
      const row = page.locator("[data-node]").first();
      await row.waitFor();
      const workers = await call(page, "GET", "/salverin/workers");
      assert.equal(workers.status, 200, JSON.stringify(workers.json));
      for (const w of workers.json.items) {
        const off = await call(page, "POST", `/salverin/workers/${w.id}/disable`, {});
        assert.ok(off.status < 300, JSON.stringify(off.json));
      }
      const waits = page.getByTestId("waits-switch-on").first();
      await waits.waitFor({ timeout: 20000 });
      await screenshots(page, "farm-waiting");
      // Switched on from the row again at the end of the runs test; here it stays off, so that
      // the rule's runs wait in the queue.
    } finally {
      await page.close();
    }
  });

  test("the farm's workers show their version, and every outdated worker is asked to update", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/farm");
      const w = await until(
        "a farm worker reports its version",
        async () => {
          const workers = await call(page, "GET", "/salverin/workers");
          assert.equal(workers.status, 200, JSON.stringify(workers.json));
          return workers.json.items.find((x) => x.version);
        },
        60000,
      );
      const row = page.locator("[data-farm-worker]").first();
      await row.getByText(`version ${w.version}`).waitFor({ timeout: 20000 });
      // No release is stored yet, so no worker is outdated.
      assert.equal(await row.getByText("outdated", { exact: true }).count(), 0);
      await page.getByRole("button", { name: "Update every outdated worker" }).click();
      await page.getByText("No worker needs an update.").waitFor();
      const releases = await call(page, "GET", "/salverin/worker-releases");
      assert.equal(releases.status, 200, JSON.stringify(releases.json));
      assert.equal(releases.json.total, 0);
      await screenshots(page, "farm-versions");
    } finally {
      await page.close();
    }
  });

  test("a rule made in the editor, a queued run cancelled and the cancelled run retried", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/rules");
      await page.getByRole("button", { name: "New rule" }).click();
      await page.getByLabel("Name", { exact: true }).fill("Smaller");
      const library = page.getByLabel("Library", { exact: true });
      const films = await library
        .locator("option")
        .filter({ hasText: "Films" })
        .first()
        .getAttribute("value");
      if (films) await library.selectOption(films);
      await page.getByLabel("Video codec").selectOption("hevc");
      assert.equal(await page.getByLabel("CRF").inputValue(), "28");
      await page.getByLabel("Video codec").selectOption("h264");
      assert.equal(await page.getByLabel("CRF").inputValue(), "23");
      await page.getByLabel("Video codec").selectOption("hevc");
      await page.getByRole("button", { name: "Preview" }).click();
      const example = page.getByTestId("rule-example");
      // A rule that has converted nothing yet gives no size for a new encode, and says why.
      await page
        .getByTestId("rule-estimate")
        .getByText(/No size is estimated until this rule has converted some files/)
        .waitFor({ timeout: 30000 });
      assert.equal(await example.getByText(/of about/).count(), 0);
      // The rule's saving margin and quality floor, kept by the farm and shown again on Edit.
      await page.getByLabel("Smallest saving (%)").fill("15");
      await page.getByLabel("Lowest quality score (0-100)").fill("80");
      await screenshots(page, "rule-editor");
      await page.getByRole("button", { name: "Save" }).click();
      await page.getByText("Smaller is saved.").waitFor();
      await page.getByRole("button", { name: "Edit Smaller" }).click();
      assert.equal(await page.getByLabel("Smallest saving (%)").inputValue(), "15");
      assert.equal(await page.getByLabel("Lowest quality score (0-100)").inputValue(), "80");
      await page.getByRole("button", { name: "Cancel", exact: true }).click();
      await page.getByRole("button", { name: "Convert now with Smaller" }).click();
      await page.getByText(/^\d+ runs of Smaller are queued\.$/).waitFor({ timeout: 30000 });

      await open(page, "/admin/runs");
      await page.getByRole("tab", { name: /^Queued/ }).click();
      const queued = page.locator("li[data-run]").first();
      await queued.waitFor({ timeout: 30000 });
      const file = await queued.getAttribute("data-run");
      await queued.getByRole("button", { name: `Cancel ${file}` }).click();
      await page.getByText("The run is cancelled.").waitFor();
      assert.equal(await queued.getByRole("alert").innerText(), "");
      await page.locator(`li[data-run="${file}"]`).waitFor({ state: "detached", timeout: 10000 });

      await page.getByRole("tab", { name: /^Done/ }).click();
      const cancelled = page.locator(`li[data-run="${file}"][data-status="cancelled"]`);
      await cancelled.waitFor({ timeout: 10000 });
      await screenshots(page, "runs");
      await cancelled.getByRole("button", { name: `Retry ${file}` }).click();
      await page.getByText("The run is queued again.").waitFor();
      await page.getByRole("tab", { name: /^Queued/ }).click();
      await page.locator(`li[data-run="${file}"]`).waitFor({ timeout: 10000 });

      // The runs are not wanted after all; the worker is switched on again from its row.
      page.once("dialog", (d) => d.accept());
      await page.getByRole("button", { name: "Cancel all" }).click();
      await page.getByText(/runs are cancelled\./).waitFor();
      await open(page, "/admin/farm");
      const on = page.locator("[data-node]").getByRole("button", { name: /^Switch on/ });
      await on.first().waitFor({ timeout: 20000 });
      for (let i = await on.count(); i > 0; i--) await on.first().click();
      await page.getByTestId("waits-switch-on").first().waitFor({ state: "detached" });
    } finally {
      await page.close();
    }
  });

  test("a server setting is kept after the restart it asks for", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/server");
      const engine = page.getByLabel("Conversions for playback");
      await engine.waitFor();
      assert.equal(await engine.inputValue(), "kavrin");
      await engine.selectOption("salverin");
      await page.getByRole("button", { name: "Save and restart" }).click();
      await page.getByText("Kavrin restarted with the new settings.").waitFor({ timeout: 120000 });
      await open(page, "/admin/server");
      await page.getByLabel("Conversions for playback").waitFor();
      assert.equal(await page.getByLabel("Conversions for playback").inputValue(), "salverin");
      // The restarted server took it: playback that needs a conversion goes to the farm.
      await until(
        "the farm playback engine in use",
        () => server.output().includes("play on Salverin's workers"),
        30000,
      );
      await screenshots(page, "server");
    } finally {
      await page.close();
    }
  });

  test("a member is refused administration with one sentence and a way back", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/people");
      await addProfile(page, "Kids");
      const users = await call(page, "GET", "/users");
      const kids = users.json.items.find((u) => u.name === "Kids");
      const pin = await call(page, "PUT", `/users/${kids.id}/pin`, { pin: "2468" });
      assert.ok(pin.status < 300, JSON.stringify(pin.json));

      // The member chooses their profile with its PIN and opens Administration by its address.
      await page.evaluate(() => sessionStorage.removeItem("kavrin.profile"));
      await page.goto(server.url + "/admin/libraries");
      await page.getByRole("heading", { name: "Who's watching?" }).waitFor();
      await page.getByRole("button", { name: "Kids" }).click();
      const field = page.getByLabel("Enter the PIN");
      await field.fill("2468");
      await field.press("Enter").catch(() => {});
      await field.waitFor({ state: "detached" });
      const refused = page.getByTestId("admin-refused");
      await refused.waitFor();
      assert.match(await refused.innerText(), /^[^.]+\.$/, "one sentence");
      // None of the administration pages is shown: no folders, profiles or settings.
      assert.equal(await page.getByRole("navigation", { name: "Administration" }).count(), 0);
      assert.equal(await page.getByText("Only an admin can do that.").count(), 0);
      assert.equal(await page.getByText(films.slice(1)).count(), 0);
      await screenshots(page, "refused");
      await page.getByRole("link", { name: "Back to Home" }).click();
      await page.waitForURL(server.url + "/");
      // The API refuses the member's changes as before.
      const change = await call(page, "POST", "/libraries", {
        name: "X",
        kind: "movies",
        path: shorts.slice(1),
      });
      assert.equal(change.status, 403, JSON.stringify(change.json));
    } finally {
      await page.close();
    }
  });
});
