// The same statements on PostgreSQL (natively) and on SQLite (translated), over the same rows,
// must give the same results.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "database/pgsqlite/testutil.h"

namespace kavrin::pgsqlite {
namespace {

// files.library refers to libs, so the library rows have to be inserted before the file rows.
const char* kPgSchema = R"(
create table libs (name text primary key);
create table files (id text primary key, library text references libs(name), kind text,
  title text, size bigint, created_at timestamptz, tags text[], probe jsonb, uid uuid,
  score double precision, hdr boolean, released date);
create table counters (k text primary key, n bigint not null);
create table docs (id text primary key, doc jsonb);
create table notes (id text primary key, label text, info jsonb, words text[], secs bigint);
)";

// Column for column the same tables as above, with counters.n spelled integer instead of bigint.
// SetUp inserts by position, so a column added or moved in one schema has to be added or moved in
// the other.
const char* kLiteSchema = R"(
create table libs (name text primary key);
create table files (id text primary key, library text references libs(name), kind text,
  title text, size bigint, created_at timestamptz, tags text[], probe jsonb, uid uuid,
  score double precision, hdr boolean, released date);
create table counters (k text primary key, n integer not null);
create table docs (id text primary key, doc jsonb);
create table notes (id text primary key, label text, info jsonb, words text[], secs bigint);
)";

// Takes the result without checking for an error, so it is for literals known to parse. Text
// without an offset is read as UTC.
base::Time At(const char* text) { return ToTime(db::Value(text)).value(); }

// Rows chosen to show the known differences: NULL sort keys, booleans inside JSON, titles
// beyond ASCII, text that looks like LIKE's wildcards.
struct Seed {
  const char* id;
  const char* library;
  const char* kind;
  const char* title;
  // An empty optional is inserted as NULL; score below works the same way.
  std::optional<int64_t> size;
  // A null pointer stands for SQL NULL here. SetUp tests for that on this member only, so the
  // other strings must be set.
  const char* created_at;
  std::vector<std::string> tags;
  // Sent as JSON, and later the source of the hdr column: a probe without an hdr member leaves hdr
  // NULL.
  const char* probe;
  const char* uid;
  std::optional<double> score;
};

// Expected orders further down depend on these values. Sizes are 120, 80, 300, NULL, 5, 300, NULL:
// f3 and f6 tie, and f4 and f7 are NULL. Library d holds f7 alone, so its sum of sizes is NULL.
// Scores 2.5, 3.5 and -2.5 sit on rounding halves, and f1 and f5 fall late in the evening in UTC,
// so a zone to the east moves them to the next day.
const Seed kSeeds[] = {
    {"f1",
     "a",
     "movie",
     "Fifty 50% Off",
     120,
     "2024-03-03T23:30:00Z",
     {"x", "hd"},
     R"({"codec":"h264","duration":61.5,"hdr":true})",
     "0b6e6a3c-1f2d-4c5e-9a7b-8c9d0e1f2a3b",
     2.5},
    {"f2",
     "a",
     "episode",
     "Fifty 50x On",
     80,
     "2024-03-04T08:00:00Z",
     {"x"},
     R"({"codec":"hevc","duration":30,"hdr":false})",
     "1c7f7b4d-2e3f-4d6f-8b8c-9dae1f2a3b4c",
     3.5},
    {"f3",
     "b",
     "movie",
     "a_b story",
     300,
     "2024-02-29T12:00:00Z",
     {},
     R"({"codec":"h264","duration":7200.25})",
     "2d808c5e-3f40-4e70-9c9d-aebf2a3b4c5d",
     -2.5},
    {"f4",
     "b",
     "extra",
     "AxB story\nsecond line",
     std::nullopt,
     "2024-01-15T00:00:00Z",
     {"4k", "x", "hdr"},
     R"({"codec":"av1","hdr":true})",
     "3e919d6f-4051-4f81-ad0e-bfc03b4c5d6e",
     std::nullopt},
    {"f5",
     "c",
     "episode",
     "News at 10",
     5,
     "2023-12-31T23:59:59Z",
     {"b\"q", "c,d"},
     R"({"codec":"mpeg2","duration":null})",
     "4fa2ae70-5162-4092-be1f-c0d14c5d6e7f",
     3.7},
    {"f6",
     "c",
     "movie",
     "ÉCOLE des fans",
     300,
     nullptr,
     {"x"},
     R"({"codec":"h264"})",
     "5ab3bf81-6273-41a3-8f20-d1e25d6e7f80",
     0},
    {"f7",
     "d",
     "movie",
     "école été",
     std::nullopt,
     "2024-06-30T22:30:00Z",
     {"hd"},
     R"({"codec":"vp9","hdr":false})",
     "6bc4c092-7384-42b4-9031-e2f36e7f8091",
     10},
};

// Labels that are LIKE patterns beyond ASCII and with wildcards of their own; JSON with members
// that are objects and arrays; tags with a blank.
struct Note {
  const char* id;
  const char* label;
  const char* info;
  // For n5 these words are replaced by an update at the end of SetUp.
  std::vector<std::string> words;
  int64_t secs;
};

// The info of n1 gathers what jsonb rewrites: a repeated name member, of which the last (mka)
// stays, numbers written 1.50, 2.5e1 and 1E-7, and an integer too large for 64 bits. The labels
// serve as patterns against files.title, so école% has to find ÉCOLE des fans when case is
// ignored.
const Note kNotes[] = {
    {"n1",
     "école%",
     R"({"streams":[{"kind":"video","codec":"h264","index":0},{"lang":"fre","kind":"audio"}],"format":{"name":"mkv","size":1200,"bit_rate":1.50,"fps":2.5e1,"gain":-0.0,"tiny":1E-7,"big":12345678901234567890123,"name":"mka"}})",
     {"4k", "hdr", "x y"},
     5400},
    {"n2", "É_OLE%", R"({"streams":[],"format":{"bb":{"a":[true,null]},"a":"x"}})", {}, 1800},
    {"n3", "%ÉTÉ", R"({"format":{"z":null,"a":"été"}})", {"a,b"}, 3601},
    {"n4", "a\\_b%", R"({"streams":[{"kind":"subtitle"}]})", {"b\"q"}, 7},
    {"n5", "A_B%", R"({"x":1})", {"x"}, 0},
    {"n6", "%50\\%%", R"({"x":2})", {"hd"}, 86400},
    {"n7", "FIFTY%", R"({"x":3})", {"x", "hd"}, 59},
};

// What a statement must do on SQLite.
enum class Want {
  kSame,        // the same rows as PostgreSQL
  kRefused,     // refused at prepare time with a sentence naming the form
  kError,       // an error on both engines (input PostgreSQL rejects)
  kErrorClass,  // an error on both engines, with PostgreSQL's SQLSTATE on SQLite too
  kSameText,    // the same rows, every cell the same text (numbers are not read as numbers)
  kRawText,     // the same, and JSON texts the same too (spacing and key order)
  kKnown,       // a difference not mended yet: shown in the table, not failed
};

struct Stmt {
  std::string form;  // the construct the statement exercises, for the status table
  std::string sql;
  // args[0] is $1. The count has to fit the placeholders in sql, because PostgreSQL refuses a call
  // that supplies a different number of parameters.
  std::vector<db::Value> args;
  Want want = Want::kSame;
};

