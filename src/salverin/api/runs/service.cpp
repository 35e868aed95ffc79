// The run list, retry, revision and cancellation of runs.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/uuid.h"
#include "salverin/api/runs/runs.h"

namespace salverin::api::runs {

namespace {

namespace log = base::log;

// How far back the run list reaches: WithRunListWindows starts the failed runs this long before
// now, and the done runs too when the filter names no start of its own.
constexpr auto kRunListWindow = std::chrono::hours(24);
constexpr char kCancelledByUser[] = "cancelled by user";

// Joins with commas and no spaces, for the log fields: {"a", "b"} gives "a,b" and an empty list
// gives "".
std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// The run's chain steps in chain order.
std::vector<const store::Task*> ChainSteps(const std::vector<store::Task>& steps) {
  // The outer loop runs over kStages, so the order comes from there and not from the listing. A
  // step whose node_id is not a stage is dropped, and only the first step found for a stage is
  // taken. The pointers refer into steps, which must outlive the result and not be resized
  // meanwhile.
  std::vector<const store::Task*> out;
  for (std::string_view stage : kStages) {
    for (const store::Task& t : steps) {
      if (t.node_id == stage) {
        out.push_back(&t);
        break;
      }
    }
  }
  return out;
}

// Any state other than these three counts as still live, so RetryRun refuses a run whose restore
// is in such a state and CancelFailedRun cancels a step in one.
bool Finished(const store::Task& t) {
  return t.state == store::kStateFailed || t.state == store::kStateCancelled ||
         t.state == store::kStateSucceeded;
}

}  // namespace

// share may be empty: ResubmittedChain tests it before the call and otherwise leaves the chain
// input's share at its default.
RunService::RunService(RunRepos st, std::shared_ptr<store::WorkflowStore> workflows,
                       std::shared_ptr<store::RunListStore> list,
                       std::shared_ptr<tasks::TaskService> tasks, ShareFunc share)
    : st_(std::move(st)),
      workflows_(std::move(workflows)),
      list_(std::move(list)),
      tasks_(std::move(tasks)),
      share_(std::move(share)) {}

store::RunListFilter RunService::WithRunListWindows(store::RunListFilter f) const {
  // One reading of the clock serves all the bounds, so they agree with each other. A caller's
  // failed_since is always overwritten, while its done_since is kept unless it is unset. At
  // Tuesday noon an unset done_since becomes Monday noon.
  f.now = Now();
  f.failed_since = f.now - kRunListWindow;
  if (f.done_since == base::Time{}) f.done_since = f.now - kRunListWindow;
  return f;
}

base::Result<store::RunListPage> RunService::ListSection(const base::Context& ctx,
                                                         const store::RunListFilter& filter) {
  return list_->ListSection(ctx, WithRunListWindows(filter));
}

// ---- retry and revision ----

base::Result<RunService::Rule> RunService::WorkflowRule(const base::Context& ctx,
                                                        std::string_view workflow_id) {
  // Only a failed load is an error. A missing workflow gives an empty Rule, and a rule that does
  // not parse gives one with the workflow but no rule; callers must test both members before using
  // them.
  auto w = workflows_->GetByID(ctx, workflow_id);
  if (!w) return base::Wrap(w.error(), "load workflow");
  Rule out;
  if (!*w) {
    log::Warn("retry keeps the run's steps as submitted: its workflow is gone",
              {{"workflow_id", workflow_id}});
    return out;
  }
  out.workflow = **w;
  auto rule = rules::DecodeRuleText((*w)->config_json);
  if (!rule) {
    log::Warn("retry keeps the run's steps as submitted: its rule does not parse",
              {{"workflow_id", workflow_id}, {"error", rule.error().Message()}});
    return out;
  }
  // Defaults go in after the decode, so the chain is compiled from a filled-in rule and not from
  // the bare text.
  rules::ApplyRuleDefaults(*rule);
  out.rule = std::move(*rule);
  return out;
}

base::Result<std::map<std::string, queue::Step>> RunService::ResubmittedChain(
    const base::Context& ctx, const store::Run& run, const Rule& rule,
    const std::vector<const store::Task*>& chain) {
  // Keyed by external_id, as the queue calls that take this map identify steps. An empty map is no
  // failure: it means that every step stays as it was submitted.
  std::map<std::string, queue::Step> rebuilt;
  if (!rule.workflow || !rule.rule) return rebuilt;
  auto file = st_.files->GetByID(ctx, run.file_id);
  if (!file) return base::Wrap(file.error(), "load run file");
  if (!*file) {
    log::Warn("retry keeps the run's steps as submitted: its file is gone",
              {{"run_id", run.id}, {"file_id", run.file_id}});
    return rebuilt;
  }
  // Another run has put its result in this file's place, so the chain must not be built on it.
  // RetryRun passes this error to its caller, while ReviseRun turns it into "not revised".
  if ((*file)->role == "in_progress" && (*file)->role_reason == kReplacedReason) {
    return ErrAnotherRunReplaced.ToError();
  }
  ChainInput in;
  in.workflow_id = run.workflow_id;
  in.run_id = run.id;
  in.file = **file;
  in.source_path = run.src_path;
  // The destination is the one the submitted transcode step had, not one worked out again from the
  // rule, which may have been edited since. With no transcode step on the run it keeps its
  // default.
  for (const store::Task* t : chain) {
    if (t->node_id == "transcode") in.destination_path = t->dst_path;
  }
  in.media_info = FileMediaInfo(**file);
  // The steps as submitted were built for the content that was probed then; with no probe of
  // the content as it is now, neither they nor new ones can be trusted to keep its tracks.
  if (!in.media_info) return ErrRunFileNotProbed.ToError();
  in.rule = *rule.rule;
  in.priority = rule.workflow->priority;
  // Carried over from the run, so a rebuilt chain keeps the sampling choice the run was created
  // with.
  in.vmaf_sampled = run.vmaf_sampled;
  if (share_) in.share = share_(ctx, **file);
  std::map<std::string, queue::Step> compiled;
  std::vector<std::string> order;
  for (queue::Step& s : CompileChain(in)) {
    // The stage must be noted before the step is moved away on the next line. There the map entry
    // copies external_id into its key first and only then moves the step into its value.
    order.push_back(s.annotations.node_id);
    compiled.emplace(s.external_id, std::move(s));
  }
  std::vector<std::string> kept;
  // Splits the stages three ways. If the run has steps A, B, C and the rule now compiles to A, C,
  // D, then A and C are rebuilt, B is kept as submitted, and D, left over in compiled, is only
  // logged: a retry adds no steps to a run.
  for (const store::Task* t : chain) {
    auto it = compiled.find(t->external_id);
    if (it == compiled.end()) {
      kept.push_back(t->node_id);
      continue;
    }
    rebuilt.emplace(it->first, std::move(it->second));
    // Erasing what was matched is what makes the remainder of compiled the stages that the run
    // lacks.
    compiled.erase(it);
  }
  if (!kept.empty() || !compiled.empty()) {
    std::vector<std::string> missing;
    // Goes through order and not through compiled, since the map is sorted by id and would list
    // the stages out of chain order.
    for (const std::string& stage : order) {
      if (compiled.contains(StepID(run.id, stage))) missing.push_back(stage);
    }
    log::Info("retry rebuilt the stages the run and its rule share",
              {{"run_id", run.id},
               {"kept_as_submitted", JoinNames(kept)},
               {"not_on_run", JoinNames(missing)}});
  }
  return rebuilt;
}

base::Status RunService::RetryRun(const base::Context& ctx, std::string_view run_id) {
  auto run = st_.runs->GetByID(ctx, run_id);
  if (!run) return base::Wrap(run.error(), "get run");
  if (!*run) return ErrRunNotFound.ToError();
  // A cancelled run is taken up again as a failed one is: the run list offers both.
  const std::string& state = (*run)->state;
  if (state != store::kRunFailed && state != store::kRunCancelled) {
    return ErrRunNotFailed.ToError();
  }
  auto steps = st_.tasks->GetTasksByRunID(ctx, run_id);
  if (!steps) return base::Wrap(steps.error(), "get tasks for run");
  // A restore that has not finished is still putting the run's source back, and the chain would
  // start from that same source.
  for (const store::Task& t : *steps) {
    if (t.node_id == kStageRestore && !Finished(t)) return ErrRunRestoreInProgress.ToError();
  }
  const std::vector<const store::Task*> chain = ChainSteps(*steps);
  // With no chain steps there is nothing to reset, so the call succeeds without recording an event
  // or changing the run's state.
  if (chain.empty()) return base::Ok();
  auto rule = WorkflowRule(ctx, (*run)->workflow_id);
  if (!rule) return std::unexpected(rule.error());
  // Comes before the first write, so a retry refused here (source replaced, file not probed)
  // leaves no recovery event behind.
  auto rebuilt = ResubmittedChain(ctx, **run, *rule, chain);
  if (!rebuilt) return std::unexpected(rebuilt.error());

  store::RunRecoveryEvent event;
  event.id = base::NewUUID();
  event.run_id = std::string(run_id);
  event.reason = "manual retry";
  // Counted from the first chain step: if it has been attempted once, this retry is attempt 2.
  event.attempt = chain.front()->attempts + 1;
  event.created_at = Now();
  if (auto st = st_.runs->InsertRecoveryEvent(ctx, event); !st) {
    return base::Wrap(st.error(), "insert run recovery event");
  }
  std::vector<std::string> ids;
  queue::ResetOptions options;
  // Every chain step is reset, including those missing from rebuilt, which go again as submitted.
  // Finalize is held only when the rule could be read and asks for review.
  for (const store::Task* t : chain) {
    ids.push_back(t->external_id);
    if (t->node_id == "finalize" && rule->rule && rule->rule->review.hold) {
      options.hold.push_back(t->external_id);
    }
  }
  // Taken before the map is moved into options, after which its size could no longer be relied on
  // for the log.
  const auto rebuilt_steps = static_cast<int64_t>(rebuilt->size());
  options.resubmit = std::move(*rebuilt);
  if (auto st = tasks_->Queue().ResetGroup(ctx, store::kRulesSource, run_id, ids, options); !st) {
    return base::Wrap(st.error(), "reset run chain");
  }
  log::Info("run retried manually",
            {{"run_id", run_id}, {"attempt", event.attempt}, {"rebuilt_steps", rebuilt_steps}});
  // Written last: if the reset fails, the run is still failed or cancelled, and so can be retried
  // again.
  return st_.runs->UpdateState(ctx, run_id, store::kRunPending);
}

base::Result<int64_t> RunService::RetryFailedRunsForWorkflow(const base::Context& ctx,
                                                             std::string_view workflow_id) {
  auto w = workflows_->GetByID(ctx, workflow_id);
  if (!w) return base::Wrap(w.error(), "load workflow");
  if (!*w) return ErrWorkflowNotFound.ToError();
  // Cancelled runs are not listed here, although RetryRun would accept them one by one.
  auto failed = st_.runs->ListByWorkflowAndState(ctx, workflow_id, store::kRunFailed);
  if (!failed) return base::Wrap(failed.error(), "list failed runs");
  int64_t n = 0;
  // One run's refusal does not stop the others. With five failed runs of which one is refused, the
  // result is 4 and the refusal is only logged.
  for (const store::Run& r : *failed) {
    if (auto st = RetryRun(ctx, r.id); !st) {
      log::Warn("retry failed run",
                {{"run_id", r.id}, {"workflow_id", workflow_id}, {"error", st.error().Message()}});
      continue;
    }
    ++n;
  }
  return n;
}

base::Result<RunService::Counts> RunService::RetryFailedRuns(const base::Context& ctx,
                                                             const store::RunListFilter& filter) {
  const store::RunListFilter f = WithRunListWindows(filter);
  // The ids are collected before the first retry, so runs leaving the failed state during the loop
  // do not shift the list.
  auto ids = list_->FailedRunIDs(ctx, f);
  if (!ids) return std::unexpected(ids.error());
  Counts c;
  for (const std::string& id : *ids) {
    if (auto st = RetryRun(ctx, id); !st) {
      log::Warn("retry failed run",
                {{"run_id", id}, {"category", f.category}, {"error", st.error().Message()}});
      ++c.skipped;
      continue;
    }
    ++c.done;
  }
  return c;
}

base::Result<std::vector<std::string>> RunService::QueuedRunIDs(const base::Context& ctx,
                                                                std::string_view workflow_id) {
  // The result is a snapshot: a run may start before its turn comes, which is why ReviseRun reads
  // the state again.
  store::RunListFilter f;
  f.section = store::kSectionQueued;
  f.workflow_ids = {std::string(workflow_id)};
  return list_->ActiveRunIDs(ctx, WithRunListWindows(f));
}

base::Result<bool> RunService::ReviseRun(const base::Context& ctx, std::string_view workflow_id,
                                         std::string_view run_id, const Rule& rule) {
  auto run = st_.runs->GetByID(ctx, run_id);
  if (!run) return base::Wrap(run.error(), "get run");
  // False means the run was left alone: it is gone, no longer pending, or belongs to another
  // workflow.
  if (!*run || (*run)->state != store::kRunPending || (*run)->workflow_id != workflow_id) {
    return false;
  }
  auto steps = st_.tasks->GetTasksByRunID(ctx, run_id);
  if (!steps) return base::Wrap(steps.error(), "get tasks for run");
  auto rebuilt = ResubmittedChain(ctx, **run, rule, ChainSteps(*steps));
  if (!rebuilt) {
    // These two refusals are ordinary outcomes for a queued run, so they become false and
    // ReviseQueuedRuns logs no warning for them.
    if (base::Is(rebuilt.error(), ErrAnotherRunReplaced)) return false;
    if (base::Is(rebuilt.error(), ErrRunFileNotProbed)) return false;
    return std::unexpected(rebuilt.error());
  }
  if (rebuilt->empty()) return false;
  // The queue's answer is the result, since the run may have started after its state was read
  // above.
  return tasks_->Queue().ReviseUnstartedGroup(ctx, store::kRulesSource, run_id, *rebuilt);
}

base::Result<int64_t> RunService::ReviseQueuedRuns(const base::Context& ctx,
                                                   std::string_view workflow_id,
                                                   const std::vector<std::string>& run_ids) {
  // Loaded once, so all the runs are revised to the same reading of the rule even if it is edited
  // meanwhile.
  auto rule = WorkflowRule(ctx, workflow_id);
  if (!rule) return std::unexpected(rule.error());
  if (!rule->rule) return 0;
  int64_t revised = 0;
  for (const std::string& id : run_ids) {
    auto done = ReviseRun(ctx, workflow_id, id, *rule);
    if (!done) {
      log::Warn("revise queued run", {{"run_id", id}, {"error", done.error().Message()}});
      continue;
    }
    if (*done) ++revised;
  }
  log::Info("queued runs follow the edited rule", {{"workflow_id", workflow_id},
                                                   {"queued", static_cast<int64_t>(run_ids.size())},
                                                   {"revised", revised}});
  return revised;
}

// ---- cancellation ----

base::Result<int64_t> RunService::CancelRunChunk(const base::Context& ctx,
                                                 const std::vector<std::string>& run_ids,
                                                 std::string_view reason,
                                                 std::map<std::string, base::Error>* failures) {
  // Must be read before the cancel: PlaceToRestore and ChainAttempt below judge the steps by the
  // states they had until then.
  auto before = st_.tasks->GetTasksByRunIDs(ctx, run_ids);
  if (!before) return base::Wrap(before.error(), "get tasks for runs");
  std::map<std::string, std::vector<store::Task>> by_run;
  for (store::Task& t : *before) by_run[t.run_id].push_back(std::move(t));
  auto cancelled = tasks_->Queue().CancelGroups(ctx, store::kRulesSource, run_ids, reason);
  if (!cancelled) return std::unexpected(cancelled.error());

  int64_t n = 0;
  std::vector<std::string> sync;
  for (const std::string& id : run_ids) {
    auto steps = by_run.find(id);
    auto group = cancelled->find(id);
    const bool has_steps = steps != by_run.end() && !steps->second.empty();
    // Neither the store nor the queue knows a step of this run, so there are no steps to derive a
    // state from and the record is set to cancelled directly.
    if (!has_steps && group == cancelled->end()) {
      if (auto st = st_.runs->UpdateState(ctx, id, store::kRunCancelled); !st) {
        log::Warn("cancel run in view", {{"run_id", id}, {"error", st.error().Message()}});
        if (failures) failures->emplace(id, st.error());
        continue;
      }
      ++n;
      continue;
    }
    if (has_steps) {
      if (const store::Task* place = PlaceToRestore(steps->second)) {
        std::vector<std::string> holding;
        // A run that the queue returned no group for passes an empty list.
        if (group != cancelled->end()) {
          for (const queue::StepRef& r : group->second.holding) holding.push_back(r.external_id);
        }
        if (auto st = EnqueueRestore(ctx, *place, place->id, holding, ChainAttempt(steps->second));
            !st) {
          log::Warn("restore after cancel in view",
                    {{"run_id", id}, {"error", st.error().Message()}});
          if (failures) failures->emplace(id, st.error());
          // A run whose restore could not be queued is not counted and not synced; CancelRuns then
          // reports it as skipped.
          continue;
        }
      }
    }
    ++n;
    sync.push_back(id);
  }

  if (!sync.empty()) {
    // A second read, after the cancel and the queued restores, so that RunStateOf sees the steps
    // as they are now. Failures from here on are only logged: the steps are cancelled already and
    // the runs stay counted.
    auto after = st_.tasks->GetTasksByRunIDs(ctx, sync);
    if (!after) {
      log::Error("sync run states after cancel",
                 {{"runs", static_cast<int64_t>(sync.size())}, {"err", after.error().Message()}});
    } else {
      std::map<std::string, std::vector<store::Task>> now_by_run;
      for (store::Task& t : *after) now_by_run[t.run_id].push_back(std::move(t));
      for (const std::string& id : sync) {
        auto state = tasks::RunStateOf(now_by_run[id]);
        // No state can be derived from the steps, so the record keeps the one it has.
        if (!state) continue;
        if (auto st = st_.runs->UpdateState(ctx, id, *state); !st) {
          log::Error("sync run state", {{"run_id", id}, {"err", st.error().Message()}});
        }
      }
    }
  }
  log::Info("runs cancelled", {{"runs", n}, {"of", static_cast<int64_t>(run_ids.size())}});
  return n;
}

base::Status RunService::CancelRun(const base::Context& ctx, std::string_view run_id) {
  auto run = st_.runs->GetByID(ctx, run_id);
  if (!run) return base::Wrap(run.error(), "get run");
  if (!*run) return ErrRunNotFound.ToError();
  const std::string& state = (*run)->state;
  if (state != store::kRunPending && state != store::kRunRunning && state != store::kRunFailed) {
    return ErrRunFinished.ToError();
  }
  // A failed run goes another way because its chain has already stopped and a restore of its
  // source may be under way.
  if (state == store::kRunFailed) return CancelFailedRun(ctx, run_id);
  // CancelRunChunk succeeds as a whole even when a run in it fails, so the single run's error has
  // to be fetched from this map or it would only be logged.
  std::map<std::string, base::Error> failures;
  auto n = CancelRunChunk(ctx, {std::string(run_id)}, kCancelledByUser, &failures);
  if (!n) return std::unexpected(n.error());
  if (auto it = failures.find(std::string(run_id)); it != failures.end()) {
    return std::unexpected(it->second);
  }
  return base::Ok();
}

base::Status RunService::CancelFailedRun(const base::Context& ctx, std::string_view run_id) {
  // The chain has stopped already; what may still run are steps that outlived the failure and
  // the restore of the run's source, which must go on.
  auto steps = st_.tasks->GetTasksByRunID(ctx, run_id);
  if (!steps) return base::Wrap(steps.error(), "get tasks for run");
  for (const store::Task& t : *steps) {
    if (Finished(t) || t.node_id == kStageRestore) continue;
    auto done = tasks_->Queue().Cancel(ctx, store::kRulesSource, t.external_id, kCancelledByUser);
    // Stops at the first error with the run still marked failed, so the cancellation can be asked
    // for again.
    if (!done) return base::Wrap(done.error(), "cancel step " + t.external_id);
  }
  if (auto st = st_.runs->UpdateState(ctx, run_id, store::kRunCancelled); !st) return st;
  log::Info("failed run cancelled", {{"run_id", run_id}});
  return base::Ok();
}

base::Result<RunService::Counts> RunService::CancelRuns(const base::Context& ctx,
                                                        const store::RunListFilter& filter) {
  auto ids = list_->ActiveRunIDs(ctx, WithRunListWindows(filter));
  if (!ids) return std::unexpected(ids.error());
  Counts c;
  for (size_t start = 0; start < ids->size(); start += kCancelChunk) {
    // The last chunk is cut to what is left: were kCancelChunk 100, 250 ids would go as 100, 100
    // and 50.
    const size_t end = std::min(ids->size(), start + kCancelChunk);
    std::vector<std::string> chunk(ids->begin() + static_cast<std::ptrdiff_t>(start),
                                   ids->begin() + static_cast<std::ptrdiff_t>(end));
    auto n = CancelRunChunk(ctx, chunk, kCancelledByUser, nullptr);
    if (!n) {
      log::Warn("cancel runs in view",
                {{"runs", static_cast<int64_t>(chunk.size())}, {"error", n.error().Message()}});
      // The chunk failed as a whole and gave no count, so all its runs are taken as skipped and
      // the next chunk is still tried.
      c.skipped += static_cast<int64_t>(chunk.size());
      continue;
    }
    c.done += *n;
    // What a chunk did not cancel is skipped: 48 of 50 adds 48 to done and 2 here, so the two
    // counts add up to the ids listed.
    c.skipped += static_cast<int64_t>(chunk.size()) - *n;
  }
  return c;
}

}  // namespace salverin::api::runs
