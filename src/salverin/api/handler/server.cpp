#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/text.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/reply.h"
#include "salverin/api/telemetry/telemetry.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr auto kReadTimeout = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr int kPreflightMaxAge = 300;
// Joins and renewals carry a certificate request and little else.
constexpr int64_t kEnrolBodyCap = 64 << 10;
constexpr char kAllowedMethods[] = "GET, POST, PUT, PATCH, DELETE, OPTIONS";

bool HasBody(const http::Request& r) { return r.content_length != 0; }

// "application/json", with or without parameters.
bool IsJSONType(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string_view media = base::text::TrimSpace(content_type.substr(0, semi));
  return http::EqualFold(media, "application/json");
}

// Browser pages may call the API only from the configured origins; a preflight is answered here.
http::Middleware CORS(std::vector<std::string> origins) {
  return [origins = std::move(origins)](http::Handler next) -> http::Handler {
    return [origins, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string origin = r.header.Get("Origin");
      if (origin.empty()) return next(w, r);
      bool allowed =
          origin != "*" && std::find(origins.begin(), origins.end(), origin) != origins.end();
      if (allowed) {
        w.Headers().Set("Access-Control-Allow-Origin", origin);
        w.Headers().Add("Vary", "Origin");
      }
      if (r.method == "OPTIONS" && r.header.Has("Access-Control-Request-Method")) {
        if (allowed) {
          w.Headers().Set("Access-Control-Allow-Methods", kAllowedMethods);
          if (std::string h = r.header.Get("Access-Control-Request-Headers"); !h.empty()) {
            w.Headers().Set("Access-Control-Allow-Headers", h);
          }
          w.Headers().Set("Access-Control-Max-Age", std::to_string(kPreflightMaxAge));
        }
        w.Headers().Set("Content-Length", "0");
        w.WriteHeader(200);
        return;
      }
      next(w, r);
    };
  };
}

// One "request" record per request, after it was answered.
http::Middleware RequestLog() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto start = std::chrono::steady_clock::now();
      next(w, r);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)
                    .count();
      base::log::Info("request", {{"method", r.method},
                                  {"path", r.url.path},
                                  {"status", int64_t{w.StatusCode()}},
                                  {"bytes", w.Written()},
                                  {"duration_ms", int64_t{ms}},
                                  {"request_id", r.request_id}});
    };
  };
}

// A handler that fails unexpectedly answers 500 without a body; what failed goes to stderr.
http::Middleware Recover() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string what;
      try {
        next(w, r);
        return;
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "unknown exception";
      }
      std::fprintf(stderr, "panic serving %s %s: %s\n", r.method.c_str(), r.url.path.c_str(),
                   what.c_str());
      if (w.StatusCode() != 0) {
        w.Abort();
        return;
      }
      w.Headers().Set("Content-Length", "0");
      w.WriteHeader(500);
    };
  };
}

// The routes of one path, by method.
struct PathRoutes {
  bool rooted = false;
  std::string path;
  std::vector<std::string> segs;
  std::vector<std::pair<std::string, http::Handler>> methods;
};

std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Whether path matches the pattern's segments; fills the parameters when it does.
bool MatchSegments(const std::vector<std::string>& pattern, std::string_view path,
                   std::map<std::string, std::string, std::less<>>& params) {
  std::vector<std::string> parts = Segments(path);
  if (parts.size() != pattern.size()) return false;
  std::map<std::string, std::string, std::less<>> found;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& seg = pattern[i];
    if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
      if (parts[i].empty()) return false;
      found[seg.substr(1, seg.size() - 2)] = parts[i];
    } else if (seg != parts[i]) {
      return false;
    }
  }
  for (auto& [k, v] : found) params[k] = std::move(v);
  return true;
}

}  // namespace

std::string_view RouteClassName(RouteClass c) {
  switch (c) {
    case RouteClass::kPublic:
      return "public";
    case RouteClass::kMember:
      return "member";
    case RouteClass::kWorkerSelf:
      return "worker-self";
    case RouteClass::kClientSelf:
      return "client-self";
    case RouteClass::kClientOnly:
      return "client-only";
    case RouteClass::kAdmin:
      return "admin";
    case RouteClass::kUnset:
      break;
  }
  return "";
}