// The statements, grouped by form. Families are generated where one construct is tried over
// several operands; every statement returns rows on PostgreSQL.
std::vector<Stmt> Corpus() {
  // Order matters. The statements run from top to bottom on one pair of databases and nothing is
  // rolled back, so rows written to docs and counters are read, updated and joined by statements
  // further down.
  std::vector<Stmt> c;
  auto add = [&](std::string form, std::string sql, std::vector<db::Value> args = {},
                 Want want = Want::kSame) {
    c.push_back({std::move(form), std::move(sql), std::move(args), want});
  };
  // These run on SQLite alone; what PostgreSQL answers is not looked at.
  auto refused = [&](std::string form, std::string sql, std::vector<db::Value> args = {}) {
    add(std::move(form), std::move(sql), std::move(args), Want::kRefused);
  };

  // NULLs in sort keys: every column, both directions, explicit NULLS, top-N, window order.
  for (const char* col : {"size", "created_at", "score", "probe->>'codec'", "title"}) {
    // PostgreSQL sorts NULL as larger than any value and SQLite as smaller, so the plain
    // directions put NULLs at opposite ends. The trailing id settles ties such as the two sizes of
    // 300, which would otherwise leave the row order open.
    for (const char* dir : {"", " asc", " desc", " nulls first", " desc nulls last"}) {
      add("order by with NULLs", fmt::format("select id from files order by {}{}, id", col, dir));
      // With a limit, wrong NULL placement changes which rows come back and not just their order:
      // size desc gives f4, f7, f3 on PostgreSQL, while SQLite's own order would give f3, f6, f1.
      add("top-N with NULLs",
          fmt::format("select id from files order by {}{}, id limit 3", col, dir));
    }
    add("window order with NULLs",
        fmt::format("select id, row_number() over (order by {}, id) from files order by id", col));
    // No id is needed to break ties here, because rank gives equal rows the same number;
    // row_number above would number them arbitrarily.
    add("window order with NULLs",
        fmt::format("select id, rank() over (partition by library order by {} desc) from files "
                    "order by id",
                    col));
  }
  add("order by ordinal", "select id, size from files order by 2 desc, 1");
  add("order by alias", "select id, size * 2 as s from files order by s, id");

  // DISTINCT ON.
  for (const char* order :
       {"library, size desc, id", "library, size", "library, size desc", "library, created_at",
        "library, id desc", "1, 3 desc, 2", "library, size desc nulls last"}) {
    // The row kept for a library is the first in the given order. For library b, size desc keeps
    // f4, whose NULL sorts first, while size or size desc nulls last keeps f3.
    add("distinct on",
        fmt::format("select distinct on (library) library, id, size from files order by {}",
                    order));
  }
  add("distinct on", "select distinct on (library) library, id from files order by library, id");
  add("distinct on alias key",
      "select distinct on (lib) library as lib, id from files order by lib, id desc");
  add("distinct on ordinal key",
      "select distinct on (1) library, id, size from files order by 1, 3 desc, 2");
  add("distinct on in union all",
      "select * from (select distinct on (library) library, id from files order by library, id) "
      "d union all select library, id from files where id = 'f1'");
  add("distinct on in union all",
      "select library, id from files where id = 'f1' union all select distinct on (library) "
      "library, id from files");
  // The trailing ORDER BY belongs to the whole union and not to the second branch, so it must not
  // be taken as the order that picks the distinct rows.
  add("distinct on in union all",
      "select distinct on (library) library, id from files union all select library, id from "
      "files where id = 'f1' order by 1, 2");
  // For kind movie the kept row is f6: its created_at is NULL, which comes first in descending
  // order.
  add("distinct on in cte",
      "with d as (select distinct on (kind) kind, id from files order by kind, created_at desc) "
      "select kind, id from d order by kind");
  // The limit counts the rows left after DISTINCT ON, so it returns f2 for library a and f3 for b,
  // not two rows of a.
  add("distinct on with limit",
      "select distinct on (library) library, id from files order by library, size limit 2");

  // Casts.
  for (const char* v : {"3.7", "2.5", "-2.5", "0.4", "42", "'17'", "' 8 '", "size", "true"}) {
    // SQLite's own integer cast cuts the fraction off, PostgreSQL's rounds: 3.7 gives 4, and the
    // numeric literal 2.5 gives 3. The cast binds tighter than the minus sign, so -2.5::int is the
    // negative of 3. Text may carry blanks around the number.
    add("::int", fmt::format("select {}::int from files where id = 'f1'", v));
  }
  // A double rounds halves to the even neighbour, unlike the numeric literals above: 2.5 gives 2,
  // 3.5 gives 4 and -2.5 gives -2.
  add("::int of a fraction column", "select id, score::int from files order by id");
  // SQLite's own cast would answer 0 here instead of failing.
  add("::int of text that is no number", "select 'abc'::int from files where id = 'f1'", {},
      Want::kError);
  for (const char* v : {"'true'", "'yes'", "'no'", "'off'", "'t'", "' TRUE '", "1", "0"}) {
    // The cast takes more spellings than true and false, ignores case and blanks around the word,
    // and accepts the integers 1 and 0.
    add("::boolean", fmt::format("select id, {}::boolean from files order by id", v));
  }
  add("::text of a timestamp column", "select id, created_at::text from files order by id");
  // The text depends on the session's time zone, which SetUp fixes to UTC.
  add("::text of a timestamp", "select '2024-03-01 12:00:00.5+00:00'::timestamptz::text");
  add("::text of a date", "select id, created_at::date::text from files order by id");
  add("::text of a boolean", "select true::text, false::text");
  add("::text with spaces", "select id, size :: text from files order by id");
  add("case ... end::text",
      "select id, case when size > 100 then 'big' else 'small' end::text from files order by id");
  // The length counts characters and not bytes: ÉCOLE des fans is cut to ÉCOL.
  add("::varchar(n)", "select title::varchar(4) from files order by id");
  // Rounds to two places, so 120 / 7.0 gives 17.14 and 300 / 7.0 gives 42.86; NULL sizes stay
  // NULL.
  add("::numeric(p,s)", "select (size / 7.0)::numeric(6,2) from files order by id");
  add("::double precision", "select id, size::double precision from files order by id");

  // JSON.
  add("json ->> boolean", "select id from files where probe->>'hdr' = 'true' order by id");
  // SQLite's own ->> gives a JSON true as the integer 1, where PostgreSQL gives the text true;
  // numbers need the same care once they are used as text.
  add("json ->> number", "select id, (probe->>'duration')::float from files order by id");
  add("json ->> text", "select id, probe->>'codec' from files order by id");
  // f5 has a duration of JSON null, whose type is the text null, while f4 has no such member and
  // gives SQL NULL.
  add("jsonb_typeof", "select id, jsonb_typeof(probe->'duration') from files order by id");
  add("jsonb_typeof", "select id, jsonb_typeof(probe->'hdr') from files order by id");
  refused("jsonb || jsonb", "select probe || '{\"x\":1}'::jsonb from files where id = 'f1'");
  refused("jsonb - key", "select probe - 'codec' from files where id = 'f1'");
  refused("text[] || text", "select tags::text[] || 'y' from files where id = 'f1'");
  // NULL sizes come last inside the aggregate too: f5, f2, f1, f3, f6, f4, f7, with id deciding
  // between the two sizes of 300.
  add("array_agg(x order by y)", "select array_agg(id order by size, id) from files");
  add("json_agg(x order by y)", "select json_agg(id order by id) from files");

  // Values inside JSON keep their kind: booleans, JSON and array columns, points in time.
  for (const char* v : {"size",
                        "title",
                        "created_at",
                        "tags",
                        "probe",
                        "score",
                        "uid",
                        "hdr",
                        "size > 100",
                        "score < 3",
                        "title is null",
                        "kind = 'movie'",
                        "true",
                        "array[1, 2]",
                        "array['a', 'b']",
                        "created_at::date",
                        "probe->'hdr'",
                        "probe->'codec'",
                        "probe->>'hdr'",
                        "not hdr",
                        "size between 50 and 200",
                        "coalesce(size, 0)",
                        "f.created_at",
                        "f.hdr"}) {
    // SQLite has no boolean type, so size > 100 would be embedded as 1 unless the translation
    // knows its kind. The comparison notices: Normal turns numbers into doubles but keeps true and
    // 1 apart.
    add("json_build_object values",
        fmt::format("select id, json_build_object('v', {}) from files f order by id", v));
    add("jsonb_build_object values",
        fmt::format("select id, jsonb_build_object('k', 1, 'v', {}) from files f order by id", v));
    // to_jsonb of NULL is the JSON null here and NULL on PostgreSQL: coalesce shows the value.
    add("to_jsonb",
        fmt::format("select id, coalesce(to_jsonb({}), 'null') from files f order by id", v));
    // f4 brings the NULL size and score, which json_agg keeps as null elements where other
    // aggregates would drop them.
    add("json_agg values",
        fmt::format("select json_agg({}) from files f where id in ('f1', 'f2', 'f4')", v));
  }
  add("json_build_array",
      "select id, json_build_array(id, size > 100, tags) from files order by id");
  // Over no rows PostgreSQL's json_agg is NULL, while SQLite's own json_group_array gives an empty
  // array.
  add("json_agg of no rows", "select json_agg(id) from files where id = 'none'");
  add("json_agg of no rows", "select json_agg(probe) is null from files where size > 1000");
  add("json_agg of no rows", "select jsonb_agg(id) from files where id = 'none'");
  add("json_agg of jsonb", "select jsonb_agg(probe) from files where id in ('f1', 'f3')");
  // Libraries c and d have no row with hdr true, so their filtered aggregate is NULL and not an
  // empty array.
  add("json_agg with filter",
      "select library, json_agg(id) filter (where hdr) from files group by library order by 1");
  add("json nested objects",
      "select id, json_build_object('f', json_build_object('hdr', hdr, 'n', size), 'p', probe) "
      "from files order by id");

  // ->> gives text, as PostgreSQL's does.
  for (const char* w :
       {"probe->>'hdr' = 'true'", "probe->>'hdr' = 'false'", "(probe->>'hdr')::boolean",
        "probe->>'duration' = '30'", "probe->>'duration' = '61.5'", "probe->>'missing' is null",
        "probe->>'codec' like 'h%'", "probe->'hdr' = 'true'::jsonb", "probe->>'hdr' is not null"}) {
    add("json ->> compared", fmt::format("select id from files where {} order by id", w));
  }
  // Both members as text for all the files, including those where the member is missing or is JSON
  // null; both cases give SQL NULL.
  add("json ->> boolean", "select id, probe->>'hdr', probe->>'duration' from files order by id");

  // jsonb equality compares values.
  add("jsonb equality",
      R"(select id from files where probe = '{"hdr":true,"codec":"av1"}'::jsonb order by id)");
  // The blank after the colon must not matter: the parameter equals the probe of f6.
  add("jsonb equality", R"(select id from files where probe = $1::jsonb order by id)",
      {db::Json{R"({"codec": "h264"})"}});
  add("jsonb equality",
      R"(select id from files where probe <> '{"codec":"h264"}'::jsonb order by id)");
  // No cast on the parameter here: being compared with a jsonb column has to be enough to make it
  // JSON. It matches f7 despite the different spacing.
  add("jsonb equality", R"(select id from files where probe = $1 order by id)",
      {R"({"codec":"vp9", "hdr":false})"});
  add("jsonb equality", R"(select id, probe = '{"codec":"h264"}' from files order by id)");
  // The spacing of jsonb's text is not checked by this statement, since Normal parses the cell
  // before comparing; the raw family further down does that.
  add("jsonb text", "select id, probe::text from files order by id");

  // Built JSON stored and read back.
  add("json stored",
      "insert into docs (id, doc) select id, json_build_object('hdr', hdr, 'big', size > 100, "
      "'tags', tags, 'probe', probe, 'at', created_at) from files returning id");
  // Reads all seven documents just stored, so this also shows that kinds such as booleans and
  // arrays survived the insert.
  add("json stored", "select id, doc from docs order by id");
  add("json stored",
      "select id, doc->>'big', doc->'tags'->>0, doc->'probe'->>'codec', doc->>'at' from docs "
      "order by id");
  add("json stored", "select id from docs where doc->>'hdr' = 'true' order by id");
  // f3 has a size of 300, so its stored big was true; after the update the returned text is false.
  add("json stored",
      "update docs set doc = jsonb_set(doc, '{big}', to_jsonb(false)) where id = 'f3' "
      "returning id, doc->>'big'");
  // In an UPDATE's SET list "=" assigns a JSON column; in its WHERE it compares values.
  add("json stored",
      R"(update docs set doc = $1 where doc = '{"hdr":true,"big":true}' or id = 'f2' )"
      "returning id, doc->>'z'",
      {R"({"z":"set"})"});
  // The second assignment follows a comma, so the translation has to find where the JSON
  // assignment ends. The document of f1 is replaced as a whole; later reads of its tags therefore
  // give NULL.
  add("json stored",
      "update docs set doc = $1::jsonb, id = id where id = 'f1' returning id, doc->>'z'",
      {db::Json{R"({"z":1})"}});
  // The row x matches no file, so the later left join from files to docs does not show it.
  add("json stored", "insert into docs (id, doc) values ('x', $1::jsonb) returning id, doc->>'a'",
      {db::Json{R"({"a":[1,2],"b":null})"}});

  // Sums and counts.
  add("sum / count of a float", "select sum(score) / count(*) from files");
  add("sum / count cast", "select sum(size)::float8 / count(*) from files");
  // The average of a bigint is numeric on PostgreSQL and may carry more digits than a double;
  // SameCell allows for that.
  add("avg", "select avg(size), avg(score) from files");
  // A sum of an integer column is numeric on PostgreSQL: dividing it, or by it, is exact.
  for (const char* e :
       {"sum(size) / count(*)", "count(*) / sum(size)", "sum(size) / 3",
        "round(sum(size) / 3600.0, 2)", "round(sum(size) / 7, 3)", "sum(size) / sum(size * 2)",
        "1 + sum(size) / 8 * 2", "sum(size) filter (where kind = 'movie') / count(*)",
        "coalesce(sum(size) / count(size), 0)"}) {
    // Integer division would lose the fraction: the sizes add up to 805 over 7 rows, so count(*) /
    // sum(size) is about 0.0087 and not 0, and sum(size) / 3 is about 268.33 and not 268.
    add("sum(bigint) divided", fmt::format("select {} from files", e));
    // In library d both sizes and their count are empty: NULL divided by 0 is NULL on PostgreSQL
    // and no error, so the expression with coalesce gives 0 there.
    add("sum(bigint) divided",
        fmt::format("select library, {} from files group by library order by library", e));
  }
  // For n1 the result is 5400 / 3600.0 = 1.50, and for n7, with 59 seconds, 0.02.
  add("sum(bigint) divided",
      "select id, round(sum(secs) / 3600.0, 2) as hours from notes group by id order by id");

  // Points in time compared with text.
  for (const char* w :
       {"created_at > '2024-03-01'", "created_at >= '2024-03-01T12:00:00Z'",
        "created_at < '2024-03-01 12:00:00'", "'2024-03-01' < created_at",
        "created_at between '2024-01-01' and '2024-03-01'",
        "f.created_at <= '2024-02-29T12:00:00Z'", "created_at <> '2024-02-29T12:00:00Z'",
        "created_at = '2024-02-29 12:00:00'"}) {
    // f3 was created at exactly 2024-02-29 12:00 UTC, so the =, <> and <= forms turn on that
    // instant whether it is written with T and Z or with a blank. f6 has no time and appears in
    // none of the results.
    add("timestamp compared with text",
        fmt::format("select id from files f where {} order by id", w));
  }
  // The last parameter is exactly the time of f2, which both >= and BETWEEN have to include.
  for (const char* param : {"2024-03-01", "2024-03-01T12:00:00Z", "2024-03-04 08:00:00"}) {
    add("timestamp compared with a text parameter",
        "select id from files where created_at >= $1 order by id", {param});
    add("timestamp compared with a text parameter",
        "select id from files where created_at between $1 and now() order by id", {param});
  }
  // The same comparison with a typed time argument in place of text.
  add("timestamp compared with a time parameter",
      "select id from files where created_at >= $1 order by id", {At("2024-03-01T00:00:00Z")});

  // Dates plus and minus days.
  for (const char* w :
       {"created_at::date + 1 = '2024-03-04'::date", "created_at::date - 1 = '2024-03-02'::date",
        "created_at::date + $1::int > '2024-03-05'::date",
        "created_at::date - 30 < '2024-01-01'::date", "current_date - 1 > created_at::date",
        "created_at < current_date + 1"}) {
    // f1 falls on 2024-03-03, so both the + 1 and the - 1 comparison pick it. The argument 3 is
    // passed only to the statement that names $1, since PostgreSQL rejects surplus parameters.
    add("date plus or minus days", fmt::format("select id from files where {} order by id", w),
        std::string(w).find("$1") != std::string::npos ? std::vector<db::Value>{int64_t{3}}
                                                       : std::vector<db::Value>{});
  }
  refused("date minus date",
          "select id from files where current_date - created_at::date > 30 order by id");

  // Column kinds in text form.
  add("::text of a timestamp column", "select id, f.created_at::text from files f order by id");
  // The text form is used for filtering here, so its beginning has to be year and month in
  // PostgreSQL's layout on both engines.
  add("::text of a timestamp column",
      "select id from files where created_at::text like '2024-03%' order by id");
  add("::text of a boolean column", "select id, hdr::text from files order by id");
  add("boolean column", "select id from files where hdr order by id");
  // hdr is NULL for f3, f5 and f6, which neither this condition nor the one above selects: hdr
  // gives f1 and f4, not hdr gives f2 and f7.
  add("boolean column", "select id from files where not hdr order by id");
  add("boolean column", "select id, hdr, hdr = true from files order by id");
  // The aggregates skip NULLs. Library c has nothing but NULL in hdr, so both booleans are NULL
  // there and the count is 0.
  add("boolean column",
      "select library, bool_or(hdr), bool_and(hdr), count(*) filter (where hdr) from files "
      "group by library order by library");

  // = any / <> all.
  add("= any(array)", "select id from files where 5 = any(array[1, 5]) order by id");
  add("= any(array)", "select id from files where size = any(array[5, 80]) order by id");
  // The list argument reaches PostgreSQL as the literal {movie,extra} through PgParam.
  add("= any(param)", "select id from files where kind = any($1::text[]) order by id",
      {db::Value(std::vector<std::string>{"movie", "extra"})});
  add("<> all(param)", "select id from files where kind <> all($1) order by id",
      {db::Value(std::vector<std::string>{"movie"})});
  add("= any(column)", "select id from files where 'x' = any(tags) order by id");
  add("= any(select)",
      "select id from files where library = any(select name from libs where name < 'c') "
      "order by id");
  // Complements the statement above: the subquery yields a and b, so the files of c and d remain.
  add("<> all(select)",
      "select id from files where library <> all(select name from libs where name < 'c') "
      "order by id");

  // LATERAL.
  add("lateral",
      "select l.name, cur.id from libs l left join lateral (select id, size from files where "
      "library = l.name order by size desc, id limit 1) cur on true order by l.name");
  // The alias given inside the lateral subquery has to be visible to the outer select list.
  add("lateral with alias",
      "select l.name, cur.fid from libs l left join lateral (select id as fid from files where "
      "library = l.name order by id limit 1) cur on true order by l.name");

  // ILIKE, LIKE, lower and upper.
  for (const char* pat : {"'é%'", "'%ÉCOLE%'", "'fifty%'", "'%50\\%%'", "'a\\_b%'", "'a_b%'",
                          "'%story%'", "'News%'"}) {
    // SQLite's own LIKE ignores case for ASCII letters and only for them, so both the plain and
    // the case-blind form need care. The escaped 'a\_b%' finds a_b story alone, while ilike 'a_b%'
    // also finds AxB story. Selecting the answer for each row shows false and true matches alike.
    add("ilike", fmt::format("select id, title ilike {} from files order by id", pat));
    add("like", fmt::format("select id, title like {} from files order by id", pat));
    add("not ilike", fmt::format("select id, title not ilike {} from files order by id", pat));
  }
  // The backslash arrives inside the parameter and still escapes the percent sign: the full
  // pattern finds Fifty 50% Off and not Fifty 50x On.
  add("ilike param", "select id from files where title ilike '%' || $1 || '%' order by id",
      {"50\\%"});
  // A boolean sort key: false sorts below true, so desc puts the matching titles first.
  add("order by ilike", "select id from files order by title ilike 'f%' desc, id");
  add("lower/upper", "select id, lower(title), upper(title) from files order by id");

  // Regular expressions.
  for (const char* re : {"'^fifty'", "'story.second'", "'^\\w+ '", "'\\mstory'", "'line\\M'",
                         "'^é'", "'\\yat\\y'"}) {
    // Patterns follow PostgreSQL's dialect: \m and \M are the start and end of a word, \y is
    // either, and the dot also matches the line break in the title of f4.
    add("~*", fmt::format("select id, title ~* {} from files order by id", re));
    add("~", fmt::format("select id, title ~ {} from files order by id", re));
  }
  add("!~", "select id from files where title !~ 'x' order by id");
  // The pattern can match the empty string, and regular expression engines differ on whether an
  // empty match counts right after a real one.
  add("regexp_replace", "select regexp_replace('aaa', 'a*', '-', 'g')");
  add("regexp_replace", "select regexp_replace('baaac', 'a*', '-', 'g')");
  // Without the g flag only the first match is replaced, and \2-\1 swaps the two words: Fifty 50%
  // Off becomes 50-Fifty% Off.
  add("regexp_replace",
      "select id, regexp_replace(title, '[^a-z0-9]+', '', 'g'), regexp_replace(title, "
      "'(\\w+) (\\w+)', '\\2-\\1') from files order by id");

  // EXTRACT, intervals and zones.
  for (const char* field : {"year", "month", "day", "doy", "dow", "isodow", "hour", "minute"}) {
    // dow counts Sunday as 0 and isodow as 7; f1 and f5 both fall on a Sunday, so mixing the two
    // up would show.
    add("extract", fmt::format("select id, extract({} from created_at)::int from files order "
                               "by id",
                               field));
    // The same extraction with line breaks before the call and inside its parentheses, so the
    // rewriting cannot depend on blanks.
    add("extract after a line break",
        fmt::format("select id,\nextract(\n{} from created_at)::int from files order by id",
                    field));
  }
  // The difference of two times is an interval and may be negative: f4 is 14 days after the
  // argument, which is 1209600, and f5 one second before it, which is -1.
  add("extract epoch",
      "select id, extract(epoch from created_at - $1)::bigint from files "
      "order by id",
      {At("2024-01-01T00:00:00Z")});
  for (const char* zone : {"'Europe/Paris'", "'UTC'", "'utc'", "'America/New_York'", "'+02:00'",
                           "'-05:30'", "lower('UTC')", "$1"}) {
    std::vector<db::Value> args;
    // Only this case names a parameter, so the others must be sent without one.
    if (std::string(zone) == "$1") args = {"Asia/Tokyo"};
    // A bare offset follows the POSIX sign, where + lies west of Greenwich: '+02:00' turns the
    // 08:00 of f2 into hour 6. In Paris f1 moves from 23:30 to half past midnight, hour 0.
    add("at time zone",
        fmt::format("select id, extract(hour from created_at at time zone {})::int from files "
                    "order by id",
                    zone),
        args);
  }
  // The first AT TIME ZONE gives a wall-clock time in Paris, the second reads that clock as New
  // York's. f3 goes from 12:00Z to 13:00 on the clock, and 13:00 in New York is 18:00Z, so it
  // moves by six hours.
  add("double at time zone",
      "select id, extract(epoch from created_at at time zone 'Europe/Paris' at time zone "
      "'America/New_York')::bigint from files order by id");
  for (const char* iv : {"'2 days'", "'1 hr'", "'2 d'", "'90 seconds'", "'1.5 h'", "'3 mins'"}) {
    // Abbreviated units have to mean the same as the full words. f7 is later than the argument, so
    // each of these intervals returns at least one row.
    add("interval literal",
        fmt::format("select id from files where created_at > $1::timestamptz - interval {} order "
                    "by id",
                    iv),
        {At("2024-03-05T00:00:00Z")});
  }
  // One hour is added to each time: f2 becomes 09:00 and passes the limit of 08:30, f1 becomes
  // 00:30 on the same day and does not.
  add("make_interval",
      "select id from files where created_at + make_interval(secs => $1) > $2 order by id",
      {int64_t{3600}, At("2024-03-04T08:30:00Z")});
  // Weeks start on Monday, so f1, on Sunday 3 March 2024, is cut back to 26 February.
  add("date_trunc",
      "select id, extract(epoch from date_trunc('week', created_at))::bigint from "
      "files order by id");
  add("date_trunc",
      "select id, extract(epoch from date_trunc('month', created_at at time zone "
      "'America/New_York'))::bigint from files order by id");
  add("to_char", "select id, to_char(created_at, 'YYYY-MM') from files order by id");
  // now() has one value for the whole statement, so the distinct count over seven rows must be 1.
  add("now() per statement", "select count(distinct now()) from files");
  add("current_timestamp", "select count(*) from files where created_at < current_timestamp");
  add("current_date", "select count(*) from files where created_at < current_date");
  refused("time minus text", "select id from files where created_at > now() - '1 day'");
  // The subquery aggregates and has no ORDER BY with LIMIT 1, unlike the lateral forms above that
  // are translated.
  refused("lateral of another shape",
          "select l.name, c.n from libs l left join lateral (select count(*) as n from files f "
          "where f.library = l.name) c on true order by l.name");

  // Arrays and aggregates.
  add("cardinality",
      "select id, cardinality(tags), cardinality(array_remove(tags, 'x')) from "
      "files order by id");
  // Removing x from the tags of f2 leaves an empty array, which must stay an empty array and not
  // become NULL.
  add("array_remove", "select id, array_remove(tags, 'x') from files order by id");
  add("array_agg",
      "select array_agg(id) from (select id from files where size > 50 order by "
      "id) s");
  // The quote inside the second element has to be escaped in the array's text.
  add("array literal", "select array['a', 'b\"c']::text[]");
  add("aggregates",
      "select library, count(*), sum(size), max(size), min(id), bool_or(size > 100),"
      " bool_and(size > 100) from files group by library order by library");
  // NULL sizes are left out: the middle of 5, 80, 120, 300 and 300 is 120.
  add("percentile_cont", "select percentile_cont(0.5) within group (order by size) from files");
  add("filter",
      "select count(*) filter (where kind = 'movie')::int as movies, count(*)::int "
      "from files");
  // PostgreSQL's greatest and least skip NULL arguments, while SQLite's max and min with several
  // arguments return NULL as soon as one is NULL. For f4 both calls must give 100.
  add("greatest/least/lpad",
      "select id, greatest(size, 100), least(size, 100), "
      "lpad(size::text, 4, '0') from files order by id");
  // A sum over no rows is NULL, which coalesce turns into 0.
  add("coalesce sum",
      "select coalesce(sum(size), 0)::bigint as total from files where kind = "
      "'none'");

  // Ids.
  for (const char* id :
       {"0B6E6A3C-1F2D-4C5E-9A7B-8C9D0E1F2A3B", "0b6e6a3c-1f2d-4c5e-9a7b-8c9d0e1f2a3b",
        "{0b6e6a3c-1f2d-4c5e-9a7b-8c9d0e1f2a3b}", "0b6e6a3c1f2d4c5e9a7b8c9d0e1f2a3b"}) {
    // Upper case, braces and missing hyphens are all spellings of the id of f1, so the four
    // parameters must find the same row.
    add("uuid parameter", "select id from files where uid = $1::uuid", {id});
  }
  add("uuid text", "select uid::text from files where id = $1", {"f3"});

  // Writes.
  add("upsert returning",
      "insert into counters (k, n) values ($1, 1) on conflict (k) do update set n = counters.n "
      "+ 1 returning k, n",
      {"a"});
  // Repeated on purpose: the statement above inserts a with n = 1, and this one meets the conflict
  // and returns 2. The select that follows depends on both having run.
  add("upsert returning",
      "insert into counters (k, n) values ($1, 1) on conflict (k) do update set n = counters.n "
      "+ 1 returning k, n",
      {"a"});
  add("select after write", "select k, n from counters order by k");

  // Text of values, compared as text.
  auto text = [&](std::string form, std::string sql, std::vector<db::Value> args = {}) {
    // Here the spelling is the point. With SameCell a text of 1e+20 would pass for
    // 100000000000000000000, because both read as the same number.
    add(std::move(form), std::move(sql), std::move(args), Want::kSameText);
  };
  // Goes one step further and skips Normal, so blanks and key order inside JSON count as well.
  auto raw = [&](std::string form, std::string sql, std::vector<db::Value> args = {}) {
    add(std::move(form), std::move(sql), std::move(args), Want::kRawText);
  };
  text("float8::text",
       "select id, score::float8::text, score::text, (score * 1e6)::text, (score / 1e6)::text "
       "from files order by id");
  // The values lie on both sides of the points where the notation changes: 1e14 is written in full
  // but 1e15 as 1e+15, 0.0001 as it stands but 0.00001 as 1e-05, and 2.0 as plain 2.
  text("float8::text",
       "select (0.1::float8 + 0.2::float8)::text, 1e20::float8::text, 1e15::float8::text, "
       "1e14::float8::text, 0.0001::float8::text, 0.00001::float8::text, 2.0::float8::text, "
       "(-1.5e-7)::float8::text");
  text("float8::text", "select sqrt(2::float8)::text, avg(score)::text from files");
  text("real arithmetic as text",
       "select id, (size::float8 / 3)::text, (score * 3)::text, (size / 3.0)::float8::text, "
       "(score + 0.1)::varchar from files order by id");
  // Padding depends on the length of the text: 2.5 * 2 must read 5 and give 000005, whereas 5.0
  // would give 0005.0.
  text("real arithmetic as text",
       "select id, lpad((score * 2)::text, 6, '0') from files order by id");
  // Comparisons have to read true and false as text, not 1 and 0, and stay NULL where an operand
  // is NULL, as size is for f4.
  text("boolean expression ::text",
       "select id, (size > 100)::text, (kind = 'movie' and size > 100)::text, (not hdr)::text, "
       "(title is null)::text, ('x' = any(tags))::text, (size between 50 and 200)::text from "
       "files order by id");
  text("boolean expression ::text",
       "select id, (created_at > '2024-03-01')::text from files order by id");
  // Both the bare and the qualified column name have to be recognised as a date.
  text("date column ::text",
       "select id, released::text, f.released::text from files f order by id");
  text("date column ::text",
       "select id from files where released::text like '2024-03%' order by id");
  text("date column ::text", "select id, json_build_object('d', released) from files order by id");

  // ->> of an array member.
  for (const char* e :
       {"to_jsonb(tags)->>1", "json_build_object('t', tags)->'t'->>0", "doc->'tags'->>1",
        "json_build_array(size, hdr)->>1", "jsonb_agg(hdr)->>0", "json_agg(tags)->0->>1",
        "('[1,\"a\",true,null]'::jsonb)->>2", "'[{\"a\":true}]'::jsonb->0->>'a'"}) {
    // Grouping by file id makes each group a single file, so the aggregates see one row. The
    // documents of f1 and f2 were replaced further up and have no tags left; f4 still gives x as
    // its second tag.
    add("->> of an array member",
        fmt::format("select f.id, {} from files f left join docs d on d.id = f.id group by f.id, "
                    "d.doc order by f.id",
                    e));
  }

  // Aggregates over ordered rows.
  for (const char* agg :
       {"json_agg(id order by size desc, id)", "json_agg(id order by size, id)",
        "json_agg(id order by size nulls first, id)",
        "json_agg(id order by size desc nulls last, id)",
        "jsonb_agg(json_build_object('id', id, 'big', size > 100) order by id desc)",
        "json_agg(hdr order by id desc)", "json_agg(tags order by id)",
        "array_agg(id order by created_at desc)", "array_agg(title order by title)",
        "array_agg(id order by created_at desc) filter (where kind = 'movie')",
        "json_agg(id order by id) filter (where hdr)",
        "percentile_cont(0.5) within group (order by size desc)",
        "percentile_cont(0.9) within group (order by size)",
        "percentile_cont(0.9) within group (order by size desc)",
        "percentile_cont(0.25) within group (order by score) filter (where kind = 'movie')",
        "percentile_cont(0) within group (order by score desc nulls last)"}) {
    // The direction changes the interpolation. With 0.9 over five sizes the position is 0.9 * 4 =
    // 3.6: ascending it lies between 300 and 300, descending between 80 and 5, which gives 80 -
    // 0.6 * 75 = 35.
    add("ordered aggregate", fmt::format("select {} from files", agg));
    // Grouping by library adds groups with little to aggregate: library d has no size at all, so
    // its percentiles by size are NULL.
    add("ordered aggregate, grouped",
        fmt::format("select library, {} from files group by library order by library", agg));
  }
  // The month is grouped by date_trunc but shown through to_char, so the select list must be seen
  // to depend on the grouping expression. Several ordered aggregates with different orders share
  // one group.
  add("ordered aggregate, report per library and month",
      "select library, to_char(date_trunc('month', created_at), 'YYYY-MM') as month, "
      "sum(score) as hours, json_agg(id order by created_at desc) as ids, "
      "array_agg(kind order by id) as kinds, percentile_cont(0.5) within group (order by score "
      "desc) as middle from files group by library, date_trunc('month', created_at) order by 1, "
      "2");
  add("ordered aggregate, report per library and month",
      "select l.name, extract(month from f.created_at)::int as month, count(*)::int, "
      "percentile_cont(0.75) within group (order by f.score) from libs l join files f on "
      "f.library = l.name group by l.name, extract(month from f.created_at) order by 1, 2");
  // The subquery reads the outer row's library, which is allowed because it is the grouping
  // column.
  add("ordered aggregate, in a subquery",
      "select library, (select json_agg(id order by id desc) from files g where g.library = "
      "f.library) from files f group by library order by library");
  // The fraction has to lie between 0 and 1, and 1.5 must fail on SQLite with the SQLSTATE that
  // PostgreSQL reports.
  add("ordered aggregate, error class",
      "select percentile_cont(1.5) within group (order by size) from files", {}, Want::kErrorClass);

  // LIKE whose pattern ends with the escape character.
  // PostgreSQL refuses such a pattern when its matcher reaches the escape character with text
  // left over (or right after a "%"), and answers the other rows.
  for (const char* w : {"title like 'Fifty\\'", "title ilike 'fifty\\'", "title like $1",
                        "title not like 'a\\_b%\\'", "title like '%\\'", "title like '%_\\'"}) {
    std::string where = w;
    // With 'Fifty\' the matcher uses up the first five letters of f1 and then stands at the
    // backslash with text left, which makes the whole statement fail.
    add("like ending with the escape character",
        fmt::format("select id from files where {} order by id", where),
        where.find("$1") != std::string::npos ? std::vector<db::Value>{"%x\\"}
                                              : std::vector<db::Value>{},
        Want::kErrorClass);
  }
  for (const char* w :
       {"title like 'x\\'", "'a' like 'a\\'", "'a\\' like 'a\\\\'", "title like 'F_x\\'"}) {
    // These answer without an error. No title starts with x, so the first pattern fails at its
    // first letter; 'a' is used up before the backslash is reached; 'a\\' is an escaped backslash
    // and simply matches; and F_x fails at the third letter of Fifty.
    add("like ending with the escape character, not reached",
        fmt::format("select id, {} from files order by id", w));
  }

  // ILIKE inside a join condition.
  for (const char* join : {"join", "inner join", "cross join", "left join", "left outer join",
                           "right join", "natural join"}) {
    // Cross and natural joins take no ON clause, so none is written for them.
    bool cond = std::string(join) != "cross join" && std::string(join) != "natural join";
    // The condition under test is the one of the first join; the second join that follows it
    // varies, so that the end of that condition has to be found before each join spelling.
    add("ilike in a join condition",
        fmt::format("select f.id, l.name, m.name from files f join libs l on l.name ilike "
                    "f.library {} libs m {} order by 1, 2, 3",
                    join, cond ? "on m.name ilike l.name" : ""));
  }
  // The pattern is built from the joined table's column and both sides are wrapped in upper.
  add("ilike in a join condition",
      "select f.id, l.name from files f join libs l on upper(f.title) ilike upper(l.name) || '%' "
      "order by 1, 2");

  // A time shifted by AT TIME ZONE twice: a point in time becomes a wall-clock time and back.
  for (const char* e :
       {"created_at at time zone 'UTC' at time zone 'Europe/Paris'",
        "(created_at at time zone 'UTC') at time zone 'Europe/Paris'",
        "(created_at at time zone 'Europe/Paris') at time zone 'America/New_York'",
        "((created_at at time zone 'Asia/Tokyo')) at time zone 'Asia/Tokyo'",
        "date_trunc('month', created_at at time zone 'Europe/Paris') at time zone 'Europe/Paris'",
        "date_trunc('day', created_at at time zone 'America/New_York') at time zone "
        "'America/New_York'",
        "created_at at time zone 'Europe/Paris' at time zone 'America/New_York' at time zone "
        "'Asia/Tokyo'",
        "created_at at time zone 'Europe/Paris'",
        "created_at::timestamp at time zone 'Europe/Paris'",
        "'2024-03-01 12:00:00'::timestamp at time zone 'UTC' at time zone 'Europe/Paris'",
        "'2024-03-01 12:00:00'::timestamp at time zone 'Europe/Paris'",
        "'2024-03-01 12:00:00'::timestamptz at time zone 'Europe/Paris'"}) {
    // The parentheses make ::text apply to the whole expression and not to the last zone name.
    // Exact text also tells the types apart, because a point in time ends in +00 and a wall-clock
    // time has no offset. For f3, 12:00 read as Paris time is 11:00+00.
    text("at time zone twice", fmt::format("select id, ({})::text from files order by id", e));
    // Inside JSON the two kinds of time are written differently as well, so the result type has to
    // be known there too.
    add("at time zone twice",
        fmt::format("select id, json_build_object('t', {}) from files order by id", e));
  }
  add("at time zone twice",
      "select id, extract(epoch from created_at at time zone $1 at time zone $2)::bigint from "
      "files order by id",
      {"Europe/Paris", "America/New_York"});

  // The class of an unknown time zone.
  add("unknown time zone", "select now() at time zone 'Mars/Olympus'", {}, Want::kErrorClass);
  // The zone is known only when the argument is bound, so the error has to arise while the
  // statement runs and still carry PostgreSQL's SQLSTATE.
  add("unknown time zone", "select id, created_at at time zone $1 from files", {"Nowhere"},
      Want::kErrorClass);
  // The same failure when the bad zone is the outer of two and sits inside a comparison.
  add("unknown time zone",
      "select id from files where (created_at at time zone 'UTC') at time zone 'Nowhere/City' > "
      "now()",
      {}, Want::kErrorClass);

  // ARRAY[...] inside another.
  text("nested array constructor", "select array[array[1, 2], array[3, 4]]::text");
  // The quote in b"c has to be escaped once in the nested literal, at the level of the inner
  // array.
  text("nested array constructor", "select array[array['a', 'b\"c'], array['d', 'e']]::text");
  // Sizes of f4 and f7 are NULL, so the inner array has to spell NULL without quotes.
  text("nested array constructor", "select id, array[array[size, 0]]::text from files order by id");
  add("nested array constructor", "select array[array[1, 2], array[3, 4]]");

  // JSON and array values reached through an expression or a derived table's column are
  // embedded by their declared type too.
  for (const char* from :
       {"(select id, info as i, words as w from notes) s",
        "(select id, info i, words w from notes) as s",
        "(select n.id, n.info as i, n.words as w from notes n where n.secs >= 0) s",
        "(select * from (select id, info as i, words as w from notes) t) s",
        "(select id, coalesce(info, '{}') as i, coalesce(words, '{}') as w from notes) s"}) {
    // Without the declared type, an info or words value coming out of a derived table would be
    // embedded as a quoted string. The shapes cover aliases with and without AS, qualified
    // columns, a second level of nesting and coalesce.
    add("json values of a derived table",
        fmt::format("select s.id, json_build_object('i', s.i, 'w', s.w) from {} order by 1", from));
    // One column is qualified and the other bare; both have to lead back to the same subquery.
    add("json values of a derived table",
        fmt::format("select s.id, to_jsonb(s.w), to_jsonb(i) from {} order by 1", from));
    add("json values of a derived table",
        fmt::format("select json_agg(w order by id), json_agg(s.i order by id) from {}", from));
  }
  for (const char* with :
       {"with s as (select id, info as i, words as w from notes)",
        "with s (id, i, w) as (select id, info, words from notes)",
        "with t as (select 1), s as materialized (select id, info as i, words w from notes)"}) {
    // The three spellings take column names from aliases, from a list after the query's name, and
    // from a second query marked as materialized.
    add("json values of a with query",
        fmt::format("{} select id, json_build_object('i', i, 'w', s.w) from s order by 1", with));
    // max(id) is plain text next to the typed columns and has to become a JSON string.
    add("json values of a with query",
        fmt::format("{} select json_agg(w order by id), to_jsonb(max(id)) from s", with));
  }
  for (const char* v :
       {"coalesce(info, '{}')", "coalesce(words, '{}')", "(info)", "((n.words))", "\"info\"",
        "n.\"words\"", "nullif(words, '{}')", "case when secs > 100 then info end",
        "case when secs > 100 then words else '{z}' end",
        "case when secs > 100 then case when secs > 5000 then words end end"}) {
    // The type has to be carried through coalesce, nullif, parentheses, quoted names and nested
    // CASE. A CASE without ELSE gives NULL for the other rows, and the literal '{z}' takes the
    // array type of the branch beside it.
    add("json values of expressions over typed columns",
        fmt::format("select id, json_build_object('v', {}) from notes n order by id", v));
    add("json values of expressions over typed columns",
        fmt::format("select json_agg({} order by id) from notes n", v));
    // As with files above, coalesce evens out how the two engines treat to_jsonb of NULL.
    add("json values of expressions over typed columns",
        fmt::format("select id, coalesce(to_jsonb({}), 'null') from notes n order by id", v));
  }

  // A cast to an array type inside JSON: the elements by the type's own kind.
  for (const char* v :
       {"'{1,25}'::int[]", "'{1.5,2}'::float8[]", "'{x,2024}'::text[]", "words::varchar[]",
        "'{1,2}'::bigint[]", "array['a', '1']::text[]", "'{t,f}'::text[]"}) {
    // The element type decides, not the look of the element: 2024 and t in a text[] stay strings,
    // while 1 and 25 in an int[] become numbers. The words of n5 add 2024 and 1e3 from a stored
    // column.
    add("json values of array casts",
        fmt::format("select id, json_build_object('v', {}), to_jsonb({}) from notes order by id", v,
                    v));
  }

  // ->> of a member that is an object or an array gives jsonb's text of it.
  for (const char* e :
       {"info->>'streams'", "info->>'format'", "info->'format'->>'bb'", "info->'streams'->>0",
        "n.info -> 'streams' ->> 1", "info->'format'->'bb'->>'a'", "to_jsonb(words)->>0",
        "jsonb_build_object('w', words, 'i', info)->>'i'", "info::text",
        "info->'format'->>'bit_rate'", "info->'format'->>'tiny'"}) {
    // jsonb writes a blank after each colon and comma and sorts shorter keys first, so the format
    // of n2 reads {"a": "x", "bb": {"a": [true, null]}}. Numbers are numeric: 1.50 keeps its zero
    // and 1E-7 becomes 0.0000001.
    raw("->> of an object or array member",
        fmt::format("select id, {} from notes n order by id", e));
  }
  // Compares the extracted text in the condition itself, so a row comes back only if the spacing
  // is exactly jsonb's; n4 is that row.
  raw("->> of an object or array member",
      "select id from notes where info->>'streams' = '[{\"kind\": \"subtitle\"}]' order by id");

  // A cast to real rounds to single precision; arithmetic with other types goes on in double
  // precision from the rounded value; a real item reads as PostgreSQL's text of it.
  for (const char* e : {"1.1::real * 3",
                        "'1.1'::real * 3",
                        "1.1::float4 * 3",
                        "(1.1::real * 3)::text",
                        "1.1::real::text",
                        "1234567::real::text",
                        "0.00001::real::text",
                        "1.1::real",
                        "1.1::real as r",
                        "secs::real * 1.1",
                        "secs::real / 7",
                        "(secs / 7.0)::real::text",
                        "'  2.5 '::real + 1",
                        "' NaN'::real::text",
                        "'-inf'::real::text",
                        "1.1::real + 1.1",
                        "1.1::real * 3::real",
                        "1.1::real * 3::real * secs::real",
                        "(1.1::real * 3::real)::text",
                        "0.1::real + 0.2::real",
                        "0.1::real + 0.2::real as s",
                        "secs::real / 7::real",
                        "1 + 0.1::real * 0.2::real",
                        "0.1::real + 0.2::real * 3",
                        "2 * 0.1::real + 0.2::real",
                        "(0.1::real + 0.2::real) * 1.1::real",
                        "0.1::real - 0.2::real - 0.3::real"}) {
    // 1.1 in single precision is about 1.1000000238, so multiplying by the integer 3 gives about
    // 3.3000000715 and not 3.3. When both operands are real the result is rounded to single
    // precision again, at each step of a longer chain. The text operands also cover blanks, NaN
    // and infinity.
    text("real", fmt::format("select id, {} from notes order by id", e));
  }
  add("real of text that is no number", "select 'abc'::real from notes", {}, Want::kError);
  // The largest real is about 3.4e38, so 1e39 does not fit, although a double would hold it.
  add("real out of range", "select '1e39'::real from notes", {}, Want::kErrorClass);

  // ILIKE in a join condition: patterns beyond ASCII and with wildcards taken from the joined
  // table, whatever shape the operand has and whichever spelling the operator has.
  for (const char* on :
       {"f.title ilike n.label", "f.title not ilike n.label", "f.title ~~* n.label",
        "f.title !~~* n.label", "f.title ~~ n.label", "f.title !~~ n.label",
        "(f.title ilike n.label)", "f.title ilike n.label || '%'",
        "upper(f.title) ilike '%' || n.label", "f.title ilike n.label and n.label not ilike 'a%'",
        "f.title ilike case when n.label ilike '%\\%%' then n.label else 'x%' end",
        "f.title ilike (case when n.label like 'a%' then n.label else 'é%' end)",
        "substr(f.title, 1, 1) ilike substr(n.label, 1, 1)",
        "f.title ilike n.label or f.title like n.label"}) {
    for (const char* join : {"join", "left join"}) {
      // Operators such as ~~* and !~~ are the symbols behind ILIKE and NOT LIKE and must be
      // treated the same. With the left join, files that match no label appear with a NULL note
      // id, which also has to sort last.
      add("ilike in a join condition, patterns from the other side",
          fmt::format("select f.id, n.id from files f {} notes n on {} order by 1, 2", join, on));
    }
  }
  // The sides are swapped, so titles act as the patterns; the percent sign in Fifty 50% Off is
  // then a wildcard.
  add("ilike in a join condition, patterns from the other side",
      "select f.id, n.id from files f left join notes n on n.label ilike f.title order by 1, 2");
  // The cross join gives each pair of file and note, and the match stands in the select list,
  // where inside JSON it must be a boolean.
  add("ilike in a join condition, patterns from the other side",
      "select f.id, n.id, json_build_object('m', f.title ilike n.label), f.title ~~* n.label "
      "from files f cross join notes n order by 1, 2");
  add("ilike in a join condition, patterns from the other side",
      "select n.id, count(*) filter (where f.title ilike n.label) from notes n cross join files "
      "f group by n.id order by 1");
  return c;
}

