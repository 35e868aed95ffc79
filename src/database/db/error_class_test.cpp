// Failures that callers tell apart by their class carry PostgreSQL's SQLSTATE on both engines.
#include <gtest/gtest.h>

#include <string>

#include "database/db/db.h"
#include "database/db/testing.h"

namespace kavrin::db {
namespace {

// The parameter is the engine, so the test body runs once on SQLite and once on PostgreSQL with
// the same expected codes.
class ErrorClassTest : public testing::TestWithParam<Engine> {};

TEST_P(ErrorClassTest, SameClassOnBothEngines) {
  KAVRIN_OPEN_TEST_DB(tdb, GetParam());
  Pool& pool = tdb->GetPool();
  auto ctx = base::Context::Background();
  ASSERT_TRUE(pool.Exec(ctx, "create table t (at timestamptz, name text)"));
  // The last three cases read this row. Its text is a\b: it starts with the pattern's first letter
  // and goes on, so matching gets past that letter to the escape that ends the pattern.
  ASSERT_TRUE(pool.Exec(ctx, "insert into t (at, name) values (now(), 'a\\b')"));
  struct Case {
    const char* sql;
    Args args;
    const char* code;
  };
  // Each class is tried twice, with the bad text written in the SQL and passed as $1.
  const Case cases[] = {
      {"select now() at time zone 'Nowhere/City'", {}, "22023"},
      {"select at at time zone $1 from t", {"Mars/Olympus"}, "22023"},
      {"select name from t where name like 'a\\'", {}, "22025"},
      {"select name from t where name ilike $1", {"A\\"}, "22025"},
  };
  for (const Case& c : cases) {
    std::string got;
    // QueryRow returns no error itself; a failed statement shows up in Scan.
    auto st = pool.QueryRow(ctx, c.sql, c.args)->Scan({&got});
    ASSERT_FALSE(st) << c.sql << " answered " << got;
    const DatabaseError* e = AsDatabaseError(st.error());
    ASSERT_NE(e, nullptr) << c.sql << ": " << st.error().Message();
    EXPECT_EQ(e->code, c.code) << c.sql << ": " << st.error().Message();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, ErrorClassTest,
                         testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) { return EngineName(info.param); });

}  // namespace
}  // namespace kavrin::db
