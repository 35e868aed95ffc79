// Job candidates.
#include "kavrin/data/store/candidates.h"

#include <fmt/format.h>

#include <algorithm>

#include "database/db/db.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// A usable file `f`; $1 is the list of excluded libraries.
constexpr std::string_view kUsable =
    "f.retired_at is null and f.probe is not null and not (f.library_id = any($1::text[]))";

// The display title of file `f`, with its film `m`, episode `e` and series `sh` joined by
// kTitleJoins.
constexpr std::string_view kFileTitle =
    "coalesce(m.title || coalesce(' (' || m.year::text || ')', ''), sh.title || ' · S' || "
    "lpad(e.season_number::text, 2, '0') || 'E' || lpad(e.episode_number::text, 2, '0') || ' ' "
    "|| e.title, regexp_replace(f.path, '^.*/', ''))";
// The left joins keep a file that has neither film nor episode, so its row still comes back and
// kFileTitle falls through to the file name. In SQL `||` gives null when any part is null, which
// moves coalesce on to its next choice. A query using this must call its file `f` and leave `m`,
// `e` and `sh` free.
constexpr std::string_view kTitleJoins =
    "left join movies m on m.id = f.movie_id left join episodes e on e.id = f.episode_id left "
    "join shows sh on sh.id = e.show_id";

// Derived media of file `d` that holds: made, found to be impossible, failed within a week or
// asked for within three days.
constexpr std::string_view kClipHolds =
    "(d.status in ('ready', 'none') or (d.status = 'failed' and d.updated_at > now() - interval "
    "'7 days') or d.requested_at > now() - interval '3 days')";

// An outcome `js` that no longer holds: none, older than version `version`, or failed more than
// a day ago.
std::string Outdated(std::string_view version) {
  // The caller's query must left join job_state as `js`, since a null js.target is how a missing
  // outcome shows. `version` is SQL text, here a placeholder. With version 4 wanted, a row at 3 is
  // outdated whatever its status, while a row at 4 that failed five hours ago still holds.
  return fmt::format(
      "(js.target is null or js.version < {} or (js.status = 'failed' and js.updated_at < now() "
      "- interval '1 day'))",
      version);
}

// A job of one of the kinds (SQL expressions) on the target that keeps the pair from being
// offered: active, skipped, or canceled within a day.
std::string Blocking(std::string_view kinds, std::string_view target) {
  // Both arguments go into the text as SQL, so a literal kind brings its own quotes and a
  // placeholder such as $2 works too. A job canceled 23 hours ago blocks and one canceled 25 hours
  // ago does not. Jobs in other states never block here; what they left behind is judged by the
  // outcome tests of each query.
  return fmt::format(
      "exists (select 1 from jobs j where j.kind in ({}) and j.target = {} and (j.status in "
      "('queued', 'running', 'skipped') or (j.status = 'canceled' and j.finished_at > now() - "
      "interval '24 hours')))",
      kinds, target);
}

// A farm task of the kind already on the target.
std::string FarmTask(std::string_view kind, std::string_view target) {
  // Any row for the pair counts, as no state or age is looked at, so the target stays out until
  // the row is gone.
  return fmt::format("exists (select 1 from marker_tasks mt where mt.kind = {} and mt.target = {})",
                     kind, target);
}

// Eligible seasons with their episodes that have usable files and their smallest library.
constexpr std::string_view kEligibleSeasons =
    "eligible as (select s.id, s.id::text as sid, s.show_id, s.season_number, count(distinct "
    "f.episode_id) as "
    "episodes, min(f.library_id) as library_id from seasons s join episodes e on e.season_id = "
    "s.id join media_files f on f.episode_id = e.id where {usable} and f.kind = 'episode' and "
    "s.season_number > 0 group by s.id, s.show_id, s.season_number having count(distinct "
    "f.episode_id) >= 2)";

std::string Eligible() {
  // The text carries the $1 of kUsable with it, so every query built on it must pass the excluded
  // libraries first. Episodes are counted as distinct, so a season with two files of one episode
  // counts 1 and is left out, while one file each of two episodes counts 2 and is in.
  return fmt::format(fmt::runtime(kEligibleSeasons), fmt::arg("usable", kUsable));
}

