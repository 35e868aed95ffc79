// Subtitles of a farm-linked library made by the built-in coordinator and its local farm worker,
// against a real `kavrin serve`: the text track comes back through the subtitle workflow's
// result, and, when the farm worker has tesseract, the DVD subtitle track through a recognition
// task. Nobody asks for the tracks: the planner hands them to the farm on its own.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  utimesSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { kavrinPath, startServer } from "./harness.mjs";

const sample = process.env.VOBSUB_SAMPLE ?? "";

function has(tool, arg = "-version") {
  try {
    execFileSync(tool, [arg], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

function why() {
  if (!kavrinPath || !existsSync(kavrinPath)) return "KAVRIN_BIN does not name the built kavrin";
  if (!has("ffmpeg")) return "ffmpeg is not installed";
  return "";
}
const skip = why();
const ocr = !skip && has("tesseract", "--version") && sample !== "" && existsSync(sample);

// A film of 8 s with an English SRT track (stream 1) and, for recognition, an English DVD
// subtitle track (stream 2), last changed long before the farm's hold on new files.
function makeFilm(dir) {
  mkdirSync(dir, { recursive: true });
  const srt = join(dir, "..", "farm.srt");
  writeFileSync(srt, "1\n00:00:01,000 --> 00:00:05,000\nHello from the farm\n\n");
  const film = join(dir, "Farm Day (2015).mkv");
  const args = ["-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x90:rate=5:duration=8"];
  args.push("-i", srt);
  const maps = ["-map", "0", "-map", "1"];
  if (ocr) {
    const mks = join(dir, "..", "words.mks");
    execFileSync(sample, [mks, "HELLO WORLD", "LOWER WHEEL"]);
    args.push("-i", mks);
    maps.push("-map", "2");
  }
  args.push(...maps, "-c:v", "libx264", "-preset", "ultrafast", "-c:s:0", "srt");
  if (ocr) args.push("-c:s:1", "copy", "-metadata:s:s:1", "language=eng");
  args.push("-metadata:s:s:0", "language=eng", film);
  execFileSync("ffmpeg", args, { stdio: ["ignore", "ignore", "pipe"] });
  const old = new Date(Date.now() - 30 * 60 * 1000);
  utimesSync(film, old, old);
  return film;
}

// The cached subtitle files under dir, by name.
function cached(dir) {
  const out = {};
  const walk = (d) => {
    if (!existsSync(d)) return;
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (/^s\d+\.srt$/.test(e.name)) out[e.name] = readFileSync(p, "utf8");
    }
  };
  walk(dir);
  return out;
}

describe("subtitles of a farm-linked library", { skip: skip || false }, () => {
  let server;
  let mine;
  let cache;

  before(async () => {
    mine = mkdtempSync(join(tmpdir(), "kavrin-farm-subs-"));
    cache = join(mine, "cache");
    const dir = join(mine, "media", "Films");
    makeFilm(dir);
    server = await startServer({ env: { KAVRIN_REQUIRE_DEVICES: "0", SUBTITLE_CACHE_DIR: cache } });
    const r = await fetch(server.url + "/kavrin/v1/setup/finish", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Kavrin-Setup-Token": server.token },
      body: JSON.stringify({
        name: "Den",
        owner: { name: "Ada", password: "correct horse 42" },
        libraries: [{ name: "Films", kind: "movies", path: dir.slice(1) }],
      }),
    });
    assert.ok(r.ok, `set-up: ${r.status} ${await r.text()}`);
  });

  after(async () => {
    await server?.stop();
    if (mine) rmSync(mine, { recursive: true, force: true });
  });

  test("are made by the farm and taken into the cache", { timeout: 300000 }, async (t) => {
    const until = Date.now() + 280000;
    const want = ocr ? ["s1.srt", "s2.srt"] : ["s1.srt"];
    let got = {};
    while (Date.now() < until) {
      got = cached(cache);
      if (want.every((n) => n in got)) break;
      await new Promise((r) => setTimeout(r, 1000));
    }
    const log = server.output();
    assert.ok(
      "s1.srt" in got,
      `no text track adopted; cached ${Object.keys(got)}\n${log.slice(-4000)}`,
    );
    assert.match(got["s1.srt"], /Hello from the farm/);
    // The farm made it: the media worker never extracted the track.
    assert.match(log, /subtitle extracted.*salverin/);
    if (!ocr) {
      t.diagnostic("no tesseract or sample program: the DVD subtitle track was not checked");
      return;
    }
    assert.ok("s2.srt" in got, `no picture track adopted\n${log.slice(-4000)}`);
    assert.match(got["s2.srt"], /HELLO WORLD/);
    assert.match(log, /asked salverin to read a subtitle/);
  });
});
