// Browse grids, facets, remembered browse state, saved filters, search and the catalogue lists.
#include "kavrin/data/store/browse.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <utility>

#include "base/json.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {
namespace {

// The sorts that Validate accepts are thus the very list for which ChangedQuery selects keys.
constexpr const auto& kSorts = kGridSorts;

// The certifications in the order a client lists them; others follow in alphabetical order.
constexpr std::array<std::string_view, 13> kRatingOrder = {
    "G",    "PG",    "PG-13", "R",     "NC-17", "TV-Y",   "TV-Y7",
    "TV-G", "TV-PG", "TV-14", "TV-MA", "NR",    "Unrated"};

// The order clause and the section heading of each sort; dir is "asc" or "desc".
struct SortSQL {
  // The list that follows "order by", without those words, over rows named x.
  std::string order;
  // A view, so it has to point at text that outlives the struct, as the string literals in SortFor
  // do.
  std::string_view group;
};

// Every grid statement takes its order from here, so a title has the same place in the full grid,
// in a window of it and in a list of places. An unknown sort falls through to the title order.
// Both results are spliced into SQL as they are, so dir must already be one of the two words;
// callers reduce anything else to asc.
SortSQL SortFor(std::string_view sort, std::string_view dir) {
  // The id last, so that titles alike in every key still come in one order, the same in every
  // statement that orders them.
  auto by = [&](std::string_view column) {
    // The direction applies to the first key alone: year with desc gives "x.year desc nulls last,
    // x.sort_title, x.year, x.id". Titles without a value come last both ways, and those with
    // equal values stay in ascending title order.
    return fmt::format("x.{} {} nulls last, x.sort_title, x.year, x.id", column, dir);
  };
  if (sort == "year") return {by("year"), "coalesce(x.year::text, '#')"};
  if (sort == "added") return {by("added_at"), "coalesce(to_char(x.added_at, 'YYYY'), '#')"};
  if (sort == "updated") return {by("updated_at"), "coalesce(to_char(x.updated_at, 'YYYY'), '#')"};
  if (sort == "released") return {by("released"), "coalesce(to_char(x.released, 'YYYY'), '#')"};
  // An average of 7.8 falls under the heading "7+". Without an average the joined text is null,
  // and the coalesce makes the heading "#".
  if (sort == "rating")
    return {by("vote_average"), "coalesce(floor(x.vote_average)::int::text || '+', '#')"};
  // Here the direction applies to all three keys, so desc is the exact reverse of asc. The null
  // heading means this sort brings no sections from the database.
  return {fmt::format("x.sort_title {0}, x.year {0}, x.id {0}", dir), "null::text"};
}

// Each filter's condition with ? standing for its argument.
std::string Placeholders(std::string_view tmpl, size_t position) {
  std::string out;
  for (char c : tmpl) {
    if (c == '?') {
      out += fmt::format("${}", position);
    } else {
      out += c;
    }
  }
  return out;
}

// The sources a series source argument stands for.
std::vector<std::string> SourceFamily(std::string_view source) {
  // Series stored under guide are listed together with those of tmdb; any other name stands for
  // itself. The result is always a list, because the statements compare with any(...).
  if (source == "tmdb") return {"tmdb", "guide"};
  return {std::string(source)};
}

// Live titles of each kind, as item queries for facets and top genres.
// The live films and the live series of the sources $N, each as its groups alike in genres,
// year and certification with their numbers of titles, as the title groups keep them.
constexpr std::string_view kMovieGroups =
    "select genres, year, certification, titles from title_groups where kind = 'movie' and "
    "titles > 0";
// The braces take the number of the source parameter, so 2 gives "source = any($2::text[])".
// Groups without a live title are left out; their genres and years would otherwise still be
// offered as filters.
constexpr std::string_view kShowGroups =
    "select genres, year, certification, titles from title_groups where kind = 'show' and "
    "source = any(${}::text[]) and titles > 0";

// A film is tested with exists and not joined to its files, so one with several live files still
// yields a single row.
constexpr std::string_view kLiveMovieItems =
    "select m.genres, m.year, m.certification from movies m where exists (select 1 from "
    "media_files f where f.movie_id = m.id and f.kind = 'movie' and f.retired_at is null)";
// The show sources are $N in these.
constexpr std::string_view kLiveShowItems =
    "select s.genres, s.year, s.certification from shows s where s.source = any(${}::text[]) "
    "and exists (select 1 from media_files f where f.show_id = s.id and f.kind = 'episode' and "
    "f.retired_at is null)";

// The added time of film `m`: its own, else the creation time of its earliest live film file.
// A correlated lookup per film rather than a grouped table of every file, so each film costs
// one probe of the live-file index.
constexpr std::string_view kMovieAddedAt =
    "coalesce(m.added_at, (select min(f.created_at) from media_files f where f.movie_id = m.id "
    "and f.kind = 'movie' and f.retired_at is null))";

// The film grid's rows for profile $1.
const std::string& MovieItemQuery() {
  // Built once, with the added time put in twice, since a film's updated time is the same
  // expression. A missing release date becomes the first of January of the film's year, so 1999
  // sorts as 1999-01-01. Progress is the position over the duration, 1800 of 7200 seconds giving
  // 0.25, capped at 1 and 0 for a completed film or one without a duration. The left join relies
  // on one progress row per film and profile, as a second would list the film twice.
  static const std::string kSql = fmt::format(
      "select m.id, m.title, m.sort_title, m.year, m.poster_path, m.backdrop_path, "
      "m.landscape_path, m.genres, m.vote_average, m.certification, coalesce(m.release_date, "
      "make_date(m.year, 1, 1)) as released, {0} as added_at, {0} as updated_at, "
      "coalesce(p.completed, false) as watched, case when p.id is null or p.completed or "
      "p.duration_s <= 0 then 0.0 else least(p.position_s / p.duration_s, 1.0) end as progress, "
      "exists (select 1 from watchlist wl where wl.user_id = $1 and wl.item_kind = 'movie' and "
      "wl.item_id = m.id) as watchlisted from movies m left join watch_progress p on p.movie_id "
      "= m.id and p.user_id = $1 where exists (select 1 from media_files f where f.movie_id = "
      "m.id and f.kind = 'movie' and f.retired_at is null)",
      kMovieAddedAt);
  return kSql;
}

// The series grid's rows for profile $1 and sources $2.
const std::string& ShowItemQuery() {
  // The two joined fragments supply w, the episode counts, and a, the added and updated times. A
  // series counts as watched when it has episodes and all are done, and its progress then goes
  // back to 0; 3 of 12 done gives 0.25. The cast to float keeps the division from being one of
  // integers.
  static const std::string kSql = fmt::format(
      "select s.id, s.title, s.sort_title, s.year, s.poster_path, s.backdrop_path, "
      "s.landscape_path, s.genres, s.vote_average, s.certification, coalesce(s.first_air_date, "
      "make_date(s.year, 1, 1)) as released, a.added_at, a.updated_at, (coalesce(w.total, 0) > "
      "0 and w.done = w.total) as watched, case when coalesce(w.total, 0) > 0 and w.done < "
      "w.total then w.done::float / w.total else 0.0 end as progress, exists (select 1 from "
      "watchlist wl where wl.user_id = $1 and wl.item_kind = 'show' and wl.item_id = s.id) as "
      "watchlisted from shows s {} {} where s.source = any($2::text[]) and exists (select 1 from "
      "media_files f where f.show_id = s.id and f.kind = 'episode' and f.retired_at is null)",
      kShowEpisodeCounts, kShowAddedRange);
  return kSql;
}

// The grids without any profile's state. The live-title conditions are those of the item
// queries above.
constexpr std::string_view kLiveMovie =
    "exists (select 1 from media_files f where f.movie_id = m.id and f.kind = 'movie' and "
    "f.retired_at is null)";
// The sources are ${0}.
constexpr std::string_view kLiveShow =
    "s.source = any(${0}::text[]) and exists (select 1 from media_files f where f.show_id = s.id "
    "and f.kind = 'episode' and f.retired_at is null)";

// What every profile sees of each title, a series' episodes with a live file, and the sort
// keys of each title.
const std::string& MovieKeysQuery() {
  // Takes no parameters and holds nothing of a profile, so one result can serve them all. The
  // columns must include everything that kGridColumns, SortFor and SortKey read from x. Films have
  // no episodes, and the constant 0 gives their rows the same shape as those of series.
  static const std::string kSql = fmt::format(
      "select m.id, m.title, m.sort_title, m.year, m.poster_path, m.backdrop_path, "
      "m.landscape_path, m.certification, m.genres, 0 as episodes, m.vote_average, "
      "coalesce(m.release_date, make_date(m.year, 1, 1)) as released, {0} as added_at, {0} as "
      "updated_at from movies m where {1}",
      kMovieAddedAt, kLiveMovie);
  return kSql;
}
// The sources are $n.
std::string ShowKeys(int n) {
  // The live condition has a placeholder of its own, so it is formatted first and then put in as
  // finished text. The number varies because the sources are $1 when they stand alone and $2 when
  // a list of ids comes first. An episode is counted through a file of its own or one it shares
  // with others, so a file holding two episodes counts for both.
  return fmt::format(
      "select s.id, s.title, s.sort_title, s.year, s.poster_path, s.backdrop_path, "
      "s.landscape_path, s.certification, s.genres, (select count(*) from episodes e where "
      "e.show_id = s.id and (exists (select 1 from media_files f where f.episode_id = e.id and "
      "f.retired_at is null) or {})) as episodes, s.vote_average, coalesce(s.first_air_date, "
      "make_date(s.year, 1, 1)) as released, a.added_at, a.updated_at from shows s {} where {}",
      kLinkedLiveFile, kShowAddedRange, fmt::format(fmt::runtime(kLiveShow), n));
}
const std::string& ShowKeysQuery() {
  // The grid and the window pass the sources as their first parameter.
  static const std::string kSql = ShowKeys(1);
  return kSql;
}

// The text of a sort's own key, beside the sort title and year that every sort orders by.
std::string_view SortKey(std::string_view sort) {
  // Cast to text so that dates, times and averages all fit one field. Each branch must name the
  // column SortFor orders by for the same sort, or keys and order would disagree. Title and year
  // need no key, as the row already carries both.
  if (sort == "released") return "x.released::text";
  if (sort == "added") return "x.added_at::text";
  if (sort == "updated") return "x.updated_at::text";
  if (sort == "rating") return "x.vote_average::text";
  return "null::text";
}

// The certification comes twice: with empty text turned to null for the entry that is shown, and
// as stored for the title. The order is that of GridDests, which expects a heading and a sort key
// after these eleven columns.
constexpr std::string_view kGridColumns =
    "x.id, x.title, x.sort_title, x.year, x.poster_path, x.backdrop_path, x.landscape_path, "
    "nullif(x.certification, ''), x.certification, x.genres, x.episodes";

// The titles in the order of a sort, with their headings in the entries' group.
std::string GridQuery(std::string_view keys, std::string_view sort, std::string_view order) {
  // Anything but "desc" means ascending, so no text of the caller's gets into the order clause.
  SortSQL by = SortFor(sort, order == "desc" ? "desc" : "asc");
  return fmt::format("select {}, {}, {} from ({}) x order by {}", kGridColumns, by.group,
                     SortKey(sort), keys, by.order);
}

// The titles among the ids of the text-array parameter $1, with their keys under every sort.
std::string ChangedQuery(std::string_view keys) {
  // Heading and key depend on a sort, and no single one applies here, so their two places are
  // filled with nulls to keep the shape GridDests expects. The keys of all sorts follow, in the
  // order of kGridSorts.
  std::string sorts;
  for (std::string_view sort : kGridSorts) sorts += fmt::format(", {}", SortKey(sort));
  return fmt::format("select {}, null::text, null::text{} from ({}) x where x.id = any({})",
                     kGridColumns, sorts, keys, kValidUUIDs);
}

// One destination for each column of kGridColumns, then the heading and the key. They are matched
// by position, so a column added there needs its place here.
db::Dests GridDests(GridTitle& t) {
  MovieSummary& m = t.entry;
  return {&m.id,
          &m.title,
          &m.sort_title,
          &m.year,
          &m.poster_path,
          &m.backdrop_path,
          &m.landscape_path,
          &m.rating,
          &t.certification,
          &m.genres,
          &t.episodes,
          &m.group,
          &t.key};
}

db::Dests ChangedDests(ChangedTitle& c) {
  db::Dests d = GridDests(c.title);
  // The keys have no names in the row, so their number and order must be those of kGridSorts, as
  // ChangedQuery selects them.
  for (auto& k : c.keys) d.emplace_back(&k);
  return d;
}

// Expects the episode as e and its series as sh. CardDests reads these by position, so the two
// lists change together; ShowEpisodeCards adds one more column at the end.
constexpr std::string_view kCardColumns =
    "e.id, e.show_id, e.season_id, e.tmdb_id, e.season_number, e.episode_number, e.title, "
    "e.overview, e.air_date, e.still_path, e.runtime_min, e.vote_average, e.source_key, "
    "sh.title as show_title, sh.source as show_source, sh.poster_path as show_poster_path, "
    "sh.year as show_year, sh.genres as show_genres, sh.certification as show_certification";

db::Dests CardDests(EpisodeCard& c) {
  return {&c.id,
          &c.show_id,
          &c.season_id,
          &c.tmdb_id,
          &c.season_number,
          &c.episode_number,
          &c.title,
          &c.overview,
          &c.air_date,
          &c.still_path,
          &c.runtime_min,
          &c.vote_average,
          &c.source_key,
          &c.show_title,
          &c.show_source,
          &c.show_poster_path,
          &c.show_year,
          &c.show_genres,
          &c.show_rating};
}

// The columns of a browse statement in their order: a grid of thousands of titles is scanned
// into place rather than looked up by name, row by row.
db::Dests SummaryDests(MovieSummary& m) {
  // Follows the select list of BuildBrowse, which unlike kGridColumns carries the watched,
  // progress and watchlist state of a profile.
  return {&m.id,          &m.title,         &m.sort_title,     &m.year,
          &m.poster_path, &m.backdrop_path, &m.landscape_path, &m.watched,
          &m.progress,    &m.watchlisted,   &m.group,          &m.rating,
          &m.genres};
}

size_t RatingPosition(std::string_view r) {
  // An unknown certification gets the list's length, 13, and so ranks behind every known one;
  // "PG-13" gets 2.
  auto it = std::find(kRatingOrder.begin(), kRatingOrder.end(), r);
  return static_cast<size_t>(it - kRatingOrder.begin());
}

}  // namespace

