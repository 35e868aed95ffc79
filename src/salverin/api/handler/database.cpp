// The database routes: where the coordinator keeps its data, a check of a PostgreSQL database
// it could move into, and the move itself. The check and the move need an administrator: an
// admin certificate, or an admin join key in the body from a caller without one.
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "salverin/api/handler/handler.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
using OJson = nlohmann::ordered_json;

namespace {

OJson DatabaseStatusJSON(const DatabaseStatus& s) {
  OJson j = {{"kind", s.kind}, {"location", s.location}, {"movable", s.movable}};
  if (!s.reason.empty()) j["reason"] = s.reason;
  return j;
}

void EncodeDatabaseError(http::ResponseWriter& w, const base::Error& err) {
  if (kavrin::db::IsMoveError(err)) {
    return EncodeError(w, 422, "DATABASE_MOVE_REFUSED", err.Message());
  }
  if (base::Is(err, identity::ErrInvalidKey)) {
    return EncodeError(w, 403, "INVALID_ADMIN_KEY", err.Message());
  }
  EncodeError(w, 500, "DATABASE_MOVE_FAILED", err.Message());
}

}  // namespace

// The URL of an authorised check or move, and the admin key that authorised it (none for an
// admin caller). Answers the refusal itself and gives none.
std::optional<Server::DatabaseRequest> Server::ReadDatabaseRequest(http::ResponseWriter& w,
                                                                   http::Request& r) {
  if (!svc_.database) {
    EncodeError(w, 404, "NOT_FOUND", "not found");
    return std::nullopt;
  }
  nlohmann::json body = nlohmann::json::object();
  if (r.body) {
    auto text = http::ReadAll(*r.body);
    if (!text) {
      EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
      return std::nullopt;
    }
    body = nlohmann::json::parse(*text, nullptr, false);
  }
  DatabaseRequest req;
  std::string key;
  if (body.is_discarded() || !body.is_object() ||
      (body.contains("url") && !body["url"].is_string() && !body["url"].is_null()) ||
      (body.contains("admin_key") && !body["admin_key"].is_string() &&
       !body["admin_key"].is_null())) {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    return std::nullopt;
  }
  if (body.contains("url") && body["url"].is_string()) {
    req.url = std::string(base::text::TrimSpace(body["url"].get<std::string>()));
  }
  if (body.contains("admin_key") && body["admin_key"].is_string()) {
    key = std::string(base::text::TrimSpace(body["admin_key"].get<std::string>()));
  }
  if (const identity::Caller* caller = CallerOf(r)) {
    if (caller->identity.role != media::credential::kRoleAdmin) {
      EncodeError(
          w, 403, "FORBIDDEN",
          "this needs an Salverin admin certificate, not a " + caller->identity.role + " one");
      return std::nullopt;
    }
  } else {
    if (key.empty()) {
      EncodeError(w, 401, "UNAUTHENTICATED", "enter an Salverin admin key");
      return std::nullopt;
    }
    if (!svc_.credentials) {
      EncodeError(w, 503, "NO_AUTHORITY", identity::ErrNoAuthority.Text());
      return std::nullopt;
    }
    auto k = svc_.credentials->AdminKey(r.Ctx(), key);
    if (!k) {
      if (base::Is(k.error(), identity::ErrInvalidKey) ||
          base::Is(k.error(), identity::ErrNotAdminKey)) {
        EncodeError(w, 403, "INVALID_ADMIN_KEY", k.error().Message());
      } else {
        EncodeCredentialError(w, k.error());
      }
      return std::nullopt;
    }
    req.key = std::move(*k);
  }
  if (req.url.empty()) {
    EncodeError(w, 400, "INVALID_REQUEST", "url is required");
    return std::nullopt;
  }
  return req;
}

void Server::HandleGetDatabase(http::ResponseWriter& w, http::Request&) {
  if (!svc_.database) return EncodeError(w, 404, "NOT_FOUND", "not found");
  Encode(w, 200, DatabaseStatusJSON(svc_.database->Status()));
}

void Server::HandleCheckDatabase(http::ResponseWriter& w, http::Request& r) {
  auto req = ReadDatabaseRequest(w, r);
  if (!req) return;
  auto target = svc_.database->Check(r.Ctx(), req->url);
  if (!target) return EncodeDatabaseError(w, target.error());
  Encode(w, 200, OJson{{"server", target->server}, {"fresh", target->fresh}});
}

void Server::HandleMoveDatabase(http::ResponseWriter& w, http::Request& r) {
  auto req = ReadDatabaseRequest(w, r);
  if (!req) return;
  DatabaseMover::Step spend;
  if (req->key) {
    auto creds = svc_.credentials;
    store::JoinKey key = *req->key;
    spend = [creds, key](const base::Context& ctx) { return creds->UseKey(ctx, key); };
  }
  auto moved = svc_.database->Move(r.Ctx(), req->url, std::move(spend));
  if (!moved) return EncodeDatabaseError(w, moved.error());
  OJson tables = OJson::array();
  for (const auto& t : moved->tables) tables.push_back({{"name", t.name}, {"rows", t.rows}});
  Encode(w, 200,
         OJson{{"tables", std::move(tables)},
               {"database", DatabaseStatusJSON(moved->database)},
               {"backup", moved->backup}});
}

}  // namespace salverin::api::handler
