// Read-only aggregates of the runs: per-rule queue counts with savings and quality, the files each
// rule has run on, the source size of a set of runs, the runs in flight with their elapsed times
// and encode needs, typical run durations, what finished in recent windows, how long runs wait
// before their first step starts, and the queued encode demand. The rules views and the Now
// summary read them.
//
// A step's duration is its update time minus its start time (both text written by FormatTime);
// a step without a start has none. Medians are continuous: the mean of the two middle values
// when their number is even.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
#include "salverin/api/store/runs.h"

namespace salverin::api::store {

// The figures of one rule: its unfinished runs by derived status, and its successes of all time.
struct RuleRunStats {
  int64_t waiting = 0;  // queued
  int64_t running = 0;  // starting or running
  int64_t stalled = 0;
  int64_t to_review = 0;  // awaiting review
  int64_t failed = 0;
  int64_t succeeded = 0;
  SpaceSavings savings;  // over the succeeded runs with both sizes reported
  std::optional<double> vmaf_median;
};
void to_json(nlohmann::ordered_json& j, const RuleRunStats& s);

// What succeeded since one time.
struct FinishedStats {
  int64_t runs = 0;
  SpaceSavings savings;
  std::optional<double> vmaf_median;
};
void to_json(nlohmann::ordered_json& j, const FinishedStats& f);

// One run in flight or queued.
struct RunWork {
  std::string id;
  std::string workflow_id;
  std::string status;  // "queued", "starting", "running" or "stalled"
  int64_t position = 0;
  double done_seconds = 0;  // the run's succeeded steps, previews aside
  double step_seconds = 0;  // since its current step started; 0 when queued
  std::string hardware_policy;
  std::string video_codec;
  bool fallback = false;
};

// Median run durations in seconds, by workflow and over all.
struct RunDurations {
  std::map<std::string, double> by_workflow;
  double all = 0;
  double For(const std::string& workflow_id) const {
    auto it = by_workflow.find(workflow_id);
    return it == by_workflow.end() ? all : it->second;
  }
};

// One kind of queued encode demand and how many group-opening steps wait with it.
struct EncodeDemand {
  std::string hardware_policy;
  std::string video_codec;
  bool fallback = false;
  int64_t runs = 0;
};

// The originals the replace step kept beside the files that took their places and that no purge
// has removed yet: how many, and their sizes (each the run's recorded source size).
struct KeptOriginals {
  int64_t files = 0;
  int64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const KeptOriginals& k);

class RunStatsStore {
 public:
  virtual ~RunStatsStore() = default;
  // Every rule with runs, by workflow id.
  virtual base::Result<std::map<std::string, RuleRunStats>> RuleRunStatsByWorkflow(
      const base::Context& ctx, base::Time now) = 0;
  // The files each rule has a run on that is not cancelled.
  virtual base::Result<std::map<std::string, std::set<std::string>>> RunFilesByWorkflow(
      const base::Context& ctx) = 0;
  // Each run's recorded source size, or its file's size when none was recorded.
  virtual base::Result<int64_t> RunSourceBytes(const base::Context& ctx,
                                               const std::vector<std::string>& run_ids) = 0;
  // Runs not queued first, then by queue position, then by id.
  virtual base::Result<std::vector<RunWork>> ListRunWork(const base::Context& ctx,
                                                         base::Time now) = 0;
  virtual base::Result<RunDurations> Durations(const base::Context& ctx, base::Time since) = 0;
  // One entry per time, in order.
  virtual base::Result<std::vector<FinishedStats>> FinishedSince(
      const base::Context& ctx, const std::vector<base::Time>& times) = 0;
  // The median wait from a run's creation to the start of its localize step; none without one.
  virtual base::Result<std::optional<double>> RecentRunWait(const base::Context& ctx,
                                                            base::Time since) = 0;
  virtual base::Result<std::vector<EncodeDemand>> QueuedEncodeDemand(const base::Context& ctx) = 0;
  // The mark of each scan's files, which every write of one of them moves in its own
  // transaction; 0 for a scan whose files were not written since the marks came.
  virtual base::Result<std::map<std::string, int64_t>> ScanFileMarks(
      const base::Context& ctx, const std::vector<std::string>& scan_ids) = 0;
  // What every rule's succeeded runs with both sizes reported saved, together.
  virtual base::Result<SpaceSavings> TotalSavings(const base::Context& ctx) = 0;
  virtual base::Result<KeptOriginals> KeptOriginalsNow(const base::Context& ctx) = 0;
};

std::shared_ptr<RunStatsStore> NewRunStatsStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store
