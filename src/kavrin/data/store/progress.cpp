/*
 * Keeps one watch_progress row per profile and title, and marks titles watched by upserting
 * completed rows. Playback and imports go through WriteProgress, which takes the title from the
 * file's kind; the watched marks instead build their rows inside the database, from the catalogue
 * and the main file's probed duration. Reads go through CollectProgress, and the SQL runs on
 * whatever DB the repository is bound to at the time of the call.
 */
#include "kavrin/data/store/progress.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// ProgressDests scans by position, so a column added or moved here must change there too. The
// prefix obliges each query using this list to alias watch_progress as p.
constexpr std::string_view kProgressColumns =
    "p.user_id, p.movie_id, p.episode_id, p.file_id, p.position_s, p.duration_s, p.completed, "
    "p.updated_at";

db::Dests ProgressDests(WatchProgress& p) {
  return {&p.user_id,    &p.movie_id,   &p.episode_id, &p.file_id,
          &p.position_s, &p.duration_s, &p.completed,  &p.updated_at};
}

// The duration in seconds of the main file `mf`, 0 without one.
constexpr std::string_view kMainDuration = "coalesce((mf.probe->>'duration_s')::float, 0)";

bool HasText(const std::optional<std::string>& s) { return s && !s->empty(); }

// Expects sql to select kProgressColumns. No match is an empty vector; a failure midway drops the
// rows read so far.
base::Result<std::vector<WatchProgress>> CollectProgress(const base::Context& ctx, DB& db,
                                                         std::string_view sql,
                                                         const db::Args& args) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<WatchProgress> out;
  while ((*rows)->Next()) {
    WatchProgress p;
    if (auto st = (*rows)->Scan(ProgressDests(p)); !st) return std::unexpected(st.error());
    out.push_back(std::move(p));
  }
  // Next() also gives false when reading breaks off, so without this check a partial list would
  // pass for a complete one.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// A template because nlohmann's json and ordered_json are distinct types that need the same
// fields. The user id is left out, and absent or empty ids give no key rather than null.
template <typename J>
void ProgressJSON(J& j, const WatchProgress& v) {
  j = J::object();
  if (HasText(v.movie_id)) j["movie_id"] = *v.movie_id;
  if (HasText(v.episode_id)) j["episode_id"] = *v.episode_id;
  if (HasText(v.file_id)) j["file_id"] = *v.file_id;
  j["position_s"] = v.position_s;
  j["duration_s"] = v.duration_s;
  j["completed"] = v.completed;
  j["updated_at"] = base::FormatRFC3339(v.updated_at);
}

}  // namespace

bool IsCompleted(double position_s, double duration_s) {
  // Without the test for a positive duration, 0 of 0 would count as finished, as 0 >= 0.95 * 0
  // holds. For 5400 s the threshold is 5130 s, itself included.
  return duration_s > 0 && position_s >= 0.95 * duration_s;
}

