// Fuzz target for the statement translation and the registered functions: any text must
// translate without failing, and the translated text must prepare and run on SQLite (or fail with
// an error) without crashing, hanging or reading out of bounds.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "database/pgsqlite/pgsqlite.h"

namespace {

constexpr const char* kSchema = R"(
create table files (id text primary key, library text, kind text, title text, size bigint,
  created_at timestamp, tags text[], probe jsonb, score double precision, hdr boolean,
  day date);
insert into files values ('f1', 'a', 'movie', 'Fifty 50% Off', 120, 1709508600000000000,
  '{"x","hd"}', '{"codec":"h264","hdr":true,"d":[1,[2,{"e":null}]]}', 2.5, 1, '2024-03-03');
insert into files values ('f2', 'b', 'episode', 'ÉCOLE été', null, null, '{}', null, null,
  null, null);
insert into files values ('f3', null, 'extra', 'a_b\story', -5, -9223372036854775807, '{"a,b"}',
  '[1,2,3]', -1e308, 0, '1677-09-22');
)";

int work = 0;  // progress-handler calls of the current input

sqlite3* Database() {
  static sqlite3* db = [] {
    sqlite3* d = nullptr;
    if (sqlite3_open(":memory:", &d) != SQLITE_OK) std::abort();
    if (!kavrin::pgsqlite::RegisterFunctionsOn(d)) std::abort();
    if (sqlite3_exec(d, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    // A runaway statement (a recursive CTE, a huge join) is stopped after a bounded amount of
    // work.
    sqlite3_progress_handler(
        d, 1000, [](void*) { return ++work > 2000 ? 1 : 0; }, nullptr);
    sqlite3_limit(d, SQLITE_LIMIT_LENGTH, 1 << 20);
    return d;
  }();
  work = 0;
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  static kavrin::pgsqlite::Schema schema = [] {
    using kavrin::pgsqlite::ColumnKind;
    kavrin::pgsqlite::Schema s;
    s.Add("files", "id", ColumnKind::kOther, true);
    s.Add("files", "created_at", ColumnKind::kTimestamp);
    s.Add("files", "tags", ColumnKind::kArray);
    s.Add("files", "probe", ColumnKind::kJson);
    s.Add("files", "score", ColumnKind::kFloat);
    s.Add("files", "hdr", ColumnKind::kBool);
    s.Add("files", "day", ColumnKind::kDate);
    return s;
  }();
  (void)kavrin::pgsqlite::TranslateChecked(sql, nullptr);
  kavrin::pgsqlite::Translation t = kavrin::pgsqlite::TranslateChecked(sql, &schema);
  if (!t.refusal.empty()) return 0;
  sqlite3* db = Database();
  const char* tail = t.text.c_str();
  const char* end = tail + t.text.size();
  for (int n = 0; n < 4 && tail < end; ++n) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &stmt, &tail) != SQLITE_OK) {
      break;
    }
    if (!stmt) break;
    // Writes are rolled back so every input sees the same rows.
    sqlite3_exec(db, "SAVEPOINT fuzz", nullptr, nullptr, nullptr);
    for (int i = 0; i < 100 && sqlite3_step(stmt) == SQLITE_ROW; ++i) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) (void)sqlite3_column_text(stmt, c);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "ROLLBACK TO fuzz; RELEASE fuzz", nullptr, nullptr, nullptr);
  }
  return 0;
}
