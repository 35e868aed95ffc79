// The migration runner: numbered up steps from an embedded set, the record in
// "schema_migrations" (version and dirty flag) and a lock so that migrators take turns.
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/log.h"
#include "database/db/open.h"
#include "database/db/postgres.h"
#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::db {

namespace {

using base::Errorf;

// Used by both drivers: the PostgreSQL one polls until this much time has passed, the SQLite one
// waits on a condition variable for as long.
constexpr auto kLockWait = std::chrono::seconds(15);

// While has is false the table held no row, version and dirty are mere defaults, and RunSet starts
// from the first step of the set.
struct Recorded {
  bool has = false;
  int64_t version = 0;
  bool dirty = false;
};

// What the runner needs of a database.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Status Lock(const base::Context& ctx) = 0;
  virtual void Unlock() = 0;
  virtual base::Status EnsureTable(const base::Context& ctx) = 0;
  virtual base::Result<Recorded> Version(const base::Context& ctx) = 0;
  // Runs one step's script and records its version, clean, in one transaction: a step that
  // fails or is killed half way leaves the previous version and none of its statements.
  virtual base::Status Step(const base::Context& ctx, const std::string& script,
                            int64_t version) = 0;
};

base::Error LockTimeout() { return base::Error("timeout: can't acquire database lock"); }

class PgDriver : public Driver {
 public:
  explicit PgDriver(std::unique_ptr<PgConn> conn) : conn_(std::move(conn)) {}

  // Bounds how long each statement of the session waits for a lock.
  base::Status SetLockTimeout(const base::Context& ctx, std::chrono::milliseconds timeout) {
    // PostgreSQL reads a lock_timeout without a unit as milliseconds, which matches the type of
    // timeout. The setting belongs to the session, so it also covers the steps run later on conn_.
    auto st = conn_->ExecScript(ctx, fmt::format("SET lock_timeout = {}", timeout.count()));
    if (!st) return base::Wrap(st.error(), "migration lock timeout");
    return base::Ok();
  }

  // Polls with the non-blocking form of the advisory lock, so that the deadline and the context
  // can both end the wait. The deadline is checked after an attempt, so at least one attempt is
  // made.
  base::Status Lock(const base::Context& ctx) override {
    auto deadline = std::chrono::steady_clock::now() + kLockWait;
    while (true) {
      bool got = false;
      auto st = conn_->QueryRow(ctx, "select pg_try_advisory_lock(" + kKey + ")")->Scan({&got});
      if (!st) return base::Wrap(st.error(), "try lock");
      if (got) {
        locked_ = true;
        return base::Ok();
      }
      if (std::chrono::steady_clock::now() >= deadline) return LockTimeout();
      // A false Sleep is taken to mean that the context ended, and the context's error is returned
      // in place of the timeout.
      if (!ctx.Sleep(std::chrono::milliseconds(100))) return std::unexpected(*ctx.Err());
    }
  }
  // The advisory lock belongs to the session, so it has to be released on the same conn_ that took
  // it. The background context lets this run after the caller's context has ended, and clearing
  // locked_ first makes a second call do nothing.
  void Unlock() override {
    if (!locked_) return;
    locked_ = false;
    (void)conn_->Exec(base::Context::Background(), "select pg_advisory_unlock(" + kKey + ")");
  }
  base::Status EnsureTable(const base::Context& ctx) override {
    auto r = conn_->Exec(ctx,
                         "create table if not exists schema_migrations (version bigint not null "
                         "primary key, dirty boolean not null)");
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  }
  base::Result<Recorded> Version(const base::Context& ctx) override {
    Recorded rec;
    auto st = conn_->QueryRow(ctx, "select version, dirty from schema_migrations limit 1")
                  ->Scan({&rec.version, &rec.dirty});
    if (!st) {
      // An empty table is the normal state before the first step, so it is reported as has = false
      // and not as an error.
      if (base::Is(st.error(), ErrNoRows)) return Recorded{};
      return std::unexpected(st.error());
    }
    rec.has = true;
    return rec;
  }
  // Begin, script, record and commit all go over conn_, so they share one transaction. A script
  // must not contain its own commit, or the statements before it would survive a later failure.
  base::Status Step(const base::Context& ctx, const std::string& script, int64_t version) override {
    if (auto st = conn_->ExecScript(ctx, "begin"); !st) return st;
    auto st = conn_->ExecScript(ctx, script);
    if (st) {
      // Deleting first keeps the table at one row. Version reads with "limit 1" and no order, so
      // it depends on that.
      st = conn_->ExecScript(ctx, fmt::format("delete from schema_migrations; insert into "
                                              "schema_migrations (version, dirty) values ({}, "
                                              "false)",
                                              version));
    }
    if (st) st = conn_->ExecScript(ctx, "commit");
    // A failure in the script, the record or the commit ends here. The rollback ignores the
    // caller's context, which may be what ended the step, and st still carries the first error.
    if (!st) (void)conn_->ExecScript(base::Context::Background(), "rollback");
    return st;
  }

