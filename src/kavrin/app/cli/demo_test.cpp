/*
 * Checks the flag parser against a table of argument lists, and ResetDemo against a migrated
 * SQLite database that the fixture sets up anew for each test. Devices are inserted with plain SQL
 * so that a test can choose their creation time.
 */
#include "kavrin/app/cli/demo.h"

#include <gtest/gtest.h>

#include <chrono>

#include "database/db/testing.h"
#include "kavrin/data/store/migrations.h"

namespace kavrin::cli {
namespace {

using namespace std::chrono_literals;

TEST(DemoResetFlags, Parsing) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    base::Duration keep;
  };
  // No arguments give the default of 168h. A bare "0" is accepted without a unit, "3 days" is not
  // a duration, a flag without its value fails, and "-keep" shows that shortened names are not
  // matched.
  const Case cases[] = {
      {{}, true, 168h},
      {{"--keep-devices", "72h"}, true, 72h},
      {{"-keep-devices=1h30m"}, true, 90min},
      {{"-keep-devices", "0"}, true, 0s},
      {{"-keep-devices", "3 days"}, false, {}},
      {{"-keep-devices"}, false, {}},
      {{"-keep"}, false, {}},
  };
  for (const auto& c : cases) {
    auto f = ParseDemoResetFlags(c.args);
    // Stops the test on a mismatch, so f is not dereferenced below when it holds an error.
    ASSERT_EQ(f.has_value(), c.ok) << ::testing::PrintToString(c.args);
    if (c.ok) {
      EXPECT_EQ(f->keep_devices, c.keep) << ::testing::PrintToString(c.args);
    }
  }
}

class ResetDemoTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use tdb_ without checking
  // it.
  void SetUp() override {
    std::string skip;
    tdb_ = db::TestDatabase::New(db::Engine::kSqlite, &skip);
    ASSERT_TRUE(tdb_) << skip;
    ASSERT_TRUE(db::Migrate(ctx_, tdb_->Address(), store::Migrations()));
  }
  db::Pool& GetPool() { return tdb_->GetPool(); }
  // The assertion returns from this helper only; the calling test carries on after a failed
  // statement, though it is marked as failed.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(ctx_, sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Fatal assertions need a void function, so this one uses EXPECT and returns v even when the
  // query failed. Queries cast to text because the result is scanned into a string.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::string v;
    auto st = GetPool().QueryRow(ctx_, sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }
  // The preferences start out non-empty, so a cleared profile, which reads "{}", can be told from
  // an untouched one.
  std::string AddUser(const std::string& name, const std::string& role) {
    return Scalar(
        "insert into users (name, role, preferences) values ($1, $2, $3) returning id::text",
        {name, role, db::Json{R"({"theme":"dark"})"}});
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<db::TestDatabase> tdb_;
};

TEST_F(ResetDemoTest, ClearsMembersAndPrunesOpenDevices) {
  store::Profiles st(&GetPool());
  store::ProfileState state(&GetPool());
  std::string admin = AddUser("Admin", "admin");
  std::string kid = AddUser("Kid", "member");
  std::string guest = AddUser("Guest", "member");
  // One instant serves for both the inserts and the reset, so the ages are exact: 200h lies beyond
  // the 168h limit and 1h within it.
  base::Time now = base::Now();
  Exec("insert into devices (name, refresh_hash, created_at) values ('old', 'r1', $1)",
       {now - 200h});
  Exec("insert into devices (name, refresh_hash, created_at) values ('new', 'r2', $1)", {now - 1h});
  auto users = st.ListUsers(ctx_);
  ASSERT_TRUE(users);
  auto text = ResetDemo(ctx_, st, state, *users, 168h, now);
  ASSERT_TRUE(text) << text.error().Message();
  // "Home" of the schema is an admin too: two members are cleared.
  EXPECT_EQ(*text,
            "Reset 2 member profile(s) and removed 1 device(s) that joined without approval more "
            "than 168h0m0s ago.\n");
  EXPECT_EQ(Scalar("select preferences::text from users where id = $1", {kid}), "{}");
  EXPECT_EQ(Scalar("select preferences::text from users where id = $1", {guest}), "{}");
  EXPECT_NE(Scalar("select preferences::text from users where id = $1", {admin}), "{}");
  EXPECT_EQ(Scalar("select name from devices"), "new");
}

TEST_F(ResetDemoTest, FailureNamesTheProfileAndLeavesDevices) {
  store::Profiles st(&GetPool());
  store::ProfileState state(&GetPool());
  AddUser("Kid", "member");
  Exec("insert into devices (name, refresh_hash, created_at) values ('old', 'r1', $1)",
       {base::Now() - 200h});
  // Without this table the reset of the member profile fails, which gives the error that the test
  // looks for.
  Exec("drop table ratings");
  auto users = st.ListUsers(ctx_);
  ASSERT_TRUE(users);
  // With keep at 0s the 200-hour-old device would be removed if pruning ran, so the count of 1
  // below proves that the failure stopped the reset before it.
  auto text = ResetDemo(ctx_, st, state, *users, 0s, base::Now());
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Message().starts_with("reset Kid: ")) << text.error().Message();
  EXPECT_EQ(Scalar("select count(*)::text from devices"), "1");
}

}  // namespace
}  // namespace kavrin::cli
