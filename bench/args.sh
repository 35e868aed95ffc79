# A benchmark script's arguments are positional (paths, counts, seconds): an argument that starts
# with "-" is a flag it does not know (another harness's, a typo), and it is refused with the
# script's usage line and status 2 rather than read as a path or a count. Sourced first by the
# script, with no arguments of its own (bench/quick.sh sources it once it took --quick out):
#
#   . "$(dirname "$0")/../args.sh"
for bench_arg in "$@"; do
  case "$bench_arg" in
    -?*)
      echo "$(basename "$0"): unknown flag \"$bench_arg\"" >&2
      grep -m1 '^# Usage:' "$0" | sed 's/^# //' >&2 || true
      exit 2
      ;;
  esac
done
unset bench_arg
