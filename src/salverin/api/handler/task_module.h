// The task module as its own sources see it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/time.h"
#include "salverin/api/handler/task_routes.h"
#include "salverin/api/queue/queue.h"

namespace salverin::api::handler {

// When an idle claim of each worker was last logged: such a claim is logged once a minute per
// worker.
class ClaimLog {
 public:
  static constexpr auto kIdleClaimLogEvery = std::chrono::seconds(60);
  // True (and now remembered) when the worker's last idle claim was logged a minute or more ago.
  bool Due(const std::string& worker_id, base::Time now);

 private:
  std::mutex mu_;
  std::map<std::string, base::Time> last_;  // guarded by mu_
};

class TaskModule final : public Module {
 public:
  explicit TaskModule(TaskDeps deps) : deps_(std::move(deps)) {}
  std::vector<Route> Routes() override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  // The worker task protocol (task_protocol.cpp).
  void HandleClaimTasks(W& w, R& r);
  void HandleTaskHeartbeat(W& w, R& r);
  void HandleTaskProgress(W& w, R& r);
  void HandlePostTaskLogs(W& w, R& r);
  void HandleTaskComplete(W& w, R& r);
  void HandleTasksComplete(W& w, R& r);
  // Reads one completion (the single call's body, or an entry of a batch) of step id into o;
  // false when it answered the error.
  bool ReadCompletion(W& w, R& r, const nlohmann::json& body, const std::string& id,
                      queue::Outcome& o);
  void HandleTaskRelease(W& w, R& r);
  // Task administration (tasks_admin.cpp).
  void HandleListTasks(W& w, R& r);
  void HandleTaskStats(W& w, R& r);
  void HandleTaskCounts(W& w, R& r);
  void HandleGetTask(W& w, R& r);
  void HandleDeleteTask(W& w, R& r);
  void HandleGetTaskLogs(W& w, R& r);
  void HandleApproveTask(W& w, R& r);
  void HandleRejectTask(W& w, R& r);
  void HandleTaskCancel(W& w, R& r);
  void HandleCancelAllTasks(W& w, R& r);
  void HandleRetryAllTasks(W& w, R& r);
  void HandleTaskEvents(W& w, R& r);

  const TaskDeps deps_;
  ClaimLog claim_log_;
};

}  // namespace salverin::api::handler
