/*
 * Tests how the coordinator's database address is chosen, how that database is opened, and how its
 * schema is migrated. The address and folder tests need no server and work from tables of cases or
 * a fresh temporary directory. The migration tests use a small set of migrations handed in through
 * the options, so changes to the real schema leave them alone. One fixture runs on both SQLite and
 * PostgreSQL, while the lock and schema tests need PostgreSQL and skip without it.
 */
#include "salverin/api/db/db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/fs.h"
#include "database/db/testing.h"

namespace salverin::api::db {
namespace {

namespace kdb = kavrin::db;
using kdb::Engine;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// mkdtemp replaces the X characters inside the string it is given, so tmpl holds the real folder
// name afterwards. Callers remove the folder themselves.
std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "salverin-db-XXXXXX").string();
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

// The mask keeps the permission bits alone, so the file type that st_mode also holds does not
// disturb the comparison with values such as 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// One slash or three give an absolute path, two give a relative one. nullopt means the address is
// not SQLite, and that answer is what sends Open to PostgreSQL.
TEST(AddressTest, SQLitePaths) {
  struct Case {
    const char* address;
    std::optional<std::string> path;
  } cases[] = {
      {"sqlite:/data/farm.db", "/data/farm.db"}, {"sqlite:///data/farm.db", "/data/farm.db"},
      {"sqlite://farm.db", "farm.db"},           {"postgres://h/db", std::nullopt},
      {"host=h dbname=farm", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SQLitePath(c.address), c.path) << c.address;
}

// In these addresses %22 is a double quote and %20 a space. The second case decodes to
// "farm",public, is cut at the comma, then loses its quotes. An empty result covers both a missing
// search_path and an address that does not parse.
TEST(AddressTest, SearchPathSchemas) {
  struct Case {
    const char* address;
    const char* schema;
  } cases[] = {
      {"postgres://h/db?search_path=salverin&sslmode=disable", "salverin"},
      {"postgres://h/db?search_path=%22farm%22,public", "farm"},
      {"postgres://h/db?search_path=%20a%20,b,c", "a"},
      {"postgresql://h/db?sslmode=disable", ""},
      {"postgres://h/db", ""},
      {"postgres://h/db?search_path=%zz", ""},  // does not parse
  };
  for (const Case& c : cases) EXPECT_EQ(SearchPathSchema(c.address), c.schema) << c.address;
}

// A SQLite server leads to the coordinator's own file, with or without the moved marker. A
// PostgreSQL server leads to its own database under search_path=salverin, unless a coordinator
// file is there without moved.json beside it. The expected addresses also pin the order of the
// parameters: application_name, search_path, sslmode.
TEST(DatabaseURLTest, ChoosesByServerAddressAndFiles) {
  std::string data = TempDir();
  std::string folder = data + "/salverin";
  struct Case {
    const char* name;
    bool sqlite_file;
    bool moved;
    std::string server;
    std::string want;
  } cases[] = {
      {"sqlite server", false, false, "sqlite:" + data + "/kavrin.db",
       "sqlite:" + folder + "/salverin.db"},
      {"sqlite server, moved marker", false, true, "sqlite:///x/kavrin.db",
       "sqlite:" + folder + "/salverin.db"},
      {"postgres server, no coordinator file", false, false,
       "postgresql://u:p@h:5432/kavrin?sslmode=disable",
       "postgresql://u:p@h:5432/kavrin?search_path=salverin&sslmode=disable"},
      {"postgres server, search_path replaced", false, false,
       "postgres://h/kavrin?search_path=other&application_name=x",
       "postgres://h/kavrin?application_name=x&search_path=salverin"},
      {"postgres server, coordinator file kept", true, false, "postgres://h/kavrin",
       "sqlite:" + folder + "/salverin.db"},
      {"postgres server, coordinator file moved", true, true, "postgres://h/kavrin",
       "postgres://h/kavrin?search_path=salverin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case, because a database file or marker left by the case
    // before would change the choice. The database file is created empty, since its presence is
    // what counts here.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    if (c.sqlite_file) std::ofstream(folder + "/salverin.db") << "";
    if (c.moved) std::ofstream(folder + "/moved.json") << "{}";
    auto got = DatabaseURL(data, c.server);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  std::filesystem::remove_all(data);
}

TEST(DatabaseURLTest, OnlyAMissingFileCountsAsAbsent) {
  // Root passes over permission bits, so for root the closed folder would look like one that
  // merely lacks the file.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  std::string data = TempDir();
  std::string folder = data + "/salverin";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0);
  // With mode 0 on the folder, looking up salverin.db fails for lack of permission, which does not
  // show that the file is missing. Taking the PostgreSQL address then could pass over existing
  // data, so an error is expected. The mode is restored afterwards so that the folder can be
  // removed.
  auto got = DatabaseURL(data, "postgres://h/kavrin");
  ::chmod(folder.c_str(), 0700);
  EXPECT_FALSE(got);
  std::filesystem::remove_all(data);
}

TEST(DatabaseURLTest, AFileInPlaceOfTheFolderStopsTheChoice) {
  std::string data = TempDir();
  // With a plain file named salverin, the lookup of salverin/salverin.db fails because a parent is
  // not a folder. That must come back as an error naming the database file, not as a missing file.
  std::ofstream(data + "/salverin") << "not a folder";
  auto got = DatabaseURL(data, "postgres://h/kavrin");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("salverin.db"), std::string::npos) << got.error().Message();
  std::filesystem::remove_all(data);
}

TEST(OpenTest, SQLiteFilesAreTheOwnersAlone) {
  std::string data = TempDir();
  std::string folder = data + "/salverin";
  std::string path = folder + "/salverin.db";
  // The folder does not exist yet, so Open has to create it, and its mode is checked below.
  auto db = Open(Bg(), "sqlite:" + path);
  ASSERT_TRUE(db) << db.error().Message();
  ASSERT_TRUE(Migrate(Bg(), *db));
  ASSERT_TRUE(db->pool->Exec(Bg(), "INSERT INTO step_limits (name, max_running) VALUES ('x', 1)"));
  // The modes are read while the pool is open, because SQLite normally deletes the -wal file when
  // the last connection closes. The insert above makes sure there has been a write.
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  db->pool->Close();

  // A file left readable by others is narrowed when it is opened again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto again = Open(Bg(), "sqlite:" + path);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ModeOf(path), 0600u);
  again->pool->Close();
  std::filesystem::remove_all(data);
}

// A small set for the runner's order: the legacy column of version 50 is dropped by 54.
kdb::MigrationSets AroundSets() {
  // Version 50 leaves one row with a legacy path for the step to convert. Version 53 is the stop
  // before 54, and 61 alters the table made by 60, which the lock test relies on.
  std::vector<kdb::Migration> set = {
      {50, "baseline",
       "CREATE TABLE hosts (id TEXT PRIMARY KEY, library_paths TEXT NOT NULL DEFAULT '');\n"
       "CREATE TABLE host_paths (host_id TEXT NOT NULL, path TEXT NOT NULL);\n"
       "INSERT INTO hosts (id, library_paths) VALUES ('w1', '/media/films');",
       ""},
      {53, "marker", "CREATE TABLE t53 (id INTEGER);", ""},
      {54, "drop_legacy", "ALTER TABLE hosts DROP COLUMN library_paths;", ""},
      {60, "sixty", "CREATE TABLE t60 (id INTEGER);", ""},
      {61, "top", "ALTER TABLE t60 ADD COLUMN note TEXT;", ""},
  };
  // The same list serves both engines, so its SQL must stay within what SQLite and PostgreSQL both
  // accept.
  return {set, set};
}

// Gives each test a database of its own, opened through Open. options_ points at sets_, so the set
// must live as long as the options are used; both are members for that reason.
class MigrateAroundTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    std::string skip;
    tdb_ = kdb::TestDatabase::New(GetParam(), &skip);
    if (!tdb_) {
      // Only PostgreSQL without a configured address is skipped. Any other failure to get a
      // database fails the test, so a broken setup is not mistaken for a skip.
      if (GetParam() == Engine::kPostgres && kdb::TestPostgresURL().empty()) GTEST_SKIP() << skip;
      FAIL() << skip;
    }
    auto db = Open(Bg(), tdb_->Address());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    options_.sets = &sets_;
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed, when there may be no pool yet.
    if (db_.pool) db_.pool->Close();
  }
  // Brings the test database to exactly this version of the small set.
  void MigrateTo(int64_t version) {
    // The runner is called directly because the coordinator's own Migrate goes to the newest
    // version and offers no target.
    kdb::MigrateOptions o;
    o.sqlite_set = kDialectSet;
    o.target = version;
    auto st = kdb::Migrate(Bg(), db_.address, sets_, o);
    ASSERT_TRUE(st) << st.error().Message();
  }
  int64_t Version() {
    auto v = kdb::ReadSchemaVersion(Bg(), db_.address, {.sqlite_set = kDialectSet});
    EXPECT_TRUE(v) << v.error().Message();
    // No case expects -1, so a failed read also fails the comparison that uses it.
    return v ? v->version : -1;
  }

