"""How long a farm benchmark takes, said when it starts, and its --quick mode: the same
measurement made smaller (fewer or shorter films). QUICK says whether --quick was given, ARGS are
the script's other arguments, and takes(full, quick) prints the one line saying how long this run
takes. The other arguments are positional: one that starts with "-" is a flag the script does not
know, and it is refused with the script's usage line and status 2."""
import os
import sys

QUICK = "--quick" in sys.argv[1:]
ARGS = [a for a in sys.argv[1:] if a != "--quick"]
for _arg in ARGS:
    if len(_arg) > 1 and _arg.startswith("-"):
        _usage = [l for l in (sys.modules["__main__"].__doc__ or "").splitlines()
                  if l.startswith("Usage:")]
        print(f"{os.path.basename(sys.argv[0])}: unknown flag \"{_arg}\"", *_usage[:1],
              sep="\n", file=sys.stderr)
        sys.exit(2)


def takes(full, quick):
    name = os.path.basename(sys.argv[0])
    if QUICK:
        print(f"{name} --quick: a smaller run, {quick} on three busy cores; the whole run takes {full}",
              file=sys.stderr, flush=True)
    else:
        print(f"{name}: takes {full} on three busy cores; --quick: {quick}", file=sys.stderr,
              flush=True)
