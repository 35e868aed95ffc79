#!/bin/bash
# Indexing a household library of N films (1,000 by default) and E episodes (200 by default, 10
# series of 2 seasons), made by index_library from the tests' film recipes (media/testfilms): a
# shelf's mix of Matroska H.264 with two audio tracks, three subtitle tracks and chapters, 10-bit
# HEVC, HDR10, MP4 and a phone's clip, each film in a folder of its own: time from set-up to
# every file listed by name and to the last probe stored, the CPU seconds of the server and
# everything it started (the local worker, its probe children and its ffprobe runs), and the
# number of ffprobe runs; then a scan of the same library with nothing changed, with its ffprobe
# runs (0 is the aim). With minidlnad installed, it scans the same folder in the same run and
# prints kavrin's figures as ratios to its own.
# The last part restarts the server with nothing changed and counts the rows it writes.
# What the server holds in memory, and its threads, alone and with its children: before set-up, at
# the peak from set-up until its work is done, 20 s after the index and the derived media that
# follow it are done, and idle after the restart (the same library, its start-up work done), with
# the figures after the index as ratios to the restarted idle ones.
# The catalogue's background passes run at any load (PRESSURE=keep: the household's default).
# PROBE_ONLY=1 stops the server once every file is probed and goes on to minidlna's scan: the
# probing figures side by side with minidlna's in a short run, without the rescan, the restart and
# the wait for the derived media.
# SHEETS=off switches the household's trick-play and chapter-card sheets off (the settings
# "analysis.thumbnails" and "analysis.chapters") right after set-up, so that the scan and its
# probes are measured alone.
# LINKS=1 makes the files hard links of their recipe's film instead of copies (cheap for tens of
# thousands of films: each is still a file of its own name to the server).
# PROGRESS=seconds prints the slope while the files are probed (see below).
# DATABASE_URL (a PostgreSQL database of its own, empty) keeps the server's catalogue and farm
# there instead of SQLite files in the data folder; only the PROBE_ONLY run reads it.
# Usage: bench/index/index_bench.sh [path to kavrin] [films] [episodes]; LIBRARY_MAKER is the
# index_library program (default: beside the build's kavrin, build/src/media/testfilms).
set -euo pipefail
# The farm's session hub on a free loopback port, so that servers running side by side do not clash.
export SALVERIN_LINK_ADDR="${SALVERIN_LINK_ADDR:-127.0.0.1:0}"
BIN=$(realpath "${1:-build/src/kavrin/app/cmd/kavrin}")
N=${2:-1000}
E=${3:-200}
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-index-XXXX")
SERVE=
MINI=
cleanup() {
  if [ -n "${PEAK_SAMPLER:-}" ]; then kill "$PEAK_SAMPLER" 2>/dev/null || true; fi
  if [ -n "$SERVE" ]; then kill -TERM "$SERVE" 2>/dev/null || true; wait "$SERVE" 2>/dev/null || true; fi
  if [ -n "$MINI" ]; then kill -TERM "$MINI" 2>/dev/null || true; wait "$MINI" 2>/dev/null || true; fi
  if [ -z "${KEEP:-}" ]; then rm -rf "$ROOT"; else echo "kept $ROOT"; fi
}
trap cleanup EXIT
. "$(dirname "$0")/../process_figures.sh"

mkdir -p "$ROOT/media/films" "$ROOT/media/shows" "$ROOT/bin"
MAKER=${LIBRARY_MAKER:-$(dirname "$BIN")/../../../media/testfilms/index_library}
[ -x "$MAKER" ] || { echo "no index_library at $MAKER (cmake --build build --target index_library)"; exit 1; }
"$MAKER" "$ROOT" "$N" "$E" ${LINKS:+--links}
rm -rf "$ROOT/recipes"
TOTAL=$((N + E))

# ffprobe behind a counter, first on the path: the workers probe in their own probe children and
# run ffprobe only where a child cannot start, or for derived media.
cat > "$ROOT/bin/ffprobe" <<EOS
#!/bin/sh
echo >> "$ROOT/ffprobe-runs"
exec $(command -v ffprobe) "\$@"
EOS
chmod +x "$ROOT/bin/ffprobe"
runs() { if [ -f "$ROOT/ffprobe-runs" ]; then wc -l < "$ROOT/ffprobe-runs"; else echo 0; fi; }

