/*
 * Checks how statements are named and what the pools' calls look like to a telemetry collector.
 * The naming cases need no database. The pool test runs on each engine in a fixed order: make the
 * test database, start telemetry, open a pool and use it, close it, then flush and inspect the
 * spans. Flushing shuts telemetry down, so it has to come after the last database call.
 */
#include "database/db/trace.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/env.h"
#include "base/http/http.h"
#include "base/telemetry/collector_testing.h"
#include "base/telemetry/telemetry.h"
#include "database/db/open.h"
#include "database/db/testing.h"

namespace kavrin::db {
namespace {

using base::telemetry::testing::Collector;

TEST(StatementName, OperationAndTableOnly) {
  // Several texts hold a from that must not count: in a nested select, a string, a comment or a
  // dollar-quoted text. "Media Files" is found as the table but refused for its blank, which
  // leaves INSERT alone.
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"select id, title from media_files where id = $1", "SELECT media_files"},
      {"  SELECT count(*) FROM plays p JOIN users u ON u.id = p.user_id", "SELECT plays"},
      {"select (select max(x) from inner_t) as m from outer_t", "SELECT outer_t"},
      {"insert into plays (id, title) values ($1, 'from secret')", "INSERT plays"},
      {"INSERT INTO \"Media Files\" VALUES (1)", "INSERT"},
      {"update only settings set value = $1", "UPDATE settings"},
      {"delete from watch_progress where user_id = $1", "DELETE watch_progress"},
      {"-- a note\n/* from nowhere */ select 1", "SELECT"},
      {"with recent as (select * from plays) select * from recent", "WITH"},
      {"select 'a from b' as x from public.items", "SELECT public.items"},
      {"select $q$ from hidden $q$ from shown", "SELECT shown"},
      {"begin", "BEGIN"},
      {"rollback to savepoint sp_1; release savepoint sp_1", "ROLLBACK"},
      {"", "statement"},
      {";", "statement"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace::StatementName(c.sql), c.want) << c.sql;
}

TEST(StatementName, NothingWhileTracingIsOff) {
  // Tracing is a state of the whole process, so telemetry left running by another test would make
  // the check below meaningless.
  ASSERT_FALSE(base::telemetry::Tracing());
  auto span = trace::Statement(base::Context::Background(), trace::kSQLite, "select 1");
  EXPECT_FALSE(span);
}

// The pools' calls as a collector receives them, with telemetry set up as an operator sets it.
class TracedPool : public ::testing::TestWithParam<Engine> {
 protected:
  // Its assertions return from this helper only, so a test must check tel_ itself before going on.
  void StartTelemetry() {
    env_.Set("OTEL_EXPORTER_OTLP_ENDPOINT", col_.URL());
    // Both values are in milliseconds: spans go out after a short wait, while the metrics interval
    // of a minute is meant to be longer than the test.
    env_.Set("OTEL_BSP_SCHEDULE_DELAY", "50");
    env_.Set("OTEL_METRIC_EXPORT_INTERVAL", "60000");
    auto t = base::telemetry::Setup(base::Context::Background(), "db-test", "1", env_,
                                    {.registry = &registry_});
    ASSERT_TRUE(t) << t.error().Message();
    tel_ = std::move(*t);
    ASSERT_TRUE(base::telemetry::Tracing());
  }
  // Runs after a failed or skipped test too, when tel_ may be null. After Flush this is a second
  // shutdown, so its result is ignored.
  void TearDown() override {
    if (tel_) (void)tel_->Shutdown(base::Context::Background());
  }
  // Flushes every span and gives them by name.
  std::multimap<std::string, Collector::SpanSeen> Flush() {
    // Shutting down sends the spans still waiting, so the collector is read only afterwards.
    EXPECT_TRUE(tel_->Shutdown(base::Context::Background()));
    EXPECT_FALSE(base::telemetry::Tracing());
    std::multimap<std::string, Collector::SpanSeen> out;
    for (auto& s : col_.Spans()) out.emplace(s.name, s);
    return out;
  }

