#include "salverin/api/dbmove/dbmove.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/http/http.h"
#include "base/log.h"
#include "kavrin/foundation/db/move.h"
#include "kavrin/foundation/db/open.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/common.h"

namespace salverin::api::dbmove {

namespace kdb = kavrin::db;

namespace {

constexpr auto kLease = std::chrono::minutes(5);

bool IsPostgresURL(std::string_view url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

// An SQL identifier in double quotes.
std::string Ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A value read from SQLite as an argument for a column of PostgreSQL type `type`: sent as text
// and cast by the statement, bytes aside.
kdb::Value AsText(const kdb::Value& v) {
  struct Visit {
    kdb::Value operator()(std::monostate) const { return {}; }
    kdb::Value operator()(bool b) const { return std::string(b ? "true" : "false"); }
    kdb::Value operator()(int64_t i) const { return std::to_string(i); }
    kdb::Value operator()(double d) const { return fmt::format("{}", d); }
    kdb::Value operator()(const std::string& s) const { return s; }
    kdb::Value operator()(const kdb::Bytes& b) const { return b; }
    kdb::Value operator()(base::Time t) const { return base::FormatRFC3339(t); }
    kdb::Value operator()(const kdb::Json& j) const { return j; }
    kdb::Value operator()(base::Duration) const { return {}; }
    kdb::Value operator()(const kdb::Array&) const { return {}; }
  };
  return std::visit(Visit{}, v.v);
}

struct Column {
  std::string name;
  std::string type;  // PostgreSQL's data_type
  bool identity_always = false;
  bool serial = false;
};

base::Result<std::vector<std::string>> Strings(const base::Context& ctx, kdb::Querier& q,
                                               std::string_view sql, const kdb::Args& args = {}) {
  auto rows = q.Query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> out;
  while ((*rows)->Next()) {
    std::string s;
    if (auto st = (*rows)->Scan({&s}); !st) return std::unexpected(st.error());
    out.push_back(std::move(s));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// The target's tables in an order where every table comes after those it refers to.
base::Result<std::vector<std::string>> CopyOrder(const base::Context& ctx, kdb::Tx& tx,
                                                 const std::vector<std::string>& tables) {
  auto rows = tx.Query(ctx,
                       "SELECT c.conrelid::regclass::text, c.confrelid::regclass::text "
                       "FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace "
                       "WHERE c.contype = 'f' AND n.nspname = current_schema()");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::set<std::string>> needs;
  while ((*rows)->Next()) {
    std::string from, to;
    if (auto st = (*rows)->Scan({&from, &to}); !st) return std::unexpected(st.error());
    auto bare = [](std::string s) {
      if (auto dot = s.rfind('.'); dot != std::string::npos) s = s.substr(dot + 1);
      if (s.size() >= 2 && s.front() == '"') s = s.substr(1, s.size() - 2);
      return s;
    };
    if (bare(from) != bare(to)) needs[bare(from)].insert(bare(to));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  std::vector<std::string> out;
  std::set<std::string> placed;
  std::vector<std::string> left = tables;
  while (!left.empty()) {
    size_t before = left.size();
    std::erase_if(left, [&](const std::string& t) {
      for (const auto& n : needs[t]) {
        if (!placed.contains(n) && std::find(tables.begin(), tables.end(), n) != tables.end()) {
          return false;
        }
      }
      out.push_back(t);
      placed.insert(t);
      return true;
    });
    if (left.size() == before) {  // a cycle: the rest in name order
      out.insert(out.end(), left.begin(), left.end());
      break;
    }
  }
  return out;
}

base::Result<std::vector<Column>> TargetColumns(const base::Context& ctx, kdb::Tx& tx,
                                                const std::string& table) {
  auto rows =
      tx.Query(ctx,
               "SELECT column_name, data_type, udt_name, COALESCE(identity_generation, ''), "
               "COALESCE(column_default, '') FROM information_schema.columns "
               "WHERE table_schema = current_schema() AND table_name = $1 "
               "ORDER BY ordinal_position",
               {table});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Column> out;
  while ((*rows)->Next()) {
    Column c;
    std::string udt, identity, def;
    if (auto st = (*rows)->Scan({&c.name, &c.type, &udt, &identity, &def}); !st) {
      return std::unexpected(st.error());
    }
    // Arrays and types of their own are cast by their own name ("_text" is text[]).
    if (c.type == "ARRAY") c.type = udt.substr(1) + "[]";
    if (c.type == "USER-DEFINED") c.type = udt;
    c.identity_always = identity == "ALWAYS";
    c.serial = !identity.empty() || def.starts_with("nextval(");
    out.push_back(std::move(c));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return out;
}

// Copies one table's rows; gives how many.
base::Result<int64_t> CopyTable(const base::Context& ctx, kdb::Pool& from, kdb::Tx& to,
                                const std::string& table) {
  auto target = TargetColumns(ctx, to, table);
  if (!target) return std::unexpected(target.error());
  if (target->empty()) return base::Errorf("table {} is missing in the new database", table);
  std::map<std::string, const Column*> by_name;
  for (const auto& c : *target) by_name[c.name] = &c;
  auto rows = from.Query(ctx, "SELECT * FROM " + Ident(table));
  if (!rows) return base::Wrap(rows.error(), "read " + table);
  std::vector<std::pair<size_t, const Column*>> cols;  // source index, target column
  std::string insert;
  bool overriding = false;
  int64_t n = 0;
  while ((*rows)->Next()) {
    if (insert.empty()) {
      const auto& fields = (*rows)->FieldDescriptions();
      std::string names, params;
      for (size_t i = 0; i < fields.size(); ++i) {
        auto it = by_name.find(fields[i].name);
        if (it == by_name.end()) continue;  // a column the schema no longer has
        cols.emplace_back(i, it->second);
        overriding = overriding || it->second->identity_always;
        names += (names.empty() ? "" : ", ") + Ident(fields[i].name);
        std::string cast = it->second->type == "bytea" ? "" : "::" + it->second->type;
        params += (params.empty() ? "" : ", ") + fmt::format("${}{}", cols.size(), cast);
      }
      insert = "INSERT INTO " + Ident(table) + " (" + names + ")" +
               (overriding ? " OVERRIDING SYSTEM VALUE" : "") + " VALUES (" + params + ")";
    }
    std::vector<kdb::Value> values = (*rows)->Values();
    kdb::Args args;
    args.reserve(cols.size());
    for (const auto& [i, c] : cols) {
      kdb::Value v = i < values.size() ? AsText(values[i]) : kdb::Value{};
      // SQLite keeps booleans as numbers.
      if (c->type == "boolean" && std::holds_alternative<std::string>(v.v)) {
        const auto& s = std::get<std::string>(v.v);
        if (s != "true" && s != "false") v = std::string(s == "0" ? "false" : "true");
      }
      args.push_back(std::move(v));
    }
    if (auto st = to.Exec(ctx, insert, args); !st) return base::Wrap(st.error(), "copy " + table);
    ++n;
  }
  if (auto err = (*rows)->Err()) return base::Wrap(*err, "read " + table);
  // Serial and identity columns continue after the copied ids.
  for (const auto& c : *target) {
    if (!c.serial) continue;
    std::string sql = fmt::format(
        "SELECT setval(pg_get_serial_sequence($1, $2), COALESCE(max({0}), 1), max({0}) IS NOT "
        "NULL) FROM {1}",
        Ident(c.name), Ident(table));
    if (auto st = to.Exec(ctx, sql, {Ident(table), c.name}); !st) {
      return base::Wrap(st.error(), "sequence of " + table);
    }
  }
  return n;
}

// Takes back what preparing the schema made in a target that held no tables before: its tables
// (with their triggers and sequences) and functions, so that a later move finds it empty again.
base::Status Unprepare(const base::Context& ctx, kdb::Pool& target) {
  auto tables = Strings(ctx, target,
                        "SELECT quote_ident(table_name) FROM information_schema.tables WHERE "
                        "table_schema = current_schema() AND table_type = 'BASE TABLE'");
  if (!tables) return std::unexpected(tables.error());
  for (const auto& t : *tables) {
    if (auto st = target.Exec(ctx, "DROP TABLE IF EXISTS " + t + " CASCADE"); !st) {
      return std::unexpected(st.error());
    }
  }
  auto functions = Strings(ctx, target,
                           "SELECT p.oid::regprocedure::text FROM pg_proc p JOIN pg_namespace n "
                           "ON n.oid = p.pronamespace WHERE n.nspname = current_schema()");
  if (!functions) return std::unexpected(functions.error());
  for (const auto& f : *functions) {
    if (auto st = target.Exec(ctx, "DROP FUNCTION IF EXISTS " + f + " CASCADE"); !st) {
      return std::unexpected(st.error());
    }
  }
  return base::Ok();
}

base::Result<int64_t> Version(const base::Context& ctx, kdb::Querier& q) {
  int64_t v = 0;
  if (auto st = q.QueryRow(ctx, "SELECT version FROM schema_migrations")->Scan({&v}); !st) {
    return std::unexpected(st.error());
  }
  return v;
}

}  // namespace

std::string Location(const std::string& url) {
  auto u = base::http::ParseURL(url);
  if (!u) return "configured";
  // Never the user part: it may carry the password.
  std::string host = u->host;
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) return "configured";
  return host + u->path;
}

handler::DatabaseStatus Mover::Status() const {
  handler::DatabaseStatus s;
  std::string url = o_.url;
  {
    std::lock_guard l(mu_);
    if (!moved_to_.empty()) url = moved_to_;
  }
  if (auto path = db::SQLitePath(url)) {
    s.kind = "sqlite";
    s.location = *path;
    s.movable = !o_.hosted && !o_.fixed;
    if (o_.hosted) {
      s.reason = "hosted";
    } else if (o_.fixed) {
      s.reason = "fixed";
    }
  } else {
    s.kind = "postgres";
    s.location = Location(url);
    s.reason = o_.hosted ? "hosted" : "postgres";
  }
  return s;
}

base::Result<handler::DatabaseTarget> Mover::Check(const base::Context& ctx,
                                                   const std::string& url) {
  if (!IsPostgresURL(url)) return kdb::MoveError("enter a postgres:// connection URL");
  auto [bounded, cancel] = base::WithTimeout(ctx, o_.connect_wait);
  auto pool = kdb::Open(bounded, url);
  if (!pool) {
    cancel();
    return kdb::MoveError(fmt::format("couldn't connect: {}", pool.error().Message()));
  }
  handler::DatabaseTarget t;
  int64_t tables = 0;
  auto st = (*pool)->QueryRow(bounded, "SHOW server_version")->Scan({&t.server});
  if (st) {
    st = (*pool)
             ->QueryRow(bounded,
                        "SELECT count(*) FROM information_schema.tables WHERE table_schema = "
                        "current_schema()")
             ->Scan({&tables});
  }
  (*pool)->Close();
  cancel();
  if (!st) return kdb::MoveError(fmt::format("couldn't connect: {}", st.error().Message()));
  if (tables > 0)
    return kdb::MoveError("that database already has data in it; choose an empty one");
  t.fresh = true;
  return t;
}

base::Result<handler::DatabaseMoved> Mover::Move(const base::Context& ctx, const std::string& url,
                                                 Step step) {
  handler::DatabaseStatus now = Status();
  if (now.kind != "sqlite") return kdb::MoveError("this server is not using a local database");
  if (!now.movable) return kdb::MoveError("this server's database can't be moved from here");
  if (running_.exchange(true)) return kdb::MoveError("a move is already running");
  auto moved = MoveLocked(ctx, url, step);
  running_ = false;
  return moved;
}

base::Result<handler::DatabaseMoved> Mover::MoveLocked(const base::Context& ctx,
                                                       const std::string& url, const Step& step) {
  if (auto t = Check(ctx, url); !t) return std::unexpected(t.error());
  // The new database, in the schema its address names, at this version's schema.
  auto target = db::Open(ctx, url);
  if (!target) return base::Wrap(target.error(), "open the new database");
  // Until the copy is committed, a failure leaves the target as empty as it was found.
  struct CloseTarget {
    db::Database& d;
    const base::Context& ctx;
    bool keep = false;
    ~CloseTarget() {
      if (!keep) {
        if (auto st = Unprepare(ctx, *d.pool); !st) {
          base::log::Warn("could not empty the new database after a failed move",
                          {{"err", st.error().Message()}});
        }
      }
      d.pool->Close();
    }
  } close_target{*target, ctx};
  if (auto st = db::Migrate(ctx, *target); !st) return base::Wrap(st.error(), "prepare schema");
  auto here = Version(ctx, *o_.pool);
  if (!here) return base::Wrap(here.error(), "schema version");
  auto there = Version(ctx, *target->pool);
  if (!there) return base::Wrap(there.error(), "schema version");
  if (*here != *there) {
    return kdb::MoveError(fmt::format(
        "the local database is at schema version {} but Postgres is at {}", *here, *there));
  }

  if (o_.pause) o_.pause->Set(true);
  if (o_.gate && !o_.gate->Close(o_.gate_wait)) {
    o_.gate->Open();
    if (o_.pause) o_.pause->Set(false);
    return kdb::MoveError("Salverin is busy; try again in a moment");
  }
  auto reopen = [this] {
    if (o_.gate) o_.gate->Open();
    if (o_.pause) o_.pause->Set(false);
  };
  if (step) {
    if (auto st = step(ctx); !st) {
      reopen();
      return std::unexpected(st.error());
    }
  }
  auto copied = [&]() -> base::Result<std::vector<kdb::CopiedTable>> {
    auto names = Strings(ctx, *o_.pool,
                         "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                         "'sqlite_%' AND name <> 'schema_migrations' ORDER BY name");
    if (!names) return base::Wrap(names.error(), "list tables");
    auto tx = target->pool->Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    auto order = CopyOrder(ctx, **tx, *names);
    if (!order) {
      (void)(*tx)->Rollback(ctx);
      return base::Wrap(order.error(), "table order");
    }
    // The seed rows the schema made are replaced by the copied ones.
    for (auto it = order->rbegin(); it != order->rend(); ++it) {
      if (auto st = (*tx)->Exec(ctx, "DELETE FROM " + Ident(*it)); !st) {
        (void)(*tx)->Rollback(ctx);
        return base::Wrap(st.error(), "empty " + *it);
      }
    }
    std::vector<kdb::CopiedTable> out;
    for (const auto& t : *order) {
      auto n = CopyTable(ctx, *o_.pool, **tx, t);
      if (!n) {
        (void)(*tx)->Rollback(ctx);
        return std::unexpected(n.error());
      }
      out.push_back({t, *n});
    }
    // Steps in progress get a fresh lease in the new database.
    if (auto st = (*tx)->Exec(ctx,
                              "UPDATE tasks SET lease_until = $1 WHERE state IN ('assigned', "
                              "'running')",
                              {store::FormatTime(base::Now() + kLease)});
        !st) {
      (void)(*tx)->Rollback(ctx);
      return base::Wrap(st.error(), "renew leases");
    }
    if (auto st = (*tx)->Commit(ctx); !st) return base::Wrap(st.error(), "commit copy");
    return out;
  }();
  if (!copied) {
    reopen();
    return std::unexpected(copied.error());
  }
  if (auto st = o_.save(url); !st) {
    reopen();
    return base::Wrap(st.error(), "save the new address");
  }
  close_target.keep = true;
  {
    std::lock_guard l(mu_);
    moved_to_ = url;
  }
  base::log::Info("database moved into postgres", {{"tables", int64_t(copied->size())}});
  handler::DatabaseMoved out;
  out.tables = std::move(*copied);
  out.database = Status();
  out.backup = db::SQLitePath(o_.url).value_or("");
  // The gate stays closed: the coordinator starts again on the new database.
  if (o_.moved) o_.moved();
  return out;
}

}  // namespace salverin::api::dbmove