// PostgreSQL side: the text of each value, booleans as 1 and 0, NULL as "<null>".
std::string PgParam(const db::Value& v) {
  // The empty text is only a filler: Pg passes a null pointer for a NULL argument and does not
  // look at this string.
  if (v.IsNull()) return "";
  // The element type is left to the cast or column in the statement, since the literal carries
  // none.
  if (auto* a = std::get_if<db::Array>(&v.v)) return ArrayLiteral(*a).value();
  return ToText(v).value();
}

using Table = std::vector<std::vector<std::string>>;

// JSON numbers as doubles: 0 and 0.0 are one JSON value.
void NumbersAsDoubles(nlohmann::json& j) {
  // Works in place and goes down through objects and arrays. Strings and booleans are left alone,
  // so "1", 1 and true remain three different values.
  if (j.is_number()) {
    j = j.get<double>();
  } else if (j.is_structured()) {
    for (auto& e : j) NumbersAsDoubles(e);
  }
}

std::string Normal(std::string s) {
  // JSON compares by value: spacing and key order differ between json and jsonb.
  if (!s.empty() && (s[0] == '{' || s[0] == '[')) {
    auto j = nlohmann::json::parse(s, nullptr, false);
    // The text of an empty array, {}, is also an empty JSON object and is caught here, in the same
    // way for both engines.
    if (!j.is_discarded() && (j.is_object() || j.is_array())) {
      NumbersAsDoubles(j);
      // nlohmann keeps object keys sorted, so dump gives one spelling for any key order:
      // {"b":1,"a":2} becomes json:{"a":2.0,"b":1.0}.
      return "json:" + j.dump();
    }
  }
  if (!s.empty() && s[0] == '{') {
    // Reached by text in braces that is no JSON, such as {a,NULL}, which becomes [a|<null>|].
    // Quoting that does not change an element disappears this way.
    if (auto parsed = ParseArrayLiteral(s)) {
      std::string out = "[";
      for (auto& e : *parsed) out += (e.kind == ArrayElem::Kind::kNull ? "<null>" : e.text) + "|";
      return out + "]";
    }
  }
  return s;
}