std::vector<Route> Server::Table() {
  using C = RouteClass;
  return {
      {"GET", "/healthz", C::kPublic, 0, &Server::HandleHealth, true},
      {"GET", "/config", C::kMember, 0, &Server::HandleGetConfig},
      {"GET", "/catalogue", C::kMember, 0, &Server::HandleGetCatalogue},
      {"GET", "/now", C::kAdmin, 0, &Server::HandleNow},
      {"GET", "/workflows/capabilities", C::kMember, 0, &Server::HandleWorkflowCapabilities},
      {"POST", "/external-tasks", C::kClientSelf, 0, &Server::HandleEnqueueExternalTask},
      {"GET", "/external-tasks", C::kClientSelf, 0, &Server::HandleListExternalTasks},
      {"GET", "/external-tasks/active", C::kClientSelf, 0, &Server::HandleListActiveExternalTasks},
      {"DELETE", "/external-tasks/{source}/{externalID}", C::kClientSelf, 0,
       &Server::HandleCancelExternalTask},
      {"POST", "/external-tasks/{source}/{externalID}/approve", C::kClientSelf, 0,
       &Server::HandleApproveExternalTask},
      {"POST", "/external-tasks/{source}/{externalID}/reject", C::kClientSelf, 0,
       &Server::HandleRejectExternalTask},
      {"DELETE", "/external-tasks/{source}/groups/{group}", C::kClientSelf, 0,
       &Server::HandleCancelExternalGroup},
      {"GET", "/ca", C::kPublic, 0, &Server::HandleGetCA},
      {"POST", "/join", C::kPublic, kEnrolBodyCap, &Server::HandleJoin},
      {"POST", "/certificates/renew", C::kMember, kEnrolBodyCap, &Server::HandleRenewCertificate},
      {"GET", "/join-keys", C::kAdmin, 0, &Server::HandleListJoinKeys},
      {"POST", "/join-keys", C::kAdmin, 0, &Server::HandleCreateJoinKey},
      {"DELETE", "/join-keys/{id}", C::kAdmin, 0, &Server::HandleDeleteJoinKey},
      {"GET", "/certificates", C::kAdmin, 0, &Server::HandleListCertificates},
      {"DELETE", "/certificates/{serial}", C::kAdmin, 0, &Server::HandleRevokeCertificate},
      {"GET", "/clients/{name}/libraries", C::kClientSelf, 0, &Server::HandleListClientLibraries},
      {"PUT", "/clients/{name}/libraries/{id}", C::kClientSelf, 0,
       &Server::HandleFollowClientLibrary},
      {"DELETE", "/clients/{name}/libraries/{id}", C::kClientSelf, 0,
       &Server::HandleUnfollowClientLibrary},
      {"GET", "/clients/{name}/libraries/{id}/files", C::kClientSelf, 0,
       &Server::HandleListClientLibraryFiles},
      {"GET", "/clients/{name}/files/events", C::kClientSelf, 0, &Server::HandleClientFileEvents},
      {"POST", "/tasks/claim", C::kWorkerSelf, 0, &Server::HandleClaimTasks},
      {"POST", "/tasks/{id}/heartbeat", C::kWorkerSelf, 0, &Server::HandleTaskHeartbeat},
      {"POST", "/tasks/{id}/progress", C::kWorkerSelf, 0, &Server::HandleTaskProgress},
      {"POST", "/tasks/{id}/logs", C::kWorkerSelf, 0, &Server::HandlePostTaskLogs},
      {"POST", "/tasks/{id}/complete", C::kWorkerSelf, 0, &Server::HandleTaskComplete},
      {"POST", "/tasks/{id}/release", C::kWorkerSelf, 0, &Server::HandleTaskRelease},
      {"POST", "/workers/{id}/heartbeat", C::kWorkerSelf, 0, &Server::HandleWorkerHeartbeat},
      {"GET", "/libraries", C::kAdmin, 0, &Server::HandleListLibraries},
      {"POST", "/libraries", C::kAdmin, 0, &Server::HandleCreateLibrary},
      {"GET", "/libraries/stats", C::kAdmin, 0, &Server::HandleLibraryStatsAll},
      {"GET", "/libraries/{id}", C::kAdmin, 0, &Server::HandleGetLibrary},
      {"PUT", "/libraries/{id}", C::kAdmin, 0, &Server::HandleReplaceLibrary},
      {"PATCH", "/libraries/{id}", C::kAdmin, 0, &Server::HandlePatchLibrary},
      {"DELETE", "/libraries/{id}", C::kAdmin, 0, &Server::HandleDeleteLibrary},
      {"GET", "/libraries/{id}/files", C::kAdmin, 0, &Server::HandleListLibraryFiles},
      {"GET", "/files/{id}/history", C::kAdmin, 0, &Server::HandleGetFileHistory},
      {"GET", "/libraries/{id}/browse", C::kAdmin, 0, &Server::HandleBrowseLibrary},
      {"GET", "/libraries/{id}/stats", C::kAdmin, 0, &Server::HandleLibraryStats},
      {"POST", "/libraries/{id}/sweep-outputs", C::kAdmin, 0, &Server::HandleSweepLibraryOutputs},
      {"GET", "/storage", C::kAdmin, 0, &Server::HandleStorageReport},
      {"GET", "/clients", C::kAdmin, 0, &Server::HandleListClients},
      {"POST", "/clients", C::kAdmin, 0, &Server::HandleCreateClient},
      {"PATCH", "/clients/{name}", C::kClientSelf, 0, &Server::HandleUpdateClient},
      {"DELETE", "/clients/{name}", C::kAdmin, 0, &Server::HandleDeleteClient},
      {"GET", "/clients/{name}/events", C::kClientSelf, 0, &Server::HandleClientEvents},
      {"GET", "/scans", C::kAdmin, 0, &Server::HandleListScans},
      {"POST", "/scans", C::kAdmin, 0, &Server::HandleStartScan},
      {"GET", "/scans/{id}", C::kAdmin, 0, &Server::HandleGetScan},
      {"DELETE", "/scans/{id}", C::kAdmin, 0, &Server::HandleDeleteScan},
      {"GET", "/scans/{id}/files", C::kAdmin, 0, &Server::HandleListScanFiles},
      {"GET", "/scans/{id}/events", C::kAdmin, 0, &Server::HandleScanEvents},
      {"POST", "/tasks/{id}/entries", C::kWorkerSelf, 8 << 20, &Server::HandleScanEntries},
      {"GET", "/runs", C::kAdmin, 0, &Server::HandleListRuns},
      {"POST", "/runs/retry", C::kAdmin, 0, &Server::HandleRetryRuns},
      {"POST", "/runs/cancel", C::kAdmin, 0, &Server::HandleCancelRuns},
      {"GET", "/runs/{id}", C::kAdmin, 0, &Server::HandleGetRun},
      {"POST", "/runs/{id}/retry", C::kAdmin, 0, &Server::HandleRetryRun},
      {"POST", "/runs/{id}/cancel", C::kAdmin, 0, &Server::HandleCancelRun},
      {"GET", "/runs/{id}/preview", C::kAdmin, 0, &Server::HandleGetRunPreview},
      {"POST", "/workflows", C::kAdmin, 0, &Server::HandleCreateWorkflow},
      {"PUT", "/workflows/{id}", C::kAdmin, 0, &Server::HandleUpdateWorkflow},
      {"DELETE", "/workflows/{id}", C::kAdmin, 0, &Server::HandleDeleteWorkflow},
      {"POST", "/workflows/{id}/run", C::kAdmin, 0, &Server::HandleRunWorkflow},
      {"POST", "/workflows/preview-matches/files", C::kAdmin, 0, &Server::HandleMatchingFiles},
      {"POST", "/workflows/preview-file", C::kAdmin, 0, &Server::HandlePreviewFile},
      {"GET", "/workflows", C::kAdmin, 0, &Server::HandleListWorkflows},
      {"GET", "/workflows/stats", C::kAdmin, 0, &Server::HandleWorkflowStats},
      {"POST", "/workflows/preview-matches", C::kAdmin, 0, &Server::HandlePreviewWorkflowMatches},
      {"GET", "/workflows/{id}", C::kAdmin, 0, &Server::HandleGetWorkflow},
      {"POST", "/workflows/{id}/retry-failed", C::kAdmin, 0, &Server::HandleRetryWorkflowFailures},
      {"GET", "/workflows/{id}/pending-files", C::kAdmin, 0,
       &Server::HandleGetWorkflowPendingFiles},
      {"POST", "/workflows/{id}/queue", C::kAdmin, 0, &Server::HandleQueueWorkflow},
      {"GET", "/clients/{name}/workflows", C::kClientSelf, 0, &Server::HandleListClientWorkflows},
      {"GET", "/client-workflows", C::kAdmin, 0, &Server::HandleListAllClientWorkflows},
      {"GET", "/clients/{name}/workflows/{workflow}", C::kClientSelf, 0,
       &Server::HandleGetClientWorkflow},
      {"PUT", "/clients/{name}/workflows/{workflow}", C::kClientSelf, 0,
       &Server::HandlePutClientWorkflow},
      {"PATCH", "/clients/{name}/workflows/{workflow}", C::kClientSelf, 0,
       &Server::HandlePatchClientWorkflow},
      {"DELETE", "/clients/{name}/workflows/{workflow}", C::kClientSelf, 0,
       &Server::HandleDeleteClientWorkflow},
      {"POST", "/clients/{name}/workflows/{workflow}/run", C::kClientSelf, 1 << 20,
       &Server::HandleRunClientWorkflow},
      {"POST", "/clients/{name}/workflows/{workflow}/adopt", C::kClientSelf, 32 << 20,
       &Server::HandleAdoptClientWorkflow},
      {"GET", "/sessions", C::kAdmin, 0, &Server::HandleListSessions},
      {"POST", "/clients/{name}/sessions", C::kClientOnly, 0, &Server::HandleOpenSession},
      {"POST", "/clients/{name}/sessions/{key}/replace", C::kClientOnly, 0,
       &Server::HandleReplaceSession},
      {"DELETE", "/clients/{name}/sessions/{key}/readers/{reader}", C::kClientOnly, 0,
       &Server::HandleCloseSessionReader},
      {"GET", "/workers", C::kAdmin, 0, &Server::HandleListWorkers},
      {"GET", "/workers/share-load", C::kAdmin, 0, &Server::HandleShareLoad},
      {"GET", "/workers/media-checks", C::kAdmin, 0, &Server::HandleListMediaChecks},
      {"GET", "/workers/{id}", C::kAdmin, 0, &Server::HandleGetWorker},
      {"PATCH", "/workers/{id}", C::kAdmin, 0, &Server::HandleUpdateWorkerSettings},
      {"DELETE", "/workers/{id}", C::kAdmin, 0, &Server::HandleDeleteWorker},
      {"POST", "/workers/{id}/enable", C::kAdmin, 0, &Server::HandleEnableWorker},
      {"POST", "/workers/{id}/disable", C::kAdmin, 0, &Server::HandleDisableWorker},
      {"POST", "/workers/{id}/pause", C::kAdmin, 0, &Server::HandlePauseWorker},
      {"POST", "/workers/{id}/resume", C::kAdmin, 0, &Server::HandleResumeWorker},
      {"GET", "/workers/{id}/errors", C::kAdmin, 0, &Server::HandleListWorkerErrors},
      {"POST", "/workers/{id}/clear-errors", C::kAdmin, 0, &Server::HandleClearWorkerErrors},
      {"POST", "/workers/{id}/clean-scratch", C::kAdmin, 0, &Server::HandleCleanWorkerScratch},
      {"POST", "/workers/{id}/refresh-capabilities", C::kAdmin, 0,
       &Server::HandleRefreshCapabilities},
      {"GET", "/workers/{id}/metrics", C::kAdmin, 0, &Server::HandleGetWorkerMetrics},
      {"PUT", "/workers/{id}/path-mappings", C::kAdmin, 0, &Server::HandleSetWorkerPathMappings},
      {"GET", "/events", C::kAdmin, 0, &Server::HandleFleetEvents},
      {"GET", "/tasks", C::kAdmin, 0, &Server::HandleListTasks},
      {"GET", "/tasks/stats", C::kAdmin, 0, &Server::HandleTaskStats},
      {"GET", "/tasks/counts", C::kAdmin, 0, &Server::HandleTaskCounts},
      {"POST", "/tasks/cancel-all", C::kAdmin, 0, &Server::HandleCancelAllTasks},
      {"POST", "/tasks/retry-all", C::kAdmin, 0, &Server::HandleRetryAllTasks},
      {"GET", "/tasks/{id}", C::kAdmin, 0, &Server::HandleGetTask},
      {"DELETE", "/tasks/{id}", C::kAdmin, 0, &Server::HandleDeleteTask},
      {"GET", "/tasks/{id}/logs", C::kAdmin, 0, &Server::HandleGetTaskLogs},
      {"POST", "/tasks/{id}/approve", C::kAdmin, 0, &Server::HandleApproveTask},
      {"POST", "/tasks/{id}/reject", C::kAdmin, 0, &Server::HandleRejectTask},
      {"POST", "/tasks/{id}/cancel", C::kAdmin, 0, &Server::HandleTaskCancel},
      {"GET", "/tasks/{id}/events", C::kAdmin, 0, &Server::HandleTaskEvents},
      {"GET", "/jobs", C::kAdmin, 0, &Server::HandleListJobs},
      {"GET", "/jobs/{id}", C::kAdmin, 0, &Server::HandleGetJob},
      {"GET", "/jobs/{id}/runs", C::kAdmin, 0, &Server::HandleListJobRuns},
      {"GET", "/limits", C::kAdmin, 0, &Server::HandleListLimits},
      {"PUT", "/limits/{name}", C::kAdmin, 0, &Server::HandlePutLimit},
      {"DELETE", "/limits/{name}", C::kAdmin, 0, &Server::HandleDeleteLimit},
      {"GET", "/scan-ops", C::kAdmin, 0, &Server::HandleListScanOps},
      {"POST", "/scan-ops", C::kAdmin, 0, &Server::HandleCreateScanOp},
      {"GET", "/scan-ops/events", C::kAdmin, 0, &Server::HandleAllScanOpEvents},
      {"GET", "/scan-ops/{id}", C::kAdmin, 0, &Server::HandleGetScanOp},
      {"DELETE", "/scan-ops/{id}", C::kAdmin, 0, &Server::HandleCancelScanOp},
      {"GET", "/scan-ops/{id}/events", C::kAdmin, 0, &Server::HandleScanOpEvents},
      {"GET", "/database", C::kAdmin, 0, &Server::HandleGetDatabase},
      {"POST", "/database/check", C::kAdmin, 0, &Server::HandleCheckDatabase},
      {"POST", "/database/move", C::kAdmin, 0, &Server::HandleMoveDatabase},
      {"GET", "/files/{id}", C::kAdmin, 0, &Server::HandleGetFile},
      {"POST", "/libraries/{id}/files/delete", C::kAdmin, 0, &Server::HandleDeleteFiles},
      {"GET", "/libraries/{id}/duplicates", C::kAdmin, 0, &Server::HandleListDuplicates},
      {"GET", "/libraries/{id}/trash", C::kAdmin, 0, &Server::HandleListTrash},
      {"POST", "/libraries/{id}/trash", C::kAdmin, 0, &Server::HandleTrashDuplicates},
      {"POST", "/trash/{id}/restore", C::kAdmin, 0, &Server::HandleRestoreTrash},
      {"GET", "/fs/browse", C::kAdmin, 0, &Server::HandleBrowseMediaRoot},
      {"POST", "/tasks/{id}/outputs", C::kWorkerSelf, 8 << 20, &Server::HandleSweepEntries},
  };
}

