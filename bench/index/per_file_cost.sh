#!/bin/bash
# The cost of indexing one file as the library grows: `kavrin serve` set up on a fresh library of
# N films (hard links of one 10-second film in one folder, made as bench/index/index_bench.sh
# makes them), for each N of the sizes, from set-up until every file is probed (PROBE_ONLY), one
# size after the other on the same machine. Prints, per size, the CPU seconds of the server and
# everything it started per file, the wall time per file and the probing rate, and each as a
# ratio to the first size's (flat is 1.0; the aim is at most 1.2 at 10,000 and 50,000 against
# 1,000).
# Usage: bench/index/per_file_cost.sh [--quick] [--large] [--pg URL] [path to kavrin]
#   --quick: sizes 1,000 and 3,000; --large: 1,000, 10,000 and 50,000; SIZES="..." any sizes
#   (default 1,000 and 10,000).
#   --pg URL: the server keeps its catalogue and farm on PostgreSQL: URL names a server and a
#   user that may create databases (postgres://user@host:port/postgres); each size gets a fresh
#   database of its own, dropped after its run. Without it, SQLite files in the data folder.
# About 1 minute per 1,000 films on four busy cores plus half a minute per size to make the
# media; --quick: about 5 minutes; --large: about an hour.
set -euo pipefail
QUICK= LARGE= PG=
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=1; shift ;;
    --large) LARGE=1; shift ;;
    --pg) PG=${2:?--pg needs a URL}; shift 2 ;;
    -*) echo "unknown flag $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
BIN=${1:-build/src/kavrin/app/cmd/kavrin}
if [ -n "$QUICK" ]; then
  SIZES=${SIZES:-1000 3000}
elif [ -n "$LARGE" ]; then
  SIZES=${SIZES:-1000 10000 50000}
else
  SIZES=${SIZES:-1000 10000}
fi
total=0
for n in $SIZES; do total=$((total + n)); done
echo "indexing cost per file at sizes: $SIZES on $([ -n "$PG" ] && echo PostgreSQL || echo SQLite)" \
  "(about $((total / 1000 + $(wc -w <<<"$SIZES"))) minutes; --quick for a shorter run)" >&2
HERE=$(dirname "$0")
DB=
drop_db() {
  if [ -n "$DB" ]; then psql "$PG" -XAtqc "DROP DATABASE IF EXISTS $DB WITH (FORCE)" >/dev/null || true; fi
  DB=
}
trap drop_db EXIT
# The URL of the database `$1` on the server of $PG.
db_url() {
  python3 - "$PG" "$1" <<'EOP'
import sys, urllib.parse
u = urllib.parse.urlsplit(sys.argv[1])
print(urllib.parse.urlunsplit(u._replace(path="/" + sys.argv[2])))
EOP
}
first_cpu='' first_wall=''
for n in $SIZES; do
  url=
  if [ -n "$PG" ]; then
    DB=kavrin_index_cost_$$_$n
    psql "$PG" -XAtqc "CREATE DATABASE $DB" >/dev/null
    url=$(db_url "$DB")
  fi
  out=$(LINKS=1 PROBE_ONLY=1 DATABASE_URL=$url "$HERE/index_bench.sh" "$BIN" "$n" 0) ||
    { echo "$out" >&2; echo "the run of $n files failed" >&2; exit 1; }
  drop_db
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
