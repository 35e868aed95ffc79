// The coordinator's HTTP API: the route table under "/salverin/v1" with each route's access
// class, the health route at the root, the middleware chain in front of them (CORS, request id,
// request log, recovery) and serving with a graceful stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "salverin/api/config/config.h"
#include "salverin/api/handler/services.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/store/join_keys.h"

namespace salverin::api::handler {

// The API's prefix.
inline constexpr char kPrefix[] = "/salverin/v1";

// Who may call a route. Every route of the table carries one; a table with a route without one
// is refused when the server is built.
enum class RouteClass {
  kUnset,
  kPublic,      // anyone
  kMember,      // any identified caller
  kWorkerSelf,  // a worker, for itself
  kClientSelf,  // the client named in the path or body, or an administrator
  kClientOnly,  // the client named in the path, administrators refused
  kAdmin,       // administrators
};
std::string_view RouteClassName(RouteClass c);

struct Options {
  // Serves the paths the API does not route; may be empty.
  base::http::Handler fallback;
  // Origins whose pages may call the API from a browser; none by default ("*" never matches).
  std::vector<std::string> allowed_origins;
  // Request bodies beyond this many bytes are refused with 413 (routes may set their own cap).
  int64_t body_cap = int64_t{1} << 20;
  // Peer addresses (IP, no port) whose X-Forwarded-* headers are believed; none by default.
  std::vector<std::string> trusted_proxies;
  // The admin whose calls to a worker's own routes act for the worker that X-Salverin-On-Behalf-Of
  // names (the server's node proxy); empty: nobody acts for a worker.
  std::string worker_proxy;
};

// The header with which the worker proxy names the worker a call is made for.
inline constexpr std::string_view kOnBehalfOfHeader = "X-Salverin-On-Behalf-Of";

class Server;

// The identified caller of a request, or null for an anonymous one.
const identity::Caller* CallerOf(const base::http::Request& r);

// The answer to an error of the credential service: 503 NO_AUTHORITY, 403 INVALID_JOIN_KEY, 400
// INVALID_REQUEST, 404 NOT_FOUND, 401 UNAUTHENTICATED, 429 TOO_MANY_REQUESTS (the caller's
// certificate keeps its share of the replay cache), 503 BUSY (replay cache full) or 500
// CREDENTIAL_FAILED, with the error's whole text.
void EncodeCredentialError(base::http::ResponseWriter& w, const base::Error& err);

// One row of the route table: method, path under the prefix (or at the root), access class,
// body cap (0: the server's) and the handler.
struct Route {
  std::string method;
  std::string path;
  RouteClass access = RouteClass::kUnset;
  int64_t body_cap = 0;
  void (Server::*handle)(base::http::ResponseWriter&, base::http::Request&) = nullptr;
  bool rooted = false;  // at the root instead of under the prefix
};

class Server {
 public:
  // Builds the router; fails when a route of the table has no access class.
  static base::Result<std::unique_ptr<Server>> New(Services svc, config::Config cfg, Options opts);
  static base::Result<std::unique_ptr<Server>> NewWithTable(Services svc, config::Config cfg,
                                                            Options opts, std::vector<Route> table);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole chain, for any HTTP server.
  base::http::Handler Handler() const;
  // The routes served, in table order.
  const std::vector<Route>& Routes() const { return routes_; }

  // Serves on l until ctx ends (then waits up to 10 s for requests in flight: "shutdown: ..."
  // when they outlast it) or serving fails.
  base::Status Serve(const base::Context& ctx, base::net::Listener& l);
  // Listens on the configured address, then Serve.
  base::Status Run(const base::Context& ctx);

  // The route table of this version, with every route's class.
  static std::vector<Route> Table();