Server::Server(Services svc, config::Config cfg, Options opts)
    : svc_(std::move(svc)), cfg_(std::move(cfg)), opts_(std::move(opts)) {}

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(Services svc, config::Config cfg, Options opts) {
  return NewWithTable(std::move(svc), std::move(cfg), std::move(opts), Table());
}

bool Server::Serves(const Route& rt) const {
  if (rt.path.starts_with("/clients/{name}/workflows") || rt.path == "/client-workflows") {
    return svc_.client_workflows != nullptr;
  }
  if (rt.path == "/sessions" || rt.path.starts_with("/clients/{name}/sessions")) {
    return svc_.sessions != nullptr;
  }
  if (rt.path.starts_with("/runs")) return svc_.runs != nullptr;
  if (rt.path.starts_with("/jobs")) return svc_.jobs != nullptr && svc_.job_runs != nullptr;
  if (rt.path.starts_with("/limits")) return svc_.limits != nullptr;
  if (rt.path.starts_with("/scan-ops")) return svc_.scan_ops != nullptr;
  for (auto h :
       {&Server::HandleListTasks, &Server::HandleTaskStats, &Server::HandleTaskCounts,
        &Server::HandleCancelAllTasks, &Server::HandleRetryAllTasks, &Server::HandleGetTask,
        &Server::HandleDeleteTask, &Server::HandleGetTaskLogs, &Server::HandleApproveTask,
        &Server::HandleRejectTask, &Server::HandleTaskCancel, &Server::HandleTaskEvents}) {
    if (rt.handle == h) return svc_.task_admin != nullptr;
  }
  if (rt.handle == &Server::HandleWorkflowStats ||
      rt.handle == &Server::HandlePreviewWorkflowMatches ||
      rt.handle == &Server::HandleGetWorkflowPendingFiles ||
      rt.handle == &Server::HandleQueueWorkflow) {
    return svc_.rule_service != nullptr;
  }
  if (rt.path == "/workflows" || rt.path.starts_with("/workflows/{id}")) {
    return svc_.workflows != nullptr && svc_.runs != nullptr;
  }
  if (rt.path.starts_with("/external-tasks")) return svc_.tasks != nullptr;
  if (rt.path.starts_with("/scans") || rt.handle == &Server::HandleScanEntries) {
    return svc_.scans != nullptr;
  }
  if (rt.path == "/catalogue") return svc_.catalogue != nullptr;
  if (rt.path == "/now") return svc_.now != nullptr;
  if (rt.path.starts_with("/clients/{name}/libraries") ||
      rt.path == "/clients/{name}/files/events") {
    return svc_.file_events != nullptr;
  }
  if (rt.handle == &Server::HandleWorkerHeartbeat) return svc_.workers != nullptr;
  if (rt.handle == &Server::HandleFleetEvents) return svc_.fleet != nullptr;
  if (rt.handle == &Server::HandleGetDatabase || rt.handle == &Server::HandleCheckDatabase ||
      rt.handle == &Server::HandleMoveDatabase) {
    return svc_.database != nullptr;
  }
  if (rt.handle == &Server::HandlePauseWorker || rt.handle == &Server::HandleResumeWorker ||
      rt.handle == &Server::HandleListWorkerErrors ||
      rt.handle == &Server::HandleClearWorkerErrors) {
    return svc_.workers != nullptr && svc_.worker_store != nullptr;
  }
  for (auto h :
       {&Server::HandleListWorkers, &Server::HandleShareLoad, &Server::HandleListMediaChecks,
        &Server::HandleGetWorker, &Server::HandleUpdateWorkerSettings, &Server::HandleDeleteWorker,
        &Server::HandleEnableWorker, &Server::HandleDisableWorker,
        &Server::HandleCleanWorkerScratch, &Server::HandleRefreshCapabilities,
        &Server::HandleGetWorkerMetrics, &Server::HandleSetWorkerPathMappings}) {
    if (rt.handle == h) return svc_.workers != nullptr;
  }
  if (rt.handle == &Server::HandleGetFile || rt.handle == &Server::HandleDeleteFiles) {
    return svc_.files != nullptr;
  }
  if (rt.handle == &Server::HandleListDuplicates) return svc_.file_rows != nullptr;
  if (rt.handle == &Server::HandleListTrash || rt.handle == &Server::HandleTrashDuplicates ||
      rt.handle == &Server::HandleRestoreTrash) {
    return svc_.trash != nullptr;
  }
  if (rt.handle == &Server::HandleSweepEntries) return svc_.sweeps != nullptr;
  if (rt.path.starts_with("/libraries") || rt.path == "/storage") {
    return svc_.libraries != nullptr;
  }
  if (rt.handle == &Server::HandleClientEvents) return svc_.client_streams != nullptr;
  if (rt.path == "/clients" || rt.path == "/clients/{name}") return svc_.clients != nullptr;
  if (rt.handle == &Server::HandleClaimTasks || rt.handle == &Server::HandleTaskHeartbeat ||
      rt.handle == &Server::HandleTaskProgress || rt.handle == &Server::HandlePostTaskLogs ||
      rt.handle == &Server::HandleTaskComplete || rt.handle == &Server::HandleTaskRelease) {
    return svc_.task_protocol != nullptr;
  }
  if (rt.path == "/ca" || rt.path == "/join" || rt.path.starts_with("/join-keys") ||
      rt.path.starts_with("/certificates")) {
    return svc_.credentials != nullptr;
  }
  return true;
}