// One film file per film, the largest, that has no `table` row that holds and no blocking job
// of `kind`; $2 is the limit and, when `among`, $3 the films read.
std::string MovieClipQuery(std::string_view table, std::string_view kind, bool among) {
  // The pick is one file, but holds and jobs are looked up over the film's other files too, so a
  // larger file that arrives later does not bring a second clip. Holds count on live files only,
  // jobs on retired ones as well. False sorts before true, which puts stale picks last. The fourth
  // column, `film`, is the key RunCarried keeps. `table` and `kind` become part of the SQL text,
  // so they must be fixed names.
  return fmt::format(
      "with pick as (select distinct on (f.movie_id) f.id, f.movie_id, f.created_at from "
      "media_files f where {usable} and f.kind = 'movie' and f.movie_id is not null{among} order "
      "by f.movie_id, f.size_bytes desc, f.id) select f.id::text as target, f.library_id, {title} "
      "as title, p.movie_id::text as film from pick p join media_files f on f.id = p.id {joins} "
      "where not exists (select 1 from media_files g join {table} d on d.file_id = g.id where "
      "g.movie_id = p.movie_id and g.retired_at is null and {holds}) and not exists (select 1 "
      "from media_files g where g.movie_id = p.movie_id and {blocking}) order by exists (select "
      "1 from {table} st where st.file_id = p.id and st.status = 'stale'), p.created_at desc, "
      "f.id limit $2",
      fmt::arg("usable", kUsable), fmt::arg("title", kFileTitle), fmt::arg("joins", kTitleJoins),
      fmt::arg("table", table), fmt::arg("holds", kClipHolds),
      fmt::arg("among", among ? " and f.movie_id = any($3::uuid[])" : ""),
      fmt::arg("blocking", Blocking(fmt::format("'{}'", kind), "g.id::text")));
}

// The rows a pass asks for at least: a pass that gets this many cannot tell whether it saw every
// candidate, and the next pass reads everything.
constexpr int64_t kCarriedRows = 5000;

// Whether the text is an id in the form both engines store (a job's target may be anything).
bool StoredID(std::string_view id) {
  // These ids end up in arrays cast to uuid[], where a single malformed text would fail the whole
  // statement. A season's credits target, "season:" and a 36 character id, is 43 long and stops
  // here.
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // The dashes split the 32 hex digits into groups of 8, 4, 4, 4 and 12. Capital letters are
    // refused below, so the caller passes the id through NormalID first.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string internal::FilmClipsSQL(std::string_view table, std::string_view kind, bool among) {
  return MovieClipQuery(table, kind, among);
}

base::Result<std::vector<JobCandidate>> Candidates::Run(const base::Context& ctx,
                                                        std::string_view sql,
                                                        const db::Args& args) {
  // Columns are taken by name, so a query may select more than these three: the film and credit
  // queries add a key column that only RunCarried reads. A query run here must name its columns
  // target, library_id and title.
  return Collect<JobCandidate>(ctx, Db(), sql, args, [](const RowView& row, JobCandidate* c) {
    if (auto st = row.Get("target", &c->target); !st) return st;
    if (auto st = row.Get("library_id", &c->library_id); !st) return st;
    return row.Get("title", &c->title);
  });
}

base::Result<std::vector<std::string>> Candidates::EndedJobFiles(const base::Context& ctx,
                                                                 std::string_view kind,
                                                                 base::Time since, base::Time now) {
  // The second arm finds jobs whose 24 hours in Blocking ran out without any row being written.
  // With since at 12:00 and now at 12:06, it takes the jobs canceled from 12:00 to 12:06 the day
  // before. Its 24 hours must stay equal to the interval in Blocking.
  auto targets = ScanAll<std::string>(
      ctx, Db(),
      "select target from jobs where kind = $1 and finished_at >= $2 union select target from "
      "jobs where kind = $1 and status = 'canceled' and finished_at >= $3 and finished_at <= $4",
      {kind, since, since - std::chrono::hours(24), now - std::chrono::hours(24)},
      [](std::string& v) { return db::Dests{&v}; });
  if (!targets) return targets;
  std::vector<std::string> ids;
  for (const std::string& t : *targets) {
    // Targets that are not ids are dropped without an error, since they cannot name a media file.
    if (std::string id = NormalID(t); StoredID(id)) ids.push_back(std::move(id));
  }
  return ids;
}

