#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "database/pgsqlite/testutil.h"

namespace kavrin::pgsqlite {
namespace {

using namespace std::chrono_literals;
using testing::DbTest;

TEST(SetTest, NamedGivesOneSetPerName) {
  EXPECT_EQ(Named("").DriverName(), "pgsqlite");
  EXPECT_EQ(&Named("kavrin"), &Named("kavrin"));
  EXPECT_EQ(Named("kavrin").DriverName(), "pgsqlite-kavrin");
  EXPECT_NE(&Named("kavrin"), &Named("salverin"));
}

TEST(SetTest, RewritesApplyInOrderAndClearTheCache) {
  Set& set = Named("rewrite-test");
  EXPECT_EQ(set.Rewrite("select a::int from t"), "select pg_int(a) AS a from t");
  EXPECT_EQ(set.Rewrite("select  a::int from t"), "select  pg_int(a) AS a from t");
  set.RegisterVariant("from t", "from u");
  set.RegisterRewrite([](std::string_view s) { return std::string(s) + " where x::text = 'a'"; });
  EXPECT_EQ(set.Rewrite("select a::int from t"),
            "select pg_int(a) AS a from u where CAST(x AS TEXT) = 'a'");
}

TEST(SetTest, RegisteringAfterAStatementRanTranslatesItAfresh) {
  auto dir = testing::TempDir();
  Set& set = Named("late-rewrite-test");
  auto h = set.Open((dir / "late.db").string());
  ASSERT_TRUE(h) << h.error().Message();
  const auto& ctx = base::Context::Background();
  // A pooled handle reuses one connection here, and that connection remembers the statement it
  // just ran.
  for (int i = 0; i < 2; ++i) {
    auto r = (*h)->Query(ctx, "select 'before' as v");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->rows.at(0).at(0), db::Value("before"));
  }
  set.RegisterVariant("'before'", "'after'");
  auto r = (*h)->Query(ctx, "select 'before' as v");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->rows.at(0).at(0), db::Value("after"));
  (*h)->Close();
  std::filesystem::remove_all(dir);
}

TEST(SetTest, CacheKeepsGivingTheRightTextBeyondItsSize) {
  Set& set = Named("lru-test");
  set.RegisterVariant("from t", "from u");
  for (int i = 0; i < 5000; ++i) {
    std::string sql = "select " + std::to_string(i) + " from t";
    ASSERT_EQ(set.Rewrite(sql), "select " + std::to_string(i) + " from u");
  }
  EXPECT_EQ(set.Rewrite("select 0 from t"), "select 0 from u");
}