// Sorted here rather than inside the aggregates, which SQLite cannot order: decades ascending,
// ratings by the rating order with unknown ones alphabetically at the end.
void SortFacets(BrowseFacets& f) {
  // Genres are left in the order they come in, so a caller has to supply them sorted.
  std::sort(f.decades.begin(), f.decades.end());
  // Two unknown certifications share a position and are then compared as text: "R", "18", "G",
  // "12" come out as G, R, 12, 18.
  std::sort(f.ratings.begin(), f.ratings.end(), [](const std::string& a, const std::string& b) {
    size_t pa = RatingPosition(a), pb = RatingPosition(b);
    return pa != pb ? pa < pb : a < b;
  });
}

// --- The browse model.

void to_json(nlohmann::json& j, const Browse& b) {
  // Sort and order are always written, the filters only when set, so a state without filters stays
  // at two keys and from_json reads the missing ones as unset.
  j = nlohmann::json::object();
  j["sort"] = b.sort;
  j["order"] = b.order;
  if (!b.genres.empty()) j["genres"] = b.genres;
  if (b.decade) j["decade"] = *b.decade;
  if (!b.watched.empty()) j["watched"] = b.watched;
  if (!b.ratings.empty()) j["ratings"] = b.ratings;
}

void from_json(const nlohmann::json& j, Browse& b) {
  // Starting afresh keeps values that b held before from surviving a missing key. Null counts as
  // missing, while a value of the wrong type throws, which SavedBrowse catches.
  b = Browse{};
  if (auto it = j.find("sort"); it != j.end() && !it->is_null()) it->get_to(b.sort);
  if (auto it = j.find("order"); it != j.end() && !it->is_null()) it->get_to(b.order);
  if (auto it = j.find("genres"); it != j.end() && !it->is_null()) it->get_to(b.genres);
  if (auto it = j.find("decade"); it != j.end() && !it->is_null()) b.decade = it->get<int>();
  if (auto it = j.find("watched"); it != j.end() && !it->is_null()) it->get_to(b.watched);
  if (auto it = j.find("ratings"); it != j.end() && !it->is_null()) it->get_to(b.ratings);
}

