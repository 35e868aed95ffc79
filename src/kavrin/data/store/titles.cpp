/*
 * Stores and reads the rows for movies, shows, seasons and episodes, answers queries about the
 * media files tied to them, and turns the results into JSON. A typical lookup normalises the id,
 * formats a shared column list into its SQL and scans the row through the matching Dests function,
 * so list and function must keep the same order. The upserts refresh rows from incoming metadata
 * but leave alone any field named in the row's locked column, which EditMetadata extends and
 * Unlock reduces. A missing row is reported as ErrNotFound, an empty optional or an empty string
 * depending on the method, so callers have to know which one they get.
 */
#include "kavrin/data/store/titles.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {

// Scanned by position into MovieDests, so adding, removing or moving a name here needs the same
// change there. Only plain comma-separated names fit, because Qualified splits the text at every
// comma.
constexpr std::string_view kMovieColumns =
    "id, tmdb_id, agent, source_key, art_poster, art_backdrop, art_logo, art_landscape, "
    "art_banner, art_keyart, title, sort_title, original_title, year, release_date, overview, "
    "tagline, runtime_min, poster_path, backdrop_path, logo_path, landscape_path, banner_path, "
    "textless_poster_path, keyart_path, genres, vote_average, certification, created_at, "
    "updated_at";

// The counterpart for ShowDests, under the same positional rule. It is not the movie list with a
// few names swapped: source sits between agent and source_key, and vote_count, trailer_key and
// status come before certification.
constexpr std::string_view kShowColumns =
    "id, tmdb_id, agent, source, source_key, art_poster, art_backdrop, art_logo, art_landscape, "
    "art_banner, art_keyart, title, sort_title, original_title, year, first_air_date, overview, "
    "poster_path, backdrop_path, logo_path, landscape_path, banner_path, textless_poster_path, "
    "keyart_path, genres, vote_average, vote_count, trailer_key, status, certification, "
    "created_at, updated_at";

