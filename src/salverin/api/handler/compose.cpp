// The route modules built from the one record of services the coordinator passes in: each
// module gets the services of its area, in the order of the route table.
#include <memory>
#include <vector>

#include "salverin/api/handler/client_routes.h"
#include "salverin/api/handler/database_routes.h"
#include "salverin/api/handler/enrol_routes.h"
#include "salverin/api/handler/external_routes.h"
#include "salverin/api/handler/file_event_routes.h"
#include "salverin/api/handler/file_routes.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/info_routes.h"
#include "salverin/api/handler/job_routes.h"
#include "salverin/api/handler/library_routes.h"
#include "salverin/api/handler/release_routes.h"
#include "salverin/api/handler/run_routes.h"
#include "salverin/api/handler/scan_routes.h"
#include "salverin/api/handler/session_routes.h"
#include "salverin/api/handler/task_routes.h"
#include "salverin/api/handler/worker_routes.h"

namespace salverin::api::handler {

// Builds all the modules whether or not their services are set. A null service is passed on as it
// is, and it is for the module to leave out the routes that need it, as the client, database and
// enrolment modules do in Routes(). That lets a caller fill in only part of Services. The
// designated initialisers must follow the order in which the fields are declared.
std::vector<std::unique_ptr<Module>> Modules(const Services& svc, const config::Config& cfg,
                                             const Options& opts) {
  std::vector<std::unique_ptr<Module>> m;
  // Takes two separate sources of time: the services' own `now` and the clock from the options,
  // which other modules below receive too.
  m.push_back(InfoRoutes({.media_root = cfg.media_root,
                          .catalogue = svc.catalogue,
                          .now = svc.now,
                          .clock = opts.now}));
  m.push_back(ExternalRoutes({.tasks = svc.tasks}));
  m.push_back(EnrolRoutes({.credentials = svc.credentials,
                           .trusted_proxies = opts.trusted_proxies,
                           .clock = opts.now}));
  // The modules with event streams get separate keep-alive periods, so changing one stream's
  // period leaves the others alone.
  m.push_back(
      FileEventRoutes({.file_events = svc.file_events, .keepalive = opts.file_events_keepalive}));
  m.push_back(TaskRoutes({.task_protocol = svc.task_protocol, .task_admin = svc.task_admin}));
  // Gets the client service besides its own, because a heartbeat answer carries the clients'
  // tuners, endpoints and pauses. It must be the same service the client routes change.
  m.push_back(WorkerRoutes({.workers = svc.workers,
                            .clients = svc.clients,
                            .worker_store = svc.worker_store,
                            .fleet = svc.fleet,
                            .keepalive = opts.fleet_keepalive}));
  m.push_back(ReleaseRoutes({.releases = svc.releases, .workers = svc.workers}));
  m.push_back(LibraryRoutes({.libraries = svc.libraries,
                             .storage = svc.storage,
                             .sweeps = svc.sweeps,
                             .library_files = svc.library_files}));
  // The client module tests clients, client_streams and client_workflows one by one, so any of
  // them may be null without costing the routes of the others.
  m.push_back(ClientRoutes({.clients = svc.clients,
                            .client_streams = svc.client_streams,
                            .client_workflows = svc.client_workflows,
                            .client_workflow_firing = svc.client_workflow_firing,
                            .keepalive = opts.client_events_keepalive}));
  m.push_back(ScanRoutes({.scans = svc.scans, .scan_ops = svc.scan_ops}));
  m.push_back(RunRoutes({.media_root = cfg.media_root,
                         .runs = svc.runs,
                         .workflows = svc.workflows,
                         .rule_service = svc.rule_service,
                         .rule_preview = svc.rule_preview}));
  m.push_back(SessionRoutes({.sessions = svc.sessions}));
  m.push_back(JobRoutes(
      {.jobs = svc.jobs, .job_runs = svc.job_runs, .limits = svc.limits, .clock = opts.now}));
  m.push_back(DatabaseRoutes({.database = svc.database}));
  // Shares `sweeps` with the library module, and the media root with the info and run modules, so
  // these modules work on the same state and the same tree.
  m.push_back(FileRoutes({.media_root = cfg.media_root,
                          .files = svc.files,
                          .file_rows = svc.file_rows,
                          .trash = svc.trash,
                          .sweeps = svc.sweeps,
                          .clock = opts.now}));
  return m;
}

}  // namespace salverin::api::handler
