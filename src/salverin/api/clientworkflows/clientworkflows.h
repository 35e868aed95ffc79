// Client workflows: what an outside client asks the coordinator to do on library files on its
// behalf. A client registers a workflow under a name and a version; the registry checks the
// definition, stores it in one canonical JSON text and keeps its versions rising. The firing side
// turns a stored workflow and one file into queue steps, on settled scans and by a bounded
// backfill of existing files inside the workflow's weekly windows, and holds backfill back when
// the outputs would leave an output store's disk short of space.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/catalogue/catalogue.h"
#include "salverin/api/journal/journal.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/store/clients.h"
#include "salverin/api/store/file_events.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/listings.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/task.h"

namespace salverin::api::clientworkflows {

inline const base::Sentinel ErrClientWorkflowNotFound{"client workflow not found"};
inline const base::Sentinel ErrRulesClientHasNoWorkflows{"the rules client registers no workflows"};
inline const base::Sentinel ErrClientWorkflowVersionConflict{"client workflow version conflict"};
inline const base::Sentinel ErrWorkflowChanged{"the workflow changed while registering"};
inline const base::Sentinel ErrOutputRootMissing{"the library has no output store yet"};
inline const base::Sentinel ErrClientWorkflowSwitchedOff{"client workflow switched off"};

// The trigger kinds.
inline constexpr char kTriggerNewFile[] = "new-file";
inline constexpr char kTriggerProbed[] = "probed";
inline constexpr char kTriggerOnRequest[] = "on-request";

// The most steps a workflow may have.
inline constexpr size_t kMaxSteps = 16;

// One weekly window: the days it opens (0 Sunday .. 6 Saturday) and its opening and closing
// times "HH:MM"; an end not after the start runs past midnight.
struct Window {
  std::vector<int64_t> days;
  std::string start;
  std::string end;
  bool operator==(const Window&) const = default;
};

// Weekly hours, read in an IANA time zone, in which scans and backfill may fire a workflow. An
// empty weekly list means no restriction.
struct Windows {
  std::string time_zone;
  std::vector<Window> weekly;
  bool operator==(const Windows&) const = default;

  // Whether a workflow with these windows may fire at t. A zone that cannot be loaded is read as
  // UTC.
  bool OpenAt(base::Time t) const;
};
void to_json(nlohmann::ordered_json& j, const Windows& w);

// Which files qualify: the transcode rules' match block plus the client's own folder limits.
struct Match {
  rules::RuleMatch rule;
  std::string path_prefix;
  std::vector<std::string> exclude_path_prefixes;
  bool followed_libraries = false;
};

struct Step {
  std::string id;
  std::string op;
  int64_t op_version = 0;
  std::string params;  // JSON object text with sorted keys; empty when none
  std::vector<std::string> after;
  std::string output;  // refused at registration
};

struct Definition {
  Match match;
  std::string trigger;
  std::vector<Step> steps;
  std::optional<Windows> windows;
};

// The canonical JSON text of a definition: members in their fixed order, empty ones left out,
// params keys sorted.
std::string Canonical(const Definition& d);

// Reads a stored definition strictly; a failure is a rules::ValidationError "definition: ...".
base::Result<Definition> DecodeClientWorkflow(std::string_view text);

// A registration: the version, the switch (absent: on) and the definition as sent.
struct Registration {
  int64_t version = 0;
  std::optional<bool> enabled;
  std::string definition;  // the definition's JSON object text
};

// Reads a registration body: the definition's members beside "version" and "enabled"; unknown
// members anywhere are refused ("invalid JSON body: ..." is the caller's framing).
base::Result<Registration> DecodeRegistration(std::string_view body);

// Checks and normalises a definition for the workflow name; the canonical text, or one
// rules::ValidationError naming every problem, joined by "; ".
base::Result<std::string> NormalizeClientWorkflow(std::string_view name, int64_t version,
                                                  std::string_view definition,
                                                  const catalogue::Registry& catalogue);

// Checks windows, reporting each problem; sorts each window's days and drops repeats.
void CheckWindows(Windows& w, std::string_view label,
                  const std::function<void(std::string)>& report);
// Windows as stored: checked and normalised JSON text, or "" for none (empty text or "null").
base::Result<std::string> StoredWindows(std::string_view windows);
// Reads windows strictly: a rules::ValidationError "windows: ..." on failure.
base::Result<Windows> DecodeWindows(std::string_view text);
// The windows that apply: the record's override when set and readable, else the definition's.
std::optional<Windows> EffectiveWindows(const store::ClientWorkflow& w, const Definition& d);

enum class Outcome { kCreated, kUpdated, kUnchanged };
std::string_view OutcomeName(Outcome o);

// The registry of client workflows.
class ClientWorkflowService {
 public:
  // Withdraws the waiting steps of versions older than the given workflow's; the number
  // withdrawn.
  using Withdraw =
      std::function<base::Result<int64_t>(const base::Context&, const store::ClientWorkflow&)>;