TEST_F(DbTest, FreshHandleHasItsSettings) {
  EXPECT_EQ(One("pragma journal_mode"), db::Value("wal"));
  EXPECT_EQ(One("pragma foreign_keys"), db::Value(1));
  EXPECT_EQ(One("pragma synchronous"), db::Value(1));  // NORMAL
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "test.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(db_->Exec(base::Context::Background(), "create table t (x int)"));
  ASSERT_EQ(::stat((dir_ / "test.db-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// A read that lasts while others write keeps the log from being copied back, so the log grows;
// once the read lets go, the next writes copy it back and cut its file down again.
TEST_F(DbTest, LogFileShrinksOnceALongReadLetsGo) {
  const auto& ctx = base::Context::Background();
  const auto wal = dir_ / "test.db-wal";
  ASSERT_TRUE(db_->Exec(ctx, "create table t (b blob)"));
  ASSERT_TRUE(db_->Exec(ctx, "insert into t values (x'00')"));
  // A statement part way through its rows, as a long read of the server's is.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir_ / "test.db").c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reader, "select b from t", -1, &read, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(db_->Exec(ctx, "insert into t values (randomblob(100000))"));
  }
  const auto grown = std::filesystem::file_size(wal);
  EXPECT_GT(grown, 24u << 20);
  sqlite3_finalize(read);
  sqlite3_close(reader);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(db_->Exec(ctx, "insert into t values (x'01')"));
  EXPECT_LE(std::filesystem::file_size(wal), 16u << 20) << "grown to " << grown;
  EXPECT_EQ(One("select count(*) from t"), db::Value(303));
}

// A statement after a change of the schema reads the columns as they are now: each case reads
// the table once, changes it, and expects the timestamp's text form (which only a column known
// as a timestamp gets) or the stored text, as a handle opened afterwards reads it too.
TEST_F(DbTest, ColumnKindsFollowEveryChangeOfTheSchema) {
  struct Case {
    const char* name;
    std::vector<const char*> before;  // run, then the table is read once
    std::vector<const char*> change;
    bool timestamp;  // whether "at" is a timestamp column afterwards
  };
  const std::vector<Case> cases = {
      {"a column added",
       {"create table t (id int primary key)", "insert into t (id) values (1)"},
       {"alter table t add column at timestamp"},
       true},
      {"a table made again under its name with another kind",
       {"create table t (id int primary key, at text)", "insert into t (id) values (1)"},
       {"drop table t", "create table t (id int primary key, at timestamp)",
        "insert into t (id) values (1)"},
       true},
      {"a timestamp table made again as text",
       {"create table t (id int primary key, at timestamp)", "insert into t (id) values (1)"},
       {"drop table t", "create table t (id int primary key, at text)",
        "insert into t (id) values (1)"},
       false},
      {"a table renamed",
       {"create table u (id int primary key, at timestamp)",
        "create table t (id int primary key, at text)", "insert into u (id) values (1)"},
       {"drop table t", "alter table u rename to t"},
       true},
      {"a column renamed onto a dropped one's name",
       {"create table t (id int primary key, at text, made timestamp)",
        "insert into t (id) values (1)"},
       {"alter table t drop column at", "alter table t rename column made to at"},
       true},
  };
  auto ctx = base::Context::Background();
  const base::Time at{std::chrono::seconds(1000)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* table : {"t", "u"}) {
      ASSERT_TRUE(db_->Exec(ctx, std::string("drop table if exists ") + table));
    }
    for (const char* sql : c.before) ASSERT_TRUE(db_->Exec(ctx, sql)) << sql;
    (void)One("select at::text from t");
    for (const char* sql : c.change) ASSERT_TRUE(db_->Exec(ctx, sql)) << sql;
    ASSERT_TRUE(db_->Exec(ctx, "update t set at = $1", std::vector<db::Value>{at}));
    db::Value got = One("select at::text from t");
    if (c.timestamp) {
      EXPECT_EQ(got, db::Value("1970-01-01 00:16:40+00"));
    } else {
      EXPECT_NE(got, db::Value("1970-01-01 00:16:40+00"));
    }
    auto fresh = Named("test").Open((dir_ / "test.db").string());
    ASSERT_TRUE(fresh) << fresh.error().Message();
    auto r = (*fresh)->Query(ctx, "select at::text from t");
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(got, r->rows[0][0]);
    (*fresh)->Close();
  }
}

TEST(OpenTest, PathIsTakenLiterally) {
  auto dir = testing::TempDir();
  std::string path = (dir / "a?mode=memory#x.db").string();
  auto h = Named("test").Open(path);
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE((*h)->Exec(base::Context::Background(), "create table t (x)"));
  EXPECT_TRUE(std::filesystem::exists(path));
  (*h)->Close();
  auto missing = Named("test").Open((dir / "no" / "such" / "x.db").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("ping sqlite: ")) << missing.error().Message();
  std::filesystem::remove_all(dir);
}

TEST_F(DbTest, ArgumentsAndResults) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_->Exec(ctx,
                        "create table t (id text primary key, tags text, at timestamp, "
                        "n int, d date)"));
  base::Time at{std::chrono::seconds(1000)};
  std::vector<db::Value> args = {"a", db::Value(std::vector<std::string>{"x\"y", "b\\c"}), at,
                                 int64_t{7}};
  auto r = db_->Exec(ctx, "insert into t (id, tags, at, n) values ($1, $2, $3, $4)", args);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->rows_affected, 1);
  // $N binds by number whatever the order of appearance.
  auto q = db_->Query(ctx, "select tags, at, n from t where n = $2 and id = $1",
                      std::vector<db::Value>{"a", int64_t{7}});
  ASSERT_TRUE(q) << q.error().Message();
  ASSERT_EQ(q->rows.size(), 1u);
  EXPECT_EQ(q->rows[0][0], db::Value("{\"x\\\"y\",\"b\\\\c\"}"));
  EXPECT_EQ(q->rows[0][1], db::Value(at));  // declared TIMESTAMP: a point in time
  EXPECT_EQ(q->columns[1].decl_type, "timestamp");
  // pg_ts(...) columns read as points in time; NULL stays NULL; "pg_ts" alone is left alone.
  auto ts = db_->Query(ctx, "select pg_ts(1000000000), pg_ts(NULL), 5 as pg_ts");
  ASSERT_TRUE(ts) << ts.error().Message();
  EXPECT_EQ(ts->rows[0][0], db::Value(base::Time(std::chrono::seconds(1))));
  EXPECT_TRUE(ts->rows[0][1].IsNull());
  EXPECT_EQ(ts->rows[0][2], db::Value(5));
  // An empty list is "{}", an absent one NULL.
  EXPECT_EQ(One("select $1", {db::Value(db::Array{})}), db::Value("{}"));
  EXPECT_TRUE(One("select $1", {db::Value()}).IsNull());
  // Several statements in one text run in order.
  ASSERT_TRUE(db_->Exec(ctx,
                        "-- two\ninsert into t (id) values ('b');\ninsert into t (id) "
                        "values ('c');"));
  EXPECT_EQ(One("select count(*) from t"), db::Value(3));
}