// Puts a table name or alias before each column so that a list can be used in a join.
// Qualified("id, title", "m") cuts "id" at the comma, then strips the space from " title", and
// returns "m.id, m.title". The list must hold at least one name, since an empty one gives a bare
// "m.", and must not contain function calls with commas in them.
std::string Qualified(std::string_view columns, std::string_view table) {
  std::string out;
  size_t start = 0;
  // start is at most columns.size(), where substr is still valid, so the loop really ends at the
  // break after the last name.
  while (start <= columns.size()) {
    size_t comma = columns.find(',', start);
    std::string_view col = columns.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!col.empty() && col.front() == ' ') col.remove_prefix(1);
    if (!out.empty()) out += ", ";
    out.append(table).append(".").append(col);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Hands out pointers into m in the order of kMovieColumns, so m must stay alive and in place until
// the scan is done. A swap of two neighbours of the same type, such as two of the art fields,
// would compile and silently fill the wrong members.
db::Dests MovieDests(Movie& m) {
  return {&m.id,
          &m.tmdb_id,
          &m.agent,
          &m.source_key,
          &m.art_poster,
          &m.art_backdrop,
          &m.art_logo,
          &m.art_landscape,
          &m.art_banner,
          &m.art_key_art,
          &m.title,
          &m.sort_title,
          &m.original_title,
          &m.year,
          &m.release_date,
          &m.overview,
          &m.tagline,
          &m.runtime_min,
          &m.poster_path,
          &m.backdrop_path,
          &m.logo_path,
          &m.landscape_path,
          &m.banner_path,
          &m.textless_poster_path,
          &m.key_art_path,
          &m.genres,
          &m.vote_average,
          &m.certification,
          &m.created_at,
          &m.updated_at};
}

// Pointers into s in the order of kShowColumns. The caller keeps ownership of s, which has to
// outlive the scan.
db::Dests ShowDests(Show& s) {
  return {&s.id,
          &s.tmdb_id,
          &s.agent,
          &s.source,
          &s.source_key,
          &s.art_poster,
          &s.art_backdrop,
          &s.art_logo,
          &s.art_landscape,
          &s.art_banner,
          &s.art_key_art,
          &s.title,
          &s.sort_title,
          &s.original_title,
          &s.year,
          &s.first_air_date,
          &s.overview,
          &s.poster_path,
          &s.backdrop_path,
          &s.logo_path,
          &s.landscape_path,
          &s.banner_path,
          &s.textless_poster_path,
          &s.key_art_path,
          &s.genres,
          &s.vote_average,
          &s.vote_count,
          &s.trailer_key,
          &s.status,
          &s.certification,
          &s.created_at,
          &s.updated_at};
}

namespace {

// The names carry the prefix s, so any query using this list must alias seasons as s.
constexpr std::string_view kSeasonColumns =
    "s.id, s.show_id, s.season_number, s.name, s.overview, s.poster_path, s.art_poster, "
    "s.air_date, s.fetched_at";

// Needs episodes aliased as e. The list has no updated_at, in line with UpsertEpisode and
// EditMetadata, which do not set one for episodes.
constexpr std::string_view kEpisodeColumns =
    "e.id, e.show_id, e.season_id, e.tmdb_id, e.season_number, e.episode_number, e.title, "
    "e.overview, e.air_date, e.still_path, e.runtime_min, e.vote_average, e.source_key";

// Keeps the valid UUIDs of the text-array parameter $1 (rewritten as a whole on SQLite).
constexpr std::string_view kUUIDFilter = kValidUUIDs;

// The item of a file `f` with its episode `e` left-joined, as a JSON object; null for none.
constexpr std::string_view kFileItem =
    "case when f.episode_id is not null then json_build_object('kind', 'episode', 'id', "
    "f.episode_id, 'show_id', e.show_id, 'season_number', e.season_number) "
    "when f.movie_id is not null then json_build_object('kind', 'movie', 'id', f.movie_id) "
    "when f.show_id is not null then json_build_object('kind', 'show', 'id', f.show_id) "
    "end";

// Follows kSeasonColumns position by position.
db::Dests SeasonDests(Season& s) {
  return {&s.id,          &s.show_id,    &s.season_number, &s.name,      &s.overview,
          &s.poster_path, &s.art_poster, &s.air_date,      &s.fetched_at};
}

// Follows kEpisodeColumns position by position. QueryEpisode and the list queries share it, so a
// change here affects single lookups and listings alike.
db::Dests EpisodeDests(Episode& e) {
  return {
      &e.id,        &e.show_id,  &e.season_id, &e.tmdb_id,    &e.season_number, &e.episode_number,
      &e.title,     &e.overview, &e.air_date,  &e.still_path, &e.runtime_min,   &e.vote_average,
      &e.source_key};
}

// The table of an item kind, or ErrUnknownField.
base::Result<std::string_view> ItemTable(std::string_view kind) {
  // The returned names are fixed literals, which is what lets callers format them straight into
  // SQL, where a table name cannot be a bound parameter. A season is not an item kind here and
  // gets the error, even though ItemRef can carry that kind.
  if (kind == "movie") return "movies";
  if (kind == "show") return "shows";
  if (kind == "episode") return "episodes";
  return std::unexpected(base::WithDetail(ErrUnknownField, "item kind " + base::Quote(kind)));
}

// Picks the cast that EditMetadata writes after a parameter, so that the bound value takes the
// column's type. A type that matches none of the three tests falls through to text.
std::string_view CastOf(std::string_view type) {
  if (type == kFieldInt) return "integer";
  if (type == kFieldDate) return "date";
  if (type == kFieldList) return "text[]";
  return "text";
}

// Maps caller input to one of two literals because a sort direction has to be written into the SQL
// text. The match is exact: "DESC" or an empty string gives "asc".
std::string_view OrderOf(std::string_view order) { return order == "desc" ? "desc" : "asc"; }

template <typename J>
void PutOptText(J& j, const char* key, const std::optional<std::string>& v) {
  // Absent and empty text are treated alike: the key is left out rather than written as null or
  // "".
  if (v && !v->empty()) j[key] = *v;
}
template <typename J, typename N>
void PutNum(J& j, const char* key, const std::optional<N>& v) {
  // Zero counts as unknown and drops the key, so a vote_average of 0 looks the same to a reader as
  // one that was not set. Values for which 0 has a meaning, such as season numbers, must be
  // assigned directly instead.
  if (v && *v != 0) j[key] = *v;
}

// Written as a template so that one body serves both nlohmann::json and ordered_json. The art
// fields, source_key and the textless and key art paths are scanned from the row but left out of
// this output.
template <typename J>
void MovieJSON(J& j, const Movie& v) {
  // Replaces whatever j held before, so no keys from an earlier value remain. This matters because
  // the helpers skip unset fields instead of erasing them.
  j = J::object();
  j["id"] = v.id;
  j["tmdb_id"] = v.tmdb_id;
  j["agent"] = v.agent;
  j["title"] = v.title;
  j["sort_title"] = v.sort_title;
  PutOptText(j, "original_title", v.original_title);
  PutNum(j, "year", v.year);
  PutOptText(j, "release_date", v.release_date);
  PutOptText(j, "overview", v.overview);
  PutOptText(j, "tagline", v.tagline);
  PutNum(j, "runtime_min", v.runtime_min);
  PutOptText(j, "poster_path", v.poster_path);
  PutOptText(j, "backdrop_path", v.backdrop_path);
  PutOptText(j, "logo_path", v.logo_path);
  PutOptText(j, "landscape_path", v.landscape_path);
  PutOptText(j, "banner_path", v.banner_path);
  j["genres"] = v.genres;
  PutNum(j, "vote_average", v.vote_average);
  PutOptText(j, "certification", v.certification);
  j["created_at"] = base::FormatRFC3339(v.created_at);
  j["updated_at"] = base::FormatRFC3339(v.updated_at);
}

// Unlike for a movie, tmdb_id is optional here and its key disappears when it is unset or 0. The
// same internal art fields are held back, while source is written out.
template <typename J>
void ShowJSON(J& j, const Show& v) {
  j = J::object();
  j["id"] = v.id;
  PutNum(j, "tmdb_id", v.tmdb_id);
  j["agent"] = v.agent;
  j["source"] = v.source;
  j["title"] = v.title;
  j["sort_title"] = v.sort_title;
  PutOptText(j, "original_title", v.original_title);
  PutNum(j, "year", v.year);
  PutOptText(j, "first_air_date", v.first_air_date);
  PutOptText(j, "overview", v.overview);
  PutOptText(j, "poster_path", v.poster_path);
  PutOptText(j, "backdrop_path", v.backdrop_path);
  PutOptText(j, "logo_path", v.logo_path);
  PutOptText(j, "landscape_path", v.landscape_path);
  PutOptText(j, "banner_path", v.banner_path);
  j["genres"] = v.genres;
  PutNum(j, "vote_average", v.vote_average);
  PutNum(j, "vote_count", v.vote_count);
  PutOptText(j, "trailer_key", v.trailer_key);
  PutOptText(j, "status", v.status);
  PutOptText(j, "certification", v.certification);
  j["created_at"] = base::FormatRFC3339(v.created_at);
  j["updated_at"] = base::FormatRFC3339(v.updated_at);
}

// season_number is assigned directly so that season 0 still appears; PutNum would drop it.
// art_poster is read from the row but not exposed.
template <typename J>
void SeasonJSON(J& j, const Season& v) {
  j = J::object();
  j["id"] = v.id;
  j["show_id"] = v.show_id;
  j["season_number"] = v.season_number;
  PutOptText(j, "name", v.name);
  PutOptText(j, "overview", v.overview);
  PutOptText(j, "poster_path", v.poster_path);
  PutOptText(j, "air_date", v.air_date);
  j["fetched_at"] = base::FormatRFC3339(v.fetched_at);
}

// Season and episode numbers are written even when they are 0, while the optional numbers lose
// their key at 0. source_key stays internal.
template <typename J>
void EpisodeJSON(J& j, const Episode& v) {
  j = J::object();
  j["id"] = v.id;
  j["show_id"] = v.show_id;
  j["season_id"] = v.season_id;
  PutNum(j, "tmdb_id", v.tmdb_id);
  j["season_number"] = v.season_number;
  j["episode_number"] = v.episode_number;
  j["title"] = v.title;
  PutOptText(j, "overview", v.overview);
  PutOptText(j, "air_date", v.air_date);
  PutOptText(j, "still_path", v.still_path);
  PutNum(j, "runtime_min", v.runtime_min);
  PutNum(j, "vote_average", v.vote_average);
}

// The inverse of from_json for ItemRef at the end of the code, so the key names must agree in
// both.
template <typename J>
void ItemRefJSON(J& j, const ItemRef& v) {
  j = J::object();
  j["kind"] = v.kind;
  j["id"] = v.id;
  if (!v.show_id.empty()) j["show_id"] = v.show_id;
  // Tests whether the number is present, not its value, so a reference into season 0 keeps its
  // season_number.
  if (v.season_number) j["season_number"] = *v.season_number;
}

// Uses its own small helpers in place of PutOptText and PutNum, because for analysis data a
// present zero or empty text carries information.
template <typename J>
void FileAnalysisJSON(J& j, const FileAnalysis& v) {
  j = J::object();
  j["file_id"] = v.file_id;
  // Keeps 0: an intro that begins with the file gives intro_start_s = 0, whereas PutNum would drop
  // the key and make the start look unknown.
  auto num = [&](const char* key, const std::optional<double>& d) {
    if (d) j[key] = *d;
  };
  auto text = [&](const char* key, const std::optional<std::string>& s) {
    if (s) j[key] = *s;
  };
  text("preview_status", v.preview_status);
  num("intro_start_s", v.intro_start);
  num("intro_end_s", v.intro_end);
  text("intro_source", v.intro_source);
  num("credits_start_s", v.credits_start);
  num("credits_end_s", v.credits_end);
  text("credits_source", v.credits_source);
  text("intro_run", v.intro_run);
  text("analysis", v.analysis);
  text("analysis_error", v.analysis_error);
  if (v.analyzed_at) j["analyzed_at"] = base::FormatRFC3339(*v.analyzed_at);
  // The key appears only when there is at least one artifact. The scan in AnalysisFor does not
  // fill this list.
  if (!v.artifacts.empty()) {
    J list = J::array();
    for (const auto& a : v.artifacts) {
      J item = J::object();
      item["kind"] = a.kind;
      item["bytes"] = a.bytes;
      list.push_back(std::move(item));
    }
    j["artifacts"] = std::move(list);
  }
}

// The id can be an empty string, which stands for files without an edition name. It is written
// anyway so that a client can send it back as its choice.
template <typename J>
void EditionJSON(J& j, const EditionOption& v) {
  j = J::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["files"] = v.files;
}

}  // namespace

// Says which fields of each kind can be edited, and doubles as the list of column names
// EditMetadata may write into SQL. Every field here has a matching locked check in the upsert of
// its kind. A field added without such a check would be editable, but the next refresh would
// overwrite the edit.
const std::map<std::string, std::map<std::string, FieldType>>& ItemFields() {
  // Built on the first call, with initialisation that C++ guarantees to run once even across
  // threads. The map is not destroyed at exit, so the returned reference stays valid during static
  // teardown.
  static const auto* fields = new std::map<std::string, std::map<std::string, FieldType>>{
      {"movie",
       {{"title", "text"},
        {"sort_title", "text"},
        {"original_title", "text"},
        {"year", "int"},
        {"release_date", "date"},
        {"tagline", "text"},
        {"overview", "text"},
        {"genres", "list"}}},
      {"show",
       {{"title", "text"},
        {"sort_title", "text"},
        {"original_title", "text"},
        {"year", "int"},
        {"first_air_date", "date"},
        {"overview", "text"},
        {"genres", "list"}}},
      {"episode", {{"title", "text"}, {"overview", "text"}, {"air_date", "date"}}},
  };
  return *fields;
}

// --- Upserts.

base::Result<std::string> Titles::UpsertMovie(const base::Context& ctx, const Movie& m) {
  // Inserts a movie or refreshes the one with the same tmdb_id. If locked holds 'title', a stored
  // title "A" survives an incoming "B", while the unlocked overview is replaced. $15 feeds both
  // logo columns on insert; on conflict tmdb_logo_path is always refreshed, but logo_path only
  // while art_logo is null, so a separately chosen logo stays. Certification and the landscape,
  // banner and key art paths are not written from m.
  static constexpr std::string_view kSQL = R"(insert into movies (tmdb_id, title, sort_title,
  original_title, year, release_date, overview, tagline, runtime_min, poster_path, backdrop_path,
  genres, vote_average, agent, tmdb_logo_path, logo_path, textless_poster_path, tmdb_art_version)
values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $15, $16, 1)
on conflict (tmdb_id) do update set
  agent = excluded.agent,
  title = case when 'title' = any(movies.locked) then movies.title else excluded.title end,
  sort_title = case when 'sort_title' = any(movies.locked) then movies.sort_title
    else excluded.sort_title end,
  original_title = case when 'original_title' = any(movies.locked) then movies.original_title
    else excluded.original_title end,
  year = case when 'year' = any(movies.locked) then movies.year else excluded.year end,
  release_date = case when 'release_date' = any(movies.locked) then movies.release_date
    else excluded.release_date end,
  overview = case when 'overview' = any(movies.locked) then movies.overview
    else excluded.overview end,
  tagline = case when 'tagline' = any(movies.locked) then movies.tagline
    else excluded.tagline end,
  genres = case when 'genres' = any(movies.locked) then movies.genres else excluded.genres end,
  runtime_min = excluded.runtime_min,
  poster_path = excluded.poster_path,
  backdrop_path = excluded.backdrop_path,
  vote_average = excluded.vote_average,
  tmdb_logo_path = excluded.tmdb_logo_path,
  logo_path = case when movies.art_logo is not null then movies.logo_path
    else excluded.tmdb_logo_path end,
  textless_poster_path = excluded.textless_poster_path,
  tmdb_art_version = excluded.tmdb_art_version,
  updated_at = now()
