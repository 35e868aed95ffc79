// The coordinator's step queue: submission of step graphs, identified by source and external id,
// into the tasks table inside one queue transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "media/catalogue/catalogue.h"
#include "salverin/api/store/clients.h"
#include "salverin/api/store/file_events.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/registry.h"
#include "salverin/api/store/task.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::queue {

inline const base::Sentinel ErrInvalidStep{"invalid step"};
// The catalogue's refusal of a step's params; always wrapped together with ErrInvalidStep.
using catalogue::ErrInvalidParams;
inline const base::Sentinel ErrClientNotRegistered{"client not registered"};
inline const base::Sentinel ErrStepNotFound{"step not found"};
inline const base::Sentinel ErrNotAwaitingApproval{"step is not awaiting approval"};
inline const base::Sentinel ErrAlreadyStored{"a step is already stored"};

// The most limits a step may name, and the longest limit name in bytes.
inline constexpr size_t kMaxStepLimits = 8;
inline constexpr size_t kMaxLimitName = 64;

using StepInput = store::StepInput;

// Links of a step to the coordinator's own records; copied into the new task.
struct Annotations {
  std::string workflow_id;
  std::string file_id;
  std::string run_id;
  std::string node_id;
  std::string parent_task_id;
  std::string definition_id;
  int64_t definition_version = 0;
  int64_t content_version = 0;
};

// A step as a submitter hands it to Submit. The JSON form carries the wire keys of outside
// clients' steps; the fields after `max_lease_retries` are set by the coordinator's own services
// only and never read from or written to JSON.
struct Step {
  std::string source;
  std::string external_id;
  std::string step_type;
  int64_t op_version = 0;
  std::string slot;
  std::string required_capability;
  int64_t priority = 0;
  std::string title;
  std::string params;  // JSON object text; empty when the step has none
  std::string src_path;
  std::string dst_path;
  std::string group;
  std::vector<std::string> after;
  std::vector<std::string> waits_for;
  std::vector<StepInput> inputs;
  bool hold = false;
  bool opens_group = false;
  bool pins_group = false;
  std::string pause;
  std::vector<std::string> limits;
  std::optional<bool> requeue_on_lease_loss;
  std::optional<int64_t> max_lease_retries;

  std::string hardware_policy;
  std::string video_codec;
  std::string no_capable_worker;
  std::optional<std::vector<std::string>> ffmpeg_args;
  bool media_paths = false;
  int64_t min_memory_bytes = 0;
  Annotations annotations;
};
void to_json(nlohmann::json& j, const Step& s);
void from_json(const nlohmann::json& j, Step& s);

// The answer for one submitted step: the stored task, and whether this call stored it.
struct Result {
  store::Task task;
  bool created = false;
};

// A library a client follows, in the coordinator's view: its folder, and its effective output
// root (empty when it has none).
struct FollowedLibrary {
  std::string id;
  std::string root;
  std::string output_root;
};

// What the queue uses of the clients repository: a client by name, or an error that Is
// store::ErrClientNotFound.
class Clients {
 public:
  virtual ~Clients() = default;
  virtual base::Result<store::Client> Get(const base::Context& ctx, std::string_view name) = 0;
  // The libraries the client follows, in the coordinator's view; empty when none.
  virtual base::Result<std::vector<FollowedLibrary>> Followed(const base::Context& ctx,
                                                              std::string_view name) = 0;
};

// The clients of the coordinator's store: the client repository, and the libraries each client
// follows with their folders and output roots joined to the media root.
class StoreClients : public Clients {
 public:
  StoreClients(store::ClientStore& clients, store::ClientLibraryStore* follows,
               store::LibraryStore* libraries, std::string media_root)
      : clients_(clients),
        follows_(follows),
        libraries_(libraries),
        media_root_(std::move(media_root)) {}
  base::Result<store::Client> Get(const base::Context& ctx, std::string_view name) override;
  base::Result<std::vector<FollowedLibrary>> Followed(const base::Context& ctx,
                                                      std::string_view name) override;

