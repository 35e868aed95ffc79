# How long a benchmark script takes, said when it starts, and its --quick mode: the same
# measurement made smaller (fewer sizes, rounds or files) so that it ends within a minute on three
# busy cores. Sourced first by the script, with no arguments of its own:
#
#   . "$(dirname "$0")/../quick.sh"      takes --quick out of the script's arguments; QUICK is 1
#                                        when it was given, else 0; any other flag is refused
#                                        (bench/args.sh)
#   bench_takes "<full>" "<quick>"       prints one line saying how long this run takes, e.g.
#                                        bench_takes "about 4 minutes (3 rounds)" "about 40 seconds"
QUICK=0
bench_kept=()
for bench_arg in "$@"; do
  if [ "$bench_arg" = --quick ]; then QUICK=1; else bench_kept+=("$bench_arg"); fi
done
set -- "${bench_kept[@]}"
unset bench_arg bench_kept
# shellcheck source=bench/args.sh
. "$(dirname "${BASH_SOURCE[0]}")/args.sh"

bench_takes() {
  local name
  name=$(basename "$0")
  if [ "$QUICK" = 1 ]; then
    echo "$name --quick: a smaller run, $2 on three busy cores; the whole run takes $1" >&2
  else
    echo "$name: takes $1 on three busy cores; --quick: $2" >&2
  fi
}
