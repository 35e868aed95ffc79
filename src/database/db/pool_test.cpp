// One contract for every pool: the same statements and the same C++ records on SQLite and on
// PostgreSQL.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "database/db/db.h"
#include "database/db/testing.h"

namespace kavrin::db {
namespace {

using namespace std::chrono_literals;

base::Context EngineCtx() { return base::Context::Background(); }

class PoolTest : public testing::TestWithParam<Engine> {
 protected:
  bool Pg() const { return GetParam() == Engine::kPostgres; }
};

void MustExec(Pool& p, std::string_view sql, const Args& args = {}) {
  auto r = p.Exec(EngineCtx(), sql, args);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

TEST_P(PoolTest, CommandTags) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  Pool& p = t->GetPool();
  MustExec(p, "create table items (id integer primary key, name text not null)");
  auto ins =
      p.Exec(EngineCtx(), "insert into items (id, name) values (1, 'a'), (2, 'b'), (3, 'c')");
  ASSERT_TRUE(ins) << ins.error().Message();
  EXPECT_EQ(ins->String(), "INSERT 0 3");
  EXPECT_EQ(ins->RowsAffected(), 3);
  auto upd = p.Exec(EngineCtx(), "update items set name = $1 where id >= $2", {"z", 2});
  ASSERT_TRUE(upd) << upd.error().Message();
  EXPECT_EQ(upd->String(), "UPDATE 2");
  auto del = p.Exec(EngineCtx(), "delete from items where id = $1", {42});
  ASSERT_TRUE(del) << del.error().Message();
  EXPECT_EQ(del->String(), "DELETE 0");
}

TEST_P(PoolTest, ConstraintViolationsCarrySqlstate) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  Pool& p = t->GetPool();
  MustExec(p, "create table parents (id integer primary key, email text unique)");
  MustExec(p,
           "create table children (id integer primary key, parent integer not null references "
           "parents(id), age integer check (age >= 0))");
  MustExec(p, "insert into parents (id, email) values (1, 'a@x')");
  MustExec(p, "insert into children (id, parent, age) values (1, 1, 3)");
  struct Case {
    const char* name;
    const char* sql;
    const char* code;
  };
  for (const Case& c : {
           Case{"unique", "insert into parents (id, email) values (2, 'a@x')", "23505"},
           Case{"primary key", "insert into parents (id, email) values (1, 'b@x')", "23505"},
           Case{"foreign key", "insert into children (id, parent, age) values (2, 9, 1)", "23503"},
           Case{"referenced", "delete from parents where id = 1", "23503"},
           Case{"not null", "insert into children (id, parent, age) values (3, null, 1)", "23502"},
           Case{"check", "insert into children (id, parent, age) values (4, 1, -1)", "23514"},
       }) {
    auto r = p.Exec(EngineCtx(), c.sql);
    ASSERT_FALSE(r) << c.name;
    const DatabaseError* e = AsDatabaseError(r.error());
    ASSERT_NE(e, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(e->code, c.code) << c.name << ": " << e->message;
    EXPECT_FALSE(e->message.empty());
  }
  // Through Query too (a failing INSERT ... RETURNING).
  auto q = p.Query(EngineCtx(), "insert into parents (id, email) values (1, 'c@x') returning id");
  std::optional<base::Error> err;
  if (!q) {
    err = q.error();
  } else {
    while ((*q)->Next()) {
    }
    err = (*q)->Err();
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(HasCode(*err, "23505")) << err->Message();
}

TEST_P(PoolTest, QueryRowNoRowsAndErrors) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  Pool& p = t->GetPool();
  MustExec(p, "create table items (id integer primary key, name text)");
  std::string name;
  auto st = p.QueryRow(EngineCtx(), "select name from items where id = $1", {1})->Scan({&name});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoRows)) << st.error().Message();
  auto bad = p.QueryRow(EngineCtx(), "select nosuchcolumn from items")->Scan({&name});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), ErrNoRows));
  // A count of destinations that differs from the columns.
  MustExec(p, "insert into items (id, name) values (1, 'x')");
  int64_t id = 0;
  auto mismatch = p.QueryRow(EngineCtx(), "select id, name from items")->Scan({&id});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "number of field descriptions must equal number of destinations, got 2 and 1");
  // NULL into a plain value fails, into an optional one gives none.
  MustExec(p, "insert into items (id, name) values (2, null)");
  auto null_plain = p.QueryRow(EngineCtx(), "select name from items where id = 2")->Scan({&name});
  ASSERT_FALSE(null_plain);
  EXPECT_EQ(null_plain.error().Message(),
            "can't scan into dest[0] (col: name): cannot scan NULL into string");
  std::optional<std::string> maybe = "x";
  ASSERT_TRUE(p.QueryRow(EngineCtx(), "select name from items where id = 2")->Scan({&maybe}));
  EXPECT_FALSE(maybe.has_value());
}