// Drops the row count, so a statement that touches no row, such as deleting progress that isn't
// there, succeeds. SetShowWatchedThrough needs the count and calls Exec itself.
base::Status Progress::Run(const base::Context& ctx, std::string_view sql, const db::Args& args) {
  auto tag = Db().Exec(ctx, sql, args);
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

// Stores flag and time as given and replaces the title's row without comparing times, so the last
// write wins even when its time is older.
base::Status Progress::WriteProgress(const base::Context& ctx, std::string_view raw_user_id,
                                     const MediaFile& f, bool completed, base::Time at,
                                     double position_s, double duration_s) {
  const std::string user_id = NormalID(raw_user_id);
  std::string_view column;
  std::string title_id;
  // Kind and id must agree: an extra that carries a movie_id, or a movie file without one, ends in
  // the last branch. FileProgress repeats this choice, and the two must stay alike or lookups
  // would miss rows written here.
  if (f.kind == "movie" && HasText(f.movie_id)) {
    column = "movie_id";
    title_id = *f.movie_id;
  } else if (f.kind == "episode" && HasText(f.episode_id)) {
    column = "episode_id";
    title_id = *f.episode_id;
  } else {
    return base::Ok();
  }
  // A column name can't be a bound parameter, so one of the two literals above is formatted in.
  // The where after the conflict target is needed to match a partial unique index on the profile
  // and that column.
  std::string sql = fmt::format(
      "insert into watch_progress (user_id, {0}, file_id, position_s, duration_s, completed, "
      "updated_at) values ($1, $2, $3, $4, $5, $6, $7) "
      "on conflict (user_id, {0}) where {0} is not null do update set "
      "file_id = excluded.file_id, position_s = excluded.position_s, "
      "duration_s = excluded.duration_s, completed = excluded.completed, "
      "updated_at = excluded.updated_at",
      column);
  db::Value file_id = f.id.empty() ? db::Value() : db::Value(f.id);
  return Run(ctx, sql, {user_id, title_id, file_id, position_s, duration_s, completed, at});
}

// Each save decides completion anew, so going back to 10 s of 100 s in a finished title turns
// completed off again.
base::Status Progress::SaveProgress(const base::Context& ctx, std::string_view raw_user_id,
                                    double position_s, double duration_s, const MediaFile& f) {
  const std::string user_id = NormalID(raw_user_id);
  return WriteProgress(ctx, user_id, f, IsCompleted(position_s, duration_s), base::Now(),
                       position_s, duration_s);
}

// The caller's flag stands without the 95 % rule, so 20 s of 100 s can be imported as completed.
base::Result<bool> Progress::ImportProgress(const base::Context& ctx, std::string_view raw_user_id,
                                            bool completed, base::Time at, double position_s,
                                            double duration_s, const MediaFile& f, bool overwrite) {
  const std::string user_id = NormalID(raw_user_id);
  auto current = FileProgress(ctx, user_id, f);
  if (!current) return std::unexpected(current.error());
  if (*current && !overwrite) return false;
  if (auto st = WriteProgress(ctx, user_id, f, completed, at, position_s, duration_s); !st) {
    return std::unexpected(st.error());
  }
  return true;
}

base::Result<std::optional<WatchProgress>> Progress::FileProgress(const base::Context& ctx,
                                                                  std::string_view raw_user_id,
                                                                  const MediaFile& f) {
  const std::string user_id = NormalID(raw_user_id);
  std::string_view column;
  std::string title_id;
  if (f.kind == "movie" && HasText(f.movie_id)) {
    column = "movie_id";
    title_id = *f.movie_id;
  } else if (f.kind == "episode" && HasText(f.episode_id)) {
    column = "episode_id";
    title_id = *f.episode_id;
  } else {
    return std::optional<WatchProgress>();
  }
  auto rows = CollectProgress(
      ctx, Db(),
      fmt::format("select {} from watch_progress p where p.user_id = $1 and p.{} = $2",
                  kProgressColumns, column),
      {user_id, title_id});
  if (!rows) return std::unexpected(rows.error());
  // The upsert's conflict key is unique per profile and title, so the front row is the whole
  // answer.
  if (rows->empty()) return std::optional<WatchProgress>();
  return std::optional<WatchProgress>(std::move(rows->front()));
}

base::Result<std::vector<WatchProgress>> Progress::WatchHistory(const base::Context& ctx,
                                                                std::string_view raw_user_id,
                                                                int limit) {
  const std::string user_id = NormalID(raw_user_id);
  return CollectProgress(ctx, Db(),
                         fmt::format("select {} from watch_progress p where p.user_id = $1 "
                                     "order by p.updated_at desc limit $2",
                                     kProgressColumns),
                         {user_id, limit});
}

base::Result<std::map<std::string, WatchProgress>> Progress::ShowProgress(
    const base::Context& ctx, std::string_view raw_user_id, std::string_view raw_show_id) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string show_id = NormalID(raw_show_id);
  auto rows = CollectProgress(
      ctx, Db(),
      // From the series' episodes to the profile's progress of each, so that the cost is the
      // series' and not that of everything the profile has watched.
      fmt::format("select {} from watch_progress p where p.user_id = $1 and p.episode_id in "
                  "(select e.id from episodes e where e.show_id = $2)",
                  kProgressColumns),
      {user_id, show_id});
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, WatchProgress> out;
  for (auto& p : *rows) {
    // Copied out before the move below, which would otherwise take the id along with the rest of
    // p.
    std::string key = p.episode_id.value_or("");
    out[key] = std::move(p);
  }
  return out;
}