. "$(dirname "$0")/../free_port.sh"
PORT=$(free_port)
export DATA_DIR=$ROOT/data HOME=$ROOT KAVRIN_DISCOVERY=off
export PATH=$ROOT/bin:$PATH
URL=http://127.0.0.1:$PORT

wait_for() {  # url pattern
  for _ in $(seq 3000); do
    if curl -fs "$1" 2>/dev/null | grep -q "$2"; then return 0; fi
    sleep 0.02
  done
  return 1
}
if [ -z "${DATABASE_URL:-}" ]; then unset DATABASE_URL; fi
if [ -n "${DATABASE_URL:-}" ]; then
  [ -n "${PROBE_ONLY:-}" ] || { echo "DATABASE_URL needs PROBE_ONLY=1"; exit 1; }
  export DATABASE_URL
  db() { psql "$DATABASE_URL" -XAtqc "$1" 2>/dev/null || echo -1; }
else
  db() { sqlite3 -readonly "$(ls "$DATA_DIR"/*.db | head -n 1)" "$1" 2>/dev/null || echo -1; }
fi
# The CPU seconds of a process and the children it has waited for.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{print ($14 + $15 + $16 + $17) / t}' "/proc/$1/stat"; }

# Set-up to fully probed.
"$BIN" serve --headless --port "$PORT" > "$ROOT/serve.log" 2>&1 &
SERVE=$!
wait_for "$URL/kavrin/v1/setup" required || { echo "the server did not answer"; exit 1; }
BEFORE_SETUP=$(figures_of "$SERVE")
peak_begin "$SERVE" "$ROOT/peak"
TOK=$(head -c -1 "$DATA_DIR/setup-token")
curl -fs -X POST -H "X-Kavrin-Setup-Token: $TOK" -H 'Content-Type: application/json' \
  "$URL/kavrin/v1/setup/finish" \
  -d "{\"name\":\"Den\",\"owner\":{\"name\":\"Ada\",\"password\":\"correct horse\"},\"libraries\":[{\"name\":\"Films\",\"kind\":\"movies\",\"path\":\"${ROOT#/}/media/films\"},{\"name\":\"Shows\",\"kind\":\"shows\",\"path\":\"${ROOT#/}/media/shows\"}]}" \
  > "$ROOT/finish.json"
SETUP=$(date +%s.%N)
ACCESS=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["access_token"])' "$ROOT/finish.json")
healthy() {  # the server answers again after set-up has started it
  for _ in $(seq 3000); do
    if curl -fs -o /dev/null "$URL/healthz" 2>/dev/null; then return 0; fi
    sleep 0.02
  done
  return 1
}
healthy || { echo "the server did not start after set-up"; exit 1; }
# The owner's profile, unlocked with its password on the device the set-up joined: the
# administrator's calls below carry both, as the web application's do.
OWNER=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["profile_id"])' "$ROOT/finish.json")
curl -s -o "$ROOT/unlock.json" -X POST -H "Authorization: Bearer $ACCESS" \
  -H 'Content-Type: application/json' "$URL/kavrin/v1/users/$OWNER/unlock" \
  -d '{"password":"correct horse"}'
PROFILE=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$ROOT/unlock.json" 2>/dev/null) ||
  { echo "unlocking the owner's profile answered: $(cat "$ROOT/unlock.json")"; exit 1; }
AS_OWNER=(-H "Authorization: Bearer $ACCESS" -H "X-Kavrin-Profile-Token: $PROFILE")
# The catalogue's own background passes (its keyframe index) wait while the machine is busy; on a
# machine shared by other work they could wait for the whole run, so they run at any load here,
# as in the tests (PRESSURE=keep leaves the household's default).
if [ "${PRESSURE:-any}" = any ]; then
  curl -fs -o /dev/null -X PUT "${AS_OWNER[@]}" -H 'Content-Type: application/json' \
    "$URL/kavrin/v1/settings" -d '{"background":{"max_pressure":1}}'