bool SameCell(const std::string& a, const std::string& b) {
  // Equal texts are settled first, which also covers NaN, since NaN would fail the comparison
  // below.
  if (a == b) return true;
  char* ea;
  char* eb;
  double x = std::strtod(a.c_str(), &ea), y = std::strtod(b.c_str(), &eb);
  // Both texts must be numbers to their very end: a date such as 2024-03-01 stops strtod at the
  // first hyphen and is compared as text. The empty check is needed because strtod on an empty
  // text also ends at the terminator and would read it as 0.
  if (!a.empty() && !b.empty() && *ea == '\0' && *eb == '\0') {
    // The tolerance is relative for large numbers and absolute below 1: 2.8666666666666667 and
    // 2.866666666666667 agree, 115 and 115.001 do not.
    return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x));
  }
  return false;
}

// Holds both engines for a test: db_ from the base class and a PostgreSQL connection with a schema
// of its own. SetUp fills both with the same rows through the same statements, and Pg and Lite
// then return results as tables of text in one common form.
class DifferentialTest : public testing::DbTest {
 protected:
  void SetUp() override {
    const char* url = std::getenv("KAVRIN_TEST_PG_URL");
    // The skip leaves SetUp here, before the base class is set up and before a connection exists.
    // GoogleTest still calls TearDown, which is why that method tests pg_.
    if (!url || !*url) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
    DbTest::SetUp();
    // libpq returns a connection object even when connecting fails; it is kept in pg_ so that
    // TearDown can release it.
    pg_ = PQconnectdb(url);
    ASSERT_EQ(PQstatus(pg_), CONNECTION_OK) << PQerrorMessage(pg_);
    PQsetNoticeProcessor(
        pg_, [](void*, const char*) {}, nullptr);
    std::random_device rd;
    // A random name keeps runs that share a server out of each other's tables.
    schema_ = "pgsqlite_diff_" + std::to_string(rd()) + std::to_string(rd());
    PgExec("create schema " + schema_);
    // The statements name their tables without a schema, so this has to come before the tables are
    // created and holds for this connection only.
    PgExec("set search_path to " + schema_);
    // Fixes the text of times and the day on which a time falls, both of which PostgreSQL takes
    // from the session's zone.
    PgExec("set timezone to 'UTC'");
    // PQexec accepts several statements in one string; PQexecParams, used by Pg, takes just one.
    PgExec(kPgSchema);
    auto ctx = base::Context::Background();
    ASSERT_TRUE(db_->Exec(ctx, kLiteSchema));
    for (const char* lib : {"a", "b", "c", "d"}) {
      PgExec(fmt::format("insert into libs values ('{}')", lib));
      ASSERT_TRUE(db_->Exec(ctx, "insert into libs values ($1)", std::vector<db::Value>{lib}));
    }
    const char* insert =
        "insert into files values ($1, $2, $3, $4, $5, $6, $7::text[], $8::jsonb, $9::uuid, $10, "
        "null, null)";
    // hdr and released are inserted as NULL and filled by the updates at the end of SetUp, so
    // those must run after this loop.
    for (const Seed& s : kSeeds) {
      std::vector<db::Value> args = {s.id,
                                     s.library,
                                     s.kind,
                                     s.title,
                                     s.size ? db::Value(*s.size) : db::Value(),
                                     s.created_at ? db::Value(At(s.created_at)) : db::Value(),
                                     s.tags,
                                     db::Json{s.probe},
                                     s.uid,
                                     s.score ? db::Value(*s.score) : db::Value()};
      // An insert yields an empty table, which still counts as a result; only a failure gives an
      // empty optional.
      ASSERT_TRUE(Pg(insert, args));
      auto r = db_->Exec(ctx, insert, args);
      ASSERT_TRUE(r) << r.error().Message();
    }
    const char* note = "insert into notes values ($1, $2, $3::jsonb, $4::text[], $5)";
    for (const Note& n : kNotes) {
      std::vector<db::Value> args = {n.id, n.label, db::Json{n.info}, n.words, n.secs};
      ASSERT_TRUE(Pg(note, args));
      auto r = db_->Exec(ctx, note, args);
      ASSERT_TRUE(r) << r.error().Message();
    }
    // Derives the last columns from rows already present, with the same SQL on both engines. f6
    // has no created_at and so gets no release date. n5 receives words that look like numbers, for
    // the checks on array elements in JSON.
    for (const char* set : {"update files set hdr = (probe->>'hdr')::boolean",
                            "update notes set words = '{2024,hdr,\"x y\",1e3}' where id = 'n5'",
                            "update files set released = created_at::date"}) {
      PgExec(set);
      auto r = db_->Exec(ctx, set);
      ASSERT_TRUE(r) << r.error().Message();
    }
  }
  void TearDown() override {
    if (pg_) {
      // Has to run before the connection is closed; cascade removes the tables together with the
      // schema.
      PgExec("drop schema if exists " + schema_ + " cascade");
      PQfinish(pg_);
    }
    DbTest::TearDown();
  }

