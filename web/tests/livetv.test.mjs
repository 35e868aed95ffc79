// Live TV as a household sets it up and watches it, in Chromium against a real `kavrin serve` on
// its defaults with its local worker: a stand-in HDHomeRun tuner on loopback (the test program
// HDHOMERUN_STANDIN names) is added from Administration › Live TV by its address, scanned with
// its progress shown, a channel hidden, and a channel played from the Live TV page with one
// click; both pages fit a phone.
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import {
  accessible,
  fitsPhone,
  household,
  missing,
  openAs,
  photograph,
  playingPast,
  startTunerStandin,
} from "./harness.mjs";
import { missingTools } from "./media.mjs";

const standinPath = process.env.HDHOMERUN_STANDIN ?? "";
const skip =
  (await missing()) ||
  missingTools() ||
  (standinPath && existsSync(standinPath) ? "" : "HDHOMERUN_STANDIN does not name the stand-in");
const password = "bright antenna 9";
const limit = { timeout: 180000 };

describe("live TV", { skip: skip || false }, () => {
  let ctx;
  let close;
  let tuner;
  let errors = [];

  before(async () => {
    tuner = await startTunerStandin();
    ({ ctx, close } = await household({
      media: (root) => mkdirSync(join(root, "media", "Films"), { recursive: true }),
      answers: () => ({
        name: "Den",
        owner: { name: "Ada", password },
        libraries: [],
      }),
    }));
    errors = ctx.pageErrors;
  });
  after(async () => {
    if (errors.length) console.log(errors.join("\n"));
    await ctx?.close();
    await close?.();
    await tuner?.stop();
  });

  test(
    "a tuner added and scanned in Administration plays a channel in one click",
    limit,
    async () => {
      const page = await ctx.newPage();
      await openAs(page, "/admin/livetv", {
        password,
        ready: page.getByRole("heading", { name: "Live TV" }),
      });
      await page.getByText("No tuner is set yet.").waitFor();

      // The address is checked through the worker before it is added.
      await page.getByLabel("Tuner address").fill(tuner.url);
      await page.getByRole("button", { name: "Check the address" }).click();
      const probe = page.getByTestId("probe");
      await probe.getByText("3 channels, 2 playable").waitFor();
      await probe.getByRole("button", { name: "Add this tuner" }).click();
      await page.getByText(`The tuner at ${tuner.url} is in use.`).waitFor();
      const table = page.getByTestId("channels");
      await table.getByRole("cell", { name: "Five (HD)" }).waitFor();
      await table.getByRole("cell", { name: "Copy protected" }).waitFor();

      // The scan shows its progress, then what it found.
      await page.getByRole("button", { name: "Scan for channels" }).click();
      await page.getByTestId("scan-progress").getByText("Scanning… 50%").waitFor();
      await page.getByText("The scan is done: 3 channels found.").waitFor({ timeout: 30000 });

      // A hidden channel leaves the household's list.
      await page.getByLabel("Show 7.1 Seven").uncheck();
      await page.waitForFunction(async () => {
        const r = await fetch("/kavrin/v1/tv/lineup");
        const l = await r.json();
        return l.channels.find((c) => c.number === "7.1")?.enabled === false;
      });
      await accessible(page, "admin live TV");
      await fitsPhone(page, "admin live TV");
      await photograph(page, "admin-livetv", { fullPage: true });

      // The Live TV page lists the shown channels; one click plays a channel in the player.
      await page.getByRole("link", { name: "Live TV" }).first().click();
      const list = page.getByRole("list", { name: "Channels" });
      await list.getByText("Five").waitFor();
      assert.equal(await list.getByText("Seven").count(), 0);
      await list.getByText("Copy protected").waitFor();
      await accessible(page, "live TV");
      await fitsPhone(page, "live TV");
      await photograph(page, "livetv");

      await list.getByRole("link", { name: /5\.1/ }).click();
      assert.match(new URL(page.url()).pathname, /^\/live\/5\.1$/);
      await page.getByRole("heading", { name: "5.1 · Five" }).waitFor();
      await playingPast(page, 1, { timeoutMs: 90000 });
      await fitsPhone(page, "live player");
      await photograph(page, "livetv-player");

      // The profile's last channel is kept, and the list marks it.
      const last = await page.evaluate(async () => {
        const r = await fetch("/kavrin/v1/tv/lineup");
        return (await r.json()).last_channel;
      });
      assert.equal(last, "5.1");

      // Leaving the player gives the tuner back at once, long before the idle reaping.
      await page.getByRole("button", { name: "← Channels" }).click();
      await list.getByText("Five").waitFor();
      const deadline = Date.now() + 15000;
      let tuned = [];
      for (;;) {
        const status = await (await fetch(`${tuner.url}/status.json`)).json();
        tuned = status.filter((t) => t.VctNumber);
        if (tuned.length === 0 || Date.now() > deadline) break;
        await new Promise((r) => setTimeout(r, 250));
      }
      assert.deepEqual(tuned, [], "the tuner is still held after the player ended");
      assert.deepEqual(errors, []);
      await page.close();
    },
  );
});
