// The worker heartbeat: the worker reports itself and gets its live settings back.
#include <nlohmann/json.hpp>

#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;

namespace {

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

std::shared_ptr<CatalogueService> CatalogueOf(std::shared_ptr<workers::WorkerService> workers) {
  return std::make_shared<RegistryCatalogue>(std::move(workers));
}

void Server::HandleWorkerHeartbeat(http::ResponseWriter& w, http::Request& r) {
  std::string text;
  if (r.body) {
    auto body = http::ReadAll(*r.body);
    if (!body) {
      if (base::Is(body.error(), http::ErrBodyTooLarge)) {
        return EncodeError(w, 413, "BODY_TOO_LARGE", "the body is larger than this route takes");
      }
      return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    }
    text = std::move(*body);
  }
  auto hb = workers::DecodeHeartbeat(text);
  if (!hb) return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  auto cfg = svc_.workers->ProcessHeartbeat(r.Ctx(), r.PathValue("id"), *hb);
  if (!cfg) return EncodeError(w, 500, "HEARTBEAT_FAILED", cfg.error().Message());
  if (svc_.clients) {
    auto all = svc_.clients->List(r.Ctx());
    if (!all) return EncodeError(w, 500, "HEARTBEAT_FAILED", all.error().Message());
    clients::FleetViews v = clients::ViewsOf(*all);
    cfg->tuners = std::move(v.tuners);
    cfg->paused_clients = std::move(v.paused_clients);
    cfg->transcodes_paused = v.transcodes_paused;
    cfg->session_endpoints.clear();
    for (auto& e : v.session_endpoints) cfg->session_endpoints.push_back({e.client, e.url});
  }
  Encode(w, 200, nlohmann::ordered_json(*cfg));
}

}  // namespace salverin::api::handler
