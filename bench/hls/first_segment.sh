#!/usr/bin/env bash
# HLS through `kavrin serve` and its local media worker against the physical limit of this
# machine, with media made here by ffmpeg (35-minute 1080p films: a 10-second clip of a
# low-complexity pattern, stream-copied end to end):
#
#   first segment of the remux rung of an H.264 film (from the media playlist's request to the
#   last byte of seg0, the playlist, init.mp4 and the segment asked one after the other on one
#   connection), of the 1080p software transcode of an H.264 High 10 film (which no player is
#   offered unchanged: its tallest H.264 rung is an encode at the source's size), and of the
#   720p software conversion of an HEVC Main 10 1080p film, with when the worker's ffmpeg
#   started and when it finished writing the segment;
#   the same, a segment 30 minutes in (a seek, on a new session);
#   as a player starts an HEVC Main 10 1080p film it never played, on a server just started (so
#   nothing of the film is made yet): the playback answer, the master playlist, the media
#   playlists of the 720p rung and of its audio, then the initialisation segment and the first
#   segment of each (from the playback answer's request to the last byte of the video's first
#   segment), with the times of the steps between (the worker's "ffmpeg start" in its log and the
#   segment's file written in the session's folder); then a seek 30 minutes in on that play
#   (the same session: only the segment there), and a start 30 minutes in on another fresh
#   server (resuming: the playback answer names the start, as the web application's player does,
#   then the playlists, the initialisation segment, the segment there), and the segments the
#   first play's audio run made before its pacing paused it;
#   for each, the worker's own ffmpeg command run directly (its command line read from the
#   running process, its output folder swapped for one of ours): the time to its first segment;
#   the number of concurrent HEVC Main 10 1080p -> 720p software sessions that each keep up with
#   real time through the server, and the number of the worker's own ffmpeg commands for them
#   run directly at once on the same cores that each keep up (ffmpeg's own "speed");
#   a 4K HEVC Main 10 HDR10 film (10 minutes) on the 1080p rung a browser plays (H.264, tone-mapped
#   to BT.709): its first segment against the worker's command by hand, and the speed of one
#   session through the server against that command run alone.
#
# Each case runs on a session nobody asked for before ("fresh"), ROUNDS times; medians are
# printed. Everything started here (kavrin, its worker, the ffmpeg runs, the media) is stopped and
# removed on exit.
#
# The films are dated half an hour back, as a household's films are copied in before the server
# is set up: the farm makes their derived media (trick-play sheets, chapter cards, cropping) right
# after their probes, and nothing is measured until those are done and the farm is quiet, so no
# case shares the cores with them. (A file written in the last ten minutes would get them only at
# the library's next look a minute later, in the middle of the cases.)
#
# Usage: bench/hls/first_segment.sh [--quick] [build dir] [rounds] [seconds per concurrency step]
# PARTS (default "segments player concurrent hdr") chooses which of the four groups run, and
# SEGMENT_CASES (default "remux transcode") which first segments run besides the HEVC film's.
# The 4K HDR10 session runs for the seconds per concurrency step and counts its stalls as a
# player would see them (acceptance: 60 s on four free cores without a stall).
# The rungs' media playlists are read from the films' playback answers, which warm each film's
# first variant (its first segment, on the session a player of it takes): every case waits until
# the server logged that warm-up done, so that no case shares the cores with it.
# SERVE_LOG=<file> keeps the server's log there (the worker's "ffmpeg start" of each run, the
# warm-ups, the farm's jobs, with their times).
# --quick: the first segments of the HEVC film (at its start and after a seek) and of the 4K HDR10
# film, each against the worker's command by hand, once: PARTS "segments hdr" and SEGMENT_CASES ""
# by default (SEGMENT_CASES=remux adds the remux rung's, and its film). The films are made from a
# 2-second clip and last two segments of the HEVC film (8 s; the seek 4 s in, its own run on a
# fresh session) and one of the 4K film (4 s), so that each session's run reaches the film's end a
# segment after the one measured instead of running 30 s of media ahead before its pacing pauses
# it (the cases wait for that). Its figures are those of the whole run's first segments: segments
# of the same length, of the same picture, on a farm as quiet.
# The 4K session's speed, the player's and the concurrency groups need longer films (a seek past
# what the first play made ahead, sessions that run for a while): run them without --quick.
set -euo pipefail
. "$(dirname "$0")/../quick.sh"
# The farm's session hub on a free loopback port, so that servers running side by side do not clash.
export SALVERIN_LINK_ADDR="${SALVERIN_LINK_ADDR:-127.0.0.1:0}"
BUILD=${1:-build}
ROUNDS=${2:-$((QUICK ? 1 : 3))}
HOLD=${3:-$((QUICK ? 5 : 40))}
MAX_SESSIONS=${MAX_SESSIONS:-$((QUICK ? 2 : 8))}
bench_takes "about 45 minutes (an estimate: 35-minute films and their derived media, 3 rounds, up to 8 concurrent sessions)" \
  "under a minute (38 s at a load average of 30, 37-43 s at 6-18; 8-second films, half of it making them and waiting for their probes and derived media)"
# The films' length, where a seek lands (and its name in the cases) and the 4K film's length, in
# seconds.
FILM_S=$((QUICK ? 8 : 2100))
SEEK_S=$((QUICK ? 4 : 1800))
if [ "$SEEK_S" -ge 60 ]; then IN="$((SEEK_S / 60)) min in"; else IN="$SEEK_S s in"; fi
HDR_S=$((QUICK ? 4 : 600))
# The frames of the clip each film repeats: 10 s (2 s with --quick) at 24000/1001.
CLIP_FRAMES=$((QUICK ? 48 : 240))
if [ "$QUICK" = 1 ]; then
  PARTS=${PARTS:-segments hdr}
  SEGMENT_CASES=${SEGMENT_CASES-}
