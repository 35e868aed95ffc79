// Streaming-session placement routes: a client opens a session and learns which worker carries
// it with a signed grant, asks for a replacement when it cannot reach that worker, and closes
// its readers; administrators list the placements.
#include <nlohmann/json.hpp>

#include "salverin/api/handler/reply.h"
#include "salverin/api/handler/session_routes.h"
#include "salverin/api/identity/service.h"
#include "salverin/api/placements/service.h"

namespace salverin::api::handler {

namespace http = base::http;
namespace session = media::session;
namespace pl = placements;

namespace {

// Turns a failure of the session service into a status and an error code. The known errors are
// tested one after another and the first match answers. Only an error that matches none of them
// reaches the last line, where failed is sent as the error code and not as the text: an unexpected
// failure of an open answers 500 with OPEN_SESSION_FAILED. An error kind not listed here is
// therefore answered as a 500.
void SessionError(http::ResponseWriter& w, const base::Error& err, std::string_view failed) {
  if (base::Is(err, pl::ErrInvalidSession)) {
    return EncodeError(w, 400, "INVALID_REQUEST", err.Message());
  }
  if (base::Is(err, store::ErrClientNotFound)) {
    return EncodeError(w, 404, "CLIENT_NOT_FOUND", "client not found");
  }
  if (base::Is(err, pl::ErrNoSessionEndpoint)) {
    return EncodeError(w, 409, "NO_SESSION_ENDPOINT",
                       "the client has no session_endpoint, so no worker links to it");
  }
  if (base::Is(err, pl::ErrSessionNotFound)) {
    return EncodeError(w, 404, "SESSION_NOT_FOUND", "session not found");
  }
  if (base::Is(err, pl::ErrNoSessionWorker)) {
    // This refusal and the missing authority below share status 503, so a client can tell them
    // apart only by the code.
    return EncodeError(w, 503, "NO_SESSION_WORKER", err.Message());
  }
  if (base::Is(err, identity::ErrNoAuthority)) {
    return EncodeError(w, 503, "NO_AUTHORITY", err.Message());
  }
  EncodeError(w, 500, failed, err.Message());
}

// The body as JSON; none when it cannot be read or parsed.
std::optional<nlohmann::json> JsonBody(http::Request& r) {
  if (!r.body) return std::nullopt;
  auto text = http::ReadAll(*r.body);
  if (!text) return std::nullopt;
  // With the last argument false the parser returns a discarded value for bad syntax and does not
  // throw, so callers need no try block for the parse itself.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

class SessionModule final : public Module {
 public:
  explicit SessionModule(SessionDeps deps) : deps_(std::move(deps)) {}

  std::vector<Route> Routes() override {
    using M = SessionModule;
    using C = RouteClass;
    std::vector<Route> t;
    // The handlers use deps_.sessions without a null check. They rely on this condition, which
    // ties the rows to a service being present.
    AddRows<M>(t, this, deps_.sessions != nullptr,
               {{"GET", "/sessions", C::kAdmin, 0, &M::HandleListSessions},
                {"POST", "/clients/{name}/sessions", C::kClientOnly, 0, &M::HandleOpenSession},
                {"POST", "/clients/{name}/sessions/{key}/replace", C::kClientOnly, 0,
                 &M::HandleReplaceSession},
                {"DELETE", "/clients/{name}/sessions/{key}/readers/{reader}", C::kClientOnly, 0,
                 &M::HandleCloseSessionReader}});
    return t;
  }

 private:
  void HandleListSessions(http::ResponseWriter& w, http::Request& r);
  void HandleOpenSession(http::ResponseWriter& w, http::Request& r);
  void HandleReplaceSession(http::ResponseWriter& w, http::Request& r);
  void HandleCloseSessionReader(http::ResponseWriter& w, http::Request& r);

  const SessionDeps deps_;
};

}  // namespace

void SessionModule::HandleListSessions(http::ResponseWriter& w, http::Request& r) {
  auto all = deps_.sessions->List(r.Ctx());
  if (!all) return SessionError(w, all.error(), "LIST_SESSIONS_FAILED");
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& p : *all) items.push_back(p);
  // The answer has the shape of a page but holds the whole list: with 3 placements, total and
  // limit are both 3 and offset is 0.
  const auto n = static_cast<int64_t>(all->size());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  out["total"] = n;
  out["offset"] = 0;
  out["limit"] = n;
  Encode(w, 200, out);
}

void SessionModule::HandleOpenSession(http::ResponseWriter& w, http::Request& r) {
  auto body = JsonBody(r);
  session::Open open;
  // Two steps guard the conversion: the body must be an object, and a member that is missing or of
  // the wrong type makes get throw. Both end in the same 400. What the service itself finds
  // invalid comes back later as ErrInvalidSession, also a 400 but with the service's own message.
  bool ok = body && body->is_object();
  if (ok) {
    try {
      open = body->get<session::Open>();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok) return EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
  auto placed = deps_.sessions->Open(r.Ctx(), r.PathValue("name"), open);
  if (!placed) return SessionError(w, placed.error(), "OPEN_SESSION_FAILED");
  Encode(w, 200, nlohmann::json(*placed));
}

void SessionModule::HandleReplaceSession(http::ResponseWriter& w, http::Request& r) {
  auto body = JsonBody(r);
  std::string failed;
  if (body && body->is_object()) {
    // The type is checked before the read, so a value such as 7 leaves failed empty and does not
    // throw. An unreadable body, an absent member and an empty name all meet the one refusal
    // below.
    auto it = body->find("failed_worker");
    if (it != body->end() && it->is_string()) failed = it->get<std::string>();
  }
  if (failed.empty()) {
    return EncodeError(w, 400, "INVALID_REQUEST",
                       "send the worker the client could not reach as failed_worker");
  }
  auto placed = deps_.sessions->Replace(r.Ctx(), r.PathValue("name"), r.PathValue("key"), failed);
  if (!placed) return SessionError(w, placed.error(), "REPLACE_SESSION_FAILED");
  Encode(w, 200, nlohmann::json(*placed));
}

void SessionModule::HandleCloseSessionReader(http::ResponseWriter& w, http::Request& r) {
  auto st = deps_.sessions->CloseReader(r.Ctx(), r.PathValue("name"), r.PathValue("key"),
                                        r.PathValue("reader"));
  // Success carries no body, hence the bare 204.
  if (!st) return SessionError(w, st.error(), "CLOSE_SESSION_READER_FAILED");
  w.WriteHeader(204);
}

std::unique_ptr<Module> SessionRoutes(SessionDeps deps) {
  // The module keeps the shared pointer for as long as it lives, so the service outlives every
  // request the module handles.
  return std::make_unique<SessionModule>(std::move(deps));
}

}  // namespace salverin::api::handler