returning id)";
  std::string id;
  // The arguments follow $1 to $16, which is not the order of kMovieColumns. The statement returns
  // the id on both the insert and the update path, so one row is expected either way.
  auto st = Db().QueryRow(ctx, kSQL,
                          {m.tmdb_id, m.title, m.sort_title, m.original_title, m.year,
                           m.release_date, m.overview, m.tagline, m.runtime_min, m.poster_path,
                           m.backdrop_path, db::Value(m.genres), m.vote_average, m.agent,
                           m.logo_path, m.textless_poster_path})
                ->Scan({&id});
  if (!st) return std::unexpected(st.error());
  return id;
}

base::Result<std::string> Titles::UpsertShow(const base::Context& ctx, const Show& s) {
  // Works like the movie upsert, with the same locking and logo rules. Here $14 is the logo used
  // for two columns, and the two literal 1s fill the art and details versions, so parameter
  // numbers do not line up with column positions after that point. source, source_key and
  // certification in s are ignored.
  static constexpr std::string_view kSQL = R"(insert into shows (tmdb_id, title, sort_title,
  original_title, year, first_air_date, overview, poster_path, backdrop_path, genres,
  vote_average, status, agent, tmdb_logo_path, logo_path, textless_poster_path, tmdb_art_version,
  vote_count, trailer_key, tmdb_details_version)
values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $14, $15, 1, $16, $17, 1)
on conflict (tmdb_id) do update set
  agent = excluded.agent,
  title = case when 'title' = any(shows.locked) then shows.title else excluded.title end,
  sort_title = case when 'sort_title' = any(shows.locked) then shows.sort_title
    else excluded.sort_title end,
  original_title = case when 'original_title' = any(shows.locked) then shows.original_title
    else excluded.original_title end,
  year = case when 'year' = any(shows.locked) then shows.year else excluded.year end,
  first_air_date = case when 'first_air_date' = any(shows.locked) then shows.first_air_date
    else excluded.first_air_date end,
  overview = case when 'overview' = any(shows.locked) then shows.overview
    else excluded.overview end,
  genres = case when 'genres' = any(shows.locked) then shows.genres else excluded.genres end,
  poster_path = excluded.poster_path,
  backdrop_path = excluded.backdrop_path,
  vote_average = excluded.vote_average,
  status = excluded.status,
  tmdb_logo_path = excluded.tmdb_logo_path,
  logo_path = case when shows.art_logo is not null then shows.logo_path
    else excluded.tmdb_logo_path end,
  textless_poster_path = excluded.textless_poster_path,
  tmdb_art_version = excluded.tmdb_art_version,
  vote_count = excluded.vote_count,
  trailer_key = excluded.trailer_key,
  tmdb_details_version = excluded.tmdb_details_version,
  updated_at = now()
returning id)";
  std::string id;
  // Seventeen arguments in the order $1 to $17; vote_count and trailer_key come last although the
  // struct holds them elsewhere.
  auto st = Db().QueryRow(ctx, kSQL,
                          {s.tmdb_id, s.title, s.sort_title, s.original_title, s.year,
                           s.first_air_date, s.overview, s.poster_path, s.backdrop_path,
                           db::Value(s.genres), s.vote_average, s.status, s.agent, s.logo_path,
                           s.textless_poster_path, s.vote_count, s.trailer_key})
                ->Scan({&id});
  if (!st) return std::unexpected(st.error());
  return id;
}

