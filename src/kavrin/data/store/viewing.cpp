/*
 * Stores viewing sessions and turns them into a statistics report, and keeps the watchlist
 * together with the watch counts of series and films. A session may be written repeatedly under
 * one id, and the later writes are merged into its row. The report reads the rows back through a
 * shared SQL prefix that selects the profile and drops short unfinished plays, so its sections
 * start from the same set. Each section is a query of its own that fills one part of the result,
 * and the first failure returns the error instead of a partial report. The JSON functions render
 * the finished result and do not touch the database.
 */
#include "kavrin/data/store/viewing.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "database/db/db.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {
namespace {

// An absent profile becomes a default db::Value, which the queries test as null. A present but
// empty string stays text and does not mean "all profiles".
db::Value OptText(std::optional<std::string_view> s) {
  if (!s) return db::Value();
  return db::Value(std::string(*s));
}

// The counted plays: at least a minute watched, or completed; $1 the profile or null for all.
constexpr std::string_view kCounted =
    "with p as (select * from plays where ($1::uuid is null or user_id = $1::uuid) and "
    "(watched_s >= 60 or completed)) ";

// The local start of a counted play in the zone $2.
constexpr std::string_view kLocal = "(p.started_at at time zone $2)";

struct HourCell {
  int64_t weekday = 0;
  int64_t hour = 0;
  double watched_s = 0;
};

// Year and month `back` months before (year, month).
std::pair<int, int> MonthsBefore(int year, int month, int back) {
  int n = year * 12 + (month - 1) - back;
  return {n / 12, n % 12 + 1};
}

// An absent time leaves the key out altogether; no null is written.
void AddTime(nlohmann::json& j, const char* key, const std::optional<base::Time>& t) {
  if (t) j[key] = base::FormatRFC3339(*t);
}

nlohmann::json ItemsJSON(const std::vector<StatItem>& items) {
  // Started as an array, because a default json value is null and an empty list would otherwise be
  // written as null instead of [].
  auto a = nlohmann::json::array();
  for (const auto& i : items) {
    nlohmann::json j{
        {"id", i.id}, {"title", i.title}, {"plays", i.plays}, {"watched_s", i.watched_s}};
    if (i.poster_path) j["poster_path"] = *i.poster_path;
    a.push_back(std::move(j));
  }
  return a;
}

nlohmann::json CountsJSON(const std::vector<StatCount>& counts) {
  auto a = nlohmann::json::array();
  for (const auto& c : counts) {
    a.push_back({{"name", c.name}, {"plays", c.plays}, {"watched_s", c.watched_s}});
  }
  return a;
}

}  // namespace

nlohmann::json ToJSON(const WatchStats& s) {
  nlohmann::json totals{{"watched_s", s.totals.watched_s}, {"plays", s.totals.plays},
                        {"movies", s.totals.movies},       {"episodes", s.totals.episodes},
                        {"shows", s.totals.shows},         {"days", s.totals.days}};
  AddTime(totals, "since", s.totals.since);
  auto periods = nlohmann::json::array();
  for (const auto& p : s.periods) {
    periods.push_back({{"days", p.days}, {"watched_s", p.watched_s}, {"plays", p.plays}});
  }
  auto months = nlohmann::json::array();
  for (const auto& m : s.months) {
    months.push_back({{"month", m.month},
                      {"movie_s", m.movie_s},
                      {"episode_s", m.episode_s},
                      {"other_s", m.other_s}});
  }
  auto hours = nlohmann::json::array();
  // Gives seven arrays of 24 numbers, indexed by weekday and then hour.
  for (const auto& day : s.hours) hours.push_back(day);
  nlohmann::json j{{"totals", std::move(totals)},
                   {"periods", std::move(periods)},
                   {"months", std::move(months)},
                   {"hours", std::move(hours)},
                   {"top_movies", ItemsJSON(s.top_movies)},
                   {"top_shows", ItemsJSON(s.top_shows)},
                   {"top_genres", CountsJSON(s.top_genres)},
                   {"top_libraries", CountsJSON(s.top_libraries)},
                   {"top_clients", CountsJSON(s.top_clients)}};
  // The key appears only when the report holds profiles, and then even if the list is empty.
  if (s.profiles) {
    auto a = nlohmann::json::array();
    for (const auto& p : *s.profiles) {
      nlohmann::json pj{
          {"id", p.id}, {"name", p.name}, {"watched_s", p.watched_s}, {"plays", p.plays}};
      AddTime(pj, "last_played", p.last_played);
      a.push_back(std::move(pj));
    }
    j["profiles"] = std::move(a);
  }
  return j;
}