  void PgExec(const std::string& sql) {
    PGresult* r = PQexec(pg_, sql.c_str());
    // A failure is recorded without stopping the caller, and the result is released in either
    // case.
    EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
        << sql << ": " << PQerrorMessage(pg_);
    PQclear(r);
  }

  std::optional<Table> Pg(const std::string& sql, const std::vector<db::Value>& args,
                          std::string* err = nullptr, std::string* sqlstate = nullptr) {
    std::vector<std::string> texts;
    std::vector<const char*> params;
    for (auto& a : args) texts.push_back(PgParam(a));
    // A second loop, because the pointers go into the strings of texts: taken while the vector was
    // still growing, they would dangle once it moved its strings.
    for (size_t i = 0; i < args.size(); ++i) {
      params.push_back(args[i].IsNull() ? nullptr : texts[i].c_str());
    }
    // No parameter types are given, so the server infers them from casts and context, and the
    // final 0 asks for results as text.
    PGresult* r = PQexecParams(pg_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                               params.data(), nullptr, nullptr, 0);
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      // The field is absent for errors that libpq raises itself, such as a lost connection;
      // sqlstate then stays empty.
      if (const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE); code && sqlstate) {
        *sqlstate = code;
      }
      // Passing err means that the caller expects a failure or judges it itself; without it, a
      // failure fails the test here.
      if (err) {
        *err = PQerrorMessage(pg_);
      } else {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(pg_);
      }
      // Both exits have to release the result; the error code is copied into a string before this.
      PQclear(r);
      return std::nullopt;
    }
    Table t;
    for (int row = 0; row < PQntuples(r); ++row) {
      std::vector<std::string> cells;
      for (int c = 0; c < PQnfields(r); ++c) {
        if (PQgetisnull(r, row, c)) {
          // Set before Normal could see the cell, so NULL stays distinct from an empty text.
          cells.push_back("<null>");
          continue;
        }
        std::string v = PQgetvalue(r, row, c);
        // Turns PostgreSQL's t and f into the 1 and 0 that the SQLite side is compared with.
        if (PQftype(r, c) == 16) v = v == "t" ? "1" : "0";
        cells.push_back(raw_ ? v : Normal(v));
      }
      t.push_back(std::move(cells));
    }
    PQclear(r);
    return t;
  }

  std::optional<Table> Lite(const std::string& sql, const std::vector<db::Value>& args,
                            std::optional<base::Error>* err = nullptr) {
    auto r = db_->Query(base::Context::Background(), sql, args);
    // Hands the error to the caller when asked for; otherwise the branch below fails the test and
    // prints the rewritten SQL next to the original.
    if (!r && err) {
      *err = r.error();
      return std::nullopt;
    }
    if (!r) {
      ADD_FAILURE() << sql << "\n  as " << Named("test").Rewrite(sql) << "\n  "
                    << r.error().Message();
      return std::nullopt;
    }
    Table t;
    for (auto& row : r->rows) {
      std::vector<std::string> cells;
      for (size_t c = 0; c < row.size(); ++c) {
        // This column occurs only on the SQLite side; keeping it would make the rows wider than
        // PostgreSQL's and SameTable would reject them.
        if (r->columns[c].name == "pg_distinct_on") continue;
        std::string v = row[c].IsNull() ? "<null>" : ToText(row[c]).value_or("?");
        cells.push_back(raw_ || row[c].IsNull() ? v : Normal(v));
      }
      t.push_back(std::move(cells));
    }
    return t;
  }

  PGconn* pg_ = nullptr;
  std::string schema_;
  // Read by both Pg and Lite, so it must have the same value during the two calls of one
  // comparison.
  bool raw_ = false;  // cells as the engines give them, JSON not normalised
};

