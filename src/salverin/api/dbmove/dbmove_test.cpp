// The database routes over a real SQLite coordinator database, moved into a fresh schema of the
// test PostgreSQL server.
#include "salverin/api/dbmove/dbmove.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>

#include "database/db/open.h"
#include "database/db/testing.h"
#include "salverin/api/db/db.h"
#include "salverin/api/handler/testing.h"
#include "salverin/api/identity/join.h"

namespace salverin::api::dbmove {
namespace {

using handler::testing::Reply;
using nlohmann::json;
using namespace std::chrono_literals;

class DatabaseRoutesTest : public handler::testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    pg_ = kavrin::db::TestPostgresURL();
    if (!pg_.empty()) {
      std::random_device rd;
      schema_ = "move_" + std::to_string(rd()) + std::to_string(rd());
      target_ = pg_ + (pg_.find('?') == std::string::npos ? "?" : "&") + "search_path=" + schema_;
    }
    Options o;
    o.url = Database().address;
    o.pool = Database().pool;
    o.gate = gate_;
    o.pause = pause_;
    o.save = [this](const std::string& url) {
      saved_ = url;
      return base::Ok();
    };
    o.moved = [this] { ++moved_; };
    handler::Services svc;
    svc.credentials = creds_;
    svc.database = std::make_shared<Mover>(o);
    svc.database_gate = gate_;
    Serve(std::move(svc));
  }

  void TearDown() override {
    if (!schema_.empty()) {
      if (auto p = kavrin::db::Open(Ctx(), pg_)) {
        (void)(*p)->Exec(Ctx(), "DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
        (*p)->Close();
      }
    }
    RoutesTest::TearDown();
  }

  std::string Key(const std::string& role, bool once = false) {
    auto k = creds_->NewJoinKey(Ctx(), role, role == "worker" ? "" : role + "-key", "test", once);
    EXPECT_TRUE(k) << k.error().Message();
    return k ? k->token : "";
  }

  Reply Do(const std::string& method, const std::string& target, const json& body,
           const std::string& as) {
    return Send(method, target, body.is_null() ? "" : body.dump(), as);
  }

  std::string pg_, schema_, target_, saved_;
  int moved_ = 0;
  std::shared_ptr<db::Gate> gate_ = std::make_shared<db::Gate>();
  std::shared_ptr<upkeep::Pause> pause_ = std::make_shared<upkeep::Pause>();
};

TEST_P(DatabaseRoutesTest, Status) {
  Reply r = Do("GET", "/database", nullptr, "admin");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), json({{"kind", "sqlite"},
                            {"location", *db::SQLitePath(Database().address)},
                            {"movable", true}}));
  EXPECT_EQ(Do("GET", "/database", nullptr, "anonymous").status, 401);

  Options hosted;
  hosted.url = Database().address;
  hosted.hosted = true;
  handler::DatabaseStatus s = Mover(hosted).Status();
  EXPECT_FALSE(s.movable);
  EXPECT_EQ(s.reason, "hosted");
  auto refused = Mover(hosted).Move(Ctx(), "postgres://x/y", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "this server's database can't be moved from here");

  EXPECT_EQ(Location("postgres://u:secret@db.lan:5432/farm?sslmode=disable"), "db.lan:5432/farm");
  EXPECT_EQ(Location("postgres:///farm"), "configured");
}

