// The migrated PostgreSQL schemas that tests give back and take again: the next test must find
// what migrating left, whatever the test before it wrote, and never a structure a test changed.
#include "database/db/testing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "database/db/open.h"

namespace kavrin::db {
namespace {

base::Context PoolCtx() { return base::Context::Background(); }

// Two tables with a row migrating put in, a serial, and a log that triggers on items and kinds
// write to (also on emptying), so that a reset firing them would leave rows behind.
MigrationSets PoolSets() {
  MigrationSets s;
  s.postgres = {
      {1, "initial",
       "create table kinds (id text primary key, label text not null);\n"
       "insert into kinds values ('a', 'first');\n"
       "create table items (id serial primary key, kind text not null references kinds (id),\n"
       "  name text not null);\n"
       "create table log (id bigserial primary key, what text not null);\n"
       "create function log_change() returns trigger language plpgsql as $$\n"
       "begin insert into log (what) values (tg_table_name || ' ' || tg_op); return null; end\n"
       "$$;\n"
       "create trigger items_logged after insert or update or delete on items\n"
       "  for each row execute function log_change();\n"
       "create trigger items_emptied after truncate on items\n"
       "  for each statement execute function log_change();\n"
       "create trigger kinds_logged after insert or update on kinds\n"
       "  for each row execute function log_change();\n"
       "insert into log (what) values ('migrated');",
       ""},
  };
  return s;
}

// Tests that pass the same set name one after the other can be handed the same schema, so each
// test keeps a name of its own. On failure the result is null and the test is only marked as
// failed, so callers must still assert on it before using it.
std::unique_ptr<TestDatabase> PoolMigrated(const std::string& set) {
  std::string skip;
  auto t = TestDatabase::NewMigrated(Engine::kPostgres, set, &skip, [](const std::string& a) {
    return Migrate(PoolCtx(), a, PoolSets());
  });
  EXPECT_TRUE(t) << skip;
  return t;
}

// Identifies the schema by oid and not by name: a schema dropped and made again under an old name
// gets a new oid, so equal oids mean the very same schema was handed out.
int64_t PoolSchemaOid(Pool& p) {
  int64_t oid = 0;
  EXPECT_TRUE(p.QueryRow(PoolCtx(),
                         "select oid::bigint from pg_namespace where nspname = "
                         "current_schema()")
                  ->Scan({&oid}));
  return oid;
}

// Reads one text value; the queries cast counts and booleans to text so that this one helper
// serves them all. A failed query fails the test but returns an empty string, and the caller goes
// on.
std::string PoolText(Pool& p, const std::string& sql) {
  std::string out;
  auto st = p.QueryRow(PoolCtx(), sql)->Scan({&out});
  EXPECT_TRUE(st) << st.error().Message() << "\n" << sql;
  return out;
}

// The assertion returns from this helper only, so after a failed statement the calling test still
// runs its next lines.
void PoolExec(Pool& p, const std::string& sql) {
  auto r = p.Exec(PoolCtx(), sql);
  ASSERT_TRUE(r) << r.error().Message() << "\n" << sql;
}

TEST(SchemaPool, TheNextTestFindsWhatMigratingLeft) {
  if (TestPostgresURL().empty()) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
  int64_t first = 0;
  {
    // The inner scope matters: t is destroyed at its end, which gives the schema back before the
    // second PoolMigrated asks for one.
    auto t = PoolMigrated("pool-rows");
    ASSERT_TRUE(t);
    Pool& p = t->GetPool();
    first = PoolSchemaOid(p);
    // These four statements fire the row triggers six times: one insert and one update on kinds,
    // three inserts and one delete on items. The log then holds ids 1 to 7 and the items serial
    // stands at 3, all of which has to be undone.
    PoolExec(p, "insert into kinds values ('b', 'second')");
    PoolExec(p, "update kinds set label = 'changed' where id = 'a'");
    PoolExec(p, "insert into items (kind, name) values ('a', 'x'), ('b', 'y'), ('b', 'z')");
    PoolExec(p, "delete from items where name = 'z'");
  }
  auto t = PoolMigrated("pool-rows");
  ASSERT_TRUE(t);
  Pool& p = t->GetPool();
  // Without this check the rest would also pass on a newly migrated schema, and the reset would go
  // untested.
  EXPECT_EQ(PoolSchemaOid(p), first) << "the schema was not given back and taken again";
  EXPECT_EQ(PoolText(p, "select string_agg(id || ' ' || label, ', ' order by id) from kinds"),
            "a first");
  EXPECT_EQ(PoolText(p, "select count(*)::text from items"), "0");
  // One row shows two things: the rows of the first test are gone, and emptying items did not fire
  // items_emptied, which would have logged "items TRUNCATE".
  EXPECT_EQ(PoolText(p, "select string_agg(id || ' ' || what, ', ' order by id) from log"),
            "1 migrated");
  EXPECT_EQ(PoolText(p, "select nextval('items_id_seq')::text"), "1");
  // Migrating used id 1 for its own log row, so the sequence must continue at 2; restarted at 1,
  // it would make the next logged change collide with that row's key. This call uses up 2 itself,
  // so the insert below logs under id 3, and the last query therefore reads only the texts.
  EXPECT_EQ(PoolText(p, "select nextval('log_id_seq')::text"), "2");
  // The triggers are on again.
  PoolExec(p, "insert into kinds values ('c', 'third')");
  EXPECT_EQ(PoolText(p, "select string_agg(what, ', ' order by id) from log"),
            "migrated, kinds INSERT");
}

TEST(SchemaPool, AStructureTheTestChangedIsNotTakenAgain) {
  if (TestPostgresURL().empty()) GTEST_SKIP() << "KAVRIN_TEST_PG_URL is not set";
  struct Case {
    const char* name;
    const char* change;
    const char* fresh;  // gives "1" on a schema as migrating left it
  };
  // The changes differ in how visible they are. A new table or a dropped column alters the list of
  // names, while a default or a disabled trigger leaves all names as they were, so comparing names
  // alone would miss it.
  const Case cases[] = {
      {"a new table", "create table extra (x int)",
       "select (to_regclass('extra') is null)::int::text"},
      {"a trigger on a function migrating made",
       "create trigger kinds_deleted after delete on kinds for each row execute function "
       "log_change()",
       "select (count(*) = 0)::int::text from pg_trigger where tgname = 'kinds_deleted'"},
      {"a table renamed", "alter table items rename to things",
       "select (to_regclass('items') is not null)::int::text"},
      {"a column dropped", "alter table items drop column name",
       "select count(*)::text from information_schema.columns where table_schema = "
       "current_schema() and table_name = 'items' and column_name = 'name'"},
      {"a default", "alter table items alter column name set default 'n'",
       "select (column_default is null)::int::text from information_schema.columns where "
       "table_schema = current_schema() and table_name = 'items' and column_name = 'name'"},
      {"a trigger turned off", "alter table kinds disable trigger kinds_logged",
       "select (tgenabled = 'O')::int::text from pg_trigger where tgname = 'kinds_logged'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A set per case keeps one case from being handed the schema of another.
    const std::string set = std::string("pool-structure-") + c.name;
    int64_t first = 0;
    {
      auto t = PoolMigrated(set);
      ASSERT_TRUE(t);
      first = PoolSchemaOid(t->GetPool());
      PoolExec(t->GetPool(), c.change);
    }
    auto t = PoolMigrated(set);
    ASSERT_TRUE(t);
    EXPECT_NE(PoolSchemaOid(t->GetPool()), first);
    // A different oid shows only that another schema came; this shows that it lacks the change.
    EXPECT_EQ(PoolText(t->GetPool(), c.fresh), "1");
  }
}

// The SQLite folders of programs that are gone are removed; those of running programs, and
// everything not named like one, stay.
TEST(TestFolders, OnlyTheFoldersOfProgramsThatAreGoneAreRemoved) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "kavrin-sweep-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so tmpl must be a writable string and is
  // read only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // A process id that no program has any more: a child that has ended and been reaped.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  // _exit ends the child at once, without running exit handlers or flushing output buffers copied
  // from the parent.
  if (gone == 0) ::_exit(0);
  // Until it is waited for, an ended child keeps its process id and could still pass for a running
  // program.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  struct Case {
    std::string name;
    bool removed;
  };
  // The parent's id stands for a running program other than this one. The last two names carry the
  // id of the ended child behind another prefix, so they must stay although that program is gone.
  const std::vector<Case> cases = {
      {fmt::format("kavrin-db-{}-a1B2c3", gone), true},
      {fmt::format("kavrin-db-{}-a1B2c3", ::getpid()), false},
      {fmt::format("kavrin-db-{}-a1B2c3", ::getppid()), false},
      {"kavrin-db-a1B2c3", false},
      {"kavrin-db--a1B2c3", false},
      {fmt::format("kavrin-dbx-{}-a1B2c3", gone), false},
      {fmt::format("other-{}-a1B2c3", gone), false},
  };
  for (const auto& c : cases) {
    // A subfolder and a file make each folder non-empty, so removing it has to work recursively.
    fs::create_directories(dir / c.name / "sub");
    std::ofstream(dir / c.name / "test.db") << "x";
  }
  TestDatabase::RemoveOrphanFolders(dir);
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace kavrin::db
