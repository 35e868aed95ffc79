// Test support: a fresh, empty database of either engine for one test.
//
//   class StoreTest : public testing::TestWithParam<db::Engine> {};
//   TEST_P(StoreTest, X) {
//     KAVRIN_OPEN_TEST_DB(tdb, GetParam());   // skips when PostgreSQL is not configured
//     db::Pool& pool = tdb->pool();
//   }
//   INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, testing::Values(db::Engine::kSqlite,
//                                                                db::Engine::kPostgres),
//                            db::EngineName);
//
// SQLite: a file in a new temporary folder, removed afterwards; the folder's name carries the
// program's process id, and the folders of programs that are gone (killed or crashed before they
// could remove theirs) are removed by the next program that makes one. PostgreSQL: a new schema
// with a unique name on the server named by KAVRIN_TEST_PG_URL, reached through search_path and
// dropped afterwards, so tests run in parallel on one database.
//
// A migrated PostgreSQL schema (NewMigrated) is not dropped but emptied back to what migrating
// left and kept for the next test of the same program and set, which takes it instead of
// migrating again: the migrations cost far more on PostgreSQL than emptying the tables a test
// wrote. A schema whose structure a test changed is dropped as before.
#pragma once

#include <errno.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "database/db/db.h"
#include "database/db/open.h"
#include "database/db/postgres.h"

namespace kavrin::db {

enum class Engine { kSqlite, kPostgres };

inline std::string EngineName(Engine e) { return e == Engine::kSqlite ? "SQLite" : "PostgreSQL"; }
template <typename Info>
std::string EngineName(const Info& info) {
  return EngineName(info.param);
}

// The PostgreSQL server for tests, or "" when none is configured.
inline std::string TestPostgresURL() {
  const char* url = std::getenv("KAVRIN_TEST_PG_URL");
  return url == nullptr ? "" : url;
}

// An address with one more query parameter.
inline std::string WithParam(const std::string& url, const std::string& key,
                             const std::string& value) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + key + "=" + value;
}

// Migrated PostgreSQL schemas kept between the tests of one program. The schemas of a program
// and set share a key: a hash of the program's path and the set's name, and the program's
// modification time, so that a rebuilt program never takes what an older build migrated.
//
//   testbase_<key>_<stamp>         the rows migrating left (copies of the tables that had any)
//                                  and, in the schema's comment, the sequences' values; made
//                                  once, by the first test that migrates
//   testpool_<key>_<stamp>_<rand>  a migrated schema waiting for the next test; its comment is
//                                  the fingerprint of its structure
//
// A test takes a waiting schema by renaming it to its own name; two tests reaching for the same
// one cannot both rename it. After the test, its schema is given back only when its structure
// still has the fingerprint: every table written to is emptied, the rows migrating left are put
// back, the sequences are set back, and the schema is renamed into the pool, all in one
// transaction. Any failure drops the schema as before.
namespace testpool {

// At most this many schemas of one key wait at once; more are dropped.
inline constexpr int kMaxWaiting = 8;

// The fingerprint of the structure of schema s: its tables, columns, defaults, constraints,
// indexes, triggers (and whether they are enabled), rules and views, functions, types and
// sequences, by object identifier, so that an object dropped and made again differs too. The
// catalogues hold the objects of every schema the programs keep, so the schema's relations are
// looked up once and everything that hangs off them through the catalogues' indexes.
inline std::string SignatureQuery(const std::string& s) {
  return fmt::format(
      R"(select md5(string_agg(x, E'\n' order by x)) from (
  with zc as materialized (
    select zc.oid, zc.relname, zc.relkind, zc.reloptions from pg_class zc
      where zc.relnamespace = '{0}'::regnamespace),
  zo as (select array_agg(zc.oid) o from zc)
  select 'c' || row(zc.oid, zc.relname, zc.relkind, zc.reloptions)::text x from zc
  union all
  select 'a' || row(za.attrelid, za.attnum, za.attname, za.atttypid, za.atttypmod, za.attnotnull,
                    za.attisdropped, za.atthasdef, za.attidentity, za.attgenerated)::text
    from pg_attribute za where za.attrelid = any ((select o from zo)::oid[])
  union all
  select 'd' || row(zd.oid, zd.adrelid, zd.adnum, zd.adbin)::text
    from pg_attrdef zd where zd.adrelid = any ((select o from zo)::oid[])
  union all
  select 'k' || row(zk.oid, zk.conname, zk.contype, zk.conrelid, zk.conkey, zk.confrelid, zk.confkey,
                    zk.confupdtype, zk.confdeltype, zk.condeferrable, zk.convalidated,
                    zk.conbin)::text
    from pg_constraint zk where zk.connamespace = '{0}'::regnamespace
  union all
  select 'i' || row(zi.indexrelid, zi.indrelid, zi.indkey, zi.indisunique, zi.indexprs,
                    zi.indpred)::text
    from pg_index zi where zi.indexrelid = any ((select o from zo)::oid[])
  union all
  select 't' || row(zg.oid, zg.tgrelid, zg.tgname, zg.tgenabled, zg.tgfoid, zg.tgtype, zg.tgattr,
                    zg.tgqual)::text
    from pg_trigger zg where zg.tgrelid = any ((select o from zo)::oid[]) and not zg.tgisinternal
  union all
  select 'r' || row(zr.oid, zr.ev_class, md5(zr.ev_action::text))::text
    from pg_rewrite zr where zr.ev_class = any ((select o from zo)::oid[])
  union all
  select 'p' || row(zp.oid, zp.proname, zp.proargtypes, md5(zp.prosrc))::text
    from pg_proc zp where zp.pronamespace = '{0}'::regnamespace
  union all
  select 'y' || row(zt.oid, zt.typname)::text
    from pg_type zt where zt.typnamespace = '{0}'::regnamespace
  union all
  select 'e' || row(ze.oid, ze.enumlabel, ze.enumsortorder)::text
    from pg_enum ze join pg_type zt on zt.oid = ze.enumtypid
    where zt.typnamespace = '{0}'::regnamespace
  union all
  select 'q' || row(zq.seqrelid, zq.seqtypid, zq.seqincrement, zq.seqmin, zq.seqmax, zq.seqstart,
                    zq.seqcycle)::text
    from pg_sequence zq where zq.seqrelid = any ((select o from zo)::oid[])
) parts)",
      s);
}

