// Following a run's steps: what finished steps report, restores after failures and rejections,
// and the run's state.
#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "salverin/api/runs/runs.h"

namespace salverin::api::runs {

namespace {

namespace log = base::log;

// An integer or a floating-point number (cut toward zero) of the result; else 0.
int64_t Bytes(const nlohmann::json& result, const char* key) {
  if (!result.is_object() || !result.contains(key)) return 0;
  const nlohmann::json& v = result[key];
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

std::optional<double> Float(const nlohmann::json& result, const char* key) {
  if (!result.is_object() || !result.contains(key)) return std::nullopt;
  const nlohmann::json& v = result[key];
  if (v.is_number_float()) return v.get<double>();
  return std::nullopt;
}

}  // namespace

// Takes the attempt count of the first stage in kStages order that has a step, so steps listed out
// of order do not change the answer. A run with none of those stages gives 0. The number goes into
// RestoreID, which gives a new attempt its own restore while repeated failures of one attempt
// share one id.
int64_t ChainAttempt(const std::vector<store::Task>& steps) {
  for (std::string_view stage : kStages) {
    for (const store::Task& t : steps) {
      if (t.node_id == stage) return t.attempts;
    }
  }
  return 0;
}

// Decides whether a run needs its restore step and returns the place step to model it on, or null
// for none. The result points into the given vector, so the caller must keep that vector alive and
// unchanged while using it.
const store::Task* PlaceToRestore(const std::vector<store::Task>& steps) {
  if (steps.empty()) return nullptr;
  // Reading front() is why an empty list returns first. The steps are taken to be of one run, so
  // the first one's run id stands for all.
  const std::string restore_id = RestoreID(steps.front().run_id, ChainAttempt(steps));
  const store::Task* place = nullptr;
  for (const store::Task& t : steps) {
    if (t.node_id == "place") place = &t;
    // Only a restore of the current attempt counts as already there; one left from an earlier
    // attempt has another id and does not block a new one.
    if (t.node_id == kStageRestore && t.external_id == restore_id) return nullptr;
    // After a succeeded finalize the run's result stands, so a later failure, say of a purge, must
    // not bring a restore.
    if (t.node_id == "finalize" && t.state == store::kStateSucceeded) return nullptr;
  }
  if (place == nullptr) return nullptr;
  // These are the states in which the place may have touched the destination. A place that is
  // still waiting, or was cancelled before it began, leaves nothing to undo.
  if (place->state != store::kStateRunning && place->state != store::kStateAssigned &&
      place->state != store::kStateSucceeded) {
    return nullptr;
  }
  return place;
}

// Submits one step that belongs to the same run as tmpl, taking paths, priority and run
// annotations from it. The stage and its parent come from the arguments. The result is true when
// the queue created the step and false when it made no new one, which callers treat as already
// queued and not as an error.
base::Result<bool> RunService::SubmitRunStep(const base::Context& ctx, const store::Task& tmpl,
                                             std::string_view stage,
                                             std::string_view parent_task_id,
                                             const std::vector<std::string>& waits_for,
                                             std::string_view external_id) {
  queue::Step base;
  base.priority = tmpl.priority;
  base.src_path = tmpl.src_path;
  base.dst_path = tmpl.dst_path;
  // These are external ids, not task ids; WaitedFor translates between the two.
  base.waits_for = waits_for;
  base.annotations.workflow_id = tmpl.workflow_id;
  base.annotations.file_id = tmpl.file_id;
  base.annotations.run_id = tmpl.run_id;
  base.annotations.node_id = std::string(stage);
  base.annotations.parent_task_id = std::string(parent_task_id);
  queue::Step step = RulesStep(StepTypeOf(stage), std::move(base));
  // With an empty external_id the step keeps whatever RulesStep set. Restores pass their own id
  // because it has to carry the attempt.
  if (!external_id.empty()) step.external_id = std::string(external_id);
  std::vector<queue::Step> steps{std::move(step)};
  auto done = tasks_->Queue().Submit(ctx, steps);
  if (!done) return std::unexpected(done.error());
  return !done->empty() && done->front().created;
}

// Can be called more than once for one attempt: the id built from run and attempt is the same each
// time, and a restore that was not newly created is logged and still returns Ok.
base::Status RunService::EnqueueRestore(const base::Context& ctx, const store::Task& tmpl,
                                        std::string_view parent_task_id,
                                        const std::vector<std::string>& waits_for,
                                        int64_t attempt) {
  auto created = SubmitRunStep(ctx, tmpl, kStageRestore, parent_task_id, waits_for,
                               RestoreID(tmpl.run_id, attempt));
  if (!created) return base::Wrap(created.error(), "enqueue restore");
  if (!*created) log::Info("restore already queued for run", {{"run_id", tmpl.run_id}});
  return base::Ok();
}

// Turns the task ids in a step's depends_on into the external ids that a new step waits for. If
// the run can't be loaded the list is empty, so the restore is still queued but waits for nothing.
std::vector<std::string> RunService::WaitedFor(const base::Context& ctx, const store::Task& step) {
  if (step.depends_on.empty()) return {};
  auto steps = st_.tasks->GetTasksByRunID(ctx, step.run_id);
  if (!steps) {
    log::Warn("load run of rejected step",
              {{"run_id", step.run_id}, {"error", steps.error().Message()}});
    return {};
  }
  std::vector<std::string> out;
  for (const store::Task& t : *steps) {
    if (std::find(step.depends_on.begin(), step.depends_on.end(), t.id) != step.depends_on.end()) {
      out.push_back(t.external_id);
    }
  }
  return out;
}

// Derives the run's state from its steps as stored now and writes it. When the steps give no
// state, the stored one is left alone.
base::Status RunService::SyncRunState(const base::Context& ctx, std::string_view run_id) {
  auto steps = st_.tasks->GetTasksByRunID(ctx, run_id);
  if (!steps) return base::Wrap(steps.error(), "get tasks for run");
  auto state = tasks::RunStateOf(*steps);
  if (!state) return base::Ok();
  // Cancelling a run can leave steps that add up to failed. The stored cancelled state wins here,
  // so a late step event does not turn a cancelled run into a failed one.
  if (*state == store::kRunFailed) {
    auto run = st_.runs->GetByID(ctx, run_id);
    if (!run) return base::Wrap(run.error(), "get run");
    if (*run && (*run)->state == store::kRunCancelled) return base::Ok();
  }
  return st_.runs->UpdateState(ctx, run_id, *state);
}

void RunService::RecordSizes(const base::Context& ctx, std::string_view run_id,
                             const nlohmann::json& result) {
  const int64_t source = Bytes(result, "source_bytes");
  const int64_t output = Bytes(result, "output_bytes");
  // A result that names neither size leaves the store untouched. If only one is positive the other
  // is passed as 0: a result with only output_bytes 700 passes 0 and 700. Most step results go
  // through here, so missing sizes are normal and are not logged.
  if (source <= 0 && output <= 0) return;
  if (auto st = st_.runs->RecordSizes(ctx, run_id, std::max<int64_t>(source, 0),
                                      std::max<int64_t>(output, 0));
      !st) {
    log::Warn("record run sizes", {{"run_id", run_id}, {"error", st.error().Message()}});
  }
}

// Stores either a score or the reason there is none. A result with neither writes nothing, so it
// can't wipe what an earlier score recorded.
void RunService::RecordVMAF(const base::Context& ctx, const store::Task& step,
                            const nlohmann::json& result) {
  if (step.run_id.empty()) return;
  std::optional<double> score = Float(result, "vmaf_score");
  std::string error;
  bool has_error = false;
  if (result.is_object() && result.contains("vmaf_error") && result["vmaf_error"].is_string()) {
    error = result["vmaf_error"].get<std::string>();
    has_error = true;
  }
  if (!score && !has_error) return;
  std::optional<double> worst;
  // A score outranks an error reported with it. Without vmaf_min the mean also serves as the worst
  // value: a score of 95.5 alone is stored as 95.5 for both.
  if (score) {
    worst = Float(result, "vmaf_min");
    if (!worst) worst = score;
    error.clear();
  }
  if (auto st = st_.runs->SetVMAF(ctx, step.run_id, score, worst, error); !st) {
    log::Warn("record run vmaf", {{"run_id", step.run_id}, {"error", st.error().Message()}});
  }
}

// Stores when the run's kept backup expires, the date EnqueueRetentionPurges later acts on. A
// missing, non-string or unreadable value leaves the run's retention as it was, and only the
// unreadable one is logged.
void RunService::RecordRetention(const base::Context& ctx, std::string_view run_id,
                                 const nlohmann::json& result) {
  if (!result.is_object() || !result.contains("retention_expires_at") ||
      !result["retention_expires_at"].is_string()) {
    return;
  }
  const std::string text = result["retention_expires_at"].get<std::string>();
  auto until = base::ParseRFC3339(text);
  if (!until) {
    log::Warn("finalize reported an unreadable retention",
              {{"run_id", run_id}, {"retention_expires_at", text}});
    return;
  }
  if (auto st = st_.runs->SetRetention(ctx, run_id, *until); !st) {
    log::Warn("record run retention", {{"run_id", run_id}, {"error", st.error().Message()}});
  }
}

// Maps a path from the worker's view to the coordinator's. With no worker id, no mappings, a
// failed lookup or a path that no mapping covers, the path comes back as given, so
// ApplyReplacement still has to check that it lies in the library.
std::string RunService::CoordinatorPath(const base::Context& ctx, std::string_view worker_id,
                                        const std::string& path) {
  if (worker_id.empty()) return path;
  auto mapper = tasks_->WorkerMapper(ctx, worker_id);
  if (!mapper) {
    log::Warn("read the path mappings of the worker that finalized",
              {{"worker_id", worker_id}, {"error", mapper.error().Message()}});
    return path;
  }
  if (mapper->Empty()) return path;
  auto [mapped, ok] = mapper->Unmap(path);
  return ok ? mapped : path;
}

// Points the file's record at the replacement without waiting for a scan. True means the record
// was moved and its probe handed on. On false nothing was changed, and StepFinished holds the file
// for the next scan instead, so every doubtful case may simply return false.
bool RunService::ApplyReplacement(const base::Context& ctx, std::string_view run_id,
                                  const nlohmann::json& result, std::string_view worker_id) {
  if (!result.is_object() || !result.contains("final_path") || !result["final_path"].is_string() ||
      !result.contains("media_info") || !replaced_probe_) {
    return false;
  }
  // The worker names the file as it sees it; a worker that sees the library elsewhere has its
  // path mapped back.
  const std::string final_path =
      CoordinatorPath(ctx, worker_id, result["final_path"].get<std::string>());
  auto run = st_.runs->GetByID(ctx, run_id);
  if (!run || !*run || (*run)->file_id.empty()) return false;
  auto file = st_.files->GetByID(ctx, (*run)->file_id);
  if (!file || !*file) {
    log::Warn("load replaced file", {{"run_id", run_id}, {"file_id", (*run)->file_id}});
    return false;
  }
  // The library folder is the run's source path less the file's own path within it; a result
  // placed outside that folder is another file, which a scan finds.
  const std::string& src = (*run)->src_path;
  const std::string& rel = (*file)->rel_path;
  // The source must end in a slash and the relative path, with something before that slash. For
  // source /lib/shows/a.mkv and relative path shows/a.mkv the root becomes /lib/, with its
  // trailing slash.
  if (rel.empty() || src.size() <= rel.size() + 1 || !src.ends_with("/" + rel)) return false;
  const std::string root = src.substr(0, src.size() - rel.size());
  // Because the root ends in a slash, a sibling such as /library2/ can't pass for /lib/. With that
  // root, /lib/shows/a.mp4 gives the new relative path shows/a.mp4.
  if (!final_path.starts_with(root) || final_path.size() <= root.size()) return false;
  store::File to = **file;
  to.rel_path = final_path.substr(root.size());
  to.size = Bytes(result, "size_bytes");
  if (const int64_t mtime = Bytes(result, "mtime"); mtime > 0) to.mtime = base::FromUnix(mtime);
  // The old inode belonged to the file that was replaced, and the result is not read for a new
  // one, so none is kept.
  to.inode = 0;
  // A size that is missing or not positive stops the move before the store is touched.
  if (to.size <= 0) return false;
  if (auto st = st_.files->MoveFile(ctx, to.id, to); !st) {
    log::Warn("move replaced file",
              {{"run_id", run_id}, {"file_id", to.id}, {"error", st.error().Message()}});
    return false;
  }
  log::Info("replaced file takes its new form",
            {{"run_id", run_id}, {"file_id", to.id}, {"path", to.rel_path}, {"size", to.size}});
  // Runs only after the move succeeded, so the probe data is never attached to a record that still
  // describes the old file.
  replaced_probe_(ctx, to.id, {{"media_info", result["media_info"]}});
  return true;
}

// Calls contains on the result without a type check; StepFinished has already turned anything but
// an object into an empty one. A missing reason is stored as empty text.
void RunService::RecordKeptOriginal(const base::Context& ctx, std::string_view run_id,
                                    const nlohmann::json& result) {
  std::string reason;
  if (result.contains("reason") && result["reason"].is_string()) reason = result["reason"];
  log::Info("run kept the original", {{"run_id", run_id}, {"reason", reason}});
  if (auto st = st_.runs->SetOutcome(ctx, run_id, "kept_original", reason); !st) {
    log::Warn("record kept original", {{"run_id", run_id}, {"error", st.error().Message()}});
  }
  SavedNothing(ctx, run_id);
}

// A failed write is only logged, so the steps that follow in StepFinished still run.
void RunService::SetOutcome(const base::Context& ctx, std::string_view run_id,
                            std::string_view outcome, std::string_view reason) {
  if (auto st = st_.runs->SetOutcome(ctx, run_id, outcome, reason); !st) {
    log::Warn("record run outcome", {{"run_id", run_id}, {"error", st.error().Message()}});
  }
}

void RunService::ReplacedNothing(const base::Context& ctx, std::string_view run_id,
                                 std::string_view outcome, std::string_view reason) {
  SetOutcome(ctx, run_id, outcome, reason);
  SavedNothing(ctx, run_id);
}

void RunService::SavedNothing(const base::Context& ctx, std::string_view run_id) {
  // The run's result size is the original's, so the rule's savings stay true.
  auto run = st_.runs->GetByID(ctx, run_id);
  // Without a known source size there is nothing to copy. StepFinished records the finalize's own
  // sizes before this runs, so a source size reported there is seen here, and the output size
  // written here is the one that remains.
  if (run && *run && (*run)->source_bytes > 0) {
    if (auto st = st_.runs->RecordSizes(ctx, run_id, 0, (*run)->source_bytes); !st) {
      log::Warn("record run sizes", {{"run_id", run_id}, {"error", st.error().Message()}});
    }
  }
}

// Gives the file the role in_progress, which keeps it from the rules while its record may still
// describe the old content. Failures are logged and not returned, as the finalize itself has
// already succeeded.
void RunService::HoldReplacedFile(const base::Context& ctx, std::string_view run_id) {
  auto run = st_.runs->GetByID(ctx, run_id);
  if (!run) {
    log::Warn("load run to hold its replaced file",
              {{"run_id", run_id}, {"error", run.error().Message()}});
    return;
  }
  if (!*run || (*run)->file_id.empty()) return;
  const std::string& file_id = (*run)->file_id;
  auto file = st_.files->GetByID(ctx, file_id);
  if (!file) {
    log::Warn("load replaced file",
              {{"run_id", run_id}, {"file_id", file_id}, {"error", file.error().Message()}});
    return;
  }
  if (!*file) return;
  // The update carries the group and keeper along with the role, so both are copied from the
  // current record to keep the file's place among its duplicates.
  store::FileRoleUpdate u{file_id, "in_progress", (*file)->group_key, (*file)->keeper_id,
                          kReplacedReason};
  if (auto st = st_.files->SetRoles(ctx, {u}); !st) {
    log::Warn("hold replaced file until the next scan",
              {{"run_id", run_id}, {"file_id", file_id}, {"error", st.error().Message()}});
  }
}

// Picks which of n runs, numbered from 0, are scored, spreading vmaf_sample_runs_ picks evenly
// over them. The set is empty when sampling is off, when there are no runs, or when no enabled
// worker can do the scoring, since such steps would find no worker to take them.
std::set<int64_t> RunService::SampleRunIndices(const base::Context& ctx, int64_t n) {
  const int64_t k = vmaf_sample_runs_;
  if (k <= 0 || n <= 0) return {};
  auto workers = st_.workers->List(ctx);
  if (!workers) {
    log::Warn("list workers for vmaf sampling", {{"error", workers.error().Message()}});
    return {};
  }
  const bool capable = std::any_of(workers->begin(), workers->end(), [](const auto& w) {
    return w.enabled && w.capabilities.contains("vmaf");
  });
  if (!capable) return {};
  std::set<int64_t> out;
  if (k >= n) {
    for (int64_t i = 0; i < n; ++i) out.insert(i);
    return out;
  }
  for (int64_t i = 0; i < k; ++i) {
    // Takes the middle of each of k equal slices. For n = 10 and k = 3 the middles are 1.67, 5 and
    // 8.33, giving 1, 5 and 8. As k is below n here, neighbouring middles lie more than 1 apart,
    // so no two picks coincide, and the last stays below n.
    out.insert(static_cast<int64_t>(std::floor((static_cast<double>(i) + 0.5) *
                                               static_cast<double>(n) / static_cast<double>(k))));
  }
  return out;
}

// Reacts to each step event of a run: a success records what the step reported, a failure or
// rejection may queue a restore, and the run's state is brought up to date last. Steps without a
// run are ignored. Errors are logged and go no further, so one failed write does not stop the
// rest.
void RulesFollower::StepFinished(const base::Context& ctx, const queue::Event& e) {
  const store::Task& s = e.step;
  if (s.run_id.empty()) return;
  const std::string& run_id = s.run_id;
  nlohmann::json result = nlohmann::json::object();
  if (!e.result.empty()) {
    // Parsing with exceptions off yields a discarded value for bad text. That is not an object, so
    // it becomes an empty one, and the code below can look up keys without checking the type
    // again.
    result = nlohmann::json::parse(e.result, nullptr, false);
    if (!result.is_object()) result = nlohmann::json::object();
  }
  if (e.reason == queue::kReasonFinished && e.state == store::kStateSucceeded) {
    runs_->RecordSizes(ctx, run_id, result);
    if (s.step_type == "score") runs_->RecordVMAF(ctx, s, result);
    if (s.step_type == "finalize") {
      runs_->RecordRetention(ctx, run_id, result);
      const std::string outcome =
          result.contains("outcome") && result["outcome"].is_string() ? result["outcome"] : "";
      // When the original was kept or the new file dropped, the library file is unchanged, so
      // neither branch holds it or moves its record.
      if (outcome == "kept_original") {
        runs_->RecordKeptOriginal(ctx, run_id, result);
      } else if (outcome == "skipped_collision") {
        runs_->ReplacedNothing(ctx, run_id, outcome,
                               "a file of the new file's name was already there, so the new file "
                               "was dropped");
      } else {
        if (outcome == "placed") {
          // The run keeps the new file's size (a later scan knows the file by it); the savings
          // count a copy beside its original as saving nothing.
          runs_->SetOutcome(ctx, run_id, outcome,
                            "the original stays where it was; the new file is a copy of it");
        }
        // Overwrites the output size that RecordSizes stored from the same result further up, so
        // it has to come after it. With a source of 1000 bytes and a size_bytes of 400, the run
        // then shows 400 as its output.
        if (const int64_t made = Bytes(result, "size_bytes");
            (outcome == "replaced" || outcome == "placed") && made > 0) {
          // What was saved is the original less the file that now stands in its place.
          runs_->RecordSizes(ctx, run_id, {{"output_bytes", made}});
        }
        // A replacement the finalize described is taken at once; any other waits for a scan.
        if (outcome != "replaced" ||
            !runs_->ApplyReplacement(ctx, run_id, result,
                                     e.worker_id.empty() ? s.worker_id : e.worker_id)) {
          // Also reached for placed and for a finalize that names no outcome, since neither
          // describes a replacement that could be applied.
          runs_->HoldReplacedFile(ctx, run_id);
        }
      }
    }
  } else if (e.reason == queue::kReasonFinished) {
    // Done before the steps are loaded below, so that the restore decision sees the score as
    // already stopped.
    if (s.node_id == "verify") runs_->StopScoreBeside(ctx, s);
    if (!e.cancelled.empty()) {
      log::Info("run cancelled after step failure",
                {{"run_id", run_id},
                 {"node_id", s.node_id},
                 {"cancelled", static_cast<int64_t>(e.cancelled.size())}});
    }
    // Loads the steps afresh, because the event carries only the one that failed while the
    // decision needs the place, the finalize and any restore of the whole run.
    auto steps = runs_->Store().tasks->GetTasksByRunID(ctx, run_id);
    if (!steps) {
      log::Warn("load run after step failed",
                {{"run_id", run_id}, {"node_id", s.node_id}, {"error", steps.error().Message()}});
    } else if (const store::Task* place = PlaceToRestore(*steps)) {
      // Waits for no step: the failed one has ended and the restore should start as soon as a
      // worker is free.
      if (auto st = runs_->EnqueueRestore(ctx, *place, s.id, {}, ChainAttempt(*steps)); !st) {
        log::Warn("restore after step failed",
                  {{"run_id", run_id}, {"error", st.error().Message()}});
      }
    }
  } else if (e.reason == queue::kReasonRejected) {
    // Stays 0 if the run can't be loaded, so a rejection still gets its restore. Unlike a failure,
    // a rejection does not ask PlaceToRestore first and models the restore on the rejected step
    // itself.
    int64_t attempt = 0;
    if (auto steps = runs_->Store().tasks->GetTasksByRunID(ctx, run_id)) {
      attempt = ChainAttempt(*steps);
    }
    const std::string parent = s.parent_task_id.empty() ? s.id : s.parent_task_id;
    // The restore takes over the rejected step's own dependencies, so it runs no earlier than that
    // step could have.
    if (auto st = runs_->EnqueueRestore(ctx, s, parent, runs_->WaitedFor(ctx, s), attempt); !st) {
      log::Warn("restore after rejection", {{"run_id", run_id}, {"error", st.error().Message()}});
    }
  }
  // Comes after any restore was queued, so the state is worked out with the restore among the
  // steps. Events for cancelled and failed steps do not update the run here.
  if (e.reason != queue::kReasonCancelled && e.reason != queue::kReasonFailed) {
    if (auto st = runs_->SyncRunState(ctx, run_id); !st) {
      log::Error("sync run state", {{"run_id", run_id}, {"err", st.error().Message()}});
    }
  }
}

// Called when a worker gives a step back. If the step is a localize or transcode pinned to that
// same worker, the pin is lifted for the run's whole group, not only for this step; otherwise the
// later steps would still wait for a worker that let the run go.
void RunService::Released(const base::Context& ctx, std::string_view task_id,
                          std::string_view worker_id) {
  auto step = st_.tasks->GetByID(ctx, task_id);
  if (!step) {
    log::Warn("load released step", {{"task_id", task_id}, {"error", step.error().Message()}});
    return;
  }
  if (!*step) return;
  const store::Task& s = **step;
  // The worker must be the one the step is pinned to; a release by another worker says nothing
  // about the pin.
  if (s.source != store::kRulesSource || s.run_id.empty() || s.pinned_worker_id != worker_id ||
      (s.node_id != "localize" && s.node_id != "transcode")) {
    return;
  }
  // The transcode reads the share where the local copy is not there.
  if (auto st = tasks_->Queue().UnpinGroup(ctx, store::kRulesSource, s.run_id); !st) {
    log::Warn("free a released run for every worker",
              {{"run_id", s.run_id}, {"error", st.error().Message()}});
    return;
  }
  log::Info("released run step free for every worker",
            {{"run_id", s.run_id}, {"node_id", s.node_id}, {"worker_id", worker_id}});
}

void RunService::StopScoreBeside(const base::Context& ctx, const store::Task& verify) {
  // The score runs beside the verify; a result that failed its verify is not scored, as when
  // the score came after it.
  const std::string score = StepID(verify.run_id, "score");
  auto stopped = tasks_->Queue().Cancel(ctx, store::kRulesSource, score,
                                        fmt::format("upstream step {} failed", verify.node_id));
  // Many runs have no score step to stop, so a step that is not found is no reason for a warning.
  if (!stopped && !base::Is(stopped.error(), queue::ErrStepNotFound)) {
    log::Warn("stop the score beside a failed verify",
              {{"run_id", verify.run_id}, {"error", stopped.error().Message()}});
  }
}

// The recovery's way to a restore. The caller passes the failed step as it was before the failure,
// and no restore being needed counts as success.
base::Status RecoveryHooks::EnqueueRestore(const base::Context& ctx, std::string_view run_id,
                                           const store::Task& after) {
  auto steps = runs_->Store().tasks->GetTasksByRunID(ctx, run_id);
  if (!steps) return base::Wrap(steps.error(), "get tasks for run");
  // The recovery has just failed the step; whether it may have written the destination shows in
  // the state it had before.
  for (store::Task& t : *steps) {
    // Only the copy in memory is changed. A place that was running and is now failed would be
    // turned down by PlaceToRestore; with its earlier state put back it qualifies.
    if (t.id == after.id) t = after;
  }
  const store::Task* place = PlaceToRestore(*steps);
  if (place == nullptr) return base::Ok();
  // The failed step has ended, so waiting for it never holds the restore back, while running
  // after it would refuse the restore outright.
  return runs_->EnqueueRestore(ctx, *place, after.id, {after.external_id}, ChainAttempt(*steps));
}

// Connects the service to the queue and the task service. Until this has run, step events,
// releases and restore requests do not reach it.
void Attach(const std::shared_ptr<RunService>& runs) {
  runs->Tasks().Queue().Follow(store::kRulesSource, std::make_shared<RulesFollower>(runs));
  // The two callbacks hold a weak pointer, so they do not keep the service alive; once it is gone
  // they do nothing, and the restore callback reports Ok.
  std::weak_ptr<RunService> weak = runs;
  runs->Tasks().OnRelease(
      [weak](const base::Context& ctx, std::string_view task_id, std::string_view worker_id) {
        if (auto svc = weak.lock()) svc->Released(ctx, task_id, worker_id);
      });
  // Here the caller has already chosen the place step, so PlaceToRestore is not asked. The
  // external ids in holding are the steps the restore must wait for.
  runs->Tasks().OnRestore([weak](const base::Context& ctx, std::string_view run_id,
                                 const store::Task& place,
                                 const std::vector<std::string>& holding) -> base::Status {
    auto svc = weak.lock();
    if (!svc) return base::Ok();
    auto steps = svc->Store().tasks->GetTasksByRunID(ctx, run_id);
    if (!steps) return base::Wrap(steps.error(), "get tasks for run");
    return svc->EnqueueRestore(ctx, place, place.id, holding, ChainAttempt(*steps));
  });
}

// Queues a purge for each run whose retention has run out. A run without a usable finalize is
// logged and skipped, but a store or queue error ends the pass, leaving the purges queued so far
// in place.
base::Status RunService::EnqueueRetentionPurges(const base::Context& ctx, base::Time) {
  auto expired = st_.runs->ListRetentionExpired(ctx, now_ ? now_() : base::Now());
  if (!expired) return std::unexpected(expired.error());
  int64_t queued = 0;
  for (const std::string& run_id : *expired) {
    auto steps = st_.tasks->GetTasksByRunID(ctx, run_id);
    if (!steps) return base::Wrapf(steps.error(), "get tasks for run {}", run_id);
    const store::Task* finalize = nullptr;
    for (const store::Task& t : *steps) {
      // If several finalize steps succeeded, the last one listed is used.
      if (t.node_id == "finalize" && t.state == "succeeded") finalize = &t;
    }
    if (!finalize) {
      log::Warn("retention expired on a run without a succeeded finalize", {{"run_id", run_id}});
      continue;
    }
    // The finalize's destination is the staged path, while the purge has to name the final file,
    // so the final path is worked out from it. A destination that is not staged gives no path to
    // purge by.
    auto [final_path, staged] = rules::FinalPathFromStaged(finalize->dst_path);
    if (!staged) {
      log::Warn("retention expired on a finalize without a staged path",
                {{"run_id", run_id}, {"dst_path", finalize->dst_path}});
      continue;
    }
    // Works on a copy, as only the destination differs; the run, file, source path and priority
    // are carried over as they are.
    store::Task tmpl = *finalize;
    tmpl.dst_path = final_path;
    auto created = SubmitRunStep(ctx, tmpl, kStagePurge, finalize->id, {finalize->external_id});
    if (!created) return base::Wrapf(created.error(), "enqueue purge for run {}", run_id);
    // A purge that the queue did not newly create is left out of the count, so repeated passes log
    // only new work.
    if (*created) ++queued;
  }
  if (queued > 0) log::Info("backup purges queued", {{"count", queued}});
  return base::Ok();
}

}  // namespace salverin::api::runs
