#!/usr/bin/env bash
# The first Home and the first film-list page after `kavrin serve` starts on a library of 50,000
# films (SQLite, its defaults; PostgreSQL when DATABASE_URL names an empty database, written with
# psql): the time from the start to /healthz, then GET /kavrin/v1/home and
# GET /kavrin/v1/movies?offset=0&limit=240 as the web application asks for them, right at
# readiness and again WAIT seconds later (once the server has read them ahead). The films are
# written into the database while the server is stopped, each with a file row of the films
# library (the files came a second apart), a tenth with the owner's progress. The first round's
# Home is the profile's first; the second round's finds the rows the first stored; the third
# asks for the page first. Takes about a minute and a half.
# Usage: [DATABASE_URL=postgres://...] bench/api/first_home.sh [kavrin binary] [films] [wait s]
set -euo pipefail
export SALVERIN_LINK_ADDR="${SALVERIN_LINK_ADDR:-127.0.0.1:0}"
BIN=$(realpath "${1:-build/src/kavrin/app/cmd/kavrin}")
N=${2:-50000}
WAIT=${3:-10}
echo "first Home and first page after a start at $N films (about a minute)" >&2
ROOT=$(mktemp -d "${TMPDIR:-/tmp}/kavrin-first-home-XXXX")
SERVE=
stop() {
  if [ -n "$SERVE" ]; then kill -TERM "$SERVE" 2>/dev/null || true; wait "$SERVE" 2>/dev/null || true; fi
  SERVE=
}
trap 'stop; rm -rf "$ROOT"' EXIT
mkdir -p "$ROOT/media/films"
. "$(dirname "$0")/../free_port.sh"
PORT=$(free_port)
export DATA_DIR=$ROOT/data HOME=$ROOT KAVRIN_DISCOVERY=off
URL=http://127.0.0.1:$PORT
healthy() {
  for _ in $(seq 6000); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$URL/healthz" || true)" = 204 ] && return 0
    sleep 0.005
  done
  return 1
}
ms_of() {  # path: the milliseconds of one GET as the owner
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "${AS_OWNER[@]}" "$URL$1" |
    awk '{ if ($1 != 200) { print "status " $1; exit 1 } printf "%.0f ms\n", $2 * 1000 }'
}

"$BIN" serve --headless --port "$PORT" >"$ROOT/setup.log" 2>&1 &
SERVE=$!
for _ in $(seq 2000); do curl -fs "$URL/kavrin/v1/setup" >/dev/null 2>&1 && break; sleep 0.01; done
TOK=$(head -c -1 "$DATA_DIR/setup-token")
curl -fs -X POST -H "X-Kavrin-Setup-Token: $TOK" -H 'Content-Type: application/json' \
  "$URL/kavrin/v1/setup/finish" \
  -d "{\"name\":\"Den\",\"owner\":{\"name\":\"Ada\",\"password\":\"correct horse\"},\"libraries\":[{\"name\":\"Films\",\"kind\":\"movies\",\"path\":\"${ROOT#/}/media/films\"}]}" \
  >"$ROOT/finish.json"
healthy || { echo "the server did not start after set-up"; exit 1; }
ACCESS=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["access_token"])' "$ROOT/finish.json")
OWNER=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["profile_id"])' "$ROOT/finish.json")
unlock() {
  curl -s -o "$ROOT/unlock.json" -X POST -H "Authorization: Bearer $ACCESS" \
    -H 'Content-Type: application/json' "$URL/kavrin/v1/users/$OWNER/unlock" \
    -d '{"password":"correct horse"}'
  PROFILE=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$ROOT/unlock.json")
  AS_OWNER=(-H "Authorization: Bearer $ACCESS" -H "X-Kavrin-Profile-Token: $PROFILE")
}
unlock
stop

PG=${DATABASE_URL:-}
if [ -n "$PG" ]; then
  sql() { psql -q -X -A -t -v ON_ERROR_STOP=1 "$PG" "$@"; }
  created="now() - tmdb_id * interval '1 second'" array="::text[]"
else
  DB=$(ls "$DATA_DIR"/*.db | head -n 1)
  sql() { if [ $# -gt 0 ]; then sqlite3 "$DB" "$2"; else sqlite3 "$DB"; fi; }
  created="cast((julianday('now') - 2440587.5) * 86400000000000 as integer) - tmdb_id * 1000000000"
  array=
fi
LIB=$(sql -c "select id from libraries limit 1")
sql <<SQL
insert into movies (tmdb_id, title, sort_title, year, certification, genres, vote_average)
  with recursive n(i) as (select 1 union all select i + 1 from n where i < $N)
  select i, 'Film ' || i, 'Film ' || i, 1950 + i % 70,
    case i % 4 when 0 then 'PG' when 1 then 'R' when 2 then 'TV-MA' else 'G' end,
    case i % 3 when 0 then '{Drama,Comedy}' when 1 then '{Action}' else '{Drama,Thriller,Crime}' end$array,
    5 + (i % 40) / 10.0 from n;
insert into media_files (file_key, library_id, library_name, path, kind, movie_id, match_status,
    created_at)
  select '$LIB:' || id, '$LIB', 'Films', 'films/' || id || '.mkv', 'movie', id, 'matched',
    $created from movies;
insert into watch_progress (user_id, movie_id, position_s, duration_s, completed)
  select '$OWNER', id, 600, 6000, tmdb_id % 20 = 0 from movies where tmdb_id % 10 = 0;
SQL
[ -z "$PG" ] || sql -c "analyze" >/dev/null

for round in 1 2 3; do
  start=$(date +%s%N)
  "$BIN" serve --headless --port "$PORT" >"$ROOT/run.log" 2>&1 &
  SERVE=$!
  healthy || { echo "the server did not start"; exit 1; }
  echo "round $round: start to healthz $(( ($(date +%s%N) - start) / 1000000 )) ms; load $(cut -d' ' -f1-3 /proc/loadavg)"
  unlock
  if [ "$round" != 3 ]; then
    echo "  first Home at readiness: $(ms_of /kavrin/v1/home)"
    echo "  first page after it: $(ms_of '/kavrin/v1/movies?offset=0&limit=240')"
  else
    echo "  first page at readiness: $(ms_of '/kavrin/v1/movies?offset=0&limit=240')"
  fi
  sleep "$WAIT"
  echo "  $WAIT s later: Home $(ms_of /kavrin/v1/home), page $(ms_of '/kavrin/v1/movies?offset=240&limit=240')"
  live=$(sql -c "select count(*) from media_files where retired_at is null")
  echo "  live files $live"
  stop
done
