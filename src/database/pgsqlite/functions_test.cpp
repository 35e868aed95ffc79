/*
 * Runs SQL expressions through the test database and compares the results with the answers
 * expected of the PostgreSQL-style functions, aggregates and operators registered on SQLite. Most
 * tests are tables of expression and wanted text: Check prefixes an expression with "select ", One
 * runs it, and Show turns the value into a string that also reveals its type. A failed statement
 * travels the same path, arriving from One as text that starts with "ERROR: ". Tests that need
 * rows first create and fill their own table through db_. ErrorClasses queries db_ directly,
 * because it needs the error object and not its text.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "database/pgsqlite/testutil.h"

namespace kavrin::pgsqlite {
namespace {

using testing::DbTest;

// Renders a result value as text for the tables below.
std::string Show(const db::Value& v) {
  // The text keeps real numbers apart from integers: an integer 2 shows as "2", a real 2.0 as
  // "R:2.000000". Text and integers carry no mark, so '42' and 42 look alike in the tables. Reals
  // go through std::to_string, which prints six decimals, so smaller differences do not show.
  if (v.IsNull()) return "NULL";
  if (auto* s = std::get_if<std::string>(&v.v)) return *s;
  if (auto* n = std::get_if<int64_t>(&v.v)) return std::to_string(*n);
  if (auto* d = std::get_if<double>(&v.v)) return "R:" + std::to_string(*d);
  if (std::holds_alternative<base::Time>(v.v)) return "T:" + ToText(v).value_or("?");
  return "?";
}

struct Case {
  // Follows "select " as it stands, so it may carry its own from and where clauses, as the
  // aggregate tables do.
  const char* expr;
  const char* want;  // "ERROR: message" for a failure
};

class FunctionsTest : public DbTest {
 protected:
  void Check(const Case* cases, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed expression tells
      // which row failed.
      EXPECT_EQ(Show(One(std::string("select ") + cases[i].expr)), cases[i].want) << cases[i].expr;
    }
  }
};

// 1 March 2024 12:00 UTC and midnight, in nanoseconds.
#define NOON "1709294400000000000"
#define MIDNIGHT "1709251200000000000"

// Times and intervals are integer nanoseconds here, so expected values can be worked out by hand:
// '1 day 2 hours' is 26 * 3600 = 93600 seconds, hence 93600000000000. An offset in the input is
// taken off to reach UTC, so 14:00:00.5+02:00 is half a second after NOON. Adding 0 to pg_ts makes
// the outer result a plain SQLite number.
TEST_F(FunctionsTest, TimeAndIntervals) {
  // Months and days out of range roll over instead of being clamped: one month after 2023-01-31 is
  // "31 February", which lands on 3 March, or on 2 March in leap year 2024. In the same way month
  // 13 becomes the next January and day 0 the last day of the month before. pg_at_tz returns the
  // local wall clock written as if it were UTC: 22:30 on 1 July in Paris becomes 00:30 on 2 July,
  // which is why pg_date then gives 2 July.
  const Case cases[] = {
      {"0 + pg_ts('2024-03-01T12:00:00Z')", NOON},
      {"0 + pg_ts('2024-03-01 12:00:00+00:00')", NOON},
      {"0 + pg_ts('2024-03-01 12:00:00')", NOON},
      {"0 + pg_ts('2024-03-01T12:00:00')", NOON},
      {"0 + pg_ts('2024-03-01T14:00:00.5+02:00')", "1709294400500000000"},
      {"0 + pg_ts('2024-03-01')", MIDNIGHT},
      {"0 + pg_ts('2024-03-01 12:00:00+00')",
       "ERROR: invalid timestamp \"2024-03-01 12:00:00+00\""},
      {"0 + pg_ts('')", "NULL"},
      {"0 + pg_ts(NULL)", "NULL"},
      {"0 + pg_ts(5)", "5"},
      {"pg_interval('1 day 2 hours')", "93600000000000"},
      {"pg_interval('90 seconds')", "90000000000"},
      {"pg_interval('1.5 h')", "5400000000000"},
      {"pg_interval('')", "0"},
      {"pg_interval('1 month')", "ERROR: invalid interval unit in \"1 month\""},
      {"pg_interval('1 day 2')", "ERROR: invalid interval \"1 day 2\""},
      {"pg_epoch(90000000000)", "R:90.000000"},
      // 2024-03-03 is a Sunday; 2024-02-26 its week's Monday.
      {"date_trunc('week', pg_ts('2024-03-03 15:00:00'))", "1708905600000000000"},
      {"date_trunc('week', pg_ts('2024-02-26'))", "1708905600000000000"},
      {"date_trunc('Hour', pg_ts('2024-03-01 12:34:56'))", NOON},
      {"date_trunc('month', pg_ts('2024-03-17 12:34:56'))", MIDNIGHT},
      {"date_trunc('year', pg_ts('2024-03-17'))", "1704067200000000000"},
      {"date_trunc('quarter', 0)", "ERROR: date_trunc: unsupported unit \"quarter\""},
      {"pg_extract('isodow', pg_ts('2024-03-03'))", "7"},
      {"pg_extract('dow', pg_ts('2024-03-03'))", "0"},
      {"pg_extract('doy', pg_ts('2024-03-03'))", "63"},
      {"pg_extract('second', pg_ts('2024-03-01 12:00:05.25'))", "R:5.250000"},
      {"pg_extract('epoch', 90000000000)", "R:90.000000"},
      {"pg_extract('century', 0)", "ERROR: extract: unsupported field \"century\""},
      {"pg_at_tz(pg_ts('2024-07-01 22:30:00'), 'Europe/Paris')", "1719880200000000000"},
      {"pg_date(pg_at_tz(pg_ts('2024-07-01 22:30:00'), 'Europe/Paris'))", "1719878400000000000"},
      {"pg_at_tz(5, '')", "5"},
      {"pg_add_months(pg_ts('2024-03-01'), -1)", "1706745600000000000"},
      {"pg_add_months(pg_ts('2023-01-31'), 1) = pg_ts('2023-03-03')", "1"},
      {"pg_add_months(pg_ts('2024-01-31'), 1) = pg_ts('2024-03-02')", "1"},
      {"make_date(2024, 13, 1) = pg_ts('2025-01-01')", "1"},
      {"make_date(2024, 3, 0) = pg_ts('2024-02-29')", "1"},
      {"make_date(2024, '3', 1)", "NULL"},
      {"pg_make_interval('secs', 2)", "2000000000"},
      {"pg_make_interval('hours', 1.5)", "5400000000000"},
      {"pg_make_interval('months', 1)", "ERROR: make_interval: unsupported unit \"months\""},
      {"to_char(pg_ts('2024-03-05'), 'YYYY-MM')", "2024-03"},
      {"to_char(pg_ts('2024-03-05 07:08:09'), 'YYYY-MM-DD HH24:MI:SS Mon Dy')",
       "2024-03-05 07:08:09 Mar Tue"},
  };
  Check(cases, std::size(cases));
}

// Without the 'g' flag regexp_replace changes the first match alone. In the replacement \1 is a
// group and \& the whole match, while $1 stays literal, so 'b' in 'abc' becomes "$1b". With 'g'
// but no 'i', the capitals T and M fall outside [a-z0-9] and are removed too, which leaves
// "heovie".
TEST_F(FunctionsTest, TextPatternsAndComparison) {
  // lpad counts characters and not bytes: 'é' takes two bytes in UTF-8 but is padded with two
  // characters to reach 3. It also cuts text that is too long. greatest skips NULLs and follows
  // SQLite's ordering across types, where text sorts after numbers, so '9' beats 10. The range
  // check on random() matters because SQLite's built-in function of that name returns a 64-bit
  // integer.
  const Case cases[] = {
      {"regexp_replace('a/b/c.mkv', '^.*/', '')", "c.mkv"},
      {"regexp_replace('The Movie!', '[^a-z0-9]+', '', 'g')", "heovie"},
      {"regexp_replace('The Movie!', '[^a-z0-9]+', '', 'gi')", "TheMovie"},
      {"regexp_replace('abc', '(b)', '[\\1]')", "a[b]c"},
      {"regexp_replace('abc', 'b', '$1\\&')", "a$1bc"},
      {"regexp_replace('abc', 'x', 'y')", "abc"},
      {"regexp_replace('a', 'b')", "ERROR: regexp_replace: want 3 or 4 arguments, got 2"},
      {"'EP123' REGEXP '^(EP|MV)'", "1"},
      {"'news' REGEXP '(?i)' || 'NEWS'", "1"},
      {"12 REGEXP '^1'", "1"},
      {"NULL REGEXP 'a'", "NULL"},
      {"lpad('5', 2, '0')", "05"},
      {"lpad('123', 2, '0')", "12"},
      {"lpad('5', 3, '')", "5"},
      {"lpad('5', 3)", "  5"},
      {"lpad('é', 3, 'ab')", "abé"},
      {"greatest(1, NULL, 2.5)", "R:2.500000"},
      {"least('b', 'a')", "a"},
      {"greatest(NULL, NULL)", "NULL"},
      {"greatest(10, '9')", "9"},
      {"hashtext('')", "-2128831035"},
      {"hashtext(NULL)", "-2128831035"},
      {"pg_advisory_xact_lock(1)", "NULL"},
      {"length(gen_random_uuid())", "36"},
      {"substr(gen_random_uuid(), 15, 1)", "4"},
      {"random() >= 0 and random() < 1", "1"},
  };
  Check(cases, std::size(cases));
  // Two separate statements must give different identifiers; the length and version digit checked
  // in the table would also hold for a constant.
  EXPECT_NE(Show(One("select gen_random_uuid()")), Show(One("select gen_random_uuid()")));
  // Only the start of the message is compared, leaving the detail after it free to vary.
  EXPECT_TRUE(Show(One("select 'a' REGEXP '('")).starts_with("ERROR: error parsing regexp"));
}