base::Result<std::string> Titles::UpsertSeason(const base::Context& ctx, const Season& s) {
  // Seasons have no locks, so a refresh overwrites all four descriptive columns, even with null.
  // art_poster is not touched, and fetched_at moves forward on each update, also when nothing else
  // changed.
  static constexpr std::string_view kSQL =
      R"(insert into seasons (show_id, season_number, name, overview, poster_path, air_date)
values ($1, $2, $3, $4, $5, $6)
on conflict (show_id, season_number) do update set
  name = excluded.name,
  overview = excluded.overview,
  poster_path = excluded.poster_path,
  air_date = excluded.air_date,
  fetched_at = now()
returning id)";
  std::string id;
  auto st =
      Db().QueryRow(ctx, kSQL,
                    {s.show_id, s.season_number, s.name, s.overview, s.poster_path, s.air_date})
          ->Scan({&id});
  if (!st) return std::unexpected(st.error());
  return id;
}

base::Result<std::string> Titles::UpsertEpisode(const base::Context& ctx, const Episode& e) {
  // An episode is identified by show, season number and episode number, so its row and id survive
  // when tmdb_id or season_id changes, and files that refer to the id stay attached. Only title,
  // overview and air_date honour locks. source_key in e is not written.
  static constexpr std::string_view kSQL = R"(insert into episodes (show_id, season_id, tmdb_id,
  season_number, episode_number, title, overview, air_date, still_path, runtime_min,
  vote_average)
values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)
on conflict (show_id, season_number, episode_number) do update set
  season_id = excluded.season_id,
  tmdb_id = excluded.tmdb_id,
  title = case when 'title' = any(episodes.locked) then episodes.title else excluded.title end,
  overview = case when 'overview' = any(episodes.locked) then episodes.overview
    else excluded.overview end,
  air_date = case when 'air_date' = any(episodes.locked) then episodes.air_date
    else excluded.air_date end,
  still_path = excluded.still_path,
  runtime_min = excluded.runtime_min,
  vote_average = excluded.vote_average
returning id)";
  std::string id;
  auto st =
      Db().QueryRow(ctx, kSQL,
                    {e.show_id, e.season_id, e.tmdb_id, e.season_number, e.episode_number, e.title,
                     e.overview, e.air_date, e.still_path, e.runtime_min, e.vote_average})
          ->Scan({&id});
  if (!st) return std::unexpected(st.error());
  return id;
}

// --- Lookups.

base::Result<Movie> Titles::GetMovie(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  Movie m;
  auto st =
      Db().QueryRow(ctx, fmt::format("select {} from movies where id = $1", kMovieColumns), {id})
          ->Scan(MovieDests(m));
  if (!st) {
    // Turns the database's "no rows" into the store's own ErrNotFound, so callers need not know
    // the db layer's errors. Other failures pass through unchanged.
    if (base::Is(st.error(), db::ErrNoRows)) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  return m;
}

// Same contract as GetMovie: a missing show is an error, not an empty value.
base::Result<Show> Titles::GetShow(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  Show s;
  auto st =
      Db().QueryRow(ctx, fmt::format("select {} from shows where id = $1", kShowColumns), {id})
          ->Scan(ShowDests(s));
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  return s;
}

// Goes through QueryEpisode, where a missing row is an ordinary result, and makes it an error at
// this level.
base::Result<Episode> Titles::GetEpisode(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto e = QueryEpisode(
      ctx, fmt::format("select {} from episodes e where e.id = $1", kEpisodeColumns), {id});
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::unexpected(ErrNotFound.ToError());
  // The first star opens the Result and the second the optional; both were checked above.
  return std::move(**e);
}

// Runs a query for at most one episode. The SQL must select kEpisodeColumns, because the scan is
// positional. An empty optional means that no row matched, which keeps "not there" apart from a
// failed query; the two Find methods return it as it is.
base::Result<std::optional<Episode>> Titles::QueryEpisode(const base::Context& ctx,
                                                          std::string_view sql,
                                                          const db::Args& args) {
  Episode e;
  auto st = Db().QueryRow(ctx, sql, args)->Scan(EpisodeDests(e));
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<Episode>();
    return std::unexpected(st.error());
  }
  return std::optional<Episode>(std::move(e));
}

// An absent season is an empty optional rather than ErrNotFound. Unlike ShowSeasons, this does not
// ask whether the season has files.
base::Result<std::optional<Season>> Titles::GetSeason(const base::Context& ctx,
                                                      std::string_view raw_show_id, int season) {
  const std::string show_id = NormalID(raw_show_id);
  Season s;
  auto st = Db().QueryRow(ctx,
                          fmt::format("select {} from seasons s where s.show_id = $1 and "
                                      "s.season_number = $2",
                                      kSeasonColumns),
                          {show_id, season})
                ->Scan(SeasonDests(s));
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<Season>();
    return std::unexpected(st.error());
  }
  return std::optional<Season>(std::move(s));
}

// The three conditions are the conflict key of UpsertEpisode, so at most one row can match and no
// limit is needed.
base::Result<std::optional<Episode>> Titles::FindEpisode(const base::Context& ctx,
                                                         std::string_view raw_show_id, int season,
                                                         int episode) {
  const std::string show_id = NormalID(raw_show_id);
  return QueryEpisode(ctx,
                      fmt::format("select {} from episodes e where e.show_id = $1 and "
                                  "e.season_number = $2 and e.episode_number = $3",
                                  kEpisodeColumns),
                      {show_id, season, episode});
}

// Several episodes can share an air date, so the order decides which one is returned: the lowest
// season, then the lowest episode. With S1E4 and S1E5 on the same day, the result is S1E4.
base::Result<std::optional<Episode>> Titles::FindEpisodeByAirDate(const base::Context& ctx,
                                                                  std::string_view raw_show_id,
                                                                  std::string_view date) {
  const std::string show_id = NormalID(raw_show_id);
  // Both sides are cast so that days written as text and as dates compare alike.
  return QueryEpisode(ctx,
                      fmt::format("select {} from episodes e where e.show_id = $1 and "
                                  "e.air_date::date = $2::date "
                                  "order by e.season_number, e.episode_number limit 1",
                                  kEpisodeColumns),
                      {show_id, date});
}

// Lists just the seasons with something to play: at least one episode needs a file that is not
// retired, attached directly or found by the kLinkedLiveFile condition. A season known only from
// metadata is left out, although GetSeason would find it.
base::Result<std::vector<Season>> Titles::ShowSeasons(const base::Context& ctx,
                                                      std::string_view raw_show_id,
                                                      std::string_view order) {
  const std::string show_id = NormalID(raw_show_id);
  std::string sql = fmt::format(
      "select {} from seasons s where s.show_id = $1 and exists (select 1 from episodes e "
      "where e.season_id = s.id and (exists (select 1 from media_files f where f.episode_id = "
      "e.id and f.retired_at is null) or {})) order by s.season_number {}",
      kSeasonColumns, kLinkedLiveFile, OrderOf(order));
  return ScanAll<Season>(ctx, Db(), sql, {show_id}, SeasonDests);
}

