#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/db/postgres.h"
#include "database/db/testing.h"

namespace kavrin::db {
namespace {

base::Context TxCtx() { return base::Context::Background(); }

std::vector<int64_t> Values(Querier& q) {
  std::vector<int64_t> out;
  auto rows = q.Query(TxCtx(), "select v from t order by v");
  EXPECT_TRUE(rows) << rows.error().Message();
  if (!rows) return out;
  while ((*rows)->Next()) {
    int64_t v = 0;
    EXPECT_TRUE((*rows)->Scan({&v}));
    out.push_back(v);
  }
  return out;
}

class TxTest : public ::testing::TestWithParam<Engine> {};

// Begin inside a transaction is a savepoint: its end decides only its own statements, and the
// outer transaction decides everything.
TEST_P(TxTest, NestedBeginIsASavepoint) {
  KAVRIN_OPEN_TEST_DB(tdb, GetParam());
  Pool& p = tdb->GetPool();
  ASSERT_TRUE(p.Exec(TxCtx(), "create table t (v bigint primary key)"));
  struct Case {
    bool inner_commits;
    bool outer_commits;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {true, true, {1, 2, 3}},
      {false, true, {1, 3}},
      {true, false, {}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "inner commits " << c.inner_commits << ", outer commits " << c.outer_commits);
    ASSERT_TRUE(p.Exec(TxCtx(), "delete from t"));
    auto outer = p.Begin(TxCtx());
    ASSERT_TRUE(outer) << outer.error().Message();
    ASSERT_TRUE((*outer)->Exec(TxCtx(), "insert into t values (1)"));
    auto inner = (*outer)->Begin(TxCtx());
    ASSERT_TRUE(inner) << inner.error().Message();
    ASSERT_TRUE((*inner)->Exec(TxCtx(), "insert into t values (2)"));
    auto ended = c.inner_commits ? (*inner)->Commit(TxCtx()) : (*inner)->Rollback(TxCtx());
    ASSERT_TRUE(ended) << ended.error().Message();
    ASSERT_TRUE((*outer)->Exec(TxCtx(), "insert into t values (3)"));
    ended = c.outer_commits ? (*outer)->Commit(TxCtx()) : (*outer)->Rollback(TxCtx());
    ASSERT_TRUE(ended) << ended.error().Message();
    EXPECT_EQ(Values(p), c.want);
  }
}

// A statement that fails inside a savepoint, rolled back, leaves the outer transaction going
// (PostgreSQL would otherwise refuse everything until the end).
TEST_P(TxTest, FailedSavepointLeavesTheOuterTransactionGoing) {
  KAVRIN_OPEN_TEST_DB(tdb, GetParam());
  Pool& p = tdb->GetPool();
  ASSERT_TRUE(p.Exec(TxCtx(), "create table t (v bigint primary key)"));
  auto outer = p.Begin(TxCtx());
  ASSERT_TRUE(outer) << outer.error().Message();
  ASSERT_TRUE((*outer)->Exec(TxCtx(), "insert into t values (1)"));
  {
    auto inner = (*outer)->Begin(TxCtx());
    ASSERT_TRUE(inner) << inner.error().Message();
    auto dup = (*inner)->Exec(TxCtx(), "insert into t values (1)");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(HasCode(dup.error(), "23505")) << dup.error().Message();
    // Dropped without an end: rolled back.
  }
  ASSERT_TRUE((*outer)->Exec(TxCtx(), "insert into t values (3)"));
  ASSERT_TRUE((*outer)->Commit(TxCtx()));
  EXPECT_EQ(Values(p), (std::vector<int64_t>{1, 3}));
}

// A savepoint used after its transaction ended is closed and touches nothing (its connection
// may serve someone else by then).
TEST_P(TxTest, SavepointAfterItsTransactionIsClosed) {
  KAVRIN_OPEN_TEST_DB(tdb, GetParam());
  Pool& p = tdb->GetPool();
  ASSERT_TRUE(p.Exec(TxCtx(), "create table t (v bigint primary key)"));
  auto outer = p.Begin(TxCtx());
  ASSERT_TRUE(outer) << outer.error().Message();
  auto inner = (*outer)->Begin(TxCtx());
  ASSERT_TRUE(inner) << inner.error().Message();
  ASSERT_TRUE((*inner)->Exec(TxCtx(), "insert into t values (1)"));
  ASSERT_TRUE((*outer)->Commit(TxCtx()));
  auto late = (*inner)->Exec(TxCtx(), "insert into t values (2)");
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrTxClosed)) << late.error().Message();
  auto nested = (*inner)->Begin(TxCtx());
  ASSERT_FALSE(nested);
  EXPECT_TRUE(base::Is(nested.error(), ErrTxClosed));
  auto rb = (*inner)->Rollback(TxCtx());
  ASSERT_FALSE(rb);
  EXPECT_TRUE(base::Is(rb.error(), ErrTxClosed));
  inner->reset();
  EXPECT_EQ(Values(p), (std::vector<int64_t>{1}));
}