// A state has to pass here before it is used as a stored one: the SQL builders treat an unknown
// sort as title and an unknown order as asc without complaint. Genres and certifications are not
// checked, as they only travel as arguments and at worst match nothing.
base::Status Validate(const Browse& b) {
  if (std::find(kSorts.begin(), kSorts.end(), b.sort) == kSorts.end()) {
    return base::Errorf("sort must be one of {}", fmt::join(kSorts, ", "));
  }
  if (b.order != "asc" && b.order != "desc") return base::Errorf("order must be asc or desc");
  if (!b.watched.empty() && b.watched != "watched" && b.watched != "unwatched")
    return base::Errorf("watched must be watched, unwatched or empty");
  // The filter takes the ten years from this one on, so it must be the first of a decade: 1990
  // passes and 1995 is refused.
  if (b.decade && (*b.decade < 1800 || *b.decade > 2200 || *b.decade % 10 != 0))
    return base::Errorf("decade must be a year ending in 0");
  return base::Ok();
}

bool Filtered(const Browse& b) {
  // Sort and order do not count, as they move titles about without leaving any out.
  return !b.genres.empty() || b.decade.has_value() || !b.watched.empty() || !b.ratings.empty();
}

void to_json(nlohmann::json& j, const BrowseFacets& f) {
  j = nlohmann::json::object();
  j["genres"] = f.genres;
  j["decades"] = f.decades;
  j["ratings"] = f.ratings;
}

// Absent values, false flags and a progress of 0 are left out, which keeps a grid of many titles
// small; a reader must take a missing key for the default. AppendJSON writes the same keys under
// the same conditions, so a change here belongs there too.
void to_json(nlohmann::json& j, const MovieSummary& m) {
  j = nlohmann::json::object();
  j["id"] = m.id;
  j["title"] = m.title;
  j["sort_title"] = m.sort_title;
  if (m.year) j["year"] = *m.year;
  if (m.poster_path) j["poster_path"] = *m.poster_path;
  if (m.backdrop_path) j["backdrop_path"] = *m.backdrop_path;
  if (m.landscape_path) j["landscape_path"] = *m.landscape_path;
  if (m.watched) j["watched"] = true;
  if (m.progress != 0) j["progress"] = m.progress;
  if (m.watchlisted) j["watchlisted"] = true;
  if (m.group) j["group"] = *m.group;
  if (m.rating) j["certification"] = *m.rating;
  if (!m.genres.empty()) j["genres"] = m.genres;
  if (!m.clip_url.empty()) j["clip_url"] = m.clip_url;
  if (!m.clip_hevc_url.empty()) j["clip_hevc_url"] = m.clip_hevc_url;
}

void AppendJSON(std::string& out, const MovieSummary& m) {
  // Writes the entry with its own state. The state only points at the entry's group, which is
  // sound because it is used up within this call.
  AppendJSON(out, m,
             EntryState{.watched = m.watched,
                        .progress = m.progress,
                        .watchlisted = m.watchlisted,
                        .group = &m.group,
                        .clip_url = m.clip_url,
                        .clip_hevc_url = m.clip_hevc_url});
}

// Writes text straight to out without building a JSON value for each title. The title's fixed
// fields come from m and the changing ones from s, so one entry can be written with the state of
// different profiles and need not be copied. The watched, progress, group and clip fields of m
// itself are not read here.
void AppendJSON(std::string& out, const MovieSummary& m, const EntryState& s) {
  // The keys in byte order, as the compact writer sorts an object's keys.
  char sep = '{';
  // The separator starts as the opening brace and is a comma from the second key on, so no key has
  // to know whether it is first. The closing brace always has its partner, since id, sort_title
  // and title are written for every entry.
  auto key = [&](std::string_view k) {
    out += sep;
    sep = ',';
    out += '"';
    out += k;
    out += "\":";
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    out += base::JsonQuote(v);
  };
  if (m.backdrop_path) text("backdrop_path", *m.backdrop_path);
  if (m.rating) text("certification", *m.rating);
  if (!s.clip_hevc_url.empty()) text("clip_hevc_url", s.clip_hevc_url);
  if (!s.clip_url.empty()) text("clip_url", s.clip_url);
  if (!m.genres.empty()) {
    key("genres");
    // The same device as for the keys: the first genre brings the opening bracket. It works only
    // for a list that is not empty, which the condition above ensures.
    char gsep = '[';
    for (const auto& g : m.genres) {
      out += gsep;
      gsep = ',';
      out += base::JsonQuote(g);
    }
    out += ']';
  }
  // Two ways to have no heading: no pointer at all, or a pointer to an unset value.
  if (s.group != nullptr && *s.group) text("group", **s.group);
  text("id", m.id);
  if (m.landscape_path) text("landscape_path", *m.landscape_path);
  if (m.poster_path) text("poster_path", *m.poster_path);
  if (s.progress != 0) {
    key("progress");
    // JSON has no way to write infinity or a NaN; null is also what the library's own writer puts
    // for them.
    out += std::isfinite(s.progress) ? base::FormatFloat(s.progress) : "null";
  }
  text("sort_title", m.sort_title);
  text("title", m.title);
  if (s.watched) {
    key("watched");
    out += "true";
  }
  if (s.watchlisted) {
    key("watchlisted");
    out += "true";
  }
  if (m.year) {
    key("year");
    out += std::to_string(*m.year);
  }
  out += '}';
}

void to_json(nlohmann::json& j, const SavedFilter& f) {
  j = nlohmann::json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["page"] = f.page;
  j["browse"] = f.browse;
  j["created_at"] = base::FormatRFC3339(f.created_at);
}

void from_json(const nlohmann::json& j, SavedFilter& f) {
  // Read as leniently as Browse: missing and null keys keep the defaults of a fresh filter, and a
  // wrong type throws.
  f = SavedFilter{};
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) it->get_to(f.id);
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) it->get_to(f.name);
  if (auto it = j.find("page"); it != j.end() && !it->is_null()) it->get_to(f.page);
  if (auto it = j.find("browse"); it != j.end() && !it->is_null()) it->get_to(f.browse);
  if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) {
    auto t = base::ParseRFC3339(it->get<std::string>());
    // Thrown as one of the library's own exceptions, so the handler in SavedFilters that catches
    // wrong types catches a bad time as well.
    if (!t) throw nlohmann::json::other_error::create(501, "created_at: not a time", nullptr);
    f.created_at = *t;
  }
}

void to_json(nlohmann::json& j, const SearchHit& h) {
  j = nlohmann::json::object();
  j["kind"] = h.kind;
  j["id"] = h.id;
  j["title"] = h.title;
  if (h.subtitle) j["subtitle"] = *h.subtitle;
  if (h.year) j["year"] = *h.year;
  if (h.poster_path) j["poster_path"] = *h.poster_path;
  if (h.show_id) j["show_id"] = *h.show_id;
  if (h.season_number) j["season_number"] = *h.season_number;
}

void to_json(nlohmann::json& j, const EpisodeCard& c) {
  // The episode's own fields are written first, and those of its series are then added to the same
  // object.
  to_json(j, static_cast<const Episode&>(c));
  j["show_title"] = c.show_title;
  j["show_source"] = c.show_source;
  if (c.show_poster_path && !c.show_poster_path->empty())
    j["show_poster_path"] = *c.show_poster_path;
}

void to_json(nlohmann::json& j, const ShowEpisodeCard& c) {
  to_json(j, static_cast<const EpisodeCard&>(c));
}

namespace {

// The where clause of the browse's filters over the rows x, their arguments appended to args.
std::string FilterWhere(const Browse& b, db::Args& args) {
  // Arguments already in args belong to the query that gives the rows, so the filters number
  // theirs after them: behind a profile and a source list, a genre filter is $3 and a decade $4.
  // Rows filtered by watched need a watched column, which the item queries have and the keys
  // queries lack.
  std::vector<std::string> conds;
  auto add = [&](std::string_view tmpl, db::Value v) {
    // Pushed before the condition is built, because parameters count from 1 and the new size is
    // then the argument's own number.
    args.push_back(std::move(v));
    conds.push_back(Placeholders(tmpl, args.size()));
  };
  // The operator tests for overlap, so a title needs only one of the chosen genres, not all of
  // them.
  if (!b.genres.empty()) add("x.genres && ?::text[]", db::Value(b.genres));
  // 1990 takes the years 1990 to 1999. A title without a year fails the comparison and is left
  // out.
  if (b.decade) add("x.year >= ? and x.year < ? + 10", db::Value(*b.decade));
  if (b.watched == "watched") conds.push_back("x.watched");
  if (b.watched == "unwatched") conds.push_back("not x.watched");
  if (!b.ratings.empty()) add("x.certification = any(?::text[])", db::Value(b.ratings));
  if (conds.empty()) return "";
  return fmt::format(" where {}", fmt::join(conds, " and "));
}

}  // namespace