base::Result<std::vector<WatchProgress>> Progress::ShowsProgress(
    const base::Context& ctx, std::string_view raw_user_id,
    const std::vector<std::string>& show_ids) {
  const std::string user_id = NormalID(raw_user_id);
  if (show_ids.empty()) return std::vector<WatchProgress>{};
  // The series ids go in as one array, as given. The rows name episodes but not their series.
  return CollectProgress(
      ctx, Db(),
      fmt::format("select {} from watch_progress p join episodes e on e.id = p.episode_id "
                  "where p.user_id = $1 and e.show_id = any($2::uuid[])",
                  kProgressColumns),
      {user_id, db::Value(show_ids)});
}

base::Status Progress::SetMovieWatched(const base::Context& ctx, std::string_view raw_user_id,
                                       std::string_view raw_movie_id, bool watched) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string movie_id = NormalID(raw_movie_id);
  if (!watched) {
    return Run(ctx, "delete from watch_progress where user_id = $1 and movie_id = $2",
               {user_id, movie_id});
  }
  // Selecting from movies makes an unknown id insert nothing and still succeed, while the left
  // join keeps a film without a live file, at 0 of 0. Completed is set outright, so it holds there
  // too, where IsCompleted would say no. The conflict branch leaves out file_id, so an existing
  // row keeps the file it names. The cast gives the bare $1 in the select list its type.
  std::string sql = fmt::format(
      "insert into watch_progress (user_id, movie_id, file_id, position_s, duration_s, "
      "completed) select $1::uuid, m.id, mf.id, {0}, {0}, true from movies m "
      "left join media_files mf on mf.id = (select f.id from media_files f where "
      "f.movie_id = m.id and f.kind = 'movie' and f.retired_at is null "
      "order by f.size_bytes desc limit 1) "
      "where m.id = $2 "
      "on conflict (user_id, movie_id) where movie_id is not null do update set "
      "position_s = excluded.position_s, duration_s = excluded.duration_s, completed = true, "
      "updated_at = now()",
      kMainDuration);
  return Run(ctx, sql, {user_id, movie_id});
}

namespace {

// Completed rows for the episodes `e` that the condition selects, each at its main file's
// duration; the main file is the largest live file of the episode, whatever its kind, else the
// largest live file that holds it besides its own episode.
std::string EpisodesWatchedSQL(std::string_view from_where) {
  // The fragment must supply episodes as e and the main file as mf, and number its own parameters
  // from $2, since $1 is the user.
  return fmt::format(
      "insert into watch_progress (user_id, episode_id, file_id, position_s, duration_s, "
      "completed) select $1::uuid, e.id, mf.id, {0}, {0}, true {1} "
      "on conflict (user_id, episode_id) where episode_id is not null do update set "
      "position_s = excluded.position_s, duration_s = excluded.duration_s, completed = true, "
      "updated_at = now()",
      kMainDuration, from_where);
}

// The episode's own file wins whatever the sizes: one of 1 GB is taken before a shared one of 5
// GB. The left join keeps episodes without a live file, with mf null, so a caller that doesn't
// want them must filter on mf.id.
constexpr std::string_view kMainFileJoin =
    "left join media_files mf on mf.id = coalesce((select f.id from media_files f where "
    "f.episode_id = e.id and f.retired_at is null order by f.size_bytes desc limit 1), (select "
    "f.id from media_file_episodes l join media_files f on f.id = l.file_id where l.episode_id = "
    "e.id and f.retired_at is null order by f.size_bytes desc limit 1))";

}  // namespace

