// The worker heartbeat: the worker reports itself and gets its live settings back.
#include <nlohmann/json.hpp>

#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/worker_module.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

// Answers a worker's heartbeat with its settings and builds the route table of the worker module.
// The heartbeat body is read, decoded and handed to the worker service; when a client service is
// set, the returned settings are then overwritten with data drawn from the whole client list
// before they are sent. The adapter class passes a worker service off as a CatalogueService, the
// narrow interface the information routes depend on. Routes() ties each group of rows to the
// dependencies that group needs.
class RegistryCatalogue : public CatalogueService {
 public:
  explicit RegistryCatalogue(std::shared_ptr<workers::WorkerService> w) : w_(std::move(w)) {}
  base::Result<std::vector<nlohmann::json>> Catalogue(const base::Context& ctx) override {
    return w_->Catalogue(ctx);
  }

 private:
  std::shared_ptr<workers::WorkerService> w_;
};

}  // namespace

// The result is not null even when the argument is. A caller that wants the catalogue route left
// out must pass no CatalogueService at all, not wrap a null worker service.
std::shared_ptr<CatalogueService> CatalogueOf(std::shared_ptr<workers::WorkerService> workers) {
  return std::make_shared<RegistryCatalogue>(std::move(workers));
}

void WorkerModule::HandleWorkerHeartbeat(http::ResponseWriter& w, http::Request& r) {
  std::string text;
  // Without a body the text stays empty and still goes to the decoder, which decides whether that
  // is acceptable.
  if (r.body) {
    auto body = http::ReadAll(*r.body);
    if (!body) {
      // Only the size limit gets its own status; every other read failure is answered like
      // malformed JSON.
      if (base::Is(body.error(), http::ErrBodyTooLarge)) {
        return EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
      }
      return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    }
    text = std::move(*body);
  }
  auto hb = workers::DecodeHeartbeat(text);
  if (!hb) return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  auto cfg = deps_.workers->ProcessHeartbeat(r.Ctx(), r.PathValue("id"), *hb);
  if (!cfg) return EncodeFailure(w, "HEARTBEAT_FAILED", cfg.error());
  // Without a client service the settings go out just as ProcessHeartbeat returned them. With one,
  // a failed list fails the request even though the heartbeat itself has been processed by then.
  if (deps_.clients) {
    auto all = deps_.clients->List(r.Ctx());
    if (!all) return EncodeFailure(w, "HEARTBEAT_FAILED", all.error());
    clients::FleetViews v = clients::ViewsOf(*all);
    cfg->tuners = std::move(v.tuners);
    cfg->paused_clients = std::move(v.paused_clients);
    cfg->transcodes_paused = v.transcodes_paused;
    // The settings may already hold endpoints; clearing first makes the answer hold those of the
    // current client list and no others.
    cfg->session_endpoints.clear();
    for (auto& e : v.session_endpoints) cfg->session_endpoints.push_back({e.client, e.url});
  }
  Encode(w, 200, nlohmann::ordered_json(*cfg));
}

std::vector<Route> WorkerModule::Routes() {
  using M = WorkerModule;
  using C = RouteClass;
  std::vector<Route> t;
  AddRows<M>(t, this, deps_.workers != nullptr,
             {{"POST", "/workers/{id}/heartbeat", C::kWorkerSelf, 0, &M::HandleWorkerHeartbeat},
              {"GET", "/workers", C::kAdmin, 0, &M::HandleListWorkers},
              {"GET", "/workers/share-load", C::kAdmin, 0, &M::HandleShareLoad},
              {"GET", "/workers/media-checks", C::kAdmin, 0, &M::HandleListMediaChecks},
              {"GET", "/workers/{id}", C::kAdmin, 0, &M::HandleGetWorker},
              {"PATCH", "/workers/{id}", C::kAdmin, 0, &M::HandleUpdateWorkerSettings},
              {"DELETE", "/workers/{id}", C::kAdmin, 0, &M::HandleDeleteWorker},
              {"POST", "/workers/{id}/enable", C::kAdmin, 0, &M::HandleEnableWorker},
              {"POST", "/workers/{id}/disable", C::kAdmin, 0, &M::HandleDisableWorker}});
  // These change the worker records directly.
  AddRows<M>(t, this, deps_.workers != nullptr && deps_.worker_store != nullptr,
             {{"POST", "/workers/{id}/pause", C::kAdmin, 0, &M::HandlePauseWorker},
              {"POST", "/workers/{id}/resume", C::kAdmin, 0, &M::HandleResumeWorker},
              {"GET", "/workers/{id}/errors", C::kAdmin, 0, &M::HandleListWorkerErrors},
              {"POST", "/workers/{id}/clear-errors", C::kAdmin, 0, &M::HandleClearWorkerErrors}});
  // These need the worker service alone, so they stay available when there is no worker store.
  AddRows<M>(
      t, this, deps_.workers != nullptr,
      {{"POST", "/workers/{id}/clean-scratch", C::kAdmin, 0, &M::HandleCleanWorkerScratch},
       {"POST", "/workers/{id}/refresh-capabilities", C::kAdmin, 0, &M::HandleRefreshCapabilities},
       {"GET", "/workers/{id}/metrics", C::kAdmin, 0, &M::HandleGetWorkerMetrics},
       {"PUT", "/workers/{id}/path-mappings", C::kAdmin, 0, &M::HandleSetWorkerPathMappings}});
  // Depends on the fleet alone, so it can be served without a worker service.
  AddRows<M>(t, this, deps_.fleet != nullptr,
             {{"GET", "/events", C::kAdmin, 0, &M::HandleFleetEvents}});
  return t;
}

std::unique_ptr<Module> WorkerRoutes(WorkerDeps deps) {
  return std::make_unique<WorkerModule>(std::move(deps));
}

}  // namespace salverin::api::handler