namespace {

struct CallerValue {
  identity::Caller caller;
};

// A body without a length is cut at the cap while it is read.
struct Capped : http::Reader {
  std::unique_ptr<http::Reader> in;
  int64_t left = 0;
  base::Result<size_t> Read(std::span<char> buf) override {
    if (left <= 0) return std::unexpected(base::Error(http::ErrBodyTooLarge));
    auto n = in->Read(buf.first(std::min<size_t>(buf.size(), static_cast<size_t>(left))));
    if (n) left -= static_cast<int64_t>(*n);
    return n;
  }
  void ReadingWhole() override { in->ReadingWhole(); }
};

// The refusal of a caller the route's class does not let pass: 401 for no caller, 403 for
// another one. Empty when the caller passes.
struct Refusal {
  int status = 0;
  std::string message;
};

Refusal CheckClass(RouteClass c, const identity::Caller* caller, const http::Request& r) {
  namespace cred = media::credential;
  const std::string role = caller ? caller->identity.role : "";
  const std::string name = caller ? caller->identity.name : "";
  auto deny = [&](const std::string& needs) {
    if (!caller) return Refusal{401, needs};
    return Refusal{403, needs + ", not the " + role + " one for " + name};
  };
  switch (c) {
    case RouteClass::kPublic:
      return {};
    case RouteClass::kMember:
      if (caller) return {};
      if (r.url.path.ends_with("/certificates/renew")) {
        return {401, "renewing needs the current certificate"};
      }
      return {401, "this needs a Salverin certificate"};
    case RouteClass::kAdmin:
      if (role == cred::kRoleAdmin) return {};
      if (!caller) return {401, "this needs an Salverin admin certificate"};
      return {403, "this needs an Salverin admin certificate, not a " + role + " one"};
    case RouteClass::kWorkerSelf: {
      // The worker is the caller; a worker id named in the path or header must be its own.
      std::string named = r.PathValue("id");
      if (!r.url.path.starts_with(std::string(kPrefix) + "/workers/")) named.clear();
      if (named.empty()) named = r.header.Get("X-Worker-ID");
      if (role == cred::kRoleWorker && (named.empty() || named == name)) return {};
      if (named.empty()) {
        if (!caller) return {401, "this needs a Salverin worker certificate"};
        return {403, "this needs a Salverin worker certificate, not a " + role + " one"};
      }
      return deny("this needs the Salverin worker certificate for " + named);
    }
    case RouteClass::kClientSelf: {
      std::string named = r.PathValue("name");
      if (named.empty()) named = r.PathValue("source");
      if (role == cred::kRoleAdmin) return {};
      if (role == cred::kRoleClient && (named.empty() || named == name)) return {};
      if (named.empty()) {
        if (!caller) return {401, "this needs a Salverin client certificate or an admin one"};
        return {403, "this needs a Salverin client certificate or an admin one, not the " + role +
                         " one for " + name};
      }
      return deny("this needs the Salverin client certificate for " + named + " or an admin one");
    }
    case RouteClass::kClientOnly: {
      std::string named = r.PathValue("name");
      if (role == cred::kRoleClient && named == name) return {};
      return deny("this needs the Salverin client certificate for " + named);
    }
    case RouteClass::kUnset:
      break;
  }
  return {401, "this route is closed"};
}

// The worker proxy calling a worker's own route with X-Salverin-On-Behalf-Of becomes the worker
// it names. The header is honoured from that caller alone and only on those routes; the proxy
// naming a worker anywhere else is refused, and from anyone else the header changes nothing. A
// worker that holds a certificate of its own speaks for itself: nobody acts for it.
Refusal ActFor(RouteClass access, const std::string& proxy, identity::CredentialService& creds,
               identity::Caller& caller, const http::Request& r) {
  if (!r.header.Has(kOnBehalfOfHeader)) return {};
  const media::credential::Identity& id = caller.identity;
  if (proxy.empty() || id.role != media::credential::kRoleAdmin || id.name != proxy) return {};
  if (access != RouteClass::kWorkerSelf) {
    return {403, "acting for a worker is only allowed on the worker's own routes"};
  }
  std::vector<std::string> named = r.header.Values(kOnBehalfOfHeader);
  if (named.size() != 1 || !identity::ValidName(named[0])) {
    return {403, "the worker named in " + std::string(kOnBehalfOfHeader) + " is not valid"};
  }
  auto holds = creds.Holds(r.Ctx(), media::credential::kRoleWorker, named[0]);
  if (!holds) return {500, holds.error().Message()};
  if (*holds) return {403, "the worker " + named[0] + " holds a Salverin certificate of its own"};
  caller.identity.role = std::string(media::credential::kRoleWorker);
  caller.identity.name = named[0];
  caller.public_key.clear();
  return {};
}

}  // namespace

