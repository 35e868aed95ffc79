// A household's 4K HDR10 film played in Chromium through `kavrin serve` on its defaults: the time
// from the play page's load to the first frame, then HOLD seconds of playing with the stalls the
// page's video element reports ("waiting" once it has played) and their length, and the rungs
// the player took.
//
// Usage (from web/, with playwright-core installed):
//   KAVRIN_BIN=../build/src/kavrin/app/cmd/kavrin FILM=<4K HDR10 MKV> \
//     [SERVER_CPUS=2-5] [HOLD=60] node ../bench/hls/hdr_browser.mjs [--quick]
// SERVER_CPUS pins the server, its worker and their ffmpeg runs (through taskset); Chromium and
// this script stay where they were started. Everything started here is stopped at the end.
// --quick: HOLD 10 s by default (the first frame and the stalls of the first 10 s), and 5 quiet
// seconds of the farm before the play instead of 15.
// The film's copy in the library is dated half an hour back, as a household's films are copied in
// before they play them: the farm makes its derived media right after its probe, and they are
// done before the play (a file written in the last ten minutes gets them only at the library's
// next look a minute later, which would fall in the play).
import { execFileSync } from "node:child_process";
import {
  copyFileSync,
  mkdirSync,
  rmSync,
  utimesSync,
  writeFileSync,
} from "node:fs";
import { basename, join } from "node:path";
import { household } from "../../web/tests/harness.mjs";

const args = process.argv.slice(2);
const unknown = args.filter((a) => a !== "--quick");
if (unknown.length) {
  console.error(
    `hdr_browser.mjs: unknown argument "${unknown[0]}"\nusage: node ../bench/hls/hdr_browser.mjs [--quick] (settings in FILM, KAVRIN_BIN, SERVER_CPUS, HOLD)`,
  );
  process.exit(2);
}
const quick = args.includes("--quick");
const film = process.env.FILM;
const kavrin = process.env.KAVRIN_BIN;
const hold = Number(process.env.HOLD ?? (quick ? 10 : 60));
console.error(
  quick
    ? `hdr_browser.mjs --quick: a smaller run, about 1.5 minutes on three busy cores at a load average of 40 (${hold} s of playing; most of it the film's derived media); the whole run takes about 2.5 minutes (an estimate from the quick run)`
    : `hdr_browser.mjs: takes about 2.5 minutes (an estimate) on three busy cores at a load average of 40 (${hold} s of playing after the film's derived media); --quick: about 1.5 minutes`,
);
const cpus = process.env.SERVER_CPUS ?? "";
if (!film || !kavrin) throw new Error("FILM and KAVRIN_BIN are needed");
const password = "benchmark pass 42";

const sql = (db, q) =>
  execFileSync("sqlite3", [db, q], { encoding: "utf8" }).trim();

const wrapper = cpus ? makeWrapper() : "";
const { server, ctx, close } = await household({
  program: wrapper || kavrin,
  media: (root) => {
    const dir = join(root, "media", "Films");
    mkdirSync(dir, { recursive: true });
    const copy = join(dir, basename(film));
    copyFileSync(film, copy);
    const before = new Date(Date.now() - 30 * 60 * 1000);
    utimesSync(copy, before, before);
    return dir;
  },
  answers: (dir) => ({
    name: "Den",
    owner: { name: "Ada", password },
    libraries: [{ name: "Films", kind: "movies", path: dir.slice(1) }],
  }),
});

function makeWrapper() {
  const w = join(
    process.env.TMPDIR ?? "/tmp",
    `kavrin-pinned-${process.pid}.sh`,
  );
  writeFileSync(w, `#!/bin/sh\nexec taskset -c ${cpus} ${kavrin} "$@"\n`, {
    mode: 0o755,
  });
  return w;
}

