// Intro and credits markers on the farm. A season's intros and credits are found by the farm's
// "intro.match" operation over the audio fingerprints of its episodes, which the
// "kavrin-fingerprints" workflow makes first; a film's credits by "credits.visual" over its
// trick-play sheet. Every submitted task is recorded in `marker_tasks` until a later planning
// pass collects its result and stores the markers through the preview service.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/sharepath/sharepath.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/services/jobs/jobs.h"
#include "media/catalogue/params.h"
#include "media/sheet/sheet.h"

namespace kavrin::jobs {

// The farm workflow that makes the audio fingerprints of episode files.
inline constexpr std::string_view kFingerprintsWorkflow = "kavrin-fingerprints";
// Planned marker work runs below everything else; a request goes first, forced.
inline constexpr int64_t kPlannedMarkers = -10;
inline constexpr int64_t kRequestedMarkers = 10;
// Candidates the planner submits per kind and pass.
inline constexpr int64_t kMarkerCandidates = 20;

// Whether a credits target names a season ("season:" and a season id).
bool SeasonTarget(std::string_view target);
// The season id of a target: the target without a leading "season:".
std::string SeasonOf(std::string_view target);
// The external id of a marker task: "markers/<kind>/<target, ':' as '-'>/<Unix ns>"; it holds
// no ':', so it is never taken for a dispatched job's id.
std::string MarkerTaskID(std::string_view kind, std::string_view target, base::Time now);

// What the marker work uses of the job service; everything outlives the call.
struct MarkerDeps {
  store::DB* db = nullptr;
  settings::Service* settings = nullptr;
  Operations* ops = nullptr;
  WorkflowRunner* workflows = nullptr;
  // The share map in force; null: the empty map.
  ShareFunc share;
  base::NowFunc now;
  // The job service, for its candidate queries and farm paths.
  Service* jobs = nullptr;
};

// The marker steps of one planning pass or request. Holds no lock: every step is a store call or
// a farm call of its own.
class MarkerWork {
 public:
  explicit MarkerWork(MarkerDeps deps) : d_(std::move(deps)) {}

  // The planner's pass for the kind: collects the finished tasks, then submits at most 20
  // candidates of farm-linked libraries at priority -10, unforced.
  base::Status SubmitLinked(const base::Context& ctx, const std::vector<store::Library>& libraries,
                            const settings::Settings& s, const Kind& kind);
  // Submits the targets of farm-linked libraries at once, forced at priority 10; the others come
  // back in their order.
  base::Result<std::vector<std::string>> RequestLinked(const base::Context& ctx,
                                                       const std::vector<std::string>& targets,
                                                       std::string_view kind);
  // Prepares and submits the marker task of one target.
  base::Status Submit(const base::Context& ctx, std::string_view target, std::string_view title,
                      int64_t priority, bool force, std::string_view kind);
  // Runs the fingerprint workflow for the files whose fingerprints have not settled; true while
  // any of them has not.
  base::Result<bool> RequestPrints(const base::Context& ctx,
                                   const std::vector<store::MediaFile>& files, int64_t priority,
                                   bool force);
  // The ids of the files whose fingerprints were made from an older content version.
  base::Result<std::set<std::string>> StalePrints(const base::Context& ctx,
                                                  const std::vector<store::MediaFile>& files);
  // The episodes whose fingerprint of that artifact kind the farm can read, in file order.
  base::Result<std::vector<salverin::catalogue::MatchEpisode>> MatchEpisodes(
      const base::Context& ctx, const std::vector<store::MediaFile>& files,
      std::string_view artifact_kind);
  base::Status SubmitMovieCredits(const base::Context& ctx, std::string_view file_id,
                                  std::string_view title, int64_t priority, std::string_view kind);
  // The file's trick-play sheet layout; none without a usable one.
  base::Result<std::optional<salverin::media::sheet::Sprite>> TrickplaySprite(
      const base::Context& ctx, std::string_view file_id);
  // Completes the task (id, version, priority, title), submits it and records it.
  base::Status Enqueue(const base::Context& ctx, std::string_view target, std::string_view title,
                       int64_t priority, std::string_view kind, farmclient::Operation op);
  // The target's library (none when it has no live file) and title.
  base::Result<std::pair<std::optional<std::string>, std::string>> Target(const base::Context& ctx,
                                                                          std::string_view kind,
                                                                          std::string_view target);
  // Records that the target was asked for.
  base::Status MarkRequested(const base::Context& ctx, std::string_view kind,
                             std::string_view target);

  // Collects every recorded task of the kind: stores the markers of the succeeded ones, records
  // the failures, and drops the records of ended tasks and of tasks the farm lost for an hour.
  base::Status Collect(const base::Context& ctx, std::string_view kind);
  // Stores a task's markers (none: an empty result) and the target's success.
  base::Status Store(const base::Context& ctx, std::string_view kind, std::string_view target,
                     const std::optional<nlohmann::json>& params);
  // Records the target's failure with the message.
  base::Status Fail(const base::Context& ctx, std::string_view kind, std::string_view target,
                    std::string_view message);

 private:
  base::Time Now() const { return d_.now ? d_.now() : base::Now(); }
  MarkerDeps d_;
};

}  // namespace kavrin::jobs
