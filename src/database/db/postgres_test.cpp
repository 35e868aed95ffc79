#include "database/db/postgres.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "database/db/testing.h"

namespace kavrin::db {
namespace {

using namespace std::chrono_literals;

TEST(PgConfigTest, SessionSettingsLeaveTheUrl) {
  auto cfg = ParsePgConfig(
      "postgres://u:p@h:5432/db?sslmode=disable&search_path=my%20schema&application_name=k");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->conninfo, "postgres://u:p@h:5432/db?sslmode=disable&application_name=k");
  ASSERT_EQ(cfg->settings.size(), 1u);
  EXPECT_EQ(cfg->settings[0].first, "search_path");
  EXPECT_EQ(cfg->settings[0].second, "my schema");
  EXPECT_EQ(cfg->max_conns, 10);
  auto kv = ParsePgConfig("host=localhost dbname=x");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->conninfo, "host=localhost dbname=x");
  EXPECT_FALSE(ParsePgConfig("host='unterminated"));
}

TEST(PgPoolTest, ClosedPortFailsPing) {
  auto r = OpenPostgres(base::Context::Background(),
                        "postgres://postgres@127.0.0.1:1/none?sslmode=disable&connect_timeout=5");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("ping database: ")) << r.error().Message();
  auto bad = OpenPostgres(base::Context::Background(), "postgres://h/db?%zz=1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse database url: ")) << bad.error().Message();
}

TEST(PgPoolTest, CancelledContextStopsARunningStatement) {
  KAVRIN_OPEN_TEST_DB(t, Engine::kPostgres);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = t->GetPool().Exec(ctx, "select pg_sleep(30)");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().Message();
  EXPECT_LT(took, 1s);
  // The pool goes on working with a fresh connection.
  int64_t one = 0;
  ASSERT_TRUE(t->GetPool().QueryRow(base::Context::Background(), "select 1")->Scan({&one}));
  EXPECT_EQ(one, 1);
  auto counts = Connections(t->GetPool());
  EXPECT_EQ(counts.in_use, 0);
  EXPECT_EQ(counts.idle, 1);
}

TEST(PgPoolTest, CopyFromAndSavepoints) {
  KAVRIN_OPEN_TEST_DB(t, Engine::kPostgres);
  auto bg = base::Context::Background();
  ASSERT_TRUE(t->GetPool().Exec(bg, "create table c (id int primary key, note text, raw bytea)"));
  auto tx = t->GetPool().Begin(bg);
  ASSERT_TRUE(tx);
  auto src = CopyFromRows({{1, "tab\there\nline", Bytes{"\x01\x02"}}, {2, nullptr, nullptr}});
  auto n = (*tx)->CopyFrom(bg, "c", {"id", "note", "raw"}, *src);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  auto inner = (*tx)->Begin(bg);
  ASSERT_TRUE(inner) << inner.error().Message();
  ASSERT_TRUE((*inner)->Exec(bg, "delete from c"));
  ASSERT_TRUE((*inner)->Rollback(bg));
  ASSERT_TRUE((*tx)->Commit(bg));
  std::string note;
  Bytes raw;
  ASSERT_TRUE(
      t->GetPool().QueryRow(bg, "select note, raw from c where id = 1")->Scan({&note, &raw}));
  EXPECT_EQ(note, "tab\there\nline");
  EXPECT_EQ(raw.data, "\x01\x02");
}

}  // namespace
}  // namespace kavrin::db
