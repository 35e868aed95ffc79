// Runs of the coordinator's transcode rules: one rule applied to one library file, carried out as
// a chain of steps of the builtin client "rules" in the step queue, all in one group named by the
// run id and pinned to the worker that takes the first step.
//
// This package compiles a run's chain, follows its steps (recording sizes, quality scores and
// retention, holding the replaced file, queueing a restore when a run fails after it may have
// touched the destination, keeping the run's state in line with its steps), retries, revises and
// cancels runs, and lists them in sections.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "media/probe/probe.h"
#include "media/verify/verify.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/jobs.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/run_list.h"
#include "salverin/api/store/runs.h"
#include "salverin/api/store/scans.h"
#include "salverin/api/store/task.h"
#include "salverin/api/store/workers.h"
#include "salverin/api/store/workflows_repo.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/upkeep/upkeep.h"

namespace salverin::api::runs {

namespace probe = media::probe;

// The stages of a chain, in chain order. "purge" and "restore" never appear in a compiled chain:
// they are submitted one at a time later.
inline constexpr std::array<std::string_view, 7> kStages = {
    "localize", "transcode", "verify", "score", "place", "preview", "finalize"};
inline constexpr char kStagePurge[] = "purge";
inline constexpr char kStageRestore[] = "restore";

// The memory floor of every step of a software encode of a file taller than 1080 lines.
inline constexpr int64_t kSoftwareUHDMemoryFloor = 12'000'000'000;

// The role reason that marks a file a run has replaced, held until the next scan examines it.
inline constexpr char kReplacedReason[] =
    "Salverin replaced it; it is checked again on the next scan";

// The step type of a stage: "place" is "output_location", "purge" is "purge_backup", every other
// stage is its own step type.
std::string StepTypeOf(std::string_view stage);
// "run/<run id>/<stage>".
std::string StepID(std::string_view run_id, std::string_view stage);
// The external id of the restore of the chain's attempt: "run/<run id>/restore" for the first
// attempt, "run/<run id>/restore/<attempt>" for the later ones.
std::string RestoreID(std::string_view run_id, int64_t attempt);

// What a run's chain is compiled from.
struct ChainInput {
  std::string workflow_id;
  std::string run_id;
  store::File file;
  std::string source_path;
  std::string destination_path;  // staged
  std::optional<probe::MediaInfo> media_info;
  rules::TranscodeRule rule;
  int64_t priority = 0;
  bool vmaf_sampled = false;
  std::string share;  // the library share's limit name; empty when none
};

// The step template: the base step with the attributes of a run step of the given step type
// (source, external id from the run id and node id annotations, group, scheduling).
queue::Step RulesStep(std::string_view step_type, queue::Step base);
// The run's chain, in chain order: five, six or seven steps.
std::vector<queue::Step> CompileChain(const ChainInput& in);
// The stage's own fields of one step.
void CompileStage(queue::Step& step, std::string_view stage, const ChainInput& in);
media::verify::Expectations VerifyExpectations(const ChainInput& in);
std::vector<std::string> BuildTranscodeArgs(const probe::MediaInfo* info,
                                            const rules::RuleTranscode& transcode);
// The file's stored probe result; none when it is empty or does not decode.
std::optional<probe::MediaInfo> FileMediaInfo(const store::File& file);

// The attempt of a run's chain: the attempts of its first chain step (0 before any reset).
int64_t ChainAttempt(const std::vector<store::Task>& steps);
// The place step a restore starts from after a failure or cancel: the run's last place step,
// none once the chain's attempt has its restore or the finalize succeeded, and only while the
// place step is running, assigned or succeeded (it may have written the destination).
const store::Task* PlaceToRestore(const std::vector<store::Task>& steps);

inline const base::Sentinel ErrRunNotFound{"run not found"};
inline const base::Sentinel ErrRunNotFailed{"run is not failed"};
inline const base::Sentinel ErrRunRestoreInProgress{"run has a restore still in progress"};
inline const base::Sentinel ErrAnotherRunReplaced{
    "another run replaced this file; scan the library before retrying"};
// The run's file has no stored probe (its content changed since, or its probe is still out):
// no step that reads its tracks is built before it has one.
inline const base::Sentinel ErrRunFileNotProbed{
    "the run's file has not been probed yet; retry it once the library's scan has probed it"};
inline const base::Sentinel ErrRunFinished{"run has already finished"};
inline const base::Sentinel ErrWorkflowNotFound{"workflow not found"};

// The chunk size of a bulk cancellation.
inline constexpr size_t kCancelChunk = 500;

// The share limit of a file's library; empty when none.
using ShareFunc = std::function<std::string(const base::Context&, const store::File&)>;

// The repositories the run service reads and writes.
struct RunRepos {
  std::shared_ptr<store::TaskStore> tasks;
  std::shared_ptr<store::WorkerStore> workers;
  std::shared_ptr<store::RunStore> runs;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ScanStore> scans;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::AggregateJobStore> jobs;
};

class RunService {
 public:
  RunService(RunRepos st, std::shared_ptr<store::WorkflowStore> workflows,
             std::shared_ptr<store::RunListStore> list, std::shared_ptr<tasks::TaskService> tasks,
             ShareFunc share = {});

