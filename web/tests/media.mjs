// Short media made by ffmpeg for the player tests, and the catalogue rows a matched film has,
// written into the server's SQLite file with the sqlite3 program.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import {
  copyFileSync,
  existsSync,
  linkSync,
  mkdirSync,
  readFileSync,
  renameSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir, userInfo } from "node:os";
import { extname, join } from "node:path";

export function missingTools() {
  for (const tool of ["ffmpeg", "ffprobe", "sqlite3"]) {
    try {
      execFileSync(tool, ["-version"], { stdio: "ignore" });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return "";
}

function ffmpeg(args) {
  execFileSync("ffmpeg", ["-v", "error", "-y", ...args], { stdio: ["ignore", "ignore", "pipe"] });
}

// Where encoded media is kept for the suites of one test run (the build folder's, when CTest
// names it).
const mediaCache =
  process.env.KAVRIN_TEST_MEDIA ?? join(tmpdir(), `kavrin-test-media-${userInfo().uid}`);

// Makes out with ffmpeg's args (the output left off). The suites share what they encode: a file
// made once from the same args (input files counted by their contents) is linked in again.
export function encode(out, args) {
  if (existsSync(out)) return;
  const key = createHash("sha256");
  for (const a of args) {
    const file = existsSync(a) && statSync(a).isFile();
    key.update(file ? `file:${createHash("sha256").update(readFileSync(a)).digest("hex")}` : a);
    key.update("\0");
  }
  const ext = extname(out);
  const kept = join(mediaCache, key.digest("hex").slice(0, 24) + ext);
  if (!existsSync(kept)) {
    // Made beside it and renamed: a suite running at the same time never links half a file.
    mkdirSync(mediaCache, { recursive: true });
    const part = `${kept}.${process.pid}.part${ext}`;
    try {
      ffmpeg([...args, part]);
      renameSync(part, kept);
    } finally {
      rmSync(part, { force: true });
    }
  }
  try {
    linkSync(kept, out);
  } catch {
    copyFileSync(kept, out);
  }
}

// Films of a few seconds at a small size: an H.264/AAC MP4 with a text track, and an HEVC 10-bit
// Matroska file with an SRT track, which a browser without HEVC has converted.
export function makeFilms(dir) {
  mkdirSync(dir, { recursive: true });
  const srt = join(dir, "..", "cues.srt");
  writeFileSync(srt, "1\n00:00:01,000 --> 00:00:28,000\nHello from the meadow\n\n");
  const direct = join(dir, "Meadow Walk (2012).mp4");
  encode(direct, [
    ...["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=30"],
    ...["-f", "lavfi", "-i", "sine=frequency=440:duration=30"],
    ...["-i", srt, "-map", "0", "-map", "1", "-map", "2"],
    ...["-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-pix_fmt", "yuv420p"],
    ...["-c:a", "aac", "-c:s", "mov_text", "-metadata:s:s:0", "language=eng"],
    ...["-movflags", "+faststart"],
  ]);
  const converted = join(dir, "River Lights (2019).mkv");
  encode(converted, [
    // Large enough for the ladder to offer converted rungs below the source.
    ...["-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=25:duration=10"],
    ...["-f", "lavfi", "-i", "sine=frequency=660:duration=10"],
    ...["-i", srt, "-map", "0", "-map", "1", "-map", "2"],
    ...[
      "-c:v",
      "libx265",
      "-preset",
      "ultrafast",
      "-pix_fmt",
      "yuv420p10le",
      "-x265-params",
      "log-level=error",
    ],
    ...["-c:a", "aac", "-c:s", "srt", "-metadata:s:s:0", "language=eng"],
  ]);
  return { direct, converted };
}

// The stored media description of a file, from ffprobe's answer.
export function describe(path) {
  const out = JSON.parse(
    execFileSync("ffprobe", [
      "-v",
      "error",
      "-print_format",
      "json",
      "-show_format",
      "-show_streams",
      path,
    ]),
  );
  const name = out.format.format_name ?? "";
  const container = name.includes("matroska")
    ? "mkv"
    : name.includes("mp4") || name.includes("mov")
      ? "mp4"
      : name;
  const rate = (r) => {
    const [a, b] = String(r ?? "0/1")
      .split("/")
      .map(Number);
    return b ? a / b : 0;
  };
  return {
    container,
    duration_s: Number(out.format.duration),
    size_bytes: statSync(path).size,
    bit_rate: Number(out.format.bit_rate ?? 0),
    streams: out.streams
      .filter((s) => ["video", "audio", "subtitle"].includes(s.codec_type))
      .map((s) => {
        const v = { index: s.index, kind: s.codec_type, codec: s.codec_name };
        if (s.profile) v.profile = s.profile;
        if (s.level > 0) v.level = s.level;
        if (s.width) v.width = s.width;
        if (s.height) v.height = s.height;
        if (s.codec_type === "video") {
          v.frame_rate = rate(s.avg_frame_rate);
          v.pix_fmt = s.pix_fmt;
          v.bit_depth = /10le|p10/.test(s.pix_fmt ?? "") ? 10 : 8;
        }
        if (s.channels) v.channels = s.channels;
        if (s.channel_layout) v.channel_layout = s.channel_layout;
        if (s.sample_rate) v.sample_rate = Number(s.sample_rate);
        if (s.tags?.language) v.language = s.tags.language;
        v.default = s.disposition?.default === 1;
        return v;
      }),
  };
}

function sql(db, text) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, text]).toString().trim();
}

const quote = (s) => `'${String(s).replaceAll("'", "''")}'`;

// Waits until the server's index has seen `count` files and returns them (id and path).
// With `settled`, only files the server has tried to match count: a test that then writes a
// match of its own is not overwritten by the server's own attempt.
export async function indexedFiles(db, count, timeoutMs = 60000, { settled = false } = {}) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    let rows = "";
    try {
      rows = sql(
        db,
        "select id || '|' || path from media_files where retired_at is null" +
          (settled ? " and match_status <> 'pending'" : ""),
      );
    } catch {
      // The server may not have made its tables yet.
    }
    const files = rows
      ? rows.split("\n").map((r) => ({ id: r.split("|")[0], path: r.slice(r.indexOf("|") + 1) }))
      : [];
    if (files.length >= count) return files;
    if (Date.now() > until) throw new Error(`only ${files.length} of ${count} files indexed`);
    await new Promise((r) => setTimeout(r, 500));
  }
}

// Gives a file its media description and the film it was matched to, as probing and matching do.
export function matchFilm(db, file, film) {
  const now = BigInt(Date.now()) * 1000000n;
  const path = file.path.startsWith("/") ? file.path : `/${file.path}`;
  const probe = JSON.stringify(describe(existsSync(path) ? path : file.path));
  sql(
    db,
    `insert into movies (id, tmdb_id, title, sort_title, year, genres, overview, vote_average, agent, added_at)
     values (${quote(film.id)}, ${film.tmdb}, ${quote(film.title)}, ${quote(film.title.toLowerCase())}, ${film.year},
             ${quote(`{${film.genres.join(",")}}`)}, ${quote(film.overview)}, ${film.rating}, 'local', ${now});
     update media_files set probe = ${quote(probe)}, probed_at = ${now}, movie_id = ${quote(film.id)},
            match_status = 'matched' where id = ${quote(file.id)};`,
  );
}