try {
  const db = join(server.dataDir, "kavrin.db");
  let id = "";
  for (let i = 0; i < 600 && !id; i++) {
    try {
      id = sql(
        db,
        "select id from media_files where probe is not null and retired_at is null",
      );
    } catch {
      // the tables are not there yet
    }
    if (!id) await new Promise((r) => setTimeout(r, 500));
  }
  if (!id) throw new Error("the film was never probed");
  const probe = JSON.parse(
    sql(db, `select probe from media_files where id = '${id}'`),
  );
  const video = probe.streams.find(
    (s) => s.kind === "video" || s.codec_type === "video",
  );
  console.error(
    `probed: ${JSON.stringify(video?.hdr10 ?? "no HDR10 metadata stored")}`,
  );
  // The derived media of the film just added (previews, trick-play) are made before the play.
  await quiet(server, quick ? 5000 : 15000);

  const page = await ctx.newPage();
  const rungs = [];
  page.on("request", (r) => {
    const m =
      /\/stream\/[^/]+\/([^/]+)\/seg\d+/.exec(r.url()) ??
      /\/([^/]+)\/seg\d+\.m4s/.exec(r.url());
    if (m && rungs.at(-1) !== m[1]) rungs.push(m[1]);
  });
  // VERBOSE=1: every playlist and segment the page fetched, with when it asked and how long it
  // took, on stderr.
  const began = Date.now();
  if (process.env.VERBOSE)
    page.on("requestfinished", (r) => {
      if (!/\.m3u8|\.m4s|init\.mp4/.test(r.url())) return;
      const t = r.timing();
      const path = new URL(r.url()).pathname.split("/").slice(-2).join("/");
      console.error(
        `  ${((t.startTime - began) / 1000).toFixed(2)} s +${(t.responseEnd / 1000).toFixed(2)} s ${path}`,
      );
    });
  await page.addInitScript(() => {
    window.benchStalls = [];
    document.addEventListener(
      "waiting",
      (e) => {
        const v = e.target;
        if (v.tagName === "VIDEO" && v.currentTime > 0)
          window.benchStalls.push({
            at: v.currentTime,
            since: performance.now(),
          });
      },
      true,
    );
    document.addEventListener(
      "playing",
      (e) => {
        const s = window.benchStalls.at(-1);
        if (e.target.tagName === "VIDEO" && s && s.ms === undefined)
          s.ms = performance.now() - s.since;
      },
      true,
    );
  });
  await page.goto(`${server.url}/play/${id}`);
  const field = page.getByLabel("Password");
  await Promise.race([
    field.waitFor(),
    page.locator("video").waitFor({ state: "attached" }),
  ]);
  if (await field.isVisible()) {
    await field.fill(password);
    await field.press("Enter");
  }
  const t0 = Date.now();
  let first = -1;
  let started = 0;
  for (;;) {
    const s = await page.evaluate(() => {
      const v = document.querySelector("video");
      return v
        ? { t: v.currentTime, paused: v.paused, error: v.error?.code ?? 0 }
        : null;
    });
    if (s?.error) throw new Error(`media error ${s.error}`);
    if (s && s.t > 0 && first < 0) {
      first = (Date.now() - t0) / 1000;
      started = Date.now();
    }
    if (s?.paused)
      await page.evaluate(() =>
        document
          .querySelector("video")
          ?.play()
          .catch(() => {}),
      );
    if (first >= 0 && Date.now() - started > hold * 1000) break;
    if (Date.now() - t0 > (hold + 120) * 1000) break;
    await page.waitForTimeout(200);
  }
  const [t, stalls, frame] = await page.evaluate(() => [
    document.querySelector("video").currentTime,
    window.benchStalls,
    window.kavrinFirstFrame,
  ]);
  const wall = (Date.now() - started) / 1000;
  const stalled = stalls.reduce((a, s) => a + (s.ms ?? 0), 0) / 1000;
  // The conversions started for the film: the server's own workers log `msg="ffmpeg start"
  // session=<file id>-<rendition>`, the farm's sessions "session ffmpeg start" with the track.
  const runs = [];
  for (const line of server.output().split("\n")) {
    const own = /msg="ffmpeg start" session=(\S+)/.exec(line);
    if (own && own[1].startsWith(`${id}-`))
      runs.push(own[1].slice(id.length + 1));
    else if (line.includes('"session ffmpeg start"')) {
      try {
        runs.push(String(JSON.parse(line).track ?? "?"));
      } catch {
        // not a log line of its own
      }
    }
  }
  const procs = `${runs.length} (${[...new Set(runs)].join(", ") || "-"})`;
  console.log(
    `4K HDR10 in Chromium on CPUs ${cpus || "any"}: first frame ${first.toFixed(2)} s after the play page` +
      ` (the page's own figure ${frame} ms), then ${t.toFixed(1)} s of film in ${wall.toFixed(1)} s,` +
      ` ${stalls.length} stalls (${stalled.toFixed(2)} s${stalls.length ? ` at ${stalls.map((s) => s.at.toFixed(1)).join(", ")} s` : ""}),` +
      ` rungs ${rungs.join(" > ") || "-"}, ${procs} ffmpeg runs; load ${execFileSync("cat", ["/proc/loadavg"], { encoding: "utf8" }).trim()}`,
  );
  await page.close();
} finally {
  await close();
  if (wrapper) rmSync(wrapper, { force: true });
}

// Waits until the server's log shows no farm job claimed and unfinished for `ms`.
async function quiet(srv, ms) {
  let calm = 0;
  for (let i = 0; i < 1200 && calm < ms; i += 1) {
    const claimed = new Set();
    const ended = new Set();
    for (const line of srv.output().split("\n")) {
      if (!line.includes('"job_id"')) continue;
      let j;
      try {
        j = JSON.parse(line);
      } catch {
        continue;
      }
      if (j.msg === "job claimed") claimed.add(j.job_id);
      else if (
        j.msg === "job complete" ||
        j.msg === "job failed" ||
        j.msg?.startsWith("completed ")
      )
        ended.add(j.job_id);
    }
    const busy = [...claimed].some((c) => !ended.has(c));
    calm = busy ? 0 : calm + 500;
    await new Promise((r) => setTimeout(r, 500));
  }
}