  void SetClock(base::NowFunc now) { now_ = std::move(now); }
  // The number of runs of a batch that are scored; set once at start-up.
  void SetVMAFSampleRuns(int64_t k) { vmaf_sample_runs_ = k; }
  // Stores the probe of a file that a run replaced (the scans' probe result, {"media_info": ...}),
  // which journals it; set once while wiring.
  using ProbeFunc = std::function<void(const base::Context&, std::string_view file_id,
                                       const nlohmann::json& result)>;
  void OnReplacedProbe(ProbeFunc fn) { replaced_probe_ = std::move(fn); }

  // ---- the list ----

  // The filter with the windows of every run-list request: now, failures of the last 24 hours,
  // and successes of the last 24 hours unless the caller set its own done window.
  store::RunListFilter WithRunListWindows(store::RunListFilter filter) const;
  base::Result<store::RunListPage> ListSection(const base::Context& ctx,
                                               const store::RunListFilter& filter);

  // Queues one purge of the kept backup for each run whose retention has passed, from its
  // succeeded finalize step; runs without one are logged and left.
  base::Status EnqueueRetentionPurges(const base::Context& ctx, base::Time now);

  // ---- retry, revision, cancellation ----

  // Retries a failed or cancelled run: ErrRunNotFound, ErrRunNotFailed, ErrRunRestoreInProgress,
  // ErrAnotherRunReplaced.
  base::Status RetryRun(const base::Context& ctx, std::string_view run_id);
  base::Result<int64_t> RetryFailedRunsForWorkflow(const base::Context& ctx,
                                                   std::string_view workflow_id);
  struct Counts {
    int64_t done = 0;
    int64_t skipped = 0;
  };
  base::Result<Counts> RetryFailedRuns(const base::Context& ctx,
                                       const store::RunListFilter& filter);
  // Cancels a pending, running or failed run: ErrRunNotFound, ErrRunFinished.
  base::Status CancelRun(const base::Context& ctx, std::string_view run_id);
  base::Result<Counts> CancelRuns(const base::Context& ctx, const store::RunListFilter& filter);
  base::Result<std::vector<std::string>> QueuedRunIDs(const base::Context& ctx,
                                                      std::string_view workflow_id);
  base::Result<int64_t> ReviseQueuedRuns(const base::Context& ctx, std::string_view workflow_id,
                                         const std::vector<std::string>& run_ids);
  // The same on a task of the service's own, which outlives the caller's request; the service
  // waits for it when it goes.
  void ReviseQueuedRunsLater(std::string workflow_id, std::vector<std::string> run_ids);

