// The live TV and tuner endpoints over the live TV service.
#include "kavrin/services/livetv/livetv.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "kavrin/api/handler/livetv_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/errors.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;
using json = nlohmann::json;

namespace {

constexpr int64_t kLiveTVBodyLimit = 1 << 20;

// The request's JSON object; nothing when the body is not one.
std::optional<json> BodyObject(Request& r) {
  auto raw = base::http::ReadAll(*r.body, kLiveTVBodyLimit);
  if (!raw) return std::nullopt;
  // With exceptions turned off, malformed text comes back as a discarded value. Valid JSON that is
  // not an object, such as [] or 5, is dropped as well, so callers can look up keys without
  // checking the type.
  json j = json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// An optional flag of a body: absent or null leaves it out; another type fails.
bool OptionalFlag(const json& j, const char* key, std::optional<bool>* out) {
  // True means the body is acceptable, not that the flag was given; callers see that from whether
  // out holds a value. {} and {"enabled":null} succeed with out untouched, {"enabled":false}
  // stores false, {"enabled":"yes"} fails.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

class LiveTVModule final : public Module {
 public:
  LiveTVModule(LiveTVDeps deps, Gate& gate) : deps_(std::move(deps)), gate_(gate) {}

  void Mount(Routes& routes) override {
    using M = LiveTVModule;
    using G = Gate;
    // The third item of each row names the gate wrappers put round its handler. PATCH on a channel
    // has none, because whether it needs an administrator depends on the body, which HandleChannel
    // reads first. The last-channel handler takes its user from Gate::ProfileFrom, hence
    // WithProfile.
    routes.Add<M>(this,
                  {
                      {"GET", "/tv/lineup", {}, &M::HandleLineup},
                      {"GET", "/tv/config", {}, &M::HandleConfig},
                      {"PUT", "/tv/last-channel", {&G::WithProfile}, &M::HandleLastChannel},
                      {"POST", "/tv/tuners/probe", {&G::RequireAdmin}, &M::HandleProbe},
                      {"PATCH", "/tv/channels/{channel}", {}, &M::HandleChannel},
                      {"POST", "/tv/channels/enabled", {&G::RequireAdmin}, &M::HandleEnabled},
                      {"POST", "/tv/scan", {&G::RequireAdmin}, &M::HandleScan},
                      {"GET", "/tv/scan", {&G::RequireAdmin}, &M::HandleScanStatus},
                      {"POST", "/tv/signal", {&G::RequireAdmin}, &M::HandleSignal},
                      {"GET", "/tv/signal", {&G::RequireAdmin}, &M::HandleSignalStatus},
                      {"GET", "/tv/channels/{channel}/{name}", {}, &M::HandleLive},
                      {"DELETE", "/tv/channels/{channel}/viewers/{viewer}", {}, &M::HandleLeave},
                  });
  }

 private:
  void HandleLineup(ResponseWriter& w, Request& r);
  void HandleConfig(ResponseWriter& w, Request& r);
  void HandleLastChannel(ResponseWriter& w, Request& r);
  void HandleProbe(ResponseWriter& w, Request& r);
  void HandleChannel(ResponseWriter& w, Request& r);
  void HandleEnabled(ResponseWriter& w, Request& r);
  void HandleScan(ResponseWriter& w, Request& r);
  void HandleScanStatus(ResponseWriter& w, Request& r);
  void HandleSignal(ResponseWriter& w, Request& r);
  void HandleSignalStatus(ResponseWriter& w, Request& r);
  void HandleLive(ResponseWriter& w, Request& r);
  void HandleLeave(ResponseWriter& w, Request& r);
  // The player's viewer id of the request, scoped to its user: empty when it names none.
  std::string Viewer(const Request& r, std::string_view id);

  LiveTVDeps deps_;
  Gate& gate_;
};

void LiveTVModule::HandleLineup(ResponseWriter& w, Request& r) {
  auto lineup = deps_.tv->Lineup(r.Ctx());
  if (!lineup) return WriteError(w, lineup.error());
  // The last channel is an extra: with no requested user, or when reading it fails, the lineup is
  // still answered.
  if (auto u = gate_.RequestedUser(r)) {
    if (auto last = deps_.profiles.LastChannel(r.Ctx(), u->id)) lineup->last_channel = *last;
  }
  ReplyJSON(w, 200, json(*lineup));
}

void LiveTVModule::HandleConfig(ResponseWriter& w, Request& r) {
  json doc = json::parse(settings::Encode(deps_.settings->Current()), nullptr, false);
  // Settings text that does not parse, or lacks a live_tv section, gives an empty object, so the
  // answer still has its values field.
  json values = doc.is_object() && doc.contains("live_tv") ? doc["live_tv"] : json::object();
  ReplyJSON(w, 200, json{{"values", values}, {"detected", deps_.tv->Detected(r.Ctx())}});
}

void LiveTVModule::HandleLastChannel(ResponseWriter& w, Request& r) {
  auto body = BodyObject(r);
  std::string channel;
  if (body) {
    auto it = body->find("channel");
    if (it != body->end() && it->is_string()) {
      channel = std::string(base::text::TrimSpace(it->get<std::string>()));
    }
  }
  // A missing body or key, a value that is not a string, and one of spaces alone all arrive here
  // as an empty channel.
  if (channel.empty()) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "a channel is required"));
  }
  auto user = Gate::ProfileFrom(r);
  if (!user) return WriteError(w, store::ErrNotFound.ToError());
  if (auto st = deps_.profiles.SetLastChannel(r.Ctx(), user->id, channel); !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

void LiveTVModule::HandleProbe(ResponseWriter& w, Request& r) {
  auto body = BodyObject(r);
  std::string url;
  if (body) {
    auto it = body->find("url");
    if (it != body->end() && it->is_string()) {
      url = std::string(base::text::TrimSpace(it->get<std::string>()));
    }
  }
  if (url.empty()) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "a tuner address is required"));
  }
  auto lineup = deps_.tv->Probe(r.Ctx(), url);
  // A failed probe is still an answer to the question asked: status 200, with ok false and the
  // reason. Only a request without an address gets 400.
  if (!lineup) return ReplyJSON(w, 200, json{{"ok", false}, {"error", lineup.error().Message()}});
  int64_t playable = 0;
  for (const auto& c : lineup->channels) playable += c.playable ? 1 : 0;
  json tuners = json::array();
  for (const auto& t : lineup->tuners) tuners.push_back(t);
  ReplyJSON(w, 200,
            json{{"ok", true},
                 {"tuners", tuners},
                 {"channels", static_cast<int64_t>(lineup->channels.size())},
                 {"playable", playable}});
}