// Wraps the item query as rows x and puts filters, heading and order around it. The query must
// number its parameters from $1 to the size of args, because the filters go on from there. The
// arguments are taken by value so that they can be extended without touching the caller's.
BrowseStatement BuildBrowse(std::string_view item_query, db::Args args, const Browse& b) {
  std::string_view dir = b.order == "desc" ? "desc" : "asc";
  SortSQL sort = SortFor(b.sort, dir);
  // Adds to args, so it has to run before they are moved into the result.
  std::string where = FilterWhere(b, args);
  BrowseStatement out;
  out.sql = fmt::format(
      "select x.id, x.title, x.sort_title, x.year, x.poster_path, x.backdrop_path, "
      "x.landscape_path, x.watched, x.progress, x.watchlisted, {} as sort_group, "
      "nullif(x.certification, '') as certification, x.genres from ({}) x{} order by {}",
      sort.group, item_query, where, sort.order);
  out.args = std::move(args);
  return out;
}

// --- Grids and facets.

base::Result<std::vector<MovieSummary>> Browsing::ListMovies(const base::Context& ctx,
                                                             std::string_view user_id,
                                                             const Browse& b) {
  BrowseStatement st = BuildBrowse(MovieItemQuery(), {user_id}, b);
  return ScanAll<MovieSummary>(ctx, Db(), st.sql, st.args, SummaryDests);
}

base::Result<std::vector<MovieSummary>> Browsing::ListShows(const base::Context& ctx,
                                                            std::string_view user_id,
                                                            std::string_view source,
                                                            const Browse& b) {
  // The order of the arguments is fixed by ShowItemQuery: the profile is $1 and the sources are
  // $2.
  BrowseStatement st = BuildBrowse(ShowItemQuery(), {user_id, db::Value(SourceFamily(source))}, b);
  return ScanAll<MovieSummary>(ctx, Db(), st.sql, st.args, SummaryDests);
}

base::Result<int64_t> Browsing::CatalogueGeneration(const base::Context& ctx) {
  // The counter lives in the single row with id 1. If that row cannot be read the caller gets an
  // error and not a 0, which would look like a real generation.
  int64_t generation = 0;
  auto st = Db().QueryRow(ctx, "select generation from catalogue_changes where id = 1", {})
                ->Scan({&generation});
  if (!st) return std::unexpected(st.error());
  return generation;
}

base::Result<int64_t> Browsing::EpisodeCardGeneration(const base::Context& ctx) {
  // A counter separate from the catalogue's, so the two numbers must not be compared with each
  // other.
  int64_t generation = 0;
  auto st = Db().QueryRow(ctx, "select generation from episode_card_changes where id = 1", {})
                ->Scan({&generation});
  if (!st) return std::unexpected(st.error());
  return generation;
}

base::Result<std::vector<GridTitle>> Browsing::MovieGrid(const base::Context& ctx,
                                                         std::string_view sort,
                                                         std::string_view order) {
  // Reads the whole grid, without filters or a profile, in the order of the sort.
  return ScanAll<GridTitle>(ctx, Db(), GridQuery(MovieKeysQuery(), sort, order), {}, GridDests);
}

base::Result<std::vector<GridTitle>> Browsing::ShowGrid(const base::Context& ctx,
                                                        std::string_view source,
                                                        std::string_view sort,
                                                        std::string_view order) {
  return ScanAll<GridTitle>(ctx, Db(), GridQuery(ShowKeysQuery(), sort, order),
                            {db::Value(SourceFamily(source))}, GridDests);
}

namespace {

std::string GridOrderQuery(std::string_view keys, std::string_view sort, std::string_view order) {
  // Leaves out the title's fields and keeps its id, heading and key. The order is the one
  // GridQuery uses, so the rows line up with a full grid of the same sort.
  SortSQL by = SortFor(sort, order == "desc" ? "desc" : "asc");
  return fmt::format("select x.id, {}, {} from ({}) x order by {}", by.group, SortKey(sort), keys,
                     by.order);
}

db::Dests PlaceDests(GridPlace& p) { return {&p.id, &p.group, &p.key}; }

// The places of the titles among the ids of $1, in the order.
std::string OrderAmongQuery(std::string_view keys, std::string_view sort, std::string_view order) {
  // Since the sort leaves no ties, the ids asked for come in the same relative order as they have
  // in the full grid. They can therefore be merged into an order that is already known.
  SortSQL by = SortFor(sort, order == "desc" ? "desc" : "asc");
  return fmt::format("select x.id, {}, {} from ({}) x where x.id = any({}) order by {}", by.group,
                     SortKey(sort), keys, kValidUUIDs, by.order);
}

}  // namespace