TEST_P(PoolTest, BatchStopsAtFirstFailure) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  Pool& p = t->GetPool();
  MustExec(p, "create table items (id integer primary key)");
  MustExec(p, "insert into items (id) values (1)");
  Batch b;
  b.Queue("insert into items (id) values ($1)", {2});
  b.Queue("insert into items (id) values ($1)", {1});  // duplicate
  b.Queue("insert into items (id) values ($1)", {3});
  auto res = p.SendBatch(EngineCtx(), b);
  auto first = res->Exec();
  auto second = res->Exec();
  auto third = res->Exec();
  auto closed = res->Close();
  if (!Pg()) {
    ASSERT_TRUE(first) << first.error().Message();
  }
  ASSERT_FALSE(second);
  EXPECT_TRUE(HasCode(second.error(), "23505")) << second.error().Message();
  ASSERT_FALSE(third);
  EXPECT_TRUE(HasCode(third.error(), "23505")) << third.error().Message();
  ASSERT_FALSE(closed);
  int64_t n = 0;
  ASSERT_TRUE(p.QueryRow(EngineCtx(), "select count(*) from items where id = 3")->Scan({&n}));
  EXPECT_EQ(n, 0);
}

TEST_P(PoolTest, BatchResultsInOrder) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  Pool& p = t->GetPool();
  MustExec(p, "create table items (id integer primary key, name text)");
  Batch b;
  b.Queue("insert into items (id, name) values ($1, $2)", {1, "one"});
  b.Queue("select name from items where id = $1", {1});
  b.Queue("select count(*) from items");
  auto res = p.SendBatch(EngineCtx(), b);
  auto tag = res->Exec();
  ASSERT_TRUE(tag) << tag.error().Message();
  EXPECT_EQ(tag->String(), "INSERT 0 1");
  std::string name;
  ASSERT_TRUE(res->QueryRow()->Scan({&name}));
  EXPECT_EQ(name, "one");
  auto rows = res->Query();
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_TRUE((*rows)->Next());
  EXPECT_EQ((*rows)->FieldDescriptions().at(0).name, "count");
  (*rows)->Close();
  EXPECT_FALSE(res->Exec());  // nothing queued any more
  EXPECT_TRUE(res->Close());
}

TEST_P(PoolTest, TransactionsCommitAndRollBack) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  Pool& p = t->GetPool();
  MustExec(p, "create table items (id integer primary key)");
  {
    auto tx = p.Begin(EngineCtx());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->Exec(EngineCtx(), "insert into items (id) values (1)"));
    ASSERT_TRUE((*tx)->Rollback(EngineCtx()));
    auto again = (*tx)->Rollback(EngineCtx());
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), ErrTxClosed));
  }
  {
    auto tx = p.Begin(EngineCtx());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->Exec(EngineCtx(), "insert into items (id) values (2)"));
    Batch b;
    b.Queue("insert into items (id) values (3)");
    auto br = (*tx)->SendBatch(EngineCtx(), b);
    ASSERT_TRUE(br->Close());
    ASSERT_TRUE((*tx)->Commit(EngineCtx()));
    auto twice = (*tx)->Commit(EngineCtx());
    ASSERT_FALSE(twice);
    EXPECT_TRUE(base::Is(twice.error(), ErrTxClosed));
  }
  {
    // Dropped without commit: rolled back.
    auto tx = p.Begin(EngineCtx());
    ASSERT_TRUE(tx);
    ASSERT_TRUE((*tx)->Exec(EngineCtx(), "insert into items (id) values (4)"));
  }
  std::vector<int64_t> ids;
  auto rows = p.Query(EngineCtx(), "select id from items order by id");
  ASSERT_TRUE(rows);
  while ((*rows)->Next()) {
    int64_t id = 0;
    ASSERT_TRUE((*rows)->Scan({&id}));
    ids.push_back(id);
  }
  EXPECT_FALSE((*rows)->Err());
  EXPECT_EQ((*rows)->Tag().String(), "SELECT 2");
  EXPECT_EQ(ids, (std::vector<int64_t>{2, 3}));
}

// The record every engine must fill the same way.
struct EngineRecord {
  bool flag = false;
  int32_t small = 0;
  int64_t big = 0;
  double ratio = 0;
  double price = 0;
  std::string title;
  std::string id;
  base::Time at;
  std::string day;
  base::Duration length{};
  Json doc;
  Bytes blob;
  std::vector<std::string> tags;
  std::vector<int64_t> counts;
  std::vector<std::string> refs;
  std::optional<std::string> missing = "set";
};

