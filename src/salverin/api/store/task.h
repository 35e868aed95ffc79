// The steps of the coordinator's work queue: the record Task (one row of the table tasks), the
// task repository TaskStore, and QueueTx, the step operations bound to one queue transaction.
//
// Encodings of the row: times are text written by FormatTime (UTC, whole seconds, "Z") and read
// back as the zero time when they do not parse; optional references (workflow, file, parent,
// pinned worker, run, client workflow) are NULL when empty and read back empty; the encoder
// arguments are a JSON array ("null" when absent); the parameters are a JSON object ("{}" when
// absent); the edge lists after_json and waits_for_json are NULL when not given, which differs
// from "[]"; depends_on and limits are arrays of text.
#pragma once

#include <cstdint>
#include <functional>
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

// Step states. The last three are terminal; a step holds its worker in "assigned" and "running",
// and a "cancelled" one keeps it until the worker acknowledges.
inline constexpr char kStatePending[] = "pending";
inline constexpr char kStateAwaitingApproval[] = "awaiting_approval";
inline constexpr char kStateAssigned[] = "assigned";
inline constexpr char kStateRunning[] = "running";
inline constexpr char kStateSucceeded[] = "succeeded";
inline constexpr char kStateFailed[] = "failed";
inline constexpr char kStateCancelled[] = "cancelled";

// The source of the coordinator's own transcode rules.
inline constexpr char kRulesSource[] = "rules";

// How long a claim or a heartbeat holds a step for its worker.
inline constexpr base::Duration kLeaseDuration = std::chrono::minutes(5);

// A whole claim, all its attempts included, ends after this long.
inline constexpr base::Duration kClaimTimeout = std::chrono::seconds(12);
// A claim whose named limits turn out overfull is tried this many times in all.
inline constexpr int kClaimAttempts = 4;

// The free slots a worker reports when it claims (JSON "software", "hardware", "light", and
// "probe" from a worker that keeps probes in a room of their own).
struct FreeSlots {
  int64_t software = 0;
  int64_t hardware = 0;
  int64_t light = 0;
  // The free room for probes, which then take no light slot; below 0 (a worker that does not
  // report it) probes take light slots.
  int64_t probe = -1;
};
void to_json(nlohmann::json& j, const FreeSlots& f);
void from_json(const nlohmann::json& j, FreeSlots& f);

// The error texts of expired leases.
inline constexpr char kLeaseExhausted[] = "lease expired on every attempt";
inline constexpr char kLeaseRequeued[] = "lease expired; requeued";

// A worker's write on a step it no longer holds (gone, held by another, or not assigned or
// running any more). Returned itself, not wrapped.
inline const base::Sentinel ErrJobNotOwned{"job no longer owned by this worker"};
// A step without a source.
inline const base::Sentinel ErrTaskNoSource{"task has no source"};
inline const base::Sentinel ErrBadTaskCursor{"not a cursor of the task list"};
// A revision of a step that has started once, is held, or left the waiting states.
inline const base::Sentinel ErrStepStarted{"step has started"};

// A result of an earlier step of the group that a step takes as a parameter.
struct StepInput {
  std::string from;  // external id of the earlier step
  std::string key;   // result key read there
  std::string as;    // parameter name it becomes
  bool operator==(const StepInput&) const = default;
};
void to_json(nlohmann::json& j, const StepInput& in);
void from_json(const nlohmann::json& j, StepInput& in);

