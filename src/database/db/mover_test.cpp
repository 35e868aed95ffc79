#include "database/db/mover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "database/db/lite.h"
#include "database/db/testing.h"

namespace kavrin::db {
namespace {

using namespace std::chrono_literals;

base::Context MoveCtx() { return base::Context::Background(); }

// A two-step schema: notes, and the rows its migrations seed (one profile in users and the row
// of a change counter), which a target left migrated by a failed move keeps.
MigrationSets Sets() {
  auto pg = MigrationsFromFiles({
      {"1_users.up.sql",
       "CREATE TABLE users (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL);"
       "INSERT INTO users (name) VALUES ('owner');"
       "CREATE TABLE catalogue_changes (id INT PRIMARY KEY, generation BIGINT NOT NULL);"
       "INSERT INTO catalogue_changes VALUES (1, 0);"},
      {"2_notes.up.sql",
       "CREATE TABLE notes (id BIGSERIAL PRIMARY KEY, user_id BIGINT NOT NULL REFERENCES "
       "users(id), body TEXT NOT NULL, at TIMESTAMPTZ NOT NULL DEFAULT now())"},
  });
  auto lite = MigrationsFromFiles({
      {"1_users.up.sql",
       "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
       "INSERT INTO users (name) VALUES ('owner');"
       "CREATE TABLE catalogue_changes (id INTEGER PRIMARY KEY, generation INTEGER NOT NULL);"
       "INSERT INTO catalogue_changes VALUES (1, 0);"},
      {"2_notes.up.sql",
       "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL "
       "REFERENCES users(id), body TEXT NOT NULL, at TIMESTAMP NOT NULL)"},
  });
  EXPECT_TRUE(pg && lite);
  return MigrationSets{.postgres = *pg, .sqlite = *lite};
}

int64_t MovedCount(Querier& q, const std::string& sql) {
  int64_t n = -1;
  auto st = q.QueryRow(MoveCtx(), sql)->Scan({&n});
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Message());
  return n;
}

// A server on a migrated SQLite file with a few notes, and an empty PostgreSQL schema.
struct Server {
  std::unique_ptr<TestDatabase> pg;
  std::string dir;
  std::string url;
  std::shared_ptr<Switch> pool;
  std::vector<std::string> saved;
  bool fail_save = false;
  std::unique_ptr<Mover> mover;
};

#define OPEN_SERVER(s, fixed)                    \
  Server s;                                      \
  {                                              \
    KAVRIN_OPEN_TEST_DB(pg_, Engine::kPostgres); \
    s.pg = std::move(pg_);                       \
  }                                              \
  ASSERT_NO_FATAL_FAILURE(Start(s, fixed))

void Start(Server& s, bool fixed) {
  char tmpl[] = "/tmp/kavrin-mover-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  s.dir = tmpl;
  s.url = "sqlite:" + s.dir + "/kavrin.db";
  ASSERT_TRUE(Migrate(MoveCtx(), s.url, Sets()));
  auto lite = Open(MoveCtx(), s.url);
  ASSERT_TRUE(lite) << lite.error().Message();
  s.pool = Switch::New(*lite);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.pool->Exec(MoveCtx(),
                             "INSERT INTO notes (user_id, body, at) VALUES (1, $1, now())",
                             {"note " + std::to_string(i)}));
  }
  MoverOptions o;
  o.pool = s.pool;
  o.url = s.url;
  o.fixed = fixed;
  o.migrations = Sets();
  o.pause_limit = 300ms;
  o.save = [&s](const std::string& url) -> base::Status {
    if (s.fail_save) return base::Errorf("disk full");
    s.saved.push_back(url);
    return base::Ok();
  };
  s.mover = std::make_unique<Mover>(std::move(o));
}

struct Cleanup {
  Server& s;
  ~Cleanup() {
    if (s.pool) s.pool->Close();
    std::error_code ec;
    if (!s.dir.empty()) std::filesystem::remove_all(s.dir, ec);
  }
};

TEST(MoverTest, MovesTheLiveDatabaseAndGoesOnWithPostgres) {
  OPEN_SERVER(s, false);
  Cleanup c{s};
  auto before = s.mover->Status();
  EXPECT_EQ(before.kind, "sqlite");
  EXPECT_TRUE(before.movable);
  auto target = CheckPostgres(MoveCtx(), s.pg->Address());
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_FALSE(target->server.empty());
  EXPECT_TRUE(target->fresh);

  auto moved = s.mover->MoveToPostgres(MoveCtx(), s.pg->Address());
  ASSERT_TRUE(moved) << moved.error().Message();
  ASSERT_EQ(moved->size(), 3u);
  EXPECT_EQ((*moved)[1].name, "users");
  EXPECT_EQ((*moved)[2].name, "notes");
  EXPECT_EQ((*moved)[2].rows, 3);
  EXPECT_EQ(s.saved, std::vector<std::string>{s.pg->Address()});
  EXPECT_EQ(dynamic_cast<Lite*>(s.pool->Current().get()), nullptr);
  // New calls reach PostgreSQL, and its sequence goes on after the copied ids.
  ASSERT_TRUE(s.pool->Exec(MoveCtx(), "INSERT INTO notes (user_id, body) VALUES (1, 'after')"));
  EXPECT_EQ(MovedCount(*s.pool, "SELECT max(id) FROM notes"), 4);
  EXPECT_EQ(MovedCount(s.pg->GetPool(), "SELECT count(*) FROM notes"), 4);
  auto after = s.mover->Status();
  EXPECT_EQ(after.kind, "postgres");
  EXPECT_FALSE(after.movable);
  EXPECT_EQ(s.mover->URL(), s.pg->Address());
  auto again = s.mover->MoveToPostgres(MoveCtx(), s.pg->Address());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "this server's database can't be moved from here");
  EXPECT_TRUE(IsMoveError(again.error()));
}

