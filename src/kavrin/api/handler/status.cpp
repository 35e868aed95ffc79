// The status polled by the menu-bar application and the client configuration the web
// application reads at start. Both are built from memory only: no query, file or outside call.
#include <nlohmann/json.hpp>

#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/services/metadata/registry.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// The public image service of the film database, without an image size.
constexpr std::string_view kTMDBImageBase = "https://image.tmdb.org/t/p";

}  // namespace

void Server::HandleStatus(ResponseWriter& w, Request&) {
  std::vector<std::string> urls;
  if (opts_.control && opts_.control->urls) urls = opts_.control->urls();
  // nlohmann::json keeps its members in key order, as the menu-bar application expects.
  nlohmann::json body;
  body["name"] = opts_.settings ? opts_.settings->Current().server.name : "";
  body["update_available"] = opts_.updates ? opts_.updates->Available() : false;
  body["urls"] = urls.empty() ? nlohmann::json::array() : nlohmann::json(urls);
  body["version"] = opts_.version;
  body["watching"] = opts_.live ? opts_.live->Watching() : 0;
  body["workers"] = opts_.hub ? opts_.hub->Workers().size() : 0;
  ReplyJSON(w, 200, body);
}

void Server::HandleConfig(ResponseWriter& w, Request& r) {
  metadata::Info agent;
  bool tmdb = false;
  if (opts_.agents) {
    const metadata::Agent* a = opts_.agents->Default();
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
  body["admins_need_passwords"] = strict_;
  body["demo_notice"] = opts_.notice;
  body["devices_required"] = strict_ && !TrustedNetwork(r);
  body["join"] = open_ ? "open" : "approved";
  body["metadata"] = std::move(meta);
  body["name"] = opts_.settings ? opts_.settings->Current().server.name : "";
  body["tmdb_enabled"] = tmdb;
  body["tmdb_image_base"] = kTMDBImageBase;
  body["worker_count"] = opts_.hub ? opts_.hub->Workers().size() : 0;
  ReplyJSON(w, 200, body);
}

}  // namespace kavrin::handler
