// The coordinator's task service: the one entry point for everything that happens to a step of
// the queue after it was submitted. Workers claim steps (with the paths rewritten into their own
// view), renew leases, report progress and finish or hand steps back; users and clients approve,
// reject, cancel, delete and inspect them; outside clients submit and manage their own steps; the
// state of a run follows the states of its steps; task events go to live subscribers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/catalogue/catalogue.h"
#include "salverin/api/events/events.h"
#include "salverin/api/pathmap/pathmap.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/store/clients.h"
#include "salverin/api/store/file_events.h"
#include "salverin/api/store/file_runs.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/registry.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/task.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::tasks {

// A task id or a client's step that is not there.
inline const base::Sentinel ErrTaskNotFound{"task not found"};
// Deleting a task that has not finished; the message names its state.
inline const base::Sentinel ErrTaskNotTerminal{"task is not terminal"};
// Approving or rejecting a step that does not wait for approval.
inline const base::Sentinel ErrNotAwaitingApproval{"task is not awaiting approval"};
// The queue's refusals of submitted steps, under the service's names.
using queue::ErrClientNotRegistered;
using queue::ErrInvalidParams;
using queue::ErrInvalidStep;

// The reserved external id prefix of the coordinator's client-workflow steps.
inline constexpr char kReservedPrefix[] = "rule:";

// One library as a worker sees it.
struct LibraryRoot {
  std::string library_id;
  std::string api_root;     // the library's folder in the coordinator's view
  std::string worker_root;  // the same folder in the worker's view
};

// What a claim gives the worker: its steps with paths in its own view, the library folders it
// may touch, and, by step id, the probe stored for the source file of each step that reads one
// ({"size", "mtime" in Unix seconds, "media_info"}; the worker uses it while the file keeps that
// size and modification time).
struct Claimed {
  std::vector<store::Task> tasks;
  std::vector<std::string> roots;
  std::map<std::string, nlohmann::json> probes;
  // The claim left room the worker had offered because nothing more could be given to it: a
  // claim made again at once would find nothing until a step ends or new steps come.
  bool drained = false;
};

// One step of an outside client's batch as stored: the stored step, and whether this call
// created it (JSON "task", "created").
struct ExternalResult {
  store::Task task;
  bool created = false;
};

// The repositories the task service reads and writes.
struct Repos {
  std::shared_ptr<store::TaskStore> tasks;
  std::shared_ptr<store::ClientStore> clients;
  std::shared_ptr<store::WorkerStore> workers;
  std::shared_ptr<store::RunStore> runs;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::LogStore> logs;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::ClientLibraryStore> client_libraries;
  std::shared_ptr<store::FileOutputStore> file_outputs;
  // May be null: no letterbox answer is then carried over to a rule's result.
  std::shared_ptr<store::FileRunStore> file_runs;
};

class TaskService {
 public:
  // The service over its repositories; the catalogue is the built-in one unless a test passes
  // its own (it must outlive the service).
  TaskService(std::string media_root, Repos st,
              const catalogue::Registry* catalogue = &catalogue::Builtin());
  ~TaskService();
  TaskService(const TaskService&) = delete;
  TaskService& operator=(const TaskService&) = delete;

  queue::Queue& Queue() { return *queue_; }
  events::TaskBroker& Broker() { return broker_; }

  // Set during assembly, before requests are served.
  void OnProgress(std::function<void(std::string_view task_id, std::string_view progress)> fn) {
    on_progress_ = std::move(fn);
  }
  void SetClock(base::NowFunc now) { now_ = std::move(now); }
  // Appends a hook of the maintenance pass; hooks run in the order they were added.
  using Maintainer = std::function<void(const base::Context&, base::Time)>;
  void OnMaintain(Maintainer fn) { maintainers_.push_back(std::move(fn)); }
  const std::vector<Maintainer>& Maintainers() const { return maintainers_; }

  // ---- worker operations ----

