// The catalogue's JSON and array columns answer as PostgreSQL's do on both engines, and an
// SQLite catalogue made before they had their types keeps its rows when it gains them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

// Runs a query that yields one row with one column and returns that column as text. Scanning into
// an optional keeps SQL null apart from an empty string: null comes back as "<null>", so an
// expectation of "" cannot pass by accident. A failed query is recorded as a test failure and also
// returns "<null>", and the calling test goes on.
std::string Text(db::Pool& pool, const std::string& sql, const db::Args& args = {}) {
  std::optional<std::string> v;
  auto st = pool.QueryRow(base::Context::Background(), sql, args)->Scan({&v});
  EXPECT_TRUE(st) << sql << ": " << st.error().Message();
  return v.value_or("<null>");
}

// A movie with two genres and a film file whose probe holds a boolean and an array.
void AddRows(db::Pool& pool) {
  // The second genre holds a space and double quotes, so it needs escaping both in an array
  // literal and in JSON. A column that is handled as plain text therefore shows up in the results
  // below.
  auto ctx = base::Context::Background();
  auto r = pool.Exec(ctx,
                     "insert into movies (id, tmdb_id, title, sort_title, genres) values "
                     "('11111111-1111-4111-8111-111111111111', 7, 'Alpha', 'alpha', $1)",
                     {std::vector<std::string>{"Drama", "Comedy \"dark\""}});
  ASSERT_TRUE(r) << r.error().Message();
  // The file points at the film by the fixed id above, so the film has to be inserted first. Keys
  // kind and retired_at are left to their defaults.
  r = pool.Exec(ctx,
                "insert into media_files (file_key, library_id, library_name, path, movie_id, "
                "probe) values ('L:a', 'L', 'Films', 'Films/a', "
                "'11111111-1111-4111-8111-111111111111', $1)",
                {db::Json{R"({"hdr":true,"streams":[{"codec":"h264"},{"codec":"aac"}]})"}});
  ASSERT_TRUE(r) << r.error().Message();
}

class ColumnTypesTest : public testing::EngineTest {};

TEST_P(ColumnTypesTest, JsonBuiltFromArrayAndJsonColumns) {
  AddRows(GetPool());
  struct Case {
    const char* sql;
    const char* want;  // JSON, compared as JSON
  };
  // The expected values tell real types from look-alikes: hdr must be the JSON boolean true rather
  // than 1 or "true", an aggregate of one array must be an array inside an array, and locked,
  // which AddRows does not set, must be [] rather than null.
  const Case cases[] = {
      {"select json_build_object('g', m.genres, 'hdr', f.probe->'hdr', 'p', f.probe->'streams') "
       "from movies m join media_files f on f.movie_id = m.id",
       R"({"g":["Drama","Comedy \"dark\""],"hdr":true,"p":[{"codec":"h264"},{"codec":"aac"}]})"},
      {"select json_agg(genres) from movies", R"([["Drama","Comedy \"dark\""]])"},
      {"select jsonb_build_object('locked', locked, 'probe', probe) from movies m join "
       "media_files f on f.movie_id = m.id",
       R"({"locked":[],"probe":{"hdr":true,"streams":[{"codec":"h264"},{"codec":"aac"}]}})"},
      {"select to_jsonb(genres) from movies", R"(["Drama","Comedy \"dark\""])"},
      {"select json_agg(probe order by path) from media_files",
       R"([{"hdr":true,"streams":[{"codec":"h264"},{"codec":"aac"}]}])"},
  };
  // With exceptions turned off, output that is not JSON parses to a discarded value. That fails
  // the comparison for its own case and lets the remaining cases run. Comparing parsed values also
  // makes key order and spacing irrelevant, which the engines may print differently.
  for (const Case& c : cases) {
    auto got = nlohmann::json::parse(Text(GetPool(), c.sql), nullptr, false);
    EXPECT_EQ(got, nlohmann::json::parse(c.want)) << c.sql;
  }
  // ->> of an array member gives its text.
  EXPECT_EQ(Text(GetPool(), "select to_jsonb(genres)->>1 from movies"), "Comedy \"dark\"");
  // Array positions count from 0, so 1 is the second stream, aac. The last ->> drops the JSON
  // quotes; -> would return "aac" with them.
  EXPECT_EQ(Text(GetPool(), "select probe->'streams'->1->>'codec' from media_files"), "aac");
  // A JSON boolean cast to text has to read true on both engines, not 1.
  EXPECT_EQ(Text(GetPool(), "select (probe->'hdr')::text from media_files"), "true");
  // The parameter lists streams before hdr and has a space before the second key, unlike the
  // stored text. It must still match, because jsonb equality compares content and not spelling.
  EXPECT_EQ(Text(GetPool(), "select count(*)::text from media_files where probe = $1::jsonb",
                 {db::Json{R"({"streams":[{"codec":"h264"},{"codec":"aac"}], "hdr": true})"}}),
            "1");
}

KAVRIN_STORE_ENGINES(ColumnTypesTest);

// The declared types of an SQLite catalogue's columns, by "table.column".
std::map<std::string, std::string> DeclaredTypes(const std::string& path) {
  std::map<std::string, std::string> out;
  sqlite3* conn = nullptr;
  // Opens the file directly with SQLite rather than through the pool, so what is read is the
  // schema as stored in the file. Read-only mode also means that a wrong path fails instead of
  // creating an empty database.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn,
                               "select m.name || '.' || p.name, p.type from sqlite_schema m, "
                               "pragma_table_info(m.name) p where m.type = 'table'",
                               -1, &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    // SQLite owns the text it returns and may release it at the next step, so both values are
    // copied into strings here.
    out[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
        reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
  }
  // The statement has to be finalised first: sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(st);
  sqlite3_close(conn);
  return out;
}