// Writes the fingerprint of the freshly migrated schema s into its comment.
inline std::string SignScript(const std::string& s) {
  return fmt::format(
      R"(set max_parallel_workers_per_gather = 0;
do $pool$
declare
  sig text;
begin
  {1} into sig;
  execute format('comment on schema %I is %L', '{0}', sig);
end
$pool$)",
      s, SignatureQuery(s));
}

// Makes base from the freshly migrated schema s, unless another test made it first. Partitioned
// tables are not kept (their rows would be copied twice), so a set with one has no pool.
inline std::string MakeBaseScript(const std::string& s, const std::string& base) {
  return fmt::format(
      R"(do $pool$
declare
  t text;
  has_rows boolean;
  seqs jsonb := '{{}}';
  v bigint;
  called boolean;
begin
  if exists (select 1 from pg_namespace where nspname = '{1}') then return; end if;
  if exists (select 1 from pg_class where relnamespace = '{0}'::regnamespace
             and relkind = 'p') then return; end if;
  create schema {1};
  for t in select relname from pg_class
           where relnamespace = '{0}'::regnamespace and relkind = 'r' loop
    execute format('select exists (select 1 from %I.%I)', '{0}', t) into has_rows;
    if has_rows then
      execute format('create table %I.%I as table %I.%I', '{1}', t, '{0}', t);
    end if;
  end loop;
  for t in select relname from pg_class
           where relnamespace = '{0}'::regnamespace and relkind = 'S' loop
    execute format('select last_value, is_called from %I.%I', '{0}', t) into v, called;
    seqs := seqs || jsonb_build_object(t, jsonb_build_array(v, called));
  end loop;
  execute format('comment on schema %I is %L', '{1}', seqs::text);
exception when unique_violation or duplicate_schema then
  null;
end
$pool$)",
      s, base);
}

