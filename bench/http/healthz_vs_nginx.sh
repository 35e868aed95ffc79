#!/usr/bin/env bash
# The HTTP server's request path beside nginx on loopback, with wrk as the load: "/healthz"
# answered 204 by the bare server (bench/http/file_server.cpp) and by nginx (`return 204`),
# keep-alive at c=16 and c=256 and a new connection per request ("Connection: close") at c=256.
# Each round measures nginx and the server back to back and takes the ratio within the round;
# the medians of the rounds are printed at the end. Without nginx the server is measured alone
# and no ratio is printed. Servers run on SERVER_CPUS, wrk on LOAD_CPUS (see side_by_side.sh);
# everything started here is stopped on exit.
#
# Usage: bench/http/healthz_vs_nginx.sh [--quick] [build dir] [rounds] [seconds per case]
# --quick: one round of 3 s per case.
set -euo pipefail
. "$(dirname "$0")/../quick.sh"
BUILD=${1:-build}
ROUNDS=${2:-$((QUICK ? 1 : 3))}
SECS=${3:-$((QUICK ? 3 : 5))}
bench_takes "about 2 minutes (3 rounds of 5 s per case and side)" "about 25 seconds"
SERVER=$BUILD/src/base/http/http_file_server
[ -x "$SERVER" ] || { echo "missing $SERVER (build the benchmarks first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "missing wrk (a benchmark tool: apt-get install wrk)" >&2; exit 1; }
. "$(dirname "$0")/side_by_side.sh"
HAVE_NGINX=1
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || HAVE_NGINX=0
if [ "$HAVE_NGINX" = 1 ]; then
  bench_begin healthz
else
  echo "nginx is not installed: measuring the server alone (apt-get install nginx for the ratio)" >&2
  WORK=$(mktemp -d /tmp/kavrin-healthz.XXXXXX)
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
fi
mkdir -p "$WORK/root"
[ "$HAVE_NGINX" = 1 ] && start_nginx "$WORK/root"
SERVER_PORT=${SERVER_PORT:-$(free_port)}
taskset -c "$SERVER_CPUS" "$SERVER" "127.0.0.1:$SERVER_PORT" "$WORK/root" &
SERVER_PID=$!
PIDS+=("$SERVER_PID")
wait_status "http://127.0.0.1:$SERVER_PORT/healthz" 204
write_wrk_scripts

CASES=(
  "healthz keep-alive c=16|16|"
  "healthz keep-alive c=256|256|"
  "healthz new connection c=256|256|close"
)
declare -A RATIO
echo "servers on CPUs $SERVER_CPUS, wrk on CPUs $LOAD_CPUS, $SECS s per case, $ROUNDS rounds"
for round in $(seq "$ROUNDS"); do
  echo "--- round $round"
  for i in "${!CASES[@]}"; do
    IFS='|' read -r name conns close <<<"${CASES[$i]}"
    args=()
    [ "$close" = close ] && args=(-H "Connection: close")
    n_rps=0 n_p99=0 n_err=-
    if [ "$HAVE_NGINX" = 1 ]; then
      read -r n_rps _ n_p99 n_err _ <<<"$(wrk_run "$NGINX_PID" "http://127.0.0.1:$NGINX_PORT/healthz" "$conns" 4 "$WORK/report.lua" "$SECS" "${args[@]}")"
    fi
    read -r k_rps _ k_p99 k_err _ <<<"$(wrk_run "$SERVER_PID" "http://127.0.0.1:$SERVER_PORT/healthz" "$conns" 4 "$WORK/report.lua" "$SECS" "${args[@]}")"
    r=$(ratio "$k_rps" "$n_rps")
    RATIO[$i]+="$r "
    printf '%-28s nginx %8s req/s p99 %6s ms err %-5s | server %8s req/s p99 %6s ms err %-5s | ratio %s\n' \
      "$name" "$n_rps" "$n_p99" "$n_err" "$k_rps" "$k_p99" "$k_err" "$r"
  done
done
if [ "$HAVE_NGINX" = 1 ]; then
  echo "--- medians of $ROUNDS rounds (server / nginx)"
  for i in "${!CASES[@]}"; do
    IFS='|' read -r name _ _ <<<"${CASES[$i]}"
    printf '%-28s throughput %s\n' "$name" "$(median "${RATIO[$i]}")"
  done
fi
