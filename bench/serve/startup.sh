#!/usr/bin/env bash
# Time from `kavrin serve` to the first successful GET /healthz on a data folder that is already
# set up; prints each start and the median.
# Usage: bench/serve/startup.sh [kavrin binary] [runs]
set -euo pipefail
. "$(dirname "$0")/../args.sh"
# The farm's session hub on a free loopback port, so that servers running side by side do not clash.
export SALVERIN_LINK_ADDR="${SALVERIN_LINK_ADDR:-127.0.0.1:0}"
KAVRIN=${1:-build/src/kavrin/app/cmd/kavrin}
RUNS=${2:-7}
WORK=$(mktemp -d)
PID=
trap 'if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi; rm -rf "$WORK"' EXIT
export DATA_DIR=$WORK/data HOME=$WORK KAVRIN_DISCOVERY=off
. "$(dirname "$0")/../free_port.sh"
PORT=$(free_port)
mkdir -p "$WORK/media/films"

# Set the data folder up once through the set-up routes.
"$KAVRIN" serve --headless --port "$PORT" >"$WORK/setup.log" 2>&1 &
PID=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/healthz" >/dev/null && break; sleep 0.05; done
TOKEN=$(tr -d '\n' <"$DATA_DIR/setup-token")
curl -sf -H "X-Kavrin-Setup-Token: $TOKEN" -H "Content-Type: application/json" -X POST "http://127.0.0.1:$PORT/kavrin/v1/setup/finish" \
  -d '{"name":"Bench","owner":{"name":"Owner","password":"benchmark pass"}}' >/dev/null
for _ in $(seq 200); do
  code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/healthz" || true)
  [ "$code" = 204 ] && break
  sleep 0.05
done
kill -TERM "$PID"; wait "$PID" || true

times=()
for i in $(seq "$RUNS"); do
  start=$(date +%s%N)
  "$KAVRIN" serve --headless --port "$PORT" >"$WORK/run.log" 2>&1 &
  PID=$!
  until [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/healthz" || true)" = 204 ]; do
    sleep 0.005
  done
  end=$(date +%s%N)
  ms=$(( (end - start) / 1000000 ))
  times+=("$ms")
  echo "start $i: ${ms} ms"
  kill -TERM "$PID"; wait "$PID" || true
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "median start to first healthz: ${median} ms"
