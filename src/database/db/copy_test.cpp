/*
 * Copies between an SQLite and a PostgreSQL test database and compares the destination with what
 * the source held. A typical case opens a Pair, creates both schemas, fills the source through its
 * raw handle, calls Copy and queries PostgreSQL. Failure and locking are judged by the state left
 * behind: old rows still there, or a writer that can or cannot begin. The last case calls PgText
 * without a database.
 */
#include "database/db/copy.h"

#include <gtest/gtest.h>

#include <chrono>

#include "database/db/lite.h"
#include "database/db/testing.h"
#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::db {
namespace {

using namespace std::chrono_literals;

base::Context CopyCtx() { return base::Context::Background(); }

// ASSERT_TRUE leaves only this helper, so the calling test goes on after a failed statement, with
// the failure recorded.
void Sql(Querier& q, std::string_view sql) {
  auto st = q.Exec(CopyCtx(), sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().Message();
}

int64_t Count(Querier& q, const std::string& sql) {
  // No count gives -1, so a failed read cannot pass for a count of 0.
  int64_t n = -1;
  auto st = q.QueryRow(CopyCtx(), sql)->Scan({&n});
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Message());
  return n;
}

std::string Text(Querier& q, const std::string& sql) {
  std::string s;
  auto st = q.QueryRow(CopyCtx(), sql)->Scan({&s});
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Message());
  return s;
}

// An SQLite source and a PostgreSQL destination of one small schema: a parent with a serial key,
// a child that references it and itself, a table whose name holds a double quote, and on
// PostgreSQL a table and a column the source lacks.
struct Pair {
  std::unique_ptr<TestDatabase> lite, pg;
};

// gone exists only here, as extra and only_here do in PostgreSQL. An INTEGER PRIMARY KEY is the
// rowid the copy pages by; the table with the text key has a separate, hidden rowid.
constexpr char kLiteSchema[] = R"(
CREATE TABLE parents (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
  born TIMESTAMP, day DATE, ok BOOLEAN, blob BLOB, tags TEXT, doc TEXT, score REAL);
CREATE TABLE kids (id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER REFERENCES parents(id),
  sibling_id INTEGER REFERENCES kids(id), gone TEXT);
CREATE TABLE "odd""name" (k TEXT PRIMARY KEY);
)";

#define OPEN_PAIR(p)                             \
  Pair p;                                        \
  {                                              \
    KAVRIN_OPEN_TEST_DB(pg_, Engine::kPostgres); \
    KAVRIN_OPEN_TEST_DB(lite_, Engine::kSqlite); \
    p.pg = std::move(pg_);                       \
    p.lite = std::move(lite_);                   \
  }

void Schemas(Pair& p) {
  // A cast to a reference throws std::bad_cast if the pool is not a Lite.
  auto& lite = dynamic_cast<Lite&>(p.lite->GetPool());
  auto st = lite.SQL().Exec(CopyCtx(), kLiteSchema);
  ASSERT_TRUE(st) << st.error().Message();
  // PostgreSQL: parents first, for the references.
  Sql(p.pg->GetPool(),
      "CREATE TABLE parents (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL, born TIMESTAMPTZ, "
      "day DATE, ok BOOLEAN, blob BYTEA, tags TEXT[], doc JSONB, score DOUBLE PRECISION)");
  // kids sorts before parents by name but refers to it, so the order of the copied tables shows
  // the foreign keys at work.
  Sql(p.pg->GetPool(),
      "CREATE TABLE kids (id BIGSERIAL PRIMARY KEY, parent_id BIGINT REFERENCES parents(id), "
      "sibling_id BIGINT REFERENCES kids(id), extra TEXT NOT NULL DEFAULT 'fill')");
  Sql(p.pg->GetPool(), "CREATE TABLE \"odd\"\"name\" (k TEXT PRIMARY KEY)");
  Sql(p.pg->GetPool(), "CREATE TABLE only_here (id BIGSERIAL PRIMARY KEY)");
}

pgsqlite::Handle& Raw(Pair& p) { return dynamic_cast<Lite&>(p.lite->GetPool()).SQL(); }

