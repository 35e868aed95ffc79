// The dashboard's Now summary: what the farm does at this moment and what comes next, computed
// on request from the run list, the run statistics, the workers and the clients. It keeps no
// state: every call reads afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/store/run_list.h"
#include "salverin/api/store/run_stats.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::now {

// ---- run statistics the summary reads ----

// The run repository's aggregate records.
using RunWork = store::RunWork;
using RunDurations = store::RunDurations;
using FinishedStats = store::FinishedStats;
using EncodeDemand = store::EncodeDemand;

// The aggregate reads of the run repository.
class RunStatistics {
 public:
  virtual ~RunStatistics() = default;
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
};

// The run statistics read from the run repository.
std::shared_ptr<RunStatistics> StoreRunStatistics(std::shared_ptr<store::RunStatsStore> stats);

// ---- the summary ----

struct IdleSlots {
  std::string reason;
  int64_t slots = 0;
  std::vector<std::string> worker_ids;
};

struct Saturation {
  int64_t busy = 0;
  int64_t total = 0;
  std::vector<IdleSlots> idle;
};

struct UpNextRun {
  store::Run run;
  std::optional<int64_t> starts_in_seconds;
};

struct Summary {
  int64_t runs_last_hour = 0;
  store::SpaceSavings saved_today;
  int64_t waiting = 0;
  std::optional<int64_t> drain_seconds;
  std::optional<int64_t> wait_seconds;
  int64_t failed = 0;
  std::vector<store::FailureCount> categories;
  bool single_cause = false;
  Saturation saturation;
  FinishedStats recent;
  int64_t recent_hours = 6;
  std::vector<UpNextRun> up_next;
};
// {throughput, queue, errors, saturation, recent, recent_hours, up_next}; lists are never null.
void to_json(nlohmann::ordered_json& j, const Summary& s);

// The queue estimate: start seconds by run id and the drain time; none without a duration or a
// slot.
struct Estimate {
  std::map<std::string, double> starts;
  double drain = 0;
};
std::optional<Estimate> EstimateQueue(const std::vector<store::Worker>& workers,
                                      const std::vector<RunWork>& work,
                                      const RunDurations& durations);

// Busy and total slots and why the idle ones are idle. demand is empty unless it was loaded.
Saturation NowSaturation(const std::vector<store::Worker>& workers, const std::string& reason,
                         const std::vector<EncodeDemand>& demand);

struct Sources {
  std::shared_ptr<store::RunListStore> run_list;
  std::shared_ptr<RunStatistics> stats;
  // Every worker with its availability and current runs.
  std::function<base::Result<std::vector<store::Worker>>(const base::Context&)> workers;
  // Whether every client that encodes is paused (false when none encodes); may be empty.
  std::function<base::Result<bool>(const base::Context&)> clients_paused;
};

class NowService {
 public:
  explicit NowService(Sources src) : src_(std::move(src)) {}
  // The first failing read ends the summary with its error, unchanged.
  base::Result<Summary> Get(const base::Context& ctx, base::Time now, base::Time day_start);

 private:
  const Sources src_;
};

}  // namespace salverin::api::now