 private:
  // One lock per database and schema, so migrators of different schemas never wait on each
  // other.
  inline static const std::string kKey =
      "hashtext('schema_migrations:' || current_database() || ':' || "
      "coalesce(current_schema(), ''))";
  std::unique_ptr<PgConn> conn_;
  bool locked_ = false;
};

// Splits a script into complete SQLite statements.
std::vector<std::string> SplitStatements(const std::string& script) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : script) {
    cur += c;
    // A semicolon alone does not end a statement: it may stand in a string or in a trigger body.
    // "CREATE TRIGGER ... BEGIN DELETE FROM a; END;" stays one piece because sqlite3_complete
    // accepts it only at the last semicolon, while "SELECT 1;SELECT 2;" gives two.
    if (c == ';' && sqlite3_complete(cur.c_str())) {
      out.push_back(cur);
      cur.clear();
    }
  }
  // A last statement without a semicolon is kept, but trailing white space is not, so an empty
  // script gives no statements.
  bool blank = std::all_of(cur.begin(), cur.end(), [](char c) { return std::isspace(c); });
  if (!blank) out.push_back(cur);
  return out;
}

// In-process locks per SQLite file: SQLite's own locking orders processes.
class FileLock {
 public:
  // Entries are never removed, so the returned reference stays valid after mu is released. The
  // path text is the key, so Lock and Unlock must pass the same string.
  static FileLock& For(const std::string& path) {
    static std::mutex mu;
    static std::map<std::string, std::unique_ptr<FileLock>> locks;
    std::lock_guard lock(mu);
    auto& l = locks[path];
    if (!l) l = std::make_unique<FileLock>();
    return *l;
  }
  bool TryLockFor(std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(mu_);
    // The predicate guards against spurious wakeups and returns at once when the lock is free.
    // Ownership is the flag held_ and not mu_ itself, so mu_ is not kept locked while a migration
    // runs.
    if (!cv_.wait_for(lock, wait, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    // One waiter is enough, since only one can take the lock. Notifying after mu_ is released
    // spares that waiter from blocking on it again.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

class LiteDriver : public Driver {
 public:
  LiteDriver(std::string path, std::unique_ptr<pgsqlite::Handle> h)
      : path_(std::move(path)), h_(std::move(h)) {}
  // h_ is used without a check, so the driver must be built with an open handle.
  ~LiteDriver() override { h_->Close(); }

  // The context is not consulted: the wait ends when the lock is obtained or when kLockWait has
  // passed.
  base::Status Lock(const base::Context&) override {
    if (!FileLock::For(path_).TryLockFor(kLockWait)) return LockTimeout();
    locked_ = true;
    return base::Ok();
  }
  void Unlock() override {
    // Without this check a driver that timed out in Lock would free the lock held by another
    // migrator.
    if (locked_) FileLock::For(path_).Unlock();
    locked_ = false;
  }
  // Safe to repeat, as both statements do nothing when their object exists. A schema_migrations
  // table already made with other column types is kept as it is.
  base::Status EnsureTable(const base::Context& ctx) override {
    for (const char* sql :
         {"CREATE TABLE IF NOT EXISTS schema_migrations (version uint64, dirty bool)",
          "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON schema_migrations (version)"}) {
      if (auto r = h_->Exec(ctx, sql); !r) return std::unexpected(r.error());
    }
    return base::Ok();
  }
  base::Result<Recorded> Version(const base::Context& ctx) override {
    auto rows = h_->Query(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1");
    if (!rows) return std::unexpected(rows.error());
    if (rows->rows.empty()) return Recorded{};
    Recorded rec;
    rec.has = true;
    const auto& row = rows->rows[0];
    if (row.size() < 2) return Errorf("schema_migrations: unexpected columns");
    if (auto st = Assign(row[0], &rec.version); !st) return std::unexpected(st.error());
    if (auto st = Assign(row[1], &rec.dirty); !st) return std::unexpected(st.error());
    return rec;
  }
  // Runs the script one statement at a time inside a transaction. The first error rolls everything
  // back and is returned itself; the outcome of the rollback is dropped.
  base::Status Step(const base::Context& ctx, const std::string& script, int64_t version) override {
    auto tx = h_->Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    auto fail = [&](const base::Error& err) -> base::Status {
      (void)(*tx)->Rollback();
      return std::unexpected(err);
    };
    for (const std::string& stmt : SplitStatements(script)) {
      if (auto r = (*tx)->Exec(ctx, stmt); !r) return fail(r.error());
    }
    // Clearing the old record in the step's own transaction keeps one row, and a rollback brings
    // the previous version back.
    if (auto r = (*tx)->Exec(ctx, "DELETE FROM schema_migrations"); !r) return fail(r.error());
    std::vector<Value> args = {Value(version), Value(false)};
    if (auto r = (*tx)->Exec(ctx, "INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)",
                             args);
        !r)
      return fail(r.error());
    return (*tx)->Commit();
  }

 private:
  std::string path_;
  std::unique_ptr<pgsqlite::Handle> h_;
  bool locked_ = false;
};

// Creates the table first, so a fresh database reads as "no record" and not as an error. It takes
// no migration lock, so the answer may be outdated once a running migrator commits.
base::Result<Recorded> ReadRecorded(const base::Context& ctx, Driver& d) {
  if (auto st = d.EnsureTable(ctx); !st) return std::unexpected(st.error());
  return d.Version(ctx);
}

base::Status RunSet(const base::Context& ctx, Driver& d, std::vector<Migration> set,
                    int64_t target) {
  // The set arrives by value and in no required order. The checks below use front() and back() as
  // its lowest and highest version, and the loop relies on rising versions.
  std::sort(set.begin(), set.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  int64_t highest = set.empty() ? 0 : set.back().version;
  // The lock comes before the version is read: a migrator that had to wait then sees what the
  // other one recorded and skips those steps. The unlocker is declared only after Lock succeeded.
  if (auto st = d.Lock(ctx); !st) return st;
  struct Unlocker {
    Driver& d;
    ~Unlocker() { d.Unlock(); }
  } unlocker{d};
  if (auto st = d.EnsureTable(ctx); !st) return st;
  auto rec = d.Version(ctx);
  // A clean record above the highest step counts as success, for example 71 in the database
  // against 3 here. With an empty set highest is 0, so a clean positive version ends here too. A
  // dirty one falls through to the refusal below.
  if (rec && rec->has && !rec->dirty && rec->version > highest) {
    base::log::Warn("the database was migrated by a newer Kavrin; starting on it as it is",
                    {{"database_version", rec->version}, {"build_version", highest}});
    return base::Ok();
  }
  if (!rec) return std::unexpected(rec.error());
  // The first step builds its schema from nothing: a database recorded at an older version
  // holds a schema no step here knows how to upgrade, so it is refused before anything runs.
  if (rec->has && !set.empty() && rec->version < set.front().version)
    return Errorf(
        "the database is at schema version {}, older than the oldest version this build can "
        "upgrade ({}); it was left untouched",
        rec->version, set.front().version);
  // Both drivers record only false, so a dirty flag was set by something other than these steps.
  // The payload lets callers read the version without parsing the message.
  if (rec->has && rec->dirty)
    return base::Error::WithPayload(
        fmt::format("Dirty database version {}. Fix and force version.", rec->version),
        DirtyVersion{rec->version});
  for (const Migration& m : set) {
    // With version 2 recorded and steps 1, 2 and 3, only 3 runs. A target of 0 or less sets no
    // limit; with target 2 the loop stops before 3. Each step commits on its own, so a failure
    // keeps the steps before it.
    if (rec->has && m.version <= rec->version) continue;
    if (target > 0 && m.version > target) break;
    if (auto st = d.Step(ctx, m.up, m.version); !st)
      return base::Wrapf(st.error(), "migration {}_{}", m.version, m.name);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Migration>> MigrationsFromFiles(
    const std::vector<std::pair<std::string, std::string>>& files) {
  // Up and down files of a version meet in one entry, whatever their order, and the map returns
  // the versions in ascending order.
  std::map<int64_t, Migration> by_version;
  for (const auto& [file, text] : files) {
    const std::string fname = std::filesystem::path(file).filename().string();
    std::string_view f = fname;
    bool up = f.ends_with(".up.sql");
    bool down = f.ends_with(".down.sql");
    size_t us = f.find('_');
    int64_t v = 0;
    // The digits must reach exactly to the first underscore, so "1x_a.up.sql" is refused. Without
    // an underscore the range is empty and the parse fails.
    auto [p, ec] = std::from_chars(f.data(), f.data() + (us == f.npos ? 0 : us), v);
    if ((!up && !down) || us == f.npos || ec != std::errc() || p != f.data() + us)
      return Errorf("migration file {}: name must be <version>_<name>.up.sql or .down.sql",
                    base::Quote(f));
    // The suffix is 7 characters for up and 9 for down. For "2_profiles.up.sql" us is 1 and the
    // size 17, so the length is 17 - 1 - 1 - 7 = 8, giving "profiles".
    std::string name(f.substr(us + 1, f.size() - us - 1 - (up ? 7 : 9)));
    Migration& m = by_version[v];
    if (!m.name.empty() && m.name != name)
      return Errorf("migration version {} has two names: {} and {}", v, m.name, name);
    m.version = v;
    m.name = name;
    (up ? m.up : m.down) = text;
  }
  std::vector<Migration> out;
  for (auto& [v, m] : by_version) {
    // An up file with empty text counts as absent. A down file is optional.
    if (m.up.empty()) return Errorf("migration {}_{} has no up file", v, m.name);
    out.push_back(std::move(m));
  }
  return out;
}

base::Status Migrate(const base::Context& ctx, std::string_view address,
                     const MigrationSets& sets) {
  return Migrate(ctx, address, sets, MigrateOptions{});
}

namespace {

// Runs fn with the runner's driver for the database named by address.
template <typename F>
auto WithDriver(const base::Context& ctx, std::string_view address, const MigrateOptions& options,
                F fn) -> decltype(fn(std::declval<Driver&>(), true)) {
  auto [path, lite] = SQLitePath(address);
  if (lite) {
    // SQLite can create a database file but not its directory. A bare file name has an empty
    // parent and needs none.
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return Errorf("create {}: {}", dir.string(), ec.message());
    }
    auto h = pgsqlite::Named(options.sqlite_set).Open(path);
    if (!h) return std::unexpected(h.error());
    LiteDriver d(path, std::move(*h));
    return fn(d, true);
  }
  auto cfg = ParsePgConfig(address);
  if (!cfg) return base::Wrap(cfg.error(), "parse database url");
  auto conn = PgConn::Connect(ctx, *cfg);
  if (!conn) return std::unexpected(conn.error());
  PgDriver d(std::move(*conn));
  // Zero or less leaves the server's own setting. The SQLite branch above does not use this
  // option.
  if (options.lock_timeout.count() > 0) {
    if (auto st = d.SetLockTimeout(ctx, options.lock_timeout); !st)
      return std::unexpected(st.error());
  }
  return fn(d, false);
}

}  // namespace

base::Status Migrate(const base::Context& ctx, std::string_view address, const MigrationSets& sets,
                     const MigrateOptions& options) {
  return WithDriver(ctx, address, options, [&](Driver& d, bool lite) {
    return RunSet(ctx, d, lite ? sets.sqlite : sets.postgres, options.target);
  });
}

// Reading goes through EnsureTable, so asking for the version can itself create an empty
// schema_migrations table.
base::Result<SchemaVersion> ReadSchemaVersion(const base::Context& ctx, std::string_view address,
                                              const MigrateOptions& options) {
  return WithDriver(ctx, address, options, [&](Driver& d, bool) -> base::Result<SchemaVersion> {
    auto rec = ReadRecorded(ctx, d);
    if (!rec) return std::unexpected(rec.error());
    return SchemaVersion{rec->has, rec->version, rec->dirty};
  });
}

}  // namespace kavrin::db