 private:
  store::ClientStore& clients_;
  store::ClientLibraryStore* follows_;
  store::LibraryStore* libraries_;
  std::string media_root_;
};

// What a worker reports when it finishes a step.
struct Outcome {
  bool succeeded = false;
  std::string error;
  std::string result;  // JSON object text of the result values; empty when none
  bool hw_fallback = false;
  // The step's last log lines, stored with its completion: both or neither.
  std::vector<store::LogLine> logs;
};

// Why followers hear of a step.
inline constexpr char kReasonFinished[] = "finished";
inline constexpr char kReasonReleased[] = "released";
inline constexpr char kReasonCancelled[] = "cancelled";
inline constexpr char kReasonRejected[] = "rejected";
inline constexpr char kReasonFailed[] = "failed";

// What followers hear after a committed change of a step.
struct Event {
  store::Task step;   // as stored after the operation
  std::string state;  // the state the operation gave it
  std::string error;
  std::string result;  // JSON object text of a completion's result; empty otherwise
  std::string worker_id;
  std::string reason;
  std::vector<store::Task> cancelled;  // dependents cancelled in cascade, in order
  std::vector<store::LogLine> logs;    // the log lines stored with a completion
};

// A test build's stand-in for a crash at the worst moment: when set, it is called with the
// events of each committed completion before anything follows the commit (outputs, worker
// errors, followers). Set once, before the queue completes anything; the program that ships
// never sets it.
void SetCommittedHook(std::function<void(const std::vector<Event>&)> hook);

class Follower {
 public:
  virtual ~Follower() = default;
  virtual void StepFinished(const base::Context& ctx, const Event& e) = 0;
  // The events of several completions committed together, in their order; by default one by
  // one.
  virtual void StepsFinished(const base::Context& ctx, const std::vector<Event>& events) {
    for (const Event& e : events) StepFinished(ctx, e);
  }
};

// A function that is a Follower.
class FollowerFunc : public Follower {
 public:
  explicit FollowerFunc(
      std::function<void(const base::Context&, const Event&)> fn,
      std::function<void(const base::Context&, const std::vector<Event>&)> many = nullptr)
      : fn_(std::move(fn)), many_(std::move(many)) {}
  void StepFinished(const base::Context& ctx, const Event& e) override { fn_(ctx, e); }
  void StepsFinished(const base::Context& ctx, const std::vector<Event>& events) override {
    if (many_) return many_(ctx, events);
    Follower::StepsFinished(ctx, events);
  }

 private:
  std::function<void(const base::Context&, const Event&)> fn_;
  std::function<void(const base::Context&, const std::vector<Event>&)> many_;
};

// What the queue uses of the worker repository.
class Workers {
 public:
  virtual ~Workers() = default;
  virtual base::Status IncrementErrorCount(const base::Context& ctx, std::string_view id,
                                           const store::WorkerError& e) = 0;
};

// True when a failure text says the step's source file or its memory was the problem, not the
// worker: the source is gone or unreadable, ffmpeg or ffprobe found its data invalid, a result's
// check failed, memory ran out.
bool IsFileProblem(std::string_view error);

// The result of a catalogue step with its `files` entry kept to files below the step's
// destination path, each path joined to it; dropped files are logged. A result without a files
// list is returned unchanged.
nlohmann::json ResultFiles(const store::Task& step, const nlohmann::json& result);

// What a finished catalogue step wrote, for the output store of its library.
struct Output {
  std::string file_id;
  std::string library_id;
  int64_t content_version = 0;
  std::string operation;
  int64_t op_version = 0;
  std::string output_root;
  int64_t bytes = 0;
  std::string task_id;  // empty when the result was reattached rather than produced
};

// Where the queue sends output records.
class FileOutputs {
 public:
  virtual ~FileOutputs() = default;
  virtual base::Status Upsert(const base::Context& ctx, const Output& o) = 0;
};

