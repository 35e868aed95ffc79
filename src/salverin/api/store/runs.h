// Runs: one transcode rule applied to one library file, taken through the rule's chain of steps
// (tasks whose run_id names the run). The record Run with its current step, the side records of
// recoveries and archived step attempts, the small pure rules that belong to these records (the
// derived status users see, the job's finish estimate, the completion of a savings summary, the
// encoded operation set of a worker) and the run repository RunStore.
//
// Encodings: runs, recovery events and step attempts keep their times in the database's own
// time type; retention_expires_at and the step times of tasks are text written by FormatTime.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace salverin::api::store {

// Stored run states. A run is active while it is neither succeeded nor cancelled: at most one
// active run exists per workflow and file (a failed run is active until retried to success or
// cancelled).
inline constexpr char kRunPending[] = "pending";
inline constexpr char kRunRunning[] = "running";
inline constexpr char kRunSucceeded[] = "succeeded";
inline constexpr char kRunFailed[] = "failed";
inline constexpr char kRunCancelled[] = "cancelled";

// The status of a run as users see it: derived from the stored state and the current step on
// every read, never stored.
using RunStatus = std::string;
inline constexpr char kStatusQueued[] = "queued";
inline constexpr char kStatusStarting[] = "starting";
inline constexpr char kStatusRunning[] = "running";
inline constexpr char kStatusStalled[] = "stalled";
inline constexpr char kStatusAwaitingReview[] = "awaiting_review";
inline constexpr char kStatusFailed[] = "failed";
inline constexpr char kStatusCancelled[] = "cancelled";
inline constexpr char kStatusSucceeded[] = "succeeded";

// A held step silent for longer than this counts as stalled.
inline constexpr base::Duration kStallAfter = std::chrono::seconds(60);

// The current step of a run: among its tasks (the purge step left out) the first by state rank
// (held or awaiting approval, then failed, then pending, then finished), then by place in the
// chain (earliest first while waiting, latest first once finished), then by creation.
struct RunStep {
  std::string task_id;
  std::string step_type;  // "transcode" when the task has none
  std::string state;      // the task's state
  std::string worker_id;
  std::string progress_json;
  std::string error;
  std::optional<base::Time> started_at;
  base::Time last_activity_at;  // the task's update time
  bool operator==(const RunStep&) const = default;
};
void to_json(nlohmann::ordered_json& j, const RunStep& s);

struct Run {
  std::string id;
  std::string job_id;
  std::string workflow_id;
  std::string file_id;
  std::string src_path;
  std::string dst_path;
  int64_t source_bytes = 0;
  int64_t output_bytes = 0;
  std::string state;
  base::Time created_at;
  base::Time updated_at;
  bool vmaf_sampled = false;
  std::optional<double> vmaf_score;
  std::optional<double> vmaf_min;
  std::string vmaf_error;
  // How a finished run ended when it replaced nothing: "kept_original" with its reason (the
  // sizes), "placed" (the new file is a copy beside the original) or "skipped_collision" (a file
  // of its name was there); empty otherwise.
  std::string outcome;
  std::string outcome_reason;
  RunStatus status;
  std::optional<RunStep> current_step;
  std::string library_id;  // filled by the run list and the file listing only
  int64_t position = 0;    // likewise
  std::string failure_category;
};
// A kept original's reason as the run list shows it, after "Kept the original": without the
// worker's own "kept original: " at its start, and every "N bytes" as the pages write sizes
// ("2.2 MB", decimal units); sizes that would read alike stay exact. Other text is kept.
std::string PlainKeptReason(std::string_view reason);
// A size as the pages write it: bytes under 1000, else one decimal under 10 of its unit ("2.2
// MB") and a whole number from 10 ("163 KB").
std::string HumanBytes(int64_t n);
// A kept original's reason goes out as PlainKeptReason gives it.
void to_json(nlohmann::ordered_json& j, const Run& r);

struct RunRecoveryEvent {
  std::string id;
  std::string run_id;
  std::string worker_id;
  std::string reason;
  int64_t attempt = 0;
  base::Time created_at;
};
void to_json(nlohmann::ordered_json& j, const RunRecoveryEvent& e);

struct StepAttempt {
  int64_t id = 0;
  std::string task_id;
  std::string run_id;
  std::string step_type;
  std::string node_id;
  int64_t attempt = 0;
  std::string state;
  std::string worker_id;
  std::string error;
  std::string reason;
  std::optional<base::Time> started_at;
  base::Time ended_at;
};
void to_json(nlohmann::ordered_json& j, const StepAttempt& a);

