#!/bin/bash
# The cost of indexing one file as the library grows: `kavrin serve` set up on a fresh library of
# N films (copies of one 10-second film in one folder, as bench/index/index_bench.sh makes them),
# for each N of SIZES, from set-up until every file is probed (PROBE_ONLY), one size after the
# other on the same machine. Prints, per size, the CPU seconds of the server and everything it
# started per file, the wall time per file and the probing rate, and each as a ratio to the
# first size's (flat is 1.0; the aim is at most 1.2 at 10,000 against 1,000).
# Usage: bench/index/per_file_cost.sh [--quick] [path to kavrin]
#   SIZES (default "1000 10000"; --quick: "1000 3000") chooses the sizes.
# About 1 minute per 1,000 films on four busy cores plus a minute per size to make the media;
# --quick: about 3 minutes.
set -euo pipefail
QUICK=
if [ "${1:-}" = --quick ]; then
  QUICK=1
  shift
fi
BIN=${1:-build/src/kavrin/app/cmd/kavrin}
if [ -n "$QUICK" ]; then SIZES=${SIZES:-1000 3000}; else SIZES=${SIZES:-1000 10000}; fi
total=0
for n in $SIZES; do total=$((total + n)); done
echo "indexing cost per file at sizes: $SIZES (about $((total / 1000 + $(wc -w <<<"$SIZES"))) minutes;" \
  "--quick for a shorter run)" >&2
HERE=$(dirname "$0")
first_cpu='' first_wall=''
for n in $SIZES; do
  out=$(PROBE_ONLY=1 "$HERE/index_bench.sh" "$BIN" "$n" 0)
  cpu=$(sed -n 's/^CPU (server, worker, ffprobe): .*, \([0-9.]*\) ms per file$/\1/p' <<<"$out")
  wall=$(sed -n 's/^set-up to fully probed: \([0-9.]*\) s$/\1/p' <<<"$out")
  load=$(sed -n 's/.*load average at set-up: \(.*\), at the end: \(.*\)$/\1 -> \2/p' <<<"$out")
  [ -n "$cpu" ] && [ -n "$wall" ] || { echo "$out" >&2; echo "the run of $n files gave no figures" >&2; exit 1; }
  wall_ms=$(echo "$wall * 1000 / $n" | bc -l)
  [ -n "$first_cpu" ] || { first_cpu=$cpu; first_wall=$wall_ms; }
  printf '%6d files: %.1f ms of CPU per file (%.2fx the first size), %.1f ms per file probed (%.2fx; %.1f files a second); load %s\n' \
    "$n" "$cpu" "$(echo "$cpu / $first_cpu" | bc -l)" "$wall_ms" "$(echo "$wall_ms / $first_wall" | bc -l)" \
    "$(echo "$n / $wall" | bc -l)" "$load"
done
