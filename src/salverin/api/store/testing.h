// Test support for the coordinator store: one test body, run on both engines against a freshly
// migrated coordinator database.
//
//   class TasksTest : public store::testing::EngineTest {};
//   TEST_P(TasksTest, X) { ... S().tasks->Insert(Ctx(), t) ... }
//   SALVERIN_STORE_ENGINES(TasksTest);
//
// SQLite: a file in a temporary folder. PostgreSQL: a schema of its own on the server named by
// KAVRIN_TEST_PG_URL (skipped when unset), dropped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "database/db/testing.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"

namespace salverin::api::store::testing {

// The moment an RFC 3339 text names.
inline base::Time At(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

class EngineTest : public ::testing::TestWithParam<kavrin::db::Engine> {
 protected:
  void SetUp() override {
    std::string skip;
    tdb_ = kavrin::db::TestDatabase::NewMigrated(
        GetParam(), "coordinator", &skip,
        [this](const std::string& address) -> base::Status {
          auto opened = db::Open(ctx_, address);
          if (!opened) return std::unexpected(opened.error());
          auto st = db::Migrate(ctx_, *opened);
          opened->pool->Close();
          return st;
        },
        /*open_pool=*/false);
    if (!tdb_) {
      if (GetParam() == kavrin::db::Engine::kPostgres && kavrin::db::TestPostgresURL().empty()) {
        GTEST_SKIP() << skip;
      }
      FAIL() << skip;
    }
    auto db = db::Open(ctx_, tdb_->Address());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    Options options;
    options.secret_key_file = KeyFile();
    store_ = New(db_.pool, options);
  }
  void TearDown() override {
    if (db_.pool) db_.pool->Close();
    if (!key_dir_.empty()) std::filesystem::remove_all(key_dir_);
  }

  bool Sqlite() const { return GetParam() == kavrin::db::Engine::kSqlite; }
  const base::Context& Ctx() const { return ctx_; }
  Store& S() { return store_; }
  kavrin::db::Pool& Pool() { return *db_.pool; }
  const db::Database& Database() const { return db_; }
  // A run (with its rule, job, library, scan and file) that steps may belong to.
  void MakeRun(const std::string& run, const std::string& state = "running") {
    const std::string now = "'2024-05-01T10:00:00Z'";
    const std::vector<std::pair<std::string, kavrin::db::Args>> statements = {
        {"INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', 'Films', "
         "'/m', " +
             now + ", " + now + ") ON CONFLICT DO NOTHING",
         {}},
        {"INSERT INTO scans (id, root, created_at, updated_at) VALUES ('S', '/m', " + now + ", " +
             now + ") ON CONFLICT DO NOTHING",
         {}},
        {"INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at) VALUES "
         "($1, 'S', 'L', $1, 1, " +
             now + ", " + now + ")",
         {"file-" + run}},
        {"INSERT INTO workflows (id, name, config_json, created_at, updated_at) VALUES ('W', "
         "'w', '{}', " +
             now + ", " + now + ") ON CONFLICT DO NOTHING",
         {}},
        {"INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W') ON CONFLICT DO NOTHING", {}},
        {"INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state) VALUES ($1, 'J', "
         "$2, '/m/a', 'W', $3)",
         {run, "file-" + run, state}},
    };
    for (const auto& [sql, args] : statements) {
      auto r = Pool().Exec(Ctx(), sql, args);
      ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
    }
  }

  // The secret-key file of the store (in a folder of its own).
  const std::string& KeyFile() {
    if (key_dir_.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "salverin-key-XXXXXX").string();
      if (mkdtemp(tmpl.data()) != nullptr) key_dir_ = tmpl;
      key_file_ = key_dir_ + "/" + kSecretKeyFileName;
    }
    return key_file_;
  }

 private:
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<kavrin::db::TestDatabase> tdb_;
  db::Database db_;
  Store store_;
  std::string key_dir_;
  std::string key_file_;
};

}  // namespace salverin::api::store::testing

// Runs every TEST_P of the suite on SQLite and on PostgreSQL.
#define SALVERIN_STORE_ENGINES(Suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(                                                              \
      Engines, Suite,                                                                    \
      ::testing::Values(::kavrin::db::Engine::kSqlite, ::kavrin::db::Engine::kPostgres), \
      [](const auto& info) { return ::kavrin::db::EngineName(info.param); })