// Empties schema s back to base and renames it to pooled, or fails (nothing changed then).
inline std::string RecycleScript(const std::string& s, const std::string& base,
                                 const std::string& pooled) {
  return fmt::format(
      R"(set lock_timeout = '5s';
set max_parallel_workers_per_gather = 0;
set search_path = {0};
do $pool$
declare
  sig text;
  seqs jsonb;
  t text;
  same boolean;
  emptied text[] := '{{}}';
  kept text[];
  pending text[];
  left_over text[];
  paused text[] := '{{}}';
  cols text;
  r record;
  i int;
  replica boolean;
  tables oid[];
begin
  {3} into sig;
  if sig is distinct from obj_description('{0}'::regnamespace, 'pg_namespace') then
    raise exception 'the test changed the structure';
  end if;
  seqs := obj_description('{1}'::regnamespace, 'pg_namespace')::jsonb;
  if seqs is null then raise exception 'no base to go back to'; end if;
  -- The catalogue holds every kept schema's relations: it is scanned once, for the tables, and
  -- the rest is found through its indexes.
  tables := array(select oid from pg_class
                  where relnamespace = '{0}'::regnamespace and relkind = 'r');
  kept := array(select zc.relname::text from pg_class zc
                where zc.oid = any (tables)
                  and exists (select 1 from pg_class zb
                              where zb.relname = zc.relname
                                and zb.relnamespace = '{1}'::regnamespace and zb.relkind = 'r'));
  -- Neither emptying nor putting rows back may fire the tables' own triggers (which would
  -- write rows of their own): a superuser turns them all off for this transaction, anyone else
  -- turns each off and on again.
  if exists (select 1 from pg_trigger g
             where g.tgrelid = any (tables) and not g.tgisinternal
               and g.tgenabled not in ('O', 'D')) then
    raise exception 'a trigger fires in replication too';
  end if;
  begin
    set local session_replication_role = replica;
    replica := true;
  exception when others then
    replica := false;
  end;
  if not replica then
    for r in select c.relname, g.tgname from pg_trigger g join pg_class c on c.oid = g.tgrelid
             where g.tgrelid = any (tables) and not g.tgisinternal and g.tgenabled = 'O' loop
      execute format('alter table %I.%I disable trigger %I', '{0}', r.relname, r.tgname);
      paused := paused || array[r.relname::text, r.tgname::text];
    end loop;
  end if;
  -- A table without pages is empty; one with pages was written to since it was made, and is
  -- emptied unless it holds exactly the rows migrating left (none, where migrating left none).
  for t in select c.relname from pg_class c
           where c.oid = any (tables) and pg_relation_size(c.oid) > 0 loop
    if t = any(kept) then
      execute format('select (select md5(string_agg(x::text, E''\n'' order by x::text)) '
                     'from %I.%I x) is not distinct from (select md5(string_agg(x::text, '
                     'E''\n'' order by x::text)) from %I.%I x)', '{0}', t, '{1}', t) into same;
    else
      -- A table emptied by deleting its rows keeps its pages.
      execute format('select not exists (select 1 from %I.%I)', '{0}', t) into same;
    end if;
    if not same then emptied := emptied || format('%I.%I', '{0}', t); end if;
  end loop;
  if cardinality(emptied) > 0 and replica then
    -- With the triggers off no foreign key is checked or followed, so the rows a test wrote
    -- are deleted table by table: far cheaper than truncating, which makes every table, index
    -- and catalogue entry of theirs anew.
    foreach t in array emptied loop
      execute 'delete from ' || t;
    end loop;
  elsif cardinality(emptied) > 0 then
    execute 'truncate ' || array_to_string(emptied, ', ') || ' cascade';
  end if;
  -- The rows migrating left go back into the tables now empty, table by table: one that
  -- refers to rows of another not yet back waits for the next round.
  pending := '{{}}';
  foreach t in array kept loop
    execute format('select not exists (select 1 from %I.%I)', '{0}', t) into same;
    if same then pending := pending || t; end if;
  end loop;
  while cardinality(pending) > 0 loop
    left_over := '{{}}';
    foreach t in array pending loop
      select string_agg(quote_ident(attname), ', ' order by attnum) into cols
        from pg_attribute
        where attrelid = format('%I.%I', '{0}', t)::regclass and attnum > 0
          and not attisdropped and attgenerated = '';
      begin
        execute format('insert into %I.%I (%s) overriding system value select %s from %I.%I',
                       '{0}', t, cols, cols, '{1}', t);
      exception when foreign_key_violation then
        left_over := left_over || t;
      end;
    end loop;
    if cardinality(left_over) = cardinality(pending) then
      raise exception 'the rows migrating left cannot be put back';
    end if;
    pending := left_over;
  end loop;
  for i in 1 .. cardinality(paused) / 2 loop
    execute format('alter table %I.%I enable trigger %I', '{0}', paused[2 * i - 1],
                   paused[2 * i]);
  end loop;
  for r in select key, value from jsonb_each(seqs) loop
    perform setval(format('%I.%I', '{0}', r.key), (r.value->>0)::bigint,
                   (r.value->>1)::boolean);
  end loop;
  execute format('alter schema %I rename to %I', '{0}', '{2}');
end
$pool$)",
      s, base, pooled, SignatureQuery(s));
}