  kdb::MigrationSets sets_ = AroundSets();
  MigrateOptions options_;
  std::unique_ptr<kdb::TestDatabase> tdb_;
  Database db_;
};

// Starting at 0 or 50, the schema is older than 54: it goes to 53, the step runs, then the rest
// follows up to 61. Starting at 60, the step is skipped and only 61 is applied.
TEST_P(MigrateAroundTest, RunsTheStepBeforeItsVersionOnlyWhenOlder) {
  struct Case {
    int64_t start;  // 0: never migrated
    bool step_runs;
  } cases[] = {{0, true}, {50, true}, {60, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // The fixture has already set up one database, so it is closed and replaced by hand to give
    // each case an unmigrated one.
    TearDown();
    SetUp();
    if (c.start > 0) MigrateTo(c.start);
    int runs = 0;
    int64_t seen_version = -1;
    std::string converted;
    auto st = MigrateAround(
        Bg(), db_, 54,
        [&]() -> base::Status {
          ++runs;
          // The version is read from inside the step, which proves that the migrations stopped at
          // 53 first.
          seen_version = Version();
          // The step still finds the legacy column and converts it.
          auto r = db_.pool->Exec(Bg(),
                                  "INSERT INTO host_paths (host_id, path) SELECT id, "
                                  "library_paths FROM hosts WHERE library_paths <> ''");
          if (!r) return std::unexpected(r.error());
          return base::Ok();
        },
        options_);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(runs, c.step_runs ? 1 : 0);
    if (c.step_runs) {
      EXPECT_EQ(seen_version, 53);
      // Migration 54 has dropped library_paths by now, so the path can only be found here if the
      // step copied it in time.
      ASSERT_TRUE(db_.pool->QueryRow(Bg(), "SELECT path FROM host_paths")->Scan({&converted}));
      EXPECT_EQ(converted, "/media/films");
    }
    EXPECT_EQ(Version(), 61);
    // The column note comes from version 61, so this query works only if the last migration ran
    // too.
    EXPECT_TRUE(db_.pool->Exec(Bg(), "SELECT note FROM t60"));
  }
}

TEST_P(MigrateAroundTest, AFailingStepStopsBeforeItsVersion) {
  MigrateTo(50);
  auto st = MigrateAround(
      Bg(), db_, 54, [] { return base::Status(std::unexpected(base::Error("convert: boom"))); },
      options_);
  ASSERT_FALSE(st);
  // The step's error comes back as it is, without a "migrate" prefix. The version stays at 53,
  // still below 54, so a later call would run the step again.
  EXPECT_EQ(st.error().Message(), "convert: boom");
  EXPECT_EQ(Version(), 53);
}

TEST_P(MigrateAroundTest, ADirtyDatabaseIsRefused) {
  MigrateTo(61);
  // Writes the record that a failed migration would leave. Version 71 is not in the small set, so
  // the refusal has to come from the record alone.
  ASSERT_TRUE(db_.pool->Exec(Bg(), "UPDATE schema_migrations SET version = 71, dirty = true"));
  const std::string want =
      "schema version 71 is dirty: an earlier start failed while applying migration 71, and "
      "that start's log has the reason. See \"A dirty schema\" in src/salverin/api/README.md "
      "before resetting it";
  bool ran = false;
  // MigrateAround finds the dirty mark in its own version check and returns the bare sentence.
  // Migrate learns of it from the runner, so its message has "migrate up: " in front.
  auto around = MigrateAround(
      Bg(), db_, 54,
      [&] {
        ran = true;
        return base::Ok();
      },
      options_);
  ASSERT_FALSE(around);
  EXPECT_EQ(around.error().Message(), want);
  EXPECT_FALSE(ran);
  auto up = Migrate(Bg(), db_, options_);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "migrate up: " + want);
  // The payload must survive the wrapping, so that a caller can get the version without parsing
  // the message.
  const DirtySchemaError* dirty = base::As<DirtySchemaError>(up.error());
  ASSERT_NE(dirty, nullptr);
  EXPECT_EQ(dirty->version, 71);
}