// Marks an episode without a live file too, at 0 of 0; an unknown id selects nothing and succeeds.
base::Status Progress::SetEpisodeWatched(const base::Context& ctx, std::string_view raw_user_id,
                                         std::string_view raw_episode_id, bool watched) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string episode_id = NormalID(raw_episode_id);
  if (!watched) {
    return Run(ctx, "delete from watch_progress where user_id = $1 and episode_id = $2",
               {user_id, episode_id});
  }
  return Run(ctx,
             EpisodesWatchedSQL(fmt::format("from episodes e {} where e.id = $2", kMainFileJoin)),
             {user_id, episode_id});
}

// Marking skips episodes without a live file, unlike the two other episode marks. Unmarking has no
// such filter and deletes finished and unfinished rows alike.
base::Status Progress::SetShowWatched(const base::Context& ctx, std::string_view raw_user_id,
                                      std::string_view raw_show_id, bool watched) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string show_id = NormalID(raw_show_id);
  if (!watched) {
    return Run(ctx,
               "delete from watch_progress where user_id = $1 and episode_id in "
               "(select id from episodes where show_id = $2)",
               {user_id, show_id});
  }
  return Run(ctx,
             EpisodesWatchedSQL(fmt::format(
                 "from episodes e {} where e.show_id = $2 and mf.id is not null", kMainFileJoin)),
             {user_id, show_id});
}

// The target t is joined by id and series, so an episode of another series leaves nothing to
// select. Through season 1 episode 2, the keys (0,1,1) and (0,1,2) pass, while (0,2,1) and the
// special (1,0,1) don't.
base::Status Progress::SetShowWatchedThrough(const base::Context& ctx, std::string_view raw_user_id,
                                             std::string_view raw_show_id,
                                             std::string_view raw_episode_id) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string show_id = NormalID(raw_show_id);
  const std::string episode_id = NormalID(raw_episode_id);
  // Episodes compare by (specials last, season number, episode number).
  std::string sql = EpisodesWatchedSQL(
      fmt::format("from episodes e join episodes t on t.id = $3 and t.show_id = $2 {} "
                  "where e.show_id = $2 and ("
                  "(case when e.season_number = 0 then 1 else 0 end) < "
                  "(case when t.season_number = 0 then 1 else 0 end) or ("
                  "(case when e.season_number = 0 then 1 else 0 end) = "
                  "(case when t.season_number = 0 then 1 else 0 end) and "
                  "(e.season_number < t.season_number or (e.season_number = t.season_number and "
                  "e.episode_number <= t.episode_number))))",
                  kMainFileJoin));
  auto tag = Db().Exec(ctx, sql, {user_id, show_id, episode_id});
  if (!tag) return std::unexpected(tag.error());
  // The target passes its own <= test and the left join keeps it even without a file, so a valid
  // call touches at least one row, counting rows that were already marked and are updated again.
  if (tag->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

// Unlike SetMovieWatched with false, this leaves a completed row in place; nothing to clear is a
// success.
base::Status Progress::ClearMovieProgress(const base::Context& ctx, std::string_view raw_user_id,
                                          std::string_view raw_movie_id) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string movie_id = NormalID(raw_movie_id);
  return Run(ctx,
             "delete from watch_progress where user_id = $1 and movie_id = $2 and not completed",
             {user_id, movie_id});
}

base::Status Progress::ClearEpisodeProgress(const base::Context& ctx, std::string_view raw_user_id,
                                            std::string_view raw_episode_id) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string episode_id = NormalID(raw_episode_id);
  return Run(ctx,
             "delete from watch_progress where user_id = $1 and episode_id = $2 and "
             "not completed",
             {user_id, episode_id});
}

base::Status Progress::ClearShowProgress(const base::Context& ctx, std::string_view raw_user_id,
                                         std::string_view raw_show_id) {
  const std::string user_id = NormalID(raw_user_id);
  const std::string show_id = NormalID(raw_show_id);
  return Run(ctx,
             "delete from watch_progress where user_id = $1 and episode_id in "
             "(select id from episodes where show_id = $2) and not completed",
             {user_id, show_id});
}

// nlohmann finds these by argument-dependent lookup, so they must stay in the namespace of
// WatchProgress.
void to_json(nlohmann::json& j, const WatchProgress& v) { ProgressJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const WatchProgress& v) { ProgressJSON(j, v); }

}  // namespace kavrin::store