// The output-store root of a destination path: five levels up (the two shards of the file id,
// the file id, the content version and the operation), or empty when the path is not that deep.
std::string OutputRoot(std::string_view dst_path);

// A step a worker still holds after a cancel: it has to be told to stop.
struct StepRef {
  std::string id;
  std::string external_id;
  std::string worker_id;
};

// What cancelling one group did: the steps moved to "cancelled" (in the group's order, each copy
// already carrying the state and the reason), and those of them a worker was running.
struct GroupCancel {
  std::vector<store::Task> cancelled;
  std::vector<StepRef> holding;
};

// How ResetGroup treats the steps it resets.
struct ResetOptions {
  std::vector<std::string> hold;         // external ids reset into "awaiting_approval"
  bool keep_held = false;                // a step awaiting approval now stays so
  std::map<std::string, Step> resubmit;  // new submitted content by external id
};

class Queue {
 public:
  // steps must outlive the queue; clients and catalogue may be null (then every submission is
  // refused as not registered, and no step type is a catalogue operation), and so may workers.
  // The coordinator passes the built-in catalogue (catalogue::Builtin()).
  Queue(store::TaskStore& steps, Clients* clients, const catalogue::Registry* catalogue,
        Workers* workers = nullptr);

  // Ends a step the worker holds. A step it no longer holds answers store::ErrJobNotOwned, after
  // letting go of it when it was cancelled under the worker.
  base::Status Complete(const base::Context& ctx, std::string_view worker_id,
                        std::string_view task_id, const Outcome& outcome);
  // Completes several steps of one worker in one transaction, each as Complete would: each keeps
  // its own state, result, log and followers' events. A step the worker no longer holds gets
  // ErrJobNotOwned and leaves the others alone; any other failure fails them all, unchanged.
  // One status per completion, in their order.
  std::vector<base::Status> CompleteMany(
      const base::Context& ctx, std::string_view worker_id,
      const std::vector<std::pair<std::string, Outcome>>& completions);
  // Lets the worker go of a step cancelled under it; whether it did.
  base::Result<bool> AckCancelled(const base::Context& ctx, std::string_view task_id,
                                  std::string_view worker_id);
  // A held step to "pending": ErrStepNotFound, ErrNotAwaitingApproval.
  base::Status Approve(const base::Context& ctx, std::string_view source,
                       std::string_view external_id);
  // A held step to "cancelled", with its cascade: ErrStepNotFound, ErrNotAwaitingApproval.
  base::Status Reject(const base::Context& ctx, std::string_view source,
                      std::string_view external_id, std::string_view reason);
  // Cancels a step that is waiting or held by a worker; whether it did.
  base::Result<bool> Cancel(const base::Context& ctx, std::string_view source,
                            std::string_view external_id, std::string_view reason);
  // The stop handling of steps the store failed because every lease expired (ids in any order;
  // a step that is gone or no longer failed is skipped): each step's dependents after it are
  // cancelled, those waiting for it released, and its followers told with the reason "failed".
  // Each step is handled in its own queue transaction; the first failure ends the call.
  base::Status StopFailed(const base::Context& ctx, const std::vector<std::string>& ids);
  // Cancels a step that has not started; the number of steps cancelled with its cascade.
  base::Result<int64_t> Withdraw(const base::Context& ctx, std::string_view source,
                                 std::string_view external_id, std::string_view reason);
  // Stores steps whose work was done elsewhere as succeeded, with their results (results[i]
  // belongs to steps[i]; JSON object text, empty when none). False with no error when any of
  // the identities is stored already, and then nothing is stored.
  base::Result<bool> Record(const base::Context& ctx, std::vector<Step>& steps,
                            const std::vector<std::string>& results);
  // Installs the receiver of output records; none are sent until then.
  void RecordOutputs(FileOutputs* outputs) { outputs_ = outputs; }

  // Registers a follower of one source, or of every source; never removed.
  void Follow(std::string_view source, std::shared_ptr<Follower> f);
  void FollowAll(std::shared_ptr<Follower> f);

