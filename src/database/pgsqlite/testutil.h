// Test helpers: a temporary folder with a database handle.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::pgsqlite::testing {

// Two random draws go into the name so that test runs sharing the system temp folder do not
// collide; the caller must delete the folder.
inline std::filesystem::path TempDir() {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("pgsqlite-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  // Replaces the mode, so group and others lose access.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    auto h = Named("test").Open((dir_ / "test.db").string());
    // On failure this leaves SetUp with db_ null; gtest skips the test body but still runs
    // TearDown, hence its null check.
    ASSERT_TRUE(h) << h.error().Message();
    db_ = std::move(*h);
  }
  void TearDown() override {
    if (db_) db_->Close();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The single value of a one-row, one-column query, or the error text.
  db::Value One(const std::string& sql, std::vector<db::Value> args = {}) {
    auto r = db_->Query(base::Context::Background(), sql, args);
    if (!r) {
      // Stays set after a later successful query.
      last_error_ = r.error().Message();
      return db::Value("ERROR: " + last_error_);
    }
    // Two or more rows also give "NO ROW", while extra columns are ignored.
    if (r->rows.size() != 1 || r->rows[0].empty()) return db::Value("NO ROW");
    return r->rows[0][0];
  }
  std::filesystem::path dir_;
  std::unique_ptr<Handle> db_;
  std::string last_error_;
};

}  // namespace kavrin::pgsqlite::testing
