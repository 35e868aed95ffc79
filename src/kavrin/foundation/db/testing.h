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
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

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
    if (open_pool && !t->OpenPool(skip)) return nullptr;
    return t;
  }

  // A fresh database brought to the newest version by migrate (called with the address of the
  // database to migrate). On SQLite the steps run once per test program and set: the first test
  // to need them migrates a template file in the temporary folder, and every test copies it, so
  // that a test pays for a file copy rather than for every step. The template is made again when
  // the program is newer than it. migrate then runs on the copy, where it finds nothing to do.
  static std::unique_ptr<TestDatabase> NewMigrated(
      Engine engine, std::string_view set, std::string* skip,
      const std::function<base::Status(const std::string&)>& migrate, bool open_pool = true) {
    auto t = New(engine, skip, /*open_pool=*/false);
    if (!t) return nullptr;
    if (engine == Engine::kSqlite) {
      if (auto st = t->CopyTemplate(set, migrate); !st) {
        *skip = "migrate: " + st.error().Message();
        return nullptr;
      }
    }
    if (auto st = migrate(t->address_); !st) {
      *skip = "migrate: " + st.error().Message();
      return nullptr;
    }
    if (open_pool && !t->OpenPool(skip)) return nullptr;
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

  bool OpenPool(std::string* skip) {
    auto p = Open(base::Context::Background(), address_);
    if (!p) {
      *skip = "open: " + p.error().Message();
      return false;
    }
    pool_ = std::move(*p);
    return true;
  }

  base::Status CopyTemplate(std::string_view set,
                            const std::function<base::Status(const std::string&)>& migrate) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Ok();            // no program to key the template by: migrate in place
    uint64_t h = 1469598103934665603ull;  // FNV-1a over the program and the set's name
    for (char c : exe.string() + '\n' + std::string(set)) {
      h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    fs::path dir = fs::temp_directory_path() / fmt::format("kavrin-test-templates-{}", getuid());
    fs::create_directories(dir, ec);
    fs::path file = dir / fmt::format("{:016x}.db", h);
    auto built = fs::last_write_time(exe, ec);
    auto made = fs::last_write_time(file, ec);
    if (ec || made < built) {
      // Built beside the template and renamed over it: a test never copies half a template.
      fs::path part = dir / fmt::format("{:016x}.{}.part", h, getpid());
      fs::remove(part, ec);
      auto st = migrate("sqlite://" + part.string());
      if (!st) {
        fs::remove(part, ec);
        return st;
      }
      fs::rename(part, file, ec);
      if (ec) return base::Errorf("template: {}", ec.message());
    }
    fs::copy_file(file, dir_ + "/test.db", fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Errorf("template: {}", ec.message());
    return base::Ok();
  }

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
