// The coordinator schema on both engines: what a fresh database holds, the rules its keys and
// checks enforce, and a comparison of the two engines' catalogues.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "base/text.h"
#include "base/time.h"
#include "database/db/testing.h"
#include "salverin/api/db/db.h"

namespace salverin::api::db {
namespace {

namespace kdb = kavrin::db;
using kdb::Engine;

// The context is built on the first call and shared by both suites. It carries no deadline, so a
// slow migration is not cut off by it.
const base::Context& SchemaCtx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// These are the tables a migrated database must hold, without schema_migrations. The
// fresh-database test counts rows in each one on its own engine, and the catalogue test compares
// the whole set with what SQLite holds, so a migration that adds or drops a table must change this
// list too.
const std::vector<std::string> kTables = {
    "begun_groups",
    "certificates",
    "client_libraries",
    "client_workflows",
    "clients",
    "file_events",
    "file_health",
    "file_outputs",
    "files",
    "jobs",
    "join_keys",
    "libraries",
    "media_checks",
    "pki_authority",
    "run_recovery_events",
    "runs",
    "scan_file_marks",
    "scans",
    "session_placements",
    "session_readers",
    "step_attempts",
    "step_limits",
    "task_logs",
    "tasks",
    "trash_items",
    "worker_errors",
    "worker_path_mappings",
    "worker_release_assets",
    "worker_releases",
    "worker_unreachable_libraries",
    "worker_unreachable_output_roots",
    "workers",
    "workflows",
};

// A fresh, migrated coordinator database of the test's engine.
class SchemaTest : public testing::TestWithParam<Engine> {
 protected:
  // The pool is left closed when the test database is made, so that the coordinator's own Open and
  // Migrate are what the tests exercise.
  void SetUp() override {
    std::string skip;
    tdb_ = kdb::TestDatabase::New(GetParam(), &skip, /*open_pool=*/false);
    if (!tdb_) {
      // A missing Postgres address skips the test. A SQLite database that can't be made, or a
      // Postgres server that is configured but fails, is a failure, so a broken setup does not
      // pass as a skip.
      if (GetParam() == Engine::kPostgres && kdb::TestPostgresURL().empty()) GTEST_SKIP() << skip;
      FAIL() << skip;
    }
    auto db = Open(SchemaCtx(), tdb_->Address());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    // The database is stored in db_ before migrating, so TearDown closes its pool even when the
    // migration fails.
    auto st = Migrate(SchemaCtx(), db_);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // GoogleTest runs this after a skipped or failed SetUp as well, when db_ may still have no pool.
  void TearDown() override {
    if (db_.pool) db_.pool->Close();
  }
  kdb::Pool& P() { return *db_.pool; }
  // Runs the statement and gives the SQLSTATE it failed with ("" when it succeeded).
  std::string Code(const std::string& sql) {
    auto r = P().Exec(SchemaCtx(), sql);
    if (r) return "";
    // The tests expect the same five-character codes from both engines, so one table of cases
    // serves both. An error that carries no code comes back as text starting with "no code: ",
    // which can't be mistaken for the empty string of a success.
    const kdb::DatabaseError* e = kdb::AsDatabaseError(r.error());
    return e ? e->code : "no code: " + r.error().Message();
  }

  // Declared before db_ so that it is destroyed after it: the test database outlives the handle
  // opened on it.
  std::unique_ptr<kdb::TestDatabase> tdb_;
  Database db_;
};

TEST_P(SchemaTest, FreshDatabaseRecordsTheNewestVersionWithTheSeedClients) {
  int64_t rows = 0, version = 0;
  // Starts as true, the value the test rejects, so the check below depends on what the row really
  // holds.
  bool dirty = true;
  // The rows are counted separately because the next query reads a single row and would not notice
  // a second one.
  ASSERT_TRUE(P().QueryRow(SchemaCtx(), "SELECT count(*) FROM schema_migrations")->Scan({&rows}));
  ASSERT_TRUE(P().QueryRow(SchemaCtx(), "SELECT version, dirty FROM schema_migrations")
                  ->Scan({&version, &dirty}));
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(version, kSchemaVersion);
  EXPECT_FALSE(dirty);
  // Selecting from a table fails when it doesn't exist. The count itself is not looked at, since
  // the seed data is checked below.
  for (const std::string& t : kTables) {
    EXPECT_TRUE(P().Exec(SchemaCtx(), "SELECT count(*) FROM " + t)) << t;
  }

  // The defaulted comparison lets the whole result be checked against the expected rows at once,
  // so an extra, missing or reordered client fails just as a wrong field does.
  struct Client {
    std::string name, display_name, step_prefix, capability;
    bool builtin, paused, yields, encodes, counts_worker_errors;
    bool operator==(const Client&) const = default;
  };
  // The order by name makes the result comparable with the fixed list: "kavrin" comes before
  // "rules".
  auto rs =
      P().Query(SchemaCtx(),
                "SELECT name, display_name, step_prefix, capability, builtin, paused, yields, "
                "encodes, counts_worker_errors FROM clients ORDER BY name");
  ASSERT_TRUE(rs);
  std::vector<Client> got;
  while ((*rs)->Next()) {
    Client c;
    ASSERT_TRUE((*rs)->Scan({&c.name, &c.display_name, &c.step_prefix, &c.capability, &c.builtin,
                             &c.paused, &c.yields, &c.encodes, &c.counts_worker_errors}));
    got.push_back(c);
  }
  std::vector<Client> want = {
      {"kavrin", "Kavrin", "", "", false, false, false, false, false},
      {"rules", "Rules", "", "", true, false, true, true, true},
  };
  EXPECT_EQ(got, want);
  // The seed rows carry a creation time.
  base::Time created;
  ASSERT_TRUE(P().QueryRow(SchemaCtx(), "SELECT created_at FROM clients WHERE name = 'rules'")
                  ->Scan({&created}));
  // The absolute difference accepts a creation time on either side of this process's clock, which
  // matters when a database server keeps its own time. A zero or wrongly scaled time falls far
  // outside five minutes.
  EXPECT_LT(std::chrono::abs(base::Now() - created), std::chrono::minutes(5));
}

// Builds one valid chain of rows, parents first, then runs statements that must pass or fail with
// a given code. The statements share one database and build on each other, so their order is part
// of the test.
TEST_P(SchemaTest, KeysAndChecksAreEnforced) {
  // The quotes are part of the value, because it is pasted into the SQL text as a literal.
  const std::string now = "'2024-05-01T10:00:00Z'";
  ASSERT_EQ(Code("INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', "
                 "'Films', '/m', " +
                 now + ", " + now + ")"),
            "");
  ASSERT_EQ(Code("INSERT INTO scans (id, root, library_id, created_at, updated_at) VALUES ('S', "
                 "'/m', 'L', " +
                 now + ", " + now + ")"),
            "");
  // A template whose '{}' is replaced by the file's id. Everything else stays the same, so a
  // second insert with another id repeats the library and path and must break their uniqueness.
  const std::string file =
      "INSERT INTO files (id, scan_id, library_id, rel_path, size, mtime, created_at, "
      "first_seen_scan_id) VALUES ('{}', 'S', 'L', 'a.mkv', 1, " +
      now + ", " + now + ", 'S')";
  ASSERT_EQ(Code(fmt::format(fmt::runtime(file), "F1")), "");
  // This text is not passed through the formatter, so its '{}' reaches the database as an empty
  // JSON object.
  ASSERT_EQ(Code("INSERT INTO workflows (id, name, config_json, created_at, updated_at) VALUES "
                 "('W', 'w', '{}', " +
                 now + ", " + now + ")"),
            "");
  ASSERT_EQ(Code("INSERT INTO jobs (id, workflow_id) VALUES ('J', 'W')"), "");
  // The first placeholder is the run's id and the second its state. Job, file and workflow are the
  // same in each run made from it, so the runs compete for the same file.
  const std::string run =
      "INSERT INTO runs (id, job_id, file_id, src_path, workflow_id, state) VALUES ('{}', 'J', "
      "'F1', '/m/a.mkv', 'W', '{}')";

  // An empty code means the statement must succeed. 23505 is a broken unique key, 23503 a broken
  // foreign key and 23514 a broken check. The run cases go together: R1 is running, so R2 is
  // refused although its own state is "failed"; once R1 has succeeded, R3 is accepted. The log
  // lines likewise need the step 'T' inserted just before them.
  struct Case {
    const char* name;
    std::string sql;
    const char* code;
  } cases[] = {
      {"same library and path", fmt::format(fmt::runtime(file), "F2"), "23505"},
      {"scan that files point to", "DELETE FROM scans WHERE id = 'S'", "23503"},
      {"library that scans point to", "DELETE FROM libraries WHERE id = 'L'", "23503"},
      {"first active run", fmt::format(fmt::runtime(run), "R1", "running"), ""},
      {"second active run", fmt::format(fmt::runtime(run), "R2", "failed"), "23505"},
      {"first run done", "UPDATE runs SET state = 'succeeded' WHERE id = 'R1'", ""},
      {"new run after success", fmt::format(fmt::runtime(run), "R3", "pending"), ""},
      {"a step",
       "INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, created_at, "
       "updated_at, source, external_id) VALUES ('T', '', '', 'null', " +
           now + ", " + now + ", 'rules', 'x')",
       ""},
      {"log line of level info",
       "INSERT INTO task_logs (task_id, level, source, message) VALUES ('T', 'info', 'w', 'm')",
       ""},
      {"log line of level debug",
       "INSERT INTO task_logs (task_id, level, source, message) VALUES ('T', 'debug', 'w', 'm')",
       "23514"},
      {"step limit of 0", "INSERT INTO step_limits (name, max_running) VALUES ('n', 0)", "23514"},
      {"second authority row",
       "INSERT INTO pki_authority (id, cert_pem, key_pem, created_at) VALUES (2, 'c', 'k', now())",
       "23514"},
      {"negative reserve",
       "INSERT INTO workers (id, last_seen_at, created_at, kavrin_reserve) VALUES ('w', " + now +
           ", " + now + ", -1)",
       "23514"},
      {"placement of an unknown client",
       "INSERT INTO session_placements (client, key, kind, worker_id, open, created_at, "
       "last_access) VALUES ('nobody', 'k', 'vod', 'w', '{}', now(), now())",
       "23503"},
  };
  // The cases run in order and a mismatch doesn't stop the loop, so the later ones still report.
  // After one unexpected result, the failures that follow may only be its consequences.
  for (const Case& c : cases) EXPECT_EQ(Code(c.sql), c.code) << c.name;

  int64_t version = 0;
  std::string role;
  // The insert of F1 named neither column, so both values were filled in by the schema.
  ASSERT_TRUE(P().QueryRow(SchemaCtx(), "SELECT content_version, role FROM files WHERE id = 'F1'")
                  ->Scan({&version, &role}));
  EXPECT_EQ(version, 1);
  EXPECT_EQ(role, "original");

  // Deleting a job removes its runs; deleting a worker removes what hangs on it.
  ASSERT_EQ(Code("INSERT INTO workers (id, last_seen_at, created_at) VALUES ('w', " + now + ", " +
                 now + ")"),
            "");
  // One row in each of two tables that refer to the worker, so that the delete below has something
  // to take with it.
  ASSERT_EQ(Code("INSERT INTO worker_errors (worker_id) VALUES ('w')"), "");
  ASSERT_EQ(Code("INSERT INTO media_checks (worker_id, at_ms, outcome) VALUES ('w', 1, 'ok')"), "");
  ASSERT_EQ(Code("DELETE FROM workers WHERE id = 'w'"), "");
  // R1 and R3 still belong to this job. The delete succeeds only if the schema removes them
  // instead of refusing.
  ASSERT_EQ(Code("DELETE FROM jobs WHERE id = 'J'"), "");
  // Starts at -1, a value no sum of counts can have.
  int64_t left = -1;
  ASSERT_TRUE(P().QueryRow(SchemaCtx(),
                           "SELECT (SELECT count(*) FROM runs) + (SELECT count(*) FROM "
                           "worker_errors) + (SELECT count(*) FROM media_checks)")
                  ->Scan({&left}));
  // The three counts can't be negative, so a sum of zero means that each table is empty.
  EXPECT_EQ(left, 0);
}

// Every SchemaTest runs once per engine, and the engine's name replaces the numeric suffix in the
// test's name.
INSTANTIATE_TEST_SUITE_P(Engines, SchemaTest, testing::Values(Engine::kSqlite, Engine::kPostgres),
                         [](const auto& info) { return kdb::EngineName(info.param); });

// ---------------------------------------------------------------------------------------------
// The two catalogues, compared through the documented map of storage forms.

struct Catalogue {
  // "table.column" -> "TYPE [not null] [pk] [default X]", in the SQLite spelling.
  std::map<std::string, std::string> columns;
  // "table: [unique ]index(columns) [where]" for named indexes, "table: unique(columns)" for
  // unique constraints; primary keys are part of the columns.
  std::map<std::string, std::string> indexes;
  // "table(columns) -> table(columns) on delete ACTION".
  std::set<std::string> foreign_keys;
  // "table: trigger name".
  std::set<std::string> triggers;
};

// Puts a default or a condition into a form that both engines' printing can share: brackets,
// spaces and line breaks go, and letters become lower case. "(state = 'pending')" becomes
// "state='pending'". Text inside quotes is treated the same way, and grouping is lost, so the
// result is for comparison only and is not valid SQL.
std::string Squash(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '(' || c == ')' || c == ' ' || c == '\n') continue;
    // The cast to unsigned char is needed because tolower is undefined for a negative char other
    // than EOF.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Brings PostgreSQL's printing of a default or an index condition to the SQLite spelling.
std::string FromPostgres(std::string s) {
  // "::text[]" must come before "::text"; the other way round, removing the shorter cast would
  // leave a stray "[]" behind.
  for (const char* cast : {"::text[]", "::text", "::jsonb"}) {
    for (size_t p; (p = s.find(cast)) != std::string::npos;) s.erase(p, std::strlen(cast));
  }
  // "x <> ALL (ARRAY['a', 'b'])" is how PostgreSQL keeps "x NOT IN ('a', 'b')".
  if (size_t p = s.find("<> ALL (ARRAY["); p != std::string::npos) {
    // The number 14 is the length of "<> ALL (ARRAY[". For "x <> ALL (ARRAY['a', 'b'])", p is 2
    // and end is 24, so the 8 characters from 16 on are the list, and end + 2 steps over the
    // closing "])".
    size_t end = s.find("])", p);
    s = s.substr(0, p) + "NOT IN (" + s.substr(p + 14, end - p - 14) + ")" + s.substr(end + 2);
  }
  // Only a default that is exactly now() is replaced. The SQLite expression takes the days since
  // the Unix epoch times the nanoseconds in a day, so this line has to follow any change to how
  // the SQLite schema writes its default time.
  if (s == "now()") return "(CAST((julianday('now') - 2440587.5) * 86400000000000 AS INTEGER))";
  return s;
}

// Several PostgreSQL types share one SQLite form, so a change from integer to bigint, or from text
// to jsonb, does not show as a difference. The names are those of information_schema, which
// reports every array type simply as "ARRAY".
std::string MapType(const std::string& pg) {
  static const std::map<std::string, std::string> kMap = {
      {"text", "TEXT"},
      {"integer", "INTEGER"},
      {"bigint", "INTEGER"},
      {"boolean", "BOOLEAN"},
      {"double precision", "REAL"},
      {"timestamp with time zone", "TIMESTAMP"},
      {"jsonb", "TEXT"},
      {"ARRAY", "TEXT"},
  };
  auto it = kMap.find(pg);
  // An unknown type gets a text no SQLite column declares, so a column of a new type shows up in
  // the comparison until it is added to the map.
  return it == kMap.end() ? "unmapped " + pg : it->second;
}

// Both readers describe columns through this function, so the texts can differ only in their
// inputs. Column("INTEGER", false, true, "") gives "INTEGER not null pk".
std::string Column(const std::string& type, bool not_null, bool pk, const std::string& dflt) {
  std::string s = type;
  // A key column counts as not null even when the flag says otherwise: SQLite reports the flag
  // only where NOT NULL was written, while PostgreSQL sets it for every primary key column.
  if (not_null || pk) s += " not null";
  if (pk) s += " pk";
  if (!dflt.empty()) s += " default " + Squash(dflt);
  return s;
}

// Reads the tables, indexes, foreign keys and triggers of the connection's current schema and
// words them as the SQLite reader does. Other schemas on the same server are left out, as is the
// migration table.
Catalogue FromPostgresCatalogue(kdb::Pool& p) {
  Catalogue c;
  // The null default of a column without one is turned into an empty string, which Column takes to
  // mean no default. The subquery tells whether the column is part of the primary key.
  auto cols = p.Query(SchemaCtx(),
                      "select c.table_name, c.column_name, c.data_type, c.is_nullable = 'NO', "
                      "coalesce(c.column_default, ''), exists (select 1 from "
                      "information_schema.key_column_usage k join "
                      "information_schema.table_constraints tc on tc.constraint_name = "
                      "k.constraint_name and tc.table_schema = k.table_schema where "
                      "tc.constraint_type = 'PRIMARY KEY' and k.table_schema = c.table_schema and "
                      "k.table_name = c.table_name and k.column_name = c.column_name) from "
                      "information_schema.columns c where c.table_schema = current_schema() and "
                      "c.table_name <> 'schema_migrations'");
  EXPECT_TRUE(cols) << cols.error().Message();
  while ((*cols)->Next()) {
    std::string table, column, type, dflt;
    bool not_null = false, pk = false;
    EXPECT_TRUE((*cols)->Scan({&table, &column, &type, &not_null, &dflt, &pk}));
    // A serial key's sequence is SQLite's autoincrement rowid.
    if (dflt.starts_with("nextval(")) dflt.clear();
    // FromPostgres runs first, because it looks for spaces, brackets and casts that Squash inside
    // Column would remove or alter.
    c.columns[table + "." + column] = Column(MapType(type), not_null, pk, FromPostgres(dflt));
  }
  // Columns are joined in key order, as order matters in an index. The ordinal n counts from 1 but
  // indoption from 0, hence n - 1; its lowest bit marks a descending column. Primary keys are
  // skipped because the columns already record them, and the last field tells whether a unique
  // constraint made the index.
  auto idx = p.Query(
      SchemaCtx(),
      "select t.relname, i.relname, ix.indisunique, am.amname, coalesce(pg_get_expr(ix.indpred, "
      "ix.indrelid), ''), (select string_agg(a.attname || case when ix.indoption[k.n - 1] & 1 = "
      "1 then ' desc' else '' end, ',' order by k.n) from unnest(ix.indkey::int2[]) with "
      "ordinality as k(attnum, n) join pg_attribute a on a.attrelid = t.oid and a.attnum = "
      "k.attnum), exists (select 1 from pg_constraint pc where pc.conindid = ix.indexrelid and "
      "pc.contype = 'u') from pg_index ix join pg_class i on i.oid = ix.indexrelid join pg_class t "
      "on t.oid = ix.indrelid join pg_namespace ns on ns.oid = t.relnamespace join pg_am am on "
      "am.oid = i.relam where ns.nspname = current_schema() and not ix.indisprimary and "
      "t.relname <> 'schema_migrations'");
  EXPECT_TRUE(idx) << idx.error().Message();
  while ((*idx)->Next()) {
    std::string table, name, method, pred, columns;
    bool unique = false, constraint = false;
    EXPECT_TRUE((*idx)->Scan({&table, &name, &unique, &method, &pred, &columns, &constraint}));
    // Such an index is named by the engine or the constraint, and the names don't agree between
    // engines. Table and columns identify it instead, with a fixed value.
    if (constraint) {
      c.indexes[table + " unique(" + columns + ")"] = "constraint";
      continue;
    }
    std::string d = table + ": " + (unique ? "unique " : "") + "(" + columns + ")";
    // SQLite has only B-tree indexes, so that method goes without saying and any other is spelled
    // out. This is how the gin index appears among the expected differences.
    if (method != "btree") d += " using " + method;
    if (!pred.empty()) d += " where " + Squash(FromPostgres(pred));
    c.indexes[name] = d;
  }
  // The referring and the referenced columns are both joined in constraint order, so the pairs of
  // a key over several columns stay matched. The delete action is a single internal character and
  // is cast to text for scanning.
  auto fks = p.Query(
      SchemaCtx(),
      "select cl.relname, (select string_agg(a.attname, ',' order by k.n) from unnest(c.conkey) "
      "with ordinality as k(attnum, n) join pg_attribute a on a.attrelid = c.conrelid and "
      "a.attnum = k.attnum), rf.relname, (select string_agg(a.attname, ',' order by k.n) from "
      "unnest(c.confkey) with ordinality as k(attnum, n) join pg_attribute a on a.attrelid = "
      "c.confrelid and a.attnum = k.attnum), c.confdeltype::text from pg_constraint c join "
      "pg_class cl on cl.oid = c.conrelid join pg_class rf on rf.oid = c.confrelid join "
      "pg_namespace ns on ns.oid = cl.relnamespace where c.contype = 'f' and ns.nspname = "
      "current_schema()");
  EXPECT_TRUE(fks) << fks.error().Message();
  while ((*fks)->Next()) {
    std::string table, from, ref, to, action;
    EXPECT_TRUE((*fks)->Scan({&table, &from, &ref, &to, &action}));
    // The two letters in use become the words SQLite reports. Any other action keeps its letter
    // after "other " and so can't match by accident.
    std::string a = action == "c" ? "CASCADE" : action == "a" ? "NO ACTION" : "other " + action;
    c.foreign_keys.insert(table + "(" + from + ") -> " + ref + "(" + to + ") on delete " + a);
  }
  // PostgreSQL implements foreign keys with internal triggers of its own. They have no counterpart
  // in SQLite and are filtered out.
  auto trg = p.Query(SchemaCtx(),
                     "select c.relname, t.tgname from pg_trigger t join pg_class c on c.oid = "
                     "t.tgrelid join pg_namespace ns on ns.oid = c.relnamespace where not "
                     "t.tgisinternal and ns.nspname = current_schema()");
  EXPECT_TRUE(trg) << trg.error().Message();
  while ((*trg)->Next()) {
    std::string table, name;
    EXPECT_TRUE((*trg)->Scan({&table, &name}));
    c.triggers.insert(table + ": " + name);
  }
  return c;
}

// Every row of a query on a raw SQLite connection, as texts.
std::vector<std::vector<std::string>> Rows(sqlite3* conn, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  // Stays null when the statement can't be prepared. Stepping a null statement then returns an
  // error code, so the loop ends at once, and finalizing null does nothing.
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(conn, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
      << sqlite3_errmsg(conn) << ": " << sql;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      // SQLite converts numbers to text here, which is why the callers compare flags with "0" and
      // "1". The pointer holds only until the next step, so the text is copied into the row; a
      // null becomes an empty string.
      const unsigned char* t = sqlite3_column_text(st, i);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

Catalogue FromSQLiteCatalogue(const std::string& path) {
  Catalogue c;
  sqlite3* conn = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // SQLite's internal tables, such as the one behind autoincrement, are not part of the schema
  // being compared.
  auto tables = Rows(conn,
                     "select name from sqlite_schema where type = 'table' and name not like "
                     "'sqlite_%' and name <> 'schema_migrations'");
  for (const auto& t : tables) {
    const std::string& table = t[0];
    for (const auto& col : Rows(conn,
                                "select name, type, \"notnull\", coalesce(dflt_value, ''), "
                                "pk from pragma_table_info('" +
                                    table + "')")) {
      // The pk field is the column's position in the primary key, counted from 1, so the second
      // column of a joint key holds "2". That is why it is tested against "0" and not for "1".
      c.columns[table + "." + col[0]] = Column(col[1], col[2] == "1", col[4] != "0", col[3]);
    }
    for (const auto& ix : Rows(conn,
                               "select name, \"unique\", origin, partial from "
                               "pragma_index_list('" +
                                   table + "')")) {
      // The columns already say which of them form the primary key, and the PostgreSQL query skips
      // these indexes too.
      if (ix[2] == "pk") continue;
      std::string columns;
      for (const auto& k : Rows(conn, "select name, \"desc\" from pragma_index_xinfo('" + ix[0] +
                                          "') where key = 1 order by seqno")) {
        if (!columns.empty()) columns += ",";
        columns += k[0] + (k[1] == "1" ? " desc" : "");
      }
      // An index made by a UNIQUE constraint has a generated name here, so it gets the same key by
      // table and columns as on the other side.
      if (ix[2] == "u") {
        c.indexes[table + " unique(" + columns + ")"] = "constraint";
        continue;
      }
      std::string d = table + ": " + (ix[1] == "1" ? "unique " : "") + "(" + columns + ")";
      if (ix[3] == "1") {
        auto sql = Rows(conn, "select sql from sqlite_schema where name = '" + ix[0] + "'");
        std::string text = sql.at(0).at(0);
        // The migration's own spelling is searched, so a partial index must write WHERE in
        // capitals with a space on each side. The 7 added below is the length of that word with
        // both spaces.
        size_t w = text.rfind(" WHERE ");
        d += " where " + Squash(text.substr(w + 7));
      }
      c.indexes[ix[0]] = d;
    }
    for (const auto& fk :
         Rows(conn,
              "select id, \"table\", group_concat(\"from\", ','), group_concat(\"to\", ','), "
              "on_delete from (select * from pragma_foreign_key_list('" +
                  table + "') order by id, seq) group by id")) {
      c.foreign_keys.insert(table + "(" + fk[2] + ") -> " + fk[1] + "(" + fk[3] + ") on delete " +
                            fk[4]);
    }
  }
  for (const auto& t :
       Rows(conn, "select tbl_name, name from sqlite_schema where type = 'trigger'")) {
    c.triggers.insert(t[0] + ": " + t[1]);
  }
  // Rows finalizes each statement before it returns, so none is left open that would keep the
  // connection from closing.
  sqlite3_close(conn);
  return c;
}

// Lists what differs between two maps of texts: entries found on one side only and entries whose
// values differ. The result is empty exactly when the maps are equal. Entries of the first map
// come first in key order, followed by those only the second one has.
template <typename Map>
std::vector<std::string> Diff(const Map& pg, const Map& lite) {
  std::vector<std::string> out;
  for (const auto& [k, v] : pg) {
    auto it = lite.find(k);
    if (it == lite.end()) {
      out.push_back("only PostgreSQL: " + k + " " + v);
    } else if (it->second != v) {
      out.push_back("differs: " + k + ": " + v + " | " + it->second);
    }
  }
  for (const auto& [k, v] : lite) {
    if (!pg.contains(k)) out.push_back("only SQLite: " + k + " " + v);
  }
  return out;
}

TEST(CatalogueTest, BothEnginesAgreeUpToTheDocumentedDifferences) {
  std::string skip;
  auto pg = kdb::TestDatabase::New(Engine::kPostgres, &skip, false);
  // The comparison needs both engines, so without PostgreSQL there is nothing to test. SQLite
  // needs no server, and failing to make its database is an error.
  if (!pg) GTEST_SKIP() << skip;
  auto lite = kdb::TestDatabase::New(Engine::kSqlite, &skip, false);
  ASSERT_TRUE(lite) << skip;
  Catalogue from_pg, from_lite;
  // Each database goes through the same Open and Migrate as in the coordinator, and its catalogue
  // is read before its pool is closed.
  for (auto* t : {pg.get(), lite.get()}) {
    auto db = Open(SchemaCtx(), t->Address());
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(Migrate(SchemaCtx(), *db));
    if (t == pg.get()) {
      from_pg = FromPostgresCatalogue(*db->pool);
    } else {
      from_lite = FromSQLiteCatalogue(*SQLitePath(t->Address()));
    }
    db->pool->Close();
  }
  std::set<std::string> tables;
  // The key "files.size" is cut at the dot to "files", and the set drops the repeats.
  for (const auto& [k, v] : from_lite.columns) tables.insert(k.substr(0, k.find('.')));
  // Only SQLite's tables are checked against the list. The column comparison below carries the
  // result over to PostgreSQL, since a table missing there would leave its columns on one side.
  EXPECT_EQ(tables, std::set<std::string>(kTables.begin(), kTables.end()));
  EXPECT_EQ(from_pg.columns.size(), from_lite.columns.size());

  EXPECT_EQ(Diff(from_pg.columns, from_lite.columns), std::vector<std::string>{});
  // The documented differences: PostgreSQL's inverted index on the step dependencies, and the
  // conditions over arrays, written with cardinality there and as the array text here, and a
  // list of values, which PostgreSQL keeps as a comparison with any element of an array.
  std::vector<std::string> want = {
      "differs: idx_tasks_started_updated: tasks: (updated_at) where state=anyarray['assigned',"
      "'running'] | tasks: (updated_at) where statein'assigned','running'",
      "differs: idx_tasks_started_at: tasks: (started_at) where state=anyarray['assigned',"
      "'running'] | tasks: (started_at) where statein'assigned','running'",
      "differs: idx_tasks_live_worker: tasks: (worker_id) where state=anyarray['pending',"
      "'assigned','running'] | tasks: (worker_id) where statein'pending','assigned','running'",
      "differs: idx_tasks_claimable: tasks: (state) where cardinalitydepends_on=0 | tasks: "
      "(state) where depends_on='{}'",
      "only PostgreSQL: idx_tasks_depends_on tasks: (depends_on) using gin where depends_on<>'{}'",
      "differs: idx_tasks_limited: tasks: (state) where cardinalitylimits>0 | tasks: (state) "
      "where limits<>'{}'",
      "differs: idx_tasks_claim_rules: tasks: (yields,priority desc,opens_group,created_at,id,"
      "source,group_id) where state='pending'andcardinalitydepends_on=0andpinned_worker_idisnull"
      "andsource='rules'andstep_type<>'scan'andsubstrgroup_id,1,5<>'scan:' | tasks: (yields,"
      "priority desc,opens_group,created_at,id,source,group_id) where state='pending'and"
      "depends_on='{}'andpinned_worker_idisnullandsource='rules'andstep_type<>'scan'and"
      "substrgroup_id,1,5<>'scan:'",
      "differs: idx_tasks_claim_scans: tasks: (group_id) where state='pending'and"
      "cardinalitydepends_on=0andpinned_worker_idisnullandsource='rules'andstep_type<>'scan'and"
      "substrgroup_id,1,5='scan:' | tasks: (group_id) where state='pending'anddepends_on='{}'and"
      "pinned_worker_idisnullandsource='rules'andstep_type<>'scan'andsubstrgroup_id,1,5='scan:'",
      "differs: idx_tasks_claim_library: tasks: (library_id,yields,priority desc,opens_group,"
      "created_at,id,source,group_id) where state='pending'andcardinalitydepends_on=0and"
      "pinned_worker_idisnullandsource<>'rules'andstep_type<>'scan' | tasks: (library_id,yields,"
      "priority desc,opens_group,created_at,id,source,group_id) where state='pending'and"
      "depends_on='{}'andpinned_worker_idisnullandsource<>'rules'andstep_type<>'scan'",
      "differs: idx_tasks_claim_group: tasks: (source,group_id,slot_policy,priority desc,"
      "opens_group,created_at,id) where state='pending'andcardinalitydepends_on=0and"
      "pinned_worker_idisnullandgroup_id<>'' | tasks: (source,group_id,slot_policy,priority desc,"
      "opens_group,created_at,id) where state='pending'anddepends_on='{}'and"
      "pinned_worker_idisnullandgroup_id<>''",
  };
  // Indexes that agree don't appear, so one added in the same form on both engines needs no entry
  // in the list above. One whose condition prints differently does.
  std::vector<std::string> got = Diff(from_pg.indexes, from_lite.indexes);
  // Both lists are sorted because Diff orders by index name within each pass, while the expected
  // texts are written in an order that suits reading.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(from_pg.foreign_keys, from_lite.foreign_keys);
  // Two empty sets would also be equal. The lower bound catches a query that finds nothing on both
  // sides.
  EXPECT_GT(from_pg.foreign_keys.size(), 20u);
  // Only table and name are compared, not what a trigger does, because the bodies are written in
  // different languages. The names are listed in full, so a trigger lost on both engines at once
  // still fails the test.
  EXPECT_EQ(from_pg.triggers,
            (std::set<std::string>{"tasks: tasks_copy_run_retention", "tasks: tasks_yields_insert",
                                   "tasks: tasks_yields_source", "tasks: tasks_changed_insert",
                                   "tasks: tasks_changed_update", "clients: clients_yields_insert",
                                   "files: files_mark_insert", "files: files_mark_update",
                                   "files: files_mark_delete", "clients: clients_yields_update",
                                   "clients: clients_yields_delete",
                                   "tasks: tasks_run_steps_insert", "tasks: tasks_run_steps_update",
                                   "tasks: tasks_run_steps_delete", "tasks: tasks_begun_insert",
                                   "tasks: tasks_begun_update", "tasks: tasks_begun_delete",
                                   "tasks: tasks_library_insert", "tasks: tasks_library_update"}));
  EXPECT_EQ(from_pg.triggers, from_lite.triggers);
}

}  // namespace
}  // namespace salverin::api::db