nlohmann::json ToJSON(const WatchlistEntry& e) {
  return {{"item_kind", e.item_kind},
          {"item_id", e.item_id},
          {"added_at", base::FormatRFC3339(e.added_at)}};
}

// Inserts the play or, if its id is known, merges it into the stored row. Profile, kind, title,
// subtitle and start are not in the update list and so stay as first written. The catalogue ids
// are filled in only while they are null, but a client that is given replaces the stored one. End
// and watched time are overwritten: 120 seconds and completed, followed by 90 seconds and not
// completed, leaves 90 seconds and completed.
base::Status Viewing::UpsertPlay(const base::Context& ctx, const Play& p) {
  static constexpr std::string_view kSQL =
      R"(insert into plays (id, user_id, file_id, movie_id, episode_id, show_id, library_id, kind,
  title, subtitle, client, started_at, ended_at, watched_s, completed)
values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)
on conflict (id) do update set
  ended_at = excluded.ended_at,
  watched_s = excluded.watched_s,
  completed = plays.completed or excluded.completed,
  client = coalesce(excluded.client, plays.client),
  file_id = coalesce(plays.file_id, excluded.file_id),
  movie_id = coalesce(plays.movie_id, excluded.movie_id),
  episode_id = coalesce(plays.episode_id, excluded.episode_id),
  show_id = coalesce(plays.show_id, excluded.show_id),
  library_id = coalesce(plays.library_id, excluded.library_id))";
  auto r = Db().Exec(
      ctx, kSQL,
      {p.id, p.user_id, p.file_id, p.movie_id, p.episode_id, p.show_id, p.library_id, p.kind,
       p.title, p.subtitle, p.client, p.started_at, p.ended_at, p.watched_s, p.completed});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<store::WatchStats> Viewing::WatchStats(const base::Context& ctx,
                                                    std::optional<std::string_view> profile_id,
                                                    std::string_view zone) {
  store::WatchStats s;
  const db::Value who = OptText(profile_id);
  const db::Value tz{std::string(zone)};
  // The placeholders go by position: $1 is the profile in both lists, while $2 is the zone in one
  // and the row limit in the other. A query must be run with the list its text was written for.
  const db::Args zone_args{who, tz};
  const db::Args top_args{who, int64_t{10}};

  // Totals.
  {
    // The distinct counts skip nulls, so an episode's play adds nothing to the films. Days are
    // distinct local dates of the start. With no plays the sum is turned into 0 and the earliest
    // start stays null, which leaves "since" unset.
    const std::string sql = fmt::format(
        "{}select coalesce(sum(watched_s), 0)::float8, count(*), count(distinct movie_id), "
        "count(distinct episode_id), count(distinct show_id), count(distinct {}::date), "
        "min(started_at) from p",
        kCounted, kLocal);
    auto& t = s.totals;
    auto st =
        Db().QueryRow(ctx, sql, zone_args)
            ->Scan({&t.watched_s, &t.plays, &t.movies, &t.episodes, &t.shows, &t.days, &t.since});
    if (!st) return std::unexpected(st.error());
  }
  // Rolling periods from now.
  {
    // The left join keeps a row for a period without plays, and count(p.id) then gives 0 where
    // count(*) would give 1. The periods overlap: a play from three days ago counts in all three.
    const std::string sql = fmt::format(
        "{}select d.n, coalesce(sum(p.watched_s), 0)::float8, count(p.id) from (select 7 as n "
        "union all select 30 union all select 365) d left join p on p.started_at >= now() - "
        "d.n * interval '1 day' group by d.n order by d.n",
        kCounted);
    auto r = ScanAll<StatPeriod>(ctx, Db(), sql, {who}, [](StatPeriod& v) {
      return db::Dests{&v.days, &v.watched_s, &v.plays};
    });
    if (!r) return std::unexpected(r.error());
    s.periods = std::move(*r);
  }
  // Twelve months ending with the current local month.
  {
    std::string current;
    // The current month is taken in the report's zone, as the grouping below is; near the turn of
    // a month the two could otherwise disagree. The zone is $1 here, since the query does not use
    // the shared prefix.
    auto st = Db().QueryRow(ctx, "select to_char(now() at time zone $1, 'YYYY-MM')", {tz})
                  ->Scan({&current});
    if (!st) return std::unexpected(st.error());
    int year = 0, month = 0;
    if (std::sscanf(current.c_str(), "%d-%d", &year, &month) != 2 || month < 1 || month > 12) {
      return std::unexpected(base::Errorf("unexpected month {}", base::Quote(current)));
    }
    // All twelve months are laid out first, oldest to newest and with zero seconds, so that months
    // without plays still appear and the order does not depend on the query.
    for (int back = 11; back >= 0; --back) {
      auto [y, m] = MonthsBefore(year, month, back);
      s.months.push_back({.month = fmt::format("{:04d}-{:02d}", y, m)});
    }
    // The 400 days only bound the scan and reach back beyond the twelve months, which span at most
    // 366 days. On 2024-01-05 they go back to 2022-12-01, while the list begins with 2023-02; the
    // surplus months are dropped when the rows are matched.
    const std::string sql = fmt::format(
        "{0}select to_char({1}, 'YYYY-MM') as month, "
        "coalesce(sum(case when p.kind = 'movie' then p.watched_s end), 0)::float8, "
        "coalesce(sum(case when p.kind = 'episode' then p.watched_s end), 0)::float8, "
        "coalesce(sum(case when p.kind not in ('movie', 'episode') then p.watched_s end), "
        "0)::float8 from p where p.started_at >= now() - interval '400 days' group by 1",
        kCounted, kLocal);
    auto r = ScanAll<StatMonth>(ctx, Db(), sql, zone_args, [](StatMonth& v) {
      return db::Dests{&v.month, &v.movie_s, &v.episode_s, &v.other_s};
    });
    if (!r) return std::unexpected(r.error());
    for (auto& got : *r) {
      // A month that is not in the list matches nothing and is ignored.
      for (auto& m : s.months) {
        if (m.month == got.month) m = std::move(got);
      }
    }
  }
  // Weekday by hour of the local start.
  {
    // ISO weekdays run from 1 for Monday to 7 for Sunday, so one is subtracted to get the array
    // index. A play's whole time goes to the hour it began: two hours started on Sunday at 23:50
    // add 7200 seconds to [6][23].
    const std::string sql = fmt::format(
        "{0}select (extract(isodow from {1}) - 1)::bigint, extract(hour from {1})::bigint, "
        "sum(p.watched_s)::float8 from p group by 1, 2",
        kCounted, kLocal);
    auto r = ScanAll<HourCell>(ctx, Db(), sql, zone_args, [](HourCell& v) {
      return db::Dests{&v.weekday, &v.hour, &v.watched_s};
    });
    if (!r) return std::unexpected(r.error());
    for (const auto& c : *r) {
      // Keeps the indexes inside the 7 by 24 array, which does no checking of its own.
      if (c.weekday < 0 || c.weekday > 6 || c.hour < 0 || c.hour > 23) continue;
      s.hours[c.weekday][c.hour] = c.watched_s;
    }
  }
  // Top films and series.
  for (auto [table, column, out] :
       {std::tuple{"movies", "movie_id", &s.top_movies}, {"shows", "show_id", &s.top_shows}}) {
    // Table and column names cannot be bound as arguments, so they are formatted in; they come
    // only from the two literals above. The inner join leaves out plays that have no such id or
    // whose title is no longer in the table. Equal watched time is ordered by the number of plays.
    const std::string sql = fmt::format(
        "{0}select t.id::text, t.title, t.poster_path, count(*), sum(p.watched_s)::float8 as w "
        "from p join {1} t on t.id = p.{2} group by t.id, t.title, t.poster_path "
        "order by w desc, count(*) desc limit $2",
        kCounted, table, column);
    auto r = ScanAll<StatItem>(ctx, Db(), sql, top_args, [](StatItem& v) {
      return db::Dests{&v.id, &v.title, &v.poster_path, &v.plays, &v.watched_s};
    });
    if (!r) return std::unexpected(r.error());
    *out = std::move(*r);
  }
  // Top genres: each play counts once under every genre of its film, else of its series. The
  // plays are summed per title in the database and spread over the genres here.
  {
    struct TitleGenres {
      std::optional<std::vector<std::string>> genres;
      int64_t plays = 0;
      double watched_s = 0;
    };
    // The series' genres are used only where the film's are null; an empty film list is not null
    // and so yields no genre. Plays with neither a film nor a series fall into one group with null
    // genres, which is skipped below.
    const std::string sql = fmt::format(
        "{}select coalesce(m.genres, sh.genres), count(*), sum(p.watched_s)::float8 from p "
        "left join movies m on m.id = p.movie_id left join shows sh on sh.id = p.show_id "
        "group by m.id, sh.id, m.genres, sh.genres",
        kCounted);
    auto r = ScanAll<TitleGenres>(ctx, Db(), sql, {who}, [](TitleGenres& v) {
      return db::Dests{&v.genres, &v.plays, &v.watched_s};
    });
    if (!r) return std::unexpected(r.error());
    std::map<std::string, StatCount> by_name;
    for (const auto& t : *r) {
      if (!t.genres) continue;
      // The full time goes to every genre: 3600 seconds of a film listed as Drama and Comedy add
      // 3600 to each, so the genres together can exceed the total watched time.
      for (const auto& g : *t.genres) {
        auto& c = by_name[g];
        c.name = g;
        c.plays += t.plays;
        c.watched_s += t.watched_s;
      }
    }
    for (auto& [_, c] : by_name) s.top_genres.push_back(std::move(c));
    // The map hands the genres over in name order and the sort is stable, so genres equal in time
    // and plays stay alphabetical. The cut to ten has to come after it.
    std::stable_sort(s.top_genres.begin(), s.top_genres.end(), [](const auto& a, const auto& b) {
      if (a.watched_s != b.watched_s) return a.watched_s > b.watched_s;
      return a.plays > b.plays;
    });
    if (s.top_genres.size() > 10) s.top_genres.resize(10);
  }
  // Top libraries (by name) and clients.
  for (auto [sql_tail, out] :
       {std::pair{"select l.name, count(*), sum(p.watched_s)::float8 as w from p join libraries "
                  "l on l.id::text = p.library_id group by l.name",
                  &s.top_libraries},
        {"select coalesce(p.client, 'Unknown'), count(*), sum(p.watched_s)::float8 as w from p "
         "group by 1",
         &s.top_clients}}) {
    const std::string sql =
        fmt::format("{}{} order by w desc, count(*) desc limit $2", kCounted, sql_tail);
    auto r = ScanAll<StatCount>(ctx, Db(), sql, top_args, [](StatCount& v) {
      return db::Dests{&v.name, &v.plays, &v.watched_s};
    });
    if (!r) return std::unexpected(r.error());
    *out = std::move(*r);
  }
  // Every profile, for the whole server.
  if (!profile_id) {
    // The left join lists users without plays too, with zeros and no last play. Because $1 is null
    // here, p holds everyone's plays, but those without a user belong to no row.
    const std::string sql = fmt::format(
        "{}select u.id::text, u.name, coalesce(sum(p.watched_s), 0)::float8 as w, count(p.id), "
        "max(p.started_at) from users u left join p on p.user_id = u.id group by u.id, u.name "
        "order by w desc, u.name",
        kCounted);
    auto r = ScanAll<StatProfile>(ctx, Db(), sql, {who}, [](StatProfile& v) {
      return db::Dests{&v.id, &v.name, &v.watched_s, &v.plays, &v.last_played};
    });
    if (!r) return std::unexpected(r.error());
    s.profiles = std::move(*r);
  }
  return s;
}

