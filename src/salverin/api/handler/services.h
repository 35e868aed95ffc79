// What the coordinator's HTTP layer calls: narrow interfaces of the coordinator's services, so
// that the routes can be served and tested while the services behind them grow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/move.h"
#include "salverin/api/clients/clients.h"
#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/db/gate.h"
#include "salverin/api/fleet/fleet.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/journal/journal.h"
#include "salverin/api/libraries/libraries.h"
#include "salverin/api/limits/limits.h"
#include "salverin/api/placements/service.h"
#include "salverin/api/releases/releases.h"
#include "salverin/api/rules/workflows.h"
#include "salverin/api/runs/library_files.h"
#include "salverin/api/runs/rule_preview.h"
#include "salverin/api/runs/rule_service.h"
#include "salverin/api/runs/runs.h"
#include "salverin/api/scanops/scanops.h"
#include "salverin/api/scans/scans.h"
#include "salverin/api/storage/storage.h"
#include "salverin/api/storage/sweep.h"
#include "salverin/api/storage/trash.h"
#include "salverin/api/store/task.h"
#include "salverin/api/tasks/tasks.h"
#include "salverin/api/workers/tasks.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::handler {

// Refusals of the queue that the API answers as bad requests; they are tested by wrapping.
inline const base::Sentinel ErrInvalidStep{"invalid step"};
inline const base::Sentinel ErrInvalidParams{"invalid params"};
inline const base::Sentinel ErrClientNotRegistered{"client not registered"};
inline const base::Sentinel ErrStepNotFound{"step not found"};
inline const base::Sentinel ErrNotAwaitingApproval{"task is not awaiting approval"};

// One step as an outside client submits it (the JSON keys of the external-task routes).
struct ExternalStep {
  std::string source;
  std::string external_id;
  std::string step_type;
  int64_t op_version = 0;
  std::string slot;
  std::string required_capability;
  int64_t priority = 0;
  std::string title;
  std::optional<std::string> params;  // JSON object text as sent
  std::string src_path;
  std::string dst_path;
  std::string group;
  std::vector<std::string> after;
  std::vector<std::string> waits_for;
  std::vector<store::StepInput> inputs;
  bool hold = false;
  bool opens_group = false;
  bool pins_group = false;
  std::string pause_mode;
  std::vector<std::string> limits;
  bool requeue_on_lease_loss = true;
  int64_t max_lease_retries = 2;
};
// Reads a step; members of the wrong type throw nlohmann's type_error, unknown keys are ignored.
void from_json(const nlohmann::json& j, ExternalStep& s);

// One step of a batch as stored: the stored task, and false when the source already had a step
// with that external id (returned unchanged).
struct ExternalResult {
  store::Task task;
  bool created = false;
};

// The task service's external-task operations.
class ExternalTasks {
 public:
  virtual ~ExternalTasks() = default;
  // The coordinator's own clients, which outside callers may not act for.
  virtual bool IsBuiltinClient(std::string_view source) const = 0;
  // Submits the steps together, in order; refusals wrap ErrInvalidStep, ErrInvalidParams or
  // ErrClientNotRegistered, and nothing is stored then.
  virtual base::Result<std::vector<ExternalResult>> EnqueueExternalBatch(
      const base::Context& ctx, const std::vector<ExternalStep>& steps) = 0;
  // The source's steps with these external ids, oldest first.
  virtual base::Result<std::vector<store::Task>> ListExternal(
      const base::Context& ctx, std::string_view source, const std::vector<std::string>& ids) = 0;
  // Unfinished steps of clients that are not built in (of the one source when it is not
  // empty), at most limit, and their count.
  virtual base::Result<store::TaskPage> ListActiveExternal(const base::Context& ctx, int64_t limit,
                                                           std::string_view source) = 0;
  // ErrStepNotFound for an unknown step; a finished step is left as it is.
  virtual base::Status CancelExternal(const base::Context& ctx, std::string_view source,
                                      std::string_view external_id) = 0;
  // ErrStepNotFound, or ErrNotAwaitingApproval for a step that does not wait for approval.
  virtual base::Status ApproveExternal(const base::Context& ctx, std::string_view source,
                                       std::string_view external_id) = 0;
  virtual base::Status RejectExternal(const base::Context& ctx, std::string_view source,
                                      std::string_view external_id, std::string_view reason) = 0;
  // How many of the group's unfinished steps were cancelled.
  virtual base::Result<int64_t> CancelExternalGroup(const base::Context& ctx,
                                                    std::string_view source,
                                                    std::string_view group) = 0;
};

// The external-task operations of the coordinator's task service.
std::shared_ptr<ExternalTasks> NewExternalTasks(std::shared_ptr<tasks::TaskService> service);

// The operation catalogue as the fleet offers it: each entry is one operation's listing with its
// `workers` member filled in, ordered by name and version.
class CatalogueService {
 public:
  virtual ~CatalogueService() = default;
  virtual base::Result<std::vector<nlohmann::json>> Catalogue(const base::Context& ctx) = 0;
};

// The Now summary of the dashboard.
class NowService {
 public:
  virtual ~NowService() = default;
  virtual base::Result<nlohmann::json> Summary(const base::Context& ctx, base::Time now,
                                               base::Time today_start) = 0;
};

