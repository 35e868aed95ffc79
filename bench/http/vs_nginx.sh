#!/usr/bin/env bash
# Kavrin's HTTP server side by side with nginx on loopback, with wrk as the load.
#
#   /healthz through `kavrin serve` (nginx: `return 204`): keep-alive at c=16 and c=256, and a new
#   connection per request ("Connection: close") at c=16 and c=256;
#   random 1 MiB ranges of a 1 GiB file at c=256 through the bare HTTP server's file route
#   (nginx: a static root, sendfile on), with the CPU each server spent per byte.
#
# Each round measures nginx and Kavrin back to back and takes the ratios within the round; the
# medians of the rounds are printed at the end. Servers run on SERVER_CPUS, wrk on LOAD_CPUS.
# Everything started here (nginx, kavrin, the file server, the 1 GiB file) is stopped and removed
# on exit.
#
# Usage: bench/http/vs_nginx.sh [build dir] [rounds] [seconds per case]
set -euo pipefail
BUILD=${1:-build}
ROUNDS=${2:-3}
SECS=${3:-5}
SERVER_CPUS=${SERVER_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-7}
KAVRIN=$BUILD/src/kavrin/app/cmd/kavrin
FILESRV=$BUILD/src/base/http/http_file_server
for p in "$KAVRIN" "$FILESRV"; do [ -x "$p" ] || { echo "missing $p (build it first)" >&2; exit 1; }; done
for p in nginx wrk; do
  command -v "$p" >/dev/null || [ -x "/usr/sbin/$p" ] || { echo "missing $p" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d /tmp/kavrin-vs-nginx.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_status() {  # url status
  for _ in $(seq 400); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1" || true)" = "$2" ] && return 0
    sleep 0.05
  done
  echo "no $2 from $1" >&2
  return 1
}

# The content: a 1 GiB file, read once so that both servers find it in the page cache.
mkdir -p "$WORK/root" "$WORK/nginx" "$WORK/data" "$WORK/media/films"
fallocate -l 1G "$WORK/root/big.bin" 2>/dev/null || truncate -s 1G "$WORK/root/big.bin"
cat "$WORK/root/big.bin" >/dev/null
# nginx's workers run as an unprivileged user when started as root: they must reach the file.
chmod 755 "$WORK" "$WORK/root"
chmod 644 "$WORK/root/big.bin"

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
    location / { root $WORK/root; }
  }
}
CONF
taskset -c "$SERVER_CPUS" "$NGINX" -e "$WORK/nginx/error.log" -p "$WORK/nginx" \
  -c "$WORK/nginx/nginx.conf" -g 'daemon off;' &
NGINX_PID=$!
PIDS+=("$NGINX_PID")

# kavrin serve on a data folder set up through the set-up routes, then started again.
export DATA_DIR=$WORK/data HOME=$WORK KAVRIN_DISCOVERY=off
KAVRIN_PORT=$(free_port)
"$KAVRIN" serve --headless --port "$KAVRIN_PORT" >"$WORK/setup.log" 2>&1 &
SETUP_PID=$!
PIDS+=("$SETUP_PID")
for _ in $(seq 400); do curl -sf "http://127.0.0.1:$KAVRIN_PORT/healthz" >/dev/null && break; sleep 0.05; done
TOKEN=$(tr -d '\n' <"$DATA_DIR/setup-token")
curl -sf -H "X-Kavrin-Setup-Token: $TOKEN" -H "Content-Type: application/json" -X POST \
  "http://127.0.0.1:$KAVRIN_PORT/kavrin/v1/setup/finish" \
  -d '{"name":"Bench","owner":{"name":"Owner","password":"benchmark pass"}}' >/dev/null
wait_status "http://127.0.0.1:$KAVRIN_PORT/healthz" 204
kill -TERM "$SETUP_PID"
wait "$SETUP_PID" 2>/dev/null || true
taskset -c "$SERVER_CPUS" "$KAVRIN" serve --headless --port "$KAVRIN_PORT" >"$WORK/serve.log" 2>&1 &
KAVRIN_PID=$!
PIDS+=("$KAVRIN_PID")

# The bare server with a file route, for the ranges.
FILES_PORT=$(free_port)
taskset -c "$SERVER_CPUS" "$FILESRV" "127.0.0.1:$FILES_PORT" "$WORK/root" >"$WORK/files.log" 2>&1 &
FILES_PID=$!
PIDS+=("$FILES_PID")

wait_status "http://127.0.0.1:$NGINX_PORT/healthz" 204
wait_status "http://127.0.0.1:$KAVRIN_PORT/healthz" 204
wait_status "http://127.0.0.1:$FILES_PORT/healthz" 204