INSTANTIATE_TEST_SUITE_P(Engines, MigrateAroundTest,
                         testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) { return kdb::EngineName(info.param); });

TEST(MigratePgTest, ALockHeldElsewhereGivesTheWaitSentence) {
  std::string skip;
  auto tdb = kdb::TestDatabase::New(Engine::kPostgres, &skip);
  if (!tdb) GTEST_SKIP() << skip;
  auto db = Open(Bg(), tdb->Address());
  ASSERT_TRUE(db) << db.error().Message();
  kdb::MigrationSets sets = AroundSets();
  // Stopping at 60 leaves just version 61 to run, which alters t60. Since 60 is not below 54, the
  // step is skipped and the failure comes from the closing Migrate, hence the "migrate up: "
  // prefix.
  kdb::MigrateOptions to60;
  to60.target = 60;
  ASSERT_TRUE(kdb::Migrate(Bg(), db->address, sets, to60));
  auto holder = db->pool->Begin(Bg());
  ASSERT_TRUE(holder);
  // ACCESS EXCLUSIVE conflicts with every other table lock, and the open transaction holds it. The
  // ALTER TABLE of version 61 therefore waits until the 300 ms run out.
  ASSERT_TRUE((*holder)->Exec(Bg(), "LOCK TABLE t60 IN ACCESS EXCLUSIVE MODE"));
  MigrateOptions options;
  options.sets = &sets;
  options.lock_timeout = std::chrono::milliseconds(300);
  auto st = MigrateAround(
      Bg(), *db, 54, [] { return base::Ok(); }, options);
  ASSERT_FALSE(st);
  const std::string& msg = st.error().Message();
  EXPECT_TRUE(msg.starts_with("migrate up: ")) << msg;
  // PostgreSQL's own error, then the sentence with the configured wait.
  EXPECT_NE(msg.find("canceling statement due to lock timeout"), std::string::npos) << msg;
  EXPECT_TRUE(
      msg.ends_with(": the migration waited 300ms for a lock another connection held, "
                    "most likely the API version still running, and gave up. Stop the "
                    "old version and start again"))
      << msg;
  // Ends the transaction, and with it the table lock, before the pool is closed.
  ASSERT_TRUE((*holder)->Rollback(Bg()));
  db->pool->Close();
}