// Array arguments may be written as a PostgreSQL literal or as a JSON array, and pg_overlap
// accepts one of each. Array output quotes text elements and leaves integers and NULL bare. JSON
// objects come back with sorted keys, and on a shared key the right side of jsonb_concat wins.
TEST_F(FunctionsTest, ArraysAndJson) {
  // jsonb_set adds a missing last key, so path {a,c} puts c beside b, but a path that steps into
  // an array returns the document unchanged. jsonb_exists looks for an object key, even one whose
  // value is null, or for a text element of an array; a scalar gives 0.
  const Case cases[] = {
      {"pg_array(1, 'a\"b', NULL)", "{1,\"a\\\"b\",NULL}"},
      {"pg_array()", "{}"},
      {"pg_array_json('{a,\"b c\"}')", "[\"a\",\"b c\"]"},
      {"pg_array_json('[\"x\",\"y\"]')", "[\"x\",\"y\"]"},
      {"pg_array_json(NULL)", "[]"},
      {"cardinality('{}')", "0"},
      {"cardinality('{a,b}')", "2"},
      {"cardinality(NULL)", "NULL"},
      {"array_remove('{a,b,a}', 'a')", "{\"b\"}"},
      {"array_remove('{a}', 'a')", "{}"},
      {"pg_overlap('{a,b}', '[\"b\"]')", "1"},
      {"pg_overlap('{a}', '{}')", "0"},
      {"jsonb_concat('{\"b\":1,\"a\":2}', '{\"a\":3}')", "{\"a\":3,\"b\":1}"},
      {"jsonb_concat('[1]', '2')", "[1,2]"},
      {"jsonb_set('{\"a\":{\"b\":1}}', '{a,c}', '2')", "{\"a\":{\"b\":1,\"c\":2}}"},
      {"jsonb_set('{\"a\":[1]}', '{a,0}', '2')", "{\"a\":[1]}"},
      {"jsonb_set('{}', '{a}', '1', true, 1)", "ERROR: jsonb_set: want 3 or 4 arguments, got 5"},
      {"jsonb_exists('[\"x\",\"y\"]', 'y')", "1"},
      {"jsonb_exists('{\"x\":null}', 'x')", "1"},
      {"jsonb_exists('1', '1')", "0"},
      {"jsonb_typeof('1.5')", "number"},
      {"to_jsonb('a<b')", "\"a\\u003cb\""},
      {"to_jsonb(char(8, 12, 1, 34))", "\"\\b\\f\\u0001\\\"\""},
      {"to_jsonb(NULL)", "null"},
      {"to_jsonb(3)", "3"},
      {"jsonb_concat('{\"n\":1e-7,\"m\":1e21,\"k\":100000000}', '{}')",
       "{\"k\":100000000,\"m\":1e+21,\"n\":1e-7}"},
  };
  Check(cases, std::size(cases));
  // Inputs that pg_array_json and cardinality refuse: a NULL element, JSON elements that are not
  // text, a nested array, and a bare integer where an array is due. The wording is left open here;
  // the two checks after the loop pin it exactly.
  for (const char* fails : {"pg_array_json('{a,NULL}')", "pg_array_json('[1,2]')",
                            "pg_array_json('{{a}}')", "cardinality(3)"}) {
    EXPECT_TRUE(Show(One(std::string("select ") + fails)).starts_with("ERROR: ")) << fails;
  }
  EXPECT_EQ(Show(One("select cardinality(1.5)")), "ERROR: array: unsupported float64");
  // The argument must be JSON text: '1.5' in quotes is typed as a number in the table above, while
  // an SQL integer is an error.
  EXPECT_EQ(Show(One("select jsonb_typeof(1)")), "ERROR: json: unsupported int64");
}