base::Result<std::vector<std::string>> Candidates::ChangedFilms(const base::Context& ctx,
                                                                std::string_view table,
                                                                std::string_view kind,
                                                                base::Time since, base::Time now) {
  using std::chrono::hours;
  // Each arm reads one indexed time: files written, clip rows written or asked for, and the
  // holds that ran out meanwhile (a failure's week, a request's three days).
  const std::string sql = fmt::format(
      "select f.movie_id::text from media_files f where f.updated_at >= $1 and f.movie_id is not "
      "null union select f.movie_id::text from {0} d join media_files f on f.id = d.file_id "
      "where d.updated_at >= $1 and f.movie_id is not null union select f.movie_id::text from {0} "
      "d join media_files f on f.id = d.file_id where d.requested_at >= $1 and f.movie_id is not "
      "null union select f.movie_id::text from {0} d join media_files f on f.id = d.file_id "
      "where d.updated_at >= $2 and d.updated_at <= $3 and d.status = 'failed' and f.movie_id is "
      "not null union select f.movie_id::text from {0} d join media_files f on f.id = d.file_id "
      "where d.requested_at >= $4 and d.requested_at <= $5 and f.movie_id is not null",
      table);
  // $2 to $5 are two windows shifted back by the holds in kClipHolds, and the 7 and 3 days must
  // match the intervals there. With since at 12:00 and now at 12:06 on the 10th, a clip that
  // failed on the 3rd at 12:03 brings its film back, as does a request made on the 7th at 12:03.
  auto films = ScanAll<std::string>(ctx, Db(), sql,
                                    {since, since - hours(24 * 7), now - hours(24 * 7),
                                     since - hours(24 * 3), now - hours(24 * 3)},
                                    [](std::string& v) { return db::Dests{&v}; });
  if (!films) return films;
  auto ended = EndedJobFiles(ctx, kind, since, now);
  if (!ended) return ended;
  if (!ended->empty()) {
    // Jobs name files while the carry is keyed by film, so the files are turned into their films.
    // Retired files are not filtered out, because a job on one of them blocks the film in
    // MovieClipQuery too.
    auto of_jobs = ScanAll<std::string>(
        ctx, Db(),
        "select distinct movie_id::text from media_files where id = any($1::uuid[]) and "
        "movie_id is not null",
        {db::Value(*ended)}, [](std::string& v) { return db::Dests{&v}; });
    if (!of_jobs) return of_jobs;
    // A film may now be listed twice; RunCarried sorts the keys and removes repeats.
    films->insert(films->end(), of_jobs->begin(), of_jobs->end());
  }
  return films;
}

base::Result<std::vector<std::string>> Candidates::ChangedCreditFiles(const base::Context& ctx,
                                                                      base::Time since,
                                                                      base::Time now) {
  // The file rows written, the sheets and credits recorded, and the failed credits whose day ran
  // out; job_state's targets are file ids for these kinds.
  auto files = ScanAll<std::string>(
      ctx, Db(),
      "select f.id::text from media_files f where f.updated_at >= $1 and f.kind = 'movie' union "
      "select target from job_state where updated_at >= $1 and kind in ('thumbnails', "
      "'credits') union select target from job_state where updated_at >= $2 and updated_at <= "
      "$3 and kind = 'credits' and status = 'failed'",
      {since, since - std::chrono::hours(24), now - std::chrono::hours(24)},
      [](std::string& v) { return db::Dests{&v}; });
  if (!files) return files;
  auto ended = EndedJobFiles(ctx, "credits", since, now);
  if (!ended) return ended;
  files->insert(files->end(), ended->begin(), ended->end());
  // Seasons share the kind 'credits', with targets that begin with "season:", so both job_state
  // and jobs can yield texts that are no file id. They must go before the list is bound as uuid[].
  std::erase_if(*files, [](const std::string& id) { return !StoredID(NormalID(id)); });
  for (std::string& id : *files) id = NormalID(id);
  return files;
}

