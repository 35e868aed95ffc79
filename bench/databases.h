// A migrated database for a benchmark case: made and migrated anew for each case of a full run,
// as the figures were measured; with --quick taken from the migrated databases the program keeps
// between its cases (TestDatabase::NewMigrated: a copy of a migrated SQLite file, an emptied
// PostgreSQL schema given back by an earlier case), so that a smoke run pays for the migration
// once a program and set rather than once a case. What a case measures is the same either way.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "database/db/testing.h"
#include "quick.h"

namespace bench {

// Null with *skip set to the reason when the database cannot be made or migrated; a migration
// that failed reads "migrate: …".
inline std::unique_ptr<kavrin::db::TestDatabase> MigratedDatabase(
    kavrin::db::Engine engine, std::string_view set, std::string* skip,
    const std::function<base::Status(const std::string&)>& migrate, bool open_pool = true) {
  if (Quick()) {
    return kavrin::db::TestDatabase::NewMigrated(engine, set, skip, migrate, open_pool);
  }
  auto t = kavrin::db::TestDatabase::New(engine, skip, open_pool);
  if (!t) return nullptr;
  if (auto st = migrate(t->Address()); !st) {
    *skip = "migrate: " + st.error().Message();
    return nullptr;
  }
  return t;
}

}  // namespace bench

namespace bench {

// PostgreSQL's ANALYZE of the tables of the case's own schema (the connection's current schema),
// which gives the planner the statistics autovacuum keeps of tables in use a while. A bare ANALYZE
// reads every table of the database, the other cases' and tests' schemas included, for figures
// the case's statements never use.
inline constexpr const char* kAnalyzeSchema =
    "do $$ declare t text; begin for t in select format('%I.%I', schemaname, tablename) from "
    "pg_tables where schemaname = current_schema() loop execute 'analyze ' || t; end loop; end $$";

}  // namespace bench