const identity::Caller* CallerOf(const http::Request& r) {
  const auto* v = r.Ctx().Value<CallerValue>();
  return v ? &v->caller : nullptr;
}

void EncodeCredentialError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, identity::ErrNoAuthority)) {
    return EncodeError(w, 503, "NO_AUTHORITY", err.Message());
  }
  if (base::Is(err, identity::ErrInvalidKey)) {
    return EncodeError(w, 403, "INVALID_JOIN_KEY", err.Message());
  }
  if (base::Is(err, identity::ErrInvalidJoinRequest) || base::Is(err, identity::ErrInvalidClient)) {
    return EncodeError(w, 400, "INVALID_REQUEST", err.Message());
  }
  if (base::Is(err, store::ErrJoinKeyNotFound) || base::Is(err, store::ErrCertificateNotFound)) {
    return EncodeError(w, 404, "NOT_FOUND", err.Message());
  }
  if (base::Is(err, identity::ErrUnauthenticated)) {
    return EncodeError(w, 401, "UNAUTHENTICATED", err.Message());
  }
  if (base::Is(err, media::credential::ErrReplayQuota)) {
    w.Headers().Set("Retry-After", "5");
    return EncodeError(w, 429, "TOO_MANY_REQUESTS", err.Message());
  }
  if (base::Is(err, media::credential::ErrReplayCacheFull)) {
    w.Headers().Set("Retry-After", "1");
    return EncodeError(w, 503, "BUSY", err.Message());
  }
  EncodeError(w, 500, "CREDENTIAL_FAILED", err.Message());
}