// Applies the live-file test of ShowSeasons to each episode, so a listed season can still have
// numbering gaps here. An unknown show or season gives an empty list, not an error.
base::Result<std::vector<Episode>> Titles::SeasonEpisodes(const base::Context& ctx,
                                                          std::string_view raw_show_id, int season,
                                                          std::string_view order) {
  const std::string show_id = NormalID(raw_show_id);
  std::string sql = fmt::format(
      "select {} from episodes e where e.show_id = $1 and e.season_number = $2 and (exists "
      "(select 1 from media_files f where f.episode_id = e.id and f.retired_at is null) or {}) "
      "order by e.episode_number {}",
      kEpisodeColumns, kLinkedLiveFile, OrderOf(order));
  return ScanAll<Episode>(ctx, Db(), sql, {show_id, season}, EpisodeDests);
}

// The largest file comes first. The test on kind leaves out extras, which can also carry a
// movie_id.
base::Result<std::vector<MediaFile>> Titles::MovieFiles(const base::Context& ctx,
                                                        std::string_view raw_movie_id) {
  const std::string movie_id = NormalID(raw_movie_id);
  return QueryFiles(ctx, Db(),
                    fmt::format("select {} from media_files f where f.movie_id = $1 and "
                                "f.kind = 'movie' and f.retired_at is null "
                                "order by f.size_bytes desc",
                                kPrefixedFileColumns),
                    {movie_id});
}

// Joins two sets: files whose own episode_id is in the season, and files tied to its episodes
// through media_file_episodes. Because it is union all, a file with episode 1 as its own and a
// link to episode 2 gives two rows, one from each half. Both column lists must agree in number and
// type, and size_bytes is unqualified because the order applies to the combined result.
base::Result<std::vector<MediaFile>> Titles::SeasonFiles(const base::Context& ctx,
                                                         std::string_view raw_show_id, int season) {
  const std::string show_id = NormalID(raw_show_id);
  return QueryFiles(
      ctx, Db(),
      fmt::format("select {} from media_files f join episodes e on e.id = f.episode_id "
                  "where f.show_id = $1 and e.season_number = $2 and "
                  "f.kind = 'episode' and f.retired_at is null union all "
                  "select {} from media_file_episodes l join media_files f on f.id = l.file_id "
                  "join episodes e on e.id = l.episode_id where f.show_id = $1 and "
                  "e.season_number = $2 and f.kind = 'episode' and f.retired_at is null "
                  "order by size_bytes desc",
                  kPrefixedFileColumns, kLinkedFileColumns),
      {show_id, season});
}

base::Result<std::vector<MediaFile>> Titles::Extras(const base::Context& ctx,
                                                    std::string_view column,
                                                    std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  // The column name is formatted into the SQL text, so anything but these two names is refused
  // before a query is built.
  if (column != "movie_id" && column != "show_id") {
    return std::unexpected(base::Errorf("invalid extras column {}", base::Quote(column)));
  }
  return QueryFiles(ctx, Db(),
                    fmt::format("select {} from media_files f where f.{} = $1 and f.kind = 'extra' "
                                "and f.retired_at is null order by f.extra_category, f.path",
                                kPrefixedFileColumns, column),
                    {id});
}

// No match gives an empty string with no error, so callers must test for it before using the id.
base::Result<std::string> Titles::MovieByTMDB(const base::Context& ctx, int64_t tmdb_id) {
  std::string id;
  auto st = Db().QueryRow(ctx, "select id from movies where tmdb_id = $1", {tmdb_id})->Scan({&id});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::string();
    return std::unexpected(st.error());
  }
  return id;
}

// Finds an episode from the TMDB id of its show, not of the episode. As in MovieByTMDB, an empty
// string means that there is none.
base::Result<std::string> Titles::EpisodeByNumbers(const base::Context& ctx, int64_t show_tmdb_id,
                                                   int season, int episode) {
  std::string id;
  auto st = Db().QueryRow(ctx,
                          "select e.id from episodes e join shows s on s.id = e.show_id "
                          "where s.tmdb_id = $1 and e.season_number = $2 and "
                          "e.episode_number = $3",
                          {show_tmdb_id, season, episode})
                ->Scan({&id});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::string();
    return std::unexpected(st.error());
  }
  return id;
}

// --- Items.

base::Result<std::vector<std::string>> Titles::Locked(const base::Context& ctx,
                                                      std::string_view kind,
                                                      std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto table = ItemTable(kind);
  if (!table) return std::unexpected(table.error());
  std::vector<std::string> locked;
  auto st = Db().QueryRow(ctx, fmt::format("select locked from {} where id = $1", *table), {id})
                ->Scan({&locked});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  // Sorted here because Unlock rebuilds the array with except, which promises no order.
  std::sort(locked.begin(), locked.end());
  return locked;
}