// The size a run counts as its result in the savings: a copy placed beside an original that stays
// saved nothing, so it counts the original's size; every other run its output size.
inline constexpr std::string_view kSavedOutputBytes =
    "CASE WHEN outcome = 'placed' THEN source_bytes ELSE output_bytes END";

// The succeeded runs with both sizes known and also matching `also` (text that begins with
// " AND"), each with its rule, its size before (source_bytes) and its counted size after
// (counted_output), and whether it is its file's first and its file's last run of its rule
// (first_of_file = 1, last_of_file = 1). A file its rule converted twice counts once: its first
// original less its last result, so a run over a file that was put back is not counted twice.
std::string SizedRunsOncePerFile(std::string_view also = "");
// The count of those runs, their files' first originals and last results; read from
// SizedRunsOncePerFile's rows.
inline constexpr std::string_view kOncePerFileSums =
    "count(*), COALESCE(SUM(CASE WHEN first_of_file = 1 THEN source_bytes ELSE 0 END), "
    "0)::bigint, COALESCE(SUM(CASE WHEN last_of_file = 1 THEN counted_output ELSE 0 END), "
    "0)::bigint";

// The space accounting of succeeded runs whose sizes are both known.
struct SpaceSavings {
  int64_t runs = 0;
  int64_t source_bytes = 0;
  int64_t output_bytes = 0;
  int64_t saved_bytes = 0;
  double percent = 0;
  // A copy with saved_bytes and percent filled (both negative when the outputs grew).
  SpaceSavings Finish() const;
};
void to_json(nlohmann::ordered_json& j, const SpaceSavings& s);

// The quality figures of one job's runs.
struct VMAFSummary {
  int64_t sampled = 0;
  int64_t scored = 0;
  std::optional<double> mean;
  std::optional<double> min;
};
void to_json(nlohmann::ordered_json& j, const VMAFSummary& v);

// The runs of a job by state; review runs are held for approval.
struct RunCounts {
  int64_t total = 0;
  int64_t pending = 0;
  int64_t running = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  int64_t cancelled = 0;
  int64_t review = 0;
};

// A job (one firing of a rule over files) with its run figures.
struct JobDetail {
  std::string id;
  std::string workflow_id;
  std::string scan_id;
  base::Time triggered_at;
  int64_t file_count = 0;
  base::Time created_at;
  RunCounts runs;
  SpaceSavings savings;
  VMAFSummary vmaf;
  std::optional<base::Time> started_at;
  std::optional<int64_t> eta_seconds;
  // Sets eta_seconds from the pace so far: the time since the start per finished run times the
  // runs remaining, cut to whole seconds. Nothing without a start, without a finished or a
  // remaining run, or when no time has passed.
  void FinishETA(base::Time now);
};
void to_json(nlohmann::ordered_json& j, const JobDetail& d);

// The queue figures of the fleet views.
struct QueueCounts {
  int64_t running = 0;
  int64_t stalled = 0;
  int64_t awaiting_review = 0;
  int64_t waiting = 0;
  int64_t failed = 0;
  bool operator==(const QueueCounts&) const = default;
};
void to_json(nlohmann::ordered_json& j, const QueueCounts& c);

// The status of a run in `state` whose current step is `step`, at `now`.
RunStatus DeriveRunStatus(std::string_view state, const std::optional<RunStep>& step,
                          base::Time now);

// The sections of the run list.
inline constexpr char kSectionRunning[] = "running";
inline constexpr char kSectionNeedsYou[] = "needs_you";
inline constexpr char kSectionQueued[] = "queued";
inline constexpr char kSectionDone[] = "done";
inline constexpr char kSectionFailed[] = "failed";
bool ValidRunSection(std::string_view name);

// The operations a worker runs: operation name to versions.
using OperationSet = std::map<std::string, std::vector<int64_t>>;
// The set as its sorted, distinct keys "name@version" (names not empty, versions above 0); an
// empty list when nothing qualifies.
std::vector<std::string> OperationKeys(const OperationSet& set);
// The reverse, from the JSON list text: keys that do not read are skipped; a text that is no
// JSON list gives an empty set. Each name's versions come ascending.
OperationSet OperationsFromKeys(std::string_view json);

