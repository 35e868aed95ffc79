/*
 * Brings the coordinator's schema up to date through the shared migration runner. Migrate goes
 * straight to the newest version; MigrateAround can pause just below a given version to run a step
 * in code, then ends in Migrate. Both take the built-in migrations unless the options carry
 * another set. Failures of the runner pass through Explain, which turns a dirty schema or a lock
 * timeout into a message that says what to do.
 */
#include "base/time.h"
#include "salverin/api/db/db.h"

namespace salverin::api::db {

namespace {

namespace kdb = kavrin::db;

// A target of 0 asks the runner for the newest version; any other value is the version to stop at.
// The dialect set is the same one that Open uses for SQLite files.
kdb::MigrateOptions RunnerOptions(const MigrateOptions& options, int64_t target) {
  kdb::MigrateOptions o;
  o.sqlite_set = kDialectSet;
  o.target = target;
  o.lock_timeout = options.lock_timeout;
  return o;
}

// A set given in the options is borrowed, not copied, so the caller must keep it alive during the
// call.
const kdb::MigrationSets& SetsOf(const MigrateOptions& options) {
  return options.sets ? *options.sets : Migrations();
}

// Says what a failure of the runner means for the person starting the coordinator.
base::Error Explain(const base::Error& err, const MigrateOptions& options) {
  // The runner's own dirty error is replaced here, so callers meet DirtySchemaError whether the
  // mark was found by the runner or by MigrateAround.
  if (const auto* dirty = base::As<kdb::DirtyVersion>(err)) return DirtySchema(dirty->version);
  // The case is recognised by its text, as in PostgreSQL's "canceling statement due to lock
  // timeout". Changing what is searched for would lose the advice below.
  if (err.Message().find("lock timeout") != std::string::npos) {
    // The original message stays in front and the original error is passed along as well. With a
    // lock_timeout of 300 ms the added sentence reads "waited 300ms for a lock".
    return base::Error(
        fmt::format(
            "{}: the migration waited {} for a lock another connection held, most likely "
            "the API version still running, and gave up. Stop the old version and start "
            "again",
            err.Message(),
            base::FormatDuration(std::chrono::duration_cast<base::Duration>(options.lock_timeout))),
        err);
  }
  return err;
}

}  // namespace

// The set is built on the first call and kept for the life of the program, so the returned
// reference stays valid. Every version is added to both lists under the same number and name,
// which keeps the version of a SQLite and a PostgreSQL database comparable.
const kdb::MigrationSets& Migrations() {
  static const kdb::MigrationSets kSets = [] {
    kdb::MigrationSets s;
    s.postgres.push_back(
        {83, "coordinator", internal::kPostgresSchemaUp, internal::kPostgresSchemaDown});
    // The SQLite entries have an empty down script; only the PostgreSQL ones carry a way back.
    s.sqlite.push_back({83, "coordinator", internal::kSQLiteSchemaUp, ""});
    s.postgres.push_back(
        {84, "run retention", internal::kPostgresRetentionUp, internal::kPostgresRetentionDown});
    s.sqlite.push_back({84, "run retention", internal::kSQLiteRetentionUp, ""});
    s.postgres.push_back(
        {85, "claim order", internal::kPostgresClaimOrderUp, internal::kPostgresClaimOrderDown});
    s.sqlite.push_back({85, "claim order", internal::kSQLiteClaimOrderUp, ""});
    // Here both engines share one up script. Where their SQL differs, as for version 87, each has
    // its own constant, so an edit to a shared script affects both.
    s.postgres.push_back(
        {86, "renewed from", internal::kRenewedFromUp, internal::kPostgresRenewedFromDown});
    s.sqlite.push_back({86, "renewed from", internal::kRenewedFromUp, ""});
    s.postgres.push_back(
        {87, "step changes", internal::kPostgresStepChangesUp, internal::kPostgresStepChangesDown});
    s.sqlite.push_back({87, "step changes", internal::kSQLiteStepChangesUp, ""});
    s.postgres.push_back({88, "one walking scan", internal::kOneWalkingScanUp,
                          internal::kPostgresOneWalkingScanDown});
    s.sqlite.push_back({88, "one walking scan", internal::kOneWalkingScanUp, ""});
    s.postgres.push_back({89, "restore per attempt", internal::kRestorePerAttemptUp,
                          internal::kPostgresRestorePerAttemptDown});
    s.sqlite.push_back({89, "restore per attempt", internal::kRestorePerAttemptUp, ""});
    s.postgres.push_back(
        {90, "run list index", internal::kRunListIndexUp, internal::kPostgresRunListIndexDown});
    s.sqlite.push_back({90, "run list index", internal::kRunListIndexUp, ""});
    s.postgres.push_back({91, "run destination index", internal::kRunDestinationIndexUp,
                          internal::kPostgresRunDestinationIndexDown});
    s.sqlite.push_back({91, "run destination index", internal::kRunDestinationIndexUp, ""});
    s.postgres.push_back({92, "scan files index", internal::kScanFilesIndexUp,
                          internal::kPostgresScanFilesIndexDown});
    s.sqlite.push_back({92, "scan files index", internal::kScanFilesIndexUp, ""});
    s.postgres.push_back(
        {93, "task list index", internal::kTaskListIndexUp, internal::kPostgresTaskListIndexDown});
    s.sqlite.push_back({93, "task list index", internal::kTaskListIndexUp, ""});
    s.postgres.push_back(
        {94, "run outcome", internal::kRunOutcomeUp, internal::kPostgresRunOutcomeDown});
    s.sqlite.push_back({94, "run outcome", internal::kRunOutcomeUp, ""});
    s.postgres.push_back({95, "claim walk index", internal::kClaimWalkIndexUp,
                          internal::kPostgresClaimWalkIndexDown});
    s.sqlite.push_back({95, "claim walk index", internal::kClaimWalkIndexUp, ""});
    s.postgres.push_back(
        {96, "run state index", internal::kRunStateIndexUp, internal::kPostgresRunStateIndexDown});
    s.sqlite.push_back({96, "run state index", internal::kRunStateIndexUp, ""});
    s.postgres.push_back({97, "waiting steps index", internal::kWaitingStepsIndexUp,
                          internal::kPostgresWaitingStepsIndexDown});
    s.sqlite.push_back({97, "waiting steps index", internal::kWaitingStepsIndexUp, ""});
    s.postgres.push_back(
        {98, "scan file marks", internal::kPostgresFileMarksUp, internal::kPostgresFileMarksDown});
    s.sqlite.push_back({98, "scan file marks", internal::kSQLiteFileMarksUp, ""});
    s.postgres.push_back(
        {99, "run kept steps", internal::kPostgresRunStepsUp, internal::kPostgresRunStepsDown});
    s.sqlite.push_back({99, "run kept steps", internal::kSQLiteRunStepsUp, ""});
    s.postgres.push_back({100, "begun groups", internal::kPostgresBegunGroupsUp,
                          internal::kPostgresBegunGroupsDown});
    s.sqlite.push_back({100, "begun groups", internal::kSQLiteBegunGroupsUp, ""});
    s.postgres.push_back({101, "run kept step state", internal::kPostgresRunStepStateUp,
                          internal::kPostgresRunStepStateDown});
    s.sqlite.push_back({101, "run kept step state", internal::kSQLiteRunStepStateUp, ""});
    s.postgres.push_back({102, "claim order groups", internal::kPostgresClaimOrderGroupsUp,
                          internal::kPostgresClaimOrderGroupsDown});
    s.sqlite.push_back({102, "claim order groups", internal::kSQLiteClaimOrderGroupsUp, ""});
    s.postgres.push_back(
        {103, "run list order", internal::kRunListOrderUp, internal::kPostgresRunListOrderDown});
    s.sqlite.push_back({103, "run list order", internal::kRunListOrderUp, ""});
    s.postgres.push_back({104, "live steps by worker index", internal::kPostgresLiveByWorkerIndexUp,
                          internal::kPostgresLiveByWorkerIndexDown});
    s.sqlite.push_back(
        {104, "live steps by worker index", internal::kSQLiteLiveByWorkerIndexUp, ""});
    s.postgres.push_back({105, "dependents index", internal::kPostgresDependentsIndexUp,
                          internal::kPostgresDependentsIndexDown});
    s.sqlite.push_back({105, "dependents index", internal::kSQLiteDependentsIndexUp, ""});
    s.postgres.push_back({106, "claim queues", internal::kPostgresClaimQueuesUp,
                          internal::kPostgresClaimQueuesDown});
    s.sqlite.push_back({106, "claim queues", internal::kSQLiteClaimQueuesUp, ""});
    s.postgres.push_back({107, "claim scan queues", internal::kPostgresClaimScanQueuesUp,
                          internal::kPostgresClaimScanQueuesDown});
    s.sqlite.push_back({107, "claim scan queues", internal::kSQLiteClaimScanQueuesUp, ""});
    // Databases record the version they have reached, so a change belongs in a new, higher version
    // in both lists. Editing an old entry would not reach databases already past it.
    return s;
  }();
  return kSets;
}

// The version goes into the text for people and into the payload for code, which can fetch it with
// base::As.
base::Error DirtySchema(int64_t version) {
  return base::Error::WithPayload(
      fmt::format("schema version {} is dirty: an earlier start failed while applying migration "
                  "{}, and that start's log has the reason. See \"A dirty schema\" in "
                  "src/salverin/api/README.md before resetting it",
                  version, version),
      DirtySchemaError{version});
}

base::Status Migrate(const base::Context& ctx, const Database& db, const MigrateOptions& options) {
  auto st = kdb::Migrate(ctx, db.address, SetsOf(options), RunnerOptions(options, 0));
  // Explain comes first and the prefix second, so the message starts with "migrate up: " and still
  // ends with the advice.
  if (!st) return base::Wrap(Explain(st.error(), options), "migrate up");
  return base::Ok();
}

// With n = 54 and a database at 50, this migrates to 53, runs step, then applies 54 and everything
// after it. At 60 the step is skipped. If step fails, the version stays below n and the next call
// runs it again, so step must cope with its own earlier, partial work.
base::Status MigrateAround(const base::Context& ctx, const Database& db, int64_t n,
                           const std::function<base::Status()>& step,
                           const MigrateOptions& options) {
  auto current = kdb::ReadSchemaVersion(ctx, db.address, RunnerOptions(options, 0));
  if (!current) return base::Wrap(current.error(), "schema version");
  // Checked before anything else runs, so that step never works on a schema left half changed by a
  // failed migration.
  if (current->dirty) return DirtySchema(current->version);
  if (current->version < n) {
    // For n = 1 the target would be 0, which means the newest version, and every migration would
    // run before step. There is nothing below version 1 to apply, so the call is left out.
    if (n > 1) {
      auto st = kdb::Migrate(ctx, db.address, SetsOf(options), RunnerOptions(options, n - 1));
      if (!st) return base::Wrapf(Explain(st.error(), options), "migrate to {}", n - 1);
    }
    // The error of step is returned unwrapped, and version n is not applied, so data that n would
    // drop is still there.
    if (auto st = step(); !st) return st;
  }
  // Reached with or without the step, so a database already past n also gets the newer migrations.
  return Migrate(ctx, db, options);
}

}  // namespace salverin::api::db
