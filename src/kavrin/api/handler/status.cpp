// The status polled by the menu-bar application and the client configuration the web
// application reads at start. Both are built from memory only: no query, file or outside call.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/status_routes.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// The public image service of the film database, without an image size.
constexpr std::string_view kTMDBImageBase = "https://image.tmdb.org/t/p";

// This run of the server: new at every start (a restart in place keeps the process id), so a
// page that waits for a restart knows the new server from the old one still shutting down.
const std::string& Instance() {
  static const std::string id = [] {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
  }();
  return id;
}

class StatusModule final : public Module {
 public:
  StatusModule(Gate& gate, StatusDeps deps) : gate_(gate), deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = StatusModule;
    routes.Add<M>(this, {
                            {"GET", "/status", {}, &M::HandleStatus},
                            {"GET", "/config", {}, &M::HandleConfig},
                        });
  }

 private:
  void HandleStatus(ResponseWriter& w, Request& r);
  void HandleConfig(ResponseWriter& w, Request& r);

  Gate& gate_;
  StatusDeps deps_;
};

}  // namespace

ModuleFactory StatusRoutes(StatusDeps deps) {
  (void)Instance();  // made at start, before any page asks
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    return std::make_unique<StatusModule>(gate, deps);
  };
}

void StatusModule::HandleStatus(ResponseWriter& w, Request&) {
  std::vector<std::string> urls;
  if (deps_.urls) urls = deps_.urls();
  // nlohmann::json keeps its members in key order, as the menu-bar application expects.
  nlohmann::json body;
  body["instance"] = Instance();
  body["name"] = deps_.settings ? deps_.settings->Current().server.name : "";
  body["update_available"] = deps_.updates ? deps_.updates->Available() : false;
  body["urls"] = urls.empty() ? nlohmann::json::array() : nlohmann::json(urls);
  body["version"] = deps_.version;
  body["watching"] = deps_.live ? deps_.live->Watching() : 0;
  body["workers"] = deps_.workers ? deps_.workers->Workers().size() : 0;
  ReplyJSON(w, 200, body);
}

void StatusModule::HandleConfig(ResponseWriter& w, Request& r) {
  metadata::Info agent;
  bool tmdb = false;
  if (deps_.agents) {
    const metadata::Agent* a = deps_.agents->Default();
    agent = metadata::Describe(*a);
    tmdb = agent.available;
  }
  nlohmann::json meta;
  meta["id"] = agent.id;
  meta["name"] = agent.name;
  meta["remote"] = agent.remote;
  meta["available"] = agent.available;
  if (!agent.reason.empty()) meta["reason"] = agent.reason;

  nlohmann::json body;
  body["admins_need_passwords"] = gate_.DevicesRequired();
  body["demo_notice"] = deps_.notice;
  body["devices_required"] = gate_.DevicesRequired() && !gate_.TrustedNetwork(r);
  body["join"] = deps_.open_join ? "open" : "approved";
  body["metadata"] = std::move(meta);
  body["name"] = deps_.settings ? deps_.settings->Current().server.name : "";
  body["tmdb_enabled"] = tmdb;
  body["tmdb_image_base"] = kTMDBImageBase;
  body["worker_count"] = deps_.workers ? deps_.workers->Workers().size() : 0;
  ReplyJSON(w, 200, body);
}

}  // namespace kavrin::handler