TEST_F(DbTest, UniqueViolations) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_->Exec(ctx,
                        "create table p (id int primary key, u text unique, n text not "
                        "null); create table c (p int references p(id))"));
  ASSERT_TRUE(db_->Exec(ctx, "insert into p values (1, 'a', 'x')"));
  struct {
    const char* sql;
    bool unique;
  } cases[] = {
      {"insert into p values (1, 'b', 'x')", true},
      {"insert into p values (2, 'a', 'x')", true},
      {"insert into p values (3, 'c', NULL)", false},
      {"insert into c values (9)", false},
  };
  for (auto& c : cases) {
    auto r = db_->Exec(ctx, c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(IsUniqueViolation(base::Wrap(r.error(), "insert")), c.unique) << c.sql;
  }
}

TEST_F(DbTest, ConcurrentChangesOutsideTransactionsWaitForTheLock) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_->Exec(ctx, "create table n (id int primary key, v int)"));
  ASSERT_TRUE(db_->Exec(ctx, "insert into n values (1, 0)"));
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        // Reads before it writes: the case that used to fail with "database is locked".
        auto r = db_->Exec(ctx, "update n set v = (select v from n where id = 1) + 1 where id = 1");
        if (!r) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(One("select v from n"), db::Value(800));
}

// A transaction and a change outside one both wait while a connection the gate does not know
// (another process's) holds the write lock, and go ahead once it lets go.
TEST_F(DbTest, WritersWaitForAnotherConnectionsWrite) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_->Exec(ctx, "create table t (x int)"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "test.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  std::thread change([&] {
    auto r = db_->Exec(ctx, "insert into t values (3)");
    EXPECT_TRUE(r) << r.error().Message();
  });
  auto tx = db_->Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE((*tx)->Exec(ctx, "insert into t values (2)"));
  ASSERT_TRUE((*tx)->Commit());
  release.join();
  change.join();
  sqlite3_close(other);
  EXPECT_EQ(One("select count(*) from t"), db::Value(3));
}

TEST_F(DbTest, WriteGateSerialisesTransactions) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_->Exec(ctx, "create table t (x int)"));
  auto tx1 = db_->Begin(ctx);
  ASSERT_TRUE(tx1);
  ASSERT_TRUE((*tx1)->Exec(ctx, "insert into t values (1)"));
  std::atomic<bool> second_began{false};
  std::thread t([&] {
    auto tx2 = db_->Begin(ctx);
    ASSERT_TRUE(tx2) << tx2.error().Message();
    second_began = true;
    ASSERT_TRUE((*tx2)->Exec(ctx, "insert into t values (2)"));
    ASSERT_TRUE((*tx2)->Commit());
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second_began);
  ASSERT_TRUE((*tx1)->Commit());
  // Committing and then rolling back frees the gate once.
  EXPECT_FALSE((*tx1)->Rollback());
  t.join();
  EXPECT_TRUE(second_began);
  EXPECT_EQ(One("select count(*) from t"), db::Value(2));
}