fi
PARTS=${PARTS:-segments player concurrent hdr}
# The first segments' cases besides the HEVC film's (always measured): "remux" and "transcode".
SEGMENT_CASES=${SEGMENT_CASES-remux transcode}
has_part() { case " $PARTS " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
KAVRIN=${KAVRIN:-$BUILD/src/kavrin/app/cmd/kavrin}
[ -x "$KAVRIN" ] || { echo "missing $KAVRIN (build it first)" >&2; exit 1; }
for p in ffmpeg curl python3 sqlite3 bc; do
  command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done

# The server, its worker and their ffmpeg runs use SERVER_CPUS, and so do the direct runs: by
# default the last four of the cores this script was given, or all of them when fewer than eight
# (side_by_side.sh).
# shellcheck source=bench/http/side_by_side.sh
. "$(dirname "$0")/../http/side_by_side.sh"
# shellcheck source=bench/process_figures.sh
. "$(dirname "$0")/../process_figures.sh"
WORK=$(mktemp -d /tmp/kavrin-hls-bench.XXXXXX)
# SERVE_LOG=<file>: the server's log (with its worker's) is kept there when the script ends.
keep_log() { [ -z "${SERVE_LOG:-}" ] || cp "$WORK/serve.log" "$SERVE_LOG" 2>/dev/null || true; }
trap 'keep_log; bench_cleanup' EXIT
trap 'exit 130' INT TERM

# The quiet seconds waited for between the groups, for jobs queued meanwhile.
FARM_QUIET=$((QUICK ? 1 : 5))

# The shell's own clock: no process is started between the requests a case times.
now() { echo "$EPOCHREALTIME"; }
median_of() { sort -g | awk '{a[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

has_case() { case " $SEGMENT_CASES " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }
# The H.264 High 10 film is made only for its own cases.
TRANSCODE=0
has_part segments && has_case transcode && TRANSCODE=1
# The remux film, only for its own cases and for the player group (a restarted server's worker
# is asked a session of it).
REMUX=0
{ has_part segments && has_case remux; } || has_part player && REMUX=1

# The media, made at once: FILM_S seconds each (HDR_S the 4K film), a clip of CLIP_FRAMES frames
# at 24000/1001 with a keyframe every 48 (2.002 s) and 48 kHz AAC stereo, stream-copied end to
# end.
FILMS=$WORK/media/films
mkdir -p "$FILMS" "$WORK/data" "$WORK/clips"
make_film() {  # name seconds size encoder arguments...
  local name=$1 secs=$2 size=$3 clip_s
  shift 3
  clip_s=$(echo "scale=3; $CLIP_FRAMES * 1001 / 24000" | bc)
  ffmpeg -hide_banner -loglevel error -f lavfi -i "testsrc2=s=$size:r=24000/1001:d=$clip_s" \
    -f lavfi -i "sine=frequency=440:sample_rate=48000:d=$clip_s" -frames:v "$CLIP_FRAMES" "$@" \
    -c:a aac -b:a 128k -ac 2 "$WORK/clips/$name.mkv"
  ffmpeg -hide_banner -loglevel error -stream_loop $((secs * 24 / CLIP_FRAMES)) \
    -i "$WORK/clips/$name.mkv" -c copy -t "$secs" "$FILMS/$name.mkv"
}
X264=(-c:v libx264 -preset ultrafast -g 48 -keyint_min 48 -sc_threshold 0)
X265=(-c:v libx265 -preset ultrafast -x265-params "keyint=48:min-keyint=48:scenecut=0:log-level=error")
echo "making the media... (at $SECONDS s)" >&2
MAKERS=()
if [ "$REMUX" = 1 ]; then
  make_film "Remux Film (2001)" "$FILM_S" 1920x1080 "${X264[@]}" -pix_fmt yuv420p &
  MAKERS+=("$!")
fi
if [ "$TRANSCODE" = 1 ]; then
  make_film "Transcode Film (2002)" "$FILM_S" 1920x1080 "${X264[@]}" -pix_fmt yuv420p10le &
  MAKERS+=("$!")
fi
make_film "HEVC Film (2003)" "$FILM_S" 1920x1080 "${X265[@]}" -pix_fmt yuv420p10le &
MAKERS+=("$!")
# A 4K HDR10 film (10 minutes, 6 s with --quick): PQ transfer, BT.2020 primaries, mastering display
# and light levels.
if has_part hdr; then
  make_film "HDR Film (2004)" "$HDR_S" 3840x2160 -vf format=yuv420p10le -c:v libx265 \
    -preset ultrafast -x265-params "keyint=48:min-keyint=48:scenecut=0:log-level=error:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400" \
    -color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc &
  MAKERS+=("$!")
fi
for p in "${MAKERS[@]}"; do wait "$p" || { echo "making the media failed" >&2; exit 1; }; done
rm -rf "$WORK/clips"
# Copied in half an hour before the server is set up (see above).
touch -d '30 minutes ago' "$FILMS"/*.mkv
FILM_COUNT=$(find "$FILMS" -name '*.mkv' | wc -l)

start_kavrin "$KAVRIN" '{"name":"Bench","owner":{"name":"Owner","password":"benchmark pass"},"libraries":[{"name":"Films","kind":"movies","path":"'"${FILMS#/}"'"}]}'
echo "waiting for the probes... (at $SECONDS s)" >&2

# The files' ids once both are probed.
file_id() {
  sqlite3 "$DATA_DIR/kavrin.db" \
    "select id from media_files where path like '%/$1.mkv' and retired_at is null and probe is not null" 2>/dev/null || true
}
REMUX_ID='' TRANSCODE_ID='' HEVC_ID='' HDR_ID=''
has_part hdr || HDR_ID=none
[ "$REMUX" = 1 ] || REMUX_ID=none
[ "$TRANSCODE" = 1 ] || TRANSCODE_ID=none
for _ in $(seq 1800); do
  [ "$REMUX" = 1 ] && REMUX_ID=$(file_id "Remux Film (2001)")
  [ "$TRANSCODE" = 1 ] && TRANSCODE_ID=$(file_id "Transcode Film (2002)")
  HEVC_ID=$(file_id "HEVC Film (2003)")
  has_part hdr && HDR_ID=$(file_id "HDR Film (2004)")
  [ -n "$REMUX_ID" ] && [ -n "$TRANSCODE_ID" ] && [ -n "$HEVC_ID" ] && [ -n "$HDR_ID" ] && break
  sleep 0.2
done
[ -n "$REMUX_ID" ] && [ -n "$TRANSCODE_ID" ] && [ -n "$HEVC_ID" ] && [ -n "$HDR_ID" ] || { echo "the films were never probed" >&2; tail -20 "$WORK/serve.log" >&2; exit 1; }
# The derived media of the films just added (previews, trick-play, chapter cards) are made before
# anything is measured: they would share the cores with the cases. derived_done waits for the
# farm's steps of them: once it has queued a trick-play step of every film (right after their
# probes, as the films are older than its hold on fresh files), until no step has been waiting or
# running and no ffmpeg or ffprobe has run under the server for the quiet seconds
# (wait_work_done). farm_idle then reads the server's own jobs from the log: every job the
# running server's worker claimed has ended ("completed ...", "job complete" or "job failed" with
# its id), and none was claimed for `quiet` seconds (the built-in worker claims a film's jobs some
# seconds after its scan, and a trick-play job's short ffmpeg runs leave gaps that a look at the
# processes can fall into).
derived_done() {  # quiet seconds
  local start=$SECONDS n=0
  for _ in $(seq 1200); do
    n=$(sqlite3 -readonly "$DATA_DIR/salverin/salverin.db" \
      "select count(distinct src_path) from tasks where step_type = 'trickplay'" 2>/dev/null || echo 0)
    [ "${n:-0}" -ge "$FILM_COUNT" ] && break
    sleep 0.1
  done
  [ "${n:-0}" -ge "$FILM_COUNT" ] ||
    echo "the farm queued a trick-play step of ${n:-0} of the $FILM_COUNT films in 120 s" >&2
  wait_work_done "$KAVRIN_PID" "$1" $((QUICK ? 120 : 3600)) >/dev/null
  echo "  the films' derived media were done $((SECONDS - start)) s after their probes" >&2
}
farm_busy() {  # the number of jobs claimed since the server's last start that have not ended
  python3 - "$WORK/serve.log" <<'PY'
import json, sys
claimed, ended = set(), set()
for line in open(sys.argv[1], errors="replace"):
    if '"msg":"kavrin ready"' in line:
        claimed, ended = set(), set()
        continue
    if '"job_id"' not in line:
        continue
    try:
        j = json.loads(line)
    except ValueError:
        continue
    msg, job = j.get("msg", ""), j.get("job_id")
    if msg == "job claimed":
        claimed.add(job)
    elif msg in ("job complete", "job failed") or msg.startswith("completed "):
        ended.add(job)
print(len(claimed - ended), len(claimed))
PY
}
farm_idle() {  # [quiet seconds]
  local quiet=${1:-10} last='' same=0 busy claimed
  for _ in $(seq 1200); do
    read -r busy claimed < <(farm_busy)
    if [ "$busy" = 0 ] && [ "$claimed" = "$last" ]; then
      same=$((same + 1))
      [ "$same" -ge $((quiet * 2)) ] && return 0
    else
      same=0
    fi
    last=$claimed
    sleep 0.5
  done
  echo "the farm's jobs never ended; measuring anyway" >&2
}
echo "waiting for the films' derived media... (at $SECONDS s)" >&2
derived_done $((QUICK ? 2 : 10))
farm_idle $((QUICK ? 1 : 15))

# The server's "stream warmed" lines of a file so far.
warm_count() { grep -c "\"msg\":\"stream warmed\",\"file\":\"$1\"" "$WORK/serve.log" || true; }
# The playback answer warms the film's first variant (its first segment and initialisation
# segment, and its audio's, on the sessions a player of the film takes): runs that would share the
# cores with the case measured next, on a session of its own. Waits until the server logged the
# file's warm-up done (within its 90 s limit), then until our ffmpeg runs are paused or finished.
warmed() {  # file id, its warm_count before the answer
  for _ in $(seq 950); do
    if [ "$(warm_count "$1")" -gt "$2" ]; then
      settle
      return 0
    fi
    sleep 0.1
  done
  echo "  the warm-up of $1 was not seen to end; measuring anyway" >&2
}

# The media playlist of a rung: the file id and "copy" for the source's own picture (the remux
# rung of an H.264 film), else a resolution such as 1920x1080 (a transcoded rung). Returns once
# the answer's warm-up is over.
variant_index() {  # id pattern
  local info master uri warms
  warms=$(warm_count "$1")
  info=$(curl -sf "$KURL/kavrin/v1/files/$1/playback?caps=h264,aac")
  master=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1]).get("master_url",""))' "$info")
  [ -n "$master" ] || { echo "no master playlist for $1: $info" >&2; return 1; }
  curl -sf "$KURL$master" >"$WORK/master.m3u8"
  uri=$(python3 - "$WORK/master.m3u8" "$2" <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()
want = sys.argv[2]
entries = [(l, lines[i + 1]) for i, l in enumerate(lines)
           if l.startswith("#EXT-X-STREAM-INF") and i + 1 < len(lines)]
if want == "copy":
    # The source's own picture: the "original" rung of a film the player can decode.
    picks = [u for l, u in entries if "original" in u]
else:
    sized = [(l, u) for l, u in entries if "RESOLUTION=" + want in l]
    picks = [u for l, u in sized if "original" not in u] + [u for l, u in sized]
if picks:
    print(picks[0])
PY
)
  [ -n "$uri" ] || { echo "no $2 rung for $1:" >&2; cat "$WORK/master.m3u8" >&2; return 1; }
  warmed "$1" "$warms"
  case "$uri" in
    /*) echo "$uri" ;;
    *) echo "${master%/*}/$uri" ;;
  esac
}

# Seconds from the media playlist's request on a fresh session to the last byte of the
# segment that starts at or after `at` seconds (init.mp4 included), as a player asks: the
# playlist, then the initialisation segment, then the segment, one after the other on one
# connection. One curl makes the three requests (curl's own clock times each, from its request to
# its last byte), so no process start of the client is counted as the server's time (three
# starts took 30-40 ms on a loaded machine). The names of the two segments are those of the
# playlist of a session asked for before (the same but for the session's query). The parts go to
# $WORK/parts.last: the playlist's reply, the initialisation segment's and the segment's.
# The count lives in a file: each call runs in a subshell of its caller.
first_segment() {  # index_url at
  local url sep q dir plan init seg times t1 pl in sg FRESH
  FRESH=$(($(cat "$WORK/fresh.n" 2>/dev/null || echo 0) + 1))
  echo "$FRESH" >"$WORK/fresh.n"
  url=$1
  case "$url" in *\?*) sep='&' ;; *) sep='?' ;; esac
  q="fresh=bench$FRESH$$"
  dir=${url%%\?*}
  dir=${dir%/*}
  resolve() { case "$1" in /*) echo "$KURL$1" ;; http*) echo "$1" ;; *) echo "$KURL$dir/$1" ;; esac; }
  plan=$(curl -sf "$KURL$url${sep}fresh=plan$$")
  read -r init seg < <(awk -v at="$2" <<<"$plan" '
    /^#EXT-X-MAP:URI="/ { if (init == "") { init = $0; sub(/^[^"]*"/, "", init); sub(/".*$/, "", init) } }
    /^#EXTINF:/ { d = substr($0, 9); sub(/,.*$/, "", d); have = 1; next }
    /^[^#]/ && have { if (t >= at - 0.001) { print init, $0; exit } t += d; have = 0 }')
  [ -n "$seg" ] || { echo "no segment at $2 s in $url" >&2; return 1; }
  init=${init/fresh=plan$$/$q}
  seg=${seg/fresh=plan$$/$q}
  times=$(curl -sf --max-time 300 -w '%{time_total}\n' -o /dev/null "$KURL$url$sep$q" \
    -o /dev/null "$(resolve "$init")" -o /dev/null "$(resolve "$seg")")
  t1=$(now)
  { read -r pl; read -r in; read -r sg; } <<<"$times"
  [ -n "$sg" ] || { echo "the requests of $url failed" >&2; return 1; }
  echo "$pl + $in + $sg" | bc -l
  # When the playlist was asked: the end less curl's times (curl's exit comes after, so this is
  # a few milliseconds late, and the worker's times read from it as much early).
  echo "$(echo "$t1 - ($pl + $in + $sg)" | bc -l) bench$FRESH$$" >"$WORK/fresh.last"
  echo "$pl $in $sg" >"$WORK/parts.last"
}

# Seconds from the media playlist's request of the last fresh session to the worker's log line
# "ffmpeg start" of that session ("-" when it has none).
ffmpeg_start() {
  local t0 tag
  read -r t0 tag <"$WORK/fresh.last"
  python3 - "$WORK/serve.log" "$t0" "$tag" <<'PY'
import datetime, json, re, sys
log, t0, tag = sys.argv[1], float(sys.argv[2]), sys.argv[3]
for line in open(log, errors="replace"):
    if "ffmpeg start" not in line or tag not in line:
        continue
    m = re.search(r'"time":"([^"]+)"', line) or re.search(r'time=(\S+)', line)
    if not m:
        continue
    text = m.group(1).rstrip("Z")
    frac = ""
    if "." in text:
        text, frac = text.split(".", 1)
    t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S").replace(
        tzinfo=datetime.timezone.utc).timestamp() + float("0." + (frac or "0"))
    print("%.3f" % (t - t0))
    sys.exit(0)
print("-")
PY
}

# Seconds from the media playlist's request of the last fresh session to when the worker's run
# began writing segment n of that session (the file's birth: ffmpeg writes it under a temporary
# name, renamed once whole) and to when it finished ("- -" when there is none; "-" for the first
# where the file system keeps no birth time).
fresh_written() {  # n
  local t0 tag f born
  read -r t0 tag <"$WORK/fresh.last"
  f=$(find "$DATA_DIR/work" -path "*-$tag-*/run-*/seg$1.m4s" 2>/dev/null | head -1)
  [ -n "$f" ] || { echo "- -"; return 0; }
  born=$(stat -c %.9W "$f")
  case "$born" in 0 | 0.* | -*) born=- ;; *) born=$(echo "$born - $t0" | bc -l | awk '{ printf "%.3f", $1 }') ;; esac
  echo "$born $(echo "$(stat -c %.9Y "$f") - $t0" | bc -l | awk '{ printf "%.3f", $1 }')"
}

