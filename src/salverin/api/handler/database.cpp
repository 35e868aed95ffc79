// The database routes: where the coordinator keeps its data, a check of a PostgreSQL database
// it could move into, and the move itself, for administrators.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/text.h"
#include "salverin/api/handler/database_routes.h"
#include "salverin/api/handler/reply.h"

namespace salverin::api::handler {

namespace http = base::http;
using OJson = nlohmann::ordered_json;

namespace {

// Used by both the status and the move answer, so the two describe a database in the same form.
// The reason is left out when empty, so readers must treat it as optional.
OJson DatabaseStatusJSON(const DatabaseStatus& s) {
  OJson j = {{"kind", s.kind}, {"location", s.location}, {"movable", s.movable}};
  if (!s.reason.empty()) j["reason"] = s.reason;
  return j;
}

// Separates a move that was refused, 422, from one that broke, 500. Check goes through here as
// well, so its failures carry the DATABASE_MOVE codes too.
void EncodeDatabaseError(http::ResponseWriter& w, const base::Error& err) {
  if (kavrin::db::IsMoveError(err)) {
    return EncodeError(w, 422, "DATABASE_MOVE_REFUSED", err.Message());
  }
  EncodeError(w, 500, "DATABASE_MOVE_FAILED", err.Message());
}

class DatabaseModule final : public Module {
 public:
  explicit DatabaseModule(DatabaseDeps deps) : deps_(std::move(deps)) {}

  std::vector<Route> Routes() override {
    using M = DatabaseModule;
    using C = RouteClass;
    std::vector<Route> t;
    // The handlers are reached only through these rows, which depend on the service being set.
    AddRows<M>(t, this, deps_.database != nullptr,
               {{"GET", "/database", C::kAdmin, 0, &M::HandleGetDatabase},
                {"POST", "/database/check", C::kAdmin, 0, &M::HandleCheckDatabase},
                {"POST", "/database/move", C::kAdmin, 0, &M::HandleMoveDatabase}});
    return t;
  }

 private:
  void HandleGetDatabase(http::ResponseWriter& w, http::Request& r);
  void HandleCheckDatabase(http::ResponseWriter& w, http::Request& r);
  void HandleMoveDatabase(http::ResponseWriter& w, http::Request& r);
  // A check or move of the database: its URL.
  struct DatabaseRequest {
    std::string url;
  };
  // An empty result means the answer has already been written, so the caller must return without
  // writing another.
  std::optional<DatabaseRequest> ReadDatabaseRequest(http::ResponseWriter& w, http::Request& r);

  const DatabaseDeps deps_;
};

}  // namespace

// The URL of a check or move (the route's class let only an administrator through). Answers
// the refusal itself and gives none.
std::optional<DatabaseModule::DatabaseRequest> DatabaseModule::ReadDatabaseRequest(
    http::ResponseWriter& w, http::Request& r) {
  // Both callers use deps_.database without a test of their own and rely on this one.
  if (!deps_.database) {
    EncodeError(w, 404, "NOT_FOUND", "not found");
    return std::nullopt;
  }
  // Starting from an empty object makes a request without a body end in "url is required" rather
  // than "invalid JSON body".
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
  // The order protects the indexing: body["url"] would throw on an array or a number, and is
  // reached only for an object that has the member. A null url passes here and is then reported as
  // missing.
  if (body.is_discarded() || !body.is_object() ||
      (body.contains("url") && !body["url"].is_string() && !body["url"].is_null())) {
    EncodeError(w, 400, "INVALID_REQUEST", "invalid JSON body");
    return std::nullopt;
  }
  if (body.contains("url") && body["url"].is_string()) {
    // Trimming comes before the test for empty, so a url of "  " is refused as missing and a
    // pasted address with a trailing space works.
    req.url = std::string(base::text::TrimSpace(body["url"].get<std::string>()));
  }
  if (req.url.empty()) {
    EncodeError(w, 400, "INVALID_REQUEST", "url is required");
    return std::nullopt;
  }
  return req;
}

void DatabaseModule::HandleGetDatabase(http::ResponseWriter& w, http::Request&) {
  if (!deps_.database) return EncodeError(w, 404, "NOT_FOUND", "not found");
  Encode(w, 200, DatabaseStatusJSON(deps_.database->Status()));
}

void DatabaseModule::HandleCheckDatabase(http::ResponseWriter& w, http::Request& r) {
  auto req = ReadDatabaseRequest(w, r);
  if (!req) return;
  // Answers what was found at the URL without starting a move: the server and whether the database
  // is fresh.
  auto target = deps_.database->Check(r.Ctx(), req->url);
  if (!target) return EncodeDatabaseError(w, target.error());
  Encode(w, 200, OJson{{"server", target->server}, {"fresh", target->fresh}});
}

void DatabaseModule::HandleMoveDatabase(http::ResponseWriter& w, http::Request& r) {
  auto req = ReadDatabaseRequest(w, r);
  if (!req) return;
  // Runs within the request, so the answer waits for the move to finish and can report the rows of
  // each table.
  auto moved = deps_.database->Move(r.Ctx(), req->url, {});
  if (!moved) return EncodeDatabaseError(w, moved.error());
  OJson tables = OJson::array();
  // The nested braces become one object per table, such as {"name":"tasks","rows":12}. `tables`
  // must already be an array, since push_back with a braced list works differently on an object.
  for (const auto& t : moved->tables) tables.push_back({{"name", t.name}, {"rows", t.rows}});
  // The status comes from the result of the move, so the caller sees the new place without asking
  // again.
  Encode(w, 200,
         OJson{{"tables", std::move(tables)},
               {"database", DatabaseStatusJSON(moved->database)},
               {"backup", moved->backup}});
}

std::unique_ptr<Module> DatabaseRoutes(DatabaseDeps deps) {
  return std::make_unique<DatabaseModule>(std::move(deps));
}

}  // namespace salverin::api::handler
