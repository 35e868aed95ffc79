// Test support: makes the database refuse writes of chosen media_files rows, so a test can fail
// a statement in the middle of a transaction and see what stays.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "base/context.h"
#include "database/db/testing.h"

namespace kavrin::store::testing {

// From now on the database refuses to insert, update or delete a media_files row whose path
// (the new one for inserts and updates, the old one for deletes) contains "refused".
inline void RefuseFileWrites(db::TestDatabase& tdb, db::Engine engine) {
  if (engine == db::Engine::kSqlite) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open((tdb.Dir() + "/test.db").c_str(), &conn), SQLITE_OK);
    const char* sql =
        "create trigger refuse_insert before insert on media_files when new.path like "
        "'%refused%' begin select raise(abort, 'write refused'); end;"
        "create trigger refuse_update before update on media_files when new.path like "
        "'%refused%' begin select raise(abort, 'write refused'); end;"
        "create trigger refuse_delete before delete on media_files when old.path like "
        "'%refused%' begin select raise(abort, 'write refused'); end;";
    char* err = nullptr;
    int rc = sqlite3_exec(conn, sql, nullptr, nullptr, &err);
    std::string message = err == nullptr ? "" : err;
    sqlite3_free(err);
    sqlite3_close(conn);
    ASSERT_EQ(rc, SQLITE_OK) << message;
    return;
  }
  const base::Context ctx = base::Context::Background();
  auto fn = tdb.GetPool().Exec(
      ctx,
      "create function refuse_file_write() returns trigger language plpgsql as $$ begin "
      "if (tg_op = 'DELETE' and old.path like '%refused%') or (tg_op <> 'DELETE' and new.path "
      "like '%refused%') then raise exception 'write refused'; end if; "
      "if tg_op = 'DELETE' then return old; end if; return new; end $$");
  ASSERT_TRUE(fn) << fn.error().Message();
  auto trig = tdb.GetPool().Exec(
      ctx,
      "create trigger refuse_file_write before insert or update or delete on media_files for each "
      "row execute function refuse_file_write()");
  ASSERT_TRUE(trig) << trig.error().Message();
}

}  // namespace kavrin::store::testing
