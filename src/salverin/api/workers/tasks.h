// What the worker task protocol needs of the task service: a narrow interface, and its form over
// the coordinator's task service.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/store/task.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::workers {

// The steps a claim handed out, with paths in the claiming worker's view, the worker's view of
// every library root (none when there are no libraries), and by step id the stored probe of a
// step's source file (each item's "probe").
struct Claimed {
  std::vector<store::Task> items;
  std::optional<std::vector<std::string>> roots;
  std::map<std::string, nlohmann::json> probes;
  bool drained = false;  // see tasks::Claimed
};

class TaskProtocol {
 public:
  virtual ~TaskProtocol() = default;
  virtual base::Result<Claimed> Claim(const base::Context& ctx, int64_t capacity,
                                      std::string_view worker_id, std::string_view hostname,
                                      const std::optional<store::FreeSlots>& free) = 0;
  virtual base::Result<std::vector<std::string>> OutputRoots(const base::Context& ctx,
                                                             std::string_view worker_id) = 0;
  // The owned operations answer store::ErrJobNotOwned for a step the worker does not hold.
  virtual base::Status Heartbeat(const base::Context& ctx, std::string_view id,
                                 std::string_view worker_id) = 0;
  virtual base::Status UpdateProgress(const base::Context& ctx, std::string_view id,
                                      std::string_view worker_id, std::string_view progress) = 0;
  virtual base::Status Complete(const base::Context& ctx, std::string_view worker_id,
                                std::string_view id, const queue::Outcome& outcome) = 0;
  // Several completions of one worker at once, one status each in their order; by default one
  // after the other.
  virtual std::vector<base::Status> CompleteMany(
      const base::Context& ctx, std::string_view worker_id,
      const std::vector<std::pair<std::string, queue::Outcome>>& completions) {
    std::vector<base::Status> out;
    out.reserve(completions.size());
    for (const auto& [id, outcome] : completions) {
      out.push_back(Complete(ctx, worker_id, id, outcome));
    }
    return out;
  }
  virtual base::Status Release(const base::Context& ctx, std::string_view id,
                               std::string_view worker_id, bool software_only) = 0;
  // The worker has just started: what it held before is no longer running anywhere.
  virtual base::Status TakeBack(const base::Context& ctx, std::string_view worker_id) = 0;
  virtual base::Result<std::optional<store::Task>> Get(const base::Context& ctx,
                                                       std::string_view id) = 0;
  virtual base::Status AppendLogs(const base::Context& ctx, std::string_view id,
                                  std::vector<store::LogLine>& lines) = 0;
  // Tells the task's followers of new lines; never waits.
  virtual void PublishLog(std::string_view id, const std::vector<store::LogLine>& lines) = 0;
};

// The protocol over the task service: claims with paths in the worker's view, completions
// through its queue, progress and log lines published to the task's watchers; output roots come
// from the worker registry.
std::shared_ptr<TaskProtocol> NewServiceTasks(std::shared_ptr<tasks::TaskService> tasks,
                                              std::shared_ptr<WorkerService> workers);

}  // namespace salverin::api::workers