struct Task {
  std::string id;
  std::string workflow_id;
  std::string file_id;
  std::string src_path;
  std::string dst_path;
  std::optional<std::vector<std::string>> ffmpeg_args;
  std::string state;
  int64_t attempts = 0;
  std::string progress_json;  // the worker's last progress document, opaque JSON text
  std::string error_msg;
  std::optional<base::Time> lease_until;
  std::string worker_id;
  std::string step_type;  // "transcode" when empty
  std::string parent_task_id;
  std::string node_id;
  std::vector<std::string> depends_on;  // claimable only when empty
  std::string params;  // JSON object text of the current parameters; empty when absent
  std::string pinned_worker_id;
  std::string run_id;
  std::string hardware_policy;    // "prefer", "require", "software" or empty
  std::string video_codec;        // target video codec
  std::string no_capable_worker;  // "fallback" or empty
  std::string required_capability;
  int64_t op_version = 0;
  std::string client_workflow_id;
  int64_t client_workflow_version = 0;
  int64_t content_version = 0;
  bool hw_fallback = false;
  std::string slot;  // "software", "hardware" or empty (light)
  std::string source;
  std::string external_id;
  std::string title;
  int64_t priority = 0;
  std::string group_id;
  std::string slot_policy;  // "light", "hardware", "software" or "encode"
  std::string pause_mode;   // "none", "hold" or "freeze"
  std::vector<std::string> limits;
  int64_t min_memory_bytes = 0;
  bool opens_group = false;
  bool pins_group = false;
  bool requeue_on_lease_loss = false;
  int64_t max_lease_retries = 0;
  bool media_paths = false;
  std::vector<StepInput> inputs;
  std::optional<std::vector<std::string>> after;
  std::optional<std::vector<std::string>> waits_for;
  std::string submitted_params;  // JSON object text as submitted; empty when absent
  base::Time created_at;
  base::Time updated_at;
  std::optional<base::Time> started_at;

  bool operator==(const Task&) const = default;

  // Gives the step the attributes of the coordinator's own rules client: source "rules", an
  // external id from its run and stage (else its id), its run as group, media paths, and the
  // slot policy, pause mode, group opening and requeue rule of its step type.
  void OwnByRules();
};
// The JSON form of API answers (the claim answer and task listings).
void to_json(nlohmann::json& j, const Task& t);

// The room left in `f` in all.
int64_t FreeRoom(const FreeSlots& f);
// `f` less the room the claimed step `t` took. A step of a software or hardware slot takes both:
// one claim gives at most one of those, as the worker weighs its memory before each. A probe
// takes the probe room where the worker reported one; any other step a light slot.
void TakeRoom(FreeSlots& f, const Task& t);

// The operation key of a step: step type, "@" and version when the version is above 0, else
// empty.
std::string TaskOperation(const Task& t);

struct TaskPage {
  std::vector<Task> tasks;
  int64_t total = 0;
  // Where the next page of a listing by cursor begins; empty on its last page.
  std::string next;
};

// What one pass over expired leases did: the steps put back in the queue, and the ids of those
// failed because every attempt's lease expired (their owners' stop handling runs on them).
struct ExpiredLeases {
  int64_t requeued = 0;
  std::vector<std::string> failed;
};

struct TaskMetrics {
  int64_t completed_last_hour = 0;
  double avg_queue_wait_ms = 0;
  int64_t hardware_requested_last_hour = 0;
  int64_t hardware_fallback_last_hour = 0;
  int64_t hardware_requested_24h = 0;
  int64_t hardware_fallback_24h = 0;
};
void to_json(nlohmann::json& j, const TaskMetrics& m);

// How many steps of one step type are in each state (states without steps left out).
struct StepTypeCounts {
  std::string step_type;
  std::map<std::string, int64_t> states;
};

// What a resubmission may change in a waiting step.
struct StepContent {
  std::string submitted_params;  // JSON object text
  std::optional<std::vector<std::string>> ffmpeg_args;
  std::string hardware_policy;
  std::string video_codec;
  std::string no_capable_worker;
  std::string required_capability;
  int64_t min_memory_bytes = 0;
};

// How ResetStep rewrites a step.
struct ResetStepSpec {
  std::string state;
  std::vector<std::string> depends_on;
  std::string params;  // JSON object text
  std::optional<StepContent> content;
};

// The step operations of one queue transaction. Reads give steps in creation order (ties by id);
// the locking reads keep their rows locked against other queue transactions until the end, and
// take them in that order. Valid only inside the function given to InQueueTx, on its thread.
struct LogLine;

