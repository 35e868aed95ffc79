// Farm tasks, intro runs and dispatch records.
#include "kavrin/data/store/marker_tasks.h"

#include <charconv>

#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/store/helpers.h"

namespace kavrin::store {
namespace {

// Runs a statement and drops its result, keeping just success or the error. The number of affected
// rows is lost here, so a delete that matches nothing reports success.
base::Status ExecFarm(const base::Context& ctx, DB& db, std::string_view sql,
                      const db::Args& args) {
  auto r = db.Exec(ctx, sql, args);
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace

base::Status FarmTasks::AddMarkerTask(const base::Context& ctx, std::string_view external_id,
                                      std::string_view kind, std::string_view target) {
  return ExecFarm(ctx, Db(),
                  "insert into marker_tasks (external_id, kind, target) values ($1, $2, $3)",
                  {external_id, kind, target});
}

base::Result<std::vector<MarkerTask>> FarmTasks::MarkerTasks(const base::Context& ctx,
                                                             std::string_view kind) {
  return ScanAll<MarkerTask>(
      ctx, Db(),
      "select external_id, kind, target, created_at from marker_tasks where kind = $1 order by "
      "created_at, external_id",
      {kind}, [](MarkerTask& t) -> db::Dests {
        // Destinations are matched to columns by position, so this list must keep the order of the
        // select.
        return {&t.external_id, &t.kind, &t.target, &t.created_at};
      });
}

base::Status FarmTasks::DeleteMarkerTask(const base::Context& ctx, std::string_view external_id) {
  return ExecFarm(ctx, Db(), "delete from marker_tasks where external_id = $1", {external_id});
}

base::Status FarmTasks::DeleteMarkerTasks(const base::Context& ctx, std::string_view kind,
                                          std::string_view target) {
  return ExecFarm(ctx, Db(), "delete from marker_tasks where kind = $1 and target = $2",
                  {kind, target});
}

// On an existing row the update leaves out files and priority, so both survive the request, while
// an error from an earlier failure is cleared. The zero applies just to a season without a row.
base::Status FarmTasks::RequestIntroSeason(const base::Context& ctx, std::string_view season_id) {
  return ExecFarm(ctx, Db(),
                  "insert into intro_runs (season_id, status, files) values ($1, 'requested', 0) "
                  "on conflict (season_id) do update set status = 'requested', error = null, "
                  "updated_at = now()",
                  {NormalID(season_id)});
}

// Here the new count does replace the old one, through excluded.files, and the priority falls back
// to 0 now that the request has been met.
base::Status FarmTasks::FinishIntroRun(const base::Context& ctx, std::string_view season_id,
                                       int64_t files) {
  return ExecFarm(ctx, Db(),
                  "insert into intro_runs (season_id, status, files) values ($1, 'ready', $2) on "
                  "conflict (season_id) do update set status = 'ready', files = excluded.files, "
                  "error = null, priority = 0, updated_at = now()",
                  {NormalID(season_id), files});
}

// The stored count and priority are left alone on conflict: a season that finished with 4 files
// and then fails still shows 4. Without an earlier row it starts at 0.
base::Status FarmTasks::FailIntroSeason(const base::Context& ctx, std::string_view season_id,
                                        std::string_view error) {
  return ExecFarm(ctx, Db(),
                  "insert into intro_runs (season_id, status, files, error) values ($1, "
                  "'failed', 0, $2) on conflict (season_id) do update set status = 'failed', "
                  "error = excluded.error, updated_at = now()",
                  {NormalID(season_id), error});
}

// The left join keeps a dispatch whose job row is gone. Its job columns are then null, which is
// why they are scanned into optionals, while job_id comes from the dispatch itself.
base::Result<std::vector<Dispatch>> FarmTasks::Dispatches(const base::Context& ctx) {
  return ScanAll<Dispatch>(
      ctx, Db(),
      "select d.external_id, d.job_id::text, d.resource, d.attempt, j.status as job_status, "
      "j.kind as job_kind, j.forced, j.library_id, j.attempts from job_dispatches d left join "
      "jobs j on j.id = d.job_id order by d.created_at, d.external_id",
      {}, [](Dispatch& d) -> db::Dests {
        return {&d.external_id, &d.job_id, &d.resource,   &d.attempt, &d.job_status,
                &d.job_kind,    &d.forced, &d.library_id, &d.attempts};
      });
}

base::Status FarmTasks::DropDispatch(const base::Context& ctx, std::string_view external_id) {
  return ExecFarm(ctx, Db(), "delete from job_dispatches where external_id = $1", {external_id});
}

// Splits at exactly two colons. The first two parts are not checked, so either may be empty:
// "j::+7" gives job "j" and 7 nanoseconds.
std::tuple<std::string, base::Time, bool> DispatchJob(std::string_view external_id) {
  const auto none = std::tuple<std::string, base::Time, bool>{"", base::Time{}, false};
  const size_t first = external_id.find(':');
  if (first == std::string_view::npos) return none;
  const size_t second = external_id.find(':', first + 1);
  if (second == std::string_view::npos) return none;
  // A third colon makes the split ambiguous, so "j:x:1:2" is refused.
  if (external_id.find(':', second + 1) != std::string_view::npos) return none;
  std::string_view number = external_id.substr(second + 1);
  // A signed decimal: an optional sign, then digits only.
  if (!number.empty() && number.front() == '+') {
    // std::from_chars takes a minus sign but no plus, so the plus is removed by hand. What follows
    // must not be a second sign, or "+-1" would be read as -1.
    number.remove_prefix(1);
    if (number.empty() || number.front() == '-') return none;
  }
  int64_t nanos = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), nanos);
  // An empty or non-numeric part and a value beyond int64_t set ec. Trailing text does not:
  // "12abc" parses as 12 and stops at "a", so the end pointer has to be compared too.
  if (ec != std::errc() || end != number.data() + number.size()) return none;
  return {std::string(external_id.substr(0, first)), base::FromUnixNanos(nanos), true};
}

}  // namespace kavrin::store