  ClientWorkflowService(std::shared_ptr<store::ClientStore> clients,
                        std::shared_ptr<store::ClientWorkflowStore> workflows,
                        const catalogue::Registry* catalogue = &catalogue::Builtin());

  void SetClock(base::NowFunc now) { now_ = std::move(now); }
  // Set during assembly; without it nothing is withdrawn after an update.
  void OnSuperseded(Withdraw fn) { withdraw_ = std::move(fn); }
  // Set during assembly: withdraws the waiting steps of a workflow that was switched off.
  void OnSwitchedOff(Withdraw fn) { withdraw_off_ = std::move(fn); }

  base::Result<std::vector<store::ClientWorkflow>> List(const base::Context& ctx,
                                                        std::string_view client);
  base::Result<store::ClientWorkflow> Get(const base::Context& ctx, std::string_view client,
                                          std::string_view name);
  base::Result<std::pair<store::ClientWorkflow, Outcome>> Register(const base::Context& ctx,
                                                                   std::string_view client,
                                                                   std::string_view name,
                                                                   const Registration& reg);
  base::Result<store::ClientWorkflow> SetEnabled(const base::Context& ctx, std::string_view client,
                                                 std::string_view name, bool enabled);
  // An empty or "null" override clears it.
  base::Result<store::ClientWorkflow> SetWindows(const base::Context& ctx, std::string_view client,
                                                 std::string_view name, std::string_view windows);
  // Checks the windows (when given) and then applies the switch and the windows together: both
  // or neither.
  base::Result<store::ClientWorkflow> Patch(const base::Context& ctx, std::string_view client,
                                            std::string_view name, std::optional<bool> enabled,
                                            std::optional<std::string_view> windows);
  base::Status Delete(const base::Context& ctx, std::string_view client, std::string_view name);

 private:
  base::Status CheckClient(const base::Context& ctx, std::string_view client);
  base::Result<std::pair<store::ClientWorkflow, Outcome>> Write(const base::Context& ctx,
                                                                std::string_view client,
                                                                std::string_view name,
                                                                const Registration& reg,
                                                                const std::string& canonical);

  std::shared_ptr<store::ClientStore> clients_;
  std::shared_ptr<store::ClientWorkflowStore> workflows_;
  const catalogue::Registry* catalogue_;
  base::NowFunc now_ = base::Now;
  // Withdraws the waiting steps of the workflow when it is off (none should wait then).
  void WithdrawIfOff(const base::Context& ctx, const store::ClientWorkflow& w);

