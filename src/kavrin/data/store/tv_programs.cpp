/*
 * Stores and queries the programme guide, and writes its rows as JSON. The SELECTs for full
 * programmes share one column list and go through Programs, which fills each TVProgram by
 * position; Program narrows that result to its first row. Title lookups compare a key computed in
 * SQL with one made by TitleKey, so the two rules must agree. ReplaceTVPrograms is the one writer
 * of new programmes and also updates tv_channels, whose enabled flag then filters some of the
 * reads.
 */
#include "kavrin/data/store/tv_programs.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "database/db/db.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// This order is shared by three places: the pointers in ProgramDests, the $1 to $16 values of the
// upsert, and kPColumns. A column added here has to be added at the same position in each of them.
constexpr std::string_view kColumns =
    "channel, start_at, end_at, station_id, title, episode_title, description, season, episode, "
    "program_id, series_id, rating, genres, tags, image, original_year";

// The same columns of the table aliased p.
constexpr std::string_view kPColumns =
    "p.channel, p.start_at, p.end_at, p.station_id, p.title, p.episode_title, p.description, "
    "p.season, p.episode, p.program_id, p.series_id, p.rating, p.genres, p.tags, p.image, "
    "p.original_year";

// The SQL twin of TitleKey. A change to one without the other would make lookups by key miss their
// rows.
constexpr std::string_view kTitleKeyOfTitle = "regexp_replace(lower(title), '[^a-z0-9]+', '', 'g')";

// Channels shown in the guide: enabled ones and those the tuner list does not know.
constexpr std::string_view kShownChannel =
    "not exists (select 1 from tv_channels c where c.number = p.channel and not c.enabled)";

db::Dests ProgramDests(TVProgram& p) {
  return {&p.channel,     &p.start,  &p.end,     &p.station_id, &p.title,     &p.episode_title,
          &p.description, &p.season, &p.episode, &p.program_id, &p.series_id, &p.rating,
          &p.genres,      &p.tags,   &p.image,   &p.year};
}

std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// A template so that both JSON types share one writer. In ordered_json the order of the
// assignments is the order of the keys in the output. Genres and tags are written even when empty,
// while absent optional values leave no key.
template <typename J>
void ProgramJSON(J& j, const TVProgram& v) {
  j = J::object();
  j["channel"] = v.channel;
  j["start"] = base::FormatRFC3339(v.start);
  j["end"] = base::FormatRFC3339(v.end);
  j["title"] = v.title;
  if (v.episode_title) j["episode_title"] = *v.episode_title;
  if (v.description) j["description"] = *v.description;
  if (v.season) j["season"] = *v.season;
  if (v.episode) j["episode"] = *v.episode;
  if (v.program_id) j["program_id"] = *v.program_id;
  if (v.series_id) j["series_id"] = *v.series_id;
  if (v.rating) j["rating"] = *v.rating;
  j["genres"] = v.genres;
  j["tags"] = v.tags;
  if (v.image) j["image"] = *v.image;
  if (v.year) j["year"] = *v.year;
}

template <typename J>
void CoverageJSON(J& j, const GuideCoverage& v) {
  j = J::object();
  j["programs"] = v.programs;
  j["channels"] = v.channels;
  // Both times are absent when no programme was counted, and then their keys are left out.
  if (v.from) j["from"] = base::FormatRFC3339(*v.from);
  if (v.until) j["until"] = base::FormatRFC3339(*v.until);
}

}  // namespace

void to_json(nlohmann::json& j, const TVProgram& v) { ProgramJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const TVProgram& v) { ProgramJSON(j, v); }
void to_json(nlohmann::json& j, const GuideCoverage& v) { CoverageJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const GuideCoverage& v) { CoverageJSON(j, v); }

