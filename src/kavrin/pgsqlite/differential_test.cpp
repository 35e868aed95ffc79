// The same statements on PostgreSQL (natively) and on SQLite (translated), over the same rows,
// must give the same results.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kavrin/pgsqlite/testutil.h"

namespace kavrin::pgsqlite {
namespace {

// Both schemas must list the columns in the same order, because one insert with positional values
// fills either of them. Arrays and JSON have native types here and are plain text in the SQLite
// schema.
const char* kPgSchema = R"(
create table libs (name text primary key);
create table files (id text primary key, library text references libs(name), kind text,
  title text, size bigint, created_at timestamptz, tags text[], probe jsonb);
create table counters (k text primary key, n bigint not null);
)";

const char* kLiteSchema = R"(
create table libs (name text primary key);
create table files (id text primary key, library text references libs(name), kind text,
  title text, size integer, created_at timestamp, tags text, probe text);
create table counters (k text primary key, n integer not null);
)";

base::Time At(const char* text) { return ToTime(db::Value(text)).value(); }

struct Seed {
  const char* id;
  const char* library;
  const char* kind;
  const char* title;
  int64_t size;
  const char* created_at;
  std::vector<std::string> tags;
  const char* probe;
};

// The rows separate near misses. 50% and 50x differ only if an escaped percent sign stays literal,
// and a_b and AxB do the same for the underscore. f3 and f4 share library and size, so id breaks
// the tie. f1 falls on Sunday 23:30 in UTC but on Monday 00:30 in Paris. The duration is missing
// in f4 and null in f5, whose tags hold a quote and a comma.
const Seed kSeeds[] = {
    {"f1",
     "a",
     "movie",
     "Fifty 50% Off",
     120,
     "2024-03-03T23:30:00Z",
     {"x", "hd"},
     R"({"codec":"h264","duration":61.5})"},
    {"f2",
     "a",
     "episode",
     "Fifty 50x On",
     80,
     "2024-03-04T08:00:00Z",
     {"x"},
     R"({"codec":"hevc","duration":30})"},
    {"f3",
     "b",
     "movie",
     "a_b story",
     300,
     "2024-02-29T12:00:00Z",
     {},
     R"({"codec":"h264","duration":7200.25})"},
    {"f4",
     "b",
     "extra",
     "AxB story",
     300,
     "2024-01-15T00:00:00Z",
     {"4k", "x", "hdr"},
     R"({"codec":"av1"})"},
    {"f5",
     "c",
     "episode",
     "News at 10",
     5,
     "2023-12-31T23:59:59Z",
     {"b\"q", "c,d"},
     R"({"codec":"mpeg2","duration":null})"},
};

struct Stmt {
  const char* sql;
  std::vector<db::Value> args;
};

// The order matters, as later statements see the writes of earlier ones. The counter insert
// appears twice: the first gives n = 1, the second takes the conflict path and gives 2, and the
// select after them reads that. Rows are compared by position, so a statement that returns several
// rows needs an order by without ties.
std::vector<Stmt> Corpus() {
  return {
      {"select distinct on (library) library, id from files order by library, size desc, id", {}},
      {"select id from files where kind = any($1::text[]) order by id",
       {db::Value(std::vector<std::string>{"movie", "extra"})}},
      {"select id from files where kind <> all($1) order by id",
       {db::Value(std::vector<std::string>{"movie"})}},
      {"select id from files where title ilike '%' || $1 || '%' order by id", {"50\\%"}},
      {"select id from files where title ilike '%' || $1 || '%' order by id", {"a\\_b"}},
      {"select id from files where title ilike $1 order by id", {"fifty%"}},
      {"select id, extract(isodow from created_at at time zone $1)::int as d from files order "
       "by id",
       {"Europe/Paris"}},
      {"select id, extract(dow from created_at)::int, extract(doy from created_at)::int, "
       "extract(hour from created_at)::int from files order by id",
       {}},
      {"select id, extract(epoch from date_trunc('month', created_at at time zone "
       "'America/New_York'))::bigint from files order by id",
       {}},
      {"select id, extract(epoch from date_trunc('week', created_at))::bigint from files order "
       "by id",
       {}},
      {"select id, to_char(created_at, 'YYYY-MM') from files order by id", {}},
      {"select id, cardinality(tags), cardinality(array_remove(tags, 'x')) from files order by "
       "id",
       {}},
      {"select id, array_remove(tags, 'x') from files order by id", {}},
      {"select array_agg(id) from (select id from files where size > 50 order by id) s", {}},
      {"select array_agg(title) from files where size > 1000", {}},
      {"select id, probe->>'codec', (probe->>'duration')::float from files order by id", {}},
      {"select id, jsonb_typeof(probe->'duration') from files order by id", {}},
      {"select id, row_number() over (partition by library order by size desc, id) as r, "
       "sum(size) over (partition by library) from files order by id",
       {}},
      {"select library, count(*), sum(size), max(size), min(id), bool_or(size > 100), "
       "bool_and(size > 100) from files group by library order by library",
       {}},
      {"select percentile_cont(0.5) within group (order by size) from files", {}},
      {"select library, percentile_cont(0.5) within group (order by size) from files group by "
       "library order by library",
       {}},
      {"select count(*) filter (where kind = 'movie')::int as movies, count(*)::int from files",
       {}},
      {"select id, greatest(size, 100), least(size, 100), lpad(size::text, 4, '0') from files "
       "order by id",
       {}},
      {"select id, regexp_replace(title, '[^a-z0-9]+', '', 'g'), regexp_replace(title, "
       "'(\\w+) (\\w+)', '\\2-\\1') from files order by id",
       {}},
      {"select id from files where title ~* '^fifty' and title !~ 'x' order by id", {}},
      {"select id from files where created_at > $1::timestamptz - interval '2 days' order by id",
       {At("2024-03-05T00:00:00Z")}},
      {"select id from files where created_at + make_interval(secs => $1) > $2 order by id",
       {int64_t{3600}, At("2024-03-04T08:30:00Z")}},
      {"select id, extract(epoch from created_at - $1)::bigint from files order by id",
       {At("2024-01-01T00:00:00Z")}},
      {"select l.name, cur.id from libs l left join lateral (select id, size from files where "
       "library = l.name order by size desc, id limit 1) cur on true order by l.name",
       {}},
      {"select coalesce(sum(size), 0)::bigint as total from files where kind = 'none'", {}},
      {"select id::text, size::int from files where id = $1", {"f3"}},
      {"insert into counters (k, n) values ($1, 1) on conflict (k) do update set n = counters.n "
       "+ 1 returning k, n",
       {"a"}},
      {"insert into counters (k, n) values ($1, 1) on conflict (k) do update set n = counters.n "
       "+ 1 returning k, n",
       {"a"}},
      {"select k, n from counters order by k", {}},
      {"with per as (select library, size::float as secs from files) select library, "
       "percentile_cont(0.5) within group (order by secs) from per group by library order by 1",
       {}},
      {"select id from files where tags is not null and 'x' = any(tags) order by id", {}},
  };
}