  Withdraw withdraw_;
  Withdraw withdraw_off_;
};

// Withdraws the steps of versions older than the workflow's that still wait (pending or awaiting
// approval), with the steps that depend on them; the number of steps cancelled. Steps that
// started are left to finish.
base::Result<int64_t> WithdrawSuperseded(const base::Context& ctx, store::TaskStore& tasks,
                                         queue::Queue& q, const store::ClientWorkflow& w);
// Withdraws every waiting step of the workflow, whatever its version, with the steps that depend
// on them: the workflow was switched off. The number of steps cancelled.
base::Result<int64_t> WithdrawSwitchedOff(const base::Context& ctx, store::TaskStore& tasks,
                                          queue::Queue& q, const store::ClientWorkflow& w);

// A stored workflow ready to fire.
struct FiringWorkflow {
  store::ClientWorkflow wf;
  Definition def;
  std::set<std::string> followed;  // the libraries the client follows, the only ones it reaches
};

// Where a workflow reaches in one library: whether at all, the path prefix inside the library
// folder ("" or ending in "/") and the excluded relative prefixes (each ending in "/").
struct Scope {
  bool in = false;
  std::string prefix;
  std::vector<std::string> excluded;
};
Scope WorkflowScope(std::string_view library_id, std::string_view library_folder,
                    const Match& match);
// Why the file does not qualify, as a sentence; empty when it does.
std::string WorkflowMismatch(const Scope& scope, const store::File& file, const Definition& def);

// The queue steps of one workflow on one file, in the order of the definition's steps.
// ErrOutputRootMissing when a step writes into the output store and the library has none.
base::Result<std::vector<queue::Step>> ClientWorkflowSteps(
    const store::ClientWorkflow& wf, const store::Library& library, std::string_view library_folder,
    std::string_view output_root, const store::File& file, int64_t priority, const Definition& def,
    const catalogue::Registry& catalogue);

// Why backfill stopped queueing into an output root. JSON: reason, need_bytes, free_bytes.
struct OutputHold {
  std::string reason;
  int64_t need_bytes = 0;
  int64_t free_bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const OutputHold& h);

struct RootSpace {
  int64_t free_bytes = 0;
  int64_t total_bytes = 0;
};

struct FiringOptions {
  std::string media_root;
  const catalogue::Registry* catalogue = &catalogue::Builtin();
  base::NowFunc now = base::Now;
  // The free and total bytes workers last reported per output root; may be empty.
  std::function<std::optional<std::map<std::string, RootSpace>>()> root_space;
  // The free space an output root must keep (the coordinator's configured minimum).
  int64_t min_disk_free = store::kDefaultMinDiskFreeBytes;
};

// How many files backfill lists at a time, and where one workflow's pass stops.
inline constexpr int64_t kBackfillPage = 500;
inline constexpr int64_t kBackfillQueued = 100;
inline constexpr int64_t kBackfillExamined = 2000;
// The priorities of steps fired by scans and by backfill.
inline constexpr int64_t kScanPriority = 0;
inline constexpr int64_t kBackfillPriority = -10;

// A request to run a workflow on chosen files now.
struct RunInput {
  std::vector<std::string> file_ids;
  std::optional<int64_t> priority;  // absent: kRunPriority
  bool force = false;               // replace waiting steps and run even current files again
};
inline constexpr int64_t kRunPriority = 10;
inline constexpr int64_t kRunMinPriority = -100;
inline constexpr size_t kRunMaxFiles = 500;

// What a run request did, per file. JSON: queued [{file_id, task_ids}], raised [ids], skipped
// [{file_id, reason}], each always present.
struct RunQueued {
  std::string file_id;
  std::vector<std::string> task_ids;
};
struct RunSkipped {
  std::string file_id;
  std::string reason;  // unknown, other_library, no_match, no_output_root, running, current, failed
};
struct RunOutcome {
  std::vector<RunQueued> queued;
  std::vector<std::string> raised;
  std::vector<RunSkipped> skipped;
};
void to_json(nlohmann::ordered_json& j, const RunOutcome& o);

// One maintenance pass: withdraws the waiting steps of replaced versions of every workflow;
// failures are logged per workflow.
// The repositories WithdrawSupersededWorkflows reads.
struct WithdrawRepos {
  std::shared_ptr<store::TaskStore> tasks;
  std::shared_ptr<store::ClientWorkflowStore> client_workflows;
};
base::Status WithdrawSupersededWorkflows(const base::Context& ctx, const WithdrawRepos& st,
                                         queue::Queue& q);

// The workflow step's id in a client workflow step's external id, without a forced run's suffix;
// for another form, the text after the last colon.
std::string WorkflowStepID(std::string_view external_id);
// A finished step's parameters as a result: the rest as compact JSON with sorted keys, without
// "files" and "source", and the files it wrote. Unreadable parameters give "{}" and no files.
std::pair<std::string, std::vector<journal::FileEventResultFile>> SplitResult(
    std::string_view params);

// One file of an adoption: its path as the coordinator's API sees the media and, per workflow
// step id, the step's result object.
struct AdoptFile {
  std::string path;
  std::map<std::string, nlohmann::json> steps;
};
inline constexpr char kAdoptAdopted[] = "adopted";
inline constexpr char kAdoptExists[] = "exists";
inline constexpr char kAdoptSkipped[] = "skipped";
inline constexpr size_t kAdoptMaxFiles = 500;
// JSON: path, file_id (when found), status, reason (when skipped).
struct AdoptOutcome {
  std::string path;
  std::string file_id;
  std::string status;
  std::string reason;
};
void to_json(nlohmann::ordered_json& j, const AdoptOutcome& o);

// The repositories ResultEvents reads.
struct ResultRepos {
  std::shared_ptr<store::ClientWorkflowStore> client_workflows;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::FileEventStore> file_events;
};

// Follows every finished step and files the results of clients' workflow steps (and of the
// dependents cancelled with them) as events for the owning client. Failures are logged; the
// queue's work is never held up.
class ResultEvents final : public queue::Follower {
 public:
  ResultEvents(ResultRepos st, std::shared_ptr<journal::FileEventService> events);
  void StepFinished(const base::Context& ctx, const queue::Event& e) override;

