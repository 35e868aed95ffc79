#!/usr/bin/env bash
# Direct play of a film through `kavrin serve` and its local media worker, side by side with
# nginx serving the same file from the same folder, on loopback with wrk as the load:
#
#   one client reading the whole 1 GiB film again and again (MB/s);
#   eight clients doing the same (MB/s in all);
#   random 1 MiB ranges of it at c=256 (MB/s and p99);
#
# with the CPU each side spent per GB (kavrin: the server and its worker processes together).
# Each round measures nginx and Kavrin back to back and takes the ratios within the round; the
# medians of the rounds are printed at the end. Servers run on SERVER_CPUS, wrk on LOAD_CPUS.
# Everything started here (nginx, kavrin and its worker, the film) is stopped and removed on
# exit.
#
# Usage: bench/playback/direct_vs_nginx.sh [build dir] [rounds] [seconds per case]
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${2:-3}
SECS=${3:-5}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
KAVRIN=${KAVRIN:-$BUILD/src/kavrin/app/cmd/kavrin}
[ -x "$KAVRIN" ] || { echo "missing $KAVRIN (build it first)" >&2; exit 1; }
for p in nginx wrk sqlite3; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "missing $p (a benchmark tool: apt-get install nginx wrk sqlite3)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/kavrin-direct-vs-nginx.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_status() {  # url status
  for _ in $(seq 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1" || true)" = "$2" ] && return 0
    sleep 0.05
  done
  echo "no $2 from $1" >&2
  return 1
}

# The film: 1 GiB, read once so that both servers find it in the page cache.
FILMS=$WORK/media/films
mkdir -p "$FILMS" "$WORK/nginx" "$WORK/data"
fallocate -l 1G "$FILMS/big.mkv" 2>/dev/null || truncate -s 1G "$FILMS/big.mkv"
cat "$FILMS/big.mkv" >/dev/null
# nginx's workers run as an unprivileged user when started as root: they must reach the file.
chmod 755 "$WORK" "$WORK/media" "$FILMS"
chmod 644 "$FILMS/big.mkv"

# nginx: 4 workers, sendfile, its own config, logs and temp folders.
NGINX_PORT=$(free_port)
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
    location / { root $FILMS; }
  }
}
CONF
taskset -c "$SERVER_CPUS" "$NGINX" -e "$WORK/nginx/error.log" -p "$WORK/nginx" \
  -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
PIDS+=("$NGINX_PID")

# kavrin serve, set up with one film library over the folder, then started again.
export DATA_DIR=$WORK/data HOME=$WORK KAVRIN_DISCOVERY=off KAVRIN_REQUIRE_DEVICES=0 KAVRIN_UPDATE_CHECK=0
KAVRIN_PORT=$(free_port)
KURL=http://127.0.0.1:$KAVRIN_PORT
"$KAVRIN" serve --headless --port "$KAVRIN_PORT" >"$WORK/setup.log" 2>&1 &
SETUP_PID=$!
PIDS+=("$SETUP_PID")
wait_status "$KURL/healthz" 200
TOKEN=$(tr -d '\n' <"$DATA_DIR/setup-token")
curl -sf -H "X-Kavrin-Setup-Token: $TOKEN" -H "Content-Type: application/json" -X POST \
  "$KURL/kavrin/v1/setup/finish" \
  -d '{"name":"Bench","owner":{"name":"Owner","password":"benchmark pass"},"libraries":[{"name":"Films","kind":"movies","path":"'"${FILMS#/}"'"}]}' >/dev/null
wait_status "$KURL/healthz" 204
kill -TERM "$SETUP_PID"
wait "$SETUP_PID" 2>/dev/null || true
taskset -c "$SERVER_CPUS" "$KAVRIN" serve --headless --port "$KAVRIN_PORT" >"$WORK/serve.log" 2>&1 &
KAVRIN_PID=$!
PIDS+=("$KAVRIN_PID")
wait_status "$KURL/healthz" 204
wait_status "http://127.0.0.1:$NGINX_PORT/healthz" 204

# The film's id once the index has listed it, and its direct-play route answering.
FILE_ID=
for _ in $(seq 1200); do
  FILE_ID=$(sqlite3 "$DATA_DIR/kavrin.db" \
    "select id from media_files where path like '%/big.mkv' and retired_at is null" 2>/dev/null || true)
  [ -n "$FILE_ID" ] && break
  sleep 0.1
