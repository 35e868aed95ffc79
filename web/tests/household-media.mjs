// Media for the household's pages: a short series whose episodes have an intro-like and a
// credits-like section, and a film with two audio tracks, an embedded and a sidecar subtitle.
// The catalogue rows a matched series has are written into the server's SQLite file.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { encode, describe as probe } from "./media.mjs";

// Two 24-second episodes at a small size: a plain colour "intro" (0-6 s), the programme, and a
// dark "credits" section (18-24 s).
export function makeSeries(dir) {
  const season = join(dir, "Harbour Days", "Season 1");
  mkdirSync(season, { recursive: true });
  const files = [];
  for (const e of [1, 2]) {
    const out = join(season, `Harbour Days S01E0${e}.mp4`);
    encode(out, [
      ...["-f", "lavfi", "-i", "color=c=navy:size=320x180:rate=25:duration=6"],
      ...["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=12"],
      ...["-f", "lavfi", "-i", "color=c=black:size=320x180:rate=25:duration=6"],
      ...["-f", "lavfi", "-i", `sine=frequency=${400 + e * 100}:duration=24`],
      ...["-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0[v]", "-map", "[v]", "-map", "3:a"],
      ...["-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"],
      ...["-c:a", "aac", "-movflags", "+faststart"],
    ]);
    files.push(out);
  }
  return files;
}

// A 20-second film with an English and a French audio track, an embedded English text track
// and a French sidecar file.
export function makeFilm(dir) {
  mkdirSync(dir, { recursive: true });
  const out = join(dir, "Night Ferry (2016).mp4");
  const srt = join(dir, "..", "ferry.srt");
  writeFileSync(srt, "1\n00:00:01,000 --> 00:00:19,000\nAll aboard\n\n");
  writeFileSync(
    join(dir, "Night Ferry (2016).fr.srt"),
    "1\n00:00:01,000 --> 00:00:19,000\nEmbarquement\n\n",
  );
  encode(out, [
    ...["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=20"],
    ...["-f", "lavfi", "-i", "sine=frequency=440:duration=20"],
    ...["-f", "lavfi", "-i", "sine=frequency=880:duration=20"],
    ...["-i", srt, "-map", "0", "-map", "1", "-map", "2", "-map", "3"],
    ...["-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p"],
    ...["-c:a", "aac", "-c:s", "mov_text"],
    ...[
      "-metadata:s:a:0",
      "language=eng",
      "-metadata:s:a:1",
      "language=fra",
      "-metadata:s:s:0",
      "language=eng",
    ],
    ...["-movflags", "+faststart"],
  ]);
  return out;
}

function sql(db, text) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", db, text]).toString().trim();
}
const quote = (s) => `'${String(s).replaceAll("'", "''")}'`;

// Gives the series its catalogue rows (show, season, episodes) and links each file to its episode.
export function matchSeries(db, show, files) {
  const now = BigInt(Date.now()) * 1000000n;
  let text = `insert into shows (id, tmdb_id, title, sort_title, year, overview, genres, agent)
    values (${quote(show.id)}, ${show.tmdb}, ${quote(show.title)}, ${quote(show.title.toLowerCase())}, ${show.year},
            ${quote(show.overview)}, '{Drama}', 'local');
    insert into seasons (id, show_id, season_number, name) values (${quote(show.season)}, ${quote(show.id)}, 1, 'Season 1');`;
  show.episodes.forEach((ep, i) => {
    const f = files[i];
    const path = f.path.startsWith("/") ? f.path : `/${f.path}`;
    const described = JSON.stringify(probe(existsSync(path) ? path : f.path));
    text += `insert into episodes (id, show_id, season_id, season_number, episode_number, title, runtime_min, air_date, added_at)
      values (${quote(ep.id)}, ${quote(show.id)}, ${quote(show.season)}, 1, ${i + 1}, ${quote(ep.title)}, 1, '2021-0${i + 1}-01', ${now});
      update media_files set probe = ${quote(described)}, probed_at = ${now}, kind = 'episode', show_id = ${quote(show.id)},
        episode_id = ${quote(ep.id)}, match_status = 'matched' where id = ${quote(f.id)};`;
  });
  sql(db, text);
}

// A large catalogue in one statement per table: `count` films named "Catalogue 00001"... with
// years 1950-2024 and one genre each, every one with a copy of the indexed `file`'s row, so each
// is a playable title of the same library. Returns the films' ids in title order.
export function seedCatalogue(db, file, count) {
  const now = BigInt(Date.now()) * 1000000n;
  const cols = sql(db, "select name from pragma_table_info('media_files')").split("\n");
  const id = (expr) => `printf('5e000000-0000-4000-8000-%012d', ${expr})`;
  const value = (c) =>
    ({
      id: `printf('5f000000-0000-4000-8000-%012d', n.i)`,
      file_key: `file_key || '-' || n.i`,
      path: `path || '.' || n.i`,
      movie_id: id("n.i"),
      salverin_file_id: "null",
    })[c] ?? `f.${c}`;
  const series = `with recursive n(i) as (select 1 union all select i + 1 from n where i < ${count})`;
  sql(
    db,
    `begin;
     ${series} insert into movies (id, tmdb_id, title, sort_title, year, genres, overview, vote_average, agent, added_at)
       select ${id("i")}, 500000 + i, printf('Catalogue %05d', i), printf('catalogue %05d', i), 1950 + i % 75,
              '{' || (case i % 4 when 0 then 'Drama' when 1 then 'Comedy' when 2 then 'Thriller' else 'Family' end) || '}',
              'A title of the large catalogue.', 5 + (i % 40) / 10.0, 'local', ${now} - i * 1000000000
       from n;
     ${series} insert into media_files (${cols.join(", ")})
       select ${cols.map(value).join(", ")} from media_files f, n where f.id = ${quote(file.id)};
     commit;`,
  );
  return Array.from(
    { length: count },
    (_, k) => `5e000000-0000-4000-8000-${String(k + 1).padStart(12, "0")}`,
  );
}
