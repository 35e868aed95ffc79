// Keeping the coordinator's queue healthy: a maintenance pass every 30 s puts back or fails the
// steps whose lease expired, finds the groups stranded on a worker that is gone and hands them to
// their source's group follower (the coordinator's rules restart or fail the transcode run the
// group is), and runs the upkeep steps of other services. The pause switch stops the passes while
// the database is being moved.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/task.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::upkeep {

// How often the maintenance loop runs.
inline constexpr base::Duration kMaintenancePeriod = std::chrono::seconds(30);
// A step's worker counts as gone when it was last seen longer ago than this: once it is shown
// offline, its steps go back to the queue (or their runs restart) without waiting for leases.
inline constexpr base::Duration kWorkerGoneAfter = store::kOfflineAfter;
// A run whose localize step has been attempted this often fails instead of restarting.
inline constexpr int64_t kMaxRunRestarts = 3;

// The switch with which a database move stops the background loops; off at creation.
class Pause {
 public:
  void Set(bool on) { on_.store(on); }
  bool On() const { return on_.load(); }

 private:
  std::atomic<bool> on_{false};
};

// A group found stranded on a gone worker.
struct StrandedGroup {
  std::string source;
  std::string group;
  std::vector<store::Task> steps;  // never a cancelled one
  base::Time now;
};

// The queue's group operations and its stop handling.
class GroupQueue {
 public:
  virtual ~GroupQueue() = default;
  // Clears the worker of a cancelled step it still holds and delivers its "released" event;
  // false when nothing changed.
  virtual base::Result<bool> AckCancelled(const base::Context& ctx, std::string_view id,
                                          std::string_view worker_id) = 0;
  // The group's unfinished steps lose their pinned worker.
  virtual base::Status UnpinGroup(const base::Context& ctx, std::string_view source,
                                  std::string_view group) = 0;
  // The named steps start again (attempts + 1); with keep_held a held step stays held.
  virtual base::Status ResetGroup(const base::Context& ctx, std::string_view source,
                                  std::string_view group,
                                  const std::vector<std::string>& external_ids, bool keep_held) = 0;
  // Fails the step and cancels the group's steps that have not started.
  virtual base::Status FailGroup(const base::Context& ctx, std::string_view source,
                                 std::string_view group, std::string_view external_id,
                                 std::string_view message) = 0;
  // Runs the queue's stop handling for steps failed because every lease expired: dependents
  // after them are cancelled, those waiting for them released, followers called, and JOB_FAILED
  // published.
  virtual base::Status StopFailed(const base::Context& ctx,
                                  const std::vector<std::string>& ids) = 0;
};

// The coordinator's queue as the upkeep uses it.
class QueueGroups : public GroupQueue {
 public:
  explicit QueueGroups(queue::Queue& q) : q_(q) {}
  base::Result<bool> AckCancelled(const base::Context& ctx, std::string_view id,
                                  std::string_view worker_id) override {
    return q_.AckCancelled(ctx, id, worker_id);
  }
  base::Status UnpinGroup(const base::Context& ctx, std::string_view source,
                          std::string_view group) override {
    return q_.UnpinGroup(ctx, source, group);
  }
  base::Status ResetGroup(const base::Context& ctx, std::string_view source, std::string_view group,
                          const std::vector<std::string>& external_ids, bool keep_held) override {
    queue::ResetOptions o;
    o.keep_held = keep_held;
    return q_.ResetGroup(ctx, source, group, external_ids, o);
  }
  base::Status FailGroup(const base::Context& ctx, std::string_view source, std::string_view group,
                         std::string_view external_id, std::string_view message) override {
    return q_.FailGroup(ctx, source, group, external_id, message);
  }
  base::Status StopFailed(const base::Context& ctx, const std::vector<std::string>& ids) override {
    return q_.StopFailed(ctx, ids);
  }

 private:
  queue::Queue& q_;
};

// What a source does with its stranded groups.
class GroupFollower {
 public:
  virtual ~GroupFollower() = default;
  virtual base::Status GroupStranded(const base::Context& ctx, const StrandedGroup& group) = 0;
};

