# What a server process and the processes it started hold: resident memory and threads, of the
# server alone and of the server with every descendant (its workers, their probe children, their
# ffmpeg runs), now and at their peak over a load. Sourced by the benchmarks that report them.
#
#   figures_of <pid>           prints "server_kib server_threads tree_kib tree_threads processes
#                              server_anon_kib" (the last: the server's memory that is not pages
#                              of files, such as its program's code)
#   peak_begin <pid> <file>    samples figures_of every half second into <file>, keeping each
#                              one's highest, until peak_end or until <pid> is gone
#   peak_end <file>            stops the sampling and waits for it; the peaks (as figures_of) stay
#                              in <file>
#   figures_text <figures>     "S MB (A MB anonymous) / T threads (with its children: S MB /
#                              T threads, N processes)"
#   figures_ratio <now> <idle> "memory Rx, threads Rx" of the server and of the tree, now to idle
#   children_text <pid>        the threads of each process <pid> started: "mode T threads, ..."
#                              (its workers by their mode word, such as "worker" or
#                              "salverin-worker")
#   wait_work_done <pid> [quiet s] [at most s]
#                              waits until no ffmpeg or ffprobe has run under <pid>, and the
#                              built-in farm's queue ($DATA_DIR/salverin/salverin.db, when there)
#                              has held no waiting or running step, for the quiet seconds (5 by
#                              default), at most the given seconds (600); prints how long it
#                              waited (steps answered from what the worker knows run no ffmpeg)

# The pid and every descendant of it.
tree_pids() {
  ps -e -o pid=,ppid= 2>/dev/null | awk -v root="$1" '
    { parent[$1] = $2; pids[NR] = $1 }
    END {
      keep[root] = 1; print root
      do {
        more = 0
        for (i in pids) {
          p = pids[i]
          if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; print p; more = 1 }
        }
      } while (more)
    }'
}

figures_of() {
  local root=$1 p rss thr anon srss=0 sthr=0 sanon=0 trss=0 tthr=0 n=0
  for p in $(tree_pids "$root"); do
    read -r rss thr anon < <(awk '/^VmRSS:/ {r = $2} /^Threads:/ {t = $2} /^RssAnon:/ {a = $2}
      END {print r + 0, t + 0, a + 0}' "/proc/$p/status" 2>/dev/null || echo "0 0 0")
    [ "${thr:-0}" -gt 0 ] || continue
    if [ "$p" = "$root" ]; then srss=$rss sthr=$thr sanon=$anon; fi
    trss=$((trss + rss)) tthr=$((tthr + thr)) n=$((n + 1))
  done
  echo "$srss $sthr $trss $tthr $n $sanon"
}

peak_begin() {
  local pid=$1 file=$2
  rm -f "$file.stop"
  echo "0 0 0 0 0 0" >"$file"
  (
    while kill -0 "$pid" 2>/dev/null && [ ! -e "$file.stop" ]; do
      read -r a b c d e f <"$file"
      read -r A B C D E F <<<"$(figures_of "$pid")"
      echo "$((A > a ? A : a)) $((B > b ? B : b)) $((C > c ? C : c)) $((D > d ? D : d)) $((E > e ? E : e)) $((F > f ? F : f))" >"$file.next"
      mv "$file.next" "$file"
      sleep 0.5
    done
  ) &
  PEAK_SAMPLER=$!
}

peak_end() {
  touch "$1.stop"
  if [ -n "${PEAK_SAMPLER:-}" ]; then wait "$PEAK_SAMPLER" 2>/dev/null || true; PEAK_SAMPLER=; fi
}

figures_text() {
  read -r a b c d e f <<<"$1"
  awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" -v e="$e" -v f="${f:-0}" \
    'BEGIN { printf "%.1f MB (%.1f MB anonymous) / %d threads (with its children: %.1f MB / %d threads, %d processes)", a / 1024, f / 1024, b, c / 1024, d, e }'
}

figures_ratio() {
  read -r a b c d _ <<<"$1"
  read -r A B C D _ <<<"$2"
  awk -v a="$a" -v b="$b" -v c="$c" -v d="$d" -v A="$A" -v B="$B" -v C="$C" -v D="$D" \
    'function r(x, y) { return y > 0 ? sprintf("%.2f", x / y) : "-" }
     BEGIN { printf "server: memory %sx, threads %sx; with its children: memory %sx, threads %sx", r(a, A), r(b, B), r(c, C), r(d, D) }'
}

children_text() {
  local p mode thr out=""
  for p in $(pgrep -P "$1"); do
    mode=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | awk '{print $2}')
    thr=$(awk '/^Threads:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)
    [ -n "$thr" ] || continue
    out+="${out:+, }${mode:-?} $thr threads"
  done
  echo "$out"
}

wait_work_done() {
  local pid=$1 quiet=${2:-5} most=${3:-600} start now last p open
  start=$(date +%s) last=$start
  while :; do
    now=$(date +%s)
    for p in $(tree_pids "$pid"); do
      case "$(cat "/proc/$p/comm" 2>/dev/null || true)" in ffmpeg | ffprobe) last=$now ;; esac
    done
    if [ -n "${DATA_DIR:-}" ] && [ -f "$DATA_DIR/salverin/salverin.db" ]; then
      open=$(sqlite3 -readonly -cmd ".timeout 2000" "$DATA_DIR/salverin/salverin.db" \
        "select count(*) from tasks where state in ('pending', 'assigned', 'running')" \
        2>/dev/null || echo 0)
      if [ "${open:-0}" -gt 0 ]; then last=$now; fi
    fi
    if [ $((now - last)) -ge "$quiet" ] || [ $((now - start)) -ge "$most" ]; then break; fi
    sleep 0.5
  done
  echo $((now - start))
}