 private:
  void Record(const base::Context& ctx, const store::Task& t, const std::string& state,
              const std::string& error);

  const ResultRepos st_;
  const std::shared_ptr<journal::FileEventService> events_;
};

// The repositories the firing reads and writes.
struct FiringRepos {
  std::shared_ptr<store::TaskStore> tasks;
  std::shared_ptr<store::ClientStore> clients;
  std::shared_ptr<store::ClientWorkflowStore> client_workflows;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::ClientLibraryStore> client_libraries;
  std::shared_ptr<store::FileOutputStore> file_outputs;
  std::shared_ptr<store::FileListingStore> file_listings;
};

// Fires client workflows: on settled scans, by backfill and on request.
class Firing {
 public:
  Firing(FiringRepos st, queue::Queue& q, FiringOptions options);

  // Queues the steps of every workflow that may fire now for the files a settled scan made
  // available. Failures on one file are logged and the next file is tried.
  base::Status TriggerClientWorkflows(const base::Context& ctx, std::string_view library_id,
                                      const std::vector<store::File>& files);
  // One backfill pass over every library (bounded per workflow).
  base::Status Backfill(const base::Context& ctx);
  // Records the workflow's steps as finished with the results the client made elsewhere, per
  // file; a file that does not fit is skipped with the reason. No file events are sent.
  base::Result<std::vector<AdoptOutcome>> AdoptClientWorkflow(const base::Context& ctx,
                                                              std::string_view client,
                                                              std::string_view name,
                                                              int64_t version,
                                                              const std::vector<AdoptFile>& files);
  // Runs the client's workflow on the files now, whatever its trigger and windows. The first
  // store or queue failure ends the request; steps queued for earlier files stay.
  base::Result<RunOutcome> RunClientWorkflow(const base::Context& ctx, std::string_view client,
                                             std::string_view name, const RunInput& in);
  // The holds the last backfill pass published, by output root; none before the first.
  std::optional<std::map<std::string, OutputHold>> OutputHolds() const;

  // The workflows that may fire now (switched on, fired by scans, windows open).
  base::Result<std::vector<FiringWorkflow>> ScanTriggeredWorkflows(const base::Context& ctx);
  // Queues one workflow on one file; whether a step was newly queued.
  base::Result<bool> QueueClientWorkflow(const base::Context& ctx, const store::Library& library,
                                         const store::File& file, int64_t priority,
                                         const FiringWorkflow& fw);

 private:
  struct Tick;
  struct Cursor {
    std::string library_id;
    std::string file_id;
  };

  std::string LibraryFolder(const store::Library& l) const;
  std::string OutputRootOf(const store::Library& l) const;
  Scope Reaches(const FiringWorkflow& fw, const store::Library& l) const;
  bool HasOutputStore(const store::Library& l, const FiringWorkflow& fw) const;
  std::optional<std::vector<std::string>> Reattached(const base::Context& ctx,
                                                     const store::File& file,
                                                     const std::vector<queue::Step>& steps) const;
  base::Result<Tick> NewTick(const base::Context& ctx);
  struct RunRequest;
  base::Status RunFile(const base::Context& ctx, RunRequest& req, const std::string& file_id);
  bool HoldBackfill(const store::Library& l, const Scope& scope, Tick& tick,
                    const FiringWorkflow& fw, const std::vector<store::File>& page);
  void LogHold(const store::Library& l, const OutputHold& h, const FiringWorkflow& fw);
  // After steps of `fired` were queued: when the workflow was switched off or replaced by a
  // newer version meanwhile, the steps it left waiting are withdrawn, as the switch did for
  // those it saw.
  void WithdrawIfChanged(const base::Context& ctx, const store::ClientWorkflow& fired);
  void BackfillWorkflow(const base::Context& ctx, const std::vector<store::Library>& libs,
                        Tick& tick, const FiringWorkflow& fw);
  int64_t Floor() const;

  const FiringRepos st_;
  queue::Queue& q_;
  const FiringOptions opt_;

  std::mutex backfill_mu_;
  std::map<std::string, Cursor> cursors_;  // guarded by backfill_mu_

  mutable std::mutex hold_mu_;
  std::optional<std::map<std::string, OutputHold>> holds_;  // guarded by hold_mu_
  std::map<std::string, base::Time> hold_logged_;           // guarded by hold_mu_
};

}  // namespace salverin::api::clientworkflows
