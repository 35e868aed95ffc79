// Programme lookups of recording matching.
#include "kavrin/data/store/guide_lookup.h"

#include <algorithm>
#include <vector>

#include "kavrin/data/store/helpers.h"
#include "kavrin/foundation/db/db.h"

namespace kavrin::store {
namespace {

// ProgramDests must list its destinations in this same order, because ScanAll fills them by column
// position and not by name.
constexpr std::string_view kProgramColumns =
    "channel, start_at, end_at, title, episode_title, description, series_id, image";

// The pointers lead into p, so they hold only while p stays in place; ScanAll asks for them anew
// for each row's record.
db::Dests ProgramDests(TVProgram& p) {
  return {&p.channel,       &p.start,       &p.end,       &p.title,
          &p.episode_title, &p.description, &p.series_id, &p.image};
}

}  // namespace

base::Result<std::optional<TVProgram>> GuideLookup::ProgramNear(const base::Context& ctx,
                                                                std::string_view key,
                                                                base::Time moment,
                                                                base::Duration within) {
  // The title is cut down to the letters a to z and digits in SQL, so "News at 10!" compares as
  // newsat10; key has to arrive in that form to match.
  std::string sql = std::string("select ") + std::string(kProgramColumns) +
                    " from tv_programs where start_at >= $1 and start_at <= $2 and "
                    "regexp_replace(lower(title), '[^a-z0-9]+', '', 'g') = $3 "
                    "order by start_at, channel";
  auto rows = ScanAll<TVProgram>(ctx, Db(), sql, {moment - within, moment + within, key},
                                 [](TVProgram& p) { return ProgramDests(p); });
  if (!rows) return std::unexpected(rows.error());
  // Has to come before min_element, which returns end() for an empty list.
  if (rows->empty()) return std::nullopt;
  auto distance = [&](const TVProgram& p) {
    // Subtracting the smaller time keeps the distance from going negative: for 20:00, starts at
    // 19:55 and 20:10 give 5 and 10 minutes.
    return p.start >= moment ? p.start - moment : moment - p.start;
  };
  // The rows come in start order, so a tie goes to the earlier start.
  auto best = std::min_element(rows->begin(), rows->end(), [&](const auto& a, const auto& b) {
    // Equal starts on several channels tie too, and the first in channel order wins.
    return distance(a) < distance(b);
  });
  return std::move(*best);
}

base::Result<std::optional<TVProgram>> GuideLookup::LatestProgram(const base::Context& ctx,
                                                                  std::string_view key) {
  // The series id ranks before the start time, so last week's programme with one beats tonight's
  // without; null and empty ids rank alike.
  std::string sql = std::string("select ") + std::string(kProgramColumns) +
                    " from tv_programs where "
                    "regexp_replace(lower(title), '[^a-z0-9]+', '', 'g') = $1 "
                    "order by case when series_id is not null and series_id <> '' then 0 else 1 "
                    "end, start_at desc, channel limit 1";
  auto rows =
      ScanAll<TVProgram>(ctx, Db(), sql, {key}, [](TVProgram& p) { return ProgramDests(p); });
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

}  // namespace kavrin::store