// PostgreSQL side: the text of each value, booleans as 1 and 0, NULL as "<null>".
std::string PgParam(const db::Value& v) {
  // Arrays need their own path because ToText refuses them. Their elements must be of the kinds
  // that ArrayLiteral accepts.
  if (auto* a = std::get_if<db::Array>(&v.v)) return ArrayLiteral(*a).value();
  return ToText(v).value();
}

using Table = std::vector<std::vector<std::string>>;

// Makes two spellings of one array equal: {x,hd} and {"x","hd"} both become [x|hd|]. Text that
// starts with a brace but does not parse as an array literal, such as a JSON object with members,
// is returned unchanged.
std::string Normal(std::string s) {
  if (!s.empty() && s[0] == '{') {
    if (auto parsed = ParseArrayLiteral(s)) {
      std::string out = "[";
      for (auto& e : *parsed) out += (e.kind == ArrayElem::Kind::kNull ? "<null>" : e.text) + "|";
      return out + "]";
    }
  }
  return s;
}

// Cells that differ as text can still match if both are numbers from start to end, so 30 equals
// 30.0. The tolerance is relative to the first number when its size is above 1 and an absolute
// 1e-9 otherwise.
bool SameCell(const std::string& a, const std::string& b) {
  if (a == b) return true;
  char* ea;
  char* eb;
  double x = std::strtod(a.c_str(), &ea), y = std::strtod(b.c_str(), &eb);
  // An empty cell needs its own test: strtod reads nothing from it and leaves the end pointer on
  // the terminator, so it would otherwise count as 0 and match a cell holding 0.
  if (!a.empty() && !b.empty() && *ea == '\0' && *eb == '\0') {
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x));
  }
  return false;
}