// The run repository.
class RunStore {
 public:
  virtual ~RunStore() = default;

  // Inserts the run as given (its times written whole seconds); a second active run of the same
  // workflow and file fails ("insert run: ...").
  virtual base::Status Insert(const base::Context& ctx, const Run& run) = 0;
  // Inserts the run unless an active run of its workflow and file exists (false, no error); one
  // statement, so of concurrent inserts for one pair exactly one wins ("insert run if new: ...").
  virtual base::Result<bool> InsertIfNew(const base::Context& ctx, const Run& run) = 0;
  virtual base::Result<std::optional<Run>> GetByID(const base::Context& ctx,
                                                   std::string_view id) = 0;
  // The run of the job and file that is neither succeeded, failed nor cancelled.
  virtual base::Result<std::optional<Run>> GetActiveByJobAndFile(const base::Context& ctx,
                                                                 std::string_view job_id,
                                                                 std::string_view file_id) = 0;
  // The active run of the workflow and file.
  virtual base::Result<std::optional<Run>> GetActiveByWorkflowAndFile(const base::Context& ctx,
                                                                      std::string_view workflow_id,
                                                                      std::string_view file_id) = 0;
  // The newest run of the workflow, not cancelled, whose destination is the path.
  virtual base::Result<std::optional<Run>> LatestByWorkflowAndDestination(
      const base::Context& ctx, std::string_view workflow_id, std::string_view dst_path) = 0;
  // Oldest first.
  virtual base::Result<std::vector<Run>> ListByJob(const base::Context& ctx,
                                                   std::string_view job_id) = 0;
  // Newest first.
  virtual base::Result<std::vector<Run>> ListByWorkflowAndState(const base::Context& ctx,
                                                                std::string_view workflow_id,
                                                                std::string_view state) = 0;
  // Runs changed at or after `since`, themselves or through one of their steps; oldest first.
  virtual base::Result<std::vector<Run>> ListChangedSince(const base::Context& ctx,
                                                          base::Time since) = 0;
  // Runs with a step assigned, running or awaiting approval; oldest first.
  virtual base::Result<std::vector<Run>> ListLive(const base::Context& ctx) = 0;
  virtual base::Result<QueueCounts> Counts(const base::Context& ctx, base::Time now,
                                           base::Time failed_since) = 0;
  virtual base::Status UpdateState(const base::Context& ctx, std::string_view id,
                                   std::string_view state) = 0;
  virtual base::Status SetVMAF(const base::Context& ctx, std::string_view id,
                               std::optional<double> score, std::optional<double> worst,
                               std::string_view error) = 0;
  // Sizes of 0 leave the stored size; updated_at moves either way.
  virtual base::Status RecordSizes(const base::Context& ctx, std::string_view id,
                                   int64_t source_bytes, int64_t output_bytes) = 0;
  virtual base::Status SetRetention(const base::Context& ctx, std::string_view id,
                                    base::Time until) = 0;
  // Records how the run ended ("kept_original") and why.
  virtual base::Status SetOutcome(const base::Context& ctx, std::string_view id,
                                  std::string_view outcome, std::string_view reason) = 0;
  // Runs whose retention has passed and that have no purge step yet.
  virtual base::Result<std::vector<std::string>> ListRetentionExpired(const base::Context& ctx,
                                                                      base::Time now) = 0;
  virtual base::Status InsertRecoveryEvent(const base::Context& ctx,
                                           const RunRecoveryEvent& event) = 0;
  virtual base::Result<std::vector<RunRecoveryEvent>> ListRecoveryEvents(
      const base::Context& ctx, std::string_view run_id) = 0;
  virtual base::Result<std::vector<StepAttempt>> ListStepAttempts(const base::Context& ctx,
                                                                  std::string_view run_id) = 0;
  virtual base::Result<SpaceSavings> WorkflowSavings(const base::Context& ctx,
                                                     std::string_view workflow_id) = 0;
  virtual base::Result<SpaceSavings> JobSavings(const base::Context& ctx,
                                                std::string_view job_id) = 0;
  // The sizes of the rule's succeeded runs that made a new file, in the original's place or beside
  // it: what its conversions made of their sources, without the runs that kept the original or
  // dropped their result (whose result size is their original's).
  virtual base::Result<SpaceSavings> WorkflowReplacements(const base::Context& ctx,
                                                          std::string_view workflow_id) = 0;
};

}  // namespace salverin::api::store
