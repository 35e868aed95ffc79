// The farm coordinator's database: an SQLite file in its data folder or a PostgreSQL database
// (possibly in a schema of its own inside the media server's database), opened as one pooled
// handle that every repository of the coordinator store shares, and brought to the newest schema
// by the embedded migration sets.
//
// Statements are written in the PostgreSQL dialect; on SQLite they go through the pgsqlite
// dialect set kDialectSet, where the coordinator store registers its own rewrites.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "database/db/db.h"
#include "database/db/open.h"

namespace salverin::api::db {

// The pgsqlite dialect set of the coordinator's SQLite databases.
inline constexpr char kDialectSet[] = "salverin";

// The schema version a fully migrated coordinator database records.
inline constexpr int64_t kSchemaVersion = 107;

// How long one statement of a PostgreSQL migration waits for a lock another connection holds.
inline constexpr std::chrono::milliseconds kMigrationLockTimeout = std::chrono::minutes(2);

// The built-in coordinator's files below the media server's data folder: its data folder, its
// SQLite database there, and the marker that its database was moved into PostgreSQL.
inline constexpr char kDataFolder[] = "salverin";
inline constexpr char kSQLiteFile[] = "salverin.db";
inline constexpr char kMovedMarker[] = "moved.json";

// The coordinator's database: the address it was opened by and its pool.
struct Database {
  std::string address;
  std::shared_ptr<kavrin::db::Pool> pool;
};

// The file path of an SQLite address ("sqlite://" or "sqlite:" followed by the path), or none for
// any other address (handed to PostgreSQL).
std::optional<std::string> SQLitePath(std::string_view address);

// The coordinator's own schema named by a PostgreSQL address: the first schema of its
// search_path parameter, trimmed of white space and then of double quotes; empty when there is
// none or the address does not parse.
std::string SearchPathSchema(std::string_view address);

// Opens the database. SQLite: the file is created with mode 0600 (an existing one wider than
// that is narrowed to it) in a folder created with mode 0700 when missing. PostgreSQL: a pool of
// at most 20 connections, pinged, with the schema of SearchPathSchema created when it does not
// exist ("open postgres: ...", "ping postgres: ...", "look up schema S: ...", "create schema
// S: ...").
base::Result<Database> Open(const base::Context& ctx, std::string_view address);

// The coordinator's migration sets: on each engine a step, version 83, that creates the whole
// schema and the seed clients "rules" and "kavrin", then step 84, the trigger that hands a
// finalize step's retention time to its run, then step 85, the claim's ordering indexes and the
// copy of each client's `yields` on its steps, then step 86, the serial a renewed certificate
// renewed, then step 87, the change stamp of every step that the client step feed reads, then
// step 88, at most one walking scan per library.
const kavrin::db::MigrationSets& Migrations();

struct MigrateOptions {
  // The sets to apply; the coordinator's when null.
  const kavrin::db::MigrationSets* sets = nullptr;
  // PostgreSQL: how long a statement of a step waits for a lock before the step fails.
  std::chrono::milliseconds lock_timeout = kMigrationLockTimeout;
};

// The payload of the refusal to migrate a database that an earlier start left unfinished
// (base::As<DirtySchemaError>(err)); its message names the version and where to read how to
// reset it.
struct DirtySchemaError {
  int64_t version = 0;
};
base::Error DirtySchema(int64_t version);

// Brings the schema to the newest version ("migrate up: ..."). A dirty database gives
// DirtySchema; a statement that waited lock_timeout for a lock gives an error that says so and
// names the likely holder.
base::Status Migrate(const base::Context& ctx, const Database& db,
                     const MigrateOptions& options = {});

// Brings the schema to the newest version, running step between version n - 1 and version n when
// the database is older than n (a database never migrated counts as version 0). Errors: "schema
// version: ...", DirtySchema, "migrate to N-1: ...", step's own error unchanged, then those of
// Migrate.
base::Status MigrateAround(const base::Context& ctx, const Database& db, int64_t n,
                           const std::function<base::Status()>& step,
                           const MigrateOptions& options = {});

// The database address of the built-in coordinator, given the media server's data folder and the
// server's own database address. When the server is on PostgreSQL ("postgres" or "postgresql"
// URL) the coordinator follows it into the schema "salverin" (search_path=salverin, the query
// re-encoded with sorted keys) unless it already has its SQLite file and that file was not moved
// (no moved.json); otherwise it keeps "sqlite:" and the path of its SQLite file. Only a missing
// file counts as absent: any other failure to look at one is an error.
base::Result<std::string> DatabaseURL(const std::string& data_dir, std::string_view server_url);

// The server's PostgreSQL address with search_path=salverin (replacing any search_path, the
// query re-encoded with sorted keys), or none when it is not a "postgres"/"postgresql" URL.
std::optional<std::string> FollowURL(std::string_view server_url);

namespace internal {
extern const char* const kPostgresSchemaUp;
extern const char* const kPostgresSchemaDown;
extern const char* const kSQLiteSchemaUp;
extern const char* const kPostgresRetentionUp;
extern const char* const kPostgresRetentionDown;
extern const char* const kSQLiteRetentionUp;
extern const char* const kPostgresClaimOrderUp;
extern const char* const kPostgresClaimOrderDown;
extern const char* const kSQLiteClaimOrderUp;
extern const char* const kRenewedFromUp;
extern const char* const kOneWalkingScanUp;
extern const char* const kPostgresOneWalkingScanDown;
extern const char* const kPostgresRenewedFromDown;
extern const char* const kPostgresStepChangesUp;
extern const char* const kPostgresStepChangesDown;
extern const char* const kRestorePerAttemptUp;
extern const char* const kPostgresRestorePerAttemptDown;
extern const char* const kRunListIndexUp;
extern const char* const kPostgresRunListIndexDown;
extern const char* const kTaskListIndexUp;
extern const char* const kPostgresTaskListIndexDown;
extern const char* const kRunDestinationIndexUp;
extern const char* const kPostgresRunDestinationIndexDown;
extern const char* const kScanFilesIndexUp;
extern const char* const kPostgresScanFilesIndexDown;
extern const char* const kSQLiteStepChangesUp;
extern const char* const kRunOutcomeUp;
extern const char* const kPostgresRunOutcomeDown;
extern const char* const kClaimWalkIndexUp;
extern const char* const kRunStateIndexUp;
extern const char* const kPostgresRunStateIndexDown;
extern const char* const kPostgresClaimWalkIndexDown;
extern const char* const kWaitingStepsIndexUp;
extern const char* const kPostgresWaitingStepsIndexDown;
extern const char* const kPostgresFileMarksUp;
extern const char* const kPostgresFileMarksDown;
extern const char* const kSQLiteFileMarksUp;
extern const char* const kPostgresRunStepsUp;
extern const char* const kPostgresRunStepsDown;
extern const char* const kSQLiteRunStepsUp;
extern const char* const kPostgresBegunGroupsUp;
extern const char* const kPostgresBegunGroupsDown;
extern const char* const kSQLiteBegunGroupsUp;
extern const char* const kPostgresRunStepStateUp;
extern const char* const kPostgresRunStepStateDown;
extern const char* const kSQLiteRunStepStateUp;
extern const char* const kPostgresClaimOrderGroupsUp;
extern const char* const kPostgresClaimOrderGroupsDown;
extern const char* const kSQLiteClaimOrderGroupsUp;
extern const char* const kPostgresLiveByWorkerIndexUp;
extern const char* const kSQLiteLiveByWorkerIndexUp;
extern const char* const kPostgresLiveByWorkerIndexDown;
extern const char* const kPostgresDependentsIndexUp;
extern const char* const kSQLiteDependentsIndexUp;
extern const char* const kPostgresDependentsIndexDown;
extern const char* const kPostgresClaimQueuesUp;
extern const char* const kPostgresClaimQueuesDown;
extern const char* const kSQLiteClaimQueuesUp;
extern const char* const kPostgresClaimScanQueuesUp;
extern const char* const kPostgresClaimScanQueuesDown;
extern const char* const kSQLiteClaimScanQueuesUp;
extern const char* const kRunListOrderUp;
extern const char* const kPostgresRunListOrderDown;
}  // namespace internal

}  // namespace salverin::api::db