// Writers waiting for the gate take it in the order they came, and one that comes while others
// wait goes after them even when it finds the gate free: under a steady stream of writers none
// waits past its turn.
TEST_F(DbTest, WritersTakeTheGateInTheOrderTheyCame) {
  auto ctx = base::Context::Background();
  auto holder = db_->Begin(ctx);
  ASSERT_TRUE(holder);
  std::mutex mu;
  std::vector<int> order;
  auto take = [&](int k) {
    auto tx = db_->Begin(ctx);
    ASSERT_TRUE(tx) << tx.error().Message();
    {
      std::lock_guard lock(mu);
      order.push_back(k);
    }
    ASSERT_TRUE((*tx)->Commit());
  };
  std::vector<std::thread> waiting;
  for (int k = 0; k < 5; ++k) {
    waiting.emplace_back(take, k);
    // Each in line before the next comes.
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE((*holder)->Commit());
  take(5);
  for (auto& t : waiting) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A writer that commits and begins again at once waits behind the one already waiting, so that
// a busy writer cannot keep the gate from the others until their deadlines pass.
TEST_F(DbTest, WriteGateServesWaitersInTurn) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_->Exec(ctx, "create table t (x int)"));
  auto tx1 = db_->Begin(ctx);
  ASSERT_TRUE(tx1);
  ASSERT_TRUE((*tx1)->Exec(ctx, "insert into t values (1)"));
  std::thread waiter([&] {
    auto tx2 = db_->Begin(ctx);
    ASSERT_TRUE(tx2) << tx2.error().Message();
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE((*tx2)->Exec(ctx, "insert into t values (2)"));
    ASSERT_TRUE((*tx2)->Commit());
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE((*tx1)->Commit());
  auto tx3 = db_->Begin(ctx);
  ASSERT_TRUE(tx3);
  ASSERT_TRUE((*tx3)->Exec(ctx, "insert into t values (3)"));
  ASSERT_TRUE((*tx3)->Commit());
  waiter.join();
  EXPECT_EQ(One("select group_concat(x, ',') from (select x from t order by rowid)"),
            db::Value("1,2,3"));
}

TEST_F(DbTest, CancelledWaiterLeavesTheGateWithItsHolder) {
  auto ctx = base::Context::Background();
  auto tx1 = db_->Begin(ctx);
  ASSERT_TRUE(tx1);
  auto [wctx, cancel] = base::WithCancel(ctx);
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto tx2 = db_->Begin(wctx);
  canceller.join();
  ASSERT_FALSE(tx2);
  EXPECT_TRUE(base::Is(tx2.error(), base::ErrCanceled));
  // The holder still has it: a third waiter with a short deadline times out.
  auto [dctx, dcancel] = base::WithTimeout(ctx, 100ms);
  auto tx3 = db_->Begin(dctx);
  EXPECT_FALSE(tx3);
  ASSERT_TRUE((*tx1)->Rollback());
  auto tx4 = db_->Begin(ctx);
  ASSERT_TRUE(tx4);
  ASSERT_TRUE((*tx4)->Commit());
}

TEST_F(DbTest, WaiterGoesAheadAfterTenSeconds) {
  auto ctx = base::Context::Background();
  auto tx1 = db_->Begin(ctx, TxOptions{.read_only = true});
  ASSERT_TRUE(tx1);
  auto start = std::chrono::steady_clock::now();
  auto tx2 = db_->Begin(ctx, TxOptions{.read_only = true});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(tx2) << tx2.error().Message();
  EXPECT_GE(waited, 9s);
  ASSERT_TRUE((*tx2)->Commit());
  ASSERT_TRUE((*tx1)->Commit());
  // The gate is free again.
  auto tx3 = db_->Begin(ctx);
  ASSERT_TRUE(tx3);
  ASSERT_TRUE((*tx3)->Rollback());
}

}  // namespace
}  // namespace kavrin::pgsqlite