INSTANTIATE_TEST_SUITE_P(Engines, TxTest, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) { return EngineName(info.param); });

// PostgreSQL pools of one connection, so that every statement meets the statements prepared
// before it.
class PreparedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip;
    tdb_ = TestDatabase::New(Engine::kPostgres, &skip);
    if (!tdb_) {
      if (TestPostgresURL().empty()) GTEST_SKIP() << skip;
      FAIL() << skip;
    }
    auto cfg = ParsePgConfig(tdb_->Address());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->max_conns = 1;
    pool_ = PgPool::New(*cfg);
    ASSERT_TRUE(pool_->Exec(TxCtx(), "create table t (v bigint primary key)"));
    ASSERT_TRUE(pool_->Exec(TxCtx(), "insert into t values (1), (2)"));
  }
  void TearDown() override {
    if (pool_) pool_->Close();
  }

  // The column count of "select * from t where v = $1".
  base::Result<size_t> Columns(Querier& q) {
    auto rows = q.Query(TxCtx(), "select * from t where v = $1", {int64_t{1}});
    if (!rows) return std::unexpected(rows.error());
    size_t n = (*rows)->FieldDescriptions().size();
    while ((*rows)->Next()) {
    }
    if (auto err = (*rows)->Err()) return std::unexpected(*err);
    return n;
  }

  std::unique_ptr<TestDatabase> tdb_;
  std::shared_ptr<PgPool> pool_;
};

// A change of schema that changes a prepared statement's result columns: the statement is
// prepared again and run once more, and gives the new columns.
TEST_F(PreparedTest, SurvivesSchemaChange) {
  for (int i = 0; i < 3; ++i) {
    auto n = Columns(*pool_);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 1u);
  }
  ASSERT_TRUE(pool_->Exec(TxCtx(), "alter table t add column w text"));
  auto n = Columns(*pool_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2u);

  // Inside a transaction the failed statement has ended the transaction, so it is not run again;
  // the next transaction prepares it afresh.
  ASSERT_TRUE(pool_->Exec(TxCtx(), "alter table t add column x text"));
  {
    auto tx = pool_->Begin(TxCtx());
    ASSERT_TRUE(tx) << tx.error().Message();
    auto in_tx = Columns(**tx);
    ASSERT_FALSE(in_tx);
    EXPECT_TRUE(HasCode(in_tx.error(), "0A000")) << in_tx.error().Message();
  }
  auto tx = pool_->Begin(TxCtx());
  ASSERT_TRUE(tx) << tx.error().Message();
  n = Columns(**tx);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3u);
  ASSERT_TRUE((*tx)->Commit(TxCtx()));
}

// The session forgets its prepared statements, or the connection is cut: statements go on.
TEST_F(PreparedTest, SurvivesSessionResetAndLostConnection) {
  auto n = Columns(*pool_);
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_TRUE(pool_->Exec(TxCtx(), "deallocate all"));
  n = Columns(*pool_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1u);
  ASSERT_TRUE(pool_->Exec(TxCtx(), "deallocate all"));

  int64_t pid = 0;
  ASSERT_TRUE(pool_->QueryRow(TxCtx(), "select pg_backend_pid()")->Scan({&pid}));
  auto admin = OpenPostgres(TxCtx(), tdb_->Address());
  ASSERT_TRUE(admin) << admin.error().Message();
  bool killed = false;
  ASSERT_TRUE(
      (*admin)->QueryRow(TxCtx(), "select pg_terminate_backend($1)", {pid})->Scan({&killed}));
  (*admin)->Close();
  ASSERT_TRUE(killed);
  // The statement that meets the cut connection may fail; the one after runs on a new one.
  (void)Columns(*pool_);
  n = Columns(*pool_);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 1u);
}

}  // namespace
}  // namespace kavrin::db