// One statement testing row after row: each row's own document decides, whichever came before.
TEST_F(FunctionsTest, JsonbExistsFollowsEachRowsDocument) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_->Exec(ctx, "create table d (n int, doc, k)"));
  // Neighbouring rows change either the key or the document. Row 3 has a new document and looks
  // for 'b': answering from row 2's document would give 0 instead of 1. Row 6 returns to the first
  // document after others came between.
  ASSERT_TRUE(db_->Exec(ctx,
                        "insert into d values (1, '{\"a\":1}', 'a'), (2, '{\"a\":1}', 'b'), "
                        "(3, '{\"b\":1}', 'b'), (4, '{\"b\":1}', 'a'), (5, '[\"a\"]', 'a'), "
                        "(6, '{\"a\":1}', 'a')"));
  // The inner query orders by n, so the joined digits read as rows 1 to 6.
  EXPECT_EQ(Show(One("select group_concat(e, ',') from (select jsonb_exists(doc, k) as e from d "
                     "order by n)")),
            "1,0,1,0,1,1");
  // A document that does not read is refused every time, after a good one as before it.
  ASSERT_TRUE(db_->Exec(ctx, "insert into d values (7, 'nope', 'a'), (8, 'nope', 'a')"));
  EXPECT_EQ(Show(One("select count(*) from d where n >= 7 and jsonb_exists(doc, k)")),
            "ERROR: json: invalid JSON");
  // A statement that failed must leave nothing behind that spoils the next one.
  EXPECT_EQ(Show(One("select jsonb_exists('{\"a\":1}', 'a')")), "1");
}