std::string Render(const Table& t) {
  std::string out;
  for (auto& row : t) {
    for (auto& c : row) out += c + " | ";
    out += "\n";
  }
  return out;
}

bool SameTable(const Table& a, const Table& b) {
  // Rows are compared by position, so a different order counts as a difference; statements that
  // return several rows need an order that both engines settle alike.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t c = 0; c < a[i].size(); ++c) {
      if (!SameCell(a[i][c], b[i][c])) return false;
    }
  }
  return true;
}

TEST_F(DifferentialTest, SameRowsOnBothEngines) {
  struct Tally {
    int statements = 0, same = 0, refused = 0, failed = 0, known = 0;
  };
  // Sorted by name, which also fixes the order of the printed table; statements added under one
  // form in different places are counted together.
  std::map<std::string, Tally> forms;
  for (const Stmt& s : Corpus()) {
    Tally& t = forms[s.form];
    ++t.statements;
    std::string pg_err;
    std::optional<base::Error> lite_err;
    if (s.want == Want::kRefused) {
      auto got = Lite(s.sql, s.args, &lite_err);
      // An error of another kind, such as a plain syntax error from SQLite, does not count as a
      // refusal.
      bool ok = !got && lite_err && base::Is(*lite_err, ErrUnsupported);
      EXPECT_TRUE(ok) << s.form << ": " << s.sql << "\n  is not refused"
                      << (lite_err ? ": " + lite_err->Message() : std::string());
      if (ok) {
        ++t.refused;
        // Every run gives the same sentence.
        std::optional<base::Error> again;
        (void)Lite(s.sql, s.args, &again);
        // The second run would show a message that depends on what the first run left behind.
        EXPECT_TRUE(again && again->Message() == lite_err->Message()) << s.sql;
      } else {
        ++t.failed;
      }
      continue;
    }
    if (s.want == Want::kErrorClass) {
      std::string pg_state;
      auto want = Pg(s.sql, s.args, &pg_err, &pg_state);
      auto got = Lite(s.sql, s.args, &lite_err);
      // Null when the error holds no EngineError; the pointer refers to lite_err, which has to
      // outlive it.
      const EngineError* engine = lite_err ? base::As<EngineError>(*lite_err) : nullptr;
      // The state must not be empty: without that test, a failure with no code on either side
      // would pass as agreement.
      bool ok = !want && !got && !pg_state.empty() && engine && engine->sqlstate == pg_state;
      EXPECT_TRUE(ok) << s.form << ": " << s.sql << "\n  must fail on both engines with SQLSTATE "
                      << pg_state << "; SQLite: "
                      << (lite_err ? lite_err->Message() + " (" +
                                         (engine ? engine->sqlstate : std::string()) + ")"
                                   : std::string("no error"));
      ok ? ++t.same : ++t.failed;
      continue;
    }
    if (s.want == Want::kError) {
      auto want = Pg(s.sql, s.args, &pg_err);
      auto got = Lite(s.sql, s.args, &lite_err);
      // Any error will do on either side; codes and messages are not compared.
      bool ok = !want && !got;
      EXPECT_TRUE(ok) << s.form << ": " << s.sql << "\n  must fail on both engines";
      ok ? ++t.same : ++t.failed;
      continue;
    }
    // Set for this pair of calls and cleared right after them, so the next statement is normalised
    // again.
    raw_ = s.want == Want::kRawText;
    auto want = Pg(s.sql, s.args);
    // Only a known difference hands over an error slot, so for the other kinds a failure on SQLite
    // is reported inside Lite.
    auto got = Lite(s.sql, s.args, s.want == Want::kKnown ? &lite_err : nullptr);
    raw_ = false;
    if (!want || !got) {
      if (s.want == Want::kKnown) ++t.known;
      if (s.want != Want::kKnown) ++t.failed;
      continue;
    }
    // Two empty results would agree without showing anything, so a condition that matches no row
    // counts as a mistake in the corpus.
    EXPECT_FALSE(want->empty()) << "every statement of the corpus returns rows: " << s.sql;
    // Cells are compared exactly when the text matters. For kSameText they have still been through
    // Normal, so JSON spacing is ignored there; for kRawText it is not.
    bool same = s.want == Want::kSameText || s.want == Want::kRawText ? *want == *got
                                                                      : SameTable(*want, *got);
    if (s.want == Want::kKnown) {
      // A known difference that has gone away is counted as the same, and either outcome leaves
      // the test passing.
      same ? ++t.same : ++t.known;
      continue;
    }
    same ? ++t.same : ++t.failed;
    EXPECT_TRUE(same) << s.form << ": " << s.sql << "\n  as " << Named("test").Rewrite(s.sql)
                      << "\npostgres:\n"
                      << Render(*want) << "sqlite:\n"
                      << Render(*got);
  }
  std::string table = fmt::format("{:<34} {:>5} {:>5} {:>7} {:>6}  status\n", "form", "stmts",
                                  "same", "refused", "differ");
  int total = 0;
  for (const auto& [form, t] : forms) {
    total += t.statements;
    // One status per form, the worst first: a single failed statement marks the form as DIFFERS,
    // even if its other statements agree or are refused.
    table += fmt::format("{:<34} {:>5} {:>5} {:>7} {:>6}  {}\n", form, t.statements, t.same,
                         t.refused, t.failed,
                         t.failed    ? "DIFFERS"
                         : t.known   ? "differs (known)"
                         : t.refused ? "refused"
                                     : "same");
  }
  table += fmt::format("{} statements\n", total);
  // Printed whether or not the test passes, so the table also shows how much of the corpus is
  // refused.
  std::cout << table;
}

}  // namespace
}  // namespace kavrin::pgsqlite
