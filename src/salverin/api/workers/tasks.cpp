// The worker task protocol over the task service.
#include "salverin/api/workers/tasks.h"

#include <nlohmann/json.hpp>

namespace salverin::api::workers {

namespace {

// Adapts the protocol to the two services and keeps no state of its own besides the pointers to
// them. Errors pass through unchanged. Both pointers are used without a null check, so they must
// be set.
class ServiceTasks : public TaskProtocol {
 public:
  ServiceTasks(std::shared_ptr<tasks::TaskService> tasks, std::shared_ptr<WorkerService> workers)
      : tasks_(std::move(tasks)), workers_(std::move(workers)) {}

  base::Result<Claimed> Claim(const base::Context& ctx, int64_t capacity,
                              std::string_view worker_id, std::string_view hostname,
                              const std::optional<store::FreeSlots>& free) override {
    auto claimed = tasks_->Claim(ctx, capacity, worker_id, hostname, free);
    if (!claimed) return std::unexpected(claimed.error());
    // The service's answer is moved over member by member, and claimed must not be read for those
    // members afterwards.
    Claimed out;
    out.items = std::move(claimed->tasks);
    // An empty list leaves roots unset, so the caller sees "none" and not a list of length zero.
    // One root, for instance, arrives as a set optional holding one entry.
    if (!claimed->roots.empty()) out.roots = std::move(claimed->roots);
    out.probes = std::move(claimed->probes);
    out.drained = claimed->drained;
    return out;
  }

  base::Result<std::vector<std::string>> OutputRoots(const base::Context& ctx,
                                                     std::string_view worker_id) override {
    // The one call answered by the worker service; the others go to the task service or its queue.
    return workers_->OutputRoots(ctx, worker_id);
  }

  base::Status Heartbeat(const base::Context& ctx, std::string_view id,
                         std::string_view worker_id) override {
    return tasks_->Heartbeat(ctx, id, worker_id);
  }

  base::Status UpdateProgress(const base::Context& ctx, std::string_view id,
                              std::string_view worker_id, std::string_view progress) override {
    return tasks_->UpdateProgress(ctx, id, worker_id, progress);
  }

  // Here the worker id comes before the step id, while Heartbeat, UpdateProgress and Release take
  // the step id first. Both are string views, so a swapped pair would still compile.
  base::Status Complete(const base::Context& ctx, std::string_view worker_id, std::string_view id,
                        const queue::Outcome& outcome) override {
    return tasks_->Queue().Complete(ctx, worker_id, id, outcome);
  }

  // Replaces the inherited loop over Complete with a single call to the queue for the whole batch.
  // The statuses are matched to the completions by position, so their order must be kept.
  std::vector<base::Status> CompleteMany(
      const base::Context& ctx, std::string_view worker_id,
      const std::vector<std::pair<std::string, queue::Outcome>>& completions) override {
    return tasks_->Queue().CompleteMany(ctx, worker_id, completions);
  }

  base::Status TakeBack(const base::Context& ctx, std::string_view worker_id) override {
    return tasks_->TakeBack(ctx, worker_id);
  }

  base::Status Release(const base::Context& ctx, std::string_view id, std::string_view worker_id,
                       bool software_only) override {
    return tasks_->Release(ctx, id, worker_id, software_only);
  }

  base::Result<std::optional<store::Task>> Get(const base::Context& ctx,
                                               std::string_view id) override {
    return tasks_->Get(ctx, id);
  }

  // The lines go on by non-const reference, so whatever the service changes in them is visible to
  // the caller. Telling followers is a separate call to PublishLog.
  base::Status AppendLogs(const base::Context& ctx, std::string_view id,
                          std::vector<store::LogLine>& lines) override {
    auto n = tasks_->AppendLogs(ctx, id, lines);
    // The value of a successful append is dropped; the interface reports success or failure alone.
    if (!n) return std::unexpected(n.error());
    return base::Ok();
  }

  void PublishLog(std::string_view id, const std::vector<store::LogLine>& lines) override {
    tasks_->PublishLog(id, lines);
  }

 private:
  // Shared ownership keeps both services alive as long as the protocol object is in use.
  std::shared_ptr<tasks::TaskService> tasks_;
  std::shared_ptr<WorkerService> workers_;
};

}  // namespace

// The class above is local to its source file, so other code gets an instance through this
// function and sees the interface alone.
std::shared_ptr<TaskProtocol> NewServiceTasks(std::shared_ptr<tasks::TaskService> tasks,
                                              std::shared_ptr<WorkerService> workers) {
  return std::make_shared<ServiceTasks>(std::move(tasks), std::move(workers));
}

}  // namespace salverin::api::workers