// Adding a title that is already listed succeeds and changes nothing: it keeps its first time, and
// with it its place in the list.
base::Status Viewing::AddToWatchlist(const base::Context& ctx, std::string_view user_id,
                                     std::string_view kind, std::string_view item_id) {
  // The time of the addition is the server's own, to the nanosecond: SQLite's "now" is only to
  // the millisecond, and titles added within one millisecond came back newest first in any
  // order.
  auto r =
      Db().Exec(ctx,
                "insert into watchlist (user_id, item_kind, item_id, added_at) values ($1, $2, "
                "$3, $4) on conflict (user_id, item_kind, item_id) do nothing",
                {user_id, kind, item_id, base::Now()});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// Removing a title that is not listed is also a success, as the number of deleted rows is not
// looked at.
base::Status Viewing::RemoveFromWatchlist(const base::Context& ctx, std::string_view user_id,
                                          std::string_view kind, std::string_view item_id) {
  // Compared as text: an id that is no catalogue id is not listed, rather than refused by
  // PostgreSQL's uuid type.
  auto r = Db().Exec(
      ctx, "delete from watchlist where user_id = $1 and item_kind = $2 and item_id::text = $3",
      {user_id, kind, item_id});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

base::Result<std::vector<WatchlistEntry>> Viewing::Watchlist(const base::Context& ctx,
                                                             std::string_view user_id) {
  return ScanAll<WatchlistEntry>(
      ctx, Db(),
      "select item_kind, item_id::text, added_at from watchlist where user_id = $1 "
      "order by added_at desc",
      {user_id}, [](WatchlistEntry& v) {
        return db::Dests{&v.item_kind, &v.item_id, &v.added_at};
      });
}

base::Result<bool> Viewing::InWatchlist(const base::Context& ctx, std::string_view user_id,
                                        std::string_view kind, std::string_view item_id) {
  bool found = false;
  auto st = Db().QueryRow(ctx,
                          "select exists (select 1 from watchlist where user_id = $1 and "
                          "item_kind = $2 and item_id = $3)",
                          {user_id, kind, item_id})
                ->Scan({&found});
  if (!st) return std::unexpected(st.error());
  return found;
}

base::Result<bool> Viewing::WatchlistItemExists(const base::Context& ctx, std::string_view kind,
                                                std::string_view item_id) {
  // The id is compared as text, so one that is not a well-formed uuid gives false and not a
  // database error.
  const std::string_view sql = kind == "show"
                                   ? "select exists (select 1 from shows where id::text = $1)"
                                   : "select exists (select 1 from movies where id::text = $1)";
  bool found = false;
  auto st = Db().QueryRow(ctx, sql, {item_id})->Scan({&found});
  if (!st) return std::unexpected(st.error());
  return found;
}

base::Result<std::map<std::string, ShowWatchCount>> Viewing::ShowWatchCounts(
    const base::Context& ctx, std::string_view user_id,
    const std::optional<std::vector<std::string>>& show_ids) {
  // An empty list asks for no series and is answered without a query. An absent list means every
  // series, so the two must not be confused.
  if (show_ids && show_ids->empty()) return std::map<std::string, ShowWatchCount>{};
  // Of the series asked for ($1), their episodes are found through the series' index.
  const std::string user = show_ids ? "$2" : "$1";
  const std::string among =
      show_ids ? fmt::format(" and e.show_id = any({})", kValidUUIDs) : std::string();
  db::Args args;
  if (show_ids) args.push_back(db::Value(*show_ids));
  args.push_back(user_id);
  // The user is matched in the join condition, not in the where clause, so episodes without
  // progress still count towards the total. Files are tested with exists, so two live files count
  // as one episode: of three episodes, one with two live files, one with one and one with only a
  // retired file, the total is 2. It relies on at most one progress row per user and episode. A
  // series without a live file is missing from the map.
  auto rows = Db().Query(ctx,
                         "select e.show_id::text, count(*), count(*) filter (where wp.completed) "
                         "from episodes e left join watch_progress wp on wp.episode_id = e.id and "
                         "wp.user_id = " +
                             user +
                             " where exists (select 1 from media_files f where f.episode_id = "
                             "e.id and f.retired_at is null)" +
                             among + " group by e.show_id",
                         args);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, ShowWatchCount> out;
  while ((*rows)->Next()) {
    std::string id;
    ShowWatchCount c;
    if (auto st = (*rows)->Scan({&id, &c.total, &c.done}); !st) {
      return std::unexpected(st.error());
    }
    out[id] = c;
  }
  // An error after the last row leaves the counts read so far; they are returned as they are.
  return out;
}

base::Result<std::set<std::string>> Viewing::CompletedMovies(const base::Context& ctx,
                                                             std::string_view user_id) {
  // Progress rows exist for episodes as well and have no film id, so nulls are filtered out before
  // they reach the plain string each row is read into.
  auto r = ScanAll<std::string>(ctx, Db(),
                                "select distinct movie_id::text from watch_progress where "
                                "user_id = $1 and completed and movie_id is not null",
                                {user_id}, [](std::string& v) { return db::Dests{&v}; });
  if (!r) return std::unexpected(r.error());
  return std::set<std::string>(r->begin(), r->end());
}

}  // namespace kavrin::store