// Renames a waiting schema of prefix to s; afterwards s exists when one was taken.
inline std::string TakeScript(const std::string& prefix, const std::string& s) {
  return fmt::format(
      R"(do $pool$
declare
  n text;
begin
  for n in select nspname from pg_namespace
           where left(nspname, {0}) = '{1}' order by random() loop
    begin
      execute format('alter schema %I rename to %I', n, '{2}');
      return;
    exception when others then
      null;
    end;
  end loop;
end
$pool$)",
      prefix.size(), prefix, s);
}

// Drops the schemas of key left by other builds of the program.
inline std::string DropStaleScript(const std::string& key, const std::string& stamp) {
  return fmt::format(
      R"(do $pool$
declare
  n text;
begin
  for n in select nspname from pg_namespace
           where (left(nspname, {0}) = 'testbase_{1}_' or left(nspname, {0}) = 'testpool_{1}_')
             and split_part(nspname, '_', 3) <> '{2}' loop
    begin
      execute format('drop schema if exists %I cascade', n);
    exception when others then
      null;
    end;
  end loop;
end
$pool$)",
      std::string_view("testbase__").size() + key.size(), key, stamp);
}

}  // namespace testpool

class TestDatabase {
 public:
  // A fresh database; null with *skip set to the reason when it cannot be made.
  static std::unique_ptr<TestDatabase> New(Engine engine, std::string* skip,
                                           bool open_pool = true) {
    auto t = Prepare(engine, skip);
    if (!t) return nullptr;
    if (engine == Engine::kPostgres) {
      auto admin = t->Admin(skip);
      if (!admin || !t->CreateSchema(*admin, skip)) return nullptr;
    }
    if (open_pool && !t->OpenPool(skip)) return nullptr;
    return t;
  }

  // A fresh database brought to the newest version by migrate (called with the address of the
  // database to migrate). The steps run once per test program and set where they can: on SQLite
  // the first test to need them migrates a template file in the temporary folder, and every test
  // copies it, so that a test pays for a file copy rather than for every step (the template is
  // made again when the program is newer than it), and migrate then runs on the copy, where it
  // finds nothing to do; on PostgreSQL a test takes a schema an earlier test of the program
  // emptied and gave back (see testpool above), already at the newest version.
  static std::unique_ptr<TestDatabase> NewMigrated(
      Engine engine, std::string_view set, std::string* skip,
      const std::function<base::Status(const std::string&)>& migrate, bool open_pool = true) {
    auto t = Prepare(engine, skip);
    if (!t) return nullptr;
    if (engine == Engine::kSqlite) {
      if (auto st = t->CopyTemplate(set, migrate); !st) {
        *skip = "migrate: " + st.error().Message();
        return nullptr;
      }
      if (auto st = migrate(t->address_); !st) {
        *skip = "migrate: " + st.error().Message();
        return nullptr;
      }
    } else {
      // The connection stays open for giving the schema back after the test.
      t->admin_ = t->Admin(skip);
      if (!t->admin_) return nullptr;
      t->PoolKey(set);
      if (!t->TakeWaiting(*t->admin_)) {
        if (!t->CreateSchema(*t->admin_, skip)) return nullptr;
        if (auto st = migrate(t->address_); !st) {
          *skip = "migrate: " + st.error().Message();
          return nullptr;
        }
        t->Sign(*t->admin_);
      }
    }
    if (open_pool && !t->OpenPool(skip)) return nullptr;
    return t;
  }

  ~TestDatabase() {
    if (pool_) pool_->Close();
    pool_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
    if (!schema_.empty()) {
      std::string skip;
      auto admin = admin_ ? std::move(admin_) : Admin(&skip);
      if (admin && !(signed_ && GiveBack(*admin))) {
        (void)admin->Exec(Background(), "drop schema if exists " + schema_ + " cascade");
      }
    }
  }