// Writes the new values and locks the same fields in one update, so a metadata refresh cannot slip
// in between and undo the edit. For a movie with overview and title given, the set list becomes
// overview = $2::text, title = $3::text, then the lock merge with $4 and updated_at.
base::Status Titles::EditMetadata(const base::Context& ctx, std::string_view kind,
                                  std::string_view raw_id,
                                  const std::map<std::string, db::Value>& fields) {
  const std::string id = NormalID(raw_id);
  auto table = ItemTable(kind);
  if (!table) return std::unexpected(table.error());
  // at() cannot throw: ItemTable has already accepted the kind, and ItemFields has an entry for
  // each of its three kinds.
  const auto& editable = ItemFields().at(std::string(kind));
  // All names are checked before anything is built, so one bad field rejects the whole edit and no
  // part of it is applied. The check also confines the names written into the SQL below to known
  // columns.
  for (const auto& [name, value] : fields) {
    if (!editable.contains(name)) {
      return std::unexpected(base::WithDetail(
          ErrUnknownField, fmt::format("{} cannot be edited on a {}", name, kind)));
    }
  }
  // Without fields there is nothing to set, and the call succeeds without a query. An unknown id
  // is therefore not noticed in this case.
  if (fields.empty()) return base::Ok();
  // The map is ordered, so names come sorted (byte order).
  std::string sets;
  // The id takes $1, so the first field gets $2. That is why the placeholders below use k + 1
  // while k counts from 1.
  db::Args args{id};
  std::vector<std::string> names;
  int k = 1;
  for (const auto& [name, value] : fields) {
    if (!sets.empty()) sets += ", ";
    sets += fmt::format("{} = ${}::{}", name, k + 1, CastOf(editable.at(name)));
    args.push_back(value);
    names.push_back(name);
    ++k;
  }
  // Merges old and new names and removes duplicates, so editing a title twice leaves a single
  // 'title' entry.
  sets += fmt::format(", locked = array(select distinct unnest(locked || ${}::text[]) order by 1)",
                      k + 1);
  args.push_back(db::Value(names));
  // Episodes are left out because their queries and upsert do not use an updated_at column.
  if (kind != "episode") sets += ", updated_at = now()";
  auto tag = Db().Exec(ctx, fmt::format("update {} set {} where id = $1", *table, sets), args);
  if (!tag) return std::unexpected(tag.error());
  // An update that matches no row is not a database error, so the row count is the only sign of a
  // missing item.
  if (tag->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

// Lets metadata refreshes write the fields again. The current values stay as they are until the
// next upsert replaces them.
base::Status Titles::Unlock(const base::Context& ctx, std::string_view kind,
                            std::string_view raw_id, const std::vector<std::string>& fields) {
  const std::string id = NormalID(raw_id);
  auto table = ItemTable(kind);
  if (!table) return std::unexpected(table.error());
  base::Result<db::CommandTag> tag;
  // An empty list means all locks, not none, so a caller with nothing to unlock must not make this
  // call.
  if (fields.empty()) {
    // The doubled braces are fmt's escape and reach the database as '{}', an empty array.
    tag = Db().Exec(ctx, fmt::format("update {} set locked = '{{}}' where id = $1", *table), {id});
  } else {
    // except drops the given names from the stored ones. Names that are not locked, or do not
    // exist as fields, are ignored without an error.
    tag = Db().Exec(ctx,
                    fmt::format("update {} set locked = array(select unnest(locked) except "
                                "select unnest($2::text[])) where id = $1",
                                *table),
                    {id, db::Value(fields)});
  }
  if (!tag) return std::unexpected(tag.error());
  if (tag->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

// Returns the live files of an item in every file kind, so a movie's extras are listed with its
// main files. For an episode it looks only at the file's own episode_id, not at links in
// media_file_episodes.
base::Result<std::vector<MediaFile>> Titles::ItemFiles(const base::Context& ctx,
                                                       std::string_view kind,
                                                       std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  // kind becomes part of a column name below, for example "movie" gives f.movie_id, so this check
  // has to come before the query is built.
  if (!ItemTable(kind)) return std::unexpected(ItemTable(kind).error());
  return QueryFiles(ctx, Db(),
                    fmt::format("select {} from media_files f where f.{}_id = $1 and "
                                "f.retired_at is null order by f.kind, f.path",
                                kPrefixedFileColumns, kind),
                    {id});
}

// Retired files are included, unlike in the item queries. The result is ordered by path, not by
// the order of the ids, and ids without a file are simply missing, so match the rows by id and not
// by position.
base::Result<std::vector<MediaFile>> Titles::FilesByID(const base::Context& ctx,
                                                       const std::vector<std::string>& file_ids) {
  return QueryFiles(ctx, Db(),
                    fmt::format("select {} from media_files f where f.id = any($1::uuid[]) "
                                "order by f.path",
                                kPrefixedFileColumns),
                    {db::Value(file_ids)});
}

// Sets the pin and sends the files back to 'pending' in one update. Passing no tmdb_id stores
// null, which removes the pin but still resets the match status. Ids that match no file cause no
// error.
base::Status Titles::PinFiles(const base::Context& ctx, const std::vector<std::string>& file_ids,
                              std::optional<int64_t> tmdb_id) {
  auto tag = Db().Exec(ctx,
                       "update media_files set pinned_tmdb_id = $2, match_status = 'pending', "
                       "updated_at = now() where id = any($1::uuid[])",
                       {db::Value(file_ids), tmdb_id});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

// Clears the probe result, its error and time, and the keyframes with their source together, so no
// keyframes remain from a probe that is gone. The files themselves and their matches are
// untouched.
base::Status Titles::ResetProbe(const base::Context& ctx,
                                const std::vector<std::string>& file_ids) {
  auto tag = Db().Exec(ctx,
                       "update media_files set probe = null, probe_error = null, "
                       "probed_at = null, keyframes = null, keyframes_source = null, "
                       "updated_at = now() where id = any($1::uuid[])",
                       {db::Value(file_ids)});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

// Gives the season ids that belong to an item. A show leaves out season 0, but an episode returns
// its own season whatever its number. Any other kind yields an empty list without a query, and so
// does an unknown show after one.
base::Result<std::vector<std::string>> Titles::ItemSeasons(const base::Context& ctx,
                                                           std::string_view kind,
                                                           std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  std::string_view sql;
  if (kind == "show") {
    sql =
        "select id from seasons where show_id = $1 and season_number > 0 "
        "order by season_number";
  } else if (kind == "episode") {
    sql = "select season_id from episodes where id = $1";
  } else {
    return std::vector<std::string>{};
  }
  return ScanAll<std::string>(ctx, Db(), sql, {id}, [](std::string& s) { return db::Dests{&s}; });
}

// The left joins keep a file that has no analysis data at all; its fields are then null and its
// JSON holds just file_id. intro_run belongs to a season, not a file: it is reached from the
// file's episode to that episode's season, so files of one season share the same value and a movie
// has none.
base::Result<std::vector<FileAnalysis>> Titles::AnalysisFor(
    const base::Context& ctx, const std::vector<std::string>& file_ids) {
  static constexpr std::string_view kSQL = R"(select f.id as file_id,
  p.status as preview_status,
  i.start_s as intro_start, i.end_s as intro_end, i.source as intro_source,
  c.start_s as credits_start, c.end_s as credits_end, c.source as credits_source,
  r.status as intro_run,
  a.status as analysis, a.error as analysis_error, a.updated_at as analyzed_at
from media_files f
left join previews p on p.file_id = f.id
left join intros i on i.file_id = f.id
left join credits c on c.file_id = f.id
left join episodes e on e.id = f.episode_id
left join intro_runs r on r.season_id = e.season_id
left join analyses a on a.file_id = f.id
where f.id = any($1::uuid[])
order by f.path)";
  // The destinations repeat the order of the select list above; the column aliases play no part in
  // the scan.
  return ScanAll<FileAnalysis>(ctx, Db(), kSQL, {db::Value(file_ids)}, [](FileAnalysis& a) {
    return db::Dests{&a.file_id,      &a.preview_status, &a.intro_start,    &a.intro_end,
                     &a.intro_source, &a.credits_start,  &a.credits_end,    &a.credits_source,
                     &a.intro_run,    &a.analysis,       &a.analysis_error, &a.analyzed_at};
  });
}

// An empty optional means the file has no row in analyses, which differs from a row that holds an
// error.
base::Result<std::optional<AnalysisRow>> Titles::GetAnalysis(const base::Context& ctx,
                                                             std::string_view raw_file_id) {
  const std::string file_id = NormalID(raw_file_id);
  AnalysisRow r;
  auto st = Db().QueryRow(ctx,
                          "select status, chapters, trickplay, cards, error from analyses "
                          "where file_id = $1",
                          {file_id})
                ->Scan({&r.status, &r.chapters, &r.trickplay, &r.cards, &r.error});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<AnalysisRow>();
    return std::unexpected(st.error());
  }
  return std::optional<AnalysisRow>(std::move(r));
}

// Runs a query whose rows hold a text key and a JSON item, in that order, and collects them in a
// map. If a key occurs twice the later row wins, so a query that cares which one is kept must
// settle it itself, as PathItems does.
base::Result<std::map<std::string, ItemRef>> Titles::KeyedRefs(const base::Context& ctx,
                                                               std::string_view sql,
                                                               const db::Args& args) {
  auto rows = Db().Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, ItemRef> out;
  while ((*rows)->Next()) {
    std::string key;
    nlohmann::json item;
    if (auto st = (*rows)->Scan({&key, &item}); !st) return std::unexpected(st.error());
    // kFileItem gives null for a file tied to no episode, movie or show. Such a key is left out of
    // the map instead of getting an empty reference.
    if (!item.is_object()) continue;
    ItemRef ref;
    // from_json throws when "kind" is present but not a string. The exception is turned into an
    // error here because the store's methods report failures through Result.
    try {
      from_json(item, ref);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(base::Errorf("decode item of {}: {}", key, e.what()));
    }
    out[key] = std::move(ref);
  }
  // Next also returns false when reading breaks off, so this check keeps a partial map from
  // passing as a complete one.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// Maps file ids to the item each belongs to. A file with several links is described by the most
// specific one, as the case in kFileItem tests episode, then movie, then show. Malformed ids are
// filtered out and unknown ones have no entry, while retired files are included.
base::Result<std::map<std::string, ItemRef>> Titles::FileItems(
    const base::Context& ctx, const std::vector<std::string>& file_ids) {
  if (file_ids.empty()) return std::map<std::string, ItemRef>{};
  std::string sql = fmt::format(
      "select f.id::text as key, {} as item from media_files f "
      "left join episodes e on e.id = f.episode_id where f.id = any({})",
      kFileItem, kUUIDFilter);
  return KeyedRefs(ctx, sql, {db::Value(file_ids)});
}

// Builds the same kind of reference for seasons. show_id and season_number come from the season
// row itself, so no join is needed.
base::Result<std::map<std::string, ItemRef>> Titles::SeasonItems(
    const base::Context& ctx, const std::vector<std::string>& season_ids) {
  if (season_ids.empty()) return std::map<std::string, ItemRef>{};
  std::string sql = fmt::format(
      "select s.id::text as key, json_build_object('kind', 'season', 'id', s.id, 'show_id', "
      "s.show_id, 'season_number', s.season_number) as item from seasons s "
      "where s.id = any({})",
      kUUIDFilter);
  return KeyedRefs(ctx, sql, {db::Value(season_ids)});
}

// A path can have several live rows over time. distinct on keeps the first row per path, and the
// order makes that the newest by created_at; f.path has to lead the order by for distinct on to
// work.
base::Result<std::map<std::string, ItemRef>> Titles::PathItems(
    const base::Context& ctx, const std::vector<std::string>& paths) {
  if (paths.empty()) return std::map<std::string, ItemRef>{};
  std::string sql = fmt::format(
      "select distinct on (f.path) f.path as key, {} as item from media_files f "
      "left join episodes e on e.id = f.episode_id "
      "where f.path = any($1::text[]) and f.retired_at is null "
      "order by f.path, f.created_at desc",
      kFileItem);
  return KeyedRefs(ctx, sql, {db::Value(paths)});
}

// --- Editions.

std::vector<EditionOption> EditionList(const std::map<std::string, int64_t>& counts) {
  std::vector<EditionOption> out;
  // With no edition or just one there is nothing to choose between, so the list is empty instead
  // of holding a single entry.
  if (counts.size() < 2) return out;
  for (const auto& [name, n] : counts) {
    // Files without an edition name keep the empty string as their id and only get "Standard" as a
    // label, so compare and store the id, not the label.
    out.push_back({name, name.empty() ? "Standard" : name, n});
  }
  // Most files first, then the unnamed edition, then by label. The counts "" 2, "Director's Cut" 2
  // and "Extended" 5 come out as Extended, Standard, Director's Cut: 5 beats 2, and the tie goes
  // to the empty id.
  std::sort(out.begin(), out.end(), [](const EditionOption& a, const EditionOption& b) {
    if (a.files != b.files) return a.files > b.files;
    if (a.id.empty() != b.id.empty()) return a.id.empty();
    return a.label < b.label;
  });
  return out;
}

// Compares ids, so an empty id is found when the list has unnamed files. Since EditionList is
// empty for a title with one edition, even that edition's id is not found there.
bool HasEdition(const std::vector<EditionOption>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const EditionOption& o) { return o.id == id; });
}

// Expects SQL that takes the title id as $1 and returns an edition name and a file count.
base::Result<std::vector<EditionOption>> Titles::EditionsOf(const base::Context& ctx,
                                                            std::string_view sql,
                                                            std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto rows = Db().Query(ctx, sql, {id});
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, int64_t> counts;
  while ((*rows)->Next()) {
    std::string name;
    int64_t n = 0;
    if (auto st = (*rows)->Scan({&name, &n}); !st) return std::unexpected(st.error());
    // Adds up instead of assigning, so a query that returns a name in several rows would still
    // count right. The two callers already group by name.
    counts[name] += n;
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return EditionList(counts);
}

// coalesce puts null and empty edition names into one group, which EditionList labels "Standard".
base::Result<std::vector<EditionOption>> Titles::MovieEditions(const base::Context& ctx,
                                                               std::string_view raw_movie_id) {
  const std::string movie_id = NormalID(raw_movie_id);
  return EditionsOf(ctx,
                    "select coalesce(edition, '') as name, count(*) as files from media_files "
                    "where movie_id = $1 and kind = 'movie' and retired_at is null "
                    "group by coalesce(edition, '')",
                    movie_id);
}

// Counts just the files of episodes that exist in more than one edition. If episode 1 has an
// unnamed and an "Extended" file and episode 2 only a "Remaster", the result is Standard 1 and
// Extended 1; Remaster offers no choice for its episode and is not listed.
base::Result<std::vector<EditionOption>> Titles::ShowEditions(const base::Context& ctx,
                                                              std::string_view raw_show_id) {
  const std::string show_id = NormalID(raw_show_id);
  return EditionsOf(ctx,
                    "select coalesce(f.edition, '') as name, count(*) as files "
                    "from media_files f where f.show_id = $1 and f.kind = 'episode' and "
                    "f.retired_at is null and f.episode_id in (select g.episode_id "
                    "from media_files g where g.show_id = $1 and g.kind = 'episode' and "
                    "g.retired_at is null and g.episode_id is not null group by g.episode_id "
                    "having count(distinct coalesce(g.edition, '')) > 1) "
                    "group by coalesce(f.edition, '')",
                    show_id);
}

// Finds the title that a file belongs to and lists its editions. Extras and files without a linked
// title fall through both branches and return the default value. kind and id are set even when the
// title has fewer than two editions and the list is empty.
base::Result<TitleEditionList> Titles::TitleEditions(const base::Context& ctx, const MediaFile& f) {
  TitleEditionList out;
  if (f.kind == "movie" && f.movie_id && !f.movie_id->empty()) {
    auto list = MovieEditions(ctx, *f.movie_id);
    if (!list) return std::unexpected(list.error());
    out.kind = "movie";
    out.id = *f.movie_id;
    out.editions = std::move(*list);
  } else if (f.kind == "episode" && f.show_id && !f.show_id->empty()) {
    auto list = ShowEditions(ctx, *f.show_id);
    if (!list) return std::unexpected(list.error());
    out.kind = "show";
    out.id = *f.show_id;
    out.editions = std::move(*list);
  }
  return out;
}

// Gives an edition label for files whose title comes in more than one edition; a file missing from
// the map needs no label. For shows the test covers the whole show, so a file is included even if
// its own episode has one edition, as long as some other episode has two. The requested file may
// itself be retired, since the live-file conditions apply to the files compared.
base::Result<std::map<std::string, std::string>> Titles::ProgressEditions(
    const base::Context& ctx, const std::vector<std::string>& file_ids) {
  std::map<std::string, std::string> out;
  if (file_ids.empty()) return out;
  std::string sql = fmt::format(
      "select f.id::text as id, coalesce(f.edition, '') as edition from media_files f "
      "where f.id = any({}) and ("
      "(f.movie_id is not null and (select count(distinct coalesce(m.edition, '')) "
      "from media_files m where m.movie_id = f.movie_id and m.kind = 'movie' and "
      "m.retired_at is null) > 1) or "
      "(f.show_id is not null and exists (select 1 from media_files g where "
      "g.show_id = f.show_id and g.kind = 'episode' and g.retired_at is null and "
      "g.episode_id is not null group by g.episode_id "
      "having count(distinct coalesce(g.edition, '')) > 1)))",
      kUUIDFilter);
  auto rows = Db().Query(ctx, sql, {db::Value(file_ids)});
  if (!rows) return std::unexpected(rows.error());
  while ((*rows)->Next()) {
    std::string id, edition;
    if (auto st = (*rows)->Scan({&id, &edition}); !st) return std::unexpected(st.error());
    // Uses the same label for unnamed files as EditionList, so both must change together.
    out[id] = edition.empty() ? "Standard" : edition;
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// An empty optional means the user has made no choice for this title. That differs from a stored
// empty string, which is the id of the unnamed edition.
base::Result<std::optional<std::string>> Titles::UserEdition(const base::Context& ctx,
                                                             std::string_view raw_user_id,
                                                             std::string_view raw_title_id) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string title_id = NormalID(raw_title_id);
  std::string edition;
  auto st = Db().QueryRow(ctx,
                          "select edition from user_editions where user_id = $1 and "
                          "title_id = $2",
                          {user_id, title_id})
                ->Scan({&edition});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return std::unexpected(st.error());
  }
  return std::optional<std::string>(std::move(edition));
}

// Keeps one choice per user and title, so a second call replaces the first. The edition is stored
// as passed; callers that accept only listed editions have to check with HasEdition beforehand.
base::Status Titles::SetUserEdition(const base::Context& ctx, std::string_view raw_user_id,
                                    std::string_view kind, std::string_view raw_title_id,
                                    std::string_view edition) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string title_id = NormalID(raw_title_id);
  auto tag = Db().Exec(ctx,
                       "insert into user_editions (user_id, title_id, kind, edition) "
                       "values ($1, $2, $3, $4) on conflict (user_id, title_id) do update set "
                       "edition = excluded.edition, kind = excluded.kind, updated_at = now()",
                       {user_id, title_id, kind, edition});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

// Lists the episodes of a show that have a live file, using the same condition as SeasonEpisodes.
// The case expression moves season 0 to the end, so seasons 0, 1 and 2 come out as 1, 2, 0.
base::Result<std::vector<Episode>> Titles::ShowEpisodes(const base::Context& ctx,
                                                        std::string_view raw_show_id) {
  const std::string show_id = NormalID(raw_show_id);
  std::string sql = fmt::format(
      "select {} from episodes e where e.show_id = $1 and (exists (select 1 from media_files f "
      "where f.episode_id = e.id and f.retired_at is null) or {}) "
      "order by case when e.season_number = 0 then 1 else 0 end, e.season_number, "
      "e.episode_number",
      kEpisodeColumns, kLinkedLiveFile);
  return ScanAll<Episode>(ctx, Db(), sql, {show_id}, EpisodeDests);
}

// The whole-show form of SeasonFiles, again with one extra row for each linked episode. The first
// half does not join episodes, so an episode file that has no episode_id yet is still returned
// here.
base::Result<std::vector<MediaFile>> Titles::ShowFiles(const base::Context& ctx,
                                                       std::string_view raw_show_id) {
  const std::string show_id = NormalID(raw_show_id);
  return QueryFiles(ctx, Db(),
                    fmt::format("select {} from media_files f where f.show_id = $1 and "
                                "f.kind = 'episode' and f.retired_at is null union all "
                                "select {} from media_file_episodes l join media_files f on "
                                "f.id = l.file_id where f.show_id = $1 and f.kind = 'episode' "
                                "and f.retired_at is null order by size_bytes desc",
                                kPrefixedFileColumns, kLinkedFileColumns),
                    {show_id});
}

// --- JSON.

void to_json(nlohmann::json& j, const Movie& v) { MovieJSON(j, v); }
// json and ordered_json are separate types, so each struct needs an overload for both; nlohmann
// finds them by argument lookup in this namespace. ordered_json keeps the order in which the
// shared template assigns keys, while json sorts them by name.
void to_json(nlohmann::ordered_json& j, const Movie& v) { MovieJSON(j, v); }
void to_json(nlohmann::json& j, const Show& v) { ShowJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Show& v) { ShowJSON(j, v); }
void to_json(nlohmann::json& j, const Season& v) { SeasonJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Season& v) { SeasonJSON(j, v); }
void to_json(nlohmann::json& j, const Episode& v) { EpisodeJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Episode& v) { EpisodeJSON(j, v); }
void to_json(nlohmann::json& j, const ItemRef& v) { ItemRefJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const ItemRef& v) { ItemRefJSON(j, v); }
void to_json(nlohmann::json& j, const FileAnalysis& v) { FileAnalysisJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const FileAnalysis& v) { FileAnalysisJSON(j, v); }
void to_json(nlohmann::json& j, const EditionOption& v) { EditionJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const EditionOption& v) { EditionJSON(j, v); }

// Reads a reference back leniently: a missing or wrongly typed id, show_id or season_number is
// skipped and leaves the default. j itself must be an object, as value() throws otherwise, which
// KeyedRefs rules out first.
void from_json(const nlohmann::json& j, ItemRef& v) {
  // Starts from a blank value so that a reused v keeps nothing from an earlier item when optional
  // keys are absent.
  v = ItemRef{};
  v.kind = j.value("kind", "");
  if (auto it = j.find("id"); it != j.end() && it->is_string()) v.id = it->get<std::string>();
  if (auto it = j.find("show_id"); it != j.end() && it->is_string()) {
    v.show_id = it->get<std::string>();
  }
  // Accepts JSON integers only: 0 is kept as a season number, while "2" or 2.0 leaves it unset.
  if (auto it = j.find("season_number"); it != j.end() && it->is_number_integer()) {
    v.season_number = it->get<int>();
  }
}

}  // namespace kavrin::store