# The worker's ffmpeg command of the last session run directly into a folder of ours: the
# seconds until its first segment is complete.
capture_cmd() {  # fresh tag, segment: the worker's HLS ffmpeg that makes it, read while it runs
  local pid
  for _ in $(seq 600); do
    # Ours only, the run of this session that starts at the segment (a fresh session may first
    # start a run at the film's start for its initialisation segment).
    pid=$(pgrep -n -f -- "-start_number $2 .*$WORK/.*$1-" || true)
    [ -n "$pid" ] && [ -r "/proc/$pid/cmdline" ] && { tr '\0' '\n' <"/proc/$pid/cmdline" >"$WORK/cmd.txt"; return 0; }
    sleep 0.05
  done
  return 1
}
# The number of the segment that starts at or after `at` seconds in a media playlist.
segment_number() {  # index_url at
  local url=$1 sep body
  case "$url" in *\?*) sep='&' ;; *) sep='?' ;; esac
  body=$(curl -sf "$KURL$url${sep}fresh=plan$$")
  awk -v at="$2" <<<"$body" '
    /^#EXTINF:/ { d = substr($0, 9); sub(/,.*$/, "", d); have = 1; next }
    /^[^#]/ && have { if (t >= at - 0.001) { sub(/^seg/, ""); sub(/\.m4s.*$/, ""); print; exit } t += d; have = 0 }'
}
direct_run() {  # seconds to the first complete segment of the captured command
  [ -s "$WORK/cmd.txt" ] || { echo -; return 0; }
  local out=$WORK/direct.$RANDOM
  mkdir -p "$out"
  python3 - "$WORK/cmd.txt" "$out" >"$WORK/args.txt" <<'PY'
import os, sys
args = open(sys.argv[1]).read().split("\n")
if args and args[-1] == "": args.pop()
out = sys.argv[2]
for i, a in enumerate(args):
    if i > 0 and args[i - 1] in ("-hls_segment_filename",):
        args[i] = os.path.join(out, os.path.basename(a))
    elif a.endswith("index.m3u8"):
        args[i] = os.path.join(out, "index.m3u8")
    elif a == "pipe:1" and args[i - 1] == "-progress":
        args[i] = "/dev/null"
print("\n".join(args))
PY
  # One interpreter starts the command and looks for its first segment every millisecond: the
  # clock starts just before the command's own start, as a session's run starts on the worker.
  python3 - "$WORK/args.txt" "$out" "$SERVER_CPUS" <<'PY'
import os, signal, subprocess, sys, time
args = open(sys.argv[1]).read().split("\n")
if args and args[-1] == "": args.pop()
first = os.path.join(sys.argv[2], "seg%s.m4s" % args[args.index("-start_number") + 1])
t0 = time.monotonic()
p = subprocess.Popen(["taskset", "-c", sys.argv[3]] + args, stdin=subprocess.DEVNULL,
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
seen = None
while time.monotonic() - t0 < 60:
    try:
        if os.path.getsize(first) > 0:
            seen = time.monotonic() - t0
            break
    except OSError:
        pass
    if p.poll() is not None:
        break
    time.sleep(0.001)
p.send_signal(signal.SIGTERM)
p.wait()
print("%.6f" % seen if seen is not None else "-")
PY
  rm -rf "$out"
}

# Waits until none of our ffmpeg runs is encoding: each is finished or paused by its session's
# pacing (it stays that far ahead of its player), so that a case never shares the cores with the
# warm-up of a master playlist or with an earlier round's session.
settle() {
  local busy p st
  for _ in $(seq 1200); do
    busy=0
    for p in $(pgrep -f -- "-i .*$WORK/.*-hls_segment_filename" || true); do
      st=$(awk '{print $3}' "/proc/$p/stat" 2>/dev/null || echo T)
      [ "$st" = T ] || busy=1
    done
    [ "$busy" = 0 ] && return 0
    sleep 0.1
  done
  echo "our ffmpeg runs never settled" >&2
}

[ "$REMUX" = 1 ] && REMUX_INDEX=$(variant_index "$REMUX_ID" copy)
[ "$TRANSCODE" = 1 ] && TRANSCODE_INDEX=$(variant_index "$TRANSCODE_ID" 1920x1080)
S720_INDEX=$(variant_index "$HEVC_ID" 1280x720)
has_part hdr && HDR_INDEX=$(variant_index "$HDR_ID" 1920x1080)

declare -A RESULTS
measure() {  # label index at
  local r k d n tag s wr born
  n=$(segment_number "$2" "$3")
  for r in $(seq "$ROUNDS"); do
    # The worker's ffmpeg is read while the session makes the segment.
    tag="bench$(($(cat "$WORK/fresh.n" 2>/dev/null || echo 0) + 1))$$"
    rm -f "$WORK/cmd.txt"
    capture_cmd "$tag" "$n" &
    local cp=$!
    k=$(first_segment "$2" "$3")
    wait "$cp" || true
    s=$(ffmpeg_start)
    read -r born wr < <(fresh_written "$n")
    local pl in sg
    read -r pl in sg <"$WORK/parts.last"
    # The direct run has the cores that the session's run had: it waits until that one is
    # paused by its pacing.
    settle
    d=$(direct_run)
    RESULTS["$1 kavrin"]+="$k "
    RESULTS["$1 start"]+="$s "
    RESULTS["$1 born"]+="$born "
    RESULTS["$1 written"]+="$wr "
    RESULTS["$1 ffmpeg"]+="$d "
    RESULTS["$1 playlist"]+="$pl "
    RESULTS["$1 init"]+="$in "
    RESULTS["$1 segment"]+="$sg "
    # From the playlist's request: the worker's "ffmpeg start", the segment's first bytes, the
    # segment whole, and the last byte answered (kavrin).
    echo "  $1 round $r: kavrin $k s (playlist $pl, init.mp4 $in, segment $sg; its ffmpeg started after $s s, began the segment after $born s and finished it after $wr s), ffmpeg directly $d s" >&2
    settle
  done
}
if has_part segments; then
  echo "first segments... (at $SECONDS s)" >&2
  settle
  if has_case remux; then
    measure "remux, seg0" "$REMUX_INDEX" 0
    measure "remux, $IN" "$REMUX_INDEX" "$SEEK_S"
  fi
  if has_case transcode; then
    measure "1080p transcode, seg0" "$TRANSCODE_INDEX" 0
    measure "1080p transcode, $IN" "$TRANSCODE_INDEX" "$SEEK_S"
  fi
  measure "HEVC 10-bit to 720p, seg0" "$S720_INDEX" 0
  # The worker's command of the film's start, for the direct runs at once below.
  cp "$WORK/cmd.txt" "$WORK/cmd720.txt" 2>/dev/null || true
  measure "HEVC 10-bit to 720p, $IN" "$S720_INDEX" "$SEEK_S"
fi

# ---- as a player starts a film ----

# Stops the server and starts it again on the same data (its worker's session folders are
# cleared at start, and nothing the server keeps in memory of earlier plays survives), then waits
# until its media worker answers a session of the remux film (a copy, which costs no encode).
restart_kavrin() {
  kill -TERM "$KAVRIN_PID" 2>/dev/null || true
  wait "$KAVRIN_PID" 2>/dev/null || true
  taskset -c "$SERVER_CPUS" "$KAVRIN" serve --headless --port "$KAVRIN_PORT" >>"$WORK/serve.log" 2>&1 &
  KAVRIN_PID=$!
  PIDS+=("$KAVRIN_PID")
  wait_status "$KURL/healthz" 204
  local url=$REMUX_INDEX sep
  case "$url" in *\?*) sep='&' ;; *) sep='?' ;; esac
  for _ in $(seq 600); do
    if curl -sf -o /dev/null "$KURL${url%/*}/init.mp4${url#*index.m3u8}${sep}fresh=up$RANDOM"; then
      # That run pauses at its first segment (nobody watches it); the rescan at start queues no
      # derived media of films already made.
      settle
      farm_idle 3
      return 0
    fi
    sleep 0.1
  done
  echo "the restarted server's worker never answered" >&2
  return 1
}

