#!/usr/bin/env bash
# Kavrin's HTTP server side by side with nginx on loopback, with wrk as the load.
#
#   /healthz through `kavrin serve` (nginx: `return 204`): keep-alive at c=1, c=16 and c=256, and
#   a new connection per request ("Connection: close") at c=16 and c=256;
#   random 1 MiB ranges of a probed 1 GiB film at c=1 and c=256 through the product's own path:
#   the direct-play address a player gets, relayed from the local media worker (nginx: a static
#   root on the same folder, sendfile on), with the CPU each side spent per byte (of each side's
#   whole process tree: Kavrin's server, its workers and their children; nginx and its workers).
#
# Each round measures nginx and Kavrin back to back and takes the ratios within the round; the
# medians of the rounds are printed at the end. Servers run on SERVER_CPUS, wrk on LOAD_CPUS.
# Everything started here (nginx, kavrin and its worker, the film) is stopped and removed on exit.
# KAVRIN names another binary than the build's (to compare two builds).
#
# Usage: bench/http/vs_nginx.sh [--quick] [build dir] [rounds] [seconds per case]
# --quick: a film of 64 MiB (its derived media done sooner) and one round of 1 s per case.
set -euo pipefail
. "$(dirname "$0")/../quick.sh"
BUILD=${1:-build}
ROUNDS=${2:-$((QUICK ? 1 : 3))}
SECS=${3:-$((QUICK ? 1 : 5))}
bench_takes "about 7 minutes (the film's derived media, then 3 rounds of 5 s per case and side)" \
  "about 55 seconds (a quarter of it the film's derived media, which the load must not overlap)"
KAVRIN=${KAVRIN:-$BUILD/src/kavrin/app/cmd/kavrin}
[ -x "$KAVRIN" ] || { echo "missing $KAVRIN (build it first)" >&2; exit 1; }
. "$(dirname "$0")/side_by_side.sh"
. "$(dirname "$0")/../process_figures.sh"
bench_begin vs-nginx sqlite3 ffmpeg

FILMS=$WORK/media/films
make_film "$FILMS/big.mkv" $((QUICK ? 64 : 1024))
# Written long ago, as a household's films are: the farm offers a file written in the last ten
# minutes to its derived media only at a rescan a minute later, which would fall in the load.
touch -d '1 day ago' "$FILMS/big.mkv"
start_nginx "$FILMS"
start_kavrin "$KAVRIN" '{"name":"Bench","owner":{"name":"Owner","password":"benchmark pass"},"libraries":[{"name":"Films","kind":"movies","path":"'"${FILMS#/}"'"}]}'
# The film's derived media (sheets, chapter cards, previews) run before the load, and before the
# play session that the direct-play address opens (the farm holds them while a viewer watches).
direct_address big.mkv $((QUICK ? 3 : 10))
write_wrk_scripts "$FILM_MIB"

CASES=(
  "healthz keep-alive c=1|1|/healthz|report|"
  "healthz keep-alive c=16|16|/healthz|report|"
  "healthz keep-alive c=256|256|/healthz|report|"
  "healthz new connection c=16|16|/healthz|report|close"
  "healthz new connection c=256|256|/healthz|report|close"
  "1 MiB ranges c=1|1|/big.mkv|ranges|"
  "1 MiB ranges c=256|256|/big.mkv|ranges|"
)

declare -A RATIO
echo "servers on CPUs $SERVER_CPUS, wrk on CPUs $LOAD_CPUS, $SECS s per case, $ROUNDS rounds"
for round in $(seq "$ROUNDS"); do
  echo "--- round $round"
  for i in "${!CASES[@]}"; do
    IFS='|' read -r name conns path script close <<<"${CASES[$i]}"
    args=()
    [ "$close" = close ] && args=(-H "Connection: close")
    kpath=$path
    [ "$script" = ranges ] && kpath=$STREAM
    threads=$((conns < 4 ? conns : 4))
    read -r n_rps n_bps n_p99 n_err n_cpu <<<"$(wrk_run "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT$path" "$conns" "$threads" "$WORK/$script.lua" "$SECS" "${args[@]}")"
    read -r k_rps k_bps k_p99 k_err k_cpu <<<"$(wrk_run "$KAVRIN_PID" "$KURL$kpath" "$conns" "$threads" "$WORK/$script.lua" "$SECS" "${args[@]}")"
    r=$(ratio "$k_rps" "$n_rps")
    RATIO["$i,rps"]+="$r "
    RATIO["$i,kp99"]+="$k_p99 "
    RATIO["$i,np99"]+="$n_p99 "
    line=$(printf '%-30s nginx %8s req/s p99 %7s ms err %-5s | kavrin %8s req/s p99 %7s ms err %-5s | ratio %s' \
      "$name" "$n_rps" "$n_p99" "$n_err" "$k_rps" "$k_p99" "$k_err" "$r")
    if [ "$script" = ranges ]; then
      cpu=$(ratio "$k_cpu" "$n_cpu")
      RATIO["$i,cpu"]+="$cpu "
      line+=$(printf ' | MB/s %.0f vs %.0f, CPU ticks/GB %s vs %s, CPU per byte %sx' \
        "$(awk -v b="$k_bps" 'BEGIN{print b/1e6}')" "$(awk -v b="$n_bps" 'BEGIN{print b/1e6}')" "$k_cpu" "$n_cpu" "$cpu")
    fi
    echo "$line"
  done
done

echo "--- medians of $ROUNDS rounds (kavrin / nginx)"
for i in "${!CASES[@]}"; do
  IFS='|' read -r name _ _ script _ <<<"${CASES[$i]}"
  line=$(printf '%-30s throughput %s  p99 %s ms (nginx %s ms)' "$name" "$(median "${RATIO[$i,rps]}")" \
    "$(median "${RATIO[$i,kp99]}")" "$(median "${RATIO[$i,np99]}")")
  [ "$script" = ranges ] && line+="  CPU per byte $(median "${RATIO[$i,cpu]}")x"
  echo "$line"
done
