// Test support for the catalogue store: one test body, run on both engines against a freshly
// migrated catalogue.
//
//   class FilesTest : public store::testing::EngineTest {};
//   TEST_P(FilesTest, X) {
//     Files files(&GetPool());  // or Repo<Files>()
//     ...
//   }
//   KAVRIN_STORE_ENGINES(FilesTest);
//
// SQLite: a file in a temporary folder. PostgreSQL: a schema of its own on the server named by
// KAVRIN_TEST_PG_URL (skipped when unset), dropped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "database/db/open.h"
#include "database/db/testing.h"
#include "kavrin/data/store/artifacts.h"
#include "kavrin/data/store/browse.h"
#include "kavrin/data/store/derived.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/local_meta.h"
#include "kavrin/data/store/lookups.h"
#include "kavrin/data/store/match_features.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/play_sessions.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/progress.h"
#include "kavrin/data/store/projection.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/data/store/trash.h"
#include "kavrin/data/store/viewing.h"

namespace kavrin::store::testing {

// Every repository over one database, for tests that seed and read what the code under test
// wrote; the code under test takes only the repositories it uses.
struct Repos {
  explicit Repos(DB* db)
      : files(db),
        libraries(db),
        titles(db),
        progress(db),
        viewing(db),
        local_metadata(db),
        lookups(db),
        play_sessions(db),
        trash(db),
        projection(db),
        profiles(db),
        profile_state(db),
        features(db),
        browsing(db),
        derived(db),
        media_records(db),
        artifacts(db),
        settings(db) {}

  // Gives profiles and settings one key read from (or created in) the file.
  void SetSecretKeyFile(std::string path) {
    auto key = std::make_shared<SecretKey>(std::move(path));
    profiles = Profiles(&files.Db(), key);
    settings = Settings(&files.Db(), key);
  }

  Files files;
  Libraries libraries;
  Titles titles;
  Progress progress;
  Viewing viewing;
  LocalMetadata local_metadata;
  Lookups lookups;
  PlaySessions play_sessions;
  Trash trash;
  Projection projection;
  Profiles profiles;
  ProfileState profile_state;
  Features features;
  Browsing browsing;
  Derived derived;
  MediaRecords media_records;
  Artifacts artifacts;
  Settings settings;
};

class EngineTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    std::string skip;
    tdb_ = db::TestDatabase::NewMigrated(
        GetParam(), "catalogue", &skip,
        [this](const std::string& address) { return db::Migrate(ctx_, address, Migrations()); });
    if (!tdb_) {
      if (GetParam() == db::Engine::kPostgres && db::TestPostgresURL().empty()) {
        GTEST_SKIP() << skip;
      }
      FAIL() << skip;
    }
  }

  db::Engine GetEngine() const { return GetParam(); }
  bool Sqlite() const { return GetParam() == db::Engine::kSqlite; }
  db::Pool& GetPool() { return tdb_->GetPool(); }
  db::TestDatabase& Database() { return *tdb_; }
  const base::Context& Ctx() const { return ctx_; }
  // The repository R (Files, Titles, ...) over the test database.
  template <typename R>
  R Repo() {
    return R(&GetPool());
  }

 private:
  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<db::TestDatabase> tdb_;
};

}  // namespace kavrin::store::testing

// Runs every TEST_P of the suite on SQLite and on PostgreSQL.
#define KAVRIN_STORE_ENGINES(Suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(                                                              \
      Engines, Suite,                                                                    \
      ::testing::Values(::kavrin::db::Engine::kSqlite, ::kavrin::db::Engine::kPostgres), \
      [](const auto& info) { return ::kavrin::db::EngineName(info.param); })