  // Handlers.
  void HandleHealth(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetConfig(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleWorkflowCapabilities(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetCatalogue(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleNow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleEnqueueExternalTask(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListExternalTasks(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListActiveExternalTasks(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCancelExternalTask(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleApproveExternalTask(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRejectExternalTask(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCancelExternalGroup(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetCA(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleJoin(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRenewCertificate(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListJoinKeys(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCreateJoinKey(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteJoinKey(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListCertificates(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRevokeCertificate(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListClientLibraries(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleFollowClientLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleUnfollowClientLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListClientLibraryFiles(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleClientFileEvents(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleClaimTasks(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTaskHeartbeat(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTaskProgress(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePostTaskLogs(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTaskComplete(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTaskRelease(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleWorkerHeartbeat(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListLibraries(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCreateLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleLibraryStatsAll(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleReplaceLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePatchLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListLibraryFiles(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetFileHistory(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleMatchingFiles(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePreviewFile(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleBrowseLibrary(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleLibraryStats(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSweepLibraryOutputs(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleStorageReport(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListClients(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCreateClient(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleUpdateClient(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteClient(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleClientEvents(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListScans(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleStartScan(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetScan(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteScan(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListScanFiles(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleScanEvents(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleScanEntries(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListRuns(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCreateWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleUpdateWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRunWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListWorkflows(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRetryWorkflowFailures(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetWorkflowPendingFiles(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePreviewWorkflowMatches(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleWorkflowStats(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleQueueWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRetryRuns(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCancelRuns(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetRun(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRetryRun(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCancelRun(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetRunPreview(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListClientWorkflows(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListAllClientWorkflows(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetClientWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePutClientWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePatchClientWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteClientWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRunClientWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleAdoptClientWorkflow(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListSessions(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleOpenSession(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleReplaceSession(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCloseSessionReader(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListWorkers(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleShareLoad(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListMediaChecks(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetWorker(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleUpdateWorkerSettings(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteWorker(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleEnableWorker(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDisableWorker(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePauseWorker(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleResumeWorker(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListWorkerErrors(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleClearWorkerErrors(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCleanWorkerScratch(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRefreshCapabilities(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetWorkerMetrics(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSetWorkerPathMappings(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleFleetEvents(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetDatabase(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCheckDatabase(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleMoveDatabase(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListTasks(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTaskStats(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTaskCounts(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetTask(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteTask(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetTaskLogs(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleApproveTask(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRejectTask(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTaskCancel(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCancelAllTasks(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRetryAllTasks(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTaskEvents(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListJobs(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetJob(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListJobRuns(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListLimits(base::http::ResponseWriter& w, base::http::Request& r);
  void HandlePutLimit(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteLimit(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListScanOps(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCreateScanOp(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleAllScanOpEvents(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetScanOp(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleCancelScanOp(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleScanOpEvents(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleGetFile(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDeleteFiles(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListDuplicates(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleListTrash(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleTrashDuplicates(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleRestoreTrash(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleBrowseMediaRoot(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSweepEntries(base::http::ResponseWriter& w, base::http::Request& r);

  // The clock of the Now route (tests move it).
  std::function<base::Time()> now = base::Now;
  // How often the file-event stream writes its keep-alive comment (tests shorten it).
  base::Duration file_events_keepalive = std::chrono::seconds(15);
  // How often the client event stream writes its keep-alive comment (tests shorten it).
  base::Duration client_events_keepalive = std::chrono::seconds(15);
  // How often the fleet stream writes its keep-alive comment (tests shorten it).
  base::Duration fleet_keepalive = std::chrono::seconds(15);

 private:
  Server(Services svc, config::Config cfg, Options opts);
  bool Serves(const Route& rt) const;
  base::http::Handler Guard(const Route& rt, base::http::Handler h) const;
  // Whether the peer may make another join attempt now (at most kJoinsPerMinute a minute).
  bool AdmitJoin(const std::string& peer);
  // The scheme and host this request was sent to, as a member should reach it.
  std::string ServerAddress(const base::http::Request& r) const;
  // The run, its steps, recovery events and archived attempts.
  void WriteRunDetail(base::http::ResponseWriter& w, base::http::Request& r, std::string_view id);
  // The lock that serialises the settings updates of one worker.
  std::shared_ptr<std::mutex> SettingsLock(const std::string& id);
  // A check or move of the database: its URL.
  struct DatabaseRequest {
    std::string url;
  };
  std::optional<DatabaseRequest> ReadDatabaseRequest(base::http::ResponseWriter& w,
                                                     base::http::Request& r);

  const Services svc_;
  const config::Config cfg_;
  const Options opts_;
  std::vector<Route> routes_;
  std::unique_ptr<base::http::Router> router_;
  base::http::Handler chain_;
  std::mutex join_mu_;
  std::map<std::string, std::vector<base::Time>> join_attempts_;  // guarded by join_mu_
  std::mutex settings_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> settings_locks_;  // guarded by settings_mu_
};

// The rule editor's fixed capability document.
const nlohmann::ordered_json& WorkflowCapabilities();

}  // namespace salverin::api::handler