// Column x has no declared type, so SQLite stores integers and texts as they were inserted and one
// table serves both kinds of case.
TEST_F(FunctionsTest, Aggregates) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_->Exec(ctx, "create table v (g int, x)"));
  ASSERT_TRUE(db_->Exec(ctx,
                        "insert into v values (1, 'x'), (1, NULL), (1, 'y'), (2, NULL), "
                        "(3, 1), (3, 2), (3, 3), (3, 10), (4, 7), (5, 'a')"));
  // array_agg drops NULLs and gives NULL, not an empty array, when nothing remains. Its elements
  // are quoted even when they were integers, unlike those of pg_array. median averages the two
  // middle values, so 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5, and it gives NULL for a group holding
  // just a text.
  const Case cases[] = {
      {"array_agg(x) from v where g = 1", "{\"x\",\"y\"}"},
      {"array_agg(x) from v where g = 2", "NULL"},
      {"array_agg(x) from v where g = 99", "NULL"},
      {"array_agg(x) from (select x from v where g = 3 order by x desc)",
       "{\"10\",\"3\",\"2\",\"1\"}"},
      {"median(x) from v where g = 3", "R:2.500000"},
      {"median(x) from v where g = 4", "R:7.000000"},
      {"median(x) from v where g = 5", "NULL"},
  };
  Check(cases, std::size(cases));
}

