// A live channel whose audio is AC-4, in Chromium against a real `kavrin serve` on its defaults
// with its local worker: the stand-in HDHomeRun tuner (HDHOMERUN_STANDIN, with --ac4) carries a
// synthetic stereo AC-4 broadcast beside its picture on channel 8.1; the worker's converter
// decodes it and the ladder's AAC plays in the browser with sound.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { household, missing, openAs, playingPast, startTunerStandin } from "./harness.mjs";
import { missingTools } from "./media.mjs";

const standinPath = process.env.HDHOMERUN_STANDIN ?? "";
const tonePath = join(tmpdir(), `kavrin-ac4-tone-${process.pid}.ts`);
const skip =
  (await missing()) ||
  missingTools() ||
  (standinPath && existsSync(standinPath) ? "" : "HDHOMERUN_STANDIN does not name the stand-in");
const password = "bright antenna 9";
const limit = { timeout: 180000 };

describe("live TV with AC-4 audio", { skip: skip || false }, () => {
  let ctx;
  let close;
  let tuner;
  let errors = [];

  before(async () => {
    tuner = await startTunerStandin(["--ac4", tonePath]);
    ({ ctx, close } = await household({
      media: (root) => mkdirSync(join(root, "media", "Films"), { recursive: true }),
      answers: () => ({ name: "Den", owner: { name: "Ada", password }, libraries: [] }),
    }));
    errors = ctx.pageErrors;
  });
  after(async () => {
    if (errors.length) console.log(errors.join("\n"));
    await ctx?.close();
    await close?.();
    await tuner?.stop();
    rmSync(tonePath, { force: true });
  });

  test("a channel with AC-4 audio plays with sound", limit, async () => {
    const page = await ctx.newPage();
    await openAs(page, "/admin/livetv", {
      password,
      ready: page.getByRole("heading", { name: "Live TV" }),
    });
    // Live TV opened before any tuner is set up says so, and shows the channels of the tuner
    // added meanwhile without a reload.
    await page.getByRole("link", { name: "Live TV" }).first().click();
    await page.getByTestId("live-error").waitFor({ timeout: 60000 });
    // The tuner, as Administration › Live TV stores it.
    const put = await page.evaluate(async (url) => {
      const who = JSON.parse(sessionStorage.getItem("kavrin.profile") ?? "{}");
      const r = await fetch("/kavrin/v1/settings", {
        method: "PUT",
        headers: {
          "Content-Type": "application/json",
          "X-Kavrin-User": who.id ?? "",
          "X-Kavrin-Profile-Token": who.token ?? "",
        },
        body: JSON.stringify({ live_tv: { tuners: [url] } }),
      });
      return r.status;
    }, tuner.url);
    assert.equal(put, 200);

    // The lineup comes from the tuner and the stream from the worker's converter: on a busy
    // machine each takes longer than Playwright's usual half minute.
    const list = page.getByRole("list", { name: "Channels" });
    await list.getByRole("link", { name: /8\.1/ }).click({ timeout: 90000 });
    await page.getByRole("heading", { name: "8.1 · Eight" }).waitFor({ timeout: 90000 });
    await playingPast(page, 2, { timeoutMs: 120000 });
    // Sound: Chromium has decoded audio of the stream, and the player is not muted.
    await page.waitForFunction(
      () => {
        const v = document.querySelector("video");
        return v && v.webkitAudioDecodedByteCount > 0;
      },
      null,
      { timeout: 90000 },
    );
    const muted = await page.evaluate(() => document.querySelector("video")?.muted);
    assert.equal(muted, false);
    assert.deepEqual(errors, []);
    await page.close();
  });
});