namespace {

// Keeps requests away from the database while a move holds the gate closed: readers go on with
// a context the move cancels, writers hold the move until they leave, and nothing waits for a
// closed gate. Preflights and the database routes are never held.
http::Handler HoldDuringMove(std::shared_ptr<db::Gate> gate, http::Handler next) {
  if (!gate) return next;
  return
      [gate = std::move(gate), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (r.method == "OPTIONS" || r.url.path.starts_with(std::string(kPrefix) + "/database")) {
          return next(w, r);
        }
        auto moving = [&w] {
          w.Headers().Set("Retry-After", "5");
          EncodeError(w, 503, "DATABASE_MOVING",
                      "Salverin is moving its database; try again in a moment");
        };
        if (r.method == "GET" || r.method == "HEAD") {
          auto reader = gate->EnterReader(r.Ctx());
          if (!reader) return moving();
          struct Leave {
            db::Gate::Release& release;
            ~Leave() { release(); }
          } leave{reader->release};
          r.SetContext(reader->ctx);
          return next(w, r);
        }
        auto writer = gate->Enter();
        if (!writer) return moving();
        struct Leave {
          db::Gate::Release& release;
          ~Leave() { release(); }
        } leave{*writer};
        next(w, r);
      };
}

}  // namespace

http::Handler Server::Guard(const Route& rt, http::Handler h) const {
  int64_t cap = rt.body_cap > 0 ? rt.body_cap : opts_.body_cap;
  RouteClass access = rt.access;
  auto creds = svc_.credentials;
  std::string proxy = opts_.worker_proxy;
  // The hold comes first: during a move even a bad token is answered 503.
  std::shared_ptr<db::Gate> gate = rt.rooted ? nullptr : svc_.database_gate;
  return HoldDuringMove(gate, [h = std::move(h), cap, access, creds, proxy](http::ResponseWriter& w,
                                                                            http::Request& r) {
    if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH") && HasBody(r)) {
      if (!IsJSONType(r.header.Get("Content-Type"))) {
        EncodeError(w, 415, "UNSUPPORTED_MEDIA_TYPE", "the body must be application/json");
        return;
      }
    }
    if (HasBody(r)) {
      if (r.content_length > cap) {
        EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
        return;
      }
      auto capped = std::make_unique<Capped>();
      capped->in = std::move(r.body);
      capped->left = cap + 1;
      r.body = std::move(capped);
    }
    // The caller is who its token says, and nothing else; no token is an anonymous call.
    auto token = media::credential::FromHeader(r.header.Get("Authorization"));
    const identity::Caller* caller = nullptr;
    if (token) {
      if (!creds) {
        EncodeError(w, 503, "NO_AUTHORITY", identity::ErrNoAuthority.Text());
        return;
      }
      // The token covers the body: it is read whole (within the cap) before it is checked.
      std::string body;
      if (HasBody(r)) {
        auto read = http::ReadAll(*r.body);
        if (!read) {
          if (base::Is(read.error(), http::ErrBodyTooLarge)) {
            EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
          } else {
            EncodeError(w, 400, "INVALID_BODY", read.error().Message());
          }
          return;
        }
        body = std::move(*read);
        // The handler reads the same bytes again; the connection's reader stays alive beside
        // them, drained, for the server to finish the request with.
        struct Replay : http::Reader {
          std::unique_ptr<http::Reader> drained;
          http::StringReader bytes;
          explicit Replay(std::string b) : bytes(std::move(b)) {}
          base::Result<size_t> Read(std::span<char> buf) override { return bytes.Read(buf); }
        };
        auto replay = std::make_unique<Replay>(body);
        replay->drained = std::move(r.body);
        r.body = std::move(replay);
      }
      media::credential::Call call{r.method, r.url.path, r.url.raw_query, body};
      auto who = creds->Identify(r.Ctx(), *token, call);
      if (!who) {
        if (base::Is(who.error(), identity::ErrUnauthenticated)) {
          base::log::Warn("rejected Salverin token",
                          {{"path", r.url.path}, {"err", who.error().Message()}});
        }
        EncodeCredentialError(w, who.error());
        return;
      }
      if (Refusal no = ActFor(access, proxy, *creds, *who, r); no.status != 0) {
        EncodeError(w, no.status, no.status == 403 ? "FORBIDDEN" : "CREDENTIAL_FAILED", no.message);
        return;
      }
      r.SetContext(base::WithValue(r.Ctx(), CallerValue{std::move(*who)}));
      caller = CallerOf(r);
    }
    if (Refusal no = CheckClass(access, caller, r); no.status != 0) {
      EncodeError(w, no.status, no.status == 401 ? "UNAUTHENTICATED" : "FORBIDDEN", no.message);
      return;
    }
    h(w, r);
  });
}

