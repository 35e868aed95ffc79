#!/usr/bin/env bash
# What telemetry costs a request: requests per second of GET /kavrin/v1/movies (a catalogue route
# of LIBRARY films) on a running `kavrin serve`, without telemetry and with OTLP export to a
# collector stand-in on loopback (traces, logs and metrics) plus the metrics endpoint. The two
# are measured in turn ROUNDS times (3 by default) with wrk, and the medians and their ratio are
# printed; the aim is a ratio of at least 0.95. The server's own processor time per request is
# printed too. On a shared machine both swing by a fifth from run to run; handler_bench.cpp
# (build/bench/base_benchmarks --benchmark_filter='^(Bare|Instrumented)(/|$)') gives the
# instrumentation's own cost per request, to set against the processor time of a whole request
# printed here.
# Usage: bench/telemetry/export_rps.sh [--quick] [kavrin binary] [rounds] [seconds per run] [films]
# --quick: one round of 5 s runs.
set -euo pipefail
. "$(dirname "$0")/../quick.sh"
export SALVERIN_LINK_ADDR="${SALVERIN_LINK_ADDR:-127.0.0.1:0}"
KAVRIN=$(realpath "${1:-build/src/kavrin/app/cmd/kavrin}")
ROUNDS=${2:-$((QUICK ? 1 : 3))}
SECONDS_PER_RUN=${3:-$((QUICK ? 5 : 10))}
bench_takes "about 80 seconds (the library indexed, then 3 rounds of two 10 s runs)" "about 30 seconds"
FILMS=${4:-200}
command -v wrk >/dev/null || { echo "needs wrk" >&2; exit 2; }
WORK=$(mktemp -d)
PID= COLLECTOR=
cleanup() {
  for p in $PID $COLLECTOR; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
export DATA_DIR=$WORK/data HOME=$WORK KAVRIN_DISCOVERY=off KAVRIN_REQUIRE_DEVICES=0 KAVRIN_UPDATE_CHECK=0
. "$(dirname "$0")/../free_port.sh"
PORT=$(free_port)
URL=http://127.0.0.1:$PORT

# A collector that takes every OTLP request and answers 200.
CPORT=$(free_port)
python3 - "$CPORT" <<'PY' &
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *a):
        pass
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
COLLECTOR=$!

wait_healthz() {  # the status /healthz must answer
  for _ in $(seq 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$URL/healthz" || true)" = "$1" ] && return 0
    sleep 0.05
  done
  echo "the server did not answer $1" >&2; exit 1
}

# One short film copied under FILMS names, set up once as a films library and indexed.
mkdir -p "$WORK/media/films"
ffmpeg -v error -f lavfi -i testsrc2=size=160x90:rate=10:duration=1 -c:v libx264 -preset ultrafast "$WORK/one.mp4"
for i in $(seq "$FILMS"); do cp "$WORK/one.mp4" "$WORK/media/films/Film $i ($((1950 + i % 70))).mp4"; done
"$KAVRIN" serve --headless --port "$PORT" >"$WORK/setup.log" 2>&1 &
PID=$!
wait_healthz 200
TOKEN=$(tr -d '\n' <"$DATA_DIR/setup-token")
curl -sf -H "X-Kavrin-Setup-Token: $TOKEN" -H "Content-Type: application/json" -X POST "$URL/kavrin/v1/setup/finish" \
  -d '{"name":"Bench","owner":{"name":"Owner","password":"benchmark pass"},"libraries":[{"name":"Films","kind":"movies","path":"'"${WORK#/}"'/media/films"}]}' >/dev/null
wait_healthz 204
for _ in $(seq 600); do
  n=$(curl -s "$URL/kavrin/v1/movies" | python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("items",[])))' 2>/dev/null || echo 0)
  [ "$n" -ge "$FILMS" ] && break
  sleep 0.2
done
echo "catalogue: $n films"
kill -TERM "$PID"; wait "$PID" || true; PID=

run() {  # telemetry on|off -> requests per second
  local env=()
  if [ "$1" = on ]; then
    env=(OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:$CPORT" METRICS_ADDR=127.0.0.1:0)
  fi
  env "${env[@]}" "$KAVRIN" serve --headless --port "$PORT" >"$WORK/run-$1.log" 2>&1 &
  PID=$!
  wait_healthz 204
  wrk -t2 -c8 -d2s "$URL/kavrin/v1/movies" >/dev/null  # warm
  local before after out
  before=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  out=$(wrk -t2 -c8 -d"${SECONDS_PER_RUN}s" "$URL/kavrin/v1/movies")
  after=$(awk '{print $14 + $15}' "/proc/$PID/stat")
  local rps reqs
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  reqs=$(awk '/requests in/ {print $1}' <<<"$out")
  # Processor time in clock ticks, as microseconds per request.
  echo "$rps $(python3 -c "print(round(($after - $before) * 1e6 / $(getconf CLK_TCK) / $reqs, 1))")"
  kill -TERM "$PID"; wait "$PID" || true; PID=
}
off=() on=() offcpu=() oncpu=()
for r in $(seq "$ROUNDS"); do
  read -r a ac < <(run off)
  read -r b bc < <(run on)
  off+=("$a"); on+=("$b"); offcpu+=("$ac"); oncpu+=("$bc")
  echo "round $r: without $a req/s ($ac us of CPU each), with export $b req/s ($bc us each)"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
moff=$(median "${off[@]}"); mon=$(median "${on[@]}")
coff=$(median "${offcpu[@]}"); con=$(median "${oncpu[@]}")
echo "median without telemetry: $moff req/s, $coff us of CPU per request"
echo "median with export:       $mon req/s, $con us of CPU per request"
# Both ratios are with export over without: the rate's aim is 0.95 or more, the CPU's 1.05 or less.
echo "with export / without: rate $(python3 -c "print(round($mon/$moff, 3))"), CPU per request $(python3 -c "print(round($con/$coff, 3))")"
