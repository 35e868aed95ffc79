// The media workers' routes: the list of connected workers, and the tunnel a worker opens with
// the worker token (the gate lets that token through on this path only).
#include <nlohmann/json.hpp>

#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/worker_routes.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

class WorkerModule final : public Module {
 public:
  explicit WorkerModule(WorkerDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = WorkerModule;
    routes.Add<M>(this, {
                            {"GET", "/workers", {}, &M::HandleWorkers},
                            {"", "/worker/connect", {}, &M::HandleWorkerConnect},
                        });
  }

 private:
  void HandleWorkers(ResponseWriter& w, Request& r);
  void HandleWorkerConnect(ResponseWriter& w, Request& r) { deps_.hub->ServeHTTP(w, r); }

  WorkerDeps deps_;
};

void WorkerModule::HandleWorkers(ResponseWriter& w, Request&) {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& wk : deps_.hub->Workers()) {
    nlohmann::ordered_json j;
    j["name"] = wk.name;
    j["connected_at"] = base::FormatRFC3339(wk.connected_at);
    j["capabilities"] = wk.capabilities;
    if (!wk.version.empty()) j["version"] = wk.version;
    items.push_back(std::move(j));
  }
  nlohmann::ordered_json body;
  body["items"] = std::move(items);
  ReplyJSON(w, 200, body);
}

}  // namespace

ModuleFactory WorkerRoutes(WorkerDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<WorkerModule>(deps);
  };
}

}  // namespace kavrin::handler