// An SQLite catalogue at the last version before the columns had their types, with rows.
std::unique_ptr<db::TestDatabase> OlderCatalogue() {
  std::string skip;
  auto tdb = db::TestDatabase::New(db::Engine::kSqlite, &skip);
  EXPECT_TRUE(tdb) << skip;
  // The expectation above only records the failure, since a fatal assertion cannot be used in a
  // function that returns a value. Callers must check for null.
  if (!tdb) return nullptr;
  db::MigrationSets before = Migrations();
  // Version 72 is the last one kept. The steps after it are left for the test to run, against a
  // catalogue that already has rows.
  std::erase_if(before.sqlite, [](const db::Migration& m) { return m.version > 72; });
  auto st = db::Migrate(base::Context::Background(), tdb->Address(), before);
  EXPECT_TRUE(st) << st.error().Message();
  // Rows go in after the shortened migration and before the full one, so the upgrade has existing
  // data to carry over.
  AddRows(tdb->GetPool());
  EXPECT_TRUE(tdb->GetPool().Exec(base::Context::Background(),
                                  "insert into settings (data) values ('{\"theme\":\"dark\"}')"));
  return tdb;
}

TEST(ColumnTypesUpgrade, OlderSQLiteCatalogueKeepsItsRowsAndGainsTheTypes) {
  auto tdb = OlderCatalogue();
  ASSERT_TRUE(tdb);
  auto ctx = base::Context::Background();
  db::Pool& pool = tdb->GetPool();
  // Before: the array is a text inside JSON.
  EXPECT_EQ(Text(pool, "select json_build_object('g', genres)::text from movies"),
            R"({"g":"{\"Drama\",\"Comedy \\\"dark\\\"\"}"})");

  // The pool stays open across the migration: its connections read the new types too.
  auto st = db::Migrate(ctx, tdb->Address(), Migrations());
  ASSERT_TRUE(st) << st.error().Message();
  // The same expression now yields a nested JSON array instead of one string that holds an array
  // literal.
  EXPECT_EQ(nlohmann::json::parse(Text(pool, "select json_build_object('g', genres) from movies")),
            nlohmann::json::parse(R"({"g":["Drama","Comedy \"dark\""]})"));

  auto types = DeclaredTypes(tdb->Dir() + "/test.db");
  // The last two entries are controls: ordinary text columns in changed tables must still be
  // declared as TEXT.
  for (const auto& [column, type] :
       std::vector<std::pair<std::string, std::string>>{{"movies.genres", "text[]"},
                                                        {"movies.locked", "text[]"},
                                                        {"media_files.probe", "jsonb"},
                                                        {"movie_features.recommendations", "int[]"},
                                                        {"settings.data", "jsonb"},
                                                        {"worker_samples.metrics", "jsonb"},
                                                        {"movies.title", "TEXT"},
                                                        {"media_files.path", "TEXT"}}) {
    // Indexing the map adds an empty string for a column that does not exist, so a lost column
    // appears as a mismatch under its name.
    EXPECT_EQ(types[column], type) << column;
  }
  // Read directly, the column still gives its array literal; only the JSON functions see it as an
  // array.
  EXPECT_EQ(Text(pool, "select genres from movies"), R"({"Drama","Comedy \"dark\""})");
  EXPECT_EQ(Text(pool, "select probe->'streams'->0->>'codec' from media_files"), "h264");
  EXPECT_EQ(Text(pool, "select data->>'theme' from settings"), "dark");
  // The link from the file to its film must survive as well as the two rows themselves.
  EXPECT_EQ(Text(pool, "select count(*)::text from media_files where movie_id is not null"), "1");
  EXPECT_EQ(Text(pool, "pragma integrity_check"), "ok");
  EXPECT_EQ(Text(pool, "select count(*)::text from pragma_foreign_key_check"), "0");
}

// A later step of the same run that changes one of those tables edits its new definition.
TEST(ColumnTypesUpgrade, LaterStepOfTheSameRunChangesTheNewDefinition) {
  auto tdb = OlderCatalogue();
  ASSERT_TRUE(tdb);
  db::MigrationSets after = Migrations();
  // One above the highest version places this step after all the real ones, and in the same run,
  // because the catalogue still stands at version 72.
  after.sqlite.push_back({after.sqlite.back().version + 1, "later change",
                          "alter table movies add column extra_note text;", ""});
  auto st = db::Migrate(base::Context::Background(), tdb->Address(), after);
  ASSERT_TRUE(st) << st.error().Message();
  auto types = DeclaredTypes(tdb->Dir() + "/test.db");
  // Both must hold together: the new type shows that the added step did not bring back the old
  // definition, and the extra column shows that the step took effect. The step spells the type in
  // lower case, while it is reported as TEXT.
  EXPECT_EQ(types["movies.genres"], "text[]");
  EXPECT_EQ(types["movies.extra_note"], "TEXT");
  EXPECT_EQ(Text(tdb->GetPool(), "pragma integrity_check"), "ok");
}

}  // namespace
}  // namespace kavrin::store