fi
if [ "${SHEETS:-on}" = off ]; then
  curl -fs -o /dev/null -X PUT "${AS_OWNER[@]}" -H 'Content-Type: application/json' \
    "$URL/kavrin/v1/settings" -d '{"analysis":{"thumbnails":false,"chapters":false}}'
fi
# The CPU seconds of the server and its descendants (the local worker, read before the server
# stops it).
cpu_tree() {
  local total=0
  for p in $(pstree -p -T "$SERVE" | grep -o '([0-9]*)' | tr -d '()'); do
    c=$(cpu_of "$p" 2>/dev/null || true)
    [ -n "$c" ] && total=$(echo "$total + $c" | bc -l)
  done
  echo "$total"
}
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
LISTED=
# PROGRESS=seconds prints to stderr, that often, the files probed so far and the CPU per file
# since the last line: the slope of a long run before its end.
LAST_AT=$(date +%s) LAST_PROBED=0 LAST_CPU=0
while :; do
  # Both counts in one reading: the polling's own processes share the server's processors.
  read -r listed pending <<<"$(db "select count(*) || ' ' || count(*) filter (where probe is null) from media_files where retired_at is null")"
  pending=${pending:--1}
  # Every file listed by its name, probed or not yet.
  if [ -z "$LISTED" ] && [ "$listed" = "$TOTAL" ]; then LISTED=$(date +%s.%N); fi
  if [ "$listed" = "$TOTAL" ] && [ "$pending" = 0 ]; then break; fi
  if ! kill -0 "$SERVE" 2>/dev/null; then echo "server exited"; exit 1; fi
  if [ -n "${PROGRESS:-}" ] && [ $(($(date +%s) - LAST_AT)) -ge "$PROGRESS" ]; then
    probed=$((listed - pending)) cpu=$(cpu_tree)
    if [ "$probed" -gt "$LAST_PROBED" ]; then
      echo "$(date -u +%H:%M:%S) probed $probed of $TOTAL: files $LAST_PROBED-$probed at $(echo "($cpu - $LAST_CPU) * 1000 / ($probed - $LAST_PROBED)" | bc -l | xargs printf '%.1f') ms of CPU per file, $(echo "($probed - $LAST_PROBED) / ($(date +%s) - $LAST_AT)" | bc -l | xargs printf '%.1f') files a second; load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
    fi
    LAST_AT=$(date +%s) LAST_PROBED=$probed LAST_CPU=$cpu
  fi
  sleep 0.1
done
DONE=$(date +%s.%N)
CPU=$(cpu_tree)
FIRST_RUNS=$(runs)
echo "films: $N, episodes: $E, sheets: ${SHEETS:-on}, database: $([ -n "${DATABASE_URL:-}" ] && echo PostgreSQL || echo SQLite), load average at set-up: $LOAD0, at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
PROBED_S=$(echo "$DONE - $SETUP" | bc -l)
CPU_MS=$(echo "$CPU * 1000 / $TOTAL" | bc -l)
echo "set-up to listed by name: $(echo "$LISTED - $SETUP" | bc -l | xargs printf '%.2f') s"
echo "set-up to fully probed: $(printf '%.2f' "$PROBED_S") s"
echo "CPU (server, worker, ffprobe): $(printf '%.2f' "$CPU") s, $(echo "$CPU * 1000 / $TOTAL" | bc -l | xargs printf '%.1f') ms per file"
echo "ffprobe runs: $FIRST_RUNS ($(echo "$FIRST_RUNS / $TOTAL" | bc -l | xargs printf '%.2f') per file)"
# The local worker's first claim and the end of its capability checks, from the log's times.
since_setup() {
  local ts
  ts=$(grep -m1 "$1" "$ROOT/serve.log" | grep -o '"ts":[0-9.]*' | cut -d: -f2 || true)
  if [ -n "$ts" ]; then echo "$ts - $SETUP" | bc -l | xargs printf '%.1f s'; else echo "none"; fi
}
echo "worker after set-up: first claim $(since_setup '"msg":"job claimed"'), capability checks done $(since_setup '"msg":"capabilities known"')"

if [ -n "${PROBE_ONLY:-}" ]; then
  kill -TERM "$SERVE"; wait "$SERVE" 2>/dev/null || true; SERVE=
