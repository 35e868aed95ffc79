// The administration pages against a real `kavrin serve` with its local worker, on short films
// made by ffmpeg, in Debian's Chromium: an administrator adds a library, edits a title and its
// intro marker, makes an API key and uses it with curl, watches the activity page, makes a join
// key, and meets the server's own sentences at the fields. Screenshots of every page at a desktop
// and a phone size go to SCREENSHOT_DIR. Every page is checked with axe-core.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  accessible,
  addProfile,
  fitsPhone,
  household,
  kavrinPath,
  missing,
  openAs,
  photograph,
} from "./harness.mjs";
import { indexedFiles, makeFilms, matchFilm, missingTools } from "./media.mjs";
import { namespaceRefused, startNode } from "./admin-node.mjs";

const skip = (await missing()) || missingTools();
const password = "correct horse 42";
const film = {
  file: "Meadow Walk",
  id: "6f1c9a52-8d0e-4b7a-9c1e-2a3b4c5d6e11",
  tmdb: 9101,
  title: "Meadow Walk",
  year: 2012,
  genres: ["Drama"],
  overview: "A slow walk through a summer meadow.",
  rating: 7.1,
};

// Controls a screen reader or a keyboard user could not name: fields without a label and buttons
// or links without text.
async function unnamed(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll("input, select, textarea, button, a[href]")) {
      if (el.type === "hidden" || el.closest("[aria-hidden=true]")) continue;
      const named =
        el.getAttribute("aria-label") ||
        (el.id && document.querySelector(`label[for="${CSS.escape(el.id)}"]`)) ||
        el.closest("label") ||
        ((el.tagName === "BUTTON" || el.tagName === "A") && el.textContent.trim());
      if (!named) out.push(el.outerHTML.slice(0, 120));
    }
    return out;
  });
}

async function screenshots(page, name) {
  assert.deepEqual(await unnamed(page), [], `unnamed controls on ${name}`);
  await accessible(page, name);
  // On a phone the page scrolls down only, never sideways.
  await fitsPhone(page, name);
  await photograph(page, `admin-${name}`, { fullPage: true });
}

// Opens a page of the application with the owner's profile chosen and unlocked; `ready` is what
// the page shows once it is open.
async function open(page, path, ready = null) {
  ready ??= path === "/" ? page.getByRole("heading", { name: "Welcome, Ada" }) : null;
  await openAs(page, path, { password, ready });
}