class QueueTx {
 public:
  virtual ~QueueTx() = default;
  // Stores the step's log lines (those of a known level) in this transaction.
  virtual base::Status AppendLogs(const base::Context& ctx, std::string_view id,
                                  const std::vector<LogLine>& lines) = 0;
  // The held cancelled step's worker and lease cleared; false when not cancelled or not held by
  // the worker.
  virtual base::Result<bool> AckCancelled(const base::Context& ctx, std::string_view id,
                                          std::string_view worker_id) = 0;
  // Steps whose dependencies name the id, in any state; locked.
  virtual base::Result<std::vector<Task>> Dependents(const base::Context& ctx,
                                                     std::string_view id) = 0;
  // Ends a step the worker holds ("assigned" or "running"); else ErrJobNotOwned.
  virtual base::Status FinishByOwner(const base::Context& ctx, std::string_view id,
                                     std::string_view worker_id, std::string_view state,
                                     std::string_view error_msg) = 0;
  // Inserts the step unless it breaks a uniqueness rule (id, source and external id, run and
  // stage): false then, with nothing written. Defaults are filled in on the record.
  virtual base::Result<bool> InsertStep(const base::Context& ctx, Task& step) = 0;
  // Pins the group's waiting steps ("pending", "awaiting_approval") to the worker.
  virtual base::Status PinGroup(const base::Context& ctx, std::string_view source,
                                std::string_view group_id, std::string_view worker_id) = 0;
  // Removes every occurrence of the prerequisite from the step's dependencies.
  virtual base::Status RemoveDependency(const base::Context& ctx, std::string_view id,
                                        std::string_view prerequisite) = 0;
  // Archives the attempt that ends ("run_reset") and gives the step a new one in spec.state.
  virtual base::Status ResetStep(const base::Context& ctx, std::string_view id,
                                 const ResetStepSpec& spec) = 0;
  // New parameters and content for a step that never started; else ErrStepStarted.
  virtual base::Status ReviseStep(const base::Context& ctx, std::string_view id,
                                  std::string_view params, const StepContent& content) = 0;
  virtual base::Status SetHWFallback(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Status SetParams(const base::Context& ctx, std::string_view id,
                                 std::string_view params) = 0;
  // Moves the step to state when its state is one of allowed; whether it did.
  virtual base::Result<bool> SetState(const base::Context& ctx, std::string_view id,
                                      const std::vector<std::string>& allowed,
                                      std::string_view state, std::string_view error_msg) = 0;
  // The same for several steps at once; the ids changed, in no particular order.
  virtual base::Result<std::vector<std::string>> SetStates(const base::Context& ctx,
                                                           const std::vector<std::string>& ids,
                                                           const std::vector<std::string>& allowed,
                                                           std::string_view state,
                                                           std::string_view error_msg) = 0;
  // The step, locked; none when there is no such step.
  virtual base::Result<std::optional<Task>> Step(const base::Context& ctx, std::string_view id) = 0;
  // The source's steps with these external ids; locked.
  virtual base::Result<std::vector<Task>> StepsByExternalID(
      const base::Context& ctx, std::string_view source,
      const std::vector<std::string>& external_ids) = 0;
  // Every step of the group, in any state; locked.
  virtual base::Result<std::vector<Task>> StepsInGroup(const base::Context& ctx,
                                                       std::string_view source,
                                                       std::string_view group_id) = 0;
  // Every step of the source in any of the groups; locked.
  virtual base::Result<std::vector<Task>> StepsInGroups(
      const base::Context& ctx, std::string_view source,
      const std::vector<std::string>& group_ids) = 0;
  // Lifts the pin of the group's unfinished steps.
  virtual base::Status UnpinGroup(const base::Context& ctx, std::string_view source,
                                  std::string_view group_id) = 0;
  // Waiting steps ("pending", "awaiting_approval") whose dependencies share an id with the list;
  // not locked.
  virtual base::Result<std::vector<Task>> UnstartedDependents(
      const base::Context& ctx, const std::vector<std::string>& ids) = 0;
};

class TaskStore {
 public:
  virtual ~TaskStore() = default;