// pg_ordered sorts each group's rows by its keys, with PostgreSQL's NULLs order unless told
// otherwise, before it aggregates them.
TEST_F(FunctionsTest, OrderedAggregates) {
  // The first argument of pg_ordered names the aggregate, then has one letter for each sort key,
  // and the keys are the last arguments. 'a' sorts ascending with NULLs last, 'd' descending with
  // NULLs first; the capitals keep the direction and move NULLs to the other end.
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_->Exec(ctx, "create table r (g int, v, k, k2)"));
  ASSERT_TRUE(db_->Exec(ctx,
                        "insert into r values (1, 'a', 2, 1), (1, 'b', NULL, 1), (1, 'c', 1, 2), "
                        "(1, NULL, 3, 0), (2, 'x', 1.5, 0), (3, NULL, 4, 0), (3, 'y', 1, 0), "
                        "(3, 'z', 'w', 0)"));
  // In 'json_agg ad' k2 decides first: the row with 0 leads, then b comes before a because its
  // NULL k is first when descending, then c. json_agg keeps NULL values and array_agg drops them.
  // percentile_cont ignores NULL keys and interpolates: over 1, 2, 3 the fraction 0.25 falls at
  // position 0.25 * 2 = 0.5, halfway between 1 and 2, so 1.5; descending, the same position lies
  // between 3 and 2, so 2.5.
  const Case cases[] = {
      {"pg_ordered('json_agg a', v, k) from r where g = 1", "[\"c\",\"a\",null,\"b\"]"},
      {"pg_ordered('json_agg d', v, k) from r where g = 1", "[\"b\",null,\"a\",\"c\"]"},
      {"pg_ordered('json_agg A', v, k) from r where g = 1", "[\"b\",\"c\",\"a\",null]"},
      {"pg_ordered('json_agg D', v, k) from r where g = 1", "[null,\"a\",\"c\",\"b\"]"},
      {"pg_ordered('json_agg ad', v, k2, k) from r where g = 1", "[null,\"b\",\"a\",\"c\"]"},
      {"pg_ordered('json_agg a', json_object('k', k), k) from r where g = 2", "[{\"k\":1.5}]"},
      {"pg_ordered('json_agg a', v, k) from r where g = 99", "NULL"},
      {"pg_ordered('array_agg d', v, k) from r where g = 1", "{\"b\",\"a\",\"c\"}"},
      {"pg_ordered('array_agg a', v, k) from r where g = 3 and k < 2", "{\"y\"}"},
      // Numbers sort before texts, as in SQLite's own ORDER BY.
      {"pg_ordered('json_agg a', v, k) from r where g = 3", "[\"y\",null,\"z\"]"},
      {"pg_ordered('percentile_cont a', 0.5, k) from r where g = 1", "R:2.000000"},
      {"pg_ordered('percentile_cont a', 0.25, k) from r where g = 1", "R:1.500000"},
      {"pg_ordered('percentile_cont d', 0.25, k) from r where g = 1", "R:2.500000"},
      {"pg_ordered('percentile_cont a', 1, k) from r where g = 1", "R:3.000000"},
      {"pg_ordered('percentile_cont a', NULL, k) from r where g = 1", "NULL"},
      {"pg_ordered('percentile_cont a', 0.5, k) from r where g = 99", "NULL"},
      {"pg_ordered('percentile_cont a', 1.5, k) from r",
       "ERROR: percentile value 1.5 is not between 0 and 1"},
      {"pg_ordered('percentile_cont a', 0.5, k) from r where g = 3",
       "ERROR: percentile_cont: the sorted values must be numbers"},
      {"pg_ordered('mode a', v, k) from r", "ERROR: pg_ordered: unknown aggregate \"mode\""},
  };
  Check(cases, std::size(cases));
}

