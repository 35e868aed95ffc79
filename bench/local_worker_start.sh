#!/bin/bash
# Time from starting `kavrin serve` on a set-up data folder to its local media worker being
# listed as connected; prints each of five starts and their median.
# Usage: bench/local_worker_start.sh [path to kavrin]
set -euo pipefail
. "$(dirname "$0")/args.sh"
# The farm's session hub on a free loopback port, so that servers running side by side do not clash.
export SALVERIN_LINK_ADDR="${SALVERIN_LINK_ADDR:-127.0.0.1:0}"
BIN=${1:-build/src/kavrin/app/cmd/kavrin}
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-start-XXXX")
SERVE=
cleanup() {
  if [ -n "$SERVE" ]; then kill -TERM "$SERVE" 2>/dev/null || true; wait "$SERVE" 2>/dev/null || true; fi
  if [ -z "${KEEP:-}" ]; then rm -rf "$ROOT"; else echo "kept $ROOT"; fi
}
trap cleanup EXIT
mkdir -p "$ROOT/media/films"
echo x > "$ROOT/media/films/Film 1 (2011).mkv"
. "$(dirname "$0")/free_port.sh"
PORT=$(free_port)
export DATA_DIR=$ROOT/data HOME=$ROOT KAVRIN_DISCOVERY=off KAVRIN_REQUIRE_DEVICES=0
URL=http://127.0.0.1:$PORT

wait_for() {  # url pattern
  for _ in $(seq 300); do
    if curl -fs "$1" 2>/dev/null | grep -q "$2"; then return 0; fi
    sleep 0.02
  done
  return 1
}

# Set the data folder up once.
"$BIN" serve --headless --port "$PORT" > "$ROOT/setup.log" 2>&1 &
SERVE=$!
wait_for "$URL/kavrin/v1/setup" required
TOK=$(head -c -1 "$DATA_DIR/setup-token")
curl -fs -X POST -H "X-Kavrin-Setup-Token: $TOK" -H 'Content-Type: application/json' \
  "$URL/kavrin/v1/setup/finish" \
  -d "{\"name\":\"Den\",\"owner\":{\"name\":\"Ada\",\"password\":\"correct horse\"},\"libraries\":[{\"name\":\"Films\",\"kind\":\"movies\",\"path\":\"${ROOT#/}/media/films\"}]}" \
  > /dev/null
wait_for "$URL/kavrin/v1/workers" '"name"'
kill -TERM "$SERVE"; wait "$SERVE" || true; SERVE=

times=()
for i in 1 2 3 4 5; do
  start=$(date +%s.%N)
  "$BIN" serve --headless --port "$PORT" > "$ROOT/run-$i.log" 2>&1 &
  SERVE=$!
  wait_for "$URL/kavrin/v1/workers" '"name"'
  t=$(echo "$(date +%s.%N) - $start" | bc)
  times+=("$t")
  echo "start $i: ${t}s"
  kill -TERM "$SERVE"; wait "$SERVE" || true; SERVE=
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 3p)
echo "median: ${median}s"
