/*
 * Moves the coordinator's data from its SQLite file into an empty PostgreSQL database while the
 * server is up. The target is checked and migrated first; then requests and background loops are
 * stopped, the rows are copied, leases are extended and the new address is saved. A failure after
 * the stop lets work resume on the old database, with the target emptied if the copy had finished.
 * After success the server stays stopped for its restart. An atomic flag admits one move at a
 * time, and a mutex guards the current address.
 */
#include "salverin/api/dbmove/dbmove.h"

#include <fmt/format.h>

#include "base/http/http.h"
#include "base/log.h"
#include "database/db/copy.h"
#include "database/db/move.h"
#include "database/db/open.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/common.h"

namespace salverin::api::dbmove {

namespace kdb = kavrin::db;

namespace {

// Leases of running steps are set this far ahead of the copy's end, which leaves time for the
// restart.
constexpr auto kLease = std::chrono::minutes(5);

// The comparison is exact, so a scheme in capitals is refused.
bool IsPostgresURL(std::string_view url) {
  return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

base::Result<int64_t> Version(const base::Context& ctx, kdb::Querier& q) {
  int64_t v = 0;
  if (auto st = q.QueryRow(ctx, "select version from schema_migrations")->Scan({&v}); !st) {
    return std::unexpected(st.error());
  }
  return v;
}

// The target's server version and freshness; a refusal when a table other than "clients"
// (which the migrations seed) holds rows.
base::Result<handler::DatabaseTarget> Inspect(const base::Context& ctx, kdb::Pool& pool) {
  handler::DatabaseTarget t;
  if (auto st = pool.QueryRow(ctx, "show server_version")->Scan({&t.server}); !st) {
    return std::unexpected(st.error());
  }
  auto filled = kdb::Populated(ctx, pool);
  if (!filled) return std::unexpected(filled.error());
  for (const auto& name : *filled) {
    // A database that was migrated but never used holds rows in this table only and is accepted.
    if (name != "clients") {
      return kdb::MoveError("that database already has data in it; choose an empty one");
    }
  }
  int64_t tables = 0;
  if (auto st =
          pool.QueryRow(ctx, "select count(*) from pg_tables where schemaname = current_schema()")
              ->Scan({&tables});
      !st) {
    return std::unexpected(st.error());
  }
  // Fresh means that the schema has no tables at all, so a migrated but empty target is accepted
  // without being fresh.
  t.fresh = tables == 0;
  return t;
}

}  // namespace

std::string Location(const std::string& url) {
  auto u = base::http::ParseURL(url);
  if (!u) return "configured";
  // Never the user part: it may carry the password.
  std::string host = u->host;
  // The last '@' ends the user part, even if the password contains one: "u:p@x@h" with the path
  // "/d" gives "h/d".
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (host.empty()) return "configured";
  return host + u->path;
}

handler::DatabaseStatus Mover::Status() const {
  handler::DatabaseStatus s;
  std::string url;
  {
    // The lock covers only the copy of the address, and the rest works on that copy.
    std::lock_guard l(mu_);
    url = url_;
  }
  if (auto path = db::SQLitePath(url)) {
    s.kind = "sqlite";
    s.location = *path;
    // When a server is both hosted and fixed, "hosted" is the reason given.
    s.movable = !o_.hosted && !o_.fixed;
    if (o_.hosted) {
      s.reason = "hosted";
    } else if (o_.fixed) {
      s.reason = "fixed";
    }
  } else {
    s.kind = "postgres";
    s.location = Location(url);
    s.reason = "postgres";
  }
  return s;
}

base::Result<std::shared_ptr<kdb::Pool>> Mover::Connect(const base::Context& ctx,
                                                        const std::string& url) const {
  if (!IsPostgresURL(url)) return kdb::MoveError("enter a postgres:// connection URL");
  auto [bounded, cancel] = base::WithTimeout(ctx, o_.connect_wait);
  auto pool = kdb::Open(bounded, url);
  // The time limit applies to connecting only and is released as soon as Open returns.
  cancel();
  if (!pool) return kdb::MoveError(fmt::format("couldn't connect: {}", pool.error().Message()));
  return *pool;
}

// The pool is closed whether or not the inspection succeeds; the move opens its own afterwards.
base::Result<handler::DatabaseTarget> Mover::Check(const base::Context& ctx,
                                                   const std::string& url) {
  auto pool = Connect(ctx, url);
  if (!pool) return std::unexpected(pool.error());
  auto t = Inspect(ctx, **pool);
  (*pool)->Close();
  return t;
}

base::Result<handler::DatabaseMoved> Mover::Move(const base::Context& ctx, const std::string& url,
                                                 Step step) {
  if (!Status().movable) return kdb::MoveError("this server's database can't be moved from here");
  return Run(ctx, url, step);
}

base::Result<handler::DatabaseMoved> Mover::MoveHosted(const base::Context& ctx,
                                                       const std::string& url) {
  // Unlike Move, this ignores the hosted and fixed settings and asks only for a local database.
  if (Status().kind != "sqlite") return kdb::MoveError("this server is not using a local database");
  return Run(ctx, url, {});
}

base::Result<handler::DatabaseMoved> Mover::Run(const base::Context& ctx, const std::string& url,
                                                const Step& step) {
  // The exchange returns the previous value, so of two simultaneous calls just one sees false and
  // goes on.
  if (running_.exchange(true)) return kdb::MoveError("a move is already running");
  auto moved = MoveLocked(ctx, url, step);
  running_ = false;
  return moved;
}

base::Result<handler::DatabaseMoved> Mover::MoveLocked(const base::Context& ctx,
                                                       const std::string& url, const Step& step) {
  // Taken before the address changes, because its location is returned as the backup.
  const handler::DatabaseStatus before = Status();
  if (before.kind != "sqlite") return kdb::MoveError("this server is not using a local database");
  // Checked before migrating, so a database with someone's data in it is refused without being
  // altered.
  if (auto t = Check(ctx, url); !t) return std::unexpected(t.error());
  // The new database, in the schema its address names, at this version's schema.
  auto target = db::Open(ctx, url);
  if (!target) {
    return kdb::MoveError(fmt::format("couldn't connect: {}", target.error().Message()));
  }
  // Closes the target's pool on every way out, including success.
  struct CloseTarget {
    db::Database& d;
    ~CloseTarget() { d.pool->Close(); }
  } close_target{*target};
  if (auto st = db::Migrate(ctx, *target); !st) {
    return base::Wrap(st.error(), "prepare the Postgres database");
  }
  auto here = Version(ctx, *o_.pool);
  if (!here) return std::unexpected(here.error());
  auto there = Version(ctx, *target->pool);
  if (!there) return std::unexpected(there.error());
  // Rows are copied between equal schemas only. An older local file would otherwise meet tables of
  // another shape.
  if (*here != *there) {
    return kdb::MoveError(fmt::format(
        "the local database is at schema version {} but Postgres is at {}", *here, *there));
  }

  // Nothing reaches the store from here on: the gate turns requests away, the pause flag rests
  // the background loops.
  if (o_.gate) {
    if (auto st = o_.gate->Close(o_.gate_wait); !st) {
      return kdb::MoveError("Salverin is busy; try again in a moment");
    }
  }
  if (o_.pause) o_.pause->Set(true);
  // Undoes the stop in reverse order. Each failure from here on must call it, or the server would
  // stay closed.
  auto reopen = [this] {
    if (o_.pause) o_.pause->Set(false);
    if (o_.gate) o_.gate->Open();
  };
  // The caller's step runs once the store is quiet and before any row is copied.
  if (step) {
    if (auto st = step(ctx); !st) {
      reopen();
      return std::unexpected(st.error());
    }
  }
  auto held = kdb::CopyHolding(ctx, *o_.pool, *target->pool);
  if (!held) {
    reopen();
    return base::Wrap(held.error(), "copy to Postgres");
  }
  auto finish = [&]() -> base::Status {
    const std::string until =
        store::FormatTime(std::chrono::floor<std::chrono::seconds>(base::Now() + kLease));
    // The copied leases kept running during the move. Only steps that hold one are changed, and
    // only in the target.
    if (auto st = target->pool->Exec(ctx,
                                     "UPDATE tasks SET lease_until = $1 WHERE state IN "
                                     "('assigned','running') AND lease_until IS NOT NULL",
                                     {until});
        !st) {
      return base::Wrap(st.error(), "extend running work");
    }
    // Without a way to record the address the move fails, since the next start would not know of
    // the new database.
    auto save = o_.save ? o_.save : [](const std::string&) -> base::Status {
      return base::Errorf("nowhere to record the new database");
    };
    // Saving comes last, so no later step can fail once the setting names the new database.
    if (auto st = save(url); !st) return base::Wrap(st.error(), "save the new database setting");
    return base::Ok();
  };
  if (auto st = finish(); !st) {
    (void)held->release();
    base::Error err = st.error();
    // The copied rows must go, or the next attempt would be refused as not empty. A background
    // context is used because the caller's may be what ended the move.
    if (auto cleared = kdb::Clear(base::Context::Background(), *target->pool); !cleared) {
      err =
          base::Errorf("{}; {}", err.Message(),
                       base::Wrap(cleared.error(), "empty the Postgres database again").Message());
    }
    reopen();
    return std::unexpected(err);
  }
  // The source transaction stays open: it holds the SQLite file's write gate until the process
  // ends, so nothing more reaches the old database.
  held_ = std::move(held->release);
  {
    // From here Status reports PostgreSQL, so a further move is refused. The block ends the lock
    // before Status takes it again below.
    std::lock_guard l(mu_);
    url_ = url;
  }
  base::log::Info("database moved into postgres", {{"tables", int64_t(held->tables.size())}});
  handler::DatabaseMoved out;
  // Moved out only after the log line has used the count.
  out.tables = std::move(held->tables);
  out.database = Status();
  out.backup = before.location;
  // The gate stays closed and the loops paused: the coordinator starts again on the new one.
  if (o_.moved) o_.moved();
  return out;
}

}  // namespace salverin::api::dbmove
