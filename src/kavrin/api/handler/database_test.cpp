// The database administration routes over loopback: a real SQLite database moved into a fresh
// PostgreSQL schema by the server's mover, with the built-in coordinator's database as the
// start-up hands it over (a stand-in of the interface here, its own move being tested with the
// coordinator).
#include <gtest/gtest.h>

#include <filesystem>

#include "database/db/lite.h"
#include "database/db/mover.h"
#include "kavrin/api/handler/hub_testing.h"

namespace kavrin::handler {
namespace {

using hubtest::HubTest;
using hubtest::Reply;
using namespace std::chrono_literals;

// Stands in for the coordinator's database. It reports SQLite until a Follow succeeds and records
// each URL it is given. The mutex guards the fields that the request handlers and the test body
// both use, and is mutable because Database() is const.
class FakeFarmDatabase : public BuiltinDatabase {
 public:
  base::Result<std::pair<std::string, std::string>> Database() const override {
    std::lock_guard l(mu);
    return std::make_pair(kind, std::string("/data/salverin/salverin.db"));
  }
  base::Result<std::vector<db::CopiedTable>> Follow(const base::Context&,
                                                    const std::string& url) override {
    std::lock_guard l(mu);
    followed.push_back(url);
    // A refusal is returned after the URL is recorded but before kind changes, so the coordinator
    // stays followable and the call can be repeated.
    if (!refusal.empty()) return db::MoveError(refusal);
    kind = "postgres";
    // Fixed counts with no real copy behind them; a test below looks for the 5 of "tasks" in the
    // answer.
    return std::vector<db::CopiedTable>{{"clients", 2}, {"tasks", 5}};
  }
  mutable std::mutex mu;
  std::string kind = "sqlite";
  std::string refusal;
  std::vector<std::string> followed;
};

// The same notes table in both dialects, so that rows copied from SQLite find a matching table in
// PostgreSQL.
db::MigrationSets Sets() {
  auto pg = db::MigrationsFromFiles(
      {{"1_notes.up.sql", "CREATE TABLE notes (id BIGSERIAL PRIMARY KEY, body TEXT NOT NULL)"}});
  auto lite = db::MigrationsFromFiles(
      {{"1_notes.up.sql",
        "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, body TEXT NOT NULL)"}});
  EXPECT_TRUE(pg && lite);
  return {.postgres = *pg, .sqlite = *lite};
}

// A hub whose server runs on an SQLite file of its own with two notes, and an empty PostgreSQL
// schema to move into.
class DatabaseRoutesTest : public HubTest {
 protected:
  // Builds the whole setup in order: target schema, migrated SQLite file, pool with two rows,
  // mover, then the routes. The farm flag decides whether there is a built-in coordinator, the
  // restart flag whether the server can restart itself.
  void Open(bool farm, bool restart) {
    std::string skip;
    target_ = db::TestDatabase::New(db::Engine::kPostgres, &skip);
    // GTEST_SKIP returns from Open alone, and a skip is no fatal failure, so each test also checks
    // IsSkipped() before it goes on.
    if (!target_) GTEST_SKIP() << skip;
    file_ = (key_dir_ / "kavrin.db").string();
    url_db_ = "sqlite:" + file_;
    ASSERT_TRUE(db::Migrate(Ctx(), url_db_, Sets()));
    auto lite = db::Open(Ctx(), url_db_);
    ASSERT_TRUE(lite) << lite.error().Message();
    pool_ = db::Switch::New(*lite);
    ASSERT_TRUE(pool_->Exec(Ctx(), "INSERT INTO notes (body) VALUES ('a'), ('b')"));
    // The mover shares the fixture's pool. Its save callback accepts the new address without
    // keeping it anywhere.
    mover_ = std::make_shared<db::Mover>(
        db::MoverOptions{.pool = pool_,
                         .url = url_db_,
                         .save = [](const std::string&) { return base::Ok(); },
                         .migrations = Sets()});
    // Left unset, these two members are what the handlers test for: no salverin means nothing
    // follows, no restart means the follow is declined.
    if (farm) control_.salverin = farm_;
    if (restart) control_.restart = [this] { ++restarts_; };
    AdminDeps admin = Admin();
    admin.control = &control_;
    admin.mover = mover_;
    Serve({AdminRoutes(std::move(admin))}, false);
  }
  // The base class is torn down before the pool is closed. The pool is null when Open skipped
  // before reaching it.
  void TearDown() override {
    HubTest::TearDown();
    if (pool_) pool_->Close();
  }
  // A null body is sent as an empty one, which suits the "salverin" route, as its handler reads no
  // body.
  Reply Post(const std::string& path, const nlohmann::json& body = nullptr) {
    return Do("POST", "/kavrin/v1/settings/database/" + path, body.is_null() ? "" : body.dump());
  }
  nlohmann::json Environment() { return Do("GET", "/kavrin/v1/settings").Json()["environment"]; }

