#!/usr/bin/env bash
# Direct play of a film through `kavrin serve` and its local media worker, side by side with
# nginx serving the same file from the same folder, on loopback with wrk as the load:
#
#   one client reading the whole 1 GiB film again and again (MB/s);
#   eight clients doing the same (MB/s in all);
#   random 1 MiB ranges of it at c=256 (MB/s and p99);
#   one byte at a random place of it at c=64 (requests a second and p99);
#
# with the CPU each side spent per GB (kavrin: the server and its worker processes together), and
# what Kavrin's server holds in memory, and its threads, alone and with its children: idle before
# the load, at the peak during it, and 5 and 20 s after it.
# The film is a real one that the index probed, streamed from the direct-play address a player
# gets from the playback answer (with its play session).
# Each round measures nginx and Kavrin back to back and takes the ratios within the round; the
# medians of the rounds are printed at the end. Servers run on SERVER_CPUS, wrk on LOAD_CPUS.
# Everything started here (nginx, kavrin and its worker, the film) is stopped and removed on
# exit. KAVRIN names another binary than the build's (to compare two builds).
#
# Usage: [ONLY=pattern] bench/playback/direct_vs_nginx.sh [--quick] [build dir] [rounds]
#        [seconds per case]
# --quick: a 64 MiB film whose derived media are waited for (3 quiet seconds) before the play
# session opens (the farm holds them while a viewer watches), one round of 1 s per case, and the
# figures 1 and 3 s after the load.
set -euo pipefail
. "$(dirname "$0")/../quick.sh"
BUILD=${1:-build}
ROUNDS=${2:-$((QUICK ? 1 : 3))}
SECS=${3:-$((QUICK ? 1 : 5))}
# With --quick, the quiet seconds of the derived media waited for before the play session.
EARLY=
[ "$QUICK" = 0 ] || EARLY=3
bench_takes "about 7 minutes (3 rounds on a 1 GiB film)" \
  "about 40 seconds (a quarter of it waiting for the film's derived media)"
KAVRIN=${KAVRIN:-$BUILD/src/kavrin/app/cmd/kavrin}
[ -x "$KAVRIN" ] || { echo "missing $KAVRIN (build it first)" >&2; exit 1; }
. "$(dirname "$0")/../http/side_by_side.sh"
. "$(dirname "$0")/../process_figures.sh"
bench_begin direct-vs-nginx sqlite3 ffmpeg

FILMS=$WORK/media/films
make_film "$FILMS/big.mkv" $((QUICK ? 64 : 1024))
# Written long ago, as a household's films are: the farm offers a file written in the last ten
# minutes to its derived media only at a rescan a minute later, which would fall in the load.
touch -d '1 day ago' "$FILMS/big.mkv"
start_nginx "$FILMS"
start_kavrin "$KAVRIN" '{"name":"Bench","owner":{"name":"Owner","password":"benchmark pass"},"libraries":[{"name":"Films","kind":"movies","path":"'"${FILMS#/}"'"}]}'

direct_address big.mkv $EARLY
# The film's derived media (sheets, chapter cards, previews) run before the load: they are held
# while a viewer watches (the address check above counts as one for half a minute), and steps
# held during the load would keep their threads until it is over.
echo "waiting for the film's derived media..." >&2
for _ in $(seq 600); do
  [ "$(sqlite3 -readonly "$DATA_DIR/salverin/salverin.db" "select count(*) from tasks where step_type = 'trickplay'" 2>/dev/null || echo 0)" -gt 0 ] && break
  sleep 0.2
done
echo "derived media done after $(wait_work_done "$KAVRIN_PID" $((QUICK ? 1 : 10))) s" >&2
write_wrk_scripts "$FILM_MIB"

CASES=(
  "whole film c=1|1|1|report"
  "whole film c=8|8|4|report"
  "1 MiB ranges c=256|256|4|ranges"
  "1-byte ranges c=64|64|4|bytes"
)
# ONLY=<pattern> keeps the cases whose name matches it (grep -E), e.g. ONLY=ranges.
if [ -n "${ONLY:-}" ]; then
  KEEP=()
  for c in "${CASES[@]}"; do grep -qE -- "$ONLY" <<<"${c%%|*}" && KEEP+=("$c"); done
  CASES=("${KEEP[@]}")
