// The farm relay: matches each call against the allowed routes, passes it on signed by the farm
// client, and hands the coordinator's answer back.
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/log.h"
#include "base/text.h"
#include "kavrin/api/handler/farm_admin_routes.h"
#include "kavrin/api/handler/gate.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

constexpr std::string_view kNoFarm = "this server has no Salverin";
constexpr std::string_view kNotRelayed = "Salverin offers no such page here";

// The coordinator routes the pages call; "*" stands for one path segment (an id).
struct Allowed {
  std::string_view method;
  std::string_view path;
};
constexpr std::array kAllowed{
    // Transcode rules: the list, the editor's choices and defaults, one rule, saving and
    // removing, the previews of a rule being edited, queueing and retrying its failures.
    Allowed{"GET", "/workflows"},
    Allowed{"GET", "/workflows/capabilities"},
    Allowed{"GET", "/workflows/stats"},
    Allowed{"GET", "/workflows/*"},
    Allowed{"GET", "/workflows/*/pending-files"},
    Allowed{"POST", "/workflows"},
    Allowed{"PUT", "/workflows/*"},
    Allowed{"DELETE", "/workflows/*"},
    Allowed{"POST", "/workflows/preview-matches"},
    Allowed{"POST", "/workflows/preview-matches/files"},
    Allowed{"POST", "/workflows/preview-file"},
    Allowed{"POST", "/workflows/*/queue"},
    Allowed{"POST", "/workflows/*/retry-failed"},
    // Runs: the sectioned list, one run, retry and cancel of one run or of a section.
    Allowed{"GET", "/runs"},
    Allowed{"GET", "/runs/*"},
    Allowed{"POST", "/runs/retry"},
    Allowed{"POST", "/runs/cancel"},
    Allowed{"POST", "/runs/*/retry"},
    Allowed{"POST", "/runs/*/cancel"},
    // The farm's steps by state, for the dashboard of what it runs, queues and finished, and
    // their counts per kind and state.
    Allowed{"GET", "/tasks"},
    Allowed{"GET", "/tasks/counts"},
    // The farm's libraries (a rule's library and its files) and its workers, switched on or off.
    Allowed{"GET", "/libraries"},
    Allowed{"GET", "/libraries/*/files"},
    Allowed{"GET", "/workers"},
    Allowed{"POST", "/workers/*/enable"},
    Allowed{"POST", "/workers/*/disable"},
    // Worker releases: the known ones, a check of the registry for the newest, and moving one
    // worker or every outdated one to a release.
    Allowed{"GET", "/worker-releases"},
    Allowed{"POST", "/worker-releases/sync"},
    Allowed{"POST", "/workers/update-outdated"},
    Allowed{"POST", "/workers/*/update"},
};

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) out.emplace_back();  // a trailing "/" leaves an empty segment
  }
  return out;
}

// Whether the call's segments fit an allowed route. A literal segment wins over "*", so
// "/workflows/stats" is never the rule named "stats"; the coordinator reads it the same way.
bool Matches(std::string_view method, const std::vector<std::string_view>& segs) {
  for (const Allowed& a : kAllowed) {
    if (a.method != method) continue;
    auto want = Segments(a.path.substr(1));
    if (want.size() != segs.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < want.size() && ok; ++i) {
      ok = want[i] == "*" ? !segs[i].empty() : want[i] == segs[i];
    }
    if (ok) return true;
  }
  return false;
}

class FarmAdminModule final : public Module {
 public:
  explicit FarmAdminModule(FarmAdminDeps deps) : deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = FarmAdminModule;
    using G = Gate;
    routes.Add<M>(
        this,
        {
            {"GET", "/salverin/{rest...}", {&G::RequireAdmin}, &M::HandleRelay},
            {"DELETE", "/salverin/{rest...}", {&G::RequireAdmin}, &M::HandleRelay},
            {"POST", "/salverin/{rest...}", {&G::RequireAdmin, &G::RequireJSON}, &M::HandleRelay},
            {"PUT", "/salverin/{rest...}", {&G::RequireAdmin, &G::RequireJSON}, &M::HandleRelay},
        });
  }

 private:
  void HandleRelay(ResponseWriter& w, Request& r);

  FarmAdminDeps deps_;
};

void FarmAdminModule::HandleRelay(ResponseWriter& w, Request& r) {
  const std::string rest = r.PathValue("rest");
  auto segs = Segments(rest);
  for (std::string_view s : segs) {
    // Every segment goes on as one escaped segment; these never name a route.
    if (s == "." || s == "..") return WriteCode(w, 404, "not_relayed", kNotRelayed);
  }
  if (!Matches(r.method, segs)) return WriteCode(w, 404, "not_relayed", kNotRelayed);
  if (!deps_.farm) return WriteCode(w, 503, "no_salverin", kNoFarm);

  std::optional<std::string> body;
  if (r.method == "POST" || r.method == "PUT") {
    std::string raw;
    if (r.body) {
      auto read = base::http::ReadAll(*r.body, kFarmRelayBodyLimit);
      if (!read) {
        if (base::Is(read.error(), base::http::ErrBodyTooLarge)) {
          return WriteCode(w, 413, "too_large", "the request is larger than 1 MiB");
        }
        return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
      }
      raw = std::move(*read);
    }
    if (base::text::TrimSpace(raw).empty()) raw = "{}";
    if (nlohmann::json::parse(raw, nullptr, false).is_discarded()) {
      return WriteError(w, base::WithDetail(ErrBadRequest, "invalid body"));
    }
    body = std::move(raw);
  }

  std::string path;
  for (std::string_view s : segs) path += "/" + farmclient::PathSegment(s);
  if (std::string query = r.url.Query().Encode(); !query.empty()) path += "?" + query;

  auto answer = deps_.farm->Relay(r.Ctx(), r.method, path, std::move(body));
  if (!answer) {
    base::log::Warn("farm relay", {{"path", path}, {"err", answer.error()}});
    return WriteCode(w, 502, "salverin_unreachable",
                     "Salverin did not answer: " + answer.error().Message());
  }
  if (answer->status == 401 || answer->status == 403) {
    // The coordinator refused the server's own credential, not the person using the page.
    return WriteCode(w, 502, "salverin_refused",
                     "Salverin does not accept this server as its administrator, so its rules, "
                     "runs and workers can be changed only on Salverin itself");
  }
  if (answer->status == 204 || answer->body.empty()) {
    w.WriteHeader(answer->status == 200 ? 204 : answer->status);
    return;
  }
  auto j = nlohmann::json::parse(answer->body, nullptr, false);
  if (j.is_discarded()) {
    return WriteCode(w, 502, "salverin_unreadable", "Salverin answered something other than JSON");
  }
  ReplyJSON(w, answer->status, j);
}

}  // namespace

ModuleFactory FarmAdminRoutes(FarmAdminDeps deps) {
  return
      [deps](Gate&) -> std::unique_ptr<Module> { return std::make_unique<FarmAdminModule>(deps); };
}

}  // namespace kavrin::handler
