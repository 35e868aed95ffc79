// The Plex endpoints over the Plex client, the importer and the stored Plex sign-ins.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/text.h"
#include "kavrin/api/handler/plex_routes.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/services/plex/importer.h"
#include "kavrin/services/plex/plex.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

using OJson = nlohmann::ordered_json;

// How long a started sign-in can be finished. The age is compared with ">", so one of exactly 15
// minutes still counts.
constexpr auto kPinLife = std::chrono::minutes(15);
// 1 << 20 is 1,048,576 bytes, the limit for the JSON bodies and for the import request that is
// read as raw text.
constexpr int64_t kPlexBodyLimit = 1 << 20;

// The body as a JSON object; none when it is not one.
std::optional<nlohmann::json> BodyObject(Request& r) {
  nlohmann::json j;
  // Valid JSON of another kind, such as "[1]" or "null", is refused too, so callers can look up
  // keys without checking the type again.
  if (!base::http::ReadJSON(r, j, kPlexBodyLimit) || !j.is_object()) return std::nullopt;
  return j;
}

// A missing key and a value of another type both give an empty string: {"server_id":5} reads as if
// server_id were not there. Callers then need a single test for empty.
std::string StringField(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The servers as the replies carry them: never with their access tokens.
OJson ServersJSON(std::vector<plex::Server> servers) {
  // Starting from an array makes an empty list come out as [] and not as null.
  OJson out = OJson::array();
  for (plex::Server& s : servers) {
    // The token is cleared before the server is turned into JSON. The vector is taken by value, so
    // this changes the function's copy and not a list the caller keeps.
    s.access_token.clear();
    out.push_back(s);
  }
  return out;
}

// Two families of routes share one sign-in flow: /plex works on the server's account and needs an
// administrator, /me/plex works on the requesting profile's own. StartPin and FinishPin serve
// both, told apart by their server argument, and meet through pins_.
class PlexModule final : public Module {
 public:
  PlexModule(PlexDeps deps, Gate& gate) : deps_(std::move(deps)), gate_(gate) {}

  void Mount(Routes& routes) override {
    using M = PlexModule;
    using G = Gate;
    routes.Add<M>(this,
                  {
                      {"GET", "/plex", {&G::RequireAdmin}, &M::HandlePlexGet},
                      {"DELETE", "/plex", {&G::RequireAdmin}, &M::HandlePlexDisconnect},
                      {"POST", "/plex/auth/start", {&G::RequireAdmin}, &M::HandlePlexStart},
                      {"POST", "/plex/auth/finish", {&G::RequireAdmin}, &M::HandlePlexFinish},
                      {"POST", "/plex/import", {&G::RequireAdmin}, &M::HandlePlexImport},
                      {"GET", "/plex/import", {&G::RequireAdmin}, &M::HandlePlexImportStatus},
                      {"DELETE", "/plex/import", {&G::RequireAdmin}, &M::HandlePlexImportStop},
                      {"GET", "/me/plex", {&G::WithProfile}, &M::HandleMyPlexGet},
                      {"DELETE", "/me/plex", {&G::WithProfile}, &M::HandleMyPlexDisconnect},
                      {"POST", "/me/plex/auth/start", {&G::WithProfile}, &M::HandleMyPlexStart},
                      {"POST", "/me/plex/auth/finish", {&G::WithProfile}, &M::HandleMyPlexFinish},
                      {"POST", "/me/plex/import", {&G::WithProfile}, &M::HandleMyPlexImport},
                      {"GET", "/me/plex/import", {&G::WithProfile}, &M::HandleMyPlexImportStatus},
                  });
  }

 private:
  // A sign-in is finished only by the device and profile that started it, on the same kind of
  // route; once it succeeded it is kept (without its token) for the rest of its life, so that
  // the start's tab and the tab Plex sends back both see it succeed.
  struct PendingPin {
    plex::Pin pin;
    base::Time created{};
    std::string device;
    std::string profile;
    bool server = false;  // started for the server's account, not a profile's own
    // Set once Plex has given both the token and the account. From then on a repeated finish
    // neither asks Plex nor saves again.
    bool done = false;
  };
  struct Finished {
    // The token and account are filled only when already is false, so callers must test that
    // first.
    std::string token;
    plex::Account account;
    bool already = false;  // finished before: nothing to save
  };

  // Dereferences an optional without a check, so PlexDeps.profiles must have been set.
  store::Profiles& Profiles() { return *deps_.profiles; }

  void HandlePlexStart(ResponseWriter& w, Request& r) { StartPin(w, r, true); }
  void HandleMyPlexStart(ResponseWriter& w, Request& r) { StartPin(w, r, false); }

  void StartPin(ResponseWriter& w, Request& r, bool server) {
    std::string forward;
    // A missing or unreadable body leaves the address empty, which the URL check below refuses, so
    // both cases get the same 400.
    if (auto j = BodyObject(r)) forward = StringField(*j, "forward_url");
    auto url = base::http::ParseURL(forward);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
      return ReplyText(w, 400, "forward_url must be an absolute http(s) URL");
    }
    // The PIN is asked for only after the address has passed, so a refused start makes no call to
    // Plex. The call also comes before the lock, so other sign-ins do not wait for the network.
    auto pin = deps_.client->CreatePin(r.Ctx());
    if (!pin) return WriteError(w, pin.error());
    const base::Time now = deps_.now();
    {
      std::lock_guard l(mu_);
      // Old sign-ins are swept out only when a new one starts. FinishPin therefore checks the age
      // itself, as an expired entry may still be in the map.
      std::erase_if(pins_, [&](const auto& p) { return now - p.second.created > kPinLife; });
      // The device, the profile and the kind of route are recorded here, and FinishPin compares
      // all three.
      pins_[pin->id] = PendingPin{.pin = *pin,
                                  .created = now,
                                  .device = Gate::DeviceFrom(r),
                                  .profile = gate_.UserID(r),
                                  .server = server};
    }
    // Set replaces a "plex" value already in the address and keeps the other parameters: with PIN
    // 4242, "?tab=import&plex=1" becomes "?plex=4242&tab=import". The page Plex sends the user
    // back to can thus tell which PIN to finish.
    base::http::Values q = url->Query();
    q.Set("plex", std::to_string(pin->id));
    url->raw_query = q.Encode();
    ReplyJSON(w, 200,
              OJson{{"pin_id", pin->id}, {"url", deps_.client->AuthURL(*pin, url->String())}});
  }

  // The PIN's token and account; none when it has answered.
  std::optional<Finished> FinishPin(ResponseWriter& w, Request& r, bool server) {
    auto j = BodyObject(r);
    // The id must be a JSON integer; the string "4242" is refused.
    if (!j || !j->contains("pin_id") || !(*j)["pin_id"].is_number_integer()) {
      ReplyText(w, 400, "invalid body");
      return std::nullopt;
    }
    const int64_t id = (*j)["pin_id"].get<int64_t>();
    {
      std::lock_guard l(mu_);
      auto it = pins_.find(id);
      // An unknown PIN, an expired one and one started by another device, profile or kind of route
      // all get the same reply, so the caller does not learn which it was.
      if (it == pins_.end() || deps_.now() - it->second.created > kPinLife ||
          it->second.server != server || it->second.device != Gate::DeviceFrom(r) ||
          it->second.profile != gate_.UserID(r)) {
        ReplyText(w, 404, "unknown or expired sign-in; start again");
        return std::nullopt;
      }
      if (it->second.done) return Finished{.already = true};
    }
    // The lock is released before Plex is asked, so the iterator found above must not be used from
    // here on.
    auto token = deps_.client->PinToken(r.Ctx(), id);
    if (!token) {
      // The user has not confirmed yet. The 202 with Retry-After tells the client to ask again in
      // two seconds, and the entry stays in place for that.
      if (base::Is(token.error(), plex::ErrSignInPending)) {
        w.Headers().Set("Retry-After", "2");
        w.WriteHeader(202);
      } else {
        WriteError(w, token.error());
      }
      return std::nullopt;
    }
    // If this fails the sign-in is not yet marked done, so the client can send the same finish
    // again.
    auto account = deps_.client->Account(r.Ctx(), *token);
    if (!account) {
      WriteError(w, account.error());
      return std::nullopt;
    }
    {
      std::lock_guard l(mu_);
      // Looked up anew, because a StartPin on another thread may have swept the entry out while
      // Plex was being asked. That is no error: the token is already in hand.
      if (auto it = pins_.find(id); it != pins_.end()) it->second.done = true;
    }
    return Finished{.token = std::move(*token), .account = std::move(*account)};
  }

  void HandlePlexFinish(ResponseWriter& w, Request& r) {
    auto done = FinishPin(w, r, true);
    // An empty result means FinishPin has already replied, so nothing more may be written.
    if (!done) return;
    if (done->already) return HandlePlexGet(w, r);
    if (auto st = Profiles().SavePlexAccount(r.Ctx(), done->account.username, done->account.email,
                                             done->token);
        !st) {
      return WriteError(w, st.error());
    }
    HandlePlexGet(w, r);
  }

  void HandleMyPlexFinish(ResponseWriter& w, Request& r) {
    auto done = FinishPin(w, r, false);
    if (!done) return;
    if (done->already) return HandleMyPlexGet(w, r);
    const std::string user = gate_.UserID(r);
    // The store takes the id as text: account 1 is saved as "1".
    const std::string plex_id = std::to_string(done->account.id);
    if (auto st = Profiles().SavePlexLink(r.Ctx(), user, plex_id, done->account.username,
                                          done->account.email, done->token);
        !st) {
      return WriteError(w, st.error());
    }
    // The link just saved holds the token; this second step ties the Plex id and name to the
    // profile's user.
    if (auto linked = Profiles().LinkUserPlex(r.Ctx(), user, plex_id, done->account.username);
        !linked) {
      return WriteError(w, linked.error());
    }
    HandleMyPlexGet(w, r);
  }

  void HandlePlexGet(ResponseWriter& w, Request& r) {
    auto account = Profiles().GetPlexAccount(r.Ctx());
    if (!account) return WriteError(w, account.error());
    // The lists start as empty arrays, so a client finds "servers" and "users" even when no
    // account is connected.
    OJson body{{"connected", account->has_value()},
               {"import", deps_.importer->Status()},
               {"servers", OJson::array()},
               {"users", OJson::array()}};
    // There are two layers: the outer one was tested for failure above, the inner one is empty
    // when no account is stored.
    if (*account) {
      body["account"] = **account;
      auto servers = deps_.client->Servers(r.Ctx(), (*account)->token);
      if (servers) {
        body["servers"] = ServersJSON(std::move(*servers));
      } else {
        // A failing Plex call does not fail the page: the reply stays a 200 with the account, the
        // list stays empty and the message goes into "error".
        body["error"] = servers.error().Message();
      }
      auto users = deps_.client->HomeUsers(r.Ctx(), (*account)->token);
      if (users) {
        body["users"] = *users;
      } else {
        body["error"] = users.error().Message();
      }
    }
    ReplyJSON(w, 200, body);
  }

  void HandleMyPlexGet(ResponseWriter& w, Request& r) {
    const std::string user = gate_.UserID(r);
    auto link = Profiles().GetPlexLink(r.Ctx(), user);
    if (!link) return WriteError(w, link.error());
    // Built like the server's page but from the profile's own link and import, and without a list
    // of home users.
    OJson body{{"connected", link->has_value()},
               {"import", deps_.importer->SelfStatus(user)},
               {"servers", OJson::array()}};
    if (*link) {
      body["account"] = **link;
      auto servers = deps_.client->Servers(r.Ctx(), (*link)->token);
      if (servers) {
        body["servers"] = ServersJSON(std::move(*servers));
      } else {
        body["error"] = servers.error().Message();
      }
    }
    ReplyJSON(w, 200, body);
  }

  void HandlePlexDisconnect(ResponseWriter& w, Request& r) {
    if (auto st = Profiles().DeletePlexAccount(r.Ctx()); !st) return WriteError(w, st.error());
    w.WriteHeader(204);
  }

  void HandleMyPlexDisconnect(ResponseWriter& w, Request& r) {
    if (auto st = Profiles().DeletePlexLink(r.Ctx(), gate_.UserID(r)); !st) {
      return WriteError(w, st.error());
    }
    w.WriteHeader(204);
  }

  void HandlePlexImport(ResponseWriter& w, Request& r) {
    std::string body;
    // A request without a body, or one that cannot be read, leaves the text empty for the decoder
    // to judge.
    if (r.body) {
      auto read = base::http::ReadAll(*r.body, kPlexBodyLimit);
      if (read) body = std::move(*read);
    }
    auto req = plex::DecodeImportRequest(body);
    // Trimmed only for the test, so that an id of blanks counts as missing. This check comes
    // before the account is looked up, so a bad request gets its 400 whether or not an account is
    // connected.
    if (!req || base::text::TrimSpace(req->server_id).empty() || req->users.empty()) {
      return ReplyText(w, 400, "server_id and at least one user are required");
    }
    auto account = Profiles().GetPlexAccount(r.Ctx());
    if (!account) return WriteError(w, account.error());
    if (!*account) return ReplyText(w, 409, "connect a Plex account first");
    if (auto st = deps_.importer->Start((*account)->token, req->server_id, std::move(req->users),
                                        req->overwrite);
        !st) {
      return ReplyText(w, 409, st.error().Message());
    }
    // The import runs on after the reply, hence 202; clients follow it through GET /plex/import.
    ReplyJSON(w, 202, OJson(deps_.importer->Status()));
  }

  void HandleMyPlexImport(ResponseWriter& w, Request& r) {
    auto j = BodyObject(r);
    std::string server_id = j ? StringField(*j, "server_id") : "";
    bool overwrite = false;
    if (j) {
      auto it = j->find("overwrite");
      // Only a JSON boolean counts: "overwrite":"true" is a string and leaves it false.
      if (it != j->end() && it->is_boolean()) overwrite = it->get<bool>();
    }
    if (base::text::TrimSpace(server_id).empty()) {
      return ReplyText(w, 400, "server_id is required");
    }
    const std::string user = gate_.UserID(r);
    auto link = Profiles().GetPlexLink(r.Ctx(), user);
    if (!link) return WriteError(w, link.error());
    if (!*link) return ReplyText(w, 409, "connect your Plex account first");
    // The target profile comes from the request's identity and not from the body, so this route
    // imports only into the caller's own profile.
    if (auto st = deps_.importer->StartSelf((*link)->token, server_id, user, overwrite); !st) {
      return ReplyText(w, 409, st.error().Message());
    }
    ReplyJSON(w, 202, OJson(deps_.importer->SelfStatus(user)));
  }

  void HandlePlexImportStatus(ResponseWriter& w, Request&) {
    ReplyJSON(w, 200, OJson(deps_.importer->Status()));
  }

  void HandlePlexImportStop(ResponseWriter& w, Request&) {
    // A refusal to stop, such as when no import is running, becomes a 409 with the importer's
    // message. After a 202 the import may still be winding down.
    if (auto st = deps_.importer->Stop(); !st) return ReplyText(w, 409, st.error().Message());
    ReplyJSON(w, 202, OJson(deps_.importer->Status()));
  }

  void HandleMyPlexImportStatus(ResponseWriter& w, Request& r) {
    ReplyJSON(w, 200, OJson(deps_.importer->SelfStatus(gate_.UserID(r))));
  }

  PlexDeps deps_;
  Gate& gate_;
  std::mutex mu_;
  // Held in memory only: after a restart a started sign-in is unknown and must be started again.
  std::map<int64_t, PendingPin> pins_;  // guarded by mu_
};

}  // namespace

// Each module gets a copy of the dependencies, but the copies point to the same client and
// importer.
ModuleFactory PlexRoutes(PlexDeps deps) {
  return [deps = std::move(deps)](Gate& gate) -> std::unique_ptr<Module> {
    return std::make_unique<PlexModule>(deps, gate);
  };
}

}  // namespace kavrin::handler
