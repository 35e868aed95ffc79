/*
 * Moves a running server from its SQLite file into an empty PostgreSQL database, and answers
 * questions about addresses before such a move. Mover::MoveToPostgres admits one move at a time;
 * Move then connects, checks that the target is empty, migrates it, and copies the data inside the
 * pool's Paused callback. The new address is saved after the copy, and the callback then hands
 * back the new pool. Refusals the user can act on are MoveErrors, other failures plain errors.
 * url_ is shared between threads and guarded by mu_.
 */
#include "database/db/mover.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "database/db/copy.h"
#include "database/db/lite.h"

namespace kavrin::db {

namespace {

constexpr auto kConnectWait = std::chrono::seconds(10);

bool IsPostgresURL(std::string_view address) {
  return address.starts_with("postgres://") || address.starts_with("postgresql://");
}

// A pool on a PostgreSQL address, pinged within 10 s; refusals are MoveErrors.
base::Result<std::shared_ptr<Pool>> Connect(const base::Context& ctx, std::string_view address) {
  if (!IsPostgresURL(address)) return MoveError("enter a postgres:// connection URL");
  // The limit covers opening the pool only; later queries run under the caller's own context.
  auto [bounded, cancel] = base::WithTimeout(ctx, kConnectWait);
  auto pool = Open(bounded, address);
  cancel();
  if (!pool) return MoveError(fmt::format("couldn't connect: {}", pool.error().Message()));
  return *pool;
}

// The target's version, and a refusal when it already holds data.
base::Result<MoveTarget> Inspect(const base::Context& ctx, Pool& pool) {
  MoveTarget t;
  if (auto st = pool.QueryRow(ctx, "show server_version")->Scan({&t.server}); !st) {
    return std::unexpected(st.error());
  }
  auto has = HasData(ctx, pool);
  if (!has) return std::unexpected(has.error());
  if (*has) return MoveError("that database already has data in it; choose an empty one");
  // A database can pass the data check and still contain empty tables, so fresh is decided by
  // counting the tables of the current schema.
  int64_t tables = 0;
  if (auto st =
          pool.QueryRow(ctx, "select count(*) from pg_tables where schemaname = current_schema()")
              ->Scan({&tables});
      !st) {
    return std::unexpected(st.error());
  }
  t.fresh = tables == 0;
  return t;
}

// Expects a migrated database: a missing table or an empty record comes back as an error, not as
// version 0.
base::Result<int64_t> Version(const base::Context& ctx, Querier& q) {
  int64_t v = 0;
  if (auto st = q.QueryRow(ctx, "select version from schema_migrations")->Scan({&v}); !st) {
    return std::unexpected(st.error());
  }
  return v;
}

// Closes a pool on the way out unless kept.
struct ClosePool {
  std::shared_ptr<Pool> pool;
  bool keep = false;
  ~ClosePool() {
    if (pool && !keep) pool->Close();
  }
};

}  // namespace

std::string Label(std::string_view address) {
  if (auto [path, ok] = SQLitePath(address); ok) return path;
  size_t scheme = address.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return "configured";
  std::string_view rest = address.substr(scheme + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return "configured";
  std::string_view path;
  if (end != std::string_view::npos && rest[end] == '/') {
    path = rest.substr(end);
    path = path.substr(0, path.find_first_of("?#"));
  }
  return std::string(authority) + std::string(path);
}

base::Result<MoveTarget> CheckPostgres(const base::Context& ctx, std::string_view address) {
  auto pool = Connect(ctx, address);
  if (!pool) return std::unexpected(pool.error());
  ClosePool close{*pool};
  return Inspect(ctx, **pool);
}

base::Result<bool> Unclaimed(const base::Context& ctx, std::string_view address) {
  if (auto [path, ok] = SQLitePath(address); ok) {
    // For SQLite the file's existence decides, whatever it contains. Looking with stat does not
    // open the file and so cannot create it.
    struct stat sb {};
    if (::stat(path.c_str(), &sb) == 0) return false;
    // Only a missing file counts as unclaimed. Another failure, such as a denied permission, says
    // nothing about the file and is reported.
    if (errno == ENOENT) return true;
    return base::Errorf("look up {}: {}", path, std::strerror(errno));
  }
  auto pool = Connect(ctx, address);
  if (!pool) return std::unexpected(pool.error());
  ClosePool close{*pool};
  auto has = HasData(ctx, **pool);
  if (!has) return std::unexpected(has.error());
  return !*has;
}

MoveStatus Mover::Status() const {
  MoveStatus s;
  s.fixed = o_.fixed;
  // One copy of the address is used throughout, so kind and location agree even if a move finishes
  // meanwhile.
  std::string url = URL();
  if (auto [path, ok] = SQLitePath(url); ok) {
    s.kind = "sqlite";
    s.location = path;
    s.movable = !o_.fixed;
  } else {
    s.kind = "postgres";
    s.location = Label(url);
  }
  return s;
}

std::string Mover::URL() const {
  std::lock_guard lock(mu_);
  return url_;
}

base::Result<std::vector<CopiedTable>> Mover::MoveToPostgres(const base::Context& ctx,
                                                             const std::string& address) {
  // exchange returns the earlier value, so of two simultaneous callers just one sees false and
  // goes on. The refused one returns without clearing the flag, which belongs to the running move.
  if (moving_.exchange(true)) return MoveError("a move is already running");
  auto out = Move(ctx, address);
  moving_ = false;
  return out;
}

base::Result<std::vector<CopiedTable>> Mover::Move(const base::Context& ctx,
                                                   const std::string& address) {
  if (!Status().movable) return MoveError("this server's database can't be moved from here");
  auto pool = Connect(ctx, address);
  if (!pool) return std::unexpected(pool.error());
  ClosePool close{*pool};
  // Emptiness is checked before the migrations run, so a database with data in it is refused
  // without being migrated.
  if (auto t = Inspect(ctx, **pool); !t) return std::unexpected(t.error());
  // Done before the pause, so the server is held up only for the version check, the copy and the
  // saving.
  if (auto st = Migrate(ctx, address, o_.migrations); !st) {
    return base::Wrap(st.error(), "prepare Postgres");
  }

  std::vector<CopiedTable> copied;
  base::Status step_status = base::Ok();
  auto paused = o_.pool->Paused(
      o_.pause_limit, [&](std::shared_ptr<Pool> current) -> base::Result<std::shared_ptr<Pool>> {
        auto* lite = dynamic_cast<Lite*>(current.get());
        if (lite == nullptr) return MoveError("this server is not using a local database");
        auto here = Version(ctx, *lite);
        if (!here) return std::unexpected(here.error());
        auto there = Version(ctx, **pool);
        if (!there) return std::unexpected(there.error());
        // The two engines have separate migration sets, so their numbers must mean the same schema
        // for this comparison to work. A local file at 71 with PostgreSQL migrated to 3 is refused
        // before anything is copied.
        if (*here != *there) {
          return MoveError(fmt::format(
              "the local database is at schema version {} but Postgres is at {}", *here, *there));
        }
        const base::Time started = base::Now();
        auto tables = Copy(ctx, *lite, **pool);
        if (!tables) return std::unexpected(tables.error());
        // The copy committed and stays: the next start must never find the setting naming an
        // emptied database, and a later move into this one is refused as not empty.
        if (auto st = o_.save(address); !st) {
          return base::Wrap(st.error(), "save the new database setting");
        }
        base::log::Info("database moved to postgres",
                        {{"tables", int64_t(tables->size())},
                         {"held", base::FormatDuration(base::Now() - started)}});
        copied = std::move(*tables);
        return *pool;
      });
  if (!paused) {
    if (base::Is(paused.error(), ErrBusy))
      return MoveError("Kavrin is busy; try again in a moment");
    return std::unexpected(paused.error());
  }
  // Reached only after Paused succeeded with this pool, so closing it now would cut off the
  // server's new database.
  close.keep = true;
  {
    // Updated while moving_ is still set. From here Status reports postgres, so a further move is
    // refused as not movable.
    std::lock_guard lock(mu_);
    url_ = address;
  }
  return copied;
}

}  // namespace kavrin::db