TEST_P(DatabaseRoutesTest, WhoMayCheck) {
  const std::string admin_key = Key("admin");
  const std::string url = target_.empty() ? "postgres://127.0.0.1:1/none" : target_;
  struct Case {
    std::string name;
    std::string as;
    json body;
    int status;
    std::string code, message;
  };
  // Only an admin certificate passes: an admin join key in the body stands in for nothing.
  const std::vector<Case> cases = {
      {"no credentials",
       "anonymous",
       {{"url", url}},
       401,
       "UNAUTHENTICATED",
       "this needs a Salverin admin certificate"},
      {"an admin key without a certificate",
       "anonymous",
       {{"url", url}, {"admin_key", admin_key}},
       401,
       "UNAUTHENTICATED",
       "this needs a Salverin admin certificate"},
      {"a client token with an admin key",
       "client kavrin",
       {{"url", url}, {"admin_key", admin_key}},
       403,
       "FORBIDDEN",
       "this needs a Salverin admin certificate, not a client one"},
      {"a worker token",
       "w1",
       {{"url", url}},
       403,
       "FORBIDDEN",
       "this needs a Salverin admin certificate, not a worker one"},
      {"an empty url", "admin", {{"url", " "}}, 400, "INVALID_REQUEST", "url is required"},
      {"not an object", "admin", json::array(), 400, "INVALID_REQUEST", "invalid JSON body"},
      {"another database",
       "admin",
       {{"url", "mysql://db/farm"}},
       422,
       "DATABASE_MOVE_REFUSED",
       "enter a postgres:// connection URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Do("POST", "/database/check", c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Message(), c.message);
  }
  Reply unreachable =
      Do("POST", "/database/check", {{"url", "postgres://127.0.0.1:1/none"}}, "admin");
  EXPECT_EQ(unreachable.status, 422) << unreachable.body;
  EXPECT_TRUE(unreachable.Message().starts_with("couldn't connect: ")) << unreachable.Message();
}

TEST_P(DatabaseRoutesTest, MoveIntoAnEmptyPostgres) {
  if (pg_.empty()) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
  // Something to carry over: a worker with a step in progress.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO workers (id, last_seen_at, created_at, enabled, "
                          "capabilities, operations) VALUES ('w9', $1, $1, 1, '{}', '[]')",
                          {store::FormatTime(base::Now())}));
  store::Task t;
  t.id = "t1";
  t.source = "kavrin";
  t.external_id = "e1";
  t.state = "running";
  t.worker_id = "w9";
  t.pause_mode = "none";
  ASSERT_TRUE(S().tasks->Insert(Ctx(), t));
  ASSERT_TRUE(Pool().Exec(Ctx(), "UPDATE tasks SET lease_until = $1 WHERE id = 't1'",
                          {store::FormatTime(base::Now() + 30s)}));
  // A running step without a lease keeps none.
  t.id = "t2";
  t.external_id = "e2";
  t.lease_until.reset();
  ASSERT_TRUE(S().tasks->Insert(Ctx(), t));

  Reply check = Do("POST", "/database/check", {{"url", target_}}, "admin");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.Json()["fresh"], true);
  EXPECT_FALSE(check.Json()["server"].get<std::string>().empty());

  Reply r = Do("POST", "/database/move", {{"url", " " + target_ + " "}}, "admin");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = r.Json();

  std::map<std::string, int64_t> rows;
  for (const auto& tbl : j["tables"]) rows[tbl["name"]] = tbl["rows"];
  EXPECT_EQ(rows["workers"], 1);
  EXPECT_EQ(rows["tasks"], 2);
  EXPECT_EQ(rows["clients"], 2) << "the seed clients, once";
  EXPECT_EQ(j["database"]["kind"], "postgres");
  EXPECT_EQ(j["database"]["movable"], false);
  EXPECT_EQ(j["database"]["reason"], "postgres");
  EXPECT_EQ(j["backup"], *db::SQLitePath(Database().address));
  EXPECT_TRUE(std::filesystem::exists(j["backup"].get<std::string>()));
  EXPECT_EQ(saved_, target_);
  EXPECT_EQ(moved_, 1);
  EXPECT_FALSE(gate_->IsOpen()) << "the coordinator starts again on the new database";

  // The new database holds the rows, the running step with a fresh lease.
  auto moved = db::Open(Ctx(), target_);
  ASSERT_TRUE(moved) << moved.error().Message();
  std::string lease;
  ASSERT_TRUE((*moved)
                  .pool->QueryRow(Ctx(), "SELECT lease_until FROM tasks WHERE id = 't1'")
                  ->Scan({&lease}));
  auto until = base::ParseRFC3339(lease);
  ASSERT_TRUE(until) << lease;
  EXPECT_GT(*until, base::Now() + 4min);
  std::optional<std::string> none;
  ASSERT_TRUE((*moved)
                  .pool->QueryRow(Ctx(), "SELECT lease_until FROM tasks WHERE id = 't2'")
                  ->Scan({&none}));
  EXPECT_FALSE(none) << *none;
  (*moved).pool->Close();

  // A target that holds data is refused.
  Reply second = Do("POST", "/database/check", {{"url", target_}}, "admin");
  EXPECT_EQ(second.status, 422) << second.body;
  EXPECT_EQ(second.Message(), "that database already has data in it; choose an empty one");
  EXPECT_EQ(Do("GET", "/database", nullptr, "admin").Json()["kind"], "postgres");
}