// Gives the present generation and the ids of the titles changed after since. When the changes
// cannot be named one by one, everything is set instead and the reader has to load the catalogue
// again. One row more than the limit is asked for, so that too many can be told from exactly
// enough: with a limit of 2, a third row means everything.
base::Result<CatalogueChanges> Browsing::ChangesSince(const base::Context& ctx, int64_t since,
                                                      size_t limit) {
  // One statement, so the counter and the changes it counts are read at one moment.
  auto rows = Db().Query(
      ctx,
      "select 0 as part, generation, '' as kind, '' as title_id from catalogue_changes where id "
      "= 1 union all select 1, 0, t.kind, t.title_id from (select distinct kind, title_id from "
      "catalogue_title_changes where generation > $1 limit $2) t order by part",
      {since, static_cast<int64_t>(limit) + 1});
  if (!rows) return std::unexpected(rows.error());
  CatalogueChanges out;
  int64_t part = 0, generation = 0;
  std::string kind, id;
  size_t named = 0;
  while ((*rows)->Next()) {
    if (auto st = (*rows)->Scan({&part, &generation, &kind, &id}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    // The counter's row is marked 0 and the changes 1, as both come through one union. A change of
    // a kind that is neither film nor series names no title, so it stands for everything.
    if (part == 0) {
      out.generation = generation;
    } else if (kind == "movie") {
      out.movies.push_back(id);
    } else if (kind == "show") {
      out.shows.push_back(id);
    } else {
      out.everything = true;
    }
    // The counter's row adds 0 and each change adds 1, so this counts the changes alone.
    named += part;
  }
  // Next also returns false when reading breaks off. Without this check a cut-off list would pass
  // for all the changes, and the titles not reached would stay stale.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  // A lower number is another catalogue; one too far back has had its changes let go.
  if (named > limit || out.generation < since ||
      out.generation - since > internal::kTitleChangesKept) {
    out.everything = true;
  }
  if (out.everything) {
    // The ids read so far would be only a part of what changed, so none are handed out beside the
    // flag.
    out.movies.clear();
    out.shows.clear();
  }
  return out;
}

namespace {

// The window of the grid whose titles the keys query gives and whose live titles' groups (genres,
// year, certification and number of titles) the groups query gives, both over the arguments
// args.
base::Result<GridWindow> ReadGridWindow(const base::Context& ctx, DB& db, std::string_view keys,
                                        std::string_view groups_sql, const db::Args& args,
                                        const Browse& b, int64_t offset, int64_t limit) {
  // Watched belongs to a profile. Neither the keys rows nor the group counts carry it, so it could
  // be applied neither to the window nor to the total.
  if (!b.watched.empty()) {
    return std::unexpected(base::Errorf("a grid window read alone has no watched filter"));
  }
  GridWindow out;
  // The titles of the window: the database walks the sort's order only as far as the window.
  db::Args window_args = args;
  // Works on a copy of the arguments, because the groups statement further down takes the original
  // ones without any filters.
  std::string where = FilterWhere(b, window_args);
  SortSQL by = SortFor(b.sort, b.order == "desc" ? "desc" : "asc");
  // Negative values become 0. The two go in last, so their numbers are the final size less one and
  // the size itself: for series with a genre filter the sources are $1, the genres $2, the limit
  // $3 and the offset $4.
  window_args.emplace_back(std::max<int64_t>(limit, 0));
  window_args.emplace_back(std::max<int64_t>(offset, 0));
  std::string sql = fmt::format("select {}, {}, {} from ({}) x{} order by {} limit ${} offset ${}",
                                kGridColumns, by.group, SortKey(b.sort), keys, where, by.order,
                                window_args.size() - 1, window_args.size());
  auto titles = ScanAll<GridTitle>(ctx, db, sql, window_args, GridDests);
  if (!titles) return std::unexpected(titles.error());
  out.titles = std::move(*titles);
  // The titles as the groups of those alike in genres, year and certification, what the
  // filters and the facets read.
  struct Group {
    std::vector<std::string> genres;
    std::optional<int64_t> year;
    std::optional<std::string> certification;
    int64_t titles = 0;
  };
  // Read without the browse's filters: facets need the groups of the whole grid, and the total
  // applies the filters below. Going through groups costs far fewer rows than titles when many are
  // alike.
  auto groups = ScanAll<Group>(ctx, db, groups_sql, args, [](Group& g) {
    return db::Dests{&g.genres, &g.year, &g.certification, &g.titles};
  });
  if (!groups) return std::unexpected(groups.error());
  std::set<std::string> genres, ratings;
  std::set<int64_t> decades;
  auto any_of = [](const std::vector<std::string>& have, const std::vector<std::string>& want) {
    return std::any_of(have.begin(), have.end(), [&](const std::string& g) {
      return std::find(want.begin(), want.end(), g) != want.end();
    });
  };
  // The facets take in each group before any filter can skip it, so the choices on offer do not
  // shrink as filters are picked. Only the total depends on the filters.
  for (const Group& g : *groups) {
    for (const auto& genre : g.genres) {
      if (!genre.empty()) genres.insert(genre);
    }
    // Integer division drops the last digit: 1994 becomes 199 and then 1990.
    if (g.year) decades.insert(*g.year / 10 * 10);
    if (g.certification && !g.certification->empty()) ratings.insert(*g.certification);
    // The filters as FilterWhere puts them.
    if (!b.genres.empty() && !any_of(g.genres, b.genres)) continue;
    // A group without a year fails a decade filter, just as a null does in the SQL comparison.
    // Window and total agree only while these tests match the SQL conditions.
    if (b.decade && (!g.year || *g.year < *b.decade || *g.year >= *b.decade + 10)) continue;
    if (!b.ratings.empty() &&
        (!g.certification ||
         std::find(b.ratings.begin(), b.ratings.end(), *g.certification) == b.ratings.end())) {
      continue;
    }
    // Adds up whole groups, so it is the size of the filtered grid and not of the window.
    out.total += g.titles;
  }
  // The sets have removed repeats and sorted the genres. Certifications still need their own
  // order, which SortFacets gives them.
  out.facets.genres.assign(genres.begin(), genres.end());
  out.facets.decades.assign(decades.begin(), decades.end());
  out.facets.ratings.assign(ratings.begin(), ratings.end());
  SortFacets(out.facets);
  return out;
}

}  // namespace

base::Result<GridWindow> Browsing::MovieGridWindow(const base::Context& ctx, const Browse& b,
                                                   int64_t offset, int64_t limit) {
  return ReadGridWindow(ctx, Db(), MovieKeysQuery(), kMovieGroups, {}, b, offset, limit);
}

base::Result<GridWindow> Browsing::ShowGridWindow(const base::Context& ctx, std::string_view source,
                                                  const Browse& b, int64_t offset, int64_t limit) {
  // The sources are the only argument of the groups statement, so their number is fixed and the
  // text can be built once.
  static const std::string kGroups = fmt::format(kShowGroups, 1);
  return ReadGridWindow(ctx, Db(), ShowKeysQuery(), kGroups, {db::Value(SourceFamily(source))}, b,
                        offset, limit);
}

base::Result<std::vector<ChangedTitle>> Browsing::MovieGridTitles(
    const base::Context& ctx, const std::vector<std::string>& ids) {
  // Without ids there is nothing to look up, so the database is not asked.
  if (ids.empty()) return std::vector<ChangedTitle>{};
  return ScanAll<ChangedTitle>(ctx, Db(), ChangedQuery(MovieKeysQuery()), {db::Value(ids)},
                               ChangedDests);
}

base::Result<std::vector<ChangedTitle>> Browsing::ShowGridTitles(
    const base::Context& ctx, std::string_view source, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<ChangedTitle>{};
  // The ids take $1 here, which moves the sources to $2; the arguments below must keep that order.
  static const std::string kSql = ChangedQuery(ShowKeys(2));
  return ScanAll<ChangedTitle>(ctx, Db(), kSql, {db::Value(ids), db::Value(SourceFamily(source))},
                               ChangedDests);
}

base::Result<std::vector<GridPlace>> Browsing::MovieGridOrderAmong(
    const base::Context& ctx, std::string_view sort, std::string_view order,
    const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<GridPlace>{};
  // Ids of titles that are not live have no row in the keys query and are missing from the answer.
  return ScanAll<GridPlace>(ctx, Db(), OrderAmongQuery(MovieKeysQuery(), sort, order),
                            {db::Value(ids)}, PlaceDests);
}

base::Result<std::vector<GridPlace>> Browsing::ShowGridOrderAmong(
    const base::Context& ctx, std::string_view source, std::string_view sort,
    std::string_view order, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<GridPlace>{};
  return ScanAll<GridPlace>(ctx, Db(), OrderAmongQuery(ShowKeys(2), sort, order),
                            {db::Value(ids), db::Value(SourceFamily(source))}, PlaceDests);
}

base::Result<std::vector<GridPlace>> Browsing::MovieGridOrder(const base::Context& ctx,
                                                              std::string_view sort,
                                                              std::string_view order) {
  return ScanAll<GridPlace>(ctx, Db(), GridOrderQuery(MovieKeysQuery(), sort, order), {},
                            PlaceDests);
}

base::Result<std::vector<GridPlace>> Browsing::ShowGridOrder(const base::Context& ctx,
                                                             std::string_view source,
                                                             std::string_view sort,
                                                             std::string_view order) {
  return ScanAll<GridPlace>(ctx, Db(), GridOrderQuery(ShowKeysQuery(), sort, order),
                            {db::Value(SourceFamily(source))}, PlaceDests);
}

namespace {

// A profile's film states: the films of profile $1, or with among those among the ids of $2.
base::Result<std::unordered_map<std::string, FilmState>> ReadFilmStates(
    const base::Context& ctx, DB& db, std::string_view user_id,
    const std::vector<std::string>* among) {
  // The films' ids alone pick the rows among ids: SQLite then looks each up in the profile's
  // index rather than reading all of the profile's rows.
  constexpr std::string_view kSql =
      "select p.movie_id, p.completed, case when p.completed or p.duration_s <= 0 then 0.0 else "
      "least(p.position_s / p.duration_s, 1.0) end from watch_progress p where p.user_id = $1 "
      "and {}";
  // Each of the two statements is formatted once and then reused, with only the last condition
  // differing.
  static const std::string kEvery = fmt::format(fmt::runtime(kSql), "p.movie_id is not null");
  static const std::string kAmong = fmt::format(fmt::runtime(kSql), "p.movie_id = any($2::uuid[])");
  // The second argument is added only for the statement that has a $2, so that the number of
  // arguments always fits.
  db::Args args{user_id};
  if (among != nullptr) args.emplace_back(*among);
  const std::string& sql = among != nullptr ? kAmong : kEvery;
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<std::string, FilmState> out;
  std::string id;
  FilmState s;
  while ((*rows)->Next()) {
    // The same variables are filled again for each row, and every one of them is scanned each
    // time, so nothing carries over from the film before.
    if (auto st = (*rows)->Scan({&id, &s.completed, &s.progress}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    out[id] = s;
  }
  // Tells the end of the rows from a failure, so a partial map is never returned as a complete
  // one.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// Per series: the episodes with a live file that profile $1 completed, of every series or with
// among of the series among the ids of $2.
base::Result<std::unordered_map<std::string, int64_t>> ReadCompletedEpisodes(
    const base::Context& ctx, DB& db, std::string_view user_id,
    const std::vector<std::string>* among) {
  // An episode counts with a live file of its own or a live file that holds it beside another,
  // as the grid's count of a series' episodes does (a series may come twice).
  db::Args args{user_id};
  if (among != nullptr) args.emplace_back(*among);
  std::string_view sql = among != nullptr ? kCompletedEpisodesAmong : kCompletedEpisodes;
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::unordered_map<std::string, int64_t> out;
  std::string id;
  int64_t n = 0;
  while ((*rows)->Next()) {
    if (auto st = (*rows)->Scan({&id, &n}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    // Adds instead of assigning: rows of 3 and 1 for the same series must give 4, where an
    // assignment would keep only the last.
    out[id] += n;
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// The ids on profile $1's watchlist under kind $2, or with among those among the ids of $3.
base::Result<std::unordered_set<std::string>> ReadWatchlisted(
    const base::Context& ctx, DB& db, std::string_view user_id, std::string_view kind,
    const std::vector<std::string>* among) {
  std::string sql = "select item_id from watchlist where user_id = $1 and item_kind = $2";
  db::Args args{user_id, kind};
  if (among != nullptr) {
    // The optional list comes after profile and kind, so it is $3 and its argument is added in the
    // same branch.
    sql += " and item_id = any($3::uuid[])";
    args.emplace_back(*among);
  }
  auto ids =
      ScanAll<std::string>(ctx, db, sql, args, [](std::string& id) { return db::Dests{&id}; });
  if (!ids) return std::unexpected(ids.error());
  return std::unordered_set<std::string>(std::make_move_iterator(ids->begin()),
                                         std::make_move_iterator(ids->end()));
}

}  // namespace

base::Result<std::vector<std::string>> Browsing::FinishedFilms(const base::Context& ctx,
                                                               std::string_view user_id) {
  // One row of them all: thousands of rows cost more to step through than one list to read.
  std::vector<std::string> ids;
  // An aggregate without grouping returns one row even when nothing matches, so a profile without
  // finished films is no error. The aggregate is null in that case, and the coalesce turns it into
  // an empty list.
  auto st = Db().QueryRow(ctx,
                          "select coalesce(array_agg(movie_id::text), '{}') from watch_progress "
                          "where user_id = $1 and completed and movie_id is not null",
                          {user_id})
                ->Scan({&ids});
  if (!st) return std::unexpected(st.error());
  return ids;
}

base::Result<std::unordered_map<std::string, FilmState>> Browsing::FilmStates(
    const base::Context& ctx, std::string_view user_id) {
  // The null pointer asks for every film of the profile.
  return ReadFilmStates(ctx, Db(), user_id, nullptr);
}

base::Result<std::unordered_map<std::string, FilmState>> Browsing::FilmStates(
    const base::Context& ctx, std::string_view user_id, const std::vector<std::string>& among) {
  // An empty list asks about no film at all. It is answered here so that it cannot be confused
  // with the null pointer, which means every film; the overloads for episodes and the watchlist do
  // the same.
  if (among.empty()) return std::unordered_map<std::string, FilmState>{};
  return ReadFilmStates(ctx, Db(), user_id, &among);
}

base::Result<std::unordered_map<std::string, int64_t>> Browsing::CompletedEpisodes(
    const base::Context& ctx, std::string_view user_id) {
  return ReadCompletedEpisodes(ctx, Db(), user_id, nullptr);
}

base::Result<std::unordered_map<std::string, int64_t>> Browsing::CompletedEpisodes(
    const base::Context& ctx, std::string_view user_id, const std::vector<std::string>& among) {
  if (among.empty()) return std::unordered_map<std::string, int64_t>{};
  return ReadCompletedEpisodes(ctx, Db(), user_id, &among);
}

base::Result<std::unordered_set<std::string>> Browsing::Watchlisted(const base::Context& ctx,
                                                                    std::string_view user_id,
                                                                    std::string_view kind) {
  return ReadWatchlisted(ctx, Db(), user_id, kind, nullptr);
}

base::Result<std::unordered_set<std::string>> Browsing::Watchlisted(
    const base::Context& ctx, std::string_view user_id, std::string_view kind,
    const std::vector<std::string>& among) {
  if (among.empty()) return std::unordered_set<std::string>{};
  return ReadWatchlisted(ctx, Db(), user_id, kind, &among);
}

base::Result<BrowseFacets> Browsing::Facets(const base::Context& ctx, std::string_view item_query,
                                            const db::Args& args) {
  // The items are named once and read by all three parts, so a single row brings all facets. The
  // doubled braces come out as '{}', the empty array that replaces the null of an aggregate over
  // no rows. Years go down to their decade by integer division, and the test against '' drops null
  // certifications along with empty ones.
  std::string sql = fmt::format(
      "with items as ({}) select coalesce({}, '{{}}'), coalesce((select array_agg(d) from "
      "(select distinct (year / 10) * 10 as d from items where year is not null) ds), '{{}}'), "
      "coalesce((select array_agg(c) from (select distinct certification as c from items where "
      "certification <> '') cs), '{{}}')",
      item_query, kFacetGenres);
  BrowseFacets f;
  auto st = Db().QueryRow(ctx, sql, args)->Scan({&f.genres, &f.decades, &f.ratings});
  if (!st) return std::unexpected(st.error());
  // The aggregates promise no order, so decades and certifications get theirs here.
  SortFacets(f);
  return f;
}

BrowseFacets FacetsOf(const std::vector<MovieSummary>& items) {
  // Views avoid copying each genre and certification of every title. They point into items, and
  // the facets take copies of the distinct ones before the function returns.
  std::set<std::string_view> genres, ratings;
  std::set<int64_t> decades;
  for (const auto& m : items) {
    for (const auto& g : m.genres) {
      // Empty text is skipped for genres and certifications alike, as the facets read from the
      // database do.
      if (!g.empty()) genres.insert(g);
    }
    if (m.year) decades.insert(*m.year / 10 * 10);
    if (m.rating && !m.rating->empty()) ratings.insert(*m.rating);
  }
  BrowseFacets f;
  f.genres.assign(genres.begin(), genres.end());
  f.decades.assign(decades.begin(), decades.end());
  f.ratings.assign(ratings.begin(), ratings.end());
  SortFacets(f);
  return f;
}

base::Result<BrowseFacets> Browsing::MovieFacets(const base::Context& ctx) {
  return Facets(ctx, kLiveMovieItems, {});
}

base::Result<BrowseFacets> Browsing::ShowFacets(const base::Context& ctx, std::string_view source) {
  return Facets(ctx, fmt::format(kLiveShowItems, 1), {db::Value(SourceFamily(source))});
}

base::Result<std::vector<std::string>> Browsing::TopGenres(const base::Context& ctx,
                                                           std::string_view page, int64_t limit) {
  std::string groups;
  // The limit is $1 on every page, which is why the source list below is always $2.
  db::Args args = {limit};
  if (page == "movies") {
    groups = kMovieGroups;
  } else if (page == "shows") {
    groups = fmt::format(kShowGroups, 2);
    args.push_back(db::Value(SourceFamily("tmdb")));
  } else if (page == "youtube") {
    groups = fmt::format(kShowGroups, 2);
    args.push_back(db::Value(SourceFamily("youtube")));
  } else {
    // Any other page counts films and series together, with the tmdb family for the series.
    groups = fmt::format("{} union all {}", kMovieGroups, fmt::format(kShowGroups, 2));
    args.push_back(db::Value(SourceFamily("tmdb")));
  }
  // Counted over the distinct genre lists, which the titles mostly share, rather than over
  // every genre of every title.
  std::string sql = fmt::format(
      "with items as ({}), lists as (select genres, sum(titles) as n from items group by "
      "genres) select g from {} where g <> '' group by g order by sum(n) desc, g limit $1",
      groups, kListGenres);
  // A list of Drama alone with 3 titles and one of Drama and Comedy with 2 give Drama 5 and Comedy
  // 2. Equal counts go by name, so the cut at the limit falls in the same place each time.
  return ScanAll<std::string>(ctx, Db(), sql, args, [](std::string& g) { return db::Dests{&g}; });
}

// --- Remembered browse state and saved filters.

base::Result<std::optional<Browse>> Browsing::SavedBrowse(const base::Context& ctx,
                                                          std::string_view user_id,
                                                          std::string_view page) {
  // The outcomes are kept apart: an error for a profile that does not exist, and an empty optional
  // for a profile with nothing usable stored for the page.
  std::optional<std::string> text;
  auto st = Db().QueryRow(ctx, "select preferences->'browse'->$2 from users where id = $1",
                          {user_id, page})
                ->Scan({&text});
  if (!st) {
    // A malformed id cannot belong to any profile, so it is answered like one that is not there.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  // Covers a page that was never stored, whose lookup gives SQL null, and one stored as a JSON
  // null.
  if (!text || text->empty() || *text == "null") return std::optional<Browse>();
  // A stored state that no longer decodes or validates is ignored.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // With exceptions turned off the parser marks bad text as discarded. Anything but an object is
  // refused before decoding, as the field lookups expect an object.
  if (j.is_discarded() || !j.is_object()) return std::optional<Browse>();
  Browse b;
  try {
    j.get_to(b);
  } catch (const nlohmann::json::exception&) {
    return std::optional<Browse>();
  }
  // Checked on reading too, so that a caller never gets a sort, order or decade that Validate
  // would refuse.
  if (!Validate(b)) return std::optional<Browse>();
  return std::optional<Browse>(std::move(b));
}

base::Status Browsing::SaveBrowse(const base::Context& ctx, std::string_view user_id,
                                  std::string_view page, const std::optional<Browse>& b) {
  // Without a state the value stays null, and the update statement receives that in place of JSON.
  db::Value state;
  if (b) state = db::Json{nlohmann::json(*b).dump()};
  auto r = Db().Exec(ctx, kBrowseStateUpdate, {user_id, page, state});
  if (!r) {
    if (IsBadID(r.error())) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(r.error());
  }
  // The statement ran but matched no profile, which is the only sign that the profile is missing.
  if (r->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

base::Result<std::vector<SavedFilter>> Browsing::SavedFilters(const base::Context& ctx,
                                                              std::string_view user_id) {
  std::optional<std::string> text;
  auto st =
      Db().QueryRow(ctx, "select preferences->'saved_filters' from users where id = $1", {user_id})
          ->Scan({&text});
  if (!st) {
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  std::vector<SavedFilter> out;
  // A profile without saved filters is not an error and reads as an empty list.
  if (!text || text->empty()) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return out;
  try {
    j.get_to(out);
  } catch (const nlohmann::json::exception&) {
    // One filter that does not decode makes the whole list read as empty, since the list is
    // decoded in one step.
    return std::vector<SavedFilter>{};
  }
  return out;
}

base::Status Browsing::SaveSavedFilters(const base::Context& ctx, std::string_view user_id,
                                        const std::optional<std::vector<SavedFilter>>& filters) {
  // Starts as an empty array, so no filters are stored as [] and not as null. The list replaces
  // the stored one whole, so a caller who adds a filter has to pass the earlier ones as well.
  nlohmann::json list = nlohmann::json::array();
  if (filters) list = *filters;
  auto r = Db().Exec(ctx,
                     "update users set preferences = jsonb_set(preferences, '{saved_filters}', "
                     "$2::jsonb) where id = $1",
                     {user_id, db::Json{list.dump()}});
  if (!r) {
    if (IsBadID(r.error())) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(r.error());
  }
  if (r->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

// --- Search.

namespace {

// The titles whose title (or original title) contains the text of the LIKE pattern $1, best
// fitting first: the whole title, its start, the start of a word, anywhere; episodes after every
// film and series; then shorter titles first. $2 titles from the $3rd on. The order is total (the
// kind and id last), so pages of it neither repeat nor skip a title.
std::string SearchCandidates(bool indexed) {
  // How well the title fits.
  auto fit = [](std::string_view text) {
    // For "star", the title "Star" ranks 0, "Star Wars" 1, "A Star Is Born" 2 and "Costars" 3. A
    // word begins after a space only, and case does not matter. A title found just by its original
    // title ranks 3 as well, because only the shown title is judged.
    return fmt::format(
        "case when {0} ilike $1 then 0 when {0} ilike $1 || '%' then 1 when {0} ilike '% ' || "
        "$1 || '%' then 2 else 3 end",
        text);
  };
  // A text of three characters or more without wildcards is looked up in the title index; a
  // shorter one has no trigram to look up and reads every title.
  auto contains = [&](std::string_view hits, std::string_view alias, bool original) {
    if (indexed) return std::string(hits);
    std::string c = fmt::format("{}.title ilike '%' || $1 || '%'", alias);
    // Films and series can also be found by their original title; episodes pass false and are
    // matched by their title alone.
    if (original) c = fmt::format("({0} or {1}.original_title ilike '%' || $1 || '%')", c, alias);
    return c;
  };
  // Films and series rank 0 to 3, and the 10 added for episodes puts the best episode behind the
  // weakest of them. Ids are cast to text and missing columns are typed nulls, so that the three
  // parts of the union line up.
  return fmt::format(
      "select kind, id, title, subtitle, year, poster_path, show_id, season_number, rank from ("
      "select 'movie' as kind, m.id::text as id, m.title, null::text as subtitle, m.year, "
      "m.poster_path, null::text as show_id, null::int as season_number, {0} as rank from "
      "movies m where {1} "
      "union all "
      "select 'show', s.id::text, s.title, null::text, s.year, s.poster_path, null::text, "
      "null::int, {2} from shows s where {3} "
      "union all "
      "select 'episode', e.id::text, e.title, null::text, null::int, e.still_path, "
      "e.show_id::text, e.season_number, 10 + {4} from episodes e where {5}"
      ") c order by rank, length(title), title, kind, id limit $2 offset $3",
      fit("m.title"), contains(kMovieTitleHits, "m", true), fit("s.title"),
      contains(kShowTitleHits, "s", true), fit("e.title"), contains(kEpisodeTitleHits, "e", false));
}

// The libraries that hold a live file of each film ($1), series ($2) and episode ($3), once
// each, and what an episode's hit shows of its series.
constexpr std::string_view kSearchLibraries =
    "select 'movie' as kind, x.movie_id::text as id, x.library_id, null::text as subtitle, "
    "null::text as poster_path from (select distinct f.movie_id, f.library_id from media_files "
    "f where f.movie_id = any($1::uuid[]) and f.kind = 'movie' and f.retired_at is null) x "
    "union all "
    "select 'show', x.show_id::text, x.library_id, null::text, null::text from (select distinct "
    "f.show_id, f.library_id from media_files f where f.show_id = any($2::uuid[]) and "
    "f.retired_at is null) x "
    "union all "
    "select 'episode', e.id::text, x.library_id, sh.title || case when sh.source = 'tmdb' then "
    "' · S' || lpad(e.season_number::text, 2, '0') || 'E' || lpad(e.episode_number::text, 2, "
    "'0') else '' end, coalesce(e.still_path, sh.poster_path) from (select distinct "
    "f.episode_id, f.library_id from media_files f where f.episode_id = any($3::uuid[]) and "
    "f.retired_at is null) x join episodes e on e.id = x.episode_id join shows sh on sh.id = "
    "e.show_id";

// Where one title's hits go: its libraries, by id, and what an episode's hit shows.
struct TitlePlaces {
  // Each library appears once and in sorted order, which is also the order of the title's hits.
  std::vector<std::string> libraries;
  std::optional<std::string> subtitle;
  std::optional<std::string> poster_path;
};

// Finds the places of a batch of titles in one statement. The map is keyed by kind and id
// together, and a title without a live file has no entry, which is how Search knows to skip it.
base::Result<std::map<std::pair<std::string, std::string>, TitlePlaces>> SearchPlaces(
    const base::Context& ctx, DB& db, std::span<const SearchHit> titles) {
  std::vector<std::string> movies, shows, episodes;
  // Each kind has its own parameter in the statement. An empty list matches nothing, so a batch of
  // films alone needs no special case.
  for (const SearchHit& t : titles) {
    (t.kind == "movie" ? movies : t.kind == "show" ? shows : episodes).push_back(t.id);
  }
  auto rows =
      db.Query(ctx, kSearchLibraries, {db::Value(movies), db::Value(shows), db::Value(episodes)});
  if (!rows) return std::unexpected(rows.error());
  std::map<std::pair<std::string, std::string>, TitlePlaces> out;
  while ((*rows)->Next()) {
    // Declared inside the loop because their contents are moved away at the end of each round.
    std::string kind, id, library;
    std::optional<std::string> subtitle, poster;
    if (auto st = (*rows)->Scan({&kind, &id, &library, &subtitle, &poster}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    TitlePlaces& p = out[{std::move(kind), std::move(id)}];
    // A title has one row per library. Subtitle and poster come from the episode and its series
    // and are alike in all its rows, so overwriting them changes nothing. Season 2, episode 5 of a
    // tmdb series reads as its title followed by " · S02E05"; for other sources it is the series
    // title alone.
    p.libraries.push_back(std::move(library));
    p.subtitle = std::move(subtitle);
    p.poster_path = std::move(poster);
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  // The distinct subqueries promise no order, and without a sort the hits of one title could
  // change places between two searches.
  for (auto& [key, p] : out) std::sort(p.libraries.begin(), p.libraries.end());
  return out;
}

}  // namespace

base::Result<std::vector<SearchHit>> Browsing::Search(const base::Context& ctx,
                                                      std::string_view query, int64_t limit) {
  std::vector<SearchHit> hits;
  std::string pattern = LikePattern(query);
  // Stops before any SQL when the text leaves nothing to look for. It also keeps the page size
  // above 0, without which the doubling below would never grow.
  if (pattern.empty() || limit <= 0) return hits;
  const std::string candidates = SearchCandidates(TitleIndexServes(pattern));
  // The best-fitting titles are read a page at a time, and the libraries of only as many of
  // them as can still give a hit: each title with a live file gives one per library holding
  // it, and a title without one gives none.
  int64_t offset = 0;
  // Starts with as many titles as hits are wanted and doubles each time: 20, 40, 80. A text that
  // fits many titles without live files is thus worked through in few statements, while the usual
  // search needs just one.
  for (int64_t page_size = limit;; page_size *= 2) {
    auto page = Collect<SearchHit>(
        ctx, Db(), candidates, {pattern, page_size, offset},
        [](const RowView& row, SearchHit* h) -> base::Status {
          for (auto st :
               {row.Get("kind", &h->kind), row.Get("id", &h->id), row.Get("title", &h->title),
                row.Get("subtitle", &h->subtitle), row.Get("year", &h->year),
                row.Get("poster_path", &h->poster_path), row.Get("show_id", &h->show_id),
                row.Get("season_number", &h->season_number), row.Get("rank", &h->rank)}) {
            if (!st) return st;
          }
          return base::Ok();
        });
    if (!page) return std::unexpected(page.error());
    // Moves on by the titles read, whether they gave hits or not. Reading on by offset relies on
    // the candidates having a total order.
    offset += static_cast<int64_t>(page->size());
    std::span<const SearchHit> rest(*page);
    // Stops as soon as the limit is reached, so the rest of the page never has its libraries
    // looked up.
    while (!rest.empty() && std::cmp_less(hits.size(), limit)) {
      // Takes no more titles than hits are missing, since each can give one: with 17 of 20 found,
      // the next 3 are looked up. If some have no live file, the loop takes further titles from
      // the same page.
      std::span<const SearchHit> batch =
          rest.first(std::min(rest.size(), static_cast<size_t>(limit) - hits.size()));
      rest = rest.subspan(batch.size());
      auto places = SearchPlaces(ctx, Db(), batch);
      if (!places) return std::unexpected(places.error());
      for (const SearchHit& t : batch) {
        auto at = places->find({t.kind, t.id});
        if (at == places->end()) continue;
        for (const std::string& library : at->second.libraries) {
          // A title in several libraries can reach the limit halfway through them.
          if (std::cmp_greater_equal(hits.size(), limit)) break;
          SearchHit& h = hits.emplace_back(t);
          h.library_id = library;
          // The candidate has no subtitle and only the episode's own picture. The places add the
          // name of the series, and its poster when the episode has no picture.
          if (h.kind == "episode") {
            h.subtitle = at->second.subtitle;
            h.poster_path = at->second.poster_path;
          }
        }
      }
    }
    // A page shorter than asked for was the last one, so fewer hits than the limit can be the full
    // answer.
    if (std::cmp_greater_equal(hits.size(), limit) || std::cmp_less(page->size(), page_size)) break;
  }
  return hits;
}

// --- Whole catalogues.

base::Result<std::vector<CatalogEntry>> Browsing::Catalog(const base::Context& ctx) {
  // The film's columns get the prefix m because the added time is computed from m and a subquery
  // over files beside them.
  std::string sql = fmt::format(
      "select {}, {} from movies m where exists (select 1 from media_files f where f.movie_id = "
      "m.id and f.kind = 'movie' and f.retired_at is null) order by m.sort_title, m.year",
      Qualified(kMovieColumns, "m"), kMovieAddedAt);
  return ScanAll<CatalogEntry>(ctx, Db(), sql, {}, [](CatalogEntry& e) {
    // MovieDests stands for the film columns at the start of the select list, so the added time
    // has to be appended after them.
    db::Dests d = MovieDests(e);
    d.emplace_back(&e.added_at);
    return d;
  });
}

base::Result<std::vector<CatalogEntry>> Browsing::Catalog(const base::Context& ctx,
                                                          const std::vector<std::string>& among) {
  if (among.empty()) return std::vector<CatalogEntry>{};
  // The same rows and order as the full catalogue, cut down to the ids given. Films without a live
  // file are left out even when asked for.
  std::string sql = fmt::format(
      "select {}, {} from movies m where m.id = any({}) and exists (select 1 from media_files f "
      "where f.movie_id = m.id and f.kind = 'movie' and f.retired_at is null) order by "
      "m.sort_title, m.year",
      Qualified(kMovieColumns, "m"), kMovieAddedAt, kValidUUIDs);
  return ScanAll<CatalogEntry>(ctx, Db(), sql, {db::Value(among)}, [](CatalogEntry& e) {
    db::Dests d = MovieDests(e);
    d.emplace_back(&e.added_at);
    return d;
  });
}

base::Result<std::vector<ShowCatalogEntry>> Browsing::ShowCatalog(const base::Context& ctx,
                                                                  std::string_view source) {
  // The entry's time is the updated_at of the series' range, the value the series grid orders by
  // under "updated".
  std::string sql = fmt::format(
      "select {}, a.updated_at from shows s {} where s.source = any($1::text[]) and exists "
      "(select 1 from media_files f where f.show_id = s.id and f.kind = 'episode' and "
      "f.retired_at is null) order by s.sort_title, s.year",
      Qualified(kShowColumns, "s"), kShowAddedRange);
  return ScanAll<ShowCatalogEntry>(ctx, Db(), sql, {db::Value(SourceFamily(source))},
                                   [](ShowCatalogEntry& e) {
                                     db::Dests d = ShowDests(e);
                                     d.emplace_back(&e.added_at);
                                     return d;
                                   });
}

base::Result<std::vector<EpisodeCard>> Browsing::LatestEpisodes(const base::Context& ctx,
                                                                std::string_view source,
                                                                int64_t limit) {
  // The source is compared as given, without the family that the grids use. Episodes added at the
  // same time go by air date, newest first, with undated ones last.
  std::string sql = fmt::format(
      "select {} from episodes e join shows sh on sh.id = e.show_id {} where sh.source = $1 "
      "order by a.added_at desc, e.air_date desc nulls last limit $2",
      kCardColumns, kEpisodeAdded);
  return ScanAll<EpisodeCard>(ctx, Db(), sql, {source, limit}, CardDests);
}

base::Result<std::vector<EpisodeCard>> Browsing::EpisodeCards(const base::Context& ctx,
                                                              const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<EpisodeCard>{};
  // Neither order nor completeness is promised: ids that match no episode are missing and the rest
  // come as the database finds them, so a caller has to match cards by id. Whether an episode has
  // a live file is not tested here.
  std::string sql = fmt::format(
      "select {} from episodes e join shows sh on sh.id = e.show_id where e.id = any({})",
      kCardColumns, kValidUUIDs);
  return ScanAll<EpisodeCard>(ctx, Db(), sql, {db::Value(ids)}, CardDests);
}

base::Result<std::vector<ShowEpisodeCard>> Browsing::ShowEpisodeCards(
    const base::Context& ctx, const std::vector<std::string>& show_ids) {
  if (show_ids.empty()) return std::vector<ShowEpisodeCard>{};
  // The added time looked up per episode of the series asked for, never grouped over every
  // file of the catalogue.
  std::string sql = fmt::format(
      "select {}, coalesce(e.added_at, (select min(f.created_at) from media_files f where "
      "f.episode_id = e.id and f.retired_at is null), (select min(g.created_at) from "
      "media_file_episodes l join media_files g on g.id = l.file_id where l.episode_id = e.id "
      "and g.retired_at is null)) as added_at from episodes e join shows sh "
      "on sh.id = e.show_id where e.show_id = any({}) and (exists (select 1 from media_files f "
      "where f.episode_id = e.id and f.retired_at is null) or {}) order by e.show_id, "
      "e.season_number = 0, e.season_number, e.episode_number",
      kCardColumns, kValidUUIDs, kLinkedLiveFile);
  // The time is the episode's own, else that of its earliest live file, else that of the earliest
  // live file it shares with other episodes. Within a series the test for season 0 sorts false
  // before true, so seasons 0, 1 and 2 come as 1, 2, 0.
  return ScanAll<ShowEpisodeCard>(ctx, Db(), sql, {db::Value(show_ids)}, [](ShowEpisodeCard& c) {
    db::Dests d = CardDests(c);
    d.emplace_back(&c.added_at);
    return d;
  });
}

base::Result<std::vector<store::Artwork>> Browsing::Artwork(const base::Context& ctx) {
  // Films, series and episodes are brought to the same five columns, with typed nulls for the
  // pictures a kind does not have. The union keeps repeats, so a path used by two titles comes
  // twice. Only titles with a live file count, which leaves out pictures of titles whose files are
  // all retired.
  constexpr std::string_view kSql =
      "select m.poster_path, m.backdrop_path, null::text as still_path, m.logo_path, "
      "m.landscape_path from movies m where exists (select 1 from media_files f where "
      "f.movie_id = m.id and f.retired_at is null) "
      "union all select s.poster_path, s.backdrop_path, null::text, s.logo_path, "
      "s.landscape_path from shows s where exists (select 1 from media_files f where f.show_id "
      "= s.id and f.retired_at is null) "
      "union all select null::text, null::text, e.still_path, null::text, null::text from "
      "episodes e where e.still_path is not null and exists (select 1 from media_files f where "
      "f.episode_id = e.id and f.retired_at is null)";
  return ScanAll<store::Artwork>(ctx, Db(), kSql, {}, [](store::Artwork& a) {
    return db::Dests{&a.poster_path, &a.backdrop_path, &a.still_path, &a.logo_path,
                     &a.landscape_path};
  });
}

}  // namespace kavrin::store
