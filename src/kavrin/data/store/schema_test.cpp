/*
 * Checks that the SQLite and PostgreSQL migration sets build equivalent databases. The
 * parameterised tests query an already migrated database for its version, first profile and
 * constraints. The last test migrates a fresh database per engine, has an engine-specific reader
 * turn each catalogue into a Schema, and compares the two. Both readers reduce types, nullability
 * and index names to one vocabulary, so a change in one reader usually needs its counterpart in
 * the other.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "database/pgsqlite/pgsqlite.h"
#include "kavrin/data/store/rewrites.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class SchemaTest : public testing::EngineTest {};

// A database moves between the engines only at one schema version: both sets end at the same one.
TEST(MigrationSetsTest, BothEnginesEndAtOneVersion) {
  // back() on an empty list is undefined, so emptiness is checked fatally first. Only the last
  // versions have to match; the number of steps leading there may differ.
  ASSERT_FALSE(Migrations().sqlite.empty());
  ASSERT_FALSE(Migrations().postgres.empty());
  EXPECT_EQ(Migrations().sqlite.back().version, Migrations().postgres.back().version);
}

// Reads schema_migrations before it calls Migrate itself, so the fixture must have migrated the
// database already.
TEST_P(SchemaTest, MigratesToNewestVersionWithOneAdminProfile) {
  int64_t version = 0;
  // Starts at the failing value, so only a false scanned from the row satisfies the check below.
  bool dirty = true;
  auto st = GetPool()
                .QueryRow(Ctx(), "select version, dirty from schema_migrations")
                ->Scan({&version, &dirty});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(version, (Sqlite() ? Migrations().sqlite : Migrations().postgres).back().version);
  EXPECT_FALSE(dirty);
  // A second run over an up-to-date database must succeed. The profile is read after it, so the
  // row also has to survive the rerun.
  auto again = db::Migrate(Ctx(), Database().Address(), Migrations());
  ASSERT_TRUE(again) << again.error().Message();

  std::string name, role, id;
  // In the 36-character text form, index 14 holds the version digit and index 19 the variant
  // digit, which is 8, 9, a or b.
  st = GetPool()
           .QueryRow(Ctx(), "select name, role, id::text from users")
           ->Scan({&name, &role, &id});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(name, "Home");
  EXPECT_EQ(role, "admin");
  // Generated ids are lower-case version-4 UUIDs on both engines.
  EXPECT_TRUE(id.size() == 36 && id[14] == '4' && std::string("89ab").find(id[19]) != id.npos &&
              std::none_of(id.begin(), id.end(), ::isupper))
      << id;
}

// The statements build on rows left by earlier ones, so each set-up step is a fatal assertion.
TEST_P(SchemaTest, ConstraintsHoldOnBothEngines) {
  auto exec = [&](const char* sql) { return GetPool().Exec(Ctx(), sql); };
  ASSERT_TRUE(
      exec("insert into media_files (file_key, library_id, library_name, path) values "
           "('L:a', 'L', 'Films', 'Films/a')"));
  // Repeats the file_key under another path, so it is the key that clashes. Both engines must
  // report it as SQLSTATE 23505, unique violation.
  auto dup = exec(
      "insert into media_files (file_key, library_id, library_name, path) values "
      "('L:a', 'L', 'Films', 'Films/a2')");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(db::HasCode(dup.error(), "23505")) << dup.error().Message();
  // A role outside the permitted set must be refused as SQLSTATE 23514, check violation.
  auto role = exec("insert into users (name, role) values ('x', 'boss')");
  ASSERT_FALSE(role);
  EXPECT_TRUE(db::HasCode(role.error(), "23514")) << role.error().Message();
  // Deleting a show clears the files' references and removes its seasons and episodes.
  ASSERT_TRUE(
      exec("insert into shows (id, title, sort_title) values "
           "('11111111-1111-4111-8111-111111111111', 'S', 's')"));
  // Parents go in first: the season names the show's id, and the episode below names both.
  ASSERT_TRUE(
      exec("insert into seasons (id, show_id, season_number) values "
           "('22222222-2222-4222-8222-222222222222', "
           "'11111111-1111-4111-8111-111111111111', 1)"));
  ASSERT_TRUE(
      exec("insert into episodes (id, show_id, season_id, season_number, "
           "episode_number, title) values ('33333333-3333-4333-8333-333333333333', "
           "'11111111-1111-4111-8111-111111111111', "
           "'22222222-2222-4222-8222-222222222222', 1, 1, 'E')"));
  // No where clause is needed: the duplicate insert was refused, so the file from the first insert
  // is the one to link.
  ASSERT_TRUE(
      exec("update media_files set show_id = '11111111-1111-4111-8111-111111111111', "
           "episode_id = '33333333-3333-4333-8333-333333333333'"));
  // Only the show is deleted directly. The file's episode reference must therefore clear as a
  // consequence of the episode being removed with its show.
  ASSERT_TRUE(exec("delete from shows"));
  // A count is never -1, so a zero below must have come from the query.
  int64_t episodes = -1, refs = -1;
  ASSERT_TRUE(GetPool().QueryRow(Ctx(), "select count(*) from episodes")->Scan({&episodes}));
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(),
                            "select count(*) from media_files where show_id is not null "
                            "or episode_id is not null")
                  ->Scan({&refs}));
  EXPECT_EQ(episodes, 0);
  EXPECT_EQ(refs, 0);
}

KAVRIN_STORE_ENGINES(SchemaTest);

// One column as both engines describe it.
struct Column {
  std::string name;
  std::string type;  // the SQLite declared type (PostgreSQL types mapped)
  bool nullable = true;
  bool operator==(const Column&) const = default;
};
struct Table {
  // In declaration order; the comparison goes by position, so reordered columns count as a
  // difference.
  std::vector<Column> columns;
  // In key order, so a key on (a, b) differs from one on (b, a).
  std::vector<std::string> primary_key;
  bool operator==(const Table&) const = default;
};
struct Schema {
  // Sorted by name, which lets the table lists of both engines be compared directly.
  std::map<std::string, Table> tables;
  std::set<std::string> indexes;  // named indexes (not those behind a constraint)
};

std::string Upper(std::string s) {
  // toupper is undefined for negative values other than EOF, hence the step through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The SQLite declared type that stands for a PostgreSQL column type.
std::string MapType(const std::string& pg) {
  // Several types fold into one: uuid and text both become TEXT, and the three integer widths
  // become INTEGER, so such differences are not seen by the comparison.
  static const std::map<std::string, std::string> kM = {{"uuid", "TEXT"},
                                                        {"text", "TEXT"},
                                                        {"ARRAY", "ARRAY"},
                                                        {"jsonb", "JSONB"},
                                                        {"timestamp with time zone", "TIMESTAMP"},
                                                        {"integer", "INTEGER"},
                                                        {"smallint", "INTEGER"},
                                                        {"bigint", "INTEGER"},
                                                        {"double precision", "REAL"},
                                                        {"numeric", "REAL"},
                                                        {"boolean", "BOOLEAN"},
                                                        {"bytea", "BLOB"},
                                                        {"date", "DATE"}};
  auto it = kM.find(pg);
  // An unmapped type keeps its name behind a question mark, for example inet gives "?inet". It
  // then matches no ordinary declared type, and the failure message shows which entry is needed.
  return it == kM.end() ? "?" + pg : it->second;
}

// Opens the database file itself, read-only, and so reads SQLite's own catalogue without going
// through the pool. The file must exist and be migrated.
Schema SQLiteSchema(const std::string& path) {
  Schema s;
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto query = [&](const std::string& sql, auto fn) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sqlite3_errmsg(conn);
    while (sqlite3_step(st) == SQLITE_ROW) fn(st);
    // sqlite3_close refuses to close a connection that still has unfinalized statements.
    sqlite3_finalize(st);
  };
  // Copies the text because SQLite's pointer is only good until the next step or finalize; an SQL
  // NULL becomes an empty string.
  auto text = [](sqlite3_stmt* st, int i) {
    auto p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  };
  std::vector<std::string> names;
  // The title and name indexes of the search box are each engine's own (full-text tables and
  // their key rows here, trigram indexes there), so they are left out of the comparison.
  query(
      "select name from sqlite_master where type = 'table' and name not like 'sqlite_%' and "
      "name <> 'schema_migrations' and name not like 'title_search%' and name not like "
      "'people_search%'",
      [&](sqlite3_stmt* st) { names.push_back(text(st, 0)); });
  for (const std::string& t : names) {
    Table& table = s.tables[t];
    std::map<int, std::string> pk;
    // notnull is quoted because it is a keyword in SQLite.
    query("select name, type, \"notnull\", pk from pragma_table_info('" + t + "') order by cid",
          [&](sqlite3_stmt* st) {
            Column c{text(st, 0), Upper(text(st, 1)), true};
            int pkpos = sqlite3_column_int(st, 3);
            // SQLite can report a key column as nullable when it lacks an explicit not null, while
            // PostgreSQL makes key columns not null. Counting key columns as not nullable evens
            // that out.
            c.nullable = sqlite3_column_int(st, 2) == 0 && pkpos == 0;
            if (pkpos > 0) pk[pkpos] = c.name;
            table.columns.push_back(c);
          });
    for (auto& [_, n] : pk) table.primary_key.push_back(n);
  }
  // Indexes that SQLite makes for constraints are named sqlite_autoindex_..., so the name filter
  // drops them.
  query(
      "select name from sqlite_master where type = 'index' and name not like 'sqlite_%' and "
      "tbl_name <> 'schema_migrations'",
      [&](sqlite3_stmt* st) { s.indexes.insert(text(st, 0)); });
  sqlite3_close(conn);
  return s;
}

Schema PostgresSchema(db::Pool& pool) {
  Schema s;
  auto ctx = base::Context::Background();
  // Rows come in ordinal_position order to match the cid order of the SQLite reader. For an array,
  // data_type is just ARRAY, without the element type.
  auto rows = pool.Query(ctx,
                         "select table_name::text, column_name::text, data_type::text, "
                         "is_nullable::text from information_schema.columns where table_schema "
                         "= current_schema() and table_name <> 'schema_migrations' order by "
                         "table_name, ordinal_position");
  EXPECT_TRUE(rows);
  while ((*rows)->Next()) {
    std::string t, c, type, nullable;
    EXPECT_TRUE((*rows)->Scan({&t, &c, &type, &nullable}));
    s.tables[t].columns.push_back({c, MapType(type), nullable == "YES"});
  }
  rows = pool.Query(ctx,
                    "select tc.table_name::text, kcu.column_name::text from "
                    "information_schema.table_constraints tc join "
                    "information_schema.key_column_usage kcu on kcu.constraint_name = "
                    "tc.constraint_name and kcu.table_schema = tc.table_schema where "
                    "tc.constraint_type = 'PRIMARY KEY' and tc.table_schema = current_schema() "
                    "order by tc.table_name, kcu.ordinal_position");
  EXPECT_TRUE(rows);
  while ((*rows)->Next()) {
    std::string t, c;
    EXPECT_TRUE((*rows)->Scan({&t, &c}));
    // Without this check, operator[] would add a table that the column query left out, such as
    // schema_migrations.
    if (s.tables.count(t)) s.tables[t].primary_key.push_back(c);
  }
  // An index behind a constraint bears the constraint's name, so the not exists clause drops it,
  // as the sqlite_% filter does on the other side.
  rows = pool.Query(ctx,
                    "select indexname::text from pg_indexes i where schemaname = "
                    "current_schema() and tablename <> 'schema_migrations' and indexname not "
                    "like 'title_search%' and not exists "
                    "(select 1 from pg_constraint c where c.conname = i.indexname)");
  EXPECT_TRUE(rows);
  while ((*rows)->Next()) {
    std::string n;
    EXPECT_TRUE((*rows)->Scan({&n}));
    s.indexes.insert(n);
  }
  return s;
}

TEST(Schema, EnginesAgreeOnTablesColumnsKeysAndIndexes) {
  std::string skip;
  auto lite = db::TestDatabase::New(db::Engine::kSqlite, &skip);
  ASSERT_TRUE(lite) << skip;
  auto pg = db::TestDatabase::New(db::Engine::kPostgres, &skip);
  // A missing PostgreSQL skips the test, whereas a missing SQLite fails it above.
  if (!pg) GTEST_SKIP() << skip;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db::Migrate(ctx, lite->Address(), Migrations()));
  ASSERT_TRUE(db::Migrate(ctx, pg->Address(), Migrations()));

  Schema a = SQLiteSchema(lite->Dir() + "/test.db");
  Schema b = PostgresSchema(pg->GetPool());
  // Two equally empty catalogues would pass the comparisons below; the fixed count rules that out.
  // It has to be changed whenever a migration adds or drops a compared table.
  EXPECT_EQ(a.tables.size(), 62u);
  std::vector<std::string> ta, tb;
  for (auto& [n, _] : a.tables) ta.push_back(n);
  for (auto& [n, _] : b.tables) tb.push_back(n);
  // Fatal, because the loop looks tables up in b by name and operator[] would invent empty ones.
  ASSERT_EQ(ta, tb);
  for (auto& [name, table] : a.tables) {
    const Table& other = b.tables[name];
    // Fatal, because the loop below indexes both column lists with the same i.
    ASSERT_EQ(table.columns.size(), other.columns.size()) << name;
    for (size_t i = 0; i < table.columns.size(); ++i) {
      Column c = table.columns[i];
      Column d = other.columns[i];
      // MapType has already folded bigint into INTEGER, so a SQLite BIGINT facing it is matched by
      // renaming the other side: bigint, INTEGER, BIGINT. A real BOOLEAN pair passes unchanged.
      if (c.type == "BIGINT" || c.type == "BOOLEAN")
        d.type = d.type == "INTEGER" ? "BIGINT" : d.type;
      // Arrays are declared with their element type on SQLite (text[], int[]).
      if (c.type.ends_with("[]")) c.type = "ARRAY";
      // Columns added last on SQLite keep the lower-case names of their types.
      EXPECT_EQ(c, d) << name << "." << c.name << " " << c.type << "/" << d.type << " null "
                      << c.nullable << "/" << d.nullable;
    }
    EXPECT_EQ(table.primary_key, other.primary_key) << name;
  }
  std::vector<std::string> only_a, only_b;
  // set_difference needs sorted input, which std::set provides. Both directions are collected so
  // that one failure lists the strays of each engine.
  std::set_difference(a.indexes.begin(), a.indexes.end(), b.indexes.begin(), b.indexes.end(),
                      std::back_inserter(only_a));
  std::set_difference(b.indexes.begin(), b.indexes.end(), a.indexes.begin(), a.indexes.end(),
                      std::back_inserter(only_b));
  EXPECT_TRUE(only_a.empty() && only_b.empty())
      << "SQLite only: " << ::testing::PrintToString(only_a)
      << " PostgreSQL only: " << ::testing::PrintToString(only_b);
}

}  // namespace
}  // namespace kavrin::store