// A move that cannot close the gate, or whose key step fails, copies nothing and leaves the
// coordinator where it was, open for requests; a later move can succeed.
TEST_P(DatabaseRoutesTest, FailedMovesLeaveEverythingAsItWas) {
  if (pg_.empty()) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
  Options o;
  o.url = Database().address;
  o.pool = Database().pool;
  o.gate = gate_;
  o.pause = pause_;
  o.gate_wait = 50ms;
  o.save = [this](const std::string& url) {
    saved_ = url;
    return base::Ok();
  };
  Mover m(o);
  {
    auto writer = gate_->Enter();  // a request that does not leave
    ASSERT_TRUE(writer);
    auto busy = m.Move(Ctx(), target_, {});
    ASSERT_FALSE(busy);
    EXPECT_TRUE(kavrin::db::IsMoveError(busy.error()));
    EXPECT_EQ(busy.error().Message(), "Salverin is busy; try again in a moment");
    EXPECT_TRUE(gate_->IsOpen());
    EXPECT_FALSE(pause_->On());
    (*writer)();
  }
  auto refused = m.Move(Ctx(), target_, [](const base::Context&) -> base::Status {
    return std::unexpected(identity::ErrInvalidKey.ToError());
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), identity::ErrInvalidKey));
  EXPECT_TRUE(gate_->IsOpen());
  EXPECT_FALSE(pause_->On());
  EXPECT_EQ(saved_, "");
  EXPECT_EQ(m.Status().kind, "sqlite");

  auto moved = m.Move(Ctx(), target_, {});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(saved_, target_);
  auto again = m.Move(Ctx(), target_, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "this server's database can't be moved from here");
  auto hosted = m.MoveHosted(Ctx(), target_);
  ASSERT_FALSE(hosted);
  EXPECT_EQ(hosted.error().Message(), "this server is not using a local database");
}

// A coordinator inside the media server is moved only by its host: Move refuses, MoveHosted
// moves. A failing save empties the new database again and leaves the coordinator serving.
TEST_P(DatabaseRoutesTest, HostedMovesThroughItsHostOnly) {
  if (pg_.empty()) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
  bool fail_save = true;
  Options o;
  o.url = Database().address;
  o.pool = Database().pool;
  o.hosted = true;
  o.gate = gate_;
  o.pause = pause_;
  o.save = [&](const std::string& url) -> base::Status {
    if (fail_save) return base::Errorf("the marker could not be written");
    saved_ = url;
    return base::Ok();
  };
  Mover m(o);
  auto refused = m.Move(Ctx(), target_, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "this server's database can't be moved from here");

  auto failed = m.MoveHosted(Ctx(), target_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "save the new database setting: the marker could not be written");
  EXPECT_TRUE(gate_->IsOpen());
  EXPECT_FALSE(pause_->On());
  EXPECT_EQ(m.Status().kind, "sqlite");
  auto target = kavrin::db::Open(Ctx(), target_);
  ASSERT_TRUE(target) << target.error().Message();
  int64_t clients = -1;
  ASSERT_TRUE((*target)->QueryRow(Ctx(), "SELECT count(*) FROM clients")->Scan({&clients}));
  EXPECT_EQ(clients, 0) << "the copy was emptied again";
  (*target)->Close();
  // The coordinator still writes to its SQLite database.
  ASSERT_TRUE(Pool().Exec(Ctx(),
                          "INSERT INTO workers (id, last_seen_at, created_at, enabled, "
                          "capabilities, operations) VALUES ('w2', $1, $1, 1, '{}', '[]')",
                          {store::FormatTime(base::Now())}));

  fail_save = false;
  auto moved = m.MoveHosted(Ctx(), target_);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(saved_, target_);
  EXPECT_EQ(moved->database.kind, "postgres");
  EXPECT_EQ(moved->database.reason, "postgres");
  EXPECT_FALSE(gate_->IsOpen());
  EXPECT_TRUE(pause_->On());
  auto again = m.MoveHosted(Ctx(), target_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "this server is not using a local database");
}

INSTANTIATE_TEST_SUITE_P(SQLite, DatabaseRoutesTest,
                         ::testing::Values(kavrin::db::Engine::kSqlite));

}  // namespace
}  // namespace salverin::api::dbmove
