// Opening the server's database by its address, migrating it, counting connections and backing
// up an SQLite database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/db/db.h"
#include "database/db/postgres.h"

namespace kavrin::db {

// "sqlite://" or "sqlite:" followed by a file path selects SQLite: gives the path and true.
// Anything else is a PostgreSQL address: gives it unchanged and false.
std::pair<std::string, bool> SQLitePath(std::string_view address);

// A Lite on the file for an SQLite address, else a PostgreSQL pool (at most 10 connections),
// pinged: "parse database url: ..." or "ping database: ...".
base::Result<std::shared_ptr<Pool>> Open(const base::Context& ctx, std::string_view address);

// Connections in use and idle; a Switch reports its current pool, unknown pools 0 and 0.
PoolCounts Connections(Pool& pool);

// Writes a consistent copy of an SQLite database to dest (a temporary sibling renamed into
// place, so a failure leaves an earlier backup alone). A PostgreSQL address gives false.
base::Result<bool> Backup(const base::Context& ctx, std::string_view address,
                          const std::string& dest);

// Moves an SQLite database built at from (with every connection to it closed) to the path to:
// its write-ahead log is folded into the file, the file is flushed and renamed to to, and the
// folder is flushed, so that a crash leaves either no file at to or the whole database. A file
// already at to is never replaced: that is an error.
base::Status PlaceSQLite(const std::string& from, const std::string& to);

// One numbered migration step: the text of its up file and, when it has one, its down file.
struct Migration {
  int64_t version = 0;
  std::string name;
  std::string up;
  std::string down;
};

// The embedded steps of each engine.
struct MigrationSets {
  std::vector<Migration> postgres;
  std::vector<Migration> sqlite;
};

// Builds a set from files named "<version>_<name>.up.sql" and "<version>_<name>.down.sql"
// (given as name and text); other names are an error.
base::Result<std::vector<Migration>> MigrationsFromFiles(
    const std::vector<std::pair<std::string, std::string>>& files);

// Brings the database named by address to the newest version of its engine's set, on a
// connection of its own. A database already at a newer version than the set is left alone (with
// a warning); a dirty one fails with "Dirty database version N. Fix and force version." On
// PostgreSQL a database-wide advisory lock lets concurrent migrators take turns; the lock is
// waited for at most 15 s ("timeout: can't acquire database lock").
base::Status Migrate(const base::Context& ctx, std::string_view address, const MigrationSets& sets);

// How Migrate runs, for databases other than the catalogue.
struct MigrateOptions {
  // The pgsqlite dialect set an SQLite database is opened through.
  std::string sqlite_set = "kavrin";
  // The last version to apply; 0 applies every step of the set.
  int64_t target = 0;
  // PostgreSQL: how long one statement of a step waits for a lock another session holds before
  // it fails with PostgreSQL's "lock timeout" error; 0 waits as long as it takes.
  std::chrono::milliseconds lock_timeout{0};
};

base::Status Migrate(const base::Context& ctx, std::string_view address, const MigrationSets& sets,
                     const MigrateOptions& options);

// The payload of Migrate's refusal of a database that an earlier run left dirty:
// base::As<DirtyVersion>(err) gives the version it names.
struct DirtyVersion {
  int64_t version = 0;
};

// What a database records of its migrations: nothing (never migrated), or a version and
// whether a step of that version was left unfinished.
struct SchemaVersion {
  bool migrated = false;
  int64_t version = 0;
  bool dirty = false;
};

// Reads the record of the database named by address (creating the empty record table when it
// is missing, as Migrate would).
base::Result<SchemaVersion> ReadSchemaVersion(const base::Context& ctx, std::string_view address,
                                              const MigrateOptions& options = {});

}  // namespace kavrin::db
