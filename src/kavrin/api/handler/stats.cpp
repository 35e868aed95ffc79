// Watch statistics: the store counts the plays; this chooses whose and in which zone.
#include <date/tz.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kavrin/api/handler/gate.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/api/handler/stats_routes.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

class StatsModule final : public Module {
 public:
  StatsModule(Gate& gate, StatsDeps deps) : gate_(gate), deps_(std::move(deps)) {}

  void Mount(Routes& routes) override {
    using M = StatsModule;
    routes.Add<M>(this, {
                            {"GET", "/stats", {}, &M::HandleServerStats},
                            {"GET", "/stats/me", {&Gate::WithProfile}, &M::HandleProfileStats},
                        });
  }

 private:
  void HandleServerStats(ResponseWriter& w, Request& r) {
    // No value asks for the whole server; an empty id, as HandleProfileStats can pass, is refused
    // with 400. The two must not be mixed up, or a request without a profile would be answered
    // with everyone's plays.
    ServeStats(deps_.viewing, w, r, std::nullopt);
  }
  void HandleProfileStats(ResponseWriter& w, Request& r) {
    // The profile the guard attached; without one, the request's own profile, if any.
    std::string id;
    if (auto p = Gate::ProfileFrom(r)) {
      id = p->id;
    } else {
      id = gate_.UserID(r);
    }
    ServeStats(deps_.viewing, w, r, id);
  }

  Gate& gate_;
  StatsDeps deps_;
};

bool KnownZone(const std::string& name) {
  // locate_zone throws for a name it does not know, so the exception is the usual way to a false
  // answer.
  try {
    return date::locate_zone(name) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

ModuleFactory StatsRoutes(StatsDeps deps) {
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    // Each module gets its own copy of the dependencies, and its handlers hand that copy's
    // store::Viewing to ServeStats by reference.
    return std::make_unique<StatsModule>(gate, deps);
  };
}

std::string StatsZone(const Request& r) {
  std::string tz = r.url.Query().Get("tz");
  // An unknown name is not reported to the client: Europe/Paris comes back as given, Mars/Base
  // turns into UTC with no error.
  if (tz.empty() || !KnownZone(tz)) return "UTC";
  return tz;
}

void ServeStats(store::Viewing& viewing, ResponseWriter& w, Request& r,
                std::optional<std::string> profile_id) {
  if (profile_id && profile_id->empty()) return ReplyText(w, 400, "no profile");
  std::string zone = StatsZone(r);
  std::optional<std::string_view> who;
  // A view into profile_id, which was taken by value and so lives until WatchStats has returned.
  if (profile_id) who = *profile_id;
  auto stats = viewing.WatchStats(r.Ctx(), who, zone);
  if (!stats) return WriteError(w, stats.error());
  ReplyJSON(w, 200, store::ToJSON(*stats));
}

}  // namespace kavrin::handler