// The queue's upkeep.
class Queue {
 public:
  Queue(store::TaskStore& tasks, GroupQueue& groups) : tasks_(tasks), groups_(groups) {}

  // Registers the group follower of a source (the first registered one answers).
  void FollowGroups(std::string source, GroupFollower* follower);

  // Releases expired leases, then hands each stranded group on; every failure is kept and
  // answered joined.
  base::Status Maintain(const base::Context& ctx, base::Time now);
  // The stranded groups; cancelled steps still held by a gone worker are released on the way.
  // Failures are answered in errs (joined), the groups found are answered anyway.
  std::vector<StrandedGroup> Stranded(const base::Context& ctx, base::Time now,
                                      std::vector<base::Error>& errs);
  base::Status Recover(const base::Context& ctx, const StrandedGroup& group);

 private:
  store::TaskStore& tasks_;
  GroupQueue& groups_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<GroupFollower*>, std::less<>> followers_;  // guarded by mu_
};

// What the run service does at the end of a recovery.
class RunHooks {
 public:
  virtual ~RunHooks() = default;
  // Queues the run's restore stage after the step.
  virtual base::Status EnqueueRestore(const base::Context& ctx, std::string_view run_id,
                                      const store::Task& after) = 0;
  // Brings the run's state in line with its steps.
  virtual base::Status SyncRunState(const base::Context& ctx, std::string_view run_id) = 0;
};

// The group follower of the coordinator's rules: a stranded group is a transcode run.
class RunRecovery : public GroupFollower {
 public:
  RunRecovery(store::TaskStore& tasks, store::RunStore& runs, GroupQueue& groups, RunHooks& hooks)
      : tasks_(tasks), runs_(runs), groups_(groups), hooks_(hooks) {}

  base::Status GroupStranded(const base::Context& ctx, const StrandedGroup& group) override {
    return RecoverRun(ctx, group.group, group.steps, group.now);
  }
  // Restarts the run's chain from its first stage, or fails it once its localize step has been
  // attempted three times; a run already placed is only unpinned.
  base::Status RecoverRun(const base::Context& ctx, const std::string& run_id,
                          const std::vector<store::Task>& stranded, base::Time now);
  base::Status FailRun(const base::Context& ctx, const std::string& run_id,
                       const std::vector<store::Task>& stages, const std::string& message);

 private:
  store::TaskStore& tasks_;
  store::RunStore& runs_;
  GroupQueue& groups_;
  RunHooks& hooks_;
};

// The step whose lease lapsed when every stranded step is assigned or running; else null.
const store::Task* LapsedLease(const std::vector<store::Task>& stranded, base::Time now);

// The periodic pass.
class Maintenance {
 public:
  using Maintainer = std::function<void(const base::Context&, base::Time)>;
  using Step = std::function<base::Status(const base::Context&, base::Time)>;

  Maintenance(Queue& queue, const Pause& pause) : queue_(queue), pause_(pause) {}

  // Runs before the queue's upkeep, in registration order; they log their own failures.
  void OnMaintain(Maintainer m) { maintainers_.push_back(std::move(m)); }
  // Runs after the queue's upkeep, in registration order; a failure is logged at warning level
  // as failure_log and the next step runs.
  void AddStep(std::string failure_log, Step step) {
    steps_.push_back({std::move(failure_log), std::move(step)});
  }

  // Every period until ctx ends, skipping the ticks at which the pause switch is on.
  void RunMaintenance(const base::Context& ctx, base::Duration period);
  // One pass.
  void Maintain(const base::Context& ctx, base::Time now);
  // Asks RunMaintenance for a pass now, beside its ticks (on its own thread, so that passes never
  // overlap): what a pass puts right cannot wait for the next tick. Safe from any thread.
  void Wake() { woken_.store(true); }

 private:
  Queue& queue_;
  const Pause& pause_;
  std::atomic<bool> woken_{false};
  std::vector<Maintainer> maintainers_;
  std::vector<std::pair<std::string, Step>> steps_;
};

}  // namespace salverin::api::upkeep