// Values at the edges of the time range, and JSON or arrays nested far beyond any real
// document, fail with an error instead of wrapping around or exhausting the stack.
TEST_F(FunctionsTest, EdgesFailInsteadOfWrapping) {
  // The brackets are balanced, so depth alone is the reason to refuse these inputs.
  const std::string deep_json = std::string(70000, '[') + std::string(70000, ']');
  const std::string deep_array = std::string(70000, '{') + std::string(70000, '}');
  struct Fail {
    std::string sql;
    // Bound to $1; the deep documents are passed this way and not spliced into the SQL.
    std::vector<db::Value> args;
    std::string want;  // start of the error text
  };
  // Signed 64-bit nanoseconds reach about 106751.99 days either side of 1970, roughly from 1677 to
  // 2262. So 106752 days is the first whole number too large, and 100000 days fits alone but not
  // twice over. The week and time zone cases start from a value in range and leave it during the
  // calculation: one rounds down near the minimum, the other adds Tokyo's nine hours to the
  // maximum.
  const Fail cases[] = {
      {"select pg_make_interval('days', 106752)", {}, "ERROR: interval out of range"},
      {"select pg_interval('100000 days 100000 days')", {}, "ERROR: interval out of range"},
      {"select make_date(2263, 1, 1)", {}, "ERROR: date out of range"},
      {"select pg_add_months(0, 3000 * 12)", {}, "ERROR: timestamp out of range"},
      {"select pg_ts('2300-01-01')", {}, "ERROR: invalid timestamp"},
      {"select pg_ts('1600-01-01')", {}, "ERROR: invalid timestamp"},
      {"select date_trunc('week', -9223372036854775807)", {}, "ERROR: timestamp out of range"},
      {"select pg_at_tz(9223372036854775807, 'Asia/Tokyo')", {}, "ERROR: timestamp out of range"},
      {"select jsonb_concat($1, '{}')", {deep_json}, "ERROR: json: nesting deeper"},
      {"select jsonb_set('{}', '{a}', $1)", {deep_json}, "ERROR: json: nesting deeper"},
      {"select pg_array_json($1)", {deep_json}, "ERROR: json: nesting deeper"},
      {"select cardinality($1)", {deep_array}, "ERROR: array"},
      {"select pg_int('abc')", {}, "ERROR: invalid input syntax for type integer"},
      {"select pg_bool('maybe')", {}, "ERROR: invalid input syntax for type boolean"},
      {"select pg_uuid('not-a-uuid')", {}, "ERROR: invalid input syntax for type uuid"},
      {"select pg_at_tz(0, 'Nowhere/City')", {}, "ERROR: time zone"},
      {"select 'a' REGEXP '\\mx\\M('", {}, "ERROR: "},
  };
  for (const Fail& c : cases) {
    EXPECT_TRUE(Show(One(c.sql, c.args)).starts_with(c.want))
        << c.sql << ": " << Show(One(c.sql, c.args));
  }
  // Calls the parser directly, without SQL in between, to show that it reports failure itself.
  EXPECT_FALSE(ParseArrayLiteral(deep_array));
}

