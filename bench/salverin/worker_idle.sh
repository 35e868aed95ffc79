#!/bin/bash
# Idle cost of the farm worker: starts `kavrin salverin-worker`, lets its start-up (identity,
# hardware and capability detection) finish, then samples its resident memory and the processor
# time it used over DURATION seconds (600 by default) without work.
# Usage: bench/salverin/worker_idle.sh [--quick] [path to kavrin]; --quick samples 30 seconds.
set -euo pipefail
. "$(dirname "$0")/../quick.sh"
BIN=${1:-build/src/kavrin/app/cmd/kavrin}
DURATION=${DURATION:-$((QUICK ? 30 : 600))}
bench_takes "about 10 minutes (600 s idle after the start-up; DURATION sets it)" \
  "about 35 seconds (30 s idle)"
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/salverin-idle-XXXX")
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$ROOT"
}
trap cleanup EXIT

WORK_DIR=$ROOT/work LOG_FILE=$ROOT/worker.log SLOTS_DIR= API_URL=${API_URL:-http://127.0.0.1:9} \
  "$BIN" salverin-worker > "$ROOT/out" 2>&1 &
PID=$!
for _ in $(seq 600); do
  if grep -q "ocr capability enabled\|not advertising ocr" "$ROOT/worker.log" 2>/dev/null; then break; fi
  sleep 0.1
done
sleep 2

ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
hz=$(getconf CLK_TCK)
start=$(ticks)
sleep "$DURATION"
end=$(ticks)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$PID/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$PID/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$PID/status")
cpu=$(echo "scale=3; ($end - $start) / $hz" | bc)
pct=$(echo "scale=4; 100 * ($end - $start) / $hz / $DURATION" | bc)
echo "idle ${DURATION}s: rss ${rss} KiB (peak ${hwm} KiB), cpu ${cpu}s (${pct}%), threads ${threads}"