  // ---- enqueueing a rule over files ----

  struct Enqueued {
    std::optional<store::Job> job;   // none when no file was taken
    std::vector<store::Task> steps;  // of the new runs and of the retried blocking runs
  };
  // Applies the rule to the scan's files (or only to the listed ones, each of which must belong
  // to the scan): one aggregate job and one run per file taken, each with its chain queued.
  // ErrWorkflowNotFound for an unknown rule; a rules::ValidationError for a listed file that is
  // unknown or of another scan.
  base::Result<Enqueued> EnqueueFromWorkflow(const base::Context& ctx, std::string_view workflow_id,
                                             std::string_view scan_id,
                                             const std::vector<std::string>& file_ids = {});
  // After a scan settles: every enabled rule is applied to the scan's new originals and the extra
  // files, leaving out files of other libraries than the rule's and files that already have an
  // unfinished step of the rule. Only the two listings fail the call.
  // A file the rule itself wrote (its newest run aiming at the file's path succeeded and the file
  // still has the output's size) is not offered to that rule again.
  base::Status AutoTrigger(const base::Context& ctx, std::string_view scan_id,
                           const std::vector<store::File>& extra = {});
  bool IsOwnOutput(const base::Context& ctx, std::string_view workflow_id, const store::File& file,
                   std::string_view path);

  // ---- single steps of a run ----

  // Submits one stage of a run from a template step (its priority, paths and links); whether
  // the queue created it.
  base::Result<bool> SubmitRunStep(const base::Context& ctx, const store::Task& tmpl,
                                   std::string_view stage, std::string_view parent_task_id,
                                   const std::vector<std::string>& waits_for,
                                   std::string_view external_id = "");
  // Queues the restore of the chain's attempt: "enqueue restore: ..."; one already queued is
  // noted and no error.
  base::Status EnqueueRestore(const base::Context& ctx, const store::Task& tmpl,
                              std::string_view parent_task_id,
                              const std::vector<std::string>& waits_for, int64_t attempt);
  // The external ids of the steps the step depends on directly.
  std::vector<std::string> WaitedFor(const base::Context& ctx, const store::Task& step);
  // Brings the run's stored state in line with its steps; a run the user cancelled is not moved
  // back to "failed".
  base::Status SyncRunState(const base::Context& ctx, std::string_view run_id);

  // ---- what finished steps report ----

  void RecordSizes(const base::Context& ctx, std::string_view run_id, const nlohmann::json& result);
  void RecordVMAF(const base::Context& ctx, const store::Task& step, const nlohmann::json& result);
  void RecordRetention(const base::Context& ctx, std::string_view run_id,
                       const nlohmann::json& result);
  void HoldReplacedFile(const base::Context& ctx, std::string_view run_id);
  // A finalize that replaced the file in place: its row takes the new path, size and time, and
  // the new probe, so the file's followers learn of it once through the file-event stream, and
  // the file is not held for a scan. False when the result does not describe it (the file is then
  // held until the next scan, as before).
  // The worker that finalized (empty: none known) names the new file as it sees it.
  bool ApplyReplacement(const base::Context& ctx, std::string_view run_id,
                        const nlohmann::json& result, std::string_view worker_id);
  // A path as the worker sees it, in the coordinator's view through the worker's path mappings;
  // unchanged when none holds it.
  std::string CoordinatorPath(const base::Context& ctx, std::string_view worker_id,
                              const std::string& path);
  // A finalize that kept the original: the run says so with the sizes, and saved nothing.
  void RecordKeptOriginal(const base::Context& ctx, std::string_view run_id,
                          const nlohmann::json& result);
  // A run that replaced nothing (it kept the original, or met a file of its result's name) saved
  // nothing: its result size becomes the original's.
  void SavedNothing(const base::Context& ctx, std::string_view run_id);
  // A finalize that dropped its result: the run says why, and saved nothing.
  void ReplacedNothing(const base::Context& ctx, std::string_view run_id, std::string_view outcome,
                       std::string_view reason);
  // How a finished run ended when it replaced nothing, and why.
  void SetOutcome(const base::Context& ctx, std::string_view run_id, std::string_view outcome,
                  std::string_view reason);
  // A step of a run that a worker handed back (it stops, or cannot run it now): a step that
  // reads nothing of that worker's but its local copy of the source (the localize and the
  // transcode) no longer waits for that worker, and any worker may take it at once.
  void Released(const base::Context& ctx, std::string_view task_id, std::string_view worker_id);
  // A failed verify cancels the run's score, which runs beside it, when it has not finished.
  void StopScoreBeside(const base::Context& ctx, const store::Task& verify);
  // The 0-based positions of the runs of a batch of n that are scored.
  std::set<int64_t> SampleRunIndices(const base::Context& ctx, int64_t n);