  std::unique_ptr<db::TestDatabase> target_;
  std::string file_, url_db_;
  std::shared_ptr<db::Switch> pool_;
  std::shared_ptr<db::Mover> mover_;
  std::shared_ptr<FakeFarmDatabase> farm_ = std::make_shared<FakeFarmDatabase>();
  ServerControl control_;
  // Atomic because the restart callback raises it while the test body polls it.
  std::atomic<int> restarts_{0};
};

TEST_P(DatabaseRoutesTest, BadBodiesAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(Open(true, true));
  if (IsSkipped()) return;
  // Five bodies on two paths make ten requests. Both handlers decode the body through the same
  // helper, so the status and the text are the same in all of them.
  for (const char* body : {"", "{}", R"({"url":""})", "not json", R"({"url":7})"}) {
    for (const char* path : {"check", "move"}) {
      Reply r = Do("POST", std::string("/kavrin/v1/settings/database/") + path, body);
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(r.body, "url is required\n");
    }
  }
  // A url that is present but of another scheme passes the decoding and is turned down by the
  // check itself, hence 422 and not 400.
  Reply other = Post("check", {{"url", "mysql://h/db"}});
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.Json()["error"]["message"], "enter a postgres:// connection URL");
  Reply fresh = Post("check", {{"url", target_->Address()}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(fresh.Json()["fresh"], true);
  // The coordinator cannot follow a server that is still on SQLite.
  Reply alone = Post("salverin");
  EXPECT_EQ(alone.status, 422);
  EXPECT_EQ(alone.Json()["error"]["message"], "Salverin's data is already where it should be");
  // Neither the refused requests nor the successful check moved anything: the server still reports
  // its SQLite file and may still be moved.
  auto env = Environment();
  EXPECT_EQ(env["database_kind"], "sqlite");
  EXPECT_EQ(env["database"], file_);
  EXPECT_EQ(env["database_movable"], true);
  EXPECT_EQ(env["salverin_database"]["followable"], false);
}

// With no coordinator FollowSalverin returns nothing, so the answer has no "salverin" key and the
// restart callback stays unused although it is set.
TEST_P(DatabaseRoutesTest, MoveWithoutABuiltInCoordinatorKeepsRunning) {
  ASSERT_NO_FATAL_FAILURE(Open(false, true));
  if (IsSkipped()) return;
  Reply r = Post("move", {{"url", target_->Address()}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["restarting"], false);
  EXPECT_FALSE(j.contains("salverin"));
  EXPECT_EQ(j["database"]["kind"], "postgres");
  EXPECT_EQ(j["database"]["movable"], false);
  EXPECT_EQ(j["tables"], nlohmann::json::parse(R"([{"name":"notes","rows":2}])"));
  EXPECT_EQ(restarts_, 0);
  auto env = Environment();
  EXPECT_EQ(env["database_kind"], "postgres");
  EXPECT_FALSE(env.contains("salverin_database"));
  // The first move left "movable" false, so a second one is refused even with the same address.
  Reply again = Post("move", {{"url", target_->Address()}});
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.Json()["error"]["message"], "this server's database can't be moved from here");
}

TEST_P(DatabaseRoutesTest, TheCoordinatorFollowsAndTheServerRestarts) {
  ASSERT_NO_FATAL_FAILURE(Open(true, true));
  if (IsSkipped()) return;
  Reply r = Post("move", {{"url", target_->Address()}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["restarting"], true);
  EXPECT_EQ(j["salverin"]["moved"], true);
  // Index 1 is "tasks" in the fake's list of two tables, with 5 rows.
  EXPECT_EQ(j["salverin"]["tables"][1]["rows"], 5);
  EXPECT_EQ(farm_->followed, std::vector<std::string>{target_->Address()});
  // The answer is written before the restart is requested, so the counter may still be 0 here. The
  // loop waits at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && restarts_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(restarts_, 1);
}

// Walks through the recovery: the move succeeds, the follow is refused twice, the refusal is
// lifted, and the separate route then completes the follow and restarts.
TEST_P(DatabaseRoutesTest, AFailedFollowLeavesTheServerMovedAndCanBeRepeated) {
  ASSERT_NO_FATAL_FAILURE(Open(true, true));
  if (IsSkipped()) return;
  farm_->refusal = "Salverin is busy; try again in a moment";
  Reply r = Post("move", {{"url", target_->Address()}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["restarting"], false);
  EXPECT_EQ(j["database"]["kind"], "postgres");
  EXPECT_EQ(j["salverin"],
            nlohmann::json::parse(
                R"({"moved":false,"error":"Salverin is busy; try again in a moment"})"));
  // The server is on PostgreSQL and the fake still on SQLite, which is exactly the state that
  // counts as followable.
  EXPECT_EQ(Environment()["salverin_database"]["followable"], true);
  Reply busy = Post("salverin");
  EXPECT_EQ(busy.status, 422);
  EXPECT_EQ(busy.Json()["error"]["message"], "Salverin is busy; try again in a moment");
  {
    // The block ends the lock before the next request, whose handler takes the same mutex in
    // Database() and would otherwise wait on it.
    std::lock_guard l(farm_->mu);
    farm_->refusal.clear();
  }
  Reply follow = Post("salverin");
  ASSERT_EQ(follow.status, 200) << follow.body;
  EXPECT_EQ(follow.Json()["restarting"], true);
  EXPECT_EQ(follow.Json()["salverin"]["moved"], true);
  for (int i = 0; i < 500 && restarts_ == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(restarts_, 1);
  // The fake's kind is now "postgres", so a further call finds nothing left to follow.
  Reply done = Post("salverin");
  EXPECT_EQ(done.Json()["error"]["message"], "Salverin's data is already where it should be");
}

// Without a restart callback the follow is declined before the coordinator is asked, so the fake
// records no URL, while the server's own move still answers 200.
TEST_P(DatabaseRoutesTest, AServerThatCannotRestartLeavesTheCoordinatorBehind) {
  ASSERT_NO_FATAL_FAILURE(Open(true, false));
  if (IsSkipped()) return;
  Reply r = Post("move", {{"url", target_->Address()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["salverin"]["moved"], false);
  EXPECT_EQ(r.Json()["salverin"]["error"],
            "this server can't restart itself, which Salverin needs after its data moves");
  EXPECT_TRUE(farm_->followed.empty());
}

// The hub's own database is SQLite's; the server's moved database is its own.
INSTANTIATE_TEST_SUITE_P(SQLite, DatabaseRoutesTest, ::testing::Values(db::Engine::kSqlite),
                         [](const auto& info) { return db::EngineName(info.param); });

}  // namespace
}  // namespace kavrin::handler
