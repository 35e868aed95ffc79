#!/usr/bin/env bash
# Runs every benchmark program of a build once with --quick (a smoke run of every case, seconds a
# program), one after another, and fails when one of them fails (a measurement that ended with an
# error, an argument refused, a crash) or outlasts its time limit. Each program's wall time and
# processor time (user and system, its children's included) are printed as it ends, the slowest
# and the sums at the end. (`make test` runs the same programs as CTest tests of the label bench,
# side by side.)
#
#   bench/run_quick.sh [--list] [BUILD]   BUILD defaults to build; KAVRIN_BENCH_LIMIT is the
#                                         time a program may take, in seconds (default 300)
#
# With --list each program is only started with --quick and --benchmark_list_tests: it must take
# the flag and name its benchmarks (seconds for them all, where the whole --quick run takes many
# minutes). A program without Google Benchmark (http_idle_bench) is run with --quick then.
#
# The programs are the group programs under BUILD/bench and the programs of their own named
# *_bench under BUILD/src. Their output goes to BUILD/bench-quick/<program>.log, shown in full
# for one that failed.
set -uo pipefail
list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi
build=${1:-build}
limit=${KAVRIN_BENCH_LIMIT:-300}
logs="$build/bench-quick"
mkdir -p "$logs"
mapfile -t programs < <({
  find "$build/bench" -maxdepth 1 -type f -executable -name '*_benchmarks' 2>/dev/null
  find "$build/src" -type f -executable -name '*_bench' 2>/dev/null
} | sort)
if [ "${#programs[@]}" = 0 ]; then
  echo "run_quick: no benchmark programs under $build (cmake --build $build --target kavrin_benchmarks)" >&2
  exit 1
fi
failed=()
times=()
cpu_all=0
start=$SECONDS
TIMEFORMAT='%R %U %S'

for program in "${programs[@]}"; do
  name=$(basename "$program")
  began=$SECONDS
  # Each program in a process group of its own, so that a time limit ends its children too.
  args=(--quick)
  if [ "$list" = 1 ] && [ "$name" != http_idle_bench ]; then args+=(--benchmark_list_tests); fi
  { time timeout --kill-after=10 "$limit" setsid "$program" "${args[@]}" >"$logs/$name.log" 2>&1; } \
    2>"$logs/$name.time"
  status=$?
  took=$((SECONDS - began))
  cpu=$(awk '{ printf "%.0f", $2 + $3 }' "$logs/$name.time")
  cpu_all=$((cpu_all + cpu))
  times+=("$(printf '%5d s  %5d s cpu  %s' "$took" "$cpu" "$name")")
  if [ "$status" != 0 ]; then
    failed+=("$name")
    if [ "$status" = 124 ] || [ "$status" = 137 ]; then
      echo "run_quick: $name took more than $limit s" >&2
    fi
    echo "run_quick: $name failed (status $status) after $took s; its output:" >&2
    tail -c 20000 "$logs/$name.log" >&2
  else
    echo "run_quick: $name took $took s ($cpu s of processor time)" >&2
  fi
done
printf 'run_quick: %s\n' "${times[@]}" | sort -k2,2 -n -r | head -5 >&2
echo "run_quick: ${#programs[@]} programs in $((SECONDS - start)) s, $cpu_all s of processor time" >&2
if [ "${#failed[@]}" != 0 ]; then
  echo "run_quick: failed: ${failed[*]}" >&2
  exit 1
fi