// Rounding follows the PostgreSQL source type: pg_int(2.5) gives 2, as for double precision, and
// the second argument 1 gives 3, as for numeric. Booleans may be shortened to a unique prefix, so
// 'of' reads as off. Plain LIKE is case-sensitive, unlike SQLite's own, and wrapping the pattern
// in pg_ci makes it ignore case.
TEST_F(FunctionsTest, PostgresInputAndText) {
  // A bare offset as a zone has the POSIX sign, positive to the west, so '+02:00' moves the clock
  // back 7200 seconds. Replacing 'a*' globally in 'aaa' gives two dashes, one for the run and one
  // for the empty match at the end. For a repeated JSON key the last value wins. pg_float4 rounds
  // 1.1 to the nearest single-precision number before the multiplication, which is where the
  // digits after 3.3 come from.
  const Case cases[] = {
      {"pg_int(2.5)", "2"},
      {"pg_int(2.5, 1)", "3"},
      {"pg_int(' 42 ')", "42"},
      {"pg_bool('Yes')", "1"},
      {"pg_bool('of')", "0"},
      {"pg_uuid('{0B6E6A3C-1F2D-4C5E-9A7B-8C9D0E1F2A3B}')", "0b6e6a3c-1f2d-4c5e-9a7b-8c9d0e1f2a3b"},
      {"pg_ts_text(1709208000500000000)", "2024-02-29 12:00:00.5+00"},
      {"pg_date_text(1709208000500000000)", "2024-02-29"},
      {"lower('ÉCOLE Été')", "école été"},
      {"upper('école')", "ÉCOLE"},
      {"'ÉCOLE' LIKE pg_ci('é%')", "1"},
      {"'ÉCOLE' LIKE 'é%'", "0"},
      {"'Abc' LIKE 'a%'", "0"},
      {"'a%b' LIKE 'a\\%b' ESCAPE '\\'", "1"},
      {"'a\nb' REGEXP 'a.b'", "1"},
      {"'été' REGEXP '^\\w+$'", "1"},
      {"regexp_replace('aaa', 'a*', '-', 'g')", "--"},
      {"pg_array_values('{1,\"2\",x}')", "[1,\"2\",\"x\"]"},
      {"pg_at_tz(0, 'utc')", "0"},
      {"pg_at_tz(0, '+02:00')", "-7200000000000"},
      {"pg_from_tz(pg_at_tz(1709208000000000000, 'Europe/Paris'), 'Europe/Paris')",
       "1709208000000000000"},
      {"pg_local_text(1709208000500000000)", "2024-02-29 12:00:00.5"},
      {"pg_local_json(1709208000000000000)", "\"2024-02-29T12:00:00\""},
      // PostgreSQL's text of double precision values.
      {"pg_text(2.0)", "2"},
      {"pg_text(0.1 + 0.2)", "0.30000000000000004"},
      {"pg_text(1e20)", "1e+20"},
      {"pg_text(1e15)", "1e+15"},
      {"pg_text(123456789012345.6)", "123456789012345.6"},
      {"pg_text(0.0001)", "0.0001"},
      {"pg_text(-0.00001)", "-1e-05"},
      {"pg_text(1.5e-300)", "1.5e-300"},
      {"pg_text(9e999)", "Infinity"},
      {"pg_text(42)", "42"},
      {"pg_text('x')", "x"},
      {"pg_text(NULL)", "NULL"},
      // An ARRAY[...] inside another is a row of a multi-dimensional array, not a text.
      {"pg_array(pg_array(1, 2), pg_array(3, NULL))", "{{1,2},{3,NULL}}"},
      {"pg_array(pg_array('a', 'b\"c'))", "{{\"a\",\"b\\\"c\"}}"},
      {"pg_array('{1,2}')", "{\"{1,2}\"}"},
      // jsonb keeps a number as the numeric its text gives; its text orders keys by length.
      {"pg_jsonb('{\"b\": 1.50, \"a\": [1e3, -0.0, 1.5e-2, 2E+1], \"b\": 1.0}')",
       "{\"a\":[1000,0.0,0.015,20],\"b\":1.0}"},
      {"pg_jsonb_text('{\"bb\": {\"y\": 1, \"x\": [true, null]}, \"a\": 1.50}')",
       "{\"a\": 1.50, \"bb\": {\"x\": [true, null], \"y\": 1}}"},
      {"pg_json_text('[{\"kind\":\"video\",\"codec\":\"h264\"}]')",
       "[{\"kind\": \"video\", \"codec\": \"h264\"}]"},
      // real: rounded to single precision; its text and the value a client reads from it.
      {"pg_text(pg_float4(1.1) * 3)", "3.3000000715255737"},
      {"pg_text(pg_float4_out(1.1))", "1.1"},
      {"pg_float4_text(1234567)", "1.234567e+06"},
      {"pg_float4_text(' -Infinity ')", "-Infinity"},
      {"pg_float4_text(0.0001)", "0.0001"},
      {"pg_text_array_json('{1,\"2\",x}')", "[\"1\",\"2\",\"x\"]"},
      {"pg_array_json_value(NULL)", "NULL"},
  };
  Check(cases, std::size(cases));
}