else
# A scan of the same libraries with nothing changed.
rm -f "$ROOT/ffprobe-runs"
LIBS=$(curl -fs "${AS_OWNER[@]}" "$URL/kavrin/v1/libraries" |
  python3 -c 'import json,sys; d=json.load(sys.stdin); d=d.get("items", d) if isinstance(d, dict) else d; print(" ".join(l["id"] for l in d))')
# The farm's worker scans the folders; its runner logs each scan it completes.
scans() { grep -c '"msg":"completed scan in' "$ROOT/serve.log" || true; }
# Every row written is counted by triggers of our own (a throwaway database: the server's
# statements prepare again after the schema change).
DBFILE=$(ls "$DATA_DIR"/*.db | head -n 1)
{
  echo "create table bench_writes (tbl text, op text);"
  for t in $(sqlite3 -readonly "$DBFILE" "select t.name from sqlite_master t where t.type = 'table' and t.name not like 'sqlite_%' and t.name not in ('catalogue_changes', 'bench_writes') and t.sql not like 'create virtual%' and not exists (select 1 from sqlite_master v where v.sql like 'create virtual%' and t.name in (v.name || '_data', v.name || '_idx', v.name || '_content', v.name || '_docsize', v.name || '_config'))"); do
    for op in insert update delete; do
      echo "create trigger bench_${t}_$op after $op on \"$t\" begin insert into bench_writes values ('$t', '$op'); end;"
    done
  done
} | sqlite3 -cmd ".timeout 10000" "$DBFILE" > /dev/null
# The catalogue's own work after the probes is let finish first: its keyframe index (one read of
# each file after its probe, which runs on after the last probe and, cut short by a stop, goes on
# after the restart below) and the matching, then three seconds without a row written (at most a
# minute).
for _ in $(seq 3000); do
  left=$(db "select count(*) from media_files where retired_at is null and (match_status = 'pending' or (keyframes is null and coalesce(keyframes_source, '') <> 'failed'))")
  if [ "$left" = 0 ]; then break; fi
  sleep 0.1
done
echo "set-up to keyframes indexed and files matched: $(echo "$(date +%s.%N) - $SETUP" | bc -l | xargs printf '%.2f') s"
for _ in $(seq 20); do
  sqlite3 -cmd ".timeout 10000" "$DBFILE" "delete from bench_writes" > /dev/null
  sleep 3
  if [ "$(db "select count(*) from bench_writes")" = 0 ]; then break; fi
done
BEFORE=$(scans)
R0=$(date +%s.%N)
for lib in $LIBS; do
  for _ in $(seq 100); do  # a scan already running answers 409 until it ends
    code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "${AS_OWNER[@]}" \
      "$URL/kavrin/v1/libraries/$lib/scan")
    case "$code" in 2*) break ;; esac
    sleep 0.2
  done
  case "$code" in 2*) ;; *) echo "scan of $lib answered $code"; exit 1 ;; esac
done
WANT=$((BEFORE + $(wc -w <<<"$LIBS")))
for _ in $(seq 6000); do
  if [ "$(scans)" -ge "$WANT" ]; then break; fi
  sleep 0.02
done
R1=$(date +%s.%N)
sleep 5  # the projection of the scans' results, and a probe pass, would follow at once
CATALOGUE="'media_files', 'movies', 'shows', 'seasons', 'episodes'"
echo "unchanged scan: $(echo "$R1 - $R0" | bc -l | xargs printf '%.2f') s, ffprobe runs: $(runs), catalogue rows written: $(db "select count(*) from bench_writes where tbl in ($CATALOGUE)")"
echo "  all rows written meanwhile (background work included):"
db "select tbl, op, count(*) from bench_writes group by 1, 2 order by 3 desc" | sed 's/^/    /'
after_work_done() {  # figures 20 s after the server's work (its ffmpeg and ffprobe runs) is done
  local waited
  waited=$(wait_work_done "$SERVE")
  sleep 20
  figures_of "$SERVE"
  echo "$waited" >"$ROOT/waited"
}
AFTER_INDEX=$(after_work_done)
peak_end "$ROOT/peak"
PEAK=$(cat "$ROOT/peak")
echo "the server's work (its ffmpeg and ffprobe runs) done $(cat "$ROOT/waited") s after the rescan"
kill -TERM "$SERVE"; wait "$SERVE" 2>/dev/null || true; SERVE=

# A restart with nothing changed: the rows written until the projection and a probe pass would
# have followed.
sqlite3 -cmd ".timeout 10000" "$DBFILE" "delete from bench_writes" > /dev/null
rm -f "$ROOT/ffprobe-runs"
GEN0=$(db "select generation from catalogue_changes")
"$BIN" serve --headless --port "$PORT" >> "$ROOT/serve.log" 2>&1 &
SERVE=$!
# Set up already: the set-up route answers 404 now, the health route an empty 204.
healthy || true
sleep "${RESTART_SETTLE:-15}"
echo "restart: ffprobe runs: $(runs), catalogue rows written: $(db "select count(*) from bench_writes where tbl in ($CATALOGUE)"), catalogue generation moved by $(($(db "select generation from catalogue_changes") - GEN0))"
echo "  all rows written (background work included):"
db "select tbl, op, count(*) from bench_writes group by 1, 2 order by 3 desc" | sed 's/^/    /'
RESTARTED=$(after_work_done)
echo "the restarted server's work (its ffmpeg and ffprobe runs) done $(cat "$ROOT/waited") s after the rows were counted (600: still running)"
kill -TERM "$SERVE"; wait "$SERVE" 2>/dev/null || true; SERVE=
echo "memory and threads before set-up:         $(figures_text "$BEFORE_SETUP")"
echo "  at the peak, set-up to the work done:   $(figures_text "$PEAK")"
echo "  20 s after the index's work was done:   $(figures_text "$AFTER_INDEX")"
echo "  idle after the restart, its work done:  $(figures_text "$RESTARTED")"
echo "  after the index to idle after the restart: $(figures_ratio "$AFTER_INDEX" "$RESTARTED")"
fi

if command -v minidlnad > /dev/null; then
  mkdir -p "$ROOT/minidlna"
  cat > "$ROOT/minidlna.conf" <<EOS
media_dir=V,$ROOT/media/films
media_dir=V,$ROOT/media/shows
db_dir=$ROOT/minidlna
log_dir=$ROOT/minidlna
port=$(free_port)
inotify=no
EOS
  M0=$(date +%s.%N)
  minidlnad -d -R -f "$ROOT/minidlna.conf" -P "$ROOT/minidlna/pid" > "$ROOT/minidlna/out.log" 2>&1 &
  MINI=$!
  for _ in $(seq 6000); do
    if grep -qE "Scanning .* finished|Initial file scan completed" "$ROOT/minidlna/out.log" "$ROOT/minidlna/minidlna.log" 2>/dev/null; then break; fi
    sleep 0.05
  done
  M1=$(date +%s.%N)
  # The scan runs in a child that ends once it is done; its CPU counts in the parent's once the
  # parent has reaped it.
  for _ in $(seq 200); do
    if [ -z "$(pgrep -P "$MINI")" ]; then break; fi
    sleep 0.05
  done
  MCPU=$(cpu_of "$MINI")
  for c in $(pgrep -P "$MINI"); do
    cc=$(cpu_of "$c" 2>/dev/null || true)
    [ -n "$cc" ] && MCPU=$(echo "$MCPU + $cc" | bc -l)
  done
  echo "minidlna scan: $(echo "$M1 - $M0" | bc -l | xargs printf '%.2f') s, CPU $(printf '%.2f' "$MCPU") s"
  # The same library, the same run: how many times minidlna's time and CPU per file.
  echo "kavrin / minidlna: fully probed $(echo "$PROBED_S / ($M1 - $M0)" | bc -l | xargs printf '%.2f')x the time, $(echo "$CPU_MS / ($MCPU * 1000 / $TOTAL)" | bc -l | xargs printf '%.2f')x the CPU per file ($(printf '%.1f' "$CPU_MS") ms against $(echo "$MCPU * 1000 / $TOTAL" | bc -l | xargs printf '%.1f') ms)"
  kill -TERM "$MINI"; wait "$MINI" 2>/dev/null || true; MINI=
fi