done
[ -n "$FILE_ID" ] || { echo "the film was never listed" >&2; tail -20 "$WORK/serve.log" >&2; exit 1; }
STREAM=/kavrin/v1/stream/$FILE_ID/big.mkv
for _ in $(seq 600); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -r 0-0 "$KURL$STREAM" || true)" = 206 ] && break
  sleep 0.1
done

cat >"$WORK/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d\n", summary.requests, summary.bytes,
    summary.duration, latency:percentile(99), e.connect + e.read + e.write + e.status + e.timeout))
end
LUA
{
  cat <<'LUA'
local mib = 1048576
request = function()
  local s = math.random(0, 1023) * mib
  return wrk.format(nil, nil, { ["Range"] = "bytes=" .. s .. "-" .. (s + mib - 1) })
end
LUA
  cat "$WORK/report.lua"
} >"$WORK/ranges.lua"

# CPU time (clock ticks) of a process and its children.
cpu_ticks() {
  local total=0 p
  for p in "$@" $(ps --ppid "$1" -o pid= 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

# run <pid> <url> <conns> <threads> <script>: prints "MB/s p99_ms errors ticks/GB"
run() {
  local pid=$1 url=$2 conns=$3 threads=$4 script=$5
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$LOAD_CPUS" wrk -t"$threads" -c"$conns" -d"${SECS}s" --timeout 10s -s "$script" "$url" |
    grep '^RESULT' || true)
  after=$(cpu_ticks "$pid")
  [ -n "$out" ] || { echo "0 0 0 0"; return; }
  echo "$out" | awk -v t=$((after - before)) '{
    secs = $4 / 1e6; printf "%.0f %.1f %d %.1f\n", $3 / secs / 1e6, $5 / 1000, $6, ($3 > 0 ? t / ($3 / 1e9) : 0) }'
}

CASES=(
  "whole film c=1|1|1|report"
  "whole film c=8|8|4|report"
  "1 MiB ranges c=256|256|4|ranges"
)

declare -A R
echo "servers on CPUs $SERVER_CPUS, wrk on CPUs $LOAD_CPUS, $SECS s per case, $ROUNDS rounds"
for round in $(seq "$ROUNDS"); do
  echo "--- round $round"
  for i in "${!CASES[@]}"; do
    IFS='|' read -r name conns threads script <<<"${CASES[$i]}"
    read -r n_mbs n_p99 n_err n_cpu <<<"$(run "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/big.mkv" "$conns" "$threads" "$WORK/$script.lua")"
    read -r k_mbs k_p99 k_err k_cpu <<<"$(run "$KAVRIN_PID" "$KURL$STREAM" "$conns" "$threads" "$WORK/$script.lua")"
    tput=$(awk -v k="$k_mbs" -v n="$n_mbs" 'BEGIN { printf "%.2f", (n > 0 ? k / n : 0) }')
    cpu=$(awk -v k="$k_cpu" -v n="$n_cpu" 'BEGIN { printf "%.2f", (n > 0 ? k / n : 0) }')
    p99=$(awk -v k="$k_p99" -v n="$n_p99" 'BEGIN { printf "%.2f", (n > 0 ? k / n : 0) }')
    R["$i,t"]+="$tput " R["$i,c"]+="$cpu " R["$i,p"]+="$p99 "
    printf '%-20s nginx %6s MB/s p99 %7s ms err %-3s ticks/GB %6s | kavrin %6s MB/s p99 %7s ms err %-3s ticks/GB %6s | throughput %sx CPU/GB %sx p99 %sx\n' \
      "$name" "$n_mbs" "$n_p99" "$n_err" "$n_cpu" "$k_mbs" "$k_p99" "$k_err" "$k_cpu" "$tput" "$cpu" "$p99"
  done
done

median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "--- medians of $ROUNDS rounds (kavrin / nginx)"
for i in "${!CASES[@]}"; do
  IFS='|' read -r name _ _ _ <<<"${CASES[$i]}"
  printf '%-20s throughput %sx  CPU per GB %sx  p99 %sx\n' "$name" "$(median "${R[$i,t]}")" \
    "$(median "${R[$i,c]}")" "$(median "${R[$i,p]}")"
done