// Parent 7 fills every column; parent 9 holds NULLs, a false, an empty array and a very large
// number.
TEST(CopyTest, CopiesEveryKindInForeignKeyOrder) {
  OPEN_PAIR(p);
  Schemas(p);
  // born: 2021-03-04T05:06:07.5Z in nanoseconds; ok as 1; a blob; an array literal; JSON.
  auto st = Raw(p).Exec(CopyCtx(),
                        "INSERT INTO parents (id, name, born, day, ok, blob, tags, doc, score) "
                        "VALUES (7, 'a', 1614834367500000000, '2021-03-04', 1, x'00ff10', "
                        "'{x,\"y z\"}', '{\"k\": [1, 2]}', 0.1), "
                        "(9, 'b', NULL, NULL, 0, NULL, '{}', NULL, 1e300)");
  ASSERT_TRUE(st) << st.error().Message();
  // Kid 2 names kid 1 as its sibling, a reference within the table being copied.
  st = Raw(p).Exec(CopyCtx(),
                   "INSERT INTO kids (id, parent_id, sibling_id, gone) VALUES (1, 7, NULL, 'x'), "
                   "(2, 9, 1, 'y'); INSERT INTO \"odd\"\"name\" VALUES ('q')");
  ASSERT_TRUE(st) << st.error().Message();

  auto copied = Copy(CopyCtx(), p.lite->GetPool(), p.pg->GetPool());
  ASSERT_TRUE(copied) << copied.error().Message();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& t : *copied) got.emplace_back(t.name, t.rows);
  // Name order among the ready ones; kids after parents; only_here is missing in the source.
  std::vector<std::pair<std::string, int64_t>> want = {
      {"odd\"name", 1}, {"only_here", 0}, {"parents", 2}, {"kids", 2}};
  EXPECT_EQ(got, want);

  Querier& pg = p.pg->GetPool();
  // The +00 is the session's time zone, so this text needs a UTC session.
  EXPECT_EQ(Text(pg, "SELECT born::text FROM parents WHERE id = 7"), "2021-03-04 05:06:07.5+00");
  EXPECT_EQ(Text(pg, "SELECT day::text FROM parents WHERE id = 7"), "2021-03-04");
  EXPECT_EQ(Text(pg,
                 "SELECT ok::text || '/' || (SELECT ok::text FROM parents WHERE id = 9) "
                 "FROM parents WHERE id = 7"),
            "true/false");
  // The leading zero byte shows that the blob is not cut short as a C string would be.
  EXPECT_EQ(Text(pg, "SELECT encode(blob, 'hex') FROM parents WHERE id = 7"), "00ff10");
  // PostgreSQL arrays count from 1 and JSON arrays from 0, so this check and the next both read a
  // second element.
  EXPECT_EQ(Text(pg, "SELECT tags[2] FROM parents WHERE id = 7"), "y z");
  EXPECT_EQ(Text(pg, "SELECT (doc->'k'->>1) FROM parents WHERE id = 7"), "2");
  EXPECT_EQ(Text(pg, "SELECT score::text FROM parents WHERE id = 9"), "1e+300");
  EXPECT_EQ(Text(pg, "SELECT string_agg(extra, ',') FROM kids"), "fill,fill");
  // Serial columns continue after the copied maximum; an empty table's restart at 1.
  EXPECT_EQ(Count(pg, "SELECT nextval(pg_get_serial_sequence('parents', 'id'))"), 10);
  EXPECT_EQ(Count(pg, "SELECT nextval(pg_get_serial_sequence('kids', 'id'))"), 3);
  EXPECT_EQ(Count(pg, "SELECT nextval(pg_get_serial_sequence('only_here', 'id'))"), 1);
}

// parents is emptied and copied before kids breaks the added check, its parent_id 1 not being
// above 100. The row 'kept' can be there afterwards only because the rollback undid both the
// TRUNCATE and a finished COPY.
TEST(CopyTest, FailureLeavesTheDestinationAsItWas) {
  OPEN_PAIR(p);
  Schemas(p);
  Querier& pg = p.pg->GetPool();
  Sql(pg, "INSERT INTO parents (name) VALUES ('kept')");
  Sql(pg, "ALTER TABLE kids ADD CHECK (parent_id > 100)");
  auto st = Raw(p).Exec(CopyCtx(),
                        "INSERT INTO parents (id, name) VALUES (1, 'a'); "
                        "INSERT INTO kids (parent_id) VALUES (1)");
  ASSERT_TRUE(st) << st.error().Message();
  auto copied = Copy(CopyCtx(), p.lite->GetPool(), p.pg->GetPool());
  ASSERT_FALSE(copied);
  EXPECT_TRUE(copied.error().Message().starts_with("copy kids: ")) << copied.error().Message();
  EXPECT_EQ(Text(pg, "SELECT string_agg(name, ',') FROM parents"), "kept");
  // The source transaction was rolled back: a writer gets through at once.
  auto w = p.lite->GetPool().Begin(CopyCtx());
  ASSERT_TRUE(w) << w.error().Message();
  (void)(*w)->Rollback(CopyCtx());
}