  // A cancelled step held by the worker lets go of it; whether it did.
  virtual base::Result<bool> AckCancelled(const base::Context& ctx, std::string_view id,
                                          std::string_view worker_id) = 0;
  // Cancels a pending, assigned or running step (its worker keeps it until it acknowledges);
  // whether it did.
  // Gives the worker the pending steps it may take now, marked assigned to it under a fresh
  // lease: at most `limit`, and, when it reported its free slots, no more than they hold (each
  // step taken within the room the ones before it left, and at most one of a software or
  // hardware slot). Pinned-only (the worker is paused or outside its hours) takes only steps
  // pinned to it. Empty when nothing fits, the worker may not work, or named limits stayed
  // overfull through every attempt.
  virtual base::Result<std::vector<Task>> Claim(const base::Context& ctx, int64_t limit,
                                                std::string_view worker_id, bool pinned_only,
                                                const std::optional<FreeSlots>& free) = 0;
  virtual base::Result<bool> Cancel(const base::Context& ctx, std::string_view id,
                                    std::string_view error_msg) = 0;
  virtual base::Result<int64_t> CountByWorkflow(const base::Context& ctx,
                                                std::string_view workflow_id) = 0;
  // Deletes a finished step: "succeeded", "failed", or "cancelled" and no longer held by a
  // worker; whether it did.
  virtual base::Result<bool> Delete(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::optional<Task>> GetByID(const base::Context& ctx,
                                                    std::string_view id) = 0;
  // The source's step with that external id, or none.
  virtual base::Result<std::optional<Task>> GetExternal(const base::Context& ctx,
                                                        std::string_view source,
                                                        std::string_view external_id) = 0;
  // The newest step of the workflow and file that is neither succeeded nor cancelled.
  virtual base::Result<std::optional<Task>> GetLatestActiveByWorkflowAndFile(
      const base::Context& ctx, std::string_view workflow_id, std::string_view file_id) = 0;
  virtual base::Result<std::vector<Task>> GetTasksByRunID(const base::Context& ctx,
                                                          std::string_view run_id) = 0;
  virtual base::Result<std::vector<Task>> GetTasksByRunIDs(const base::Context& ctx,
                                                           const std::vector<std::string>& ids) = 0;
  // Extends the lease of a step the worker holds to five minutes from now; else ErrJobNotOwned.
  virtual base::Status Heartbeat(const base::Context& ctx, std::string_view id,
                                 std::string_view worker_id) = 0;
  // Runs fn inside one transaction and commits when it succeeds; its error rolls back everything
  // it did and is returned unchanged ("begin queue tx: ...", "commit queue tx: ...").
  virtual base::Status InQueueTx(const base::Context& ctx,
                                 const std::function<base::Status(QueueTx&)>& fn) = 0;
  // Stores a new step (defaults filled in on the record; a zero creation or update time is now):
  // "insert task: ...", ErrTaskNoSource for a step without a source.
  virtual base::Status Insert(const base::Context& ctx, Task& step) = 0;
  // Stores the step unless its source has one with its external id (a concurrent insert counts
  // as not inserted), then gives the stored step and whether this call stored it.
  struct Inserted {
    Task task;
    bool inserted = false;
  };
  virtual base::Result<Inserted> InsertExternal(const base::Context& ctx, Task& step) = 0;
  // Per source path, the latest succeeded step of the step type, ordered by path.
  virtual base::Result<std::vector<Task>> LatestSucceededByStepType(const base::Context& ctx,
                                                                    std::string_view step_type) = 0;
  // A page of the steps in the state (every state when empty), newest first, and their count.
  virtual base::Result<TaskPage> List(const base::Context& ctx, std::string_view state,
                                      int64_t limit, int64_t offset) = 0;
  // The same order and count, the page beginning after the step that a cursor from an earlier
  // page names (from the first step when the cursor is empty), read along the index whatever
  // its depth; the page's next cursor is set when more steps follow. A cursor that is not one
  // gives ErrBadTaskCursor.
  virtual base::Result<TaskPage> ListAfter(const base::Context& ctx, std::string_view state,
                                           int64_t limit, std::string_view cursor) = 0;
  // Unfinished steps of clients that are not built in (of the one source when it is not empty):
  // held ones first, then by priority and age; at most limit of them, and their count.
  virtual base::Result<TaskPage> ListActiveExternal(const base::Context& ctx, int64_t limit,
                                                    std::string_view source = {}) = 0;
  // The source's steps with these external ids, oldest first.
  virtual base::Result<std::vector<Task>> ListExternal(
      const base::Context& ctx, std::string_view source,
      const std::vector<std::string>& external_ids) = 0;
  // Steps of groups whose worker is gone (unknown, disabled or not seen since seen_cutoff), or
  // whose lease ran out before lease_cutoff where the queue does not requeue.
  virtual base::Result<std::vector<Task>> ListStranded(const base::Context& ctx,
                                                       base::Time lease_cutoff,
                                                       base::Time seen_cutoff) = 0;
  // Waiting steps queued for an older version of the client workflow.
  virtual base::Result<std::vector<Task>> ListSupersededClientWorkflowSteps(
      const base::Context& ctx, std::string_view client_workflow_id, int64_t version,
      int64_t limit) = 0;
  // Raises the priority of the source's pending steps with these external ids; how many.
  virtual base::Result<int64_t> RaisePendingPriority(const base::Context& ctx,
                                                     std::string_view source,
                                                     const std::vector<std::string>& external_ids,
                                                     int64_t priority) = 0;
  // Fails the held steps whose lease ran out on their last allowed attempt, then puts back in
  // the queue those whose lease ran out and that requeue (a lease ending exactly at now has not
  // run out). A step held by a worker last seen before gone_cutoff counts as run out at once:
  // the coordinator has declared that worker gone, so its steps do not wait for their leases.
  virtual base::Result<ExpiredLeases> ReleaseExpiredLeases(const base::Context& ctx, base::Time now,
                                                           base::Time gone_cutoff) = 0;
  // The worker hands a step it holds back to the queue, optionally switched to software.
  virtual base::Status ReleaseTask(const base::Context& ctx, std::string_view id,
                                   std::string_view worker_id, bool hw_fallback) = 0;
  // Every step the worker holds goes back to the queue; how many.
  virtual base::Result<int64_t> ReleaseWorkerTasks(const base::Context& ctx,
                                                   std::string_view worker_id) = 0;
  // The leases of every step the worker holds end before now, as if it had stopped renewing
  // them: the next pass over expired leases treats them as it treats any lost lease. How many.
  virtual base::Result<int64_t> EndWorkerLeases(const base::Context& ctx,
                                                std::string_view worker_id, base::Time now) = 0;
  virtual base::Status Reprioritize(const base::Context& ctx, std::string_view workflow_id,
                                    int64_t priority) = 0;
  // Puts back in the queue the failed steps that no run and no outside client owns (steps of the
  // coordinator's built-in clients outside runs); how many. Cancelled steps never come back.
  virtual base::Result<int64_t> RetryAll(const base::Context& ctx) = 0;
  virtual base::Status SetHWFallback(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<TaskMetrics> Metrics(const base::Context& ctx) = 0;
  // Every step type with its steps counted per state, ordered by step type ("count tasks by
  // step type: ...").
  virtual base::Result<std::vector<StepTypeCounts>> CountByStepType(const base::Context& ctx) = 0;
  // Records the progress of a step the worker holds and marks it running; else ErrJobNotOwned.
  virtual base::Status UpdateProgress(const base::Context& ctx, std::string_view id,
                                      std::string_view worker_id,
                                      std::string_view progress_json) = 0;
  virtual base::Status UpdateState(const base::Context& ctx, std::string_view id,
                                   std::string_view state, std::string_view error_msg) = 0;
  // Ends a step the worker holds; else ErrJobNotOwned.
  virtual base::Status UpdateStateByOwner(const base::Context& ctx, std::string_view id,
                                          std::string_view worker_id, std::string_view state,
                                          std::string_view error_msg) = 0;
};

}  // namespace salverin::api::store