  // Claims at most capacity steps (one when free slots are reported). A paused worker, or one
  // outside its working hours, gets steps pinned to it only. The claim records only the host name
  // and the last-seen time of the worker.
  base::Result<Claimed> Claim(const base::Context& ctx, int64_t capacity,
                              std::string_view worker_id, std::string_view hostname,
                              const std::optional<store::FreeSlots>& free);
  base::Status Heartbeat(const base::Context& ctx, std::string_view task_id,
                         std::string_view worker_id);
  // Stores the progress of a step the worker holds, then publishes it and calls the progress
  // hook; nothing is published for a refused report.
  base::Status UpdateProgress(const base::Context& ctx, std::string_view task_id,
                              std::string_view worker_id, std::string_view progress);
  base::Status Complete(const base::Context& ctx, std::string_view task_id,
                        std::string_view worker_id, bool succeeded, std::string_view result,
                        std::string_view error, bool hw_fallback);
  base::Status Release(const base::Context& ctx, std::string_view task_id,
                       std::string_view worker_id, bool sw_fallback);
  // A worker that has just started holds nothing: the steps its earlier run held lose their
  // leases now, and the take-back hook asks for the pass that puts them back at once.
  base::Status TakeBack(const base::Context& ctx, std::string_view worker_id);
  // Set during assembly, before requests are served.
  void OnTakeBack(std::function<void()> fn) { on_take_back_ = std::move(fn); }
  // Called with the step a worker released (it is back in the queue); set during assembly.
  using ReleaseHook = std::function<void(const base::Context& ctx, std::string_view task_id,
                                         std::string_view worker_id)>;
  void OnRelease(ReleaseHook fn) { on_release_ = std::move(fn); }
  base::Result<std::vector<LibraryRoot>> LibraryRoots(const base::Context& ctx,
                                                      std::string_view worker_id);
  base::Result<std::vector<std::string>> EffectiveRoots(const base::Context& ctx,
                                                        std::string_view worker_id);
  // The worker's path mapper (no mappings for an empty id): "worker path mappings: ...".
  base::Result<pathmap::Mapper> WorkerMapper(const base::Context& ctx, std::string_view worker_id);

  // ---- administration ----

  // None when there is no such task ("get task: ...").
  base::Result<std::optional<store::Task>> Get(const base::Context& ctx, std::string_view id);
  base::Result<store::TaskPage> List(const base::Context& ctx, std::string_view state,
                                     int64_t limit, int64_t offset);
  // The page after the cursor of an earlier page (the first page for an empty one).
  base::Result<store::TaskPage> ListAfter(const base::Context& ctx, std::string_view state,
                                          int64_t limit, std::string_view cursor);
  base::Result<std::vector<store::Task>> GetByRunID(const base::Context& ctx,
                                                    std::string_view run_id);
  base::Result<store::TaskMetrics> Metrics(const base::Context& ctx);
  base::Result<std::vector<store::StepTypeCounts>> CountByStepType(const base::Context& ctx);
  base::Result<int64_t> RetryAll(const base::Context& ctx);
  base::Status Approve(const base::Context& ctx, std::string_view id);
  base::Status Reject(const base::Context& ctx, std::string_view id);
  // Cancels the step, or the whole run it belongs to.
  base::Status Cancel(const base::Context& ctx, std::string_view id);
  // Cancels every active step (each run once); the count reached before any failure.
  base::Result<int64_t> CancelAll(const base::Context& ctx);
  // Deletes a finished step: ErrTaskNotFound, ErrTaskNotTerminal.
  base::Status Delete(const base::Context& ctx, std::string_view id);
  base::Result<int64_t> AppendLogs(const base::Context& ctx, std::string_view id,
                                   const std::vector<store::LogLine>& lines);
  base::Result<std::vector<store::LogLine>> ListLogs(const base::Context& ctx, std::string_view id,
                                                     int64_t after_id, int64_t limit);

  // ---- task events ----