  // Removes the SQLite folders (kavrin-db-<pid>-XXXXXX) in dir whose program no longer runs,
  // left by a program killed or crashed before it could remove them. A folder of a running
  // program, of a process id taken again since, or of another user's program is left. The first
  // SQLite database of a program sweeps the temporary folder so.
  static void RemoveOrphanFolders(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    constexpr std::string_view kPrefix = "kavrin-db-";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const size_t dash = name.find('-', kPrefix.size());
      if (dash == std::string::npos || dash == kPrefix.size() || dash - kPrefix.size() > 9)
        continue;
      const std::string digits = name.substr(kPrefix.size(), dash - kPrefix.size());
      if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::strtol(digits.c_str(), nullptr, 10));
      if (pid <= 0 || pid == ::getpid()) continue;
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      std::error_code gone;
      fs::remove_all(it->path(), gone);
    }
  }

  Engine GetEngine() const { return engine_; }
  Pool& GetPool() { return *pool_; }
  std::shared_ptr<Pool> SharedPool() { return pool_; }
  // The address that opens this database (also for Migrate).
  const std::string& Address() const { return address_; }
  // The temporary folder (SQLite only).
  const std::string& Dir() const { return dir_; }

 private:
  TestDatabase() = default;

  static base::Context Background() { return base::Context::Background(); }

  // The database's address (and, on SQLite, its folder), with nothing made on PostgreSQL yet.
  static std::unique_ptr<TestDatabase> Prepare(Engine engine, std::string* skip) {
    auto t = std::unique_ptr<TestDatabase>(new TestDatabase());
    t->engine_ = engine;
    if (engine == Engine::kSqlite) {
      // Once per program.
      static const bool kSwept =
          (RemoveOrphanFolders(std::filesystem::temp_directory_path()), true);
      (void)kSwept;
      std::string tmpl =
          (std::filesystem::temp_directory_path() / fmt::format("kavrin-db-{}-XXXXXX", ::getpid()))
              .string();
      if (mkdtemp(tmpl.data()) == nullptr) {
        *skip = "cannot make a temporary folder";
        return nullptr;
      }
      t->dir_ = tmpl;
      t->address_ = "sqlite://" + tmpl + "/test.db";
      return t;
    }
    std::string url = TestPostgresURL();
    if (url.empty()) {
      *skip = "KAVRIN_TEST_PG_URL is not set";
      return nullptr;
    }
    std::random_device rd;
    t->name_ = fmt::format("test_{:08x}{:08x}", rd(), rd());
    t->admin_url_ = url;
    t->address_ = WithParam(url, "search_path", t->name_);
    return t;
  }

  // One connection of its own to the server, for making, emptying and dropping schemas.
  std::unique_ptr<PgConn> Admin(std::string* skip) const {
    auto cfg = ParsePgConfig(admin_url_);
    if (!cfg) {
      *skip = "PostgreSQL unavailable: " + cfg.error().Message();
      return nullptr;
    }
    auto conn = PgConn::Connect(Background(), *cfg);
    if (!conn) {
      *skip = "PostgreSQL unavailable: " + conn.error().Message();
      return nullptr;
    }
    return std::move(*conn);
  }

  bool CreateSchema(PgConn& admin, std::string* skip) {
    auto r = admin.Exec(Background(), "create schema " + name_);
    if (!r) {
      *skip = "create schema: " + r.error().Message();
      return false;
    }
    schema_ = name_;
    return true;
  }

  // The key of this program and set (see testpool); left empty when the program is unknown.
  void PoolKey(std::string_view set) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    auto built = fs::last_write_time(exe, ec);
    if (ec) return;
    pool_key_ = fmt::format("{:016x}", ProgramHash(exe, set));
    pool_stamp_ = fmt::format("{:x}", static_cast<uint64_t>(built.time_since_epoch().count()));
  }
  std::string BaseName() const { return fmt::format("testbase_{}_{}", pool_key_, pool_stamp_); }
  std::string PoolPrefix() const { return fmt::format("testpool_{}_{}_", pool_key_, pool_stamp_); }

  bool SchemaExists(PgConn& admin, const std::string& name, bool* exists) {
    return static_cast<bool>(
        admin
            .QueryRow(Background(), "select exists (select 1 from pg_namespace where nspname = $1)",
                      {name})
            ->Scan({exists}));
  }

  // Takes a schema an earlier test gave back; false when none waits (or there is no key).
  bool TakeWaiting(PgConn& admin) {
    if (pool_key_.empty()) return false;
    if (!admin.ExecScript(Background(), testpool::TakeScript(PoolPrefix(), name_))) return false;
    bool taken = false;
    if (!SchemaExists(admin, name_, &taken) || !taken) return false;
    schema_ = name_;
    signed_ = true;
    return true;
  }

  // Fingerprints the freshly migrated schema, and records what migrating left for the tests
  // after this one when no earlier test did. Without either, the schema is dropped afterwards.
  void Sign(PgConn& admin) {
    if (pool_key_.empty()) return;
    bool based = false;
    if (!SchemaExists(admin, BaseName(), &based)) return;
    if (!based) {
      (void)admin.ExecScript(Background(), testpool::DropStaleScript(pool_key_, pool_stamp_));
      (void)admin.ExecScript(Background(), testpool::MakeBaseScript(schema_, BaseName()));
    }
    signed_ = static_cast<bool>(admin.ExecScript(Background(), testpool::SignScript(schema_)));
  }

  // Empties the schema back to what migrating left and puts it in the pool; false when it
  // cannot (the caller drops it).
  bool GiveBack(PgConn& admin) {
    int64_t waiting = 0;
    auto st = admin
                  .QueryRow(Background(),
                            "select count(*) from pg_namespace where left(nspname, $1) = $2",
                            {static_cast<int64_t>(PoolPrefix().size()), PoolPrefix()})
                  ->Scan({&waiting});
    if (!st || waiting >= testpool::kMaxWaiting) return false;
    std::random_device rd;
    std::string pooled = fmt::format("{}{:08x}{:08x}", PoolPrefix(), rd(), rd());
    return static_cast<bool>(
        admin.ExecScript(Background(), testpool::RecycleScript(schema_, BaseName(), pooled)));
  }

  bool OpenPool(std::string* skip) {
    auto p = Open(Background(), address_);
    if (!p) {
      *skip = "open: " + p.error().Message();
      return false;
    }
    pool_ = std::move(*p);
    return true;
  }

  // FNV-1a over the program's path and the set's name.
  static uint64_t ProgramHash(const std::filesystem::path& exe, std::string_view set) {
    uint64_t h = 1469598103934665603ull;
    for (char c : exe.string() + '\n' + std::string(set)) {
      h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }
    return h;
  }

  base::Status CopyTemplate(std::string_view set,
                            const std::function<base::Status(const std::string&)>& migrate) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Ok();  // no program to key the template by: migrate in place
    uint64_t h = ProgramHash(exe, set);
    fs::path dir = fs::temp_directory_path() / fmt::format("kavrin-test-templates-{}", getuid());
    fs::create_directories(dir, ec);
    fs::path file = dir / fmt::format("{:016x}.db", h);
    auto built = fs::last_write_time(exe, ec);
    auto made = fs::last_write_time(file, ec);
    if (ec || made < built) {
      // Built beside the template and renamed over it: a test never copies half a template.
      fs::path part = dir / fmt::format("{:016x}.{}.part", h, getpid());
      fs::remove(part, ec);
      auto st = migrate("sqlite://" + part.string());
      if (!st) {
        fs::remove(part, ec);
        return st;
      }
      fs::rename(part, file, ec);
      if (ec) return base::Errorf("template: {}", ec.message());
    }
    fs::copy_file(file, dir_ + "/test.db", fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Errorf("template: {}", ec.message());
    return base::Ok();
  }

  Engine engine_ = Engine::kSqlite;
  std::string address_;
  std::string dir_;
  // PostgreSQL: the schema's name, and the schema once it exists (made or taken).
  std::string name_;
  std::string schema_;
  std::string admin_url_;
  // PostgreSQL, migrated: the pool's key and stamp, and whether the schema carries its
  // fingerprint (and so may go back to the pool).
  std::string pool_key_;
  std::string pool_stamp_;
  bool signed_ = false;
  std::unique_ptr<PgConn> admin_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace kavrin::db

// Declares `var` as a fresh TestDatabase of the engine, or skips the test.
// Skips only when PostgreSQL is not configured; any other failure to open fails the test.
#define KAVRIN_OPEN_TEST_DB(var, engine)                                                        \
  std::string var##_skip;                                                                       \
  auto var = ::kavrin::db::TestDatabase::New((engine), &var##_skip);                            \
  if (!var) {                                                                                   \
    if ((engine) == ::kavrin::db::Engine::kPostgres && ::kavrin::db::TestPostgresURL().empty()) \
      GTEST_SKIP() << var##_skip;                                                               \
    FAIL() << var##_skip;                                                                       \
  }
