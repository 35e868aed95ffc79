// The worker module as its own sources see it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "salverin/api/handler/worker_routes.h"

namespace salverin::api::handler {

class WorkerModule final : public Module {
 public:
  explicit WorkerModule(WorkerDeps deps) : deps_(std::move(deps)) {}
  std::vector<Route> Routes() override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  // The worker heartbeat (heartbeat.cpp).
  void HandleWorkerHeartbeat(W& w, R& r);
  // Worker administration and the fleet stream (workers.cpp).
  void HandleListWorkers(W& w, R& r);
  void HandleShareLoad(W& w, R& r);
  void HandleListMediaChecks(W& w, R& r);
  void HandleGetWorker(W& w, R& r);
  void HandleUpdateWorkerSettings(W& w, R& r);
  void HandleDeleteWorker(W& w, R& r);
  void HandleEnableWorker(W& w, R& r);
  void HandleDisableWorker(W& w, R& r);
  void HandlePauseWorker(W& w, R& r);
  void HandleResumeWorker(W& w, R& r);
  void HandleListWorkerErrors(W& w, R& r);
  void HandleClearWorkerErrors(W& w, R& r);
  void HandleCleanWorkerScratch(W& w, R& r);
  void HandleRefreshCapabilities(W& w, R& r);
  void HandleGetWorkerMetrics(W& w, R& r);
  void HandleSetWorkerPathMappings(W& w, R& r);
  void HandleFleetEvents(W& w, R& r);
  // The lock that serialises the settings updates of one worker.
  std::shared_ptr<std::mutex> SettingsLock(const std::string& id);

  std::mutex settings_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> settings_locks_;  // guarded by settings_mu_

  const WorkerDeps deps_;
};

}  // namespace salverin::api::handler