TEST(MoverTest, Refusals) {
  OPEN_SERVER(s, false);
  Cleanup c{s};
  ASSERT_TRUE(s.pg->GetPool().Exec(MoveCtx(), "CREATE TABLE held (x INT)"));
  ASSERT_TRUE(s.pg->GetPool().Exec(MoveCtx(), "INSERT INTO held VALUES (1)"));
  struct Case {
    std::string address;
    std::string want;  // the refusal, or its beginning when it ends with ": "
  } cases[] = {
      {"mysql://h/db", "enter a postgres:// connection URL"},
      {"sqlite:/tmp/x.db", "enter a postgres:// connection URL"},
      {"postgres://postgres@127.0.0.1:1/none?sslmode=disable", "couldn't connect: "},
      {s.pg->Address(), "that database already has data in it; choose an empty one"},
  };
  for (const Case& tc : cases) {
    auto check = CheckPostgres(MoveCtx(), tc.address);
    auto move = s.mover->MoveToPostgres(MoveCtx(), tc.address);
    for (const auto* err : {check ? nullptr : &check.error(), move ? nullptr : &move.error()}) {
      ASSERT_NE(err, nullptr) << tc.address;
      EXPECT_TRUE(IsMoveError(*err)) << err->Message();
      if (tc.want.ends_with(": ")) {
        EXPECT_TRUE(err->Message().starts_with(tc.want)) << err->Message();
      } else {
        EXPECT_EQ(err->Message(), tc.want);
      }
    }
  }
  EXPECT_TRUE(s.saved.empty());
  EXPECT_EQ(s.mover->Status().kind, "sqlite");
  EXPECT_EQ(MovedCount(*s.pool, "SELECT count(*) FROM notes"), 3);
}

TEST(MoverTest, FixedAddressIsNotMoved) {
  OPEN_SERVER(s, true);
  Cleanup c{s};
  auto st = s.mover->Status();
  EXPECT_TRUE(st.fixed);
  EXPECT_FALSE(st.movable);
  auto move = s.mover->MoveToPostgres(MoveCtx(), s.pg->Address());
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error().Message(), "this server's database can't be moved from here");
}

TEST(MoverTest, BusyDatabaseAndASecondMoveAreRefused) {
  OPEN_SERVER(s, false);
  Cleanup c{s};
  // A call that stays in progress longer than the pause limit.
  auto tx = s.pool->Begin(MoveCtx());
  ASSERT_TRUE(tx) << tx.error().Message();
  base::Result<std::vector<CopiedTable>> first = std::vector<CopiedTable>{};
  std::thread t([&] { first = s.mover->MoveToPostgres(MoveCtx(), s.pg->Address()); });
  std::this_thread::sleep_for(100ms);
  auto second = s.mover->MoveToPostgres(MoveCtx(), s.pg->Address());
  t.join();
  (void)(*tx)->Rollback(MoveCtx());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "a move is already running");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "Kavrin is busy; try again in a moment");
  EXPECT_NE(dynamic_cast<Lite*>(s.pool->Current().get()), nullptr);
  // The migrated, empty target is still accepted.
  auto retry = s.mover->MoveToPostgres(MoveCtx(), s.pg->Address());
  ASSERT_TRUE(retry) << retry.error().Message();
}

// A failed save leaves SQLite in use; the copy committed stays in Postgres, so a later move into
// that database is refused as not empty.
TEST(MoverTest, FailedSaveLeavesSQLiteInUseAndTheCopyInPostgres) {
  OPEN_SERVER(s, false);
  Cleanup c{s};
  const int64_t notes = MovedCount(*s.pool, "SELECT count(*) FROM notes");
  s.fail_save = true;
  auto move = s.mover->MoveToPostgres(MoveCtx(), s.pg->Address());
  ASSERT_FALSE(move);
  EXPECT_EQ(move.error().Message(), "save the new database setting: disk full");
  EXPECT_EQ(s.mover->Status().kind, "sqlite");
  EXPECT_NE(dynamic_cast<Lite*>(s.pool->Current().get()), nullptr);
  ASSERT_TRUE(
      s.pool->Exec(MoveCtx(), "INSERT INTO notes (user_id, body, at) VALUES (1, 'x', now())"));
  EXPECT_EQ(MovedCount(s.pg->GetPool(), "SELECT count(*) FROM notes"), notes);
  s.fail_save = false;
  auto again = s.mover->MoveToPostgres(MoveCtx(), s.pg->Address());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "that database already has data in it; choose an empty one");
  EXPECT_EQ(s.mover->Status().kind, "sqlite");
}

TEST(MoverTest, UnclaimedSQLiteFile) {
  char tmpl[] = "/tmp/kavrin-unclaimed-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string file = std::string(tmpl) + "/k.db";
  auto none = Unclaimed(MoveCtx(), "sqlite:" + file);
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
  ASSERT_TRUE(Migrate(MoveCtx(), "sqlite:" + file, Sets()));
  auto some = Unclaimed(MoveCtx(), "sqlite://" + file);
  ASSERT_TRUE(some);
  EXPECT_FALSE(*some);
  std::filesystem::remove_all(tmpl);
}

TEST(MoverTest, Label) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"sqlite:/data/kavrin.db", "/data/kavrin.db"},
      {"sqlite:///data/kavrin.db", "/data/kavrin.db"},
      {"postgres://kavrin:s3cret@db.local:5433/media?sslmode=disable", "db.local:5433/media"},
      {"postgresql://u@h", "h"},
      {"postgres:///socketonly", "configured"},
      {"host=h dbname=x", "configured"},
  };
  for (const Case& c : cases) EXPECT_EQ(Label(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kavrin::db
