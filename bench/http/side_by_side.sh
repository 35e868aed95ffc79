# Shared steps of the benchmarks that measure Kavrin side by side with nginx on loopback, with wrk
# as the load (bench/http/vs_nginx.sh, bench/playback/direct_vs_nginx.sh). Sourced, not run.
#
# Settings read from the environment: SERVER_CPUS (servers, default the last four of the cores the
# script may use), LOAD_CPUS (wrk, default the four before them; CI's builds and tests run on the
# first cores; with fewer than eight, both share them all), and
# NGINX_PORT, KAVRIN_PORT and FILES_PORT (default: free ports). Everything started through these
# functions is stopped, and the work folder removed, when the script exits.
#
# After bench_begin: WORK (the work folder), NGINX (its path).
# The farm's session hub on a free loopback port, so that servers running side by side do not clash.
export SALVERIN_LINK_ADDR="${SALVERIN_LINK_ADDR:-127.0.0.1:0}"

# The processors this script may run on (all of them, or those `taskset` gave it), one a word.
ALLOWED=()
IFS=, read -ra ranges < <(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)
for r in "${ranges[@]}"; do
  for ((c = ${r%-*}; c <= ${r#*-}; c++)); do ALLOWED+=("$c"); done
done
unset ranges r c
CORES=${#ALLOWED[@]}
cpu_list() { local IFS=,; echo "$*"; }
if [ "$CORES" -ge 8 ]; then
  SERVER_CPUS=${SERVER_CPUS:-$(cpu_list "${ALLOWED[@]: -4}")}
  LOAD_CPUS=${LOAD_CPUS:-$(cpu_list "${ALLOWED[@]: -8:4}")}
else
  SERVER_CPUS=${SERVER_CPUS:-$(cpu_list "${ALLOWED[@]}")}
  LOAD_CPUS=${LOAD_CPUS:-$(cpu_list "${ALLOWED[@]}")}
fi
PIDS=()

# bench_begin <name> <tools...>: checks the tools (nginx and wrk are benchmark tools, never
# dependencies of the product), makes the work folder and arms the clean-up.
bench_begin() {
  local name=$1 p
  shift
  for p in nginx wrk "$@"; do
    command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] ||
      { echo "missing $p (a benchmark tool: apt-get install nginx wrk $*)" >&2; exit 1; }
  done
  NGINX=$(command -v nginx || echo /usr/sbin/nginx)
  WORK=$(mktemp -d "/tmp/kavrin-$name.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

# Stops what was started: each process of PIDS is asked to stop (a server stops its workers and
# their ffmpeg runs) and killed after 10 s; then every process that descended from this script
# when the clean-up began and still runs is killed, so that nothing outlives it (the ffmpeg of a
# film being made in the background, a server's worker or its paused ffmpeg runs when the server
# had to be killed).
bench_cleanup() {
  local p tree
  tree=$(bench_descendants)
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  # (Quietly: the shell would report each of them as killed.)
  { bench_kill_left "$tree"; wait; } 2>/dev/null || true
  rm -rf "$WORK"
}

# Every process below this script, one a line: "pid start" (when it started, so that a number
# used again by another process is told apart).
bench_descendants() {
  ps -e -o pid=,ppid=,lstart= | awk -v root="$$" '
    { pid = $1; parent[pid] = $2; $1 = $2 = ""; start[pid] = $0 }
    END {
      for (pid in parent) {
        p = pid
        while (p > 1 && p != root) p = parent[p]
        if (p == root && pid != root) print pid, start[pid]
      }
    }'
}

# bench_kill_left <"pid start" lines>: kills each of them that still runs (a stopped one too).
bench_kill_left() {
  local pid start
  while read -r pid start; do
    [ -n "$pid" ] || continue
    [ "$(ps -o lstart= -p "$pid" 2>/dev/null | xargs)" = "$(xargs <<<"$start")" ] &&
      kill -KILL "$pid" 2>/dev/null || true
  done <<<"$1"
}

. "$(dirname "$0")/../free_port.sh"

# wait_status <url> <status>: waits up to 30 s for the status.
wait_status() {
  for _ in $(seq 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1" || true)" = "$2" ] && return 0
    sleep 0.05
  done
  echo "no $2 from $1" >&2
  return 1
}

# make_content <file>: a 1 GiB file, read once so that every server finds it in the page cache,
# readable by nginx's unprivileged workers (they run as another user when started as root).
make_content() {
  local f=$1 d
  mkdir -p "$(dirname "$f")"
  fallocate -l 1G "$f" 2>/dev/null || truncate -s 1G "$f"
  cat "$f" >/dev/null
  d=$(dirname "$f")
  while [ "$d" != / ] && [ "$d" != "$(dirname "$WORK")" ]; do chmod 755 "$d"; d=$(dirname "$d"); done
  chmod 644 "$f"
}

# make_film <file> [MiB]: a real film the index probes, of about 1 GiB or the MiB given (a
# 10-second 1080p H.264 clip with AAC, stream-copied end to end), read once and readable by nginx's
# workers like make_content's; sets FILM_MIB (its size in whole MiB).
make_film() {
  local f=$1 mib=${2:-1024} d
  mkdir -p "$(dirname "$f")" "$WORK/clips"
  echo "making the film..." >&2
  ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=s=1920x1080:r=24:d=10" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:d=10" -c:v libx264 -preset ultrafast -qp 4 \
    -g 48 -pix_fmt yuv420p -c:a aac -b:a 128k -ac 2 "$WORK/clips/clip.mkv"
  ffmpeg -hide_banner -loglevel error -stream_loop -1 -i "$WORK/clips/clip.mkv" -c copy \
    -fs $((mib * 1048576)) "$f"
  FILM_MIB=$(($(stat -c %s "$f") / 1048576))
  cat "$f" >/dev/null
  d=$(dirname "$f")
  while [ "$d" != / ] && [ "$d" != "$(dirname "$WORK")" ]; do chmod 755 "$d"; d=$(dirname "$d"); done
  chmod 644 "$f"
}

# probed_id <file name>: waits until the index of the started server has probed the file; sets
# FILE_ID.
probed_id() {
  FILE_ID=''
  for _ in $(seq 1800); do
    FILE_ID=$(sqlite3 "$DATA_DIR/kavrin.db" \
      "select id from media_files where path like '%/$1' and retired_at is null and probe is not null" 2>/dev/null || true)
    [ -n "$FILE_ID" ] && return 0
    sleep 0.1
  done
  echo "$1 was never probed" >&2
  tail -20 "$WORK/serve.log" >&2
  exit 1
}

# derived_media_done <quiet s>: once the farm has queued the trick-play step of the films just
# added, waits until their derived media (sheets, chapter cards, previews) are done, so that no
# load overlaps them; prints how long it waited (wait_work_done, bench/process_figures.sh).
derived_media_done() {
  local start=$SECONDS
  for _ in $(seq 600); do
    [ "$(sqlite3 -readonly "$DATA_DIR/salverin/salverin.db" "select count(*) from tasks where step_type = 'trickplay'" 2>/dev/null || echo 0)" -gt 0 ] && break
    sleep 0.2
  done
  wait_work_done "$KAVRIN_PID" "$1" >/dev/null
  echo $((SECONDS - start))
}

# direct_address <file name> [quiet s]: once the index of the started server has probed the
# file, its direct-play address as a player gets it (from the playback answer, with the play
# session that answer opens), answering; sets STREAM. With quiet seconds, the film's derived media
# are waited for first (derived_media_done): the play session counts as a viewer for half a
# minute, and the farm holds derived media while someone watches.
direct_address() {
  local info
  probed_id "$1"
  if [ -n "${2:-}" ]; then
    echo "waiting for the film's derived media..." >&2
    echo "derived media done after $(derived_media_done "$2") s" >&2
  fi
  info=$(curl -sf "$KURL/kavrin/v1/files/$FILE_ID/playback?caps=h264,aac,mkv")
  STREAM=$(python3 -c '
import json, sys
d = json.loads(sys.argv[1])
print(d.get("direct_url") or (d.get("direct") or {}).get("url", ""))' "$info")
  [ -n "$STREAM" ] || { echo "no direct-play address: $info" >&2; exit 1; }
  case "$STREAM" in *s=*) ;; *) echo "the direct-play address has no play session: $STREAM" >&2; exit 1 ;; esac
  for _ in $(seq 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -r 0-0 "$KURL$STREAM" || true)" = 206 ] && return 0
    sleep 0.1
  done
  echo "the direct-play address never answered: $STREAM" >&2
  exit 1
}

# start_nginx <root>: nginx with 4 workers and sendfile on the folder, "/healthz" answering 204;
# sets NGINX_PORT and NGINX_PID.
start_nginx() {
  local root=$1
  mkdir -p "$WORK/nginx"
  NGINX_PORT=${NGINX_PORT:-$(free_port)}
  cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 4;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  server {
    listen 127.0.0.1:$NGINX_PORT backlog=4096;
    location = /healthz { return 204; }
    location / { root $root; }
  }
}
CONF
  taskset -c "$SERVER_CPUS" "$NGINX" -e "$WORK/nginx/error.log" -p "$WORK/nginx" \
    -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_status "http://127.0.0.1:$NGINX_PORT/healthz" 204
}

# start_kavrin <kavrin> <set-up JSON>: `kavrin serve` on a data folder of its own, set up through
# the set-up routes with the JSON, then started again on SERVER_CPUS; sets DATA_DIR,
# KAVRIN_PORT, KURL and KAVRIN_PID.
start_kavrin() {
  local bin=$1 setup=$2 token pid
  export DATA_DIR=$WORK/data HOME=$WORK KAVRIN_DISCOVERY=off KAVRIN_REQUIRE_DEVICES=0 \
    KAVRIN_UPDATE_CHECK=0
  mkdir -p "$DATA_DIR"
  KAVRIN_PORT=${KAVRIN_PORT:-$(free_port)}
  KURL=http://127.0.0.1:$KAVRIN_PORT
  "$bin" serve --headless --port "$KAVRIN_PORT" >"$WORK/setup.log" 2>&1 &
  pid=$!
  PIDS+=("$pid")
  wait_status "$KURL/healthz" 200
  token=$(tr -d '\n' <"$DATA_DIR/setup-token")
  curl -sf -H "X-Kavrin-Setup-Token: $token" -H "Content-Type: application/json" -X POST \
    "$KURL/kavrin/v1/setup/finish" -d "$setup" >/dev/null
  wait_status "$KURL/healthz" 204
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  taskset -c "$SERVER_CPUS" "$bin" serve --headless --port "$KAVRIN_PORT" >"$WORK/serve.log" 2>&1 &
  KAVRIN_PID=$!
  PIDS+=("$KAVRIN_PID")
  wait_status "$KURL/healthz" 204
}

# The wrk scripts: report.lua prints one line "RESULT requests bytes duration_us p99_us errors
# refused" (refused: the replies of a status other than 2xx and 3xx, among the errors);
# ranges.lua asks random 1 MiB ranges of the file at the URL's path (of MIB MiB, default 1024)
# and reports the same; bytes.lua asks one byte at a random place of it (what a request costs,
# whatever its size). Each wrk thread draws its own ranges (seeded by its number).
write_wrk_scripts() {
  local mib=${1:-1024}
  cat >"$WORK/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d\n", summary.requests, summary.bytes,
    summary.duration, latency:percentile(99), e.connect + e.read + e.write + e.status + e.timeout,
    e.status))
end
LUA
  cat >"$WORK/seed.lua" <<'LUA'
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
init = function(args)
  math.randomseed((seed or 0) * 7919 + os.time())
end
LUA
  {
    cat "$WORK/seed.lua"
    echo "local count = $mib"
    cat <<'LUA'
local mib = 1048576
request = function()
  local s = math.random(0, count - 1) * mib
  return wrk.format(nil, nil, { ["Range"] = "bytes=" .. s .. "-" .. (s + mib - 1) })
end
LUA
    cat "$WORK/report.lua"
  } >"$WORK/ranges.lua"
  {
    cat "$WORK/seed.lua"
    echo "local size = $mib * 1048576"
    cat <<'LUA'
request = function()
  local s = math.random(0, size - 1)
  return wrk.format(nil, nil, { ["Range"] = "bytes=" .. s .. "-" .. s })
end
LUA
    cat "$WORK/report.lua"
  } >"$WORK/bytes.lua"
}

# proc_sum <file> <awk program> <pid>: the sum of what the program prints from /proc/<pid>/<file>
# for the process and each of its children.
proc_sum() {
  local file=$1 prog=$2 pid=$3 total=0 p v
  for p in "$pid" $(ps --ppid "$pid" -o pid= 2>/dev/null); do
    [ -r "/proc/$p/$file" ] || continue
    v=$(awk "$prog" "/proc/$p/$file" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# cpu_ticks <pid>: the CPU time (clock ticks) of the process and every descendant of it (its
# workers, their probe and ffmpeg children), with that of the descendants already gone and
# waited for (each one's cutime and cstime), so that the sum only grows over a measurement.
cpu_ticks() {
  python3 - "$1" <<'PY'
import os, sys
root = int(sys.argv[1])
parent, ticks = {}, {}
for name in os.listdir("/proc"):
    if not name.isdigit():
        continue
    try:
        with open(f"/proc/{name}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    # After the name: state, ppid, ... utime (14th of the line), stime, cutime, cstime.
    parent[int(name)] = int(fields[1])
    ticks[int(name)] = sum(int(v) for v in fields[11:15])
total = 0
for pid in ticks:
    p = pid
    while p > 1 and p != root:
        p = parent.get(p, 0)
    if p == root:
        total += ticks[pid]
print(total)
PY
}

# Resident memory (KiB) of a process and its children.
rss_kib() { proc_sum status '/^VmRSS:/ {print $2}' "$1"; }
threads_of() { proc_sum status '/^Threads:/ {print $2}' "$1"; }

# wrk_run <pid> <url> <conns> <threads> <script> <seconds> [wrk args...]: the load on LOAD_CPUS;
# prints "req/s bytes/s p99_ms errors ticks/GB" (errors as "all/refused", refused being replies
# with an error status; ticks/GB: CPU of pid and all its descendants per GB of replies), or
# "0 0 0 0 0" when wrk reported nothing.
wrk_run() {
  local pid=$1 url=$2 conns=$3 threads=$4 script=$5 secs=$6 before after out
  shift 6
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s \
    -s "$script" "$@" "$url" | grep '^RESULT' || true)
  after=$(cpu_ticks "$pid")
  [ -n "$out" ] || { echo "0 0 0 0 0"; return; }
  echo "$out" | awk -v t=$((after - before)) '{
    secs = $4 / 1e6
    printf "%.0f %.0f %.1f %d/%d %.1f\n", $2 / secs, $3 / secs, $5 / 1000, $6, $7, ($3 > 0 ? t / ($3 / 1e9) : 0) }'
}

# ratio <a> <b>: a / b with two decimals (0 when b is 0).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# median <values separated by spaces>
median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