  void PublishLog(std::string_view task_id, std::vector<store::LogLine> lines);
  // A stream of one task subscribes first and reads the task's state after, so that a finish in
  // between is not missed.
  events::TaskBroker::Subscription SubscribeTask(std::string_view task_id);
  void UnsubscribeTask(std::string_view task_id, const events::TaskBroker::Subscription& q);

  // ---- runs ----

  // Cancels the run's steps as one group; the number cancelled.
  base::Result<int64_t> CancelRun(const base::Context& ctx, std::string_view run_id,
                                  std::string_view reason);
  // Brings the stored state of the run in line with its steps.
  base::Status SyncRunState(const base::Context& ctx, std::string_view run_id);
  // Queues the restore of a run's source when a cancel caught it placed; set by the rules
  // service. Arguments: the run id, the place step, the external ids of steps still held.
  void OnRestore(std::function<base::Status(const base::Context&, std::string_view,
                                            const store::Task&, const std::vector<std::string>&)>
                     fn) {
    restore_ = std::move(fn);
  }

  // ---- outside clients' steps ----

  base::Result<ExternalResult> EnqueueExternal(const base::Context& ctx, const queue::Step& step);
  // All or nothing as far as the service's checks go.
  base::Result<std::vector<ExternalResult>> EnqueueExternalBatch(
      const base::Context& ctx, const std::vector<queue::Step>& steps);
  base::Result<std::vector<store::Task>> ListExternal(const base::Context& ctx,
                                                      std::string_view source,
                                                      const std::vector<std::string>& ids);
  // A limit outside 1..200 is 50.
  base::Result<store::TaskPage> ListActiveExternal(const base::Context& ctx, int64_t limit,
                                                   std::string_view source = {});
  base::Status CancelExternal(const base::Context& ctx, std::string_view source,
                              std::string_view external_id);
  base::Status ApproveExternal(const base::Context& ctx, std::string_view source,
                               std::string_view external_id);
  // An empty reason is "rejected by <source>".
  base::Status RejectExternal(const base::Context& ctx, std::string_view source,
                              std::string_view external_id, std::string_view reason);
  base::Result<int64_t> CancelExternalGroup(const base::Context& ctx, std::string_view source,
                                            std::string_view group);
  base::Result<bool> IsBuiltinClient(const base::Context& ctx, std::string_view source);

 private:
  class Workers;
  class Outputs;

  void PublishFinished(const queue::Event& e);
  void PublishCancelled(std::string_view task_id);
  base::Result<std::vector<store::Task>> ListActiveTasks(const base::Context& ctx);
  base::Result<std::vector<LibraryRoot>> WorkerLibraryRoots(const base::Context& ctx,
                                                            const pathmap::Mapper& m);
  void MapClaimed(store::Task& t, const pathmap::Mapper& m) const;
  // The stored probes of the claimed steps' source files (before their paths are mapped), with
  // the letterbox answer carried over to a rule's result for the steps that look for one.
  std::map<std::string, nlohmann::json> StoredProbes(const base::Context& ctx,
                                                     const std::vector<store::Task>& tasks);

  Repos st_;
  std::string media_root_;
  const catalogue::Registry* catalogue_;
  events::TaskBroker broker_;
  std::unique_ptr<queue::StoreClients> clients_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<Outputs> outputs_;
  std::unique_ptr<queue::Queue> queue_;
  base::NowFunc now_ = base::Now;
  // The host name and time each worker's row was last touched by one of its claims.
  struct Touched {
    std::string hostname;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex touched_mu_;
  std::map<std::string, Touched, std::less<>> touched_;  // guarded by touched_mu_
  std::function<void(std::string_view, std::string_view)> on_progress_;
  std::vector<Maintainer> maintainers_;
  std::function<void()> on_take_back_;
  ReleaseHook on_release_;
  std::function<base::Status(const base::Context&, std::string_view, const store::Task&,
                             const std::vector<std::string>&)>
      restore_;
};

// The state a run takes from its steps ("purge" steps aside), and whether it changes at all.
std::optional<std::string> RunStateOf(const std::vector<store::Task>& tasks);

}  // namespace salverin::api::tasks