// Each table needs the other, so the first pass of ListTables places neither and fails. The
// destination transaction has not begun by then, and the row in a stays.
TEST(CopyTest, ReferenceCycleFailsBeforeWriting) {
  OPEN_PAIR(p);
  Querier& pg = p.pg->GetPool();
  Sql(pg, "CREATE TABLE a (id BIGINT PRIMARY KEY, b_id BIGINT)");
  Sql(pg, "CREATE TABLE b (id BIGINT PRIMARY KEY, a_id BIGINT REFERENCES a(id))");
  Sql(pg, "ALTER TABLE a ADD FOREIGN KEY (b_id) REFERENCES b(id)");
  Sql(pg, "INSERT INTO a VALUES (1, NULL)");
  auto copied = Copy(CopyCtx(), p.lite->GetPool(), p.pg->GetPool());
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Message(), "foreign keys form a cycle");
  EXPECT_EQ(Count(pg, "SELECT count(*) FROM a"), 1);
}

// The pages hold 5000, 5000 and 2345 rows. Doubled ids leave gaps: the first page ends at id
// 10000, and the next query asks for ids above it.
TEST(CopyTest, ManyRowsCrossReadPages) {
  OPEN_PAIR(p);
  Schemas(p);
  // 12,345 rows: more than two read pages, and a short last one.
  auto st = Raw(p).Exec(CopyCtx(),
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                        "12345) INSERT INTO parents (id, name) SELECT i * 2, 'p' || i FROM n");
  ASSERT_TRUE(st) << st.error().Message();
  auto copied = Copy(CopyCtx(), p.lite->GetPool(), p.pg->GetPool());
  ASSERT_TRUE(copied) << copied.error().Message();
  Querier& pg = p.pg->GetPool();
  EXPECT_EQ(Count(pg, "SELECT count(*) FROM parents"), 12345);
  // The ids run 2, 4 and so on to 24690, twice the sum of 1 to 12345, which is 12345 * 12346.
  EXPECT_EQ(Count(pg, "SELECT sum(id) FROM parents"), 12345LL * 12346);
  EXPECT_EQ(Text(pg, "SELECT name FROM parents WHERE id = 24690"), "p12345");
}

TEST(CopyTest, HoldingKeepsOtherWritersOutUntilReleased) {
  OPEN_PAIR(p);
  Schemas(p);
  auto held = CopyHolding(CopyCtx(), p.lite->GetPool(), p.pg->GetPool());
  ASSERT_TRUE(held) << held.error().Message();
  {
    // Bounds the attempt: the writer has 300 ms to begin and must not manage it while the source
    // transaction is held.
    auto [ctx, cancel] = base::WithTimeout(CopyCtx(), 300ms);
    auto w = p.lite->GetPool().Begin(ctx);
    EXPECT_FALSE(w) << "a writer got through a held copy";
    cancel();
  }
  ASSERT_TRUE(held->release());
  EXPECT_TRUE(held->release());  // once only
  auto w = p.lite->GetPool().Begin(CopyCtx());
  ASSERT_TRUE(w) << w.error().Message();
  (void)(*w)->Rollback(CopyCtx());
}

// Triggers that derive rows (a change counter bumped by every write, and by emptying) do not
// fire: the counter arrives as the source holds it.
TEST(CopyTest, TriggersStayOffWhileCopying) {
  OPEN_PAIR(p);
  Schemas(p);
  Querier& pg = p.pg->GetPool();
  Sql(pg, "CREATE TABLE changes (id INT PRIMARY KEY, n BIGINT NOT NULL)");
  // bump adds 1 to the row with id 1. Without that row the INSERT writes nothing and the function
  // raises, which fails the statement that fired it.
  Sql(pg,
      "CREATE FUNCTION bump() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO changes SELECT 1, n + 1 FROM changes WHERE id = 1 "
      "ON CONFLICT (id) DO UPDATE SET n = excluded.n; "
      "IF NOT FOUND THEN RAISE EXCEPTION 'no counter'; END IF; RETURN NULL; END $$");
  Sql(pg,
      "CREATE TRIGGER parents_bump AFTER INSERT ON parents FOR EACH ROW EXECUTE FUNCTION bump()");
  // The TRUNCATE empties changes along with parents, so this trigger, if left on, would find no
  // counter and raise.
  Sql(pg, "CREATE TRIGGER parents_emptied AFTER TRUNCATE ON parents EXECUTE FUNCTION bump()");
  auto st = Raw(p).Exec(CopyCtx(),
                        "CREATE TABLE changes (id INTEGER PRIMARY KEY, n INTEGER NOT NULL); "
                        "INSERT INTO changes VALUES (1, 41); "
                        "INSERT INTO parents (id, name) VALUES (1, 'a'), (2, 'b')");
  ASSERT_TRUE(st) << st.error().Message();
  auto copied = Copy(CopyCtx(), p.lite->GetPool(), p.pg->GetPool());
  ASSERT_TRUE(copied) << copied.error().Message();
  // changes is copied before parents, so the two parent inserts would have made it 43 with the
  // trigger on.
  EXPECT_EQ(Count(pg, "SELECT n FROM changes"), 41);
  ASSERT_TRUE(Clear(CopyCtx(), pg));
  EXPECT_EQ(Count(pg, "SELECT count(*) FROM changes"), 0);
  // Switched on again afterwards.
  Sql(pg, "INSERT INTO changes VALUES (1, 0)");
  Sql(pg, "INSERT INTO parents (name) VALUES ('c')");
  // One insert takes the counter from 0 to 1, so the trigger fires again.
  EXPECT_EQ(Count(pg, "SELECT n FROM changes"), 1);
}