// Works byte by byte and keeps only ASCII letters and digits: "The Office (US)" becomes
// "theofficeus". Bytes of accented letters are dropped, and a title without any such letter or
// digit gives an empty key.
std::string TitleKey(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// Collects all the statements first and opens the transaction last. The order in the batch
// matters: the delete has to come before the upserts, or it would remove the new programmes that
// start in the window.
base::Status TVPrograms::ReplaceTVPrograms(const base::Context& ctx, base::Time from, base::Time to,
                                           const std::vector<TVStation>& stations,
                                           const std::vector<TVProgram>& programs) {
  db::Batch batch;
  std::vector<std::string> numbers;
  numbers.reserve(stations.size());
  for (const TVStation& s : stations) {
    batch.Queue(
        "update tv_channels set station_id = $2, call_sign = $3, affiliate = $4, logo_url = $5, "
        "updated_at = now() where number = $1",
        {s.number, s.station_id, NullIfEmpty(s.call_sign), NullIfEmpty(s.affiliate),
         NullIfEmpty(s.logo_url)});
    numbers.push_back(s.number);
  }
  // Without stations nothing is deleted, but the given programmes are still upserted.
  if (!numbers.empty()) {
    batch.Queue(
        "delete from tv_programs where channel = any($1::text[]) and start_at >= $2 and "
        "start_at < $3",
        {numbers, from, to});
  }
  // The delete leaves rows that start outside the window, so an insert can still meet one. For a
  // window from 20:00, a stored programme that started at 19:30 stays, and a new copy of it
  // overwrites that row. Two programmes in the list with the same channel and start end as the
  // later one.
  const std::string upsert = std::string("insert into tv_programs (") + std::string(kColumns) +
                             ") values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
                             "$13::text[], $14::text[], $15, $16) on conflict (channel, start_at) "
                             "do update set end_at = excluded.end_at, station_id = "
                             "excluded.station_id, title = excluded.title, episode_title = "
                             "excluded.episode_title, description = excluded.description, season "
                             "= excluded.season, episode = excluded.episode, program_id = "
                             "excluded.program_id, series_id = excluded.series_id, rating = "
                             "excluded.rating, genres = excluded.genres, tags = excluded.tags, "
                             "image = excluded.image, original_year = excluded.original_year";
  for (const TVProgram& p : programs) {
    batch.Queue(upsert, {p.channel, p.start, p.end, p.station_id, p.title, p.episode_title,
                         p.description, p.season, p.episode, p.program_id, p.series_id, p.rating,
                         p.genres, p.tags, p.image, p.year});
  }
  // With neither stations nor programmes there is nothing to send, so no transaction is opened.
  if (batch.Len() == 0) return base::Ok();
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  base::Status st = (*tx)->SendBatch(ctx, batch)->Close();
  // The rollback runs on a background context, so it does not depend on ctx, whose cancellation
  // may be what made the batch fail. The batch error is returned and the rollback's own result is
  // dropped.
  if (!st) {
    (void)(*tx)->Rollback(base::Context::Background());
    return st;
  }
  return (*tx)->Commit(ctx);
}

base::Result<int64_t> TVPrograms::PruneTVPrograms(const base::Context& ctx, base::Time before) {
  // The comparison is strict: a programme that ends exactly at the given time is kept.
  auto r = Db().Exec(ctx, "delete from tv_programs where end_at < $1", {before});
  if (!r) return std::unexpected(r.error());
  return r->RowsAffected();
}

base::Result<std::vector<TVProgram>> TVPrograms::Programs(const base::Context& ctx,
                                                          std::string_view sql,
                                                          const db::Args& args) {
  return ScanAll<TVProgram>(ctx, Db(), sql, args, [](TVProgram& p) { return ProgramDests(p); });
}

// Extra rows are dropped without an error, so the order by of the query decides which programme is
// returned. No row gives an empty optional, which differs from a failed query.
base::Result<std::optional<TVProgram>> TVPrograms::Program(const base::Context& ctx,
                                                           std::string_view sql,
                                                           const db::Args& args) {
  auto rows = Programs(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

base::Result<std::vector<TVProgram>> TVPrograms::GuidePrograms(
    const base::Context& ctx, const std::vector<std::string>& channels, base::Time from,
    base::Time to) {
  // Both comparisons are strict, so programmes that only touch the window are left out. For 20:00
  // to 21:00, one from 19:30 to 20:00 and one starting at 21:00 are excluded, while one from 20:30
  // to 21:30 is included.
  return Programs(ctx,
                  std::string("select ") + std::string(kColumns) +
                      " from tv_programs where channel = any($1::text[]) and end_at > $2 and "
                      "start_at < $3 order by channel, start_at",
                  {channels, from, to});
}

base::Result<std::vector<TVCategorySource>> TVPrograms::GuideCategorySources(
    const base::Context& ctx, base::Time from, base::Time to) {
  return ScanAll<TVCategorySource>(
      ctx, Db(),
      std::string("select p.channel, p.program_id, p.genres from tv_programs p where p.end_at > "
                  "$1 and p.start_at < $2 and ") +
          std::string(kShownChannel) + " order by p.channel, p.start_at",
      {from, to}, [](TVCategorySource& s) {
        return db::Dests{&s.channel, &s.program_id, &s.genres};
      });
}

base::Result<GuideCoverage> TVPrograms::Coverage(const base::Context& ctx, base::Time moment) {
  GuideCoverage c;
  // An aggregate without group by gives one row even when nothing matches: the counts are then 0
  // and min and max are null, which is why both times are optional. A programme on air counts with
  // its real start, so the first time can lie before the moment.
  auto st = Db().QueryRow(ctx,
                          "select count(*), count(distinct channel), min(start_at) as first_start, "
                          "max(end_at) as last_end from tv_programs where end_at > $1",
                          {moment})
                ->Scan({&c.programs, &c.channels, &c.from, &c.until});
  if (!st) return std::unexpected(st.error());
  return c;
}

base::Result<std::optional<TVProgram>> TVPrograms::ProgramAiring(const base::Context& ctx,
                                                                 std::string_view key,
                                                                 base::Time moment,
                                                                 base::Duration within) {
  // SQL only limits the rows to the span around the moment; the nearest one is picked below. For
  // 20:00 and 15 minutes, starts from 19:45 to 20:15 are fetched.
  auto rows = Programs(ctx,
                       std::string("select ") + std::string(kColumns) +
                           " from tv_programs where start_at >= $1 and start_at <= $2 and " +
                           std::string(kTitleKeyOfTitle) + " = $3 order by start_at, channel",
                       {moment - within, moment + within, key});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  // Subtracts the earlier time from the later one, so the distance is never negative.
  auto distance = [&](const TVProgram& p) {
    return p.start >= moment ? p.start - moment : moment - p.start;
  };
  // The rows come in start order, so a tie goes to the earlier start.
  auto best = std::min_element(rows->begin(), rows->end(), [&](const auto& a, const auto& b) {
    return distance(a) < distance(b);
  });
  return std::move(*best);
}

base::Result<std::optional<TVProgram>> TVPrograms::LatestProgramTitled(const base::Context& ctx,
                                                                       std::string_view key) {
  // The case expression sorts before the start time, so an older programme with a series id beats
  // a newer one without. A null and an empty series id count the same. The latest start may lie in
  // the future.
  return Program(ctx,
                 std::string("select ") + std::string(kColumns) + " from tv_programs where " +
                     std::string(kTitleKeyOfTitle) +
                     " = $1 order by case when series_id is not null and series_id <> '' then 0 "
                     "else 1 end, start_at desc, channel limit 1",
                 {key});
}

base::Result<std::optional<TVProgram>> TVPrograms::GetTVProgram(const base::Context& ctx,
                                                                std::string_view channel,
                                                                base::Time start) {
  // Channel and start are the pair on which the upsert detects conflicts, so at most one row
  // matches.
  return Program(ctx,
                 std::string("select ") + std::string(kColumns) +
                     " from tv_programs where channel = $1 and start_at = $2",
                 {channel, start});
}

base::Result<std::vector<TVProgram>> TVPrograms::UpcomingShowings(const base::Context& ctx,
                                                                  base::Time moment, int64_t limit,
                                                                  const TVProgram& program) {
  std::string sql = std::string("select ") + std::string(kPColumns) +
                    " from tv_programs p where p.end_at > $1 and " + std::string(kShownChannel);
  // The placeholders are numbered, so $3 can come before $2 in the text. The third argument is
  // added below, and each branch must add exactly one.
  db::Args args{moment, limit};
  // An empty series id is treated as absent; otherwise the search would match rows by an empty id
  // instead of by title.
  if (program.series_id && !program.series_id->empty()) {
    sql += " and p.series_id = $3";
    args.emplace_back(*program.series_id);
  } else {
    // The same expression as kTitleKeyOfTitle, but on the aliased column, so a change to the key
    // rule has to be made here too.
    sql += " and regexp_replace(lower(p.title), '[^a-z0-9]+', '', 'g') = $3";
    args.emplace_back(TitleKey(program.title));
  }
  sql += " order by p.start_at, p.channel limit $2";
  return Programs(ctx, sql, args);
}

}  // namespace kavrin::store