TEST(OpenPgTest, SearchPathSchemaIsCreatedAndHoldsEveryTable) {
  std::string url = kdb::TestPostgresURL();
  if (url.empty()) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
  std::random_device rd;
  // Mixed case: only a quoted name keeps it, so the quoting is tested too.
  std::string schema = fmt::format("Farm_{:08x}", rd());
  // This connection uses the plain address, so it sees the new schema from outside and can drop it
  // at the end.
  auto admin = kdb::OpenPostgres(Bg(), url);
  ASSERT_TRUE(admin);
  auto address = kdb::WithParam(url, "search_path", "%22" + schema + "%22,public");
  auto db = Open(Bg(), address);
  ASSERT_TRUE(db) << db.error().Message();
  auto st = Migrate(Bg(), *db);
  EXPECT_TRUE(st) << st.error().Message();
  // The name is compared as text in the queries below. Had it been created unquoted, PostgreSQL
  // would have folded Farm_ to farm_ and both counts would be 0.
  int64_t in_schema = 0, migrations_there = 0;
  EXPECT_TRUE((*admin)
                  ->QueryRow(Bg(),
                             "select count(*) from information_schema.tables where table_schema "
                             "= $1",
                             {schema})
                  ->Scan({&in_schema}));
  EXPECT_TRUE((*admin)
                  ->QueryRow(Bg(),
                             "select count(*) from information_schema.tables where table_schema "
                             "= $1 and table_name = 'schema_migrations'",
                             {schema})
                  ->Scan({&migrations_there}));
  EXPECT_EQ(in_schema, 34);  // 33 tables and the migration record
  EXPECT_EQ(migrations_there, 1);
  // Opening again finds the schema and migrates nothing.
  db->pool->Close();
  auto again = Open(Bg(), address);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(Migrate(Bg(), *again));
  again->pool->Close();
  (void)(*admin)->Exec(Bg(), "drop schema \"" + schema + "\" cascade");
  (*admin)->Close();
}

}  // namespace
}  // namespace salverin::api::db