TEST(CopyTest, HasDataPopulatedAndClear) {
  OPEN_PAIR(p);
  Querier& pg = p.pg->GetPool();
  Sql(pg, "CREATE TABLE users (id BIGSERIAL PRIMARY KEY)");
  Sql(pg, "CREATE TABLE clients (id BIGSERIAL PRIMARY KEY, user_id BIGINT REFERENCES users(id))");
  Sql(pg, "INSERT INTO users DEFAULT VALUES");
  // The steps build on one another in a single database, so their order matters.
  struct Step {
    const char* sql;
    bool has;
    std::vector<std::string> populated;
  } steps[] = {
      {"SELECT 1", false, {"users"}},  // one seeded profile is not data
      {"INSERT INTO users DEFAULT VALUES", true, {"users"}},
      {"DELETE FROM users WHERE id = 2", false, {"users"}},
      {"INSERT INTO clients (user_id) VALUES (1)", true, {"users", "clients"}},
  };
  for (const Step& s : steps) {
    Sql(pg, s.sql);
    // users may hold one row; clients is not listed and may hold none. The second step brings
    // users to 2, above 1, and in the last a single client is enough.
    auto has = HasData(CopyCtx(), pg, {{"users", 1}});
    ASSERT_TRUE(has) << has.error().Message();
    EXPECT_EQ(*has, s.has) << s.sql;
    auto pop = Populated(CopyCtx(), pg);
    ASSERT_TRUE(pop) << pop.error().Message();
    // users comes first although clients sorts before it, because clients refers to users.
    EXPECT_EQ(*pop, s.populated) << s.sql;
  }
  ASSERT_TRUE(Clear(CopyCtx(), pg));
  EXPECT_EQ(Count(pg, "SELECT count(*) FROM users"), 0);
  // Ids 1 and 2 had been handed out; RESTART IDENTITY takes the sequence back to 1.
  EXPECT_EQ(Count(pg, "SELECT nextval(pg_get_serial_sequence('users', 'id'))"), 1);
}

// 86400 seconds in nanoseconds is one day after the epoch, hence 1970-01-02. A non-zero integer is
// true in a boolean column, so 2 is as good as 1. Text for a timestamp column passes unchanged.
TEST(CopyTest, PgText) {
  struct Case {
    Value v;
    const char* type;
    std::optional<std::string> want;
  } cases[] = {
      {Value(), "text", std::nullopt},
      {Value(int64_t{1614834367500000000}), "timestamp with time zone", "2021-03-04T05:06:07.5Z"},
      {Value(int64_t{86400} * 1000000000), "date", "1970-01-02"},
      {Value(int64_t{0}), "boolean", "false"},
      {Value(int64_t{2}), "boolean", "true"},
      {Value(int64_t{-3}), "bigint", "-3"},
      {Value(true), "text", "true"},
      {Value(std::string("\x01\xab", 2)), "bytea", "\\x01ab"},
      {Value(Bytes{"z"}), "text", "z"},
      {Value(std::string("2021-03-04")), "timestamp with time zone", "2021-03-04"},
      {Value(0.5), "double precision", "0.5"},
  };
  for (const Case& c : cases) {
    auto got = PgText(c.v, c.type);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.type;
  }
  // A Value of array kind is refused; an array literal held as text, like the tags above, can be
  // sent.
  auto bad = PgText(Value(Array{}), "text[]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported value array for text[]");
}

}  // namespace
}  // namespace kavrin::db