# wrk reports requests, bytes, duration (us), p99 (us) and errors on one line.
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
  return wrk.format("GET", "/big.bin", { ["Range"] = "bytes=" .. s .. "-" .. (s + mib - 1) })
end
LUA
  cat "$WORK/report.lua"
} >"$WORK/ranges.lua"

# CPU time (clock ticks) of a process and its children's threads.
cpu_ticks() {
  local total=0 p
  for p in "$@" $(ps --ppid "$1" -o pid= 2>/dev/null); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

# run <pid> <url> <conns> <script> [wrk args...]: prints "rps bytes/s p99_ms errors ticks/GB"
run() {
  local pid=$1 url=$2 conns=$3 script=$4
  shift 4
  local before after out
  before=$(cpu_ticks "$pid")
  out=$(taskset -c "$LOAD_CPUS" wrk -t4 -c"$conns" -d"${SECS}s" --timeout 5s -s "$script" "$@" "$url" |
    grep '^RESULT' || true)
  after=$(cpu_ticks "$pid")
  [ -n "$out" ] || { echo "0 0 0 0 0"; return; }
  echo "$out" | awk -v t=$((after - before)) '{
    secs = $4 / 1e6; rps = $2 / secs; bps = $3 / secs
    printf "%.0f %.0f %.1f %d %.3f\n", rps, bps, $5 / 1000, $6, ($3 > 0 ? t / ($3 / 1e9) : 0) }'
}

CASES=(
  "healthz keep-alive c=16|16|/healthz|report|"
  "healthz keep-alive c=256|256|/healthz|report|"
  "healthz new connection c=16|16|/healthz|report|close"
  "healthz new connection c=256|256|/healthz|report|close"
  "1 MiB ranges c=256|256|/big.bin|ranges|"
)

declare -A RATIO
echo "servers on CPUs $SERVER_CPUS, wrk on CPUs $LOAD_CPUS, $SECS s per case, $ROUNDS rounds"
for round in $(seq "$ROUNDS"); do
  echo "--- round $round"
  for i in "${!CASES[@]}"; do
    IFS='|' read -r name conns path script close <<<"${CASES[$i]}"
    args=()
    [ "$close" = close ] && args=(-H "Connection: close")
    if [ "$script" = ranges ]; then kpid=$FILES_PID kport=$FILES_PORT; else kpid=$KAVRIN_PID kport=$KAVRIN_PORT; fi
    read -r n_rps n_bps n_p99 n_err n_cpu <<<"$(run "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT$path" "$conns" "$WORK/$script.lua" "${args[@]}")"
    read -r k_rps k_bps k_p99 k_err k_cpu <<<"$(run "$kpid" "http://127.0.0.1:$kport$path" "$conns" "$WORK/$script.lua" "${args[@]}")"
    ratio=$(awk -v k="$k_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", (n > 0 ? k / n : 0) }')
    RATIO["$i,rps"]+="$ratio "
    line=$(printf '%-30s nginx %8s req/s p99 %7s ms err %-5s | kavrin %8s req/s p99 %7s ms err %-5s | ratio %s' \
      "$name" "$n_rps" "$n_p99" "$n_err" "$k_rps" "$k_p99" "$k_err" "$ratio")
    RATIO["$i,kp99"]+="$k_p99 "
    RATIO["$i,np99"]+="$n_p99 "
    if [ "$script" = ranges ]; then
      cpu=$(awk -v k="$k_cpu" -v n="$n_cpu" 'BEGIN { printf "%.2f", (n > 0 ? k / n : 0) }')
      RATIO["$i,cpu"]+="$cpu "
      line+=$(printf ' | MB/s %.0f vs %.0f, CPU ticks/GB %s vs %s, CPU per byte %sx' \
        "$(awk -v b="$k_bps" 'BEGIN{print b/1e6}')" "$(awk -v b="$n_bps" 'BEGIN{print b/1e6}')" "$k_cpu" "$n_cpu" "$cpu")
    fi
    echo "$line"
  done
done

median() { printf '%s\n' $1 | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "--- medians of $ROUNDS rounds (kavrin / nginx)"
for i in "${!CASES[@]}"; do
  IFS='|' read -r name _ _ script _ <<<"${CASES[$i]}"
  line=$(printf '%-30s throughput %s  p99 %s ms (nginx %s ms)' "$name" "$(median "${RATIO[$i,rps]}")" \
    "$(median "${RATIO[$i,kp99]}")" "$(median "${RATIO[$i,np99]}")")
  [ "$script" = ranges ] && line+="  CPU per byte $(median "${RATIO[$i,cpu]}")x"
  echo "$line"
done
