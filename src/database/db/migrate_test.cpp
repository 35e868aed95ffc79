/*
 * Runs the migration runner against real databases, with most cases repeated on SQLite and
 * PostgreSQL through one parameterised fixture. The tests migrate by address with Migrate and then
 * look at the result through the test database's own pool, so they check what was committed and
 * not what the runner reports. TestSets supplies the steps and ReadRecord the stored version. The
 * last two tests need no migration: they cover the parsing of migration file names, and address
 * parsing with backups.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "database/db/open.h"
#include "database/db/testing.h"

namespace kavrin::db {
namespace {

base::Context Bg() { return base::Context::Background(); }

// A small set: the SQLite side starts at a baseline, as the catalogue's does.
MigrationSets TestSets() {
  // Both sides end at version 3 with the same profiles table and seeded row, so most expectations
  // hold for either engine. Only the first version differs: 1 for PostgreSQL, 2 for SQLite.
  MigrationSets s;
  s.postgres = {
      {1, "initial", "create table a (id bigint primary key);", "drop table a;"},
      {2, "profiles",
       "create table profiles (name text primary key, role text not null);\n"
       "insert into profiles (name, role) values ('Home', 'admin');",
       "drop table profiles;"},
      {3, "notes", "alter table profiles add column note text;", ""},
  };
  s.sqlite = {
      {2, "baseline",
       "CREATE TABLE a (id INTEGER PRIMARY KEY);\n"
       "CREATE TABLE profiles (name TEXT PRIMARY KEY, role TEXT NOT NULL);\n"
       "INSERT INTO profiles (name, role) VALUES ('Home', 'admin');",
       ""},
      {3, "notes", "ALTER TABLE profiles ADD COLUMN note TEXT;", ""},
  };
  return s;
}

class MigrateTest : public testing::TestWithParam<Engine> {};

// The row count is kept beside the values because the runner must leave exactly one record, which
// reading a single row would not show.
struct Record {
  int64_t rows = 0;
  int64_t version = 0;
  bool dirty = false;
};

// The checks are EXPECT and not ASSERT because a function that returns a value cannot use ASSERT.
Record ReadRecord(Pool& p) {
  Record r;
  EXPECT_TRUE(p.QueryRow(Bg(), "select count(*) from schema_migrations")->Scan({&r.rows}));
  EXPECT_TRUE(p.QueryRow(Bg(), "select version, dirty from schema_migrations")
                  ->Scan({&r.version, &r.dirty}));
  return r;
}

TEST_P(MigrateTest, FreshDatabaseReachesTheTopOnce) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  ASSERT_TRUE(Migrate(Bg(), t->Address(), TestSets()));
  Record r = ReadRecord(t->GetPool());
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.version, 3);
  EXPECT_FALSE(r.dirty);
  std::string role;
  ASSERT_TRUE(
      t->GetPool().QueryRow(Bg(), "select role from profiles where name = 'Home'")->Scan({&role}));
  EXPECT_EQ(role, "admin");
  // A second run has nothing to do (it would fail on the duplicate seed otherwise).
  auto again = Migrate(Bg(), t->Address(), TestSets());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ReadRecord(t->GetPool()).version, 3);
}

TEST_P(MigrateTest, NewerDatabaseIsLeftAlone) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  ASSERT_TRUE(Migrate(Bg(), t->Address(), TestSets()));
  // 71 is above the highest step of the set, which makes the database look as if a later build had
  // migrated it.
  ASSERT_TRUE(t->GetPool().Exec(Bg(), "update schema_migrations set version = 71"));
  std::vector<std::string> lines;
  base::log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto st = Migrate(Bg(), t->Address(), TestSets());
  // The sink refers to the local lines, so it is removed before the first ASSERT, which could
  // leave the test early and let it dangle.
  base::log::SetSink(nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  // A single line means that the run logged the warning and nothing else.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("the database was migrated by a newer Kavrin; starting on it as it is"),
            std::string::npos);
  EXPECT_NE(lines[0].find("\"database_version\":71"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"build_version\":3"), std::string::npos) << lines[0];
  EXPECT_EQ(ReadRecord(t->GetPool()).version, 71);
}

TEST_P(MigrateTest, FailedStepLeavesThePreviousVersionClean) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  MigrationSets sets = TestSets();
  // A reference into sets, so both the push_back and the later change to the step reach the set
  // given to Migrate.
  auto& set = GetParam() == Engine::kPostgres ? sets.postgres : sets.sqlite;
  // The first statement is valid and the second is not, so the step fails after table b was
  // created. Steps up to 3 have committed by then, which is why 3 is the version expected below.
  set.push_back({4, "broken", "create table b (id integer primary key);\nthis is not sql;", ""});
  auto st = Migrate(Bg(), t->Address(), sets);
  ASSERT_FALSE(st);
  Record r = ReadRecord(t->GetPool());
  EXPECT_EQ(r.rows, 1);
  EXPECT_EQ(r.version, 3);
  EXPECT_FALSE(r.dirty);
  // The step's statements were undone together with its record.
  EXPECT_FALSE(t->GetPool().Exec(Bg(), "select * from b"));
  // Mended, the step runs on the next start.
  set.back().up = "create table b (id integer primary key);";
  auto next = Migrate(Bg(), t->Address(), sets);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(ReadRecord(t->GetPool()).version, 4);
  EXPECT_TRUE(t->GetPool().Exec(Bg(), "select * from b"));
}

TEST_P(MigrateTest, RecordsThatCannotBeMigratedAreRefusedUntouched) {
  struct Case {
    const char* name;
    int64_t version;
    bool dirty;
    std::string want;
  };
  // The older case uses the version just below the first step: 0 for PostgreSQL and 1 for SQLite.
  const int64_t first = GetParam() == Engine::kPostgres ? 1 : 2;
  const std::vector<Case> cases = {
      {"dirty", 3, true, "Dirty database version 3. Fix and force version."},
      {"older than the first step", first - 1, false,
       fmt::format("the database is at schema version {}, older than the oldest version this "
                   "build can upgrade ({}); it was left untouched",
                   first - 1, first)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened inside the loop, so that each case plants its record in its own database.
    KAVRIN_OPEN_TEST_DB(t, GetParam());
    // The runner creates its table only if it does not exist, so it keeps this one and reads the
    // planted record.
    ASSERT_TRUE(t->GetPool().Exec(Bg(),
                                  "create table schema_migrations (version bigint not null primary "
                                  "key, dirty boolean not null)"));
    ASSERT_TRUE(t->GetPool().Exec(Bg(),
                                  "insert into schema_migrations (version, dirty) values ($1, $2)",
                                  {c.version, c.dirty}));
    auto st = Migrate(Bg(), t->Address(), TestSets());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.want);
    Record r = ReadRecord(t->GetPool());
    EXPECT_EQ(r.version, c.version);
    EXPECT_EQ(r.dirty, c.dirty);
    // The profiles table is created by a step, so its absence shows that the refusal came before
    // that step ran.
    EXPECT_FALSE(t->GetPool().Exec(Bg(), "select * from profiles"));
  }
}

TEST_P(MigrateTest, TargetStopsAtItsVersionAndTheRecordReadsBack) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  // A database without a record must read as not migrated, and not as an error about a missing
  // table.
  auto fresh = ReadSchemaVersion(Bg(), t->Address());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(fresh->migrated);
  MigrateOptions to2;
  to2.target = 2;
  // On PostgreSQL this runs steps 1 and 2, on SQLite only the baseline, which is numbered 2.
  ASSERT_TRUE(Migrate(Bg(), t->Address(), TestSets(), to2));
  auto at2 = ReadSchemaVersion(Bg(), t->Address());
  ASSERT_TRUE(at2) << at2.error().Message();
  EXPECT_TRUE(at2->migrated);
  EXPECT_EQ(at2->version, 2);
  // The column of step 3 is not there yet.
  EXPECT_FALSE(t->GetPool().Exec(Bg(), "select note from profiles"));
  // Without a target the run continues from 2 and applies only step 3.
  ASSERT_TRUE(Migrate(Bg(), t->Address(), TestSets(), MigrateOptions{}));
  EXPECT_EQ(ReadRecord(t->GetPool()).version, 3);
  // A dirty record is refused with its version as the error's payload.
  ASSERT_TRUE(t->GetPool().Exec(Bg(), "update schema_migrations set dirty = true"));
  // No step is left to run at version 3, yet the call must fail: the dirty flag is checked before
  // the loop over the steps.
  auto st = Migrate(Bg(), t->Address(), TestSets(), MigrateOptions{});
  ASSERT_FALSE(st);
  const DirtyVersion* dirty = base::As<DirtyVersion>(st.error());
  ASSERT_NE(dirty, nullptr);
  EXPECT_EQ(dirty->version, 3);
}

// The engine name becomes the suffix of each test name, so a failure shows which database it
// belongs to.
INSTANTIATE_TEST_SUITE_P(Engines, MigrateTest, testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) { return EngineName(info.param); });

TEST(MigratePgTest, ConcurrentMigratorsBothSucceed) {
  KAVRIN_OPEN_TEST_DB(t, Engine::kPostgres);
  MigrationSets sets = TestSets();
  // The sleep keeps the first migrator in step 1, holding the advisory lock, long enough for the
  // other to find it taken. The one that waited must then read version 3 and do nothing; creating
  // table a again would fail.
  sets.postgres[0].up += "select pg_sleep(0.3);";
  base::Status a, b;
  std::thread ta([&] { a = Migrate(Bg(), t->Address(), sets); });
  std::thread tb([&] { b = Migrate(Bg(), t->Address(), sets); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(b) << b.error().Message();
  EXPECT_EQ(ReadRecord(t->GetPool()).version, 3);
}

TEST(MigratePgTest, LockTimeoutEndsAStepThatWaitsForALock) {
  KAVRIN_OPEN_TEST_DB(t, Engine::kPostgres);
  MigrationSets sets = TestSets();
  MigrateOptions to2;
  to2.target = 2;
  ASSERT_TRUE(Migrate(Bg(), t->Address(), sets, to2));
  auto holder = t->GetPool().Begin(Bg());
  ASSERT_TRUE(holder);
  // Step 3 alters profiles, so it has to wait for this lock, which the open transaction keeps
  // until its rollback.
  ASSERT_TRUE((*holder)->Exec(Bg(), "lock table profiles in access exclusive mode"));
  MigrateOptions bounded;
  // Far shorter than the time the holder keeps its lock, so the server ends the waiting statement
  // and the step is rolled back to version 2.
  bounded.lock_timeout = std::chrono::milliseconds(200);
  auto st = Migrate(Bg(), t->Address(), sets, bounded);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("lock timeout"), std::string::npos) << st.error().Message();
  ASSERT_TRUE((*holder)->Rollback(Bg()));
  EXPECT_EQ(ReadRecord(t->GetPool()).version, 2);
}

TEST(MigrateFilesTest, NamesGiveVersionsAndSteps) {
  // The files are given out of order and with one down file, to show that the result is sorted and
  // that both directions join one entry.
  auto set = MigrationsFromFiles(
      {{"2_profiles.up.sql", "up2"}, {"1_initial.down.sql", "down1"}, {"1_initial.up.sql", "up1"}});
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ((*set)[0].version, 1);
  EXPECT_EQ((*set)[0].name, "initial");
  EXPECT_EQ((*set)[0].down, "down1");
  EXPECT_EQ((*set)[1].up, "up2");
  // The first name has no number before the underscore, the second no .up or .down part.
  EXPECT_FALSE(MigrationsFromFiles({{"x_initial.up.sql", ""}}));
  EXPECT_FALSE(MigrationsFromFiles({{"1_initial.sql", ""}}));
}

TEST(OpenTest, AddressesAndBackup) {
  EXPECT_EQ(SQLitePath("sqlite:///data/kavrin.db"),
            std::make_pair(std::string("/data/kavrin.db"), true));
  EXPECT_EQ(SQLitePath("sqlite:rel/k.db"), std::make_pair(std::string("rel/k.db"), true));
  EXPECT_EQ(SQLitePath("postgres://h/db"), std::make_pair(std::string("postgres://h/db"), false));

  KAVRIN_OPEN_TEST_DB(t, Engine::kSqlite);
  ASSERT_TRUE(t->GetPool().Exec(Bg(), "create table m (v text)"));
  ASSERT_TRUE(t->GetPool().Exec(Bg(), "insert into m (v) values ('kept')"));
  std::string dest = t->Dir() + "/backup.db";
  auto made = Backup(Bg(), t->Address(), dest);
  ASSERT_TRUE(made) << made.error().Message();
  // The bool tells whether a backup was made, apart from errors: for a PostgreSQL address below,
  // the call succeeds with false.
  EXPECT_TRUE(*made);
  // A second backup replaces the first.
  made = Backup(Bg(), t->Address(), dest);
  ASSERT_TRUE(made) << made.error().Message();
  // Opening the copy and reading the row back shows that it is a usable database and not just a
  // file that exists.
  auto copy = Open(Bg(), "sqlite://" + dest);
  ASSERT_TRUE(copy);
  std::string v;
  ASSERT_TRUE((*copy)->QueryRow(Bg(), "select v from m")->Scan({&v}));
  EXPECT_EQ(v, "kept");
  (*copy)->Close();
  // Not SQLite: nothing made, destination untouched.
  auto pg = Backup(Bg(), "postgres://h/db", dest);
  ASSERT_TRUE(pg);
  EXPECT_FALSE(*pg);
  EXPECT_TRUE(std::filesystem::exists(dest));
  // A failed backup leaves the earlier one in place.
  auto bad = Backup(Bg(), "sqlite://" + t->Dir() + "/missing/none.db", dest);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(std::filesystem::exists(dest));
}

}  // namespace
}  // namespace kavrin::db