describe("administration pages", { skip: skip || false }, () => {
  let server;
  let ctx;
  let close;
  let filmsDir;
  let errors = [];
  let refused = [];

  before(async () => {
    ({ server, ctx, close } = await household({
      media: (root) => {
        filmsDir = join(root, "media", "Films");
        makeFilms(filmsDir);
        // A folder whose name holds a Latin-1 "é", a byte that is not UTF-8.
        mkdirSync(Buffer.concat([Buffer.from(join(root, "media", "Caf")), Buffer.from([0xe9])]));
      },
      answers: () => ({ name: "Den", owner: { name: "Ada", password } }),
    }));
    // The pages live within their security policy: nothing it refuses is asked for.
    errors = ctx.pageErrors;
    refused = ctx.refused;
  });
  after(async () => {
    await ctx?.close();
    await close?.();
  });

  test("an administrator adds a library from the form and it is scanned", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/");
      await page.getByRole("link", { name: "Administration" }).click();
      await page.getByRole("heading", { name: "Libraries" }).waitFor();
      await page.getByRole("button", { name: "Add a library" }).click();

      // The server's own refusal, at the form.
      await page.getByLabel("Library name").fill("Films");
      await page.getByLabel("Folder").fill(join(server.root, "nowhere").slice(1));
      await page.getByRole("button", { name: "Add library" }).click();
      // Right after set-up the media worker that checks the folder may still be starting.
      await page
        .locator('[data-field="library"]')
        .filter({ hasText: /\S/ })
        .waitFor({ timeout: 90000 });

      await page.getByLabel("Folder").fill(filmsDir.slice(1));
      await page.getByRole("button", { name: "Add library" }).click();
      await page.getByText("Films added.").waitFor();
      const row = page.locator('[data-library="Films"]');
      await row.waitFor();
      await row.getByRole("button", { name: "Scan now" }).click();
      await page.getByText("A scan of Films has started.").waitFor();
      // The farm's own worker scans once its capability checks have answered: a while on a busy
      // machine.
      const files = await indexedFiles(join(server.dataDir, "kavrin.db"), 2, 180000);
      const f = files.find((x) => x.path.includes(film.file));
      matchFilm(join(server.dataDir, "kavrin.db"), f, film);
      ctx.fileId = f.id;
      // The count follows the farm's file events a moment after the rows arrive: the page is
      // reloaded until it shows it (for up to three minutes on a busy machine).
      for (const end = Date.now() + 180000; ;) {
        await page.reload();
        try {
          await row.getByText(/2 files/).waitFor({ timeout: 3000 });
          break;
        } catch (e) {
          if (Date.now() > end) assert.fail(`${e.message}\n${await row.innerText()}`);
        }
      }
      await screenshots(page, "libraries");
    } finally {
      await page.close();
    }
  });

  test("a folder named in Latin-1 shows a replacement character and opens", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/libraries", page.getByRole("heading", { name: "Libraries" }));
      await page.getByRole("button", { name: "Add a library" }).click();
      await page.getByRole("button", { name: "Browse…" }).click();
      const picker = page.getByRole("dialog", { name: "Choose a folder" });
      const media = join(server.root, "media");
      for (const part of media.split("/").filter(Boolean)) {
        await picker.getByRole("button", { name: part, exact: true }).click();
        await picker
          .getByRole("navigation")
          .getByRole("button", { name: part, exact: true })
          .waitFor();
      }
      const cafe = picker.getByRole("button", { name: "Caf\uFFFD", exact: true });
      await cafe.waitFor();
      assert.ok(!(await picker.innerText()).includes("\uF7E9"), await picker.innerText());
      // The name goes back to the worker as it came, and the worker finds the folder.
      await cafe.click();
      await picker.getByRole("navigation").getByRole("button", { name: "Caf\uFFFD" }).waitFor();
      await picker.getByText("No folders in here.").waitFor();
      assert.equal(await picker.getByRole("alert").innerText(), "");
    } finally {
      await page.close();
    }
  });

  test("a title's metadata and intro marker are edited, and the edit is locked", async () => {
    assert.ok(ctx.fileId, "the library test indexes the film first");
    const page = await ctx.newPage();
    try {
      await open(page, `/admin/edit/movie/${film.id}`);
      const title = page.getByLabel(/^title/);
      await title.waitFor();
      assert.equal(await title.inputValue(), "Meadow Walk");
      await title.fill("Meadow Walk Redux");
      await page.getByRole("button", { name: "Save", exact: true }).click();
      await page.getByText("Saved. Edited fields are locked against refreshes.").waitFor();
      await page.locator('[data-field="title"]').getByText("locked").waitFor();

      // An intro that ends before it starts is refused with the server's sentence.
      await page.getByLabel("Intro starts (s)").fill("9");
      await page.getByLabel("Intro ends (s)").fill("3");
      await page.getByRole("button", { name: "Save intro" }).click();
      const refusal = page.locator(`[data-file="${ctx.fileId}"] .error[role=alert]`);
      await refusal.filter({ hasText: /\S/ }).waitFor();

      await page.getByLabel("Intro ends (s)").fill("12");
      await page.getByRole("button", { name: "Save intro" }).click();
      await page.getByText("The intro marker is saved.").waitFor();

      // Audio labels: the server's sentence for a language it does not know, then a saved name.
      const track = page.getByRole("form", { name: /^Audio track/ }).first();
      await track.getByLabel("Language").fill("xx9");
      await track.getByRole("button", { name: /^Save/ }).click();
      await page.getByText("language must be an ISO 639 code").waitFor();
      await track.getByLabel("Language").fill("fr");
      await track.getByLabel(/^Name of track/).fill("Director's talk");
      await track.getByRole("button", { name: /^Save/ }).click();
      await page.getByText("The audio label is saved.").waitFor();
      await screenshots(page, "edit");

      const view = await page.evaluate(async (id) => {
        const r = await fetch(`/kavrin/v1/movies/${id}`);
        return r.ok ? r.json() : null;
      }, film.id);
      if (view) assert.equal(view.title ?? view.item?.title, "Meadow Walk Redux");
      await page.reload();
      await page.getByLabel("Intro starts (s)").waitFor();
      assert.equal(await page.getByLabel("Intro starts (s)").inputValue(), "9");
      assert.equal(await page.getByLabel("Intro ends (s)").inputValue(), "12");
    } finally {
      await page.close();
    }
  });

  test("an API key is shown once, works with curl, and stops working when revoked", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/people");
      await page.getByRole("heading", { name: "API keys" }).waitFor();
      await page.getByRole("button", { name: "Create key" }).click();
      await page
        .locator('[data-field="key"]')
        .getByText("a key needs a name of up to 60 characters")
        .waitFor();
      await page.getByLabel("Key name").fill("Nightly scan");
      await page.getByRole("button", { name: "Create key" }).click();
      const shown = page.getByTestId("new-key");
      await shown.getByText(/^kvn_\S+$/).waitFor();
      const key = (await shown.innerText()).trim();
      assert.match(key, /^kvn_/);
      await screenshots(page, "people");

      const libs = await page.evaluate(() => fetch("/kavrin/v1/libraries").then((r) => r.json()));
      const lib = libs.items.find((l) => l.name === "Films");
      const scan = (k) =>
        execFileSync("curl", [
          ...["-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST"],
          ...["-H", `Authorization: Bearer ${k}`],
          `${server.url}/kavrin/v1/libraries/${lib.id}/scan`,
        ]).toString();
      assert.match(scan(key), /^20[02]$/);
      assert.equal(scan(key.slice(0, -2) + "xx"), "401");

      // Shown once: a new visit lists the key by name without its secret.
      await page.reload();
      await page.getByRole("cell", { name: /^Nightly scan/ }).waitFor();
      assert.ok(!(await page.content()).includes(key));
      page.once("dialog", (d) => d.accept());
      await page.getByRole("button", { name: "Revoke Nightly scan" }).click();
      await page.getByRole("cell", { name: /^Nightly scan/ }).waitFor({ state: "detached" });
      assert.equal(scan(key), "401");
    } finally {
      await page.close();
    }
  });

  test("the side navigation and a form work from the keyboard alone", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/libraries");
      const nav = page.getByRole("navigation", { name: "Administration" });
      await nav.getByRole("link", { name: "Libraries" }).focus();
      for (let i = 0; i < 2; i++) await page.keyboard.press("Tab");
      assert.equal(
        await page.evaluate(() => document.activeElement?.textContent),
        "People and devices",
      );
      await page.keyboard.press("Enter");
      const name = page.getByLabel("New profile's name");
      await name.waitFor();
      await name.focus();
      await page.keyboard.type("Grandma");
      await page.keyboard.press("Enter");
      await page.getByText("Grandma can now choose their profile.").waitFor();
    } finally {
      await page.close();
    }
  });

  test("an administrator goes from a title's page to its edit view", async () => {
    assert.ok(ctx.fileId, "the library test indexes the film first");
    const page = await ctx.newPage();
    try {
      const edit = page.getByRole("link", { name: "Edit", exact: true });
      await open(page, `/movies/${film.id}`, edit);
      await edit.click();
      await page.waitForURL(`**/admin/edit/movie/${film.id}`);
      await page.getByLabel(/^title/).waitFor();
    } finally {
      await page.close();
    }
  });

  test("a profile becomes an administrator with a password of its own; the owner stays one", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/people");
      await addProfile(page, "Kids");
      const row = page.locator('[data-user="Kids"]');
      await row.getByLabel("Role of Kids").selectOption("admin");
      const pw = row.getByLabel("A password for Kids");
      await pw.fill("short");
      await row.getByRole("button", { name: "Make administrator" }).click();
      await row
        .getByRole("alert")
        .filter({ hasText: /8 characters/ })
        .waitFor();
      await pw.fill("a long enough password");
      await row.getByRole("button", { name: "Make administrator" }).click();
      await page.getByText("Kids is now an administrator.").waitFor();
      // The owner's role is fixed; the page offers no change of it.
      assert.ok(await page.getByLabel("Role of Ada").isDisabled());
    } finally {
      await page.close();
    }
  });

  test("the server page shows settings by section, sentences at their fields and secrets masked", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/server");
      const trash = page.getByLabel("Trash days");
      await trash.waitFor();
      // The port is fixed by the environment: read-only, with the reason.
      assert.ok(await page.getByLabel("Port").evaluate((e) => e.readOnly));
      await page.getByText(/ADDR=127\.0\.0\.1:/).waitFor();

      await trash.fill("-4");
      await page.getByRole("button", { name: "Save library" }).click();
      await page
        .locator('[data-field="library.trash_days"]')
        .getByText("trash days must be between 0 and 365")
        .waitFor();
      await trash.fill("14");
      await page.getByRole("button", { name: "Save library" }).click();
      await page.getByRole("form", { name: "Library" }).getByText("Saved.").waitFor();

      // A secret is typed once and from then on only said to be set.
      const key = page.getByLabel("TMDB key");
      await key.fill("0123456789abcdef0123456789abcdef");
      await page.getByRole("button", { name: "Save metadata" }).click();
      const tmdb = page.locator('[data-field="metadata.tmdb_key"]');
      await tmdb.getByText("set", { exact: true }).waitFor();
      assert.ok(!(await page.content()).includes("0123456789abcdef0123456789abcdef"));
      await screenshots(page, "server");
    } finally {
      await page.close();
    }
  });

  test("storage, statistics, activity, trash and farm pages draw from the server", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/storage");
      await page.getByRole("heading", { name: "Viewing statistics" }).waitFor();
      await page.getByText(/plays, .* hours/).waitFor();
      await screenshots(page, "storage");

      await open(page, "/admin/activity");
      await page.getByText(/^Live$/).waitFor();
      await screenshots(page, "activity");

      await open(page, "/admin/trash");
      await page.getByText("The trash is empty.").waitFor();
      await screenshots(page, "trash");

      await open(page, "/admin/farm");
      await page.getByRole("heading", { name: "Workers" }).waitFor();
      await page.locator("[data-node]").first().waitFor();
      const make = page.getByRole("button", { name: "Make a join key" });
      if (await make.count()) {
        await make.click();
        // The command to paste on the other computer carries the key and the authority's hash.
        const command = page.getByTestId("join-command");
        await command.getByText(/KAVRIN_JOIN_TOKEN='.+--ca-hash/).waitFor();
      }
      await screenshots(page, "farm");
    } finally {
      await page.close();
    }
  });

  test("a deleted title goes to the trash and comes back", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, `/admin/edit/movie/${film.id}`);
      await page.getByRole("button", { name: "Delete this title…" }).click();
      await page.getByText(/This file goes to the trash/).waitFor();
      await page
        .locator("li")
        .getByText(/Meadow Walk \(2012\)\.mp4$/)
        .waitFor();
      await page.getByRole("button", { name: "Move to the trash" }).click();
      await page.getByRole("heading", { name: "Trash" }).waitFor();
      const restore = page.getByRole("button", { name: "Restore" });
      await restore.first().waitFor({ timeout: 30000 });
      await screenshots(page, "trash-full");
      await restore.first().click();
      await page.getByText(/is back in its library/).waitFor();
    } finally {
      await page.close();
    }
  });

  test("a film being watched appears live on the activity page", async () => {
    const viewer = await ctx.newPage();
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/activity");
      await page.getByText(/^Live$/).waitFor();
      const video = viewer.locator("video");
      await open(viewer, `/play/${ctx.fileId}`, video);
      // The browser may refuse to start on its own in a page nobody touched: press play.
      await viewer
        .waitForFunction(() => document.querySelector("video")?.paused === false, null, {
          timeout: 2000,
        })
        .catch(() => {});
      if (await viewer.evaluate(() => document.querySelector("video")?.paused)) await video.click();
      const session = page.locator("[data-session]").filter({ hasText: /Meadow Walk/ });
      await session.waitFor({ timeout: 60000 });
      const text = await session.innerText();
      assert.match(text, /Ada/, text);
      await screenshots(page, "activity-playing");
      // Once a heartbeat has been sampled, the play is in the history, and the delivery
      // statistics count it for its library as a browser's. The page lists past plays as it
      // opens, so it is reloaded until the play is there; every few seconds, not every second,
      // since each reload starts the whole page again and Chromium would spend half a core on
      // that alone for the minute this can take.
      const pastPlay = page.locator("[data-past]").filter({ hasText: /Meadow Walk/ });
      for (let i = 0; i < 12 && !(await pastPlay.count()); i++) {
        await new Promise((r) => setTimeout(r, 5000));
        await page.reload();
      }
      await pastPlay.first().waitFor({ timeout: 10000 });
      assert.match(await pastPlay.first().innerText(), /Ada/);
      const csv = await page.evaluate(
        async (href) => (await fetch(href)).text(),
        await pastPlay.first().getByRole("link", { name: "Samples (CSV)" }).getAttribute("href"),
      );
      assert.match(csv, /^at,state,variant,worker,position_s,/);
      const library = page.locator("[data-library]").first();
      await library.waitFor({ timeout: 10000 });
      assert.match(await library.innerText(), /Browser/);
      await screenshots(page, "activity-history");
    } finally {
      await viewer.close();
      await page.close();
    }
  });

  test("saving server settings restarts the server and the open page reconnects", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/server");
      const local = page.getByLabel("Convert on this computer too");
      await local.waitFor();
      const was = await local.isChecked();
      await local.setChecked(!was);
      await page.getByRole("button", { name: "Save and restart" }).click();
      await page.getByText("Kavrin restarted with the new settings.").waitFor({ timeout: 90000 });
      assert.equal(await page.getByLabel("Convert on this computer too").isChecked(), !was);
    } finally {
      await page.close();
    }
  });

  test("the jobs page shows the server's background work", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/jobs");
      await page.getByRole("heading", { name: "Jobs" }).waitFor();
      await page.getByRole("heading", { name: "Server tasks" }).waitFor();
      // Without the job views the page says so; with them it lists the job kinds.
      await Promise.race([
        page.getByText("This server does not offer its job views.").waitFor(),
        page.locator("[data-kind]").first().waitFor(),
      ]);
      await screenshots(page, "jobs");
    } finally {
      await page.close();
    }
  });

  test("a farm worker is switched off and on from the farm page", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/farm");
      const row = page.locator("[data-farm-worker]").first();
      await row.waitFor({ timeout: 60000 });
      await row.getByText("takes conversion work").waitFor({ timeout: 60000 });
      await row.getByRole("button", { name: /^Switch off/ }).click();
      await row.getByText("waits to be switched on").waitFor();
      await row.getByRole("button", { name: /^Switch on/ }).click();
      await row.getByText("takes conversion work").waitFor();
      await screenshots(page, "farm-workers");
    } finally {
      await page.close();
    }
  });

  test("a transcode rule is refused with the farm's sentence, previewed, saved and queued", async () => {
    const page = await ctx.newPage();
    try {
      await open(page, "/admin/rules");
      await page.getByRole("heading", { name: "Transcode rules" }).waitFor();
      await page.getByRole("button", { name: "New rule" }).click();
      await page.getByLabel("Name").fill("Small copies");
      // The editor starts from the farm's defaults.
      assert.equal(await page.getByLabel("Video codec").inputValue(), "h264");
      const library = page.getByLabel("Library");
      await library.locator("option", { hasText: "Films" }).first().waitFor({ state: "attached" });
      await library.selectOption({ label: "Films" });
      // The film whose pictures last as long as its container: River Lights' subtitle runs on
      // past its last picture, which the output check cannot tell from a cut file.
      await page.getByLabel("Path pattern").fill("Meadow*");
      await page.getByLabel("CRF").fill("99");
      // A folder beside the library: no farm worker may write there, so the farm refuses it.
      await page.getByLabel("The new file").selectOption("out_dir");
      await page.getByLabel("Output folder").fill(join(server.root, "media", "converted"));
      await page.getByRole("button", { name: "Save" }).click();
      const problems = page.locator('[data-field="rule"] li');
      await problems.filter({ hasText: /crf/i }).first().waitFor();
      await problems.filter({ hasText: /inside one of the libraries' folders/ }).waitFor();

      await page.getByLabel("CRF").fill("35");
      await page.getByLabel("Preset").fill("ultrafast");
      await page.getByLabel("Container", { exact: true }).selectOption("mp4");
      await page.getByLabel("Skip files already in the target codec").uncheck();
      await page.getByLabel("Largest height").selectOption({ label: "480p" });
      await page.getByLabel("Output folder").fill(join(filmsDir, "converted"));
      await page.getByLabel("The original").selectOption("leave");
      // The farm may still be scanning the library it was given: preview until it knows the file
      // (for up to three minutes on a busy machine).
      const taken = page.getByTestId("rule-matches");
      const known = Date.now() + 180000;
      while (Date.now() < known && !(await taken.getByText(/Meadow Walk/).count())) {
        await page.getByRole("button", { name: "Preview" }).click();
        await taken
          .getByText(/Meadow Walk/)
          .waitFor({ timeout: 2000 })
          .catch(() => {});
      }
      await taken.getByText(/Meadow Walk/).waitFor();
      // A file the rule leaves says why.
      await page.getByRole("button", { name: /Why not .*River Lights/ }).click();
      await page.getByTestId("rule-no-match").waitFor();
      await screenshots(page, "rules-editor");

      await page.getByRole("button", { name: "Save" }).click();
      await page.getByText("Small copies is saved.").waitFor();
      await page.getByRole("button", { name: "Convert now with Small copies" }).click();
      await page.getByText(/runs of Small copies are queued/).waitFor();
      await screenshots(page, "rules");

      // The run is listed from the moment it is queued, and the farm's own worker carries it
      // to its end: the converted copy lands in the rule's folder.
      await open(page, "/admin/runs");
      const run = page.locator('[data-run="Meadow Walk (2012).mp4"]');
      const tab = (name) => page.getByRole("tab", { name: new RegExp(`^${name}`) });
      // Every tab counts its section's runs: the run shows in one of them within a poll or two.
      const counted = page.getByRole("tab").locator(".pill");
      await counted
        .first()
        .waitFor({ timeout: 10000 })
        .catch(async () => assert.fail(`no run listed:\n${await page.innerText("main")}`));
      await page
        .getByRole("tab")
        .filter({ has: page.locator(".pill") })
        .first()
        .click();
      // A quick run may already have moved on to the next section by the time its tab opens.
      await run.waitFor({ timeout: 5000 }).catch(() => {});
      await screenshots(page, "runs");
      await tab("Done").click();
      try {
        await run.filter({ hasText: "succeeded" }).waitFor({ timeout: 180000 });
      } catch (e) {
        await tab("Failed").click();
        await page.waitForTimeout(3500);
        const served = server
          .output()
          .split("\n")
          .filter((l) => /run|step|verify|transcode|place|finalize/i.test(l))
          .slice(-40)
          .join("\n");
        assert.fail(`${e.message}\n${await page.innerText("main")}\n--- server:\n${served}`);
      }
      // The copy went beside the original, which stays: the run saved nothing, and says so, as
      // do the farm's figures on this page and on the rule.
      await run.getByText(/^Replaced nothing, so saved nothing: the original stays/).waitFor();
      assert.ok(existsSync(join(filmsDir, "converted", "Meadow Walk (2012).mp4")));
      await page
        .getByTestId("farm-saved")
        .getByText(/^All the farm's rules: Nothing saved over \d+ finished runs?\.$/)
        .waitFor({ timeout: 15000 });
      await screenshots(page, "runs-done");
      await open(page, "/admin/rules");
      await page
        .locator('[data-rule="Small copies"]')
        .getByTestId("rule-saved")
        .getByText("Nothing saved over 1 finished run.")
        .waitFor({ timeout: 15000 });
      // The storage report says the same, and keeps no original beside a new file.
      await open(page, "/admin/storage");
      await page
        .getByTestId("storage-saved")
        .getByText("Transcode rules: Nothing saved over 1 finished run.")
        .waitFor({ timeout: 30000 });
      assert.equal(await page.getByTestId("storage-kept").count(), 0);
    } finally {
      await page.close();
    }
  });

  // The second computer is this one, in a mount namespace with a machine id of its own (a
  // worker's identity comes from it), joined with the page's own command and then running.
  test("a second computer joins with the join command and shows up live", async () => {
    const page = await ctx.newPage();
    const nodeDir = mkdtempSync(join(server.root, "node-"));
    let node = null;
    try {
      await open(page, "/admin/farm");
      await page.locator("[data-node]").first().waitFor();
      await page.getByRole("button", { name: "Make a join key" }).click();
      const command = await page.getByTestId("join-command").innerText();
      const token = /KAVRIN_JOIN_TOKEN='([^']+)'/.exec(command)?.[1];
      const hash = /--ca-hash (sha256:[0-9a-f]+)/.exec(command)?.[1];
      assert.ok(token && hash, command);
      const refused = namespaceRefused();
      if (refused) {
        // Enrolment alone: a node on this computer's own identity would pass for the built-in
        // worker.
        console.log(`# no second worker process: ${refused}`);
        const out = execFileSync(
          kavrinPath,
          ["join", "--server", server.url, "--ca-hash", hash, "--name", "Attic", "--no-service"],
          {
            env: {
              PATH: process.env.PATH ?? "/usr/bin:/bin",
              HOME: nodeDir,
              DATA_DIR: join(nodeDir, "data"),
              KAVRIN_JOIN_TOKEN: token,
            },
            timeout: 60000,
          },
        ).toString();
        assert.match(out, /Joined .* as Attic/);
      } else {
        node = startNode({
          kavrin: kavrinPath,
          dir: join(nodeDir, "attic"),
          server: server.url,
          hash,
          token,
          name: "Attic",
        });
      }
      const row = page.locator('[data-node="Attic"]');
      const seen = async (what, until) => {
        try {
          await until();
        } catch (e) {
          const served = server
            .output()
            .split("\n")
            .filter((l) => /node|tunnel|Attic|unauthori/i.test(l))
            .slice(-30)
            .join("\n");
          assert.fail(`${what}: ${e.message}\n${node?.output() ?? ""}\n--- server:\n${served}`);
        }
      };
      await seen("the node in the list", () => row.waitFor({ timeout: 60000 }));
      await seen("the fleet feed", () => page.getByText(/Attic joined/).waitFor());
      if (node) {
        // The node's process runs on: it is listed while it works, not only once it joined.
        await page.waitForTimeout(2000);
        assert.ok(node.running(), node.output());
        // Its media worker dials the server with the node's certificate and comes online.
        await seen("the node online", async () => {
          const until = Date.now() + 90000;
          const state = async () => ((await row.locator("td").nth(1).textContent()) ?? "").trim();
          while (!(await state()).startsWith("Online")) {
            if (Date.now() > until) throw new Error("still offline after 90 s");
            await page.waitForTimeout(1000);
            await page.reload();
            await row.waitFor({ timeout: 30000 });
          }
        });
        // Its farm worker calls through the server's node proxy and is listed beside the
        // server's own under "Conversion on the farm".
        await seen("the node's farm worker", async () => {
          const until = Date.now() + 120000;
          while ((await page.locator("[data-farm-worker]").count()) < 2) {
            if (Date.now() > until) throw new Error("one farm worker after 120 s");
            await page.waitForTimeout(1000);
            await page.reload();
            await row.waitFor({ timeout: 30000 });
          }
        });
        await screenshots(page, "farm-second-worker");
      }
    } finally {
      await node?.stop();
      await page.close();
    }
  });

  test("no page threw or met its security policy", () => {
    assert.deepEqual([...errors, ...refused], []);
  });
});
