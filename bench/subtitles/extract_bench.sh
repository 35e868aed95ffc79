#!/bin/bash
# Extraction time of text subtitle tracks from a generated two-hour, low-bit-rate Matroska file
# with four SRT tracks (streams 1 to 4): one track alone, as the worker's /subtitles route runs
# ffmpeg, and the four tracks in one run, as its /subtitles/batch route does. ffmpeg reads the
# whole file either way. Prints the median of three runs of each.
# Usage: bench/subtitles/extract_bench.sh
set -euo pipefail
. "$(dirname "$0")/../args.sh"
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-subs-bench-XXXX")
trap 'rm -rf "$ROOT"' EXIT
SECS=7200
# One cue every 4 seconds for the two hours.
python3 - "$ROOT" "$SECS" <<'PY'
import sys
root, secs = sys.argv[1], int(sys.argv[2])
def t(s):
    return "%02d:%02d:%02d,000" % (s // 3600, s // 60 % 60, s % 60)
for k in range(4):
    with open(f"{root}/{k}.srt", "w") as f:
        for n, s in enumerate(range(0, secs - 2, 4)):
            f.write(f"{n + 1}\n{t(s)} --> {t(s + 2)}\nline {n} of track {k}\n\n")
PY
ffmpeg -hide_banner -loglevel error -y -f lavfi -i "color=c=gray:size=160x90:rate=2:duration=$SECS" \
  -i "$ROOT/0.srt" -i "$ROOT/1.srt" -i "$ROOT/2.srt" -i "$ROOT/3.srt" \
  -map 0 -map 1 -map 2 -map 3 -map 4 -c:v libx264 -preset ultrafast -b:v 50k -c:s srt \
  "$ROOT/film.mkv"
echo "file: $(du -h "$ROOT/film.mkv" | cut -f1), $SECS s, four SRT tracks"

median() { sort -n | sed -n 2p; }
time_it() {  # command...
  local s e
  s=$(date +%s.%N)
  "$@" >/dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}
one() {
  ffmpeg -hide_banner -loglevel error -nostdin -i "file:$ROOT/film.mkv" -map 0:1 -c:s srt -f srt -
}
batch() {
  rm -f "$ROOT"/out*.srt
  ffmpeg -hide_banner -loglevel error -nostdin -protocol_whitelist file -i "file:$ROOT/film.mkv" \
    -map 0:1 -c:s srt -f srt "$ROOT/out1.srt" -map 0:2 -c:s srt -f srt "$ROOT/out2.srt" \
    -map 0:3 -c:s srt -f srt "$ROOT/out3.srt" -map 0:4 -c:s srt -f srt "$ROOT/out4.srt"
}
single=$(for _ in 1 2 3; do time_it one; done | median)
four=$(for _ in 1 2 3; do time_it batch; done | median)
echo "one track alone:        ${single} s"
echo "four tracks, one batch: ${four} s"
echo "four tracks, one by one (estimated): $(echo "$single * 4" | bc) s"
