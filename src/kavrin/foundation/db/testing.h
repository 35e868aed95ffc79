// Test support: a fresh, empty database of either engine for one test.
//
//   class StoreTest : public testing::TestWithParam<db::Engine> {};
//   TEST_P(StoreTest, X) {
//     KAVRIN_OPEN_TEST_DB(tdb, GetParam());   // skips when PostgreSQL is not configured
//     db::Pool& pool = tdb->pool();
//   }
//   INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, testing::Values(db::Engine::kSqlite,
//                                                                db::Engine::kPostgres),
//                            db::EngineName);
//
// SQLite: a file in a new temporary folder, removed afterwards. PostgreSQL: a new schema with a
// unique name on the server named by KAVRIN_TEST_PG_URL, reached through search_path and dropped
// afterwards, so tests run in parallel on one database.
#pragma once

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "kavrin/foundation/db/db.h"
#include "kavrin/foundation/db/open.h"

namespace kavrin::db {

enum class Engine { kSqlite, kPostgres };

inline std::string EngineName(Engine e) { return e == Engine::kSqlite ? "SQLite" : "PostgreSQL"; }
template <typename Info>
std::string EngineName(const Info& info) {
  return EngineName(info.param);
}

// The PostgreSQL server for tests, or "" when none is configured.
inline std::string TestPostgresURL() {
  const char* url = std::getenv("KAVRIN_TEST_PG_URL");
  return url == nullptr ? "" : url;
}

// An address with one more query parameter.
inline std::string WithParam(const std::string& url, const std::string& key,
                             const std::string& value) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + key + "=" + value;
}

class TestDatabase {
 public:
  // A fresh database; null with *skip set to the reason when it cannot be made.
  static std::unique_ptr<TestDatabase> New(Engine engine, std::string* skip,
                                           bool open_pool = true) {
    auto t = std::unique_ptr<TestDatabase>(new TestDatabase());
    t->engine_ = engine;
    if (engine == Engine::kSqlite) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kavrin-db-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) {
        *skip = "cannot make a temporary folder";
        return nullptr;
      }
      t->dir_ = tmpl;
      t->address_ = "sqlite://" + tmpl + "/test.db";
    } else {
      std::string url = TestPostgresURL();
      if (url.empty()) {
        *skip = "KAVRIN_TEST_PG_URL is not set";
        return nullptr;
      }
      std::random_device rd;
      t->schema_ = fmt::format("test_{:08x}{:08x}", rd(), rd());
      t->admin_url_ = url;
      auto admin = OpenPostgres(base::Context::Background(), url);
      if (!admin) {
        *skip = "PostgreSQL unavailable: " + admin.error().Message();
        return nullptr;
      }
      auto r = (*admin)->Exec(base::Context::Background(), "create schema " + t->schema_);
      (*admin)->Close();
      if (!r) {
        *skip = "create schema: " + r.error().Message();
        return nullptr;
      }
      t->address_ = WithParam(url, "search_path", t->schema_);
    }
    if (open_pool) {
      auto p = Open(base::Context::Background(), t->address_);
      if (!p) {
        *skip = "open: " + p.error().Message();
        return nullptr;
      }
      t->pool_ = std::move(*p);
    }
    return t;
  }

  ~TestDatabase() {
    if (pool_) pool_->Close();
    pool_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (!schema_.empty()) {
      if (auto admin = OpenPostgres(base::Context::Background(), admin_url_)) {
        (void)(*admin)->Exec(base::Context::Background(),
                             "drop schema if exists " + schema_ + " cascade");
        (*admin)->Close();
      }
    }
  }

  Engine GetEngine() const { return engine_; }
  Pool& GetPool() { return *pool_; }
  std::shared_ptr<Pool> SharedPool() { return pool_; }
  // The address that opens this database (also for Migrate).
  const std::string& Address() const { return address_; }
  // The temporary folder (SQLite only).
  const std::string& Dir() const { return dir_; }

 private:
  TestDatabase() = default;
  Engine engine_ = Engine::kSqlite;
  std::string address_;
  std::string dir_;
  std::string schema_;
  std::string admin_url_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace kavrin::db

// Declares `var` as a fresh TestDatabase of the engine, or skips the test.
// Skips only when PostgreSQL is not configured; any other failure to open fails the test.
#define KAVRIN_OPEN_TEST_DB(var, engine)                                                        \
  std::string var##_skip;                                                                       \
  auto var = ::kavrin::db::TestDatabase::New((engine), &var##_skip);                            \
  if (!var) {                                                                                   \
    if ((engine) == ::kavrin::db::Engine::kPostgres && ::kavrin::db::TestPostgresURL().empty()) \
      GTEST_SKIP() << var##_skip;                                                               \
    FAIL() << var##_skip;                                                                       \
  }