fi

declare -A R
# What Kavrin's processes hold while idle, before any load, and at their peak during it.
sleep 2
IDLE=$(figures_of "$KAVRIN_PID")
IDLE_CHILDREN=$(children_text "$KAVRIN_PID")
peak_begin "$KAVRIN_PID" "$WORK/peak"
echo "servers on CPUs $SERVER_CPUS, wrk on CPUs $LOAD_CPUS, $SECS s per case, $ROUNDS rounds"
for round in $(seq "$ROUNDS"); do
  echo "--- round $round"
  for i in "${!CASES[@]}"; do
    IFS='|' read -r name conns threads script <<<"${CASES[$i]}"
    read -r n_rps n_bps n_p99 n_err n_cpu <<<"$(wrk_run "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/big.mkv" "$conns" "$threads" "$WORK/$script.lua" "$SECS")"
    read -r k_rps k_bps k_p99 k_err k_cpu <<<"$(wrk_run "$KAVRIN_PID" "$KURL$STREAM" "$conns" "$threads" "$WORK/$script.lua" "$SECS")"
    n_mbs=$(awk -v b="$n_bps" 'BEGIN { printf "%.0f MB/s", b / 1e6 }')
    k_mbs=$(awk -v b="$k_bps" 'BEGIN { printf "%.0f MB/s", b / 1e6 }')
    tput=$(ratio "$k_bps" "$n_bps")
    # Requests a second for the one-byte case, where bytes say little.
    if [ "$script" = bytes ]; then
      n_mbs="$n_rps req/s" k_mbs="$k_rps req/s" tput=$(ratio "$k_rps" "$n_rps")
    fi
    cpu=$(ratio "$k_cpu" "$n_cpu")
    p99=$(ratio "$k_p99" "$n_p99")
    R["$i,t"]+="$tput " R["$i,c"]+="$cpu " R["$i,p"]+="$p99 "
    printf '%-20s nginx %11s p99 %7s ms err %-3s ticks/GB %9s | kavrin %11s p99 %7s ms err %-3s ticks/GB %9s | throughput %sx CPU/GB %sx p99 %sx\n' \
      "$name" "$n_mbs" "$n_p99" "$n_err" "$n_cpu" "$k_mbs" "$k_p99" "$k_err" "$k_cpu" "$tput" "$cpu" "$p99"
  done
done

# The same once the load is over: the connections' threads and buffers are to be given back.
peak_end "$WORK/peak"
PEAK=$(cat "$WORK/peak")
# Seconds after the load that its figures are taken at.
SOON=$((QUICK ? 1 : 5)) LATER=$((QUICK ? 3 : 20))
sleep "$SOON"
AFTER5=$(figures_of "$KAVRIN_PID")
sleep $((LATER - SOON))
AFTER20=$(figures_of "$KAVRIN_PID")
AFTER20_CHILDREN=$(children_text "$KAVRIN_PID")
echo "kavrin idle before the load: $(figures_text "$IDLE")"
echo "kavrin at its peak during it: $(figures_text "$PEAK")"
printf 'kavrin %-22s %s\n' "$SOON s after it:" "$(figures_text "$AFTER5")"
printf 'kavrin %-22s %s\n' "$LATER s after it:" "$(figures_text "$AFTER20")"
echo "kavrin $LATER s after the load to idle: $(figures_ratio "$AFTER20" "$IDLE")"
echo "its workers idle before the load: $IDLE_CHILDREN; $LATER s after it: $AFTER20_CHILDREN"
echo "--- medians of $ROUNDS rounds (kavrin / nginx)"
for i in "${!CASES[@]}"; do
  IFS='|' read -r name _ _ _ <<<"${CASES[$i]}"
  printf '%-20s throughput %sx  CPU per GB %sx  p99 %sx\n' "$name" "$(median "${R[$i,t]}")" \
    "$(median "${R[$i,c]}")" "$(median "${R[$i,p]}")"
done