// Where the coordinator's database lives and whether it can move.
struct DatabaseStatus {
  std::string kind;      // "sqlite" or "postgres"
  std::string location;  // the SQLite file, or the PostgreSQL host and path ("configured")
  bool movable = false;
  std::string reason;  // "hosted", "fixed" or "postgres" when it cannot move
};
// A candidate PostgreSQL database: its server's version and whether its schema is empty.
struct DatabaseTarget {
  std::string server;
  bool fresh = false;
};
struct DatabaseMoved {
  std::vector<kavrin::db::CopiedTable> tables;
  DatabaseStatus database;
  std::string backup;  // the SQLite file, kept behind
};

// Moves the coordinator's SQLite database into an empty PostgreSQL database. Refusals meant for
// the user are kavrin::db::MoveError.
class DatabaseMover {
 public:
  // Runs inside the move once the database gate is closed and before anything is copied; its
  // failure ends the move with that error and copies nothing.
  using Step = std::function<base::Status(const base::Context&)>;
  virtual ~DatabaseMover() = default;
  virtual DatabaseStatus Status() const = 0;
  virtual base::Result<DatabaseTarget> Check(const base::Context& ctx, const std::string& url) = 0;
  virtual base::Result<DatabaseMoved> Move(const base::Context& ctx, const std::string& url,
                                           Step step) = 0;
};

// The services the routes call. The routes of a missing one are not served.
struct Services {
  std::shared_ptr<ExternalTasks> tasks;
  std::shared_ptr<CatalogueService> catalogue;
  std::shared_ptr<NowService> now;
  // Identifies callers and serves the enrolment, certificate and join-key routes. Without it no
  // caller can be identified: only public routes answer, and those routes are not served.
  std::shared_ptr<identity::CredentialService> credentials;
  // The file-event journal: clients' followed libraries, their file lists and event streams.
  std::shared_ptr<journal::FileEventService> file_events;
  // The worker registry: the worker heartbeat route.
  std::shared_ptr<workers::WorkerService> workers;
  // The worker release sync behind the release routes.
  std::shared_ptr<releases::ReleaseService> releases;
  // The task service's side of the worker task protocol: the claim and the owned-step routes.
  std::shared_ptr<workers::TaskProtocol> task_protocol;
  // The gate of the database mover: while a move holds it closed, requests under the prefix are
  // refused (the database routes aside). None: nothing is held.
  std::shared_ptr<db::Gate> database_gate;
  // The coordinator's libraries: the library routes.
  std::shared_ptr<libraries::LibraryService> libraries;
  // The client registry: the client routes; its fleet views fill the heartbeat answer.
  std::shared_ptr<clients::ClientService> clients;
  // The clients' live step streams: the client event stream.
  std::shared_ptr<clients::ClientStreams> client_streams;
  // The scan service: the scan routes and the walk step's entries.
  std::shared_ptr<scans::ScanService> scans;
  // The transcode runs: the run routes.
  std::shared_ptr<runs::RunService> runs;
  // The file browser of the libraries: file lists and file histories.
  std::shared_ptr<runs::LibraryFileService> library_files;
  // The rule editor's previews of a draft rule.
  std::shared_ptr<runs::RuleFilePreview> rule_preview;
  // The rule records: the transcode-rule routes (which also need runs).
  std::shared_ptr<rules::WorkflowService> workflows;
  // The rules pages: statistics, previews, pending files and queueing by rule.
  std::shared_ptr<runs::RuleService> rule_service;
  // The clients' workflow registry: the client workflow routes.
  std::shared_ptr<clientworkflows::ClientWorkflowService> client_workflows;
  // Fires client workflows: the run route.
  std::shared_ptr<clientworkflows::Firing> client_workflow_firing;
  // The output stores' storage report; none: the report is not available.
  std::shared_ptr<storage::StorageService> storage;
  // Streaming-session placement: the client session routes and the placement list.
  std::shared_ptr<placements::SessionService> sessions;
  // The worker records the worker routes change directly (pause, errors).
  std::shared_ptr<store::WorkerStore> worker_store;
  // The dashboard's live feed: the fleet stream.
  std::shared_ptr<fleet::FleetFeed> fleet;
  // The database routes; without it they answer 404.
  std::shared_ptr<DatabaseMover> database;
  // The task service's administration side: the task administration routes and task streams.
  std::shared_ptr<tasks::TaskService> task_admin;
  // The jobs and the runs they own: the job routes (both needed).
  std::shared_ptr<store::AggregateJobStore> jobs;
  std::shared_ptr<store::RunStore> job_runs;
  // The step limits: the limit routes.
  std::shared_ptr<limits::LimitService> limits;
  // Scans as operations: the scan-operation routes and streams.
  std::shared_ptr<scanops::ScanOpService> scan_ops;
  // Single files of the libraries: the file read and file deletion routes.
  std::shared_ptr<libraries::FileService> files;
  // The file rows the duplicate report reads.
  std::shared_ptr<store::FileStore> file_rows;
  // The duplicate trash: the trash routes.
  std::shared_ptr<storage::TrashService> trash;
  // Output-store sweeps: the manual sweep and the sweeping worker's listing.
  std::shared_ptr<storage::SweepService> sweeps;
};

// The catalogue of the worker registry.
std::shared_ptr<CatalogueService> CatalogueOf(std::shared_ptr<workers::WorkerService> workers);

}  // namespace salverin::api::handler