base::Result<std::vector<JobCandidate>> Candidates::RunCarried(
    const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit, Carry* carry,
    const std::function<std::string(bool among)>& sql,
    const std::function<db::Args(int64_t limit)>& args, const ChangedFunc& changed) {
  // The carry is emptied before anything can fail. On each error return below it stays with
  // `known` false, so the next pass reads everything instead of trusting half a result.
  Carry was = std::move(*carry);
  *carry = Carry{};
  // The clock is the database's, as the times it is compared with are in the rows, and it is read
  // before the candidates. A write that lands while the query runs is then stamped late enough for
  // the next pass to find it.
  base::Time now;
  if (auto st = Db().QueryRow(ctx, "select now()", {})->Scan({&now}); !st) {
    return std::unexpected(st.error());
  }
  // Asking for more than the caller wants is what lets a pass know all candidates. With limit 20
  // and 300 candidates, 5000 are asked for, 300 come back, all 300 keys are kept and 20 candidates
  // are returned.
  const int64_t want = std::max(limit, kCarriedRows);
  // The lists of excluded libraries are compared element by element, so the same libraries in
  // another order also cause a full read.
  const bool carried = was.known && was.excluded == excluded && now - was.full_at < kFullPassEvery;
  std::vector<std::string> keys;
  if (carried) {
    auto found = changed(was.since, now);
    if (!found) return std::unexpected(found.error());
    // Films offered last time are read again even if nothing about them changed, since they may
    // still be waiting and would not be among the changed ones. A key that no longer qualifies
    // does no harm: the query applies all its conditions again.
    keys = std::move(was.keys);
    keys.insert(keys.end(), found->begin(), found->end());
    // std::unique only removes neighbours that are equal, so the sort has to come first.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  std::vector<JobCandidate> out;
  std::vector<std::string> offered;
  // Nothing offered and nothing changed: nothing to offer.
  if (!carried || !keys.empty()) {
    db::Args a = args(want);
    // The keys go last because the query numbers them after its other parameters: $3 for film
    // clips, $5 for credits. A query built with `among` false has no such placeholder, so nothing
    // is added then.
    if (carried) a.push_back(db::Value(keys));
    auto rows = Db().Query(ctx, sql(carried), a);
    if (!rows) return std::unexpected(rows.error());
    while ((*rows)->Next()) {
      JobCandidate c;
      std::string key;
      // Values are taken by position here, so a carried query must select target, library, title
      // and key in exactly this order.
      if (auto st = (*rows)->Scan({&c.target, &c.library_id, &c.title, &key}); !st) {
        (*rows)->Close();
        return std::unexpected(st.error());
      }
      out.push_back(std::move(c));
      offered.push_back(std::move(key));
    }
    // Next also returns false when reading breaks off. Without this check a cut list would pass
    // for a complete one, and the candidates after the break would be forgotten until the next
    // full read.
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
  }
  // Exactly `want` rows may mean that more exist, so only a smaller number counts as complete.
  // When the query was skipped the count is 0 and the empty list of keys is complete.
  carry->known = static_cast<int64_t>(out.size()) < want;
  // After a pass at 12:10:00 this is 12:09:00, so a row stamped 12:09:40 but committed at 12:10:05
  // is still picked up by the next pass.
  carry->since = now - kCarryMargin;
  // A carried pass keeps the old time. Were it set to now each time, frequent passes would put off
  // the full read forever.
  carry->full_at = carried ? was.full_at : now;
  carry->excluded = excluded;
  // All rows read are remembered, including those cut from the answer below; otherwise a candidate
  // beyond the limit would vanish until it changed or everything was read again.
  carry->keys = std::move(offered);
  if (static_cast<int64_t>(out.size()) > limit) {
    out.resize(static_cast<size_t>(std::max<int64_t>(limit, 0)));
  }
  return out;
}

base::Result<std::vector<JobCandidate>> Candidates::FilmClips(
    const base::Context& ctx, std::string_view table, std::string_view kind,
    const std::vector<std::string>& excluded, int64_t limit, Carry* carry) {
  // Without a carry the caller's own limit goes to the database, and no key parameter is needed.
  if (!carry) return Run(ctx, MovieClipQuery(table, kind, false), {db::Value(excluded), limit});
  return RunCarried(
      ctx, excluded, limit, carry, [&](bool among) { return MovieClipQuery(table, kind, among); },
      [&](int64_t want) {
        return db::Args{db::Value(excluded), want};
      },
      [&](base::Time since, base::Time now) { return ChangedFilms(ctx, table, kind, since, now); });
}

base::Result<std::vector<JobCandidate>> Candidates::PreviewCandidates(
    const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit,
    Carry* carry) {
  return FilmClips(ctx, "previews", "preview", excluded, limit, carry);
}

base::Result<std::vector<JobCandidate>> Candidates::ClipCandidates(
    const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit,
    Carry* carry) {
  auto movies = FilmClips(ctx, "hover_clips", "clip", excluded, limit, carry);
  if (!movies) return movies;
  // Films have first claim on the limit: with limit 10 and 7 films, 3 places are left for series,
  // and while films fill the limit no series is offered.
  const int64_t rest = limit - static_cast<int64_t>(movies->size());
  if (rest <= 0) return movies;
  // Per series the largest file of its first regular episode, specials only when it has nothing
  // else; the series is done when any of its episodes has the series' clip or a clip job.
  static const std::string kShows = fmt::format(
      "with pick as (select distinct on (e.show_id) f.id, e.show_id, f.created_at from "
      "media_files f join episodes e on e.id = f.episode_id where {usable} and f.kind = "
      "'episode' order by e.show_id, (e.season_number = 0), e.season_number, e.episode_number, "
      "f.size_bytes desc, f.id) select f.id::text as target, f.library_id, {title} as title from "
      "pick p join media_files f on f.id = p.id {joins} where not exists (select 1 from episodes "
      "e2 join media_files g on g.episode_id = e2.id join hover_clips d on d.file_id = g.id where "
      "e2.show_id = p.show_id and g.retired_at is null and not d.episode and {holds}) and not "
      "exists (select 1 from episodes e2 join media_files g on g.episode_id = e2.id where "
      "e2.show_id = p.show_id and {blocking}) and not {own} order by exists (select 1 from "
      "hover_clips st where st.file_id = p.id and st.status = 'stale'), p.created_at desc, f.id "
      "limit $2",
      fmt::arg("usable", kUsable), fmt::arg("title", kFileTitle), fmt::arg("joins", kTitleJoins),
      fmt::arg("holds", kClipHolds), fmt::arg("blocking", Blocking("'clip'", "g.id::text")),
      fmt::arg("own", Blocking("'episode-clip'", "f.id::text")));
  // Series are read in full each time, as the carry covers films only. An episode's own clip
  // (d.episode) does not count as the series' clip. A 'clip' job on any episode keeps the series
  // out, but an 'episode-clip' job does so only when it is on the picked file itself.
  auto shows = Run(ctx, kShows, {db::Value(excluded), rest});
  if (!shows) return shows;
  movies->insert(movies->end(), shows->begin(), shows->end());
  return movies;
}

base::Result<std::vector<JobCandidate>> Candidates::EpisodeClipCandidates(
    const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit) {
  // A series is active while someone has progress on one of its episodes or listed it; its
  // moment is the latest progress, else the latest listing, and its season the one of that
  // progress.
  static const std::string kSQL = fmt::format(
      "with watched as (select distinct on (e.show_id) e.show_id, e.season_number, w.updated_at "
      "from watch_progress w join episodes e on e.id = w.episode_id order by e.show_id, "
      "w.updated_at desc), listed as (select item_id as show_id, max(added_at) as added_at from "
      "watchlist where item_kind = 'show' group by item_id), active as (select s.id as show_id, "
      "coalesce(wd.updated_at, l.added_at) as moment, wd.season_number as season from shows s "
      "left join watched wd on wd.show_id = s.id left join listed l on l.show_id = s.id where "
      "wd.show_id is not null or l.show_id is not null), pick as (select distinct on "
      "(f.episode_id) f.id, f.episode_id, e.show_id, e.season_number, e.episode_number from "
      "media_files f join episodes e on e.id = f.episode_id where {usable} and f.kind = 'episode' "
      "order by f.episode_id, f.size_bytes desc, f.id) select f.id::text as target, "
      "f.library_id, {title} as title from pick p join active a on a.show_id = p.show_id join "
      "media_files f on f.id = p.id {joins} where not exists (select 1 from media_files g join "
      "hover_clips d on d.file_id = g.id where g.episode_id = p.episode_id and g.retired_at is "
      "null and (not d.episode or {holds})) and not exists (select 1 from media_files g where "
      "g.episode_id = p.episode_id and {blocking}) order by a.moment desc, a.show_id, case when "
      "p.season_number = 0 then 2 when a.season is null or p.season_number >= a.season then 0 "
      "else 1 end, p.season_number, p.episode_number limit $2",
      fmt::arg("usable", kUsable), fmt::arg("title", kFileTitle), fmt::arg("joins", kTitleJoins),
      fmt::arg("holds", kClipHolds),
      fmt::arg("blocking", Blocking("'clip', 'episode-clip'", "g.id::text")));
  // For a series being watched in season 3 the order is 3, 4, 5, then 1, 2, then specials. One
  // that was only listed has no season, so its regular seasons run from the first. A series clip
  // on any live file of an episode rules the episode out whatever its status, while an episode's
  // own clip does so only as long as it holds.
  return Run(ctx, kSQL, {db::Value(excluded), limit});
}

base::Result<std::vector<JobCandidate>> Candidates::FileJobCandidates(
    const base::Context& ctx, std::string_view kind, int64_t version,
    const std::vector<std::string>& excluded, bool movies_only, int64_t limit) {
  static const std::string kSQL = fmt::format(
      "select f.id::text as target, f.library_id, {title} as title from media_files f {joins} "
      "left join job_state js on js.kind = $2 and js.target = f.id::text where {usable} and "
      "(f.kind = 'movie' or (not $4 and f.kind = 'episode')) and {outdated} and not {blocking} "
      "order by f.kind <> 'movie', f.created_at desc, f.id limit $5",
      fmt::arg("usable", kUsable), fmt::arg("title", kFileTitle), fmt::arg("joins", kTitleJoins),
      fmt::arg("outdated", Outdated("$3")), fmt::arg("blocking", Blocking("$2", "f.id::text")));
  // The kind is a parameter in both the outcome join and the job test, so one text, built once,
  // serves every kind. The values must keep the order $1 to $5. Films come first because `f.kind
  // <> 'movie'` is false for them and false sorts first.
  return Run(ctx, kSQL, {db::Value(excluded), kind, version, movies_only, limit});
}

base::Result<std::vector<JobCandidate>> Candidates::MovieCreditCandidates(
    const base::Context& ctx, int64_t credits_version, int64_t thumbnails_version,
    const std::vector<std::string>& excluded, int64_t limit, Carry* carry) {
  // Credits are found on the sheet: a sheet made again since calls for them again.
  const auto sql = [](bool among) {
    // The sheet is an inner join, so a file without a ready one is not offered at all. Credits at
    // the current version are due again if the sheet is newer: credits from Monday with a sheet
    // from Tuesday are offered, and so are credits that failed an hour before the sheet was made,
    // without waiting out their day.
    return fmt::format(
        "select f.id::text as target, f.library_id, {title} as title, f.id::text as file from "
        "media_files f join job_state th on th.kind = 'thumbnails' and th.target = f.id::text "
        "and th.status = 'ready' and th.version >= $3 {joins} left join job_state js on js.kind "
        "= 'credits' and js.target = f.id::text where {usable} and f.kind = 'movie'{among} and "
        "({outdated} or js.updated_at < th.updated_at) and not {blocking} and not {task} order "
        "by f.created_at desc, f.id limit $4",
        fmt::arg("usable", kUsable), fmt::arg("title", kFileTitle), fmt::arg("joins", kTitleJoins),
        fmt::arg("outdated", Outdated("$2")),
        fmt::arg("among", among ? " and f.id = any($5::uuid[])" : ""),
        fmt::arg("blocking", Blocking("'credits'", "f.id::text")),
        fmt::arg("task", FarmTask("'credits'", "f.id::text")));
  };
  // The same parameters serve both ways of running: n is the caller's limit in a plain run and
  // RunCarried's larger number in a carried one, which then adds the keys as $5.
  const auto args = [&](int64_t n) {
    return db::Args{db::Value(excluded), credits_version, thumbnails_version, n};
  };
  if (!carry) {
    static const std::string kSQL = sql(false);
    return Run(ctx, kSQL, args(limit));
  }
  // Neither version is part of the carry, so a raised version shows up as no changed row and would
  // be noticed only at the next full read.
  return RunCarried(ctx, excluded, limit, carry, sql, args, [&](base::Time since, base::Time now) {
    return ChangedCreditFiles(ctx, since, now);
  });
}

base::Result<std::vector<JobCandidate>> Candidates::SeasonCreditCandidates(
    const base::Context& ctx, int64_t version, const std::vector<std::string>& excluded,
    int64_t limit) {
  // The prefix keeps season targets apart from file targets, as both are stored under the kind
  // 'credits'. It must be spelled alike in the result, the outcome join, the job test and the task
  // test. Credits ready for 8 items are due again once the season has 10 episodes with usable
  // files.
  static const std::string kSQL = fmt::format(
      "with {eligible} select 'season:' || el.sid as target, el.library_id, sh.title || ' "
      "· Season ' || el.season_number::text as title from eligible el join shows sh on sh.id = "
      "el.show_id left join job_state js on js.kind = 'credits' and js.target = 'season:' || "
      "el.sid where ({outdated} or (js.status = 'ready' and js.items < el.episodes)) and not "
      "{blocking} and not {task} order by sh.sort_title, el.season_number, el.id limit $3",
      fmt::arg("eligible", Eligible()), fmt::arg("outdated", Outdated("$2")),
      fmt::arg("blocking", Blocking("'credits'", "'season:' || el.sid")),
      fmt::arg("task", FarmTask("'credits'", "'season:' || el.sid")));
  return Run(ctx, kSQL, {db::Value(excluded), version, limit});
}

base::Result<std::vector<JobCandidate>> Candidates::IntroCandidates(
    const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit) {
  // State comes from intro_runs, not job_state, so there is no version to compare, and the target
  // is the bare season id. The job test applies on top of the run's state: a run building for
  // three hours is offered only if no queued or running job still holds the season.
  static const std::string kSQL = fmt::format(
      "with {eligible} select el.sid as target, el.library_id, sh.title || ' · Season ' || "
      "el.season_number::text as title from eligible el join shows sh on sh.id = el.show_id left "
      "join intro_runs r on r.season_id = el.id where (r.season_id is null or r.status = "
      "'requested' or (r.status = 'building' and r.updated_at < now() - interval '2 hours') or "
      "(r.status = 'failed' and r.updated_at < now() - interval '1 day') or (r.status = 'ready' "
      "and r.files < el.episodes)) and not {blocking} and not {task} order by sh.sort_title, "
      "el.season_number, el.id limit $2",
      fmt::arg("eligible", Eligible()), fmt::arg("blocking", Blocking("'intros'", "el.sid")),
      fmt::arg("task", FarmTask("'intros'", "el.sid")));
  return Run(ctx, kSQL, {db::Value(excluded), limit});
}

base::Result<JobCandidate> Candidates::FileJobCandidate(const base::Context& ctx,
                                                        std::string_view file_id) {
  // Neither kUsable nor a job test is applied, so a retired or unprobed file is found as well.
  static const std::string kSQL =
      fmt::format("select f.id::text, f.library_id, {} from media_files f {} where f.id = $1",
                  kFileTitle, kTitleJoins);
  JobCandidate c;
  auto st =
      Db().QueryRow(ctx, kSQL, {NormalID(file_id)})->Scan({&c.target, &c.library_id, &c.title});
  if (!st) {
    // An id that cannot be read as one gets the same answer as an id that matches nothing, so
    // callers have a single case for a missing file.
    if (IsBadID(st.error())) return std::unexpected(base::Error(db::ErrNoRows));
    return std::unexpected(st.error());
  }
  return c;
}

base::Result<SeasonLibraryTitle> Candidates::SeasonLibrary(const base::Context& ctx,
                                                           std::string_view season_id) {
  SeasonLibraryTitle out;
  // The library comes from a subquery, so a season without live files still gives its row, with a
  // null that leaves library_id empty. Unlike in kEligibleSeasons, unprobed files and those of any
  // library count, and season 0 is found too.
  auto st = Db().QueryRow(ctx,
                          "select (select min(f.library_id) from episodes e join media_files f "
                          "on f.episode_id = e.id where e.season_id = s.id and f.retired_at is "
                          "null), sh.title || ' · Season ' || s.season_number::text from seasons "
                          "s join shows sh on sh.id = s.show_id where s.id = $1",
                          {NormalID(season_id)})
                ->Scan({&out.library_id, &out.title});
  if (!st) {
    if (IsBadID(st.error())) return std::unexpected(base::Error(db::ErrNoRows));
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace kavrin::store
