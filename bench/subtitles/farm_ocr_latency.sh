#!/bin/bash
# Picture-subtitle recognition on the farm, request to adoption: a fresh `kavrin serve` with its
# built-in coordinator and local farm worker (tesseract installed), a linked library of N films
# (default 3) each with one DVD subtitle track of three cues; the planner asks the farm for every
# track. Prints, per track, the time from the submission of its recognition task ("asked salverin
# to read a subtitle") to its adoption into the cache ("subtitle extracted" by salverin), and the
# median.
# Usage: bench/subtitles/farm_ocr_latency.sh [path to kavrin] [path to subtitles_vobsub_sample] [N]
set -euo pipefail
. "$(dirname "$0")/../args.sh"
# The farm's session hub on a free loopback port, so that servers running side by side do not clash.
export SALVERIN_LINK_ADDR="${SALVERIN_LINK_ADDR:-127.0.0.1:0}"
BIN=${1:-build/src/kavrin/app/cmd/kavrin}
SAMPLE=${2:-build/src/kavrin/services/subtitles/subtitles_vobsub_sample}
N=${3:-3}
for tool in ffmpeg tesseract curl python3; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed" >&2; exit 2; }
done
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-ocr-bench-XXXX")
SERVE=
cleanup() {
  if [ -n "$SERVE" ]; then kill -TERM "$SERVE" 2>/dev/null || true; wait "$SERVE" 2>/dev/null || true; fi
  if [ -z "${KEEP:-}" ]; then rm -rf "$ROOT"; else echo "kept $ROOT"; fi
}
trap cleanup EXIT
FILMS=$ROOT/media/films
mkdir -p "$FILMS"
"$SAMPLE" "$ROOT/words.mks" "HELLO WORLD" "LOWER WHEEL" "WHOLE HERO"
for i in $(seq "$N"); do
  ffmpeg -v error -y -f lavfi -i "testsrc2=size=160x90:rate=5:duration=8" -i "$ROOT/words.mks" \
    -map 0 -map 1 -c:v libx264 -preset ultrafast -c:s copy -metadata:s:s:0 language=eng \
    "$FILMS/Film $i (201$i).mkv"
done
# Older than the farm's hold on files changed in the last 10 minutes.
touch -d '30 minutes ago' "$FILMS"/*.mkv
. "$(dirname "$0")/../free_port.sh"
PORT=$(free_port)
export DATA_DIR=$ROOT/data HOME=$ROOT KAVRIN_DISCOVERY=off KAVRIN_REQUIRE_DEVICES=0
export SUBTITLE_CACHE_DIR=$ROOT/cache
URL=http://127.0.0.1:$PORT
"$BIN" serve --headless --port "$PORT" > "$ROOT/serve.log" 2>&1 &
SERVE=$!
for _ in $(seq 500); do
  [ -s "$DATA_DIR/setup-token" ] && curl -fs "$URL/kavrin/v1/setup" > /dev/null 2>&1 && break
  sleep 0.05
done
TOK=$(head -c -1 "$DATA_DIR/setup-token")
curl -fs -X POST -H "X-Kavrin-Setup-Token: $TOK" -H 'Content-Type: application/json' \
  "$URL/kavrin/v1/setup/finish" \
  -d "{\"name\":\"Den\",\"owner\":{\"name\":\"Ada\",\"password\":\"correct horse\"},\"libraries\":[{\"name\":\"Films\",\"kind\":\"movies\",\"path\":\"${FILMS#/}\"}]}" \
  > /dev/null
deadline=$((SECONDS + ${LIMIT:-600}))
while [ "$(grep -c '"msg":"subtitle extracted".*"by":"salverin"' "$ROOT/serve.log" || true)" -lt "$N" ]; do
  if [ $SECONDS -ge $deadline ]; then echo "not every track was adopted in time" >&2; break; fi
  sleep 1
done
python3 - "$ROOT/serve.log" <<'PY'
import json, sys
from datetime import datetime
asked, took = {}, []
for line in open(sys.argv[1], errors="replace"):
    try:
        r = json.loads(line)
    except ValueError:
        continue
    key = (r.get("file"), r.get("index"))
    t = datetime.fromisoformat(r.get("time", "").replace("Z", "+00:00")) if r.get("time") else None
    if r.get("msg") == "asked salverin to read a subtitle" and t:
        asked[key] = t
    elif r.get("msg") == "subtitle extracted" and r.get("by") == "salverin" and key in asked:
        took.append((t - asked.pop(key)).total_seconds())
        print(f"track {key[0]}:{key[1]}: {took[-1]:.2f}s")
if not took:
    sys.exit("no recognised track was adopted")
took.sort()
print(f"tracks: {len(took)}, median: {took[len(took) // 2]:.2f}s, slowest: {took[-1]:.2f}s")
PY