# Seconds since t0 of a time given as RFC 3339 in UTC (the worker's log, a file's time).
since() {  # t0 text
  python3 - "$1" "$2" <<'PY'
import datetime, sys
t0, text = float(sys.argv[1]), sys.argv[2].rstrip("Z")
frac = ""
if "." in text:
    text, frac = text.split(".", 1)
t = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S").replace(
    tzinfo=datetime.timezone.utc).timestamp() + float("0." + (frac or "0"))
print("%.3f" % (t - t0))
PY
}

# The worker's "ffmpeg start" of a session's run from a segment (its last one): seconds since t0
# ("-" when there is none).
log_start() {  # t0 session segment
  local line text
  line=$(grep -a "msg=\"ffmpeg start\" session=$2 segment=$3 " "$WORK/serve.log" | tail -1 || true)
  text=$(sed -n 's/^time=\([^ ]*\) .*/\1/p' <<<"$line")
  [ -n "$text" ] || { echo -; return 0; }
  since "$1" "$text"
}

# When the worker's run finished writing a segment of a session: seconds since t0.
written() {  # t0 session segment
  local f
  f=$(find "$DATA_DIR/work" -path "*/$2-*/run-*/seg$3.m4s" 2>/dev/null | head -1)
  [ -n "$f" ] || { echo -; return 0; }
  since "$1" "$(date -u -d "@$(stat -c %.9Y "$f")" +%Y-%m-%dT%H:%M:%S.%N)"
}