base::Result<std::unique_ptr<Server>> Server::NewWithTable(Services svc, config::Config cfg,
                                                           Options opts, std::vector<Route> table) {
  std::unique_ptr<Server> s(new Server(std::move(svc), std::move(cfg), std::move(opts)));
  for (const Route& rt : table) {
    if (rt.access == RouteClass::kUnset) {
      return base::Errorf("route {} {} has no access class", rt.method, rt.path);
    }
    if (!rt.handle) return base::Errorf("route {} {} has no handler", rt.method, rt.path);
  }
  s->router_ = std::make_unique<http::Router>();
  http::Router& root = *s->router_;
  root.Use(telemetry::HTTPMetrics());
  root.Use(CORS(s->opts_.allowed_origins));
  root.Use(http::RequestIDMiddleware());
  root.Use(RequestLog());
  root.Use(Recover());

  // One dispatcher per path, so that a known path asked with a method it does not have answers
  // 405 with exactly the methods it has. The router prefers a literal segment to a parameter;
  // when the literal path lacks the method, a path with a parameter there that has it serves.
  auto paths = std::make_shared<std::vector<PathRoutes>>();
  for (const Route& rt : table) {
    if (!s->Serves(rt)) continue;
    s->routes_.push_back(rt);
    Server* self = s.get();
    auto handle = rt.handle;
    http::Handler h = telemetry::Route(rt.rooted ? rt.path
                                                 : std::string(kPrefix) + rt.path)(s->Guard(
        rt, [self, handle](http::ResponseWriter& w, http::Request& r) { (self->*handle)(w, r); }));
    auto it = std::find_if(paths->begin(), paths->end(), [&](const PathRoutes& p) {
      return p.rooted == rt.rooted && p.path == rt.path;
    });
    if (it == paths->end()) {
      paths->push_back({rt.rooted, rt.path, Segments(rt.path), {}});
      it = paths->end() - 1;
    }
    it->methods.emplace_back(rt.method, std::move(h));
  }
  http::Router& api = root.Route(kPrefix);
  for (size_t i = 0; i < paths->size(); ++i) {
    const PathRoutes& p = (*paths)[i];
    http::Handler dispatch = [paths, i](http::ResponseWriter& w, http::Request& r) {
      const PathRoutes& own = (*paths)[i];
      for (const auto& [m, h] : own.methods) {
        if (m == r.method) return h(w, r);
      }
      std::string_view path = r.url.path;
      if (!own.rooted) path.remove_prefix(std::string_view(kPrefix).size());
      for (const PathRoutes& other : *paths) {
        if (&other == &own || other.rooted != own.rooted) continue;
        for (const auto& [m, h] : other.methods) {
          if (m == r.method && MatchSegments(other.segs, path, r.params)) return h(w, r);
        }
      }
      std::string allow;
      for (const auto& [m, h] : own.methods) allow += (allow.empty() ? "" : ", ") + m;
      w.Headers().Set("Allow", allow);
      w.Headers().Set("Content-Length", "0");
      w.WriteHeader(405);
    };
    http::Router& into = p.rooted ? root : api;
    // A group's root answers with and without a trailing slash.
    bool group_root = std::count(p.path.begin(), p.path.end(), '/') == 1 && !p.rooted;
    if (group_root) into.Handle(p.path + "/", dispatch);
    into.Handle(p.path, std::move(dispatch));
  }
  if (s->opts_.fallback) root.SetNotFound(s->opts_.fallback);
  s->chain_ = root.AsHandler();
  return s;
}