  // Operations on a whole group of a source, each in one queue transaction; events go to the
  // followers after the commit.
  //
  // The group's steps by creation time, then id.
  base::Result<std::vector<store::Task>> ListGroup(const base::Context& ctx,
                                                   std::string_view source, std::string_view group);
  // Pins the group's waiting steps to the worker; an empty worker id does nothing.
  base::Status PinGroup(const base::Context& ctx, std::string_view source, std::string_view group,
                        std::string_view worker_id);
  base::Status UnpinGroup(const base::Context& ctx, std::string_view source,
                          std::string_view group);
  // Cancels every unfinished step of the group with the reason.
  base::Result<GroupCancel> CancelGroup(const base::Context& ctx, std::string_view source,
                                        std::string_view group, std::string_view reason);
  // The same for several groups; only groups with a cancelled step have an entry.
  base::Result<std::map<std::string, GroupCancel>> CancelGroups(
      const base::Context& ctx, std::string_view source, const std::vector<std::string>& groups,
      std::string_view reason);
  // Fails the step and cancels the group's waiting steps ("upstream step <node> failed"); running
  // siblings finish. ErrStepNotFound for an unknown step or one of another group; a finished
  // step changes nothing.
  base::Status FailGroup(const base::Context& ctx, std::string_view source, std::string_view group,
                         std::string_view external_id, std::string_view message);
  // Gives the listed steps of the group a new attempt, in the list's order: each runs after the
  // one before it unless it names its own edges, which are repaired; inputs are filled again from
  // succeeded steps. ErrStepNotFound for a step outside the group, ErrInvalidStep for one listed
  // twice; nothing changes then.
  base::Status ResetGroup(const base::Context& ctx, std::string_view source, std::string_view group,
                          const std::vector<std::string>& external_ids,
                          const ResetOptions& options);
  // New content for the steps of a group none of whose steps has started; whether any step was
  // revised.
  base::Result<bool> ReviseUnstartedGroup(const base::Context& ctx, std::string_view source,
                                          std::string_view group,
                                          const std::map<std::string, Step>& steps);

  // Stores the new steps of the list in one transaction and answers one Result per step, in
  // order; a step whose identity is stored already is left as it is (Created false). Either every
  // new step is stored or none. The defaults the client check fills (slot, required capability)
  // are written into the caller's steps.
  base::Result<std::vector<Result>> Submit(const base::Context& ctx, std::vector<Step>& steps);

 private:
  base::Result<int64_t> Stop(const base::Context& ctx, std::string_view source,
                             std::string_view external_id, std::string_view reason,
                             const std::vector<std::string>& allowed);
  void Notify(const Event& e);
  // Tells each follower of the events it follows in one call.
  void NotifyMany(const std::vector<Event>& events);
  // One completion's writes in the queue transaction; ev gets its event.
  base::Status FinishInTx(const base::Context& ctx, store::QueueTx& tx, std::string_view worker_id,
                          std::string_view task_id, const Outcome& outcome, Event& ev);
  // What follows a committed completion: its output recorded, the worker's error count, the
  // followers told.
  void AfterComplete(const base::Context& ctx, std::string_view worker_id, const Outcome& outcome,
                     const Event& ev, bool notify = true);
  void RecordOutput(const base::Context& ctx, const store::Task& t);
  bool CountsWorkerErrors(const base::Context& ctx, std::string_view source);

  store::TaskStore& steps_;
  Clients* clients_;
  const catalogue::Registry* catalogue_;
  Workers* workers_;
  FileOutputs* outputs_ = nullptr;
  std::shared_mutex mu_;  // guards the two follower lists
  std::vector<std::shared_ptr<Follower>> follow_all_;
  std::map<std::string, std::vector<std::shared_ptr<Follower>>, std::less<>> follow_;
};

// The check of one step's fields, before any client or database is asked (exposed for tests of
// the exact texts).
base::Status ValidateStep(const Step& s, const catalogue::Registry* catalogue);

}  // namespace salverin::api::queue