void LiveTVModule::HandleChannel(ResponseWriter& w, Request& r) {
  auto body = BodyObject(r);
  std::optional<bool> enabled, favorite;
  if (!body || !OptionalFlag(*body, "enabled", &enabled) ||
      !OptionalFlag(*body, "favorite", &favorite)) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "invalid channel update"));
  }
  std::string number = r.PathValue("channel");
  // Written as a handler so that RequireAdmin can wrap it. A flag the body left out is passed on
  // as an empty optional, distinct from false.
  auto update = [this, number, enabled, favorite](ResponseWriter& w, Request& r) {
    auto st = deps_.channels.SetTVChannel(r.Ctx(), number, enabled, favorite);
    if (!st) return WriteError(w, st.error());
    w.WriteHeader(204);
  };
  // Showing or hiding a channel is an administrator's; favourites are anybody's.
  if (enabled) return gate_.RequireAdmin(update)(w, r);
  update(w, r);
}

void LiveTVModule::HandleEnabled(ResponseWriter& w, Request& r) {
  auto body = BodyObject(r);
  std::vector<std::string> numbers;
  bool enabled = false;
  bool ok = body.has_value();
  if (ok) {
    auto it = body->find("channels");
    if (it != body->end() && !it->is_null()) {
      ok = it->is_array();
      // When channels is not an array the loop runs over an empty one and ok stays false. An
      // absent or null list leaves numbers empty, and an absent or null enabled means false.
      for (const auto& n : ok ? *it : json::array()) {
        if (!n.is_string()) {
          ok = false;
          break;
        }
        numbers.push_back(n.get<std::string>());
      }
    }
    auto e = body->find("enabled");
    if (ok && e != body->end() && !e->is_null()) {
      ok = e->is_boolean();
      if (ok) enabled = e->get<bool>();
    }
  }
  // Nothing has been written yet, so one bad element, as in ["4.1", 5], rejects the list without
  // changing any channel.
  if (!ok) return WriteError(w, base::WithDetail(ErrBadRequest, "invalid channel update"));
  if (auto st = deps_.channels.SetTVChannelsEnabled(r.Ctx(), numbers, enabled); !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

void LiveTVModule::HandleScan(ResponseWriter& w, Request& r) {
  if (auto st = deps_.tv->StartScan(r.Ctx()); !st) {
    // The service's error is recast as a bad request that keeps its message, so a scan that cannot
    // start answers 400 with the reason.
    return WriteError(w, base::WithDetail(ErrBadRequest, st.error().Message()));
  }
  HandleScanStatus(w, r);
}

void LiveTVModule::HandleScanStatus(ResponseWriter& w, Request& r) {
  auto st = deps_.tv->ScanStatus(r.Ctx());
  if (!st) return WriteError(w, base::WithDetail(ErrBadRequest, st.error().Message()));
  ReplyJSON(w, 200, json(*st));
}

void LiveTVModule::HandleSignal(ResponseWriter& w, Request& r) {
  if (auto st = deps_.tv->StartSurvey(r.Ctx()); !st) {
    // A survey already under way is a conflict, answered 409, and has to be picked out before the
    // general case below turns it into a 400.
    if (base::Is(st.error(), livetv::ErrSurveyRunning)) {
      return WriteError(w, base::WithDetail(store::ErrAlreadyExists, st.error().Message()));
    }
    return WriteError(w, base::WithDetail(ErrBadRequest, st.error().Message()));
  }
  // 202, since the survey goes on after this answer; GET /tv/signal follows its progress.
  ReplyJSON(w, 202, json(deps_.tv->SurveyStatus()));
}

void LiveTVModule::HandleSignalStatus(ResponseWriter& w, Request&) {
  ReplyJSON(w, 200, json(deps_.tv->SurveyStatus()));
}

// HandleLive and HandleLeave both build the id here, so that a leave names the same viewer the
// playlist request did. A dot is refused in the client's part, so the last dot marks where the
// user ends: "tv-1" becomes "guest.tv-1" without a requested user, and two users with equal player
// ids stay apart.
std::string LiveTVModule::Viewer(const Request& r, std::string_view id) {
  if (id.empty() || id.size() > 64) return "";
  for (char c : id) {
    // isalnum is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return "";
  }
  auto u = gate_.RequestedUser(r);
  return (u ? u->id : std::string("guest")) + "." + std::string(id);
}

void LiveTVModule::HandleLive(ResponseWriter& w, Request& r) {
  std::string name = r.PathValue("name");
  // Only the playlist request names a viewer. Any other name, or a missing or malformed id, goes
  // on to Serve with an empty viewer, where HandleLeave would answer 400.
  std::string viewer = name == "index.m3u8" ? Viewer(r, r.url.Query().Get("viewer")) : "";
  deps_.tv->Serve(w, r, r.PathValue("channel"), name, viewer);
}

void LiveTVModule::HandleLeave(ResponseWriter& w, Request& r) {
  std::string viewer = Viewer(r, r.PathValue("viewer"));
  if (viewer.empty()) {
    return WriteError(w, base::WithDetail(ErrBadRequest, "a viewer id is letters, digits, - or _"));
  }
  if (auto st = deps_.tv->Leave(r.Ctx(), r.PathValue("channel"), viewer); !st) {
    return WriteError(w, st.error());
  }
  w.WriteHeader(204);
}

}  // namespace

ModuleFactory LiveTVRoutes(LiveTVDeps deps) {
  // The dependencies are copied into the factory and again into each module, so the shared pointer
  // keeps the service alive as long as either exists. The settings pointer and the gate reference
  // own nothing: both must outlive the module.
  return [deps](Gate& gate) -> std::unique_ptr<Module> {
    return std::make_unique<LiveTVModule>(deps, gate);
  };
}

}  // namespace kavrin::handler
