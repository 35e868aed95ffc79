// A household's HDR10 film played in Chromium from the player page of a real `kavrin serve` on
// its defaults: the server converts the film's start rung ahead of the player (a tone-mapping
// conversion), the player starts on that rung and stays there while it starts, so the viewer's
// play converts one rung, the one it watches.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { household, missing, playingPast } from "./harness.mjs";
import { encode, indexedFiles, missingTools } from "./media.mjs";

const skip = (await missing()) || missingTools();
const password = "warm light 12";

// 20 s of 480p HEVC Main 10 in BT.2020 with the PQ transfer, mastering display and light levels,
// AAC stereo at 48 kHz starting a little after the picture, in Matroska: a browser without HEVC
// has it converted, and the ladder offers a rung below the source's (360p). A larger picture
// would only make the film and its tone-mapping conversion cost more.
function makeHDR10(dir) {
  mkdirSync(dir, { recursive: true });
  const film = join(dir, "Harbour Lights (2021).mkv");
  encode(film, [
    ...["-f", "lavfi", "-i", "testsrc2=size=854x480:rate=24000/1001:duration=20"],
    ...[
      "-f",
      "lavfi",
      "-itsoffset",
      "0.04",
      "-i",
      "sine=frequency=440:sample_rate=48000:duration=20",
    ],
    ...["-map", "0", "-map", "1", "-c:v", "libx265", "-preset", "ultrafast"],
    ...["-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc", "smpte2084"],
    ...["-colorspace", "bt2020nc", "-x265-params"],
    "log-level=error:keyint=48:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:" +
      "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):" +
      "max-cll=1000,400",
    ...["-c:a", "aac", "-ac", "2"],
  ]);
  return film;
}

// The renditions whose conversions the server's worker started for the file, in order of start
// (its log lines `msg="ffmpeg start" session=<file id>-<rendition>`).
function conversions(output, fileID) {
  const out = [];
  for (const line of output.split("\n")) {
    const m = /msg="ffmpeg start" session=(\S+)/.exec(line);
    if (m && m[1].startsWith(`${fileID}-`)) out.push(m[1].slice(fileID.length + 1));
  }
  return out;
}

describe("an HDR10 film converts the rung it plays", { skip: skip || false }, () => {
  let server;
  let ctx;
  let close;
  let fileID = "";

  before(async () => {
    ({ server, ctx, close } = await household({
      media: (root) => {
        const dir = join(root, "media", "Films");
        makeHDR10(dir);
        return dir;
      },
      answers: (dir) => ({
        name: "Den",
        owner: { name: "Ada", password },
        libraries: [{ name: "Films", kind: "movies", path: dir.slice(1) }],
      }),
    }));
    const [f] = await indexedFiles(join(server.dataDir, "kavrin.db"), 1, 120000);
    fileID = f.id;
  });
  after(async () => {
    await close?.();
  });

  test(
    "the player starts on the rung warmed, and one rung is converted",
    { timeout: 180000 },
    async () => {
      const page = await ctx.newPage();
      let info = null;
      page.on("response", async (r) => {
        if (!/\/kavrin\/v1\/files\/[^/]+\/playback/.test(r.url()) || r.status() !== 200) return;
        info = await r.json().catch(() => null);
      });
      // The video rungs the page asked segments of, in order (audio renditions left out below).
      const asked = [];
      page.on("request", (r) => {
        const m = /\/hls\/[^/]+\/([^/]+)\/seg\d+\.m4s/.exec(new URL(r.url()).pathname);
        if (m) asked.push(m[1]);
      });
      await page.goto(`${server.url}/play/${fileID}`);
      const field = page.getByLabel("Password");
      await Promise.race([field.waitFor(), page.locator("video").waitFor({ state: "attached" })]);
      if (await field.isVisible()) {
        await field.fill(password);
        await field.press("Enter");
      }
      await playingPast(page, 8, { timeoutMs: 120000 });

      assert.ok(info, "the page read the play information");
      assert.equal(info.mode, "hls", "a browser without HEVC has the film converted");
      const rungs = new Set(info.qualities.map((q) => q.id));
      assert.ok(rungs.size >= 2, `a ladder of rungs: ${[...rungs]}`);
      const start = info.start_variant;
      assert.ok(rungs.has(start), `the rung warmed (${start}) is one the player is offered`);

      const video = asked.filter((v) => rungs.has(v));
      assert.ok(video.length > 0, "the page asked for segments");
      assert.equal(video[0], start, "the player's first rung is the one warmed");
      // Where the rung warmed does not keep up (two busy cores), the player steps down, and
      // never back up to a rung it left.
      const height = new Map(info.qualities.map((q) => [q.id, q.height]));
      const runs = video.filter((v, i) => i === 0 || v !== video[i - 1]);
      assert.deepEqual([...new Set(runs)], runs, `no rung left is played again: ${video}`);
      for (let i = 1; i < runs.length; i++) {
        assert.ok(height.get(runs[i]) < height.get(runs[i - 1]), `only steps down: ${video}`);
      }

      // The server's conversions of the film's picture: the warmed rung's first, and only of
      // rungs the player played.
      const made = conversions(server.output(), fileID).filter((v) => rungs.has(v));
      assert.ok(made.length > 0, "the server's worker converted the film");
      assert.equal(made[0], start, `the first conversion is the warmed rung's: ${made}`);
      const played = new Set(video);
      assert.ok(
        made.every((v) => played.has(v)),
        `only rungs played are converted: ${made} (played ${video})`,
      );
      await page.close();
    },
  );
});