TEST_P(PoolTest, RoundTripsIntoTheSameRecord) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  Pool& p = t->GetPool();
  if (Pg()) {
    MustExec(p,
             "create table kinds (flag boolean, small integer, big bigint, ratio double precision, "
             "price numeric(10,2), title text, id uuid, at timestamptz, day date, length "
             "interval, doc jsonb, blob bytea, tags text[], counts integer[], refs uuid[], "
             "missing text)");
  } else {
    MustExec(p,
             "create table kinds (flag boolean, small integer, big bigint, ratio real, "
             "price numeric, title text, id text, at timestamp, day date, length bigint, "
             "doc text, blob blob, tags text, counts text, refs text, missing text)");
  }
  const base::Time at =
      base::Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1).time_since_epoch() + 23h +
                 30min + 15s + 123456us);
  const std::string id = "0b6e8f5c-3a43-4c53-9d5c-5b2f0d1e2a77";
  const std::string ref2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  Bytes blob{std::string("\x00\x01\xff\xfe binary", 11)};
  auto ins = p.Exec(
      EngineCtx(),
      "insert into kinds (flag, small, big, ratio, price, title, id, at, day, length, doc, blob, "
      "tags, counts, refs, missing) values ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, "
      "$13, $14, $15, $16)",
      {true, 7, int64_t{1} << 40, 0.25, 12.5, "Ünïcode \"quoted\" title", id, at, "2024-05-01",
       base::Duration(90min + 1500ms), Json{R"({"a": [1, 2], "b": "x"})"}, blob,
       std::vector<std::string>{"drama", "with \"quote\"", "back\\slash", ""},
       std::vector<int64_t>{3, 1, 2}, Array{Value(id), Value(ref2)}, nullptr});
  ASSERT_TRUE(ins) << ins.error().Message();
  EngineRecord r;
  auto st =
      p.QueryRow(EngineCtx(),
                 "select flag, small, big, ratio, price, title, id, at, day, length, doc, "
                 "blob, tags, counts, refs, missing from kinds")
          ->Scan({&r.flag, &r.small, &r.big, &r.ratio, &r.price, &r.title, &r.id, &r.at, &r.day,
                  &r.length, &r.doc, &r.blob, &r.tags, &r.counts, &r.refs, &r.missing});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.small, 7);
  EXPECT_EQ(r.big, int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(r.ratio, 0.25);
  EXPECT_DOUBLE_EQ(r.price, 12.5);
  EXPECT_EQ(r.title, "Ünïcode \"quoted\" title");
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.at, at);
  EXPECT_EQ(r.day, "2024-05-01");
  EXPECT_EQ(r.length, base::Duration(90min + 1500ms));
  nlohmann::json doc;
  ASSERT_TRUE(Assign(Value(r.doc), &doc));
  EXPECT_EQ(doc["a"][1], 2);
  EXPECT_EQ(doc["b"], "x");
  EXPECT_EQ(r.blob, blob);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"drama", "with \"quote\"", "back\\slash", ""}));
  EXPECT_EQ(r.counts, (std::vector<int64_t>{3, 1, 2}));
  EXPECT_EQ(r.refs, (std::vector<std::string>{id, ref2}));
  EXPECT_FALSE(r.missing.has_value());

  // Arrays bound as parameters match stored values.
  int64_t n = 0;
  auto c = p.QueryRow(EngineCtx(), "select count(*) from kinds where big = any($1)",
                      {std::vector<int64_t>{5, int64_t{1} << 40}})
               ->Scan({&n});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(n, 1);
}

TEST_P(PoolTest, ColumnNamesFollowPostgres) {
  KAVRIN_OPEN_TEST_DB(t, GetParam());
  Pool& p = t->GetPool();
  MustExec(p, "create table items (id integer primary key, name text)");
  MustExec(p, "insert into items (id, name) values (1, 'a')");
  auto rows = p.Query(EngineCtx(),
                      "select count(*), i.id, i.name as label from items i group by i.id, i.name");
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> names;
  for (const auto& f : (*rows)->FieldDescriptions()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"count", "id", "label"}));
  ASSERT_TRUE((*rows)->Next());
  auto vals = (*rows)->Values();
  ASSERT_EQ(vals.size(), 3u);
  EXPECT_EQ(vals[2], Value("a"));
  (*rows)->Close();
  EXPECT_FALSE((*rows)->Next());
}

INSTANTIATE_TEST_SUITE_P(Engines, PoolTest, testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) { return EngineName(info.param); });

}  // namespace
}  // namespace kavrin::db

namespace kavrin::db {
namespace {

TEST(AssignTest, FloatsIntoTextKeepEveryDigit) {
  struct {
    double in;
    const char* want;
  } cases[] = {
      {1.5e-7, "0.00000015"},           {0.1, "0.1"}, {3.0, "3"}, {-2.25, "-2.25"},
      {1e21, "1000000000000000000000"},
  };
  for (const auto& c : cases) {
    std::string got;
    ASSERT_TRUE(Assign(Value(c.in), &got));
    EXPECT_EQ(got, c.want) << c.in;
  }
}

}  // namespace
}  // namespace kavrin::db
