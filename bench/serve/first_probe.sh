#!/usr/bin/env bash
# How soon a household sees a playable film: on a library of FILMS films (200 by default), each
# with a subtitle file beside it, the time from finishing set-up (which starts the server with the
# library) to the first film probed, and from `POST /libraries` on a running server to the first
# film of a second library probed; also when the last film was probed.
# Usage: bench/serve/first_probe.sh [kavrin binary] [films]
set -euo pipefail
. "$(dirname "$0")/../args.sh"
# The farm's session hub on a free loopback port, so that servers running side by side do not clash.
export SALVERIN_LINK_ADDR="${SALVERIN_LINK_ADDR:-127.0.0.1:0}"
KAVRIN=$(realpath "${1:-build/src/kavrin/app/cmd/kavrin}")
FILMS=${2:-200}
WORK=$(mktemp -d)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
export DATA_DIR=$WORK/data HOME=$WORK KAVRIN_DISCOVERY=off KAVRIN_REQUIRE_DEVICES=0
. "$(dirname "$0")/../free_port.sh"
PORT=$(free_port)
URL=http://127.0.0.1:$PORT

# One short film, copied under FILMS names into each library, with a subtitle file beside each.
ffmpeg -v error -f lavfi -i testsrc2=size=320x180:rate=24:duration=2 -f lavfi -i sine=duration=2 \
  -c:v libx264 -preset ultrafast -c:a aac -shortest "$WORK/one.mp4"
for lib in films more; do
  mkdir -p "$WORK/media/$lib"
  for i in $(seq "$FILMS"); do
    name="$WORK/media/$lib/Film $lib $i ($((1950 + i % 70)))"
    cp "$WORK/one.mp4" "$name.mp4"
    printf '1\n00:00:01,000 --> 00:00:02,000\nHello.\n\n' >"$name.en.srt"
  done
done

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
probed() {  # library folder -> number of probed films
  sqlite3 -readonly "file:$DATA_DIR/kavrin.db?mode=ro" \
    "select count(*) from media_files where path like '%/media/$1/%' and probe is not null and retired_at is null" 2>/dev/null || echo 0
}
# Waits until the library has probed films: prints the ms to the first and to the last.
watch() {  # library start_ms
  local first="" n
  for _ in $(seq 6000); do
    n=$(probed "$1")
    if [ -z "$first" ] && [ "${n:-0}" -ge 1 ]; then first=$(( $(now_ms) - $2 )); fi
    if [ "${n:-0}" -ge "$FILMS" ]; then echo "$first $(( $(now_ms) - $2 ))"; return 0; fi
    sleep 0.05
  done
  echo "$first timeout"
}

"$KAVRIN" serve --headless --port "$PORT" >"$WORK/serve.log" 2>&1 &
PID=$!
for _ in $(seq 200); do curl -sf "$URL/healthz" >/dev/null && break; sleep 0.05; done
TOKEN=$(tr -d '\n' <"$DATA_DIR/setup-token")
start=$(now_ms)
curl -sf -H "X-Kavrin-Setup-Token: $TOKEN" -H "Content-Type: application/json" -X POST "$URL/kavrin/v1/setup/finish" \
  -d "{\"name\":\"Bench\",\"owner\":{\"name\":\"Owner\",\"password\":\"benchmark pass\"},\"libraries\":[{\"name\":\"Films\",\"kind\":\"movies\",\"path\":\"${WORK#/}/media/films\"}]}" \
  >"$WORK/finish.json"
read -r first last < <(watch films "$start")
echo "set-up finished to first film probed: ${first} ms; all $FILMS probed: ${last} ms"

ACCESS=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["access_token"])' "$WORK/finish.json")
start=$(now_ms)
curl -sf -H "Authorization: Bearer $ACCESS" -H "Content-Type: application/json" -X POST "$URL/kavrin/v1/libraries" \
  -d "{\"name\":\"More\",\"kind\":\"movies\",\"path\":\"${WORK#/}/media/more\"}" >/dev/null
read -r first last < <(watch more "$start")
echo "POST /libraries to first film probed: ${first} ms; all $FILMS probed: ${last} ms"
