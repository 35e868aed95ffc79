// Work the server handed to the transcoding farm: marker detection and picture-subtitle
// recognition tasks (`marker_tasks`), kept so that the same target is not offered again while a
// task runs and so that each result can be collected later; the per-season state of intro
// detection (`intro_runs`); and the records of jobs handed to the farm as steps
// (`job_dispatches`), which are only listed and withdrawn here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// One farm task on a catalogue target.
struct MarkerTask {
  // The farm task's own id.
  std::string external_id;
  // "intros" (a season id), "credits" (a film file id or "season:" and a season id) or
  // "subtitles" (a file id, ":" and a stream index).
  std::string kind;
  std::string target;
  base::Time created_at{};
};

// One job handed to the farm as a step, with its job while that still exists.
struct Dispatch {
  std::string external_id;
  std::string job_id;
  std::string resource;
  int64_t attempt = 0;
  std::optional<std::string> job_status;
  std::optional<std::string> job_kind;
  std::optional<bool> forced;
  std::optional<std::string> library_id;
  std::optional<int64_t> attempts;
};

class FarmTasks {
 public:
  explicit FarmTasks(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Files a task; a repeated external id fails with the database's unique-key error.
  base::Status AddMarkerTask(const base::Context& ctx, std::string_view external_id,
                             std::string_view kind, std::string_view target);
  // Every task of the kind, oldest first.
  base::Result<std::vector<MarkerTask>> MarkerTasks(const base::Context& ctx,
                                                    std::string_view kind);
  base::Status DeleteMarkerTask(const base::Context& ctx, std::string_view external_id);
  // Deletes every task of the kind on the target.
  base::Status DeleteMarkerTasks(const base::Context& ctx, std::string_view kind,
                                 std::string_view target);

  // The season's intro run is asked for; an earlier run's episode count stays.
  base::Status RequestIntroSeason(const base::Context& ctx, std::string_view season_id);
  // The season's intro run is ready and covered `files` episodes.
  base::Status FinishIntroRun(const base::Context& ctx, std::string_view season_id, int64_t files);
  // The season's intro run failed; an earlier run's episode count stays.
  base::Status FailIntroSeason(const base::Context& ctx, std::string_view season_id,
                               std::string_view error);

  // Every dispatch record with its job, oldest first.
  base::Result<std::vector<Dispatch>> Dispatches(const base::Context& ctx);
  base::Status DropDispatch(const base::Context& ctx, std::string_view external_id);

 private:
  DB* db_ = nullptr;
};

// Reads an external id of the form "<job id>:<anything>:<Unix time in nanoseconds>": the job
// id, the time it was handed over and true; empty and false for any other text.
std::tuple<std::string, base::Time, bool> DispatchJob(std::string_view external_id);

}  // namespace kavrin::store