  const RunRepos& Store() const { return st_; }
  tasks::TaskService& Tasks() { return *tasks_; }

 private:
  struct Rule {
    std::optional<store::Workflow> workflow;
    std::optional<rules::TranscodeRule> rule;
  };
  base::Result<Rule> WorkflowRule(const base::Context& ctx, std::string_view workflow_id);
  base::Result<std::map<std::string, queue::Step>> ResubmittedChain(
      const base::Context& ctx, const store::Run& run, const Rule& rule,
      const std::vector<const store::Task*>& chain);
  base::Result<bool> ReviseRun(const base::Context& ctx, std::string_view workflow_id,
                               std::string_view run_id, const Rule& rule);
  // Cancels the runs' groups in one queue call; the runs counted as cancelled, and the failure
  // of each run that was not.
  base::Result<int64_t> CancelRunChunk(const base::Context& ctx,
                                       const std::vector<std::string>& run_ids,
                                       std::string_view reason,
                                       std::map<std::string, base::Error>* failures);
  // A failed run: its unfinished steps but the restore are cancelled, the run marked cancelled.
  base::Status CancelFailedRun(const base::Context& ctx, std::string_view run_id);
  base::Time Now() const { return now_(); }

  RunRepos st_;
  std::shared_ptr<store::WorkflowStore> workflows_;
  std::shared_ptr<store::RunListStore> list_;
  std::shared_ptr<tasks::TaskService> tasks_;
  ShareFunc share_;
  base::NowFunc now_ = base::Now;
  int64_t vmaf_sample_runs_ = 3;
  ProbeFunc replaced_probe_;
  base::Tasks background_;  // last: its tasks end before the members they use go
};

// The follower of the "rules" client's steps.
class RulesFollower final : public queue::Follower {
 public:
  explicit RulesFollower(std::shared_ptr<RunService> runs) : runs_(std::move(runs)) {}
  void StepFinished(const base::Context& ctx, const queue::Event& e) override;

 private:
  std::shared_ptr<RunService> runs_;
};

// The run service's side of the recovery of a stranded run.
class RecoveryHooks final : public upkeep::RunHooks {
 public:
  explicit RecoveryHooks(std::shared_ptr<RunService> runs) : runs_(std::move(runs)) {}
  // A run failed by its recovery gets the restore of its attempt when its place step may have
  // written the destination; the restore waits for the failed step's end.
  base::Status EnqueueRestore(const base::Context& ctx, std::string_view run_id,
                              const store::Task& after) override;
  base::Status SyncRunState(const base::Context& ctx, std::string_view run_id) override {
    return runs_->SyncRunState(ctx, run_id);
  }

 private:
  std::shared_ptr<RunService> runs_;
};

// Wires the run service into the task service: the follower of the "rules" client, and the
// restore of a run cancelled through the task service.
void Attach(const std::shared_ptr<RunService>& runs);

}  // namespace salverin::api::runs