class DifferentialTest : public testing::DbTest {
 protected:
  void SetUp() override {
    const char* url = std::getenv("KAVRIN_TEST_PG_URL");
    // Skipping returns from SetUp before pg_ is set, and TearDown still runs afterwards, which is
    // why it tests pg_.
    if (!url || !*url) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
    DbTest::SetUp();
    pg_ = PQconnectdb(url);
    ASSERT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
    PQsetNoticeProcessor(
        pg_, [](void*, const char*) {}, nullptr);
    std::random_device rd;
    // A random name keeps runs that share a server out of each other's tables.
    schema_ = "pgsqlite_diff_" + std::to_string(rd()) + std::to_string(rd());
    PgExec("create schema " + schema_);
    // The path holds for this session, so the unqualified table names in the schema, the inserts
    // and the corpus resolve to the new schema.
    PgExec("set search_path to " + schema_);
    // Extracting an hour or truncating to a week without a named zone follows the zone of the
    // session, so results would otherwise depend on the server's settings.
    PgExec("set timezone to 'UTC'");
    PgExec(kPgSchema);
    auto ctx = base::Context::Background();
    ASSERT_TRUE(db_->Exec(ctx, kLiteSchema));
    // Libraries go in first because files refers to them. No seed uses d, so the left lateral join
    // in the corpus meets a library without files and must give a row with a NULL id.
    for (const char* lib : {"a", "b", "c", "d"}) {
      PgExec(fmt::format("insert into libs values ('{}')", lib));
      ASSERT_TRUE(db_->Exec(ctx, "insert into libs values ($1)", std::vector<db::Value>{lib}));
    }
    const char* insert = "insert into files values ($1, $2, $3, $4, $5, $6, $7::text[], $8::jsonb)";
    for (const Seed& s : kSeeds) {
      std::vector<db::Value> args = {s.id,   s.library,        s.kind, s.title,
                                     s.size, At(s.created_at), s.tags, db::Json{s.probe}};
      ASSERT_TRUE(Pg(insert, args));
      auto r = db_->Exec(ctx, insert, args);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  void TearDown() override {
    if (pg_) {
      PgExec("drop schema if exists " + schema_ + " cascade");
      PQfinish(pg_);
    }
    DbTest::TearDown();
  }

  void PgExec(const std::string& sql) {
    PGresult* r = PQexec(pg_, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(pg_);
    PQclear(r);
  }

  std::optional<Table> Pg(const std::string& sql, const std::vector<db::Value>& args) {
    std::vector<std::string> texts;
    std::vector<const char*> params;
    for (auto& a : args) texts.push_back(PgParam(a));
    // The pointers are taken in a second loop, once texts has its final size. Taken while it grew,
    // they could dangle, since a reallocation moves the strings and short ones may keep their
    // characters inside the object.
    for (size_t i = 0; i < args.size(); ++i) {
      params.push_back(args[i].IsNull() ? nullptr : texts[i].c_str());
    }
    // With no types given, the server infers each parameter from the statement, and with no
    // formats given it reads them as text. The final 0 asks for text results too, which the cell
    // comparison relies on.
    PGresult* r = PQexecParams(pg_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                               params.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << sql << ": " << PQerrorMessage(pg_);
      PQclear(r);
      return std::nullopt;
    }
    Table t;
    for (int row = 0; row < PQntuples(r); ++row) {
      std::vector<std::string> cells;
      for (int c = 0; c < PQnfields(r); ++c) {
        // PQgetvalue gives an empty string for NULL, so without this test NULL and an empty text
        // would look alike.
        if (PQgetisnull(r, row, c)) {
          cells.push_back("<null>");
          continue;
        }
        std::string v = PQgetvalue(r, row, c);
        // PostgreSQL prints booleans as t and f; as 1 and 0 they can match integers from the
        // SQLite side.
        if (PQftype(r, c) == 16) v = v == "t" ? "1" : "0";
        cells.push_back(Normal(v));
      }
      t.push_back(std::move(cells));
    }
    PQclear(r);
    return t;
  }

  std::optional<Table> Lite(const std::string& sql, const std::vector<db::Value>& args) {
    auto r = db_->Query(base::Context::Background(), sql, args);
    if (!r) {
      ADD_FAILURE() << sql << "\n  as " << Named("test").Rewrite(sql) << "\n  "
                    << r.error().Message();
      return std::nullopt;
    }
    Table t;
    for (auto& row : r->rows) {
      std::vector<std::string> cells;
      for (size_t c = 0; c < row.size(); ++c) {
        // The PostgreSQL result has no column of this name, so keeping it would make the column
        // counts differ and fail the comparison.
        if (r->columns[c].name == "pg_distinct_on") continue;
        // A value without a text form shows up as a question mark, so it appears in the report as
        // a mismatch.
        cells.push_back(row[c].IsNull() ? "<null>" : Normal(ToText(row[c]).value_or("?")));
      }
      t.push_back(std::move(cells));
    }
    return t;
  }

  PGconn* pg_ = nullptr;
  std::string schema_;
};

std::string Render(const Table& t) {
  std::string out;
  for (auto& row : t) {
    for (auto& c : row) out += c + " | ";
    out += "\n";
  }
  return out;
}

TEST_F(DifferentialTest, SameRowsOnBothEngines) {
  for (const Stmt& s : Corpus()) {
    auto want = Pg(s.sql, s.args);
    auto got = Lite(s.sql, s.args);
    // The failing side has already recorded its failure, so the loop moves on and the rest of the
    // corpus still runs.
    if (!want || !got) continue;
    EXPECT_FALSE(want->empty()) << "every statement of the corpus returns rows: " << s.sql;
    // Sizes are compared before cells and both loops stop once same is false, so no index runs
    // past the shorter side.
    bool same = want->size() == got->size();
    for (size_t i = 0; same && i < want->size(); ++i) {
      same = (*want)[i].size() == (*got)[i].size();
      for (size_t c = 0; same && c < (*want)[i].size(); ++c) {
        same = SameCell((*want)[i][c], (*got)[i][c]);
      }
    }
    EXPECT_TRUE(same) << s.sql << "\n  as " << Named("test").Rewrite(s.sql) << "\npostgres:\n"
                      << Render(*want) << "sqlite:\n"
                      << Render(*got);
  }
}

}  // namespace
}  // namespace kavrin::pgsqlite