// LIKE and its case-folding form give the same answers whether pattern and text are ASCII
// alone (matched byte by byte) or not (matched by code point), the escape character kept as it is.
TEST_F(FunctionsTest, LikeOverAsciiAndOtherText) {
  // In the last case A is the escape character, so pattern 'Ab' means a literal b; folding the
  // whole pattern to lower case would lose the escape. The 'ÉTÉ' case needs _ to take a whole code
  // point, since É is two bytes in UTF-8.
  const Case cases[] = {
      {"'Night Ferry' LIKE pg_ci('%ferry%') ESCAPE '\\'", "1"},
      {"'Night Ferry' LIKE '%ferry%' ESCAPE '\\'", "0"},
      {"'NIGHT' LIKE pg_ci('n_ght') ESCAPE '\\'", "1"},
      {"'Film 1234' LIKE pg_ci('% ' || '12%') ESCAPE '\\'", "1"},
      {"'Film_1' LIKE pg_ci('film\\_1') ESCAPE '\\'", "1"},
      {"'FilmX1' LIKE pg_ci('film\\_1') ESCAPE '\\'", "0"},
      {"'a%B' LIKE pg_ci('A\\%b') ESCAPE '\\'", "1"},
      {"'Café Noir' LIKE pg_ci('%CAFÉ%') ESCAPE '\\'", "1"},
      {"'Café Noir' LIKE pg_ci('%café n%') ESCAPE '\\'", "1"},
      {"'CAFE' LIKE pg_ci('café') ESCAPE '\\'", "0"},
      {"'ÉTÉ' LIKE pg_ci('_t_') ESCAPE '\\'", "1"},
      {"'b' LIKE pg_ci('Ab') ESCAPE 'A'", "1"},
  };
  Check(cases, std::size(cases));
}

// LIKE refuses a pattern that ends with its escape character when matching reaches that
// character, as PostgreSQL's matcher does, and answers when it does not.
TEST_F(FunctionsTest, LikeWithATrailingEscape) {
  const char* kRefused = "ERROR: LIKE pattern must not end with escape character";
  // The outcome depends on whether text is left when the escape is reached. 'xay' against '%a\'
  // still has y to match, so it is refused; 'xa' is used up after the a and gives 0. 'ab' against
  // 'b%\' fails at its first character and never gets that far. A doubled escape is a literal
  // backslash and matches.
  const Case cases[] = {
      {"'a\\' LIKE 'a\\' ESCAPE '\\'", kRefused},
      {"'ab' LIKE '%\\' ESCAPE '\\'", kRefused},
      {"'ab' LIKE '%_\\' ESCAPE '\\'", kRefused},
      {"'ab' LIKE 'b%\\' ESCAPE '\\'", "0"},
      {"'a' LIKE 'a\\' ESCAPE '\\'", "0"},
      {"'xa' LIKE '%a\\' ESCAPE '\\'", "0"},
      {"'xay' LIKE '%a\\' ESCAPE '\\'", kRefused},
      {"'a\\' LIKE 'a\\\\' ESCAPE '\\'", "1"},
      {"'a\\' LIKE 'a\\' ESCAPE ''", "1"},
      {"'A\\' LIKE pg_ci('a\\') ESCAPE '\\'", kRefused},
      {"'a%b' LIKE '%\\%%' ESCAPE '\\'", "1"},
      {"'ab' LIKE '_%b' ESCAPE '\\'", "1"},
      {"'abc' LIKE '%_c' ESCAPE '\\'", "1"},
      {"'c' LIKE '%_c' ESCAPE '\\'", "0"},
  };
  Check(cases, std::size(cases));
}

// Errors that PostgreSQL raises with a class of their own carry its SQLSTATE; others none.
TEST_F(FunctionsTest, ErrorClasses) {
  struct ClassCase {
    const char* sql;
    // Empty when the error is expected to carry no class.
    const char* sqlstate;
  };
  // In PostgreSQL 22023 is an invalid parameter value, 22025 an invalid escape sequence and 22003
  // a numeric value out of range.
  const ClassCase cases[] = {
      {"select pg_at_tz(0, 'Nowhere/City')", "22023"},
      {"select pg_from_tz(0, 'nowhere')", "22023"},
      {"select 'a\\' LIKE 'a\\' ESCAPE '\\'", "22025"},
      {"select pg_ordered('percentile_cont a', 2, 1)", "22003"},
      {"select pg_int('abc')", ""},
      {"select no_such_function()", ""},
  };
  for (const ClassCase& c : cases) {
    auto r = db_->Query(base::Context::Background(), c.sql);
    // Stops the test here if the statement succeeds, since there would be no error to read below.
    ASSERT_FALSE(r) << c.sql;
    // Gives a null pointer when the error is of another type, so it is checked before use.
    const EngineError* e = base::As<EngineError>(r.error());
    ASSERT_NE(e, nullptr) << c.sql;
    EXPECT_EQ(e->sqlstate, c.sqlstate) << c.sql << ": " << e->message;
  }
}

}  // namespace
}  // namespace kavrin::pgsqlite
