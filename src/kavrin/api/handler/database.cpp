// The database administration endpoints: check a PostgreSQL address, move the server's SQLite
// database into it (the built-in coordinator following into its own schema there, after which
// the server restarts), and move the built-in coordinator alone when an earlier move left it
// behind.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "kavrin/api/handler/admin_module.h"
#include "kavrin/api/handler/reply.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;

namespace {

// 1 << 16 is 65536 bytes (64 KiB), the most that is read of a request body here.
constexpr int64_t kDatabaseBodyLimit = 1 << 16;

// The "url" of the body, or a 400 answer and none.
std::optional<std::string> DecodeDatabaseRequest(ResponseWriter& w, Request& r) {
  // An unreadable body, broken JSON, a non-object and a url of another type all leave url empty,
  // so the one check below answers every case alike.
  auto body = base::http::ReadAll(*r.body, kDatabaseBodyLimit);
  std::string url;
  if (body) {
    // The false turns exceptions off: a parse error gives a discarded value, for which is_object()
    // is false.
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object() && j.contains("url") && j["url"].is_string()) {
      url = j["url"].get<std::string>();
    }
  }
  // The answer is written here, so a caller that gets nullopt must return without writing another.
  if (url.empty()) {
    ReplyText(w, 400, "url is required");
    return std::nullopt;
  }
  return url;
}

nlohmann::ordered_json TablesJSON(const std::vector<db::CopiedTable>& tables) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : tables) out.push_back({{"name", t.name}, {"rows", t.rows}});
  return out;
}

nlohmann::ordered_json StatusJSON(const db::MoveStatus& s) {
  return {{"kind", s.kind}, {"location", s.location}, {"movable", s.movable}, {"fixed", s.fixed}};
}

}  // namespace

std::optional<SalverinDatabase> AdminModule::BuiltinSalverinDatabase() {
  ServerControl* c = deps_.control;
  if (!c || !c->salverin || !deps_.mover) return std::nullopt;
  auto where = c->salverin->Database();
  if (!where) return std::nullopt;
  SalverinDatabase out{.kind = where->first, .location = where->second};
  // Both halves are needed: the coordinator still on SQLite and the server already on PostgreSQL.
  // Once the coordinator reports another kind, a repeated call finds nothing to follow.
  out.followable = out.kind == "sqlite" && deps_.mover->Status().kind == "postgres";
  return out;
}

// Nullopt means there is nothing to follow. Otherwise the object always has "moved", with "error"
// beside it when that is false. Restarting is left to the caller.
std::optional<nlohmann::ordered_json> AdminModule::FollowSalverin(const base::Context& ctx) {
  auto where = BuiltinSalverinDatabase();
  if (!where || !where->followable) return std::nullopt;
  nlohmann::ordered_json out;
  // Tested before Follow, so that no data is moved when the restart it needs can't happen.
  if (!deps_.control->restart) {
    out["moved"] = false;
    out["error"] = "this server can't restart itself, which Salverin needs after its data moves";
    return out;
  }
  auto copied = deps_.control->salverin->Follow(ctx, deps_.mover->URL());
  if (!copied) {
    base::log::Warn("the built-in salverin did not follow to postgres",
                    {{"err", copied.error().Message()}});
    out["moved"] = false;
    out["error"] = copied.error().Message();
    return out;
  }
  out["moved"] = true;
  if (!copied->empty()) out["tables"] = TablesJSON(*copied);
  return out;
}

void AdminModule::HandleDatabaseCheck(ResponseWriter& w, Request& r) {
  if (!deps_.mover) return WriteNotFound(w);
  auto url = DecodeDatabaseRequest(w, r);
  if (!url) return;
  auto t = db::CheckPostgres(r.Ctx(), *url);
  if (!t) return WriteError(w, t.error());
  ReplyJSON(w, 200, nlohmann::ordered_json{{"server", t->server}, {"fresh", t->fresh}});
}

void AdminModule::HandleDatabaseMove(ResponseWriter& w, Request& r) {
  if (!deps_.mover) return WriteNotFound(w);
  auto url = DecodeDatabaseRequest(w, r);
  if (!url) return;
  // From here on the server's own move stands: a coordinator that fails to follow is reported
  // inside a 200 answer, not as an error.
  auto copied = deps_.mover->MoveToPostgres(r.Ctx(), *url);
  if (!copied) return WriteError(w, copied.error());
  nlohmann::ordered_json out;
  out["tables"] = TablesJSON(*copied);
  out["database"] = StatusJSON(deps_.mover->Status());
  out["restarting"] = false;
  bool restart = false;
  // This must come after the move, since FollowSalverin acts only when the mover's status is
  // already "postgres".
  if (auto followed = FollowSalverin(r.Ctx())) {
    // Read before the next line moves the object away.
    restart = (*followed)["moved"].get<bool>();
    out["salverin"] = std::move(*followed);
    out["restarting"] = restart;
  }
  // The answer goes out before the restart is asked for, so the client still learns the outcome.
  ReplyJSON(w, 200, out);
  if (restart) {
    base::log::Info("restarting so that the built-in salverin opens its moved database");
    Restart(deps_.control->restart);
  }
}

void AdminModule::HandleSalverinFollow(ResponseWriter& w, Request& r) {
  if (!deps_.mover) return WriteNotFound(w);
  auto followed = FollowSalverin(r.Ctx());
  if (!followed) {
    return WriteError(w, db::MoveError("Salverin's data is already where it should be"));
  }
  // Here the follow is the whole request, so its failure becomes the error answer, unlike in
  // HandleDatabaseMove.
  if (!(*followed)["moved"].get<bool>()) {
    return WriteError(w, db::MoveError((*followed)["error"].get<std::string>()));
  }
  ReplyJSON(w, 200, nlohmann::ordered_json{{"salverin", *followed}, {"restarting", true}});
  Restart(deps_.control->restart);
}

}  // namespace kavrin::handler
