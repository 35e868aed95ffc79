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

#include "base/context.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/foundation/db/open.h"
#include "kavrin/foundation/db/testing.h"

namespace kavrin::store::testing {

class EngineTest : public ::testing::TestWithParam<db::Engine> {
 protected:
  void SetUp() override {
    std::string skip;
    tdb_ = db::TestDatabase::New(GetParam(), &skip);
    if (!tdb_) {
      if (GetParam() == db::Engine::kPostgres && db::TestPostgresURL().empty()) {
        GTEST_SKIP() << skip;
      }
      FAIL() << skip;
    }
    auto st = db::Migrate(ctx_, tdb_->Address(), Migrations());
    ASSERT_TRUE(st) << "migrate: " << st.error().Message();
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