  // Members are destroyed in reverse order, so tel_, declared last, goes first, while the registry
  // it was given a pointer to and the collector it sends to still exist.
  Collector col_;
  base::MapEnv env_;
  base::telemetry::Registry registry_;
  std::unique_ptr<base::telemetry::Telemetry> tel_;
};

TEST_P(TracedPool, EveryCallIsASpanWithoutItsText) {
  const bool pg = GetParam() == Engine::kPostgres;
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  // Set up after the test database is made: its own set-up is not part of what is seen.
  StartTelemetry();
  ASSERT_TRUE(tel_);
  const std::string system = pg ? "postgresql" : "sqlite";
  // A request's trace, as the server's middleware hands it to the store.
  const std::string trace_id = "4bf92f3577b34da6a3ce929d0e0e4736";
  base::Context ctx =
      base::WithValue(base::Context::Background(),
                      base::http::TraceParent{"00-" + trace_id + "-00f067aa0ba902b7-01"});

  // Opens a pool of its own once telemetry runs, so that its connect is among the spans.
  auto pool = Open(ctx, t->Address());
  ASSERT_TRUE(pool) << pool.error().Message();
  Pool& p = **pool;
  ASSERT_TRUE(p.Exec(ctx, "create table secrets (id bigint primary key, word text)"));
  ASSERT_TRUE(p.Exec(ctx, "insert into secrets (id, word) values ($1, $2)", {1, "swordfish"}));
  // A failure carries its code, never the message that quotes the row.
  auto dup = p.Exec(ctx, "insert into secrets (id, word) values ($1, 'hunter2')", {1});
  // The two words test different leaks: swordfish is passed as an argument, while hunter2 stands
  // in the statement's own text. Id 1 is already taken, so the insert fails on the primary key.
  ASSERT_FALSE(dup);
  std::string word;
  ASSERT_TRUE(p.QueryRow(ctx, "select word from secrets where id = $1", {1})->Scan({&word}));
  Batch b;
  b.Queue("update secrets set word = $1 where id = $2", {"tuna", 1});
  b.Queue("select count(*) from secrets");
  auto br = p.SendBatch(ctx, b);
  ASSERT_TRUE(br->Exec());
  ASSERT_TRUE(br->Close());
  auto tx = p.Begin(ctx);
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec(ctx, "delete from secrets where id = $1", {1}));
  if (pg) {
    auto rows = CopyFromRows({{2, "mackerel"}, {3, "cod"}});
    auto copied = (*tx)->CopyFrom(ctx, "secrets", {"id", "word"}, *rows);
    ASSERT_TRUE(copied) << copied.error().Message();
    EXPECT_EQ(*copied, 2);
    ASSERT_TRUE((*tx)->Prepare(ctx, "by_id", "select word from secrets where id = $1"));
  }
  ASSERT_TRUE((*tx)->Commit(ctx));
  // Closed before the flush, so that the pool's work is over when telemetry shuts down.
  p.Close();

  auto spans = Flush();
  std::multiset<std::string> names;
  for (const auto& [name, s] : spans) names.insert(name);
  for (const char* want : {"connect", "CREATE", "INSERT secrets", "SELECT secrets", "batch",
                           "UPDATE secrets", "BEGIN", "DELETE secrets", "COMMIT"}) {
    EXPECT_TRUE(names.contains(want)) << want;
  }
  // The insert that succeeded and the one that failed each leave a span.
  EXPECT_EQ(names.count("INSERT secrets"), 2u);
  if (pg) {
    EXPECT_TRUE(names.contains("COPY secrets"));
    EXPECT_TRUE(names.contains("PREPARE"));
  }
  auto batch = spans.find("batch");
  ASSERT_NE(batch, spans.end());
  const std::string batch_id = batch->second.span_id;
  int failed = 0;
  for (const auto& [name, s] : spans) {
    // The whole span is searched as text, so a leak in its name, an attribute or its status is
    // found alike. The word "values" occurs in the insert statements and would betray their text.
    const std::string text = s.span.dump();
    EXPECT_EQ(text.find("swordfish"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("values"), std::string::npos) << text;
    EXPECT_EQ(Collector::Attribute(s.span["attributes"], "db.system.name"), system) << text;
    EXPECT_EQ(s.span.value("kind", 0), 3) << text;
    // Every call made with the request's context continues its trace under its span.
    // (An SQLite file's handle opens without a caller's context.)
    if (name != "connect" || pg) {
      EXPECT_EQ(s.trace_id, trace_id) << text;
      // A batch's statements hang under the batch.
      const bool in_batch =
          name == "UPDATE secrets" || (name == "SELECT secrets" && s.parent == batch_id);
      // SELECT secrets is sent twice, once by QueryRow under the request's span and once in the
      // batch, so its parent tells the two apart. UPDATE secrets is sent only in the batch and
      // must hang under it.
      EXPECT_EQ(s.parent, in_batch ? batch_id : "00f067aa0ba902b7") << text;
    }
    // Only the duplicate insert may carry a status, and both engines must report it under the same
    // code, 23505.
    if (s.span.contains("status")) {
      ++failed;
      EXPECT_EQ(name, "INSERT secrets");
      EXPECT_EQ(Collector::Attribute(s.span["attributes"], "error.type"), "23505") << text;
    }
  }
  EXPECT_EQ(failed, 1);
  std::string size;
  for (const auto& a : batch->second.span["attributes"]) {
    if (a["key"] == "db.operation.batch.size") size = a["value"].value("intValue", "");
  }
  // The collector's JSON holds integers as strings, hence "2" for the two queued statements. A
  // missing attribute leaves size empty and fails here.
  EXPECT_EQ(size, "2");
}

INSTANTIATE_TEST_SUITE_P(Engines, TracedPool, ::testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) { return EngineName(info.param); });

}  // namespace
}  // namespace kavrin::db
