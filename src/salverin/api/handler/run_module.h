// The run module as its own sources see it.
#pragma once

#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "salverin/api/handler/run_routes.h"

namespace salverin::api::handler {

class RunModule final : public Module {
 public:
  explicit RunModule(RunDeps deps) : deps_(std::move(deps)) {}
  std::vector<Route> Routes() override;

 private:
  using W = base::http::ResponseWriter;
  using R = base::http::Request;

  // Runs (runs.cpp).
  void HandleListRuns(W& w, R& r);
  void HandleRetryRuns(W& w, R& r);
  void HandleCancelRuns(W& w, R& r);
  void HandleGetRun(W& w, R& r);
  void HandleRetryRun(W& w, R& r);
  void HandleCancelRun(W& w, R& r);
  void HandleGetRunPreview(W& w, R& r);
  // Transcode rules and the rules pages (workflows.cpp).
  void HandleCreateWorkflow(W& w, R& r);
  void HandleUpdateWorkflow(W& w, R& r);
  void HandleDeleteWorkflow(W& w, R& r);
  void HandleRunWorkflow(W& w, R& r);
  void HandleListWorkflows(W& w, R& r);
  void HandleGetWorkflow(W& w, R& r);
  void HandleRetryWorkflowFailures(W& w, R& r);
  void HandleGetWorkflowPendingFiles(W& w, R& r);
  void HandlePreviewWorkflowMatches(W& w, R& r);
  void HandleWorkflowStats(W& w, R& r);
  void HandleQueueWorkflow(W& w, R& r);
  // Previews of a draft rule (rule_preview.cpp).
  void HandleMatchingFiles(W& w, R& r);
  void HandlePreviewFile(W& w, R& r);
  // The run, its steps, recovery events and archived attempts.
  void WriteRunDetail(W& w, R& r, std::string_view id);

  const RunDeps deps_;
};

}  // namespace salverin::api::handler