# The segment of a media playlist (its text) that holds `at` seconds, as a player that starts
# there asks it, after the playlist's initialisation segment: "init segment".
pick_segment() {  # body at
  awk -v at="$2" <<<"$1" '
    /^#EXT-X-MAP:URI="/ { if (init == "") { init = $0; sub(/^[^"]*"/, "", init); sub(/".*$/, "", init) } }
    /^#EXTINF:/ { d = substr($0, 9); sub(/,.*$/, "", d); have = 1; next }
    /^[^#]/ && have { if (t + d > at) { print init, $0; exit } t += d; have = 0 }'
}

# One play of the HEVC film as a player starts it at `at` seconds: the playback answer, the master
# playlist, the media playlists of the 720p rung and of the audio it names, then the
# initialisation segment and the segment at `at` of the video (the audio's are asked beside, as a
# player asks them). Prints the seconds from the answer's request to the last byte of the video's
# segment and writes the steps to $WORK/player.last: the answer, the playlists, init.mp4, the
# segment (each from its request to its last byte), the worker's ffmpeg start for the segment
# and the segment written (both since the answer's request), and the segment's number.
player_play() {  # at [more query of the playback answer]
  local t0 ta tl ti t1 info master vuri auri vdir adir body abody init seg ainit='' aseg='' n
  t0=$(now)
  info=$(curl -sf "$KURL/kavrin/v1/files/$HEVC_ID/playback?caps=h264,aac${2:-}")
  ta=$(now)
  master=$(sed -n 's/.*"master_url":"\([^"]*\)".*/\1/p' <<<"$info")
  [ -n "$master" ] || { echo "no master playlist: $info" >&2; return 1; }
  body=$(curl -sf "$KURL$master")
  vuri=$(awk '/^#EXT-X-STREAM-INF:.*RESOLUTION=1280x720/ { getline; print; exit }' <<<"$body")
  auri=$(sed -n 's/^#EXT-X-MEDIA:TYPE=AUDIO.*DEFAULT=YES.*URI="\([^"]*\)".*/\1/p' <<<"$body" | head -1)
  [ -n "$vuri" ] || { echo "no 720p rung: $body" >&2; return 1; }
  vdir=${master%/*}/${vuri%%/*}
  echo "$vdir ${vuri#*\?}" >"$WORK/play.rung"
  body=$(curl -sf "$KURL${master%/*}/$vuri")
  read -r init seg < <(pick_segment "$body" "$1")
  if [ -n "$auri" ]; then
    adir=${master%/*}/${auri%%/*}
    echo "${auri%%/*}" >"$WORK/play.audio"
    abody=$(curl -sf "$KURL${master%/*}/$auri" || true)
    read -r ainit aseg < <(pick_segment "$abody" "$1")
  fi
  tl=$(now)
  [ -n "$seg" ] || { echo "no segment at $1 s" >&2; return 1; }
  if [ -n "$aseg" ]; then
    (curl -sf -o /dev/null "$KURL$adir/$ainit" && curl -sf -o /dev/null --max-time 300 "$KURL$adir/$aseg") &
  fi
  curl -sf -o /dev/null "$KURL$vdir/$init"
  ti=$(now)
  curl -sf -o /dev/null --max-time 300 "$KURL$vdir/$seg"
  t1=$(now)
  wait
  n=${seg#seg}
  n=${n%%.m4s*}
  echo "$t1 - $t0" | bc -l
  echo "$(echo "$ta - $t0" | bc -l) $(echo "$tl - $ta" | bc -l) $(echo "$ti - $tl" | bc -l)" \
    "$(echo "$t1 - $ti" | bc -l) $(log_start "$t0" "$HEVC_ID-720p" "$n")" \
    "$(written "$t0" "$HEVC_ID-720p" "$n") $n" >"$WORK/player.last"
}

# A seek on the play that player_play started: only the segment at `at` of the same session.
player_seek() {  # at
  local t0 t1 body seg n dir q
  read -r dir q <"$WORK/play.rung"
  body=$(curl -sf "$KURL$dir/index.m3u8?$q")
  read -r _ seg < <(pick_segment "$body" "$1")
  n=${seg#seg}
  n=${n%%.m4s*}
  t0=$(now)
  curl -sf -o /dev/null --max-time 300 "$KURL$dir/$seg"
  t1=$(now)
  echo "$t1 - $t0" | bc -l
  echo "- - - $(echo "$t1 - $t0" | bc -l) $(log_start "$t0" "$HEVC_ID-720p" "$n")" \
    "$(written "$t0" "$HEVC_ID-720p" "$n") $n" >"$WORK/player.last"
}

player_record() {  # label seconds
  local an pl in sg st wr n
  read -r an pl in sg st wr n <"$WORK/player.last"
  RESULTS["$1 kavrin"]+="$2 "
  RESULTS["$1 answer"]+="$an "
  RESULTS["$1 playlists"]+="$pl "
  RESULTS["$1 init"]+="$in "
  RESULTS["$1 segment"]+="$sg "
  RESULTS["$1 start"]+="$st "
  RESULTS["$1 written"]+="$wr "
  echo "  $1: kavrin $2 s (answer $an, playlists $pl, init.mp4 $in, segment $sg; its ffmpeg" \
    "started after $st s, the segment was written after $wr s)" >&2
}

# The by-hand peer of a player case: the worker's command for the segment, run directly once the
# session's run has paused.
player_direct() {  # label segment
  local pid d
  rm -f "$WORK/cmd.txt"
  pid=$(pgrep -n -f -- "-start_number $2 .*$WORK/.*$HEVC_ID-720p-" || true)
  [ -n "$pid" ] && tr '\0' '\n' <"/proc/$pid/cmdline" >"$WORK/cmd.txt" 2>/dev/null
  [ -s "$WORK/cmd.txt" ] || { echo "  $1: the worker's command was not found" >&2; return 0; }
  [ "$2" = 0 ] && [ ! -s "$WORK/cmd720.txt" ] && cp "$WORK/cmd.txt" "$WORK/cmd720.txt"
  settle
  d=$(direct_run)
  RESULTS["$1 ffmpeg"]+="$d "
  echo "  $1: ffmpeg directly $d s" >&2
}

if has_part player; then
  echo "as a player starts the HEVC film... (at $SECONDS s)" >&2
  for r in $(seq "$ROUNDS"); do
    restart_kavrin
    k=$(player_play 0)
    player_record "player: first play" "$k"
    player_direct "player: first play" 0
    # The audio's run paces itself too: the segments it made before it paused (its session is
    # the play's; the player asked for its first segment only).
    a=$(cat "$WORK/play.audio" 2>/dev/null || true)
    if [ -n "$a" ]; then
      made=$(find "$DATA_DIR/work" -path "*/$HEVC_ID-$a-*/run-*/seg*.m4s" 2>/dev/null | wc -l)
      RESULTS["player: audio segments"]+="$made "
      echo "  player: first play: its audio run made $made segments before it paused" >&2
    fi
    k=$(player_seek "$SEEK_S")
    player_record "player: seek $IN" "$k"
    read -r _ _ _ _ _ _ n <"$WORK/player.last"
    player_direct "player: seek $IN" "$n"
    # A resumed play: the player says where it starts (as the web application's player does when
    # it resumes), so the warm-up makes that segment.
    restart_kavrin
    k=$(player_play "$SEEK_S" "&start_s=$SEEK_S")
    player_record "player: resume $IN" "$k"
    # Its by-hand peer is the same command as the seek's (none when the seek's command was not
    # found).
    RESULTS["player: resume $IN ffmpeg"]=${RESULTS["player: seek $IN ffmpeg"]:-}
    settle
  done
fi

# Concurrent 720p sessions: each client fetches its segments in order on its own fresh session
# for HOLD seconds; a session keeps up when the media it got covers the wall time since its
# first segment came.
session_client() {  # index_url name out [file id]
  local url=$1 sep file=${4:-$HEVC_ID}
  case "$url" in *\?*) sep='&' ;; *) sep='?' ;; esac
  url="$url${sep}fresh=load$2$$"
  local body dir end media=0 t0 first='' code='' asked stalls=0 stalled=0 late
  # As a player starts: the playback answer first (it opens a play session and warms the film's
  # first variant), then the media playlist of the rung it takes.
  asked=$(now)
  curl -sf -o /dev/null "$KURL/kavrin/v1/files/$file/playback?caps=h264,aac"
  body=$(curl -sf "$KURL$url")
  dir=${url%%\?*}; dir=${dir%/*}
  t0=$(now)
  end=$(echo "$t0 + $HOLD" | bc -l)
  printf '%s\n' "$body" | python3 -c '
import sys
d = None
for l in sys.stdin.read().splitlines():
    if l.startswith("#EXTINF:"): d = l[8:].split(",")[0]
    elif l and not l.startswith("#") and d is not None: print(d, l); d = None' >"$3.segs"
  while read -r dur seg; do
    case "$seg" in /*) u=$KURL$seg ;; *) u=$KURL$dir/$seg ;; esac
    if ! code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 120 "$u") || [ "$code" != 200 ]; then
      echo "  session $2: $seg answered ${code:-nothing}" >&2
      break
    fi
    # A player shows the pictures from the first segment's arrival on: a segment that comes
    # after the media before it has played (and the stalls so far) is a stall.
    if [ -z "$first" ]; then
      first=$(now)
    else
      late=$(echo "$(now) - ($first + $media + $stalled)" | bc -l)
      if [ "$(echo "$late > 0" | bc)" = 1 ]; then
        stalls=$((stalls + 1))
        stalled=$(echo "$stalled + $late" | bc -l)
      fi
      media=$(echo "$media + $dur" | bc -l)
    fi
    [ "$(echo "$(now) > $end" | bc)" = 1 ] && break
  done <"$3.segs"
  local wall
  wall=$(echo "$(now) - ${first:-$(now)}" | bc -l)
  # media, wall time, stalls, seconds stalled, first segment since the playback answer's request
  echo "$media $wall $stalls $stalled $(echo "${first:-$(now)} - $asked" | bc -l)" >"$3"
}
# A session client's speed: the media it got over the wall time since its first segment.
speed_of() { awk '{ if ($2 > 0) printf "%.3f\n", $1 / $2; else print 0 }' "$1"; }
SUSTAINED=0
if has_part concurrent; then
  farm_idle "$FARM_QUIET"
  echo "concurrent 720p sessions... (at $SECONDS s)" >&2
  for n in $(seq 1 "$MAX_SESSIONS"); do
    cps=()
    for i in $(seq "$n"); do
      session_client "$S720_INDEX" "$n-$i" "$WORK/load.$n.$i" &
      cps+=("$!")
    done
    for p in "${cps[@]}"; do wait "$p" || true; done
    worst=$(for i in $(seq "$n"); do speed_of "$WORK/load.$n.$i"; done | sort -g | head -1)
    echo "  $n sessions: slowest at ${worst}x real time" >&2
    if [ "$(echo "$worst >= 1.0" | bc)" = 1 ]; then SUSTAINED=$n; else break; fi
    settle
  done
fi

# The same conversions as plain ffmpeg processes: n copies of the worker's 720p command at once
# (each into a folder of its own, from the film's start) for HOLD seconds; they keep up when the
# slowest one's "speed" is at least 1.
direct_speed() {  # copies [command file]: prints the slowest copy's speed
  local n=$1 cmd=${2:-$WORK/cmd720.txt} i out pids=() speeds=()
  for i in $(seq "$n"); do
    out=$WORK/plain.$n.$i
    mkdir -p "$out"
    python3 - "$cmd" "$out" >"$out/args.txt" <<'PY'
import os, sys
args = open(sys.argv[1]).read().split("\n")
if args and args[-1] == "": args.pop()
out = sys.argv[2]
for i, a in enumerate(args):
    if i > 0 and args[i - 1] == "-hls_segment_filename":
        args[i] = os.path.join(out, os.path.basename(a))
    elif a.endswith("index.m3u8"):
        args[i] = os.path.join(out, "index.m3u8")
    elif a == "pipe:1" and args[i - 1] == "-progress":
        args[i] = os.path.join(out, "progress.txt")
print("\n".join(args))
PY
    mapfile -t ARGS <"$out/args.txt"
    taskset -c "$SERVER_CPUS" "${ARGS[@]}" </dev/null >/dev/null 2>&1 &
    pids+=("$!")
    PIDS+=("$!")
  done
  sleep "$HOLD"
  for i in $(seq "$n"); do
    speeds+=("$(grep '^speed=' "$WORK/plain.$n.$i/progress.txt" 2>/dev/null | tail -1 | tr -dc '0-9.')")
  done
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"/plain."$n".*
  printf '%s\n' "${speeds[@]}" | sed 's/^$/0/' | sort -g | head -1
}
PLAIN=0
# Without the first segments' cases, the worker's 720p command is read from one of its runs.
if has_part concurrent && ! [ -s "$WORK/cmd720.txt" ]; then
  settle
  measure "HEVC 10-bit to 720p, seg0" "$S720_INDEX" 0
  cp "$WORK/cmd.txt" "$WORK/cmd720.txt" 2>/dev/null || true
fi
if has_part concurrent && [ -s "$WORK/cmd720.txt" ]; then
  echo "the same conversions as plain ffmpeg processes... (at $SECONDS s)" >&2
  settle
  for n in $(seq 1 "$MAX_SESSIONS"); do
    worst=$(direct_speed "$n")
    echo "  $n plain ffmpeg processes: slowest at ${worst}x real time" >&2
    if [ "$(echo "${worst:-0} >= 1.0" | bc)" = 1 ]; then PLAIN=$n; else break; fi
  done
fi

# The 4K HDR10 film on the 1080p rung: its first segment (against the worker's command by hand),
# then one session for HOLD seconds through the server and the same command run alone.
HDR_SESSION=- HDR_PLAIN=-
if has_part hdr; then
  farm_idle "$FARM_QUIET"
  settle
  echo "4K HDR10 film, 1080p rung... (at $SECONDS s)" >&2
  measure "4K HDR10 to 1080p, seg0" "$HDR_INDEX" 0
  cp "$WORK/cmd.txt" "$WORK/cmdhdr.txt" 2>/dev/null || true
  # The session's speed needs a film of more than one segment: not with --quick.
  if [ "$QUICK" = 0 ]; then
    farm_idle "$FARM_QUIET"
    settle
    session_client "$HDR_INDEX" hdr "$WORK/load.hdr" "$HDR_ID"
    HDR_SESSION=$(speed_of "$WORK/load.hdr")
    read -r _ _ HDR_STALLS HDR_STALLED HDR_FIRST <"$WORK/load.hdr"
    # The film's derived media (trick-play, cropping) may have been queued meanwhile: they would
    # share the cores with the command.
    farm_idle "$FARM_QUIET"
    settle
    [ -s "$WORK/cmdhdr.txt" ] && HDR_PLAIN=$(direct_speed 1 "$WORK/cmdhdr.txt")
    echo "  one session at ${HDR_SESSION}x real time (first segment ${HDR_FIRST} s after the" \
      "playback answer's request, $HDR_STALLS stalls, ${HDR_STALLED} s), its command alone at" \
      "${HDR_PLAIN}x" >&2
  fi
fi

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b + 0 <= 0) print "-"; else printf "%.2f", a / b }'; }
med() { tr ' ' '\n' <<<"${RESULTS["$1"]}" | grep -v '^-*$' | median_of; }
if has_part segments; then
  echo "case                          kavrin (s)   its ffmpeg start / segment begun / written (s)   ffmpeg directly (s)   ratio   playlist / init.mp4 / segment (s)   (medians of $ROUNDS)"
  for c in "remux, seg0" "remux, $IN" "1080p transcode, seg0" "1080p transcode, $IN" \
    "HEVC 10-bit to 720p, seg0" "HEVC 10-bit to 720p, $IN"; do
    [ -n "${RESULTS["$c kavrin"]:-}" ] || continue
    printf '%-29s %10.3f   %16s / %-6s / %-7s   %10.3f   %5s   %8.3f / %8.3f / %8.3f\n' "$c" "$(med "$c kavrin")" \
      "$(med "$c start")" "$(med "$c born")" "$(med "$c written")" "$(med "$c ffmpeg")" \
      "$(ratio "$(med "$c kavrin")" "$(med "$c ffmpeg")")" \
      "$(med "$c playlist")" "$(med "$c init")" "$(med "$c segment")"
  done
fi
if has_part player; then
  echo "as a player (HEVC 10-bit 1080p -> 720p, from the playback answer's request; medians of $ROUNDS)"
  echo "case                        kavrin (s)  ffmpeg directly (s)  ratio   answer / playlists / init.mp4 / segment (s)   ffmpeg started / segment written (s)"
  for c in "player: first play" "player: seek $IN" "player: resume $IN"; do
    printf '%-27s %10.3f  %19.3f  %5s   %6s / %6s / %6s / %6s   %6s / %6s\n' "$c" "$(med "$c kavrin")" \
      "$(med "$c ffmpeg")" "$(ratio "$(med "$c kavrin")" "$(med "$c ffmpeg")")" "$(med "$c answer")" \
      "$(med "$c playlists")" "$(med "$c init")" "$(med "$c segment")" "$(med "$c start")" \
      "$(med "$c written")"
  done
  echo "the first play's audio run (a copy): $(med "player: audio segments") segments made before it paused"
fi
if has_part hdr; then
  c="4K HDR10 to 1080p, seg0"
  if [ "$QUICK" = 0 ]; then
    session="one session at ${HDR_SESSION}x real time with ${HDR_STALLS:-?} stalls (${HDR_STALLED:-?} s) and its first segment ${HDR_FIRST:-?} s after the playback answer's request, its command alone at ${HDR_PLAIN}x (ratio $(ratio "$HDR_SESSION" "$HDR_PLAIN"); $HOLD s)"
  else
    session="the session's speed: not with --quick"
  fi
  echo "4K HEVC Main 10 HDR10 -> 1080p H.264 (tone-mapped) on CPUs $SERVER_CPUS: first segment $(med "$c kavrin") s through the server, $(med "$c ffmpeg") s by hand (ratio $(ratio "$(med "$c kavrin")" "$(med "$c ffmpeg")"); medians of $ROUNDS; from the playlist's request: its ffmpeg started after $(med "$c start") s, began the segment after $(med "$c born") s, finished it after $(med "$c written") s; playlist / init.mp4 / segment $(med "$c playlist") / $(med "$c init") / $(med "$c segment") s); $session"
fi
if has_part concurrent; then
  echo "concurrent HEVC 10-bit 1080p->720p software sessions in real time on CPUs $SERVER_CPUS: $SUSTAINED through the server, $PLAIN as plain ffmpeg processes (ratio $(awk -v a="$SUSTAINED" -v b="$PLAIN" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'); of at most $MAX_SESSIONS tried, $HOLD s each)"
fi