http::Handler Server::Handler() const { return chain_; }

base::Status Server::Serve(const base::Context& ctx, base::net::Listener& l) {
  http::ServerOptions so;
  so.read_header_timeout = kReadTimeout;
  so.whole_body_timeout = kReadTimeout;
  so.idle_timeout = kIdleTimeout;
  http::Server server(chain_, so);
  base::log::Info("api listening", {{"addr", l.Addr()}});
  auto [serving, stop_serving] = base::WithCancel(ctx);
  base::Status shutdown = base::Ok();
  std::jthread stopper([&server, &shutdown, serving = serving] {
    serving.Wait();
    auto [grace, cancel_grace] = base::WithTimeout(base::Context::Background(), kShutdownGrace);
    shutdown = server.Shutdown(grace);
    cancel_grace();
  });
  base::Status served = server.Serve(l);
  stop_serving();
  stopper.join();
  if (!served && !base::Is(served.error(), http::ErrServerClosed)) return served;
  if (!shutdown) return base::Wrap(shutdown.error(), "shutdown");
  return base::Ok();
}

base::Status Server::Run(const base::Context& ctx) {
  auto l = base::net::Listen(cfg_.addr);
  if (!l) return std::unexpected(l.error());
  return Serve(ctx, **l);
}

}  // namespace salverin::api::handler
