/*
 * Keeps work moving when workers fall silent or lose their leases. A queue pass first releases
 * expired leases and stops the steps that have none left, then collects stranded steps by group
 * and hands each group to the follower of its source, or unpins it if there is none. For transcode
 * runs the recovery picks one of three ways: unpin the run, restart it from its first stage, or
 * fail it. The maintenance loop repeats such passes on a period or when woken, and logs failures
 * without stopping.
 */
#include "salverin/api/upkeep/upkeep.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "base/uuid.h"

namespace salverin::api::upkeep {

namespace {

// The stages of a transcode run, in the order they are restarted.
constexpr const char* kRunStages[] = {"localize", "transcode", "verify",  "score",
                                      "place",    "preview",   "finalize"};

bool Finished(const store::Task& t) {
  return t.state == store::kStateSucceeded || t.state == store::kStateFailed ||
         t.state == store::kStateCancelled;
}

// A single error is passed on unchanged; only two or more are joined.
base::Status Joined(std::vector<base::Error> errs) {
  if (errs.empty()) return base::Ok();
  if (errs.size() == 1) return std::unexpected(std::move(errs.front()));
  return std::unexpected(base::Join(std::move(errs)));
}

}  // namespace

// Keeps the bare pointer and takes no ownership, so the follower has to outlive its use here.
// Recover calls the first one registered for a source.
void Queue::FollowGroups(std::string source, GroupFollower* follower) {
  std::unique_lock l(mu_);
  followers_[std::move(source)].push_back(follower);
}

// A failure in one part does not keep the next from running; errors are gathered and returned
// together at the end. A group that cannot be recovered is only logged and does not make the pass
// fail.
base::Status Queue::Maintain(const base::Context& ctx, base::Time now) {
  std::vector<base::Error> errs;
  // Runs before the stranded steps are listed, so that listing sees the queue as the release and
  // the stops have left it.
  if (auto expired = tasks_.ReleaseExpiredLeases(ctx, now, now - kWorkerGoneAfter); !expired) {
    errs.push_back(base::Wrap(expired.error(), "release expired leases"));
  } else {
    if (expired->requeued > 0) {
      base::log::Info("expired leases requeued", {{"count", expired->requeued}});
    }
    if (!expired->failed.empty()) {
      if (auto st = groups_.StopFailed(ctx, expired->failed); !st) {
        errs.push_back(base::Wrap(st.error(), "stop steps whose leases expired"));
      }
    }
  }
  std::vector<base::Error> stranded_errs;
  auto groups = Stranded(ctx, now, stranded_errs);
  if (!stranded_errs.empty()) {
    base::Error e =
        stranded_errs.size() == 1 ? stranded_errs.front() : base::Join(std::move(stranded_errs));
    errs.push_back(base::Wrap(e, "stranded groups"));
  }
  for (const StrandedGroup& g : groups) {
    if (auto st = Recover(ctx, g); !st) {
      base::log::Warn("recover stranded group",
                      {{"source", g.source}, {"group", g.group}, {"error", st.error().Message()}});
    }
  }
  return Joined(std::move(errs));
}

// Folds the listed steps into groups by comparing each row with the last group only, so it relies
// on the rows of a group coming one after another. Rows A running, A cancelled, B running give two
// groups of one step each: the cancelled step is released here and not passed on.
std::vector<StrandedGroup> Queue::Stranded(const base::Context& ctx, base::Time now,
                                           std::vector<base::Error>& errs) {
  std::vector<StrandedGroup> out;
  auto rows = tasks_.ListStranded(ctx, now, now - kWorkerGoneAfter);
  if (!rows) {
    errs.push_back(rows.error());
    return out;
  }
  std::vector<std::string> failed_keys;
  auto failed = [&](const std::string& key) {
    return std::find(failed_keys.begin(), failed_keys.end(), key) != failed_keys.end();
  };
  for (const store::Task& t : *rows) {
    std::string key = t.source + "/" + t.group_id;
    if (failed(key)) continue;
    // A cancelled step still counts as held until its worker acknowledges it. The worker is gone,
    // so the acknowledgement is given in its place.
    if (t.state == store::kStateCancelled) {
      auto acked = groups_.AckCancelled(ctx, t.id, t.worker_id);
      if (!acked) {
        errs.push_back(
            base::Wrapf(acked.error(), "release cancelled step {} of group {}", t.id, key));
        // If the release fails, the whole group sits out this pass: steps collected so far are
        // dropped here and later rows are skipped by their key. Otherwise the group would be
        // recovered while one of its steps is still held.
        failed_keys.push_back(key);
        if (!out.empty() && out.back().source == t.source && out.back().group == t.group_id) {
          out.pop_back();
        }
        continue;
      }
      if (*acked) {
        base::log::Info("cancelled step released from dead worker", {{"source", t.source},
                                                                     {"group", t.group_id},
                                                                     {"task_id", t.id},
                                                                     {"worker_id", t.worker_id}});
      }
      continue;
    }
    if (!out.empty() && out.back().source == t.source && out.back().group == t.group_id) {
      out.back().steps.push_back(t);
      continue;
    }
    out.push_back({t.source, t.group_id, {t}, now});
  }
  return out;
}

base::Status Queue::Recover(const base::Context& ctx, const StrandedGroup& g) {
  GroupFollower* follower = nullptr;
  {
    // The lock covers only the lookup. The follower is called after it is released, so a slow
    // recovery does not block registration.
    std::shared_lock l(mu_);
    if (auto it = followers_.find(g.source); it != followers_.end() && !it->second.empty()) {
      follower = it->second.front();
    }
  }
  if (follower) return follower->GroupStranded(ctx, g);
  if (auto st = groups_.UnpinGroup(ctx, g.source, g.group); !st) return st;
  // Only for the log: it names the worker of the first step that was pinned but not held, and one
  // line per group is enough.
  for (const store::Task& t : g.steps) {
    if (t.worker_id.empty() && !t.pinned_worker_id.empty()) {
      base::log::Info(
          "stranded group unpinned",
          {{"source", g.source}, {"group", g.group}, {"worker_id", t.pinned_worker_id}});
      break;
    }
  }
  return base::Ok();
}

// Tells a lost lease from a vanished worker. One stranded step that is neither assigned nor
// running, such as a pending one pinned to the worker, is enough to give null. Otherwise the first
// step whose lease ended strictly before now is returned, as a pointer into the caller's vector.
const store::Task* LapsedLease(const std::vector<store::Task>& stranded, base::Time now) {
  for (const store::Task& t : stranded) {
    if (t.state != store::kStateAssigned && t.state != store::kStateRunning) return nullptr;
  }
  for (const store::Task& t : stranded) {
    if (t.lease_until && *t.lease_until < now) return &t;
  }
  return nullptr;
}

base::Status RunRecovery::RecoverRun(const base::Context& ctx, const std::string& run_id,
                                     const std::vector<store::Task>& stranded, base::Time now) {
  if (stranded.empty()) return base::Ok();
  const store::Task& first = stranded.front();
  // A step that was pinned but never picked up has no holder, so the worker it was pinned to is
  // named instead.
  std::string worker = !first.worker_id.empty() ? first.worker_id : first.pinned_worker_id;
  auto steps = tasks_.GetTasksByRunID(ctx, run_id);
  if (!steps) return base::Wrap(steps.error(), "get tasks for run");
  // Holds pointers into the steps read above, which must stay in place as long as the map is used.
  std::unordered_map<std::string, const store::Task*> by_node;
  for (const store::Task& t : *steps) by_node[t.node_id] = &t;

  // Once the file is placed, the earlier stages need not be repeated. The remaining steps only
  // have to be free to run on another worker.
  if (auto place = by_node.find("place");
      place != by_node.end() && place->second->state == store::kStateSucceeded) {
    if (auto st = groups_.UnpinGroup(ctx, store::kRulesSource, run_id); !st) {
      return base::Wrap(st.error(), "unpin run");
    }
    base::log::Info("run unpinned from dead worker", {{"run_id", run_id}, {"worker_id", worker}});
    return hooks_.SyncRunState(ctx, run_id);
  }

  // Takes the stages in the fixed order of the table, not in the order of the query. Cancelled
  // stages stay cancelled, and nodes outside the table, such as purge, are left alone.
  std::vector<store::Task> stages;
  for (const char* stage : kRunStages) {
    auto it = by_node.find(stage);
    if (it != by_node.end() && it->second->state != store::kStateCancelled) {
      stages.push_back(*it->second);
    }
  }
  if (stages.empty()) return base::Ok();

  std::string reason = "worker " + worker + " disappeared";
  if (const store::Task* lapsed = LapsedLease(stranded, now)) {
    reason = "worker " + worker + " lost its lease on " + lapsed->node_id;
  }
  // The attempts of localize count the restarts, since a restart resets it with the rest. With a
  // limit of 3, a run at 1 or 2 attempts is restarted and one at 3 is failed.
  if (auto loc = by_node.find("localize");
      loc != by_node.end() && loc->second->attempts >= kMaxRunRestarts) {
    return FailRun(ctx, run_id, stages,
                   reason + "; run restarted " + std::to_string(kMaxRunRestarts) + " times");
  }

  store::RunRecoveryEvent event;
  event.id = base::NewUUID();
  event.run_id = run_id;
  event.worker_id = worker;
  event.reason = reason;
  // The number of the attempt about to begin: a first stage at 1 attempt gives 2.
  event.attempt = stages.front().attempts + 1;
  event.created_at = base::Now();
  // Recorded before the reset, so no run is restarted without an event. If this fails, the steps
  // are left as they are.
  if (auto st = runs_.InsertRecoveryEvent(ctx, event); !st) {
    return base::Wrap(st.error(), "insert run recovery event");
  }
  std::vector<std::string> ids;
  // The group operations address steps by external id, not by row id.
  for (const store::Task& t : stages) ids.push_back(t.external_id);
  if (auto st = groups_.ResetGroup(ctx, store::kRulesSource, run_id, ids, /*keep_held=*/true);
      !st) {
    return base::Wrap(st.error(), "reset run chain");
  }
  base::log::Info(
      "run restarted",
      {{"run_id", run_id}, {"worker_id", worker}, {"reason", reason}, {"attempt", event.attempt}});
  return runs_.UpdateState(ctx, run_id, store::kStatePending);
}

base::Status RunRecovery::FailRun(const base::Context& ctx, const std::string& run_id,
                                  const std::vector<store::Task>& stages,
                                  const std::string& message) {
  // The first unfinished stage in run order takes the blame. With localize succeeded and transcode
  // running, transcode gets the message. If all stages are finished, nothing is changed.
  auto it =
      std::find_if(stages.begin(), stages.end(), [](const store::Task& t) { return !Finished(t); });
  if (it == stages.end()) return base::Ok();
  if (auto st = groups_.FailGroup(ctx, store::kRulesSource, run_id, it->external_id, message);
      !st) {
    return base::Wrapf(st.error(), "fail task {}", it->id);
  }
  // Asked for only after the group has failed. An error here returns before the run state is
  // synced.
  if (auto st = hooks_.EnqueueRestore(ctx, run_id, *it); !st) return st;
  base::log::Warn("run failed",
                  {{"run_id", run_id}, {"node_id", it->node_id}, {"reason", message}});
  return hooks_.SyncRunState(ctx, run_id);
}

// The maintainers come first, then the queue, then the further steps. Each runs whatever happened
// to the ones before, and each step brings the text to log if it fails.
void Maintenance::Maintain(const base::Context& ctx, base::Time now) {
  for (const Maintainer& m : maintainers_) m(ctx, now);
  if (auto st = queue_.Maintain(ctx, now); !st) {
    base::log::Warn("maintenance: queue upkeep", {{"error", st.error().Message()}});
  }
  for (const auto& [failure_log, step] : steps_) {
    if (auto st = step(ctx, now); !st) {
      base::log::Warn(failure_log, {{"error", st.error().Message()}});
    }
  }
}

void Maintenance::RunMaintenance(const base::Context& ctx, base::Duration period) {
  // The first pass comes one period after the start; a pass that outlasts a period is followed
  // by the next at once, and the ticks it missed are dropped.
  // A wake-up is seen within a quarter of a second.
  constexpr base::Duration kWakeCheck = std::chrono::milliseconds(250);
  // A steady clock, so that setting the system time neither delays a pass nor brings on a burst of
  // them.
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    bool woken = false;
    for (;;) {
      auto wait = next - std::chrono::steady_clock::now();
      if (wait <= base::Duration::zero()) break;
      // Reading and clearing in one operation means a wake-up is used once; several that arrive
      // before this check lead to a single pass.
      if (woken_.exchange(false)) {
        woken = true;
        break;
      }
      // Sleeps in slices of at most 250 ms so that the flag is looked at in between. A false
      // result ends the loop for good.
      if (!ctx.Sleep(std::min(std::chrono::duration_cast<base::Duration>(wait), kWakeCheck))) {
        return;
      }
    }
    if (ctx.Done()) return;
    if (woken) {
      // The schedule is not moved, so the periodic pass still comes at its time. A wake-up during
      // a pause is used up and not made good later.
      if (!pause_.On()) Maintain(ctx, base::Now());
      continue;
    }
    next += period;
    // With a period of 10 s, a pass due at 10 that lasts until 35 is followed at once by the one
    // due at 20. The time after that would be 30, already past, so it becomes 45 and the missed
    // ticks are not run one after another.
    if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;
    // Checked after the next time is set, so a paused loop goes back to waiting and does not spin.
    if (pause_.On()) continue;
    Maintain(ctx, base::Now());
  }
}

}  // namespace salverin::api::upkeep
