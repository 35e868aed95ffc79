/*
 * Checks the rewriting of PostgreSQL statements into SQLite text by comparing whole output
 * strings, so spacing counts as much as wording. Cases that need no column knowledge go through
 * Translate. Cases whose result depends on column kinds fill a local Schema first and pass it to
 * TranslateChecked, which returns both the text and a refusal, empty when the statement was
 * accepted. Random, truncated and deeply nested inputs have no expected text; there the tests look
 * at completion and at the size of the output. Each test builds its own schema, so the tests can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "database/pgsqlite/pgsqlite.h"

namespace kavrin::pgsqlite {
namespace {

// A statement and the exact text expected for it. The schema tests further down reuse this pair
// for statements that must be accepted; where a refusal is possible, KindCase takes its place.
struct TranslationCase {
  const char* in;
  const char* out;
};

// Doubled or stray spaces in the expected strings are part of the result, so tidying them breaks a
// case. NULLS clauses appear because PostgreSQL sorts NULL as the largest value and SQLite as the
// smallest: a plain "order by title" needs NULLS LAST and a "desc" key needs NULLS FIRST. LIKE
// gets ESCAPE '\' because backslash escapes by default in PostgreSQL but not in SQLite; a pattern
// that already has its own escape clause keeps just that one.
const TranslationCase kTranslations[] = {
    // A jsonb cast is checked JSON; "=" compares values, except where a SET list assigns.
    {"update t set probe = $1::jsonb where probe = $2::jsonb",
     "update t set probe = pg_jsonb($1) where pg_jsonb_eq(probe, pg_jsonb($2))"},
    {"select json_build_object('a', x > 1, 'b', array[1, 2]), json_agg(y = 2) from t",
     "select json_object('a', pg_bool_json(x > 1), 'b', pg_array_values(pg_array(1, 2))), "
     "pg_json_agg(pg_bool_json(y = 2)) from t"},
    {"select id from t where probe->'a'->>'b' = 'true'",
     "select id from t where pg_json_text(probe->'a' -> 'b') = 'true'"},
    {"select id::text, name from media_files where id = $1::uuid",
     "select CAST(id AS TEXT) AS id, name from media_files where id = pg_uuid($1)"},
    {"select title from movies where title ilike '%' || $1 || '%' order by title",
     "select title from movies where title LIKE pg_ci( '%' || $1 || '%') ESCAPE '\\' order by "
     "title NULLS LAST"},
    {"select x from t where name like 'a\\_%' escape '\\'",
     "select x from t where name LIKE 'a\\_%' escape '\\'"},
    {"select id from jobs where kind = any($1::text[]) and state <> all($2)",
     "select id from jobs where kind IN (SELECT value FROM json_each(pg_array_values($1))) and "
     "state NOT IN (SELECT value FROM json_each(pg_array_values($2)))"},
    {"select id from tasks where started_at < now() - interval '2 hours'",
     "select id from tasks where started_at < now() - pg_interval('2 hours')"},
    {"select extract(epoch from now() - started_at) from tasks",
     "select pg_epoch( now() - started_at) from tasks"},
    {"select extract(isodow from started_at at time zone $2)::int - 1 as weekday from plays",
     "select pg_int(pg_extract('isodow',  pg_at_tz(started_at, $2))) - 1 as weekday from plays"},
    {"select array[1, 2] as a, array['x']::text[] as b",
     "select pg_array(1, 2) as a, pg_array('x') as b"},
    {"select (probe->>'duration_s')::float, kind from media_files",
     "select CAST((pg_json_text(probe -> 'duration_s')) AS REAL), kind from media_files"},
    {"select count(*) filter (where p.completed)::int as done from p",
     "select pg_int(count(*) filter (where p.completed)) as done from p"},
    {"select 1 from p where program_id ~ '^(EP|MV)' and title !~* 'news'",
     "select 1 from p where program_id  REGEXP  '^(EP|MV)' and title  NOT REGEXP '(?i)' ||  "
     "'news'"},
    {"select id from jobs where status = 'queued' order by rank limit 1 for update skip locked",
     "select id from jobs where status = 'queued' order by rank NULLS LAST limit 1 "},
    {"SELECT id FROM tasks WHERE state = 'pending' ORDER BY priority FOR UPDATE OF tasks SKIP "
     "LOCKED LIMIT $2",
     "SELECT id FROM tasks WHERE state = 'pending' ORDER BY priority NULLS LAST  LIMIT $2"},
    {"SELECT workflow_id, percentile_cont(0.5) WITHIN GROUP (ORDER BY secs) FROM per GROUP BY "
     "workflow_id",
     "SELECT workflow_id, median( secs) FROM per GROUP BY workflow_id"},
    {"select json_agg(x), bool_or(flag), bool_and(flag), json_build_object('a', 1) from t",
     "select pg_json_agg(x), max(flag), min(flag), json_object('a', 1) from t"},
    {"update intros set retry_at = now() + make_interval(secs => $1) where id = $2",
     "update intros set retry_at = now() + pg_make_interval('secs',  $1) where id = $2"},
    {"select t.id::text from t -- the id as text\nwhere a = 'it''s -- not a comment'",
     "select CAST(t.id AS TEXT) AS id from t \nwhere a = 'it''s -- not a comment'"},
    {"SELECT r.id, cur.state FROM runs r LEFT JOIN LATERAL (SELECT id, state FROM tasks WHERE "
     "run_id = r.id ORDER BY created_at DESC LIMIT 1) cur ON true",
     "SELECT r.id, cur.state FROM runs r LEFT JOIN tasks cur ON cur.rowid = (SELECT rowid FROM "
     "tasks WHERE run_id = r.id ORDER BY created_at DESC NULLS FIRST LIMIT 1)"},
    {"SELECT r.id, cur.state FROM runs r LEFT JOIN LATERAL (SELECT id, state FROM tasks t WHERE "
     "run_id = r.id ORDER BY created_at DESC LIMIT 1) cur ON true",
     "SELECT r.id, cur.state FROM runs r LEFT JOIN LATERAL (SELECT id, state FROM tasks t WHERE "
     "run_id = r.id ORDER BY created_at DESC NULLS FIRST LIMIT 1) cur ON true"},
    {"select x::double precision, y::timestamptz, z::date, w::interval, v::varchar, s::smallint, "
     "q::float4, p::jsonb from t",
     "select CAST(x AS REAL) AS x, pg_ts(y), pg_date(z), pg_interval(w), CAST(v AS TEXT) AS v, "
     "pg_int(s) AS s, pg_float4_out(q) AS q, pg_jsonb(p) from t"},
    {"select coalesce(a.x, 0)::bigint as total, t.n::int from t",
     "select pg_int(coalesce(a.x, 0)) as total, pg_int(t.n) AS n from t"},
    {"select now() at time zone 'UTC', p.start_at at time zone $1 from p",
     "select pg_at_tz(now(), 'UTC'), pg_at_tz(p.start_at, $1) from p"},
    {"select date_trunc('month', now() at time zone $2)",
     "select date_trunc('month', pg_at_tz(now(), $2))"},
    {"select a from t where a like $1::text and b",
     "select a from t where a LIKE CAST($1 AS TEXT) ESCAPE '\\' and b"},
    {"select 'x::int ilike any(' from t.select", "select 'x::int ilike any(' from t.select"},
    {"select name from t where name like $1", "select name from t where name LIKE $1 ESCAPE '\\'"},
    {"select distinct on (e.id) f.id as file_id, e.title from media_files f join episodes e on "
     "e.id = f.episode_id order by e.id, f.created_at desc limit 5",
     "SELECT file_id, title FROM (SELECT f.id AS file_id, e.title AS title, row_number() OVER "
     "(PARTITION BY e.id ORDER BY e.id NULLS LAST, f.created_at desc NULLS FIRST) AS "
     "pg_distinct_on from media_files f join episodes e on e.id = f.episode_id ORDER BY e.id NULLS "
     "LAST, f.created_at desc NULLS FIRST) WHERE pg_distinct_on = 1 limit 5"},
    {"with touched as (select distinct on (e.show_id) e.show_id, p.updated_at as at from "
     "watch_progress p join episodes e on e.id = p.episode_id order by e.show_id, p.updated_at "
     "desc) select * from touched",
     "with touched as (SELECT show_id, at FROM (SELECT e.show_id AS show_id, p.updated_at AS at, "
     "row_number() OVER (PARTITION BY e.show_id ORDER BY e.show_id NULLS LAST, p.updated_at desc "
     "NULLS FIRST) AS pg_distinct_on from watch_progress p join episodes e on e.id = p.episode_id "
     "ORDER BY e.show_id NULLS LAST, p.updated_at desc NULLS FIRST) WHERE pg_distinct_on = 1 ) "
     "select * from touched"},
    {"select distinct on (owner) owner, file_id from clips where kind = 'a' union all select "
     "owner, file_id from other",
     "SELECT owner, file_id FROM (SELECT owner, file_id, row_number() OVER (PARTITION BY owner) AS "
     "pg_distinct_on from clips where kind = 'a') WHERE pg_distinct_on = 1 union all select owner, "
     "file_id from other"},
    {"select distinct on (a, b) a, b, c from t",
     "SELECT a, b, c FROM (SELECT a, b, c, row_number() OVER (PARTITION BY a, b) AS pg_distinct_on "
     "from t) WHERE pg_distinct_on = 1 "},
    {"select count(distinct x), distinct_on, 'distinct on (x)' from t",
     "select count(distinct x), distinct_on, 'distinct on (x)' from t"},
    // A LIKE inside another's pattern gets its own ESCAPE where it ends; CASE ... END is one
    // operand; the operator spellings are LIKE too.
    {"select 1 from a where x ilike (case when y like 'a%' then y else 'b' end)",
     "select 1 from a where x LIKE pg_ci( (case when y LIKE 'a%' ESCAPE '\\' then y else 'b' "
     "end)) ESCAPE '\\'"},
    {"select 1 from a join b on a.x ilike case when b.y = '' then '%' else b.y end join c on c.z",
     "select 1 from a join b on a.x LIKE pg_ci( case when b.y = '' then '%' else b.y end) "
     "ESCAPE '\\' join c on c.z"},
    {"select 1 from a where x ~~* y and z !~~ w",
     "select 1 from a where x  LIKE pg_ci( y) ESCAPE '\\' and z  NOT LIKE  w ESCAPE '\\'"},
    // A cast to real is single precision; real with real stays so.
    {"select 1.1::real * 3, 0.1::real + 0.2::real, 2 * 0.1::real + 0.2::real, x::real r from t",
     "select pg_float4(1.1) * 3, pg_float4_out(pg_float4(0.1) + pg_float4(0.2)), 2 * "
     "pg_float4(0.1) + pg_float4(0.2), pg_float4_out(x) r from t"},
    {"select (x::real * y::real)::text from t",
     "select pg_float4_text(pg_float4(x) * pg_float4(y)) from t"},
};

// Two rewrites in the table change the shape of a query. DISTINCT ON becomes a numbered subquery:
// row_number() restarts for each key group and the outer filter keeps number 1, so the ORDER BY
// has to be repeated inside the window to pick the same row. A LATERAL join on one unaliased table
// with LIMIT 1 becomes a join on the rowid found by a subquery; with "tasks t" inside, the LATERAL
// stays and just the sort key changes.
TEST(TranslateTest, KnownStatements) {
  // In a select list a cast such as "id::text" gains "AS id" to keep the column name, while the
  // same kind of cast in a WHERE gets no alias. Single precision depends on the whole expression:
  // "0.1::real + 0.2::real" is wrapped in pg_float4_out, but "1.1::real * 3" is not, because the 3
  // is not real.
  for (const TranslationCase& c : kTranslations) {
    // A mismatch does not end the loop, so one run reports every failing statement, each with its
    // input.
    EXPECT_EQ(Translate(c.in), c.out) << "input: " << c.in;
  }
}

// Only the text from "--" to the end of the line goes; the newline stays, so words on neighbouring
// lines cannot run together. That is why the result starts with "\n" and has an empty line between
// the two statements. A "--" inside a quoted string is covered by the table above and must
// survive.
TEST(TranslateTest, MigrationTextKeepsStatementsAndDropsLineComments) {
  EXPECT_EQ(Translate("-- first\ncreate table a (x text);\n-- second\ncreate table b (y int);"),
            "\ncreate table a (x text);\n\ncreate table b (y int);");
}

// Random and truncated statements never crash or hang the translation.
TEST(TranslateTest, RandomInputNeverFails) {
  // Many pieces open something that nothing has to close: quotes, parentheses, brackets, a CASE or
  // a cast without a type. Joined at random they give the translator unbalanced and misplaced
  // constructs, and pieces without a trailing space also fuse into new words, such as "int"
  // followed by "x".
  const std::string pieces[] = {"select ",
                                "distinct on (",
                                "from ",
                                "where ",
                                "like ",
                                "ilike ",
                                "escape ",
                                "::",
                                "int",
                                "text[]",
                                "(",
                                ")",
                                "'",
                                "''",
                                "--",
                                "\n",
                                "~*",
                                "!~",
                                "any(",
                                "all(",
                                "=",
                                "<>",
                                "array[",
                                "]",
                                "at time zone ",
                                "extract(",
                                "epoch ",
                                "make_interval(",
                                "secs =>",
                                "interval ",
                                "percentile_cont(0.5) within group (order by ",
                                "lateral (select a from t where x order "
                                "by y limit 1) z on true",
                                "for update ",
                                "skip locked",
                                "of ",
                                "json_agg(",
                                "$1",
                                "x",
                                ".",
                                ",",
                                " ",
                                "order by ",
                                "limit ",
                                "union ",
                                "filter (",
                                "over (",
                                "double",
                                " precision",
                                "\"",
                                "with ",
                                " as (",
                                "coalesce(",
                                "case when ",
                                " then ",
                                " end",
                                "~~*",
                                "::real",
                                "* ",
                                "/ ",
                                "sum(",
                                "json_build_object(",
                                ";"};
  // The names match the pieces: "x" is a piece of its own, and "t" and "y" occur in the lateral
  // piece. With array and JSON kinds behind them, the checked runs can also reach the rewrites
  // that depend on a column's kind.
  Schema schema;
  schema.Add("t", "x", ColumnKind::kArray);
  schema.Add("t", "y", ColumnKind::kJson);
  // The seed is fixed and the standard defines the output of mt19937, so the same statements come
  // up on every run and a failure can be repeated. Taking the remainder directly keeps that
  // property, which the standard distributions would not promise across libraries.
  std::mt19937 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    // Between 0 and 23 pieces, so the empty statement is among the inputs.
    int n = static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    // The eight bytes can include NUL, control characters and invalid UTF-8, so the translator
    // must not rely on well-formed text or on a terminating zero.
    if (i % 3 == 0) {
      // Raw random bytes as well.
      for (int k = 0; k < 8; ++k) s += static_cast<char>(rng() % 256);
    }
    std::string out = Translate(s);
    // Acceptance and refusal are both fine for such input, so the result is dropped; the call just
    // has to return. Rounds divisible by 12 combine this path with the raw bytes above.
    if (i % 4 == 0) (void)TranslateChecked(s, &schema);
    // Prefixes end in the middle of words, quotes and operators. A statement of 20 bytes is cut at
    // 0, 7 and 14; an empty one gives no prefix at all.
    for (size_t cut = 0; cut < s.size(); cut += 7) (void)Translate(s.substr(0, cut));
    // Rewriting may grow the text, but only in proportion to its length. The constant leaves room
    // for short inputs, where the added function names outweigh the input: 100 bytes may become at
    // most 14591. The assertion ends the test at the first statement that breaks the limit, with
    // that statement in the message.
    ASSERT_LT(out.size(), s.size() * 64 + 8192) << s;
  }
}

// DISTINCT ON writes its ORDER BY twice, once in the window and once after the inner FROM. When
// that ORDER BY holds another DISTINCT ON, the copies multiply with each level.
TEST(TranslateTest, NestedDistinctOnInOrderIsBounded) {
  // Three levels: with plain doubling the select over "v" could appear four times, twice for each
  // of the two copies of the select over "u".
  std::string s =
      "select distinct on (a) a from t order by (select distinct on (b) b from u "
      "order by (select distinct on (c) c from v order by c))";
  std::string out = Translate(s);
  // The same limit as for random input; the exact text is left open, so the way nested copies are
  // handled can change without touching this test.
  EXPECT_LT(out.size(), s.size() * 64 + 8192);
}

}  // namespace
}  // namespace kavrin::pgsqlite

namespace kavrin::pgsqlite {
namespace {

// What the column kinds of a database change: two tables share "at", with different kinds.
TEST(TranslateTest, ColumnKindsOfTheSchema) {
  // The kind of a column decides which function its value passes through, for text, for JSON and
  // in comparisons. A wrong kind here would therefore change the expected strings below.
  Schema schema;
  // The last argument marks a column that holds no NULL. "id" and "at" have it, so they sort
  // without a NULLS clause; "hdr" and "size" leave it out and are treated as nullable.
  schema.Add("files", "id", ColumnKind::kOther, true);
  schema.Add("files", "at", ColumnKind::kTimestamp, true);
  schema.Add("files", "probe", ColumnKind::kJson);
  schema.Add("files", "hdr", ColumnKind::kBool);
  schema.Add("files", "size", ColumnKind::kOther);
  // Gives "at" a second, different kind. With the table named, each statement finds its own:
  // "f.at::text" becomes pg_ts_text(f.at), while "e.at::text" becomes a plain CAST.
  schema.Add("events", "at", ColumnKind::kOther);
  // Like TranslationCase, but able to expect a refusal.
  struct KindCase {
    const char* in;
    const char* out;  // "" when refused
  };
  // In comparisons the column's kind reaches over to the other operand: a literal or parameter
  // beside "at" is wrapped in pg_ts, whichever side it stands on, so that two timestamps are
  // compared and not a timestamp with raw text.
  const KindCase cases[] = {
      {"select f.at::text from files f", "select pg_ts_text(f.at) AS at from files f"},
      {"select hdr::text from files", "select pg_bool_text(hdr) AS hdr from files"},
      {"select id from files where at > '2024-03-01'",
       "select id from files where at > pg_ts('2024-03-01')"},
      {"select id from files where $1 <= at", "select id from files where pg_ts($1) <= at"},
      {"select json_build_object('a', at, 'h', hdr, 'p', probe, 'b', size > 1) from files",
       "select json_object('a', pg_ts_json(at), 'h', pg_bool_json(hdr), 'p', json(probe), 'b', "
       "pg_bool_json(size > 1)) from files"},
      {"select id from files where probe = $1",
       "select id from files where pg_jsonb_eq(probe, $1)"},
      // A column that never holds NULL keeps its plain order; the others get PostgreSQL's.
      {"select id from files order by at desc, size",
       "select id from files order by at desc, size NULLS LAST"},
      {"select id from files order by id, hdr desc",
       "select id from files order by id, hdr desc NULLS FIRST"},
      // "at" differs between the two tables: without its table it is refused, not guessed.
      {"select at::text from files, events", ""},
      {"select e.at::text from events e", "select CAST(e.at AS TEXT) AS at from events e"},
  };
  for (const KindCase& c : cases) {
    Translation t = TranslateChecked(c.in, &schema);
    // Looks at the first character, as comparing the pointer with "" would not compare contents.
    if (*c.out == '\0') {
      // Any non-empty message will do, so its wording is free to change. The text of a refused
      // statement is not checked.
      EXPECT_NE(t.refusal, "") << c.in;
      continue;
    }
    // Checked apart from the text, so a statement refused by mistake shows its reason next to the
    // difference in output.
    EXPECT_EQ(t.refusal, "") << c.in;
    EXPECT_EQ(t.text, c.out) << c.in;
  }
}

// Forms SQLite's grammar lacks or reads otherwise, written with the registered functions.
TEST(TranslateTest, OrderedAggregatesTimesAndJoins) {
  // The columns have different kinds because the same syntax is translated differently for each:
  // "secs::text" uses pg_text, "day::text" uses pg_date_text and "user_id::text" is a plain CAST.
  Schema schema;
  schema.Add("plays", "user_id", ColumnKind::kOther);
  // The only column here marked as free of NULL.
  schema.Add("plays", "started_at", ColumnKind::kTimestamp, true);
  schema.Add("plays", "secs", ColumnKind::kFloat);
  schema.Add("plays", "done", ColumnKind::kBool);
  schema.Add("plays", "day", ColumnKind::kDate);
  // The first argument of pg_ordered holds the aggregate's name and one letter per sort key: a for
  // ascending, d for descending, in upper case when NULLs go to the opposite end from PostgreSQL's
  // default. "started_at desc, user_id nulls first" thus gives "dA", and "secs desc nulls last"
  // gives "D". The letters and the trailing key arguments must stay in the same order. Only the
  // ascending 0.5 percentile becomes median; another fraction, a parameter or a descending key
  // takes the general form.
  const TranslationCase cases[] = {
      // The sort keys follow the aggregated value; their directions lead.
      {"select json_agg(secs order by started_at desc, user_id nulls first) from plays",
       "select pg_ordered('json_agg dA', secs, started_at, user_id) from plays"},
      {"select array_agg(user_id order by secs desc nulls last) filter (where done) from plays",
       "select pg_ordered('array_agg D', user_id, secs) filter (where done) from plays"},
      {"select jsonb_agg(done order by secs) from plays",
       "select pg_ordered('json_agg a', pg_bool_json(done), secs) from plays"},
      {"select percentile_cont(0.9) within group (order by secs desc) from plays",
       "select pg_ordered('percentile_cont d', 0.9, secs) from plays"},
      {"select percentile_cont($1) within group (order by secs) from plays",
       "select pg_ordered('percentile_cont a', $1, secs) from plays"},
      {"select percentile_cont(0.5) within group (order by secs) from plays",
       "select median( secs) from plays"},
      // AT TIME ZONE of a wall-clock time reads it in the zone; parentheses change nothing.
      {"select (started_at at time zone 'UTC') at time zone $1 from plays",
       "select pg_from_tz((pg_at_tz(started_at, 'UTC')), $1) from plays"},
      {"select date_trunc('month', started_at at time zone $1) at time zone $1 from plays",
       "select pg_from_tz(date_trunc('month', pg_at_tz(started_at, $1)), $1) from plays"},
      {"select '2024-03-01 12:00:00'::timestamp at time zone 'UTC' from plays",
       "select pg_from_tz(pg_ts('2024-03-01 12:00:00'), 'UTC') from plays"},
      {"select (started_at at time zone 'UTC')::text, started_at::text from plays",
       "select pg_local_text((pg_at_tz(started_at, 'UTC'))), pg_ts_text(started_at) AS "
       "started_at from plays"},
      // The text of a double precision value, a boolean expression and a date.
      {"select secs::text, (secs * 2)::text, (secs > 1)::text, day::text, user_id::text from "
       "plays",
       "select pg_text(secs) AS secs, pg_text((secs * 2)), pg_bool_text((secs > 1)), "
       "pg_date_text(day) AS day, CAST(user_id AS TEXT) AS user_id from plays"},
      // A LIKE operand ends before the next join.
      {"select 1 from a join b on a.x ilike b.y inner join c on c.z = b.z",
       "select 1 from a join b on a.x LIKE pg_ci( b.y) ESCAPE '\\' inner join c on c.z = b.z"},
      {"select 1 from a join b on a.x like b.y cross join c",
       "select 1 from a join b on a.x LIKE b.y ESCAPE '\\' cross join c"},
  };
  for (const TranslationCase& c : cases) {
    // AT TIME ZONE works both ways, so the translator must know what its operand is: applied to an
    // instant it yields wall-clock time through pg_at_tz, and applied to that result it goes back
    // through pg_from_tz. The kind also has to pass through parentheses and date_trunc.
    Translation t = TranslateChecked(c.in, &schema);
    EXPECT_EQ(t.refusal, "") << c.in;
    EXPECT_EQ(t.text, c.out) << c.in;
  }
  // DISTINCT together with an ORDER BY inside the aggregate has no translation here, and it must
  // be refused rather than lose one of the two.
  EXPECT_NE(
      TranslateChecked("select array_agg(distinct secs order by secs) from plays", &schema).refusal,
      "");
}

// JSON values keep their kind through expressions and derived tables; a sum of integers
// divides as numeric (REAL here).
TEST(TranslateTest, KindsThroughExpressionsAndDerivedTables) {
  // Text arrays and other arrays are separate kinds because each has its own way into JSON: "tags"
  // goes through pg_text_array_json and "sizes" through pg_array_json_value.
  Schema schema;
  schema.Add("files", "id", ColumnKind::kOther, true);
  schema.Add("files", "tags", ColumnKind::kTextArray);
  schema.Add("files", "sizes", ColumnKind::kArray);
  // A JSON column is wrapped in json() when it goes into another document; SQLite would otherwise
  // embed its text as one quoted string.
  schema.Add("files", "probe", ColumnKind::kJson);
  // SQLite divides integers without a fraction, so a count of 1 over a sum of 4 would give 0. The
  // added "* 1.0" makes it 0.25. The sum of "score" is already a float and needs no factor.
  schema.Add("files", "size", ColumnKind::kInteger);
  schema.Add("files", "score", ColumnKind::kFloat);
  // The outer query often sees a column under another name: "s.w" stands for "tags" through a
  // derived table, and "p" for "probe" through the column list of a WITH. The kind must follow the
  // renaming, and also coalesce, nullif and CASE.
  const TranslationCase cases[] = {
      {"select json_build_object('w', s.w) from (select tags as w from files) s",
       "select json_object('w', pg_text_array_json(s.w)) from (select tags as w from files) s"},
      {"with x (p) as (select probe from files) select to_jsonb(p) from x",
       "with x (p) as (select probe from files) select to_jsonb(json(p)) from x"},
      {"select json_agg(coalesce(tags, '{}')), to_jsonb(\"probe\") from files",
       "select pg_json_agg(pg_text_array_json(coalesce(tags, '{}'))), to_jsonb(json(\"probe\")) "
       "from files"},
      {"select json_agg(sizes), to_jsonb(nullif(sizes, '{}')), json_build_array(id::text[]) "
       "from files",
       "select pg_json_agg(pg_array_json_value(sizes)), to_jsonb(pg_array_json_value(nullif(sizes, "
       "'{}'))), json_array(pg_text_array_json(id)) from files"},
      {"select to_jsonb(f.probe) from \"files\" f, main.\"files\" g",
       "select to_jsonb(json(f.probe)) from \"files\" f, main.\"files\" g"},
      {"select json_build_object('p', case when size > 1 then probe end) from files",
       "select json_object('p', json(case when size > 1 then probe end)) from files"},
      {"select round(sum(size) / 3600.0, 2), count(*) / sum(size), sum(score) / 2 from files",
       "select round(sum(size) * 1.0 / 3600.0, 2), count(*) * 1.0 / sum(size), sum(score) / 2 "
       "from files"},
  };
  for (const TranslationCase& c : cases) {
    Translation t = TranslateChecked(c.in, &schema);
    EXPECT_EQ(t.refusal, "") << c.in;
    EXPECT_EQ(t.text, c.out) << c.in;
  }
  // Subqueries nested without end are looked into a bounded number of times.
  std::string deep = "select s.w from ";
  // Opens 400 levels, each of which would have to be entered to learn what "s.w" is.
  for (int i = 0; i < 400; ++i) deep += "(select * from ";
  deep += "files";
  // Closes from the inside out, naming the levels s0 to s399, so none of them is called plain "s".
  for (int i = 0; i < 400; ++i) deep += ") s" + std::to_string(i);
  // Adds 200 derived tables that all have the alias "s", which makes the lookup of "s.w" wide as
  // well as deep.
  for (int i = 0; i < 200; ++i) deep += " join (select tags as w from files) s on true";
  Translation t = TranslateChecked(deep, &schema);
  // Whether the statement is refused is left open. What counts is that the call returns and that
  // the output stays below twice the input.
  EXPECT_LT(t.text.size(), deep.size() * 2);
}

}  // namespace
}  // namespace kavrin::pgsqlite
