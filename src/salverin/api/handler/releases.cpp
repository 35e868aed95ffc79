// The worker release routes: list, notify and sync releases; update one worker or every outdated
// one. An update only records the target on the worker's record; the worker learns it from its
// next heartbeat's reply and updates itself.
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "salverin/api/handler/release_routes.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
using OJson = nlohmann::ordered_json;

namespace {

constexpr char kNoVersion[] = "version is required";

OJson ReleaseJSON(const store::WorkerRelease& r) {
  OJson assets = OJson::array();
  if (r.assets) {
    for (const auto& a : *r.assets) {
      assets.push_back({{"os", a.os}, {"arch", a.arch}, {"url", a.url}, {"sha256", a.sha256}});
    }
  }
  return {{"id", r.id},
          {"component", r.component},
          {"version", r.version},
          {"published_at", base::FormatRFC3339(r.published_at)},
          {"created_at", base::FormatRFC3339(r.created_at)},
          {"assets", std::move(assets)}};
}

// The request's "version"; false for a body that is not a JSON object (or is absent when
// required). Other keys are ignored; a "version" that is not text counts as a bad body.
bool ReadVersion(http::Request& r, bool optional, std::string& version) {
  // The sync's body is optional: a request that declares no body has none.
  if (optional && r.content_length == 0) return true;
  if (!r.body) return false;
  auto text = http::ReadAll(*r.body);
  if (!text) return false;
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("version");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  version = it->get<std::string>();
  return true;
}

class ReleaseModule final : public Module {
 public:
  explicit ReleaseModule(ReleaseDeps deps) : deps_(std::move(deps)) {}

  std::vector<Route> Routes() override {
    using M = ReleaseModule;
    using C = RouteClass;
    std::vector<Route> t;
    AddRows<M>(t, this, deps_.releases != nullptr,
               {{"GET", "/worker-releases", C::kAdmin, 0, &M::HandleList},
                {"POST", "/worker-releases/notify", C::kAdmin, 0, &M::HandleNotify},
                {"POST", "/worker-releases/sync", C::kAdmin, 0, &M::HandleSync}});
    AddRows<M>(t, this, deps_.workers != nullptr,
               {{"POST", "/workers/update-outdated", C::kAdmin, 0, &M::HandleUpdateOutdated},
                {"POST", "/workers/{id}/update", C::kAdmin, 0, &M::HandleUpdate}});
    return t;
  }

 private:
  using W = http::ResponseWriter;
  using R = http::Request;

  void HandleList(W& w, R& r) {
    auto list = deps_.releases->List(r.Ctx());
    if (!list) return EncodeError(w, 500, "LIST_WORKER_RELEASES_FAILED", list.error().Message());
    OJson items = OJson::array();
    for (const auto& rel : *list) items.push_back(ReleaseJSON(rel));
    const int64_t n = static_cast<int64_t>(items.size());
    Encode(w, 200, OJson{{"items", std::move(items)}, {"total", n}, {"offset", 0}, {"limit", 0}});
  }

  void HandleNotify(W& w, R& r) {
    std::string version;
    if (!ReadVersion(r, false, version)) return EncodeError(w, 400, "INVALID_REQUEST", kBadBody);
    if (version.empty()) return EncodeError(w, 400, "INVALID_REQUEST", kNoVersion);
    auto rel = deps_.releases->Notify(r.Ctx(), version);
    if (!rel) return EncodeError(w, 502, "NOTIFY_WORKER_RELEASE_FAILED", rel.error().Message());
    Encode(w, 200, ReleaseJSON(*rel));
  }

  void HandleSync(W& w, R& r) {
    std::string version;
    if (!ReadVersion(r, true, version)) return EncodeError(w, 400, "INVALID_REQUEST", kBadBody);
    auto rel = deps_.releases->Sync(r.Ctx(), version);
    if (!rel) return EncodeError(w, 502, "SYNC_WORKER_RELEASE_FAILED", rel.error().Message());
    Encode(w, 200, ReleaseJSON(*rel));
  }

  void HandleUpdate(W& w, R& r) {
    std::string version;
    if (!ReadVersion(r, false, version)) return EncodeError(w, 400, "INVALID_REQUEST", kBadBody);
    if (version.empty()) return EncodeError(w, 400, "INVALID_REQUEST", kNoVersion);
    if (auto st = deps_.workers->RequestUpdate(r.Ctx(), r.PathValue("id"), version); !st) {
      const std::string msg = st.error().Message();
      if (msg.find("worker not found") != std::string::npos) {
        return EncodeError(w, 404, "WORKER_NOT_FOUND", msg);
      }
      if (msg.find("release not found") != std::string::npos) {
        return EncodeError(w, 404, "RELEASE_NOT_FOUND", msg);
      }
      return EncodeError(w, 400, "REQUEST_UPDATE_FAILED", msg);
    }
    w.Headers().Set("Content-Length", "0");
    w.WriteHeader(204);
  }

  void HandleUpdateOutdated(W& w, R& r) {
    auto res = deps_.workers->UpdateOutdated(r.Ctx());
    if (!res) return EncodeError(w, 500, "UPDATE_OUTDATED_FAILED", res.error().Message());
    OJson j = *res;
    Encode(w, 200, j);
  }

  const ReleaseDeps deps_;
};

}  // namespace

std::unique_ptr<Module> ReleaseRoutes(ReleaseDeps deps) {
  return std::make_unique<ReleaseModule>(std::move(deps));
}

}  // namespace salverin::api::handler
