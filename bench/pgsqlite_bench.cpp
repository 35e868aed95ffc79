// Cost of a point select through the dialect layer (cached translation, pooled connection,
// prepared-statement cache) against the same select through the raw SQLite API.
// Run: build/bench/base_benchmarks --benchmark_filter='^(BM_)?(Translated|Raw)(/|$)'; compare
// BM_Translated with BM_Raw (target: within 1.5x).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "database/db/value.h"
#include "database/pgsqlite/pgsqlite.h"

namespace pgsqlite_bench {

// Times queries over one small table on disk, in pairs that differ only in the route taken to
// SQLite. BM_Translated and BM_Raw fetch one row by id; Translated and Raw take their SQL from the
// captures at the end and return many rows. Each function calls Setup through its own static, so
// the table is built once per function. The path is the same for all of them, so a later Setup
// replaces the file with one of equal content.
constexpr int kRows = 1000;

// Removes what an earlier run left, since creating the table again in an old file would fail.
std::string Setup() {
  auto dir = std::filesystem::temp_directory_path() / "pgsqlite-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "bench.db").string();
  auto h = kavrin::pgsqlite::Named("bench").Open(path);
  if (!h) std::abort();
  auto ctx = base::Context::Background();
  (void)(*h)->Exec(ctx,
                   "create table items (id integer primary key, name text, size integer, "
                   "grp integer not null, created_at timestamp)");
  (void)(*h)->Exec(ctx, "create index items_grp on items (grp, size)");
  // One transaction around the inserts lets SQLite commit once instead of once per row.
  auto tx = (*h)->Begin(ctx);
  for (int i = 0; i < kRows; ++i) {
    // Row 53 gets size 530, group 3 and a time 53 hours after the base, in nanoseconds. The 1,000
    // rows form 50 groups of 20.
    std::vector<kavrin::db::Value> args = {
        i, "item " + std::to_string(i), i * 10, i % 50,
        int64_t{1700000000} * 1000000000 + int64_t{i} * 3600000000000};
    (void)(*tx)->Exec(ctx, "insert into items values ($1, $2, $3, $4, $5)", args);
  }
  (void)(*tx)->Commit();
  (*h)->Close();
  return path;
}

void BM_Translated(benchmark::State& state) {
  static std::string path = Setup();
  auto h = kavrin::pgsqlite::Named("bench").Open(path);
  auto ctx = base::Context::Background();
  int i = 0;
  std::vector<kavrin::db::Value> args(1);
  for (auto _ : state) {
    // The ids run from 0 to 999 and wrap, so every lookup finds a row.
    args[0] = (i++ % kRows);
    auto r = (*h)->Query(ctx, "select name, size::int from items where id = $1", args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Translated)->Iterations(::bench::Rounds(100000));

void BM_Raw(benchmark::State& state) {
  static std::string path = Setup();
  sqlite3* db;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt;
  // Prepared once outside the loop, so parsing and planning stay out of the raw figure.
  sqlite3_prepare_v3(db, "select name, CAST(size AS INTEGER) AS size from items where id = ?1", -1,
                     SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  int i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(stmt, 1, i++ % kRows);
    std::string name;
    int64_t size = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The text pointer is valid only until the next step or reset, so the name is copied here.
      name.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                  sqlite3_column_bytes(stmt, 0));
      size = sqlite3_column_int64(stmt, 1);
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(size);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_Raw)->Iterations(::bench::Rounds(100000));

// The same statement written in PostgreSQL's dialect (through the layer) and by hand for
// SQLite (raw API), for the statement shapes whose translation costs most.
void Translated(benchmark::State& state, const char* sql) {
  static std::string path = Setup();
  auto h = kavrin::pgsqlite::Named("bench").Open(path);
  auto ctx = base::Context::Background();
  for (auto _ : state) {
    auto r = (*h)->Query(ctx, sql);
    benchmark::DoNotOptimize(r);
  }
}

void Raw(benchmark::State& state, const char* sql) {
  static std::string path = Setup();
  sqlite3* db;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt;
  sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  for (auto _ : state) {
    // Summing the first column makes the loop read a value from every row.
    int64_t sum = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) sum += sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}

// For group 3 the candidates are ids 3, 53 and so on to 953; the smallest size is 30, so id 3 is
// kept.
BENCHMARK_CAPTURE(Translated, DistinctOn,
                  "select distinct on (grp) grp, id from items order by grp, size");
// With a single min(), SQLite takes the bare column id from the row that holds the minimum, which
// gives the same row as DISTINCT ON.
BENCHMARK_CAPTURE(Raw, DistinctOn,
                  "select grp, id, min(size) from items group by grp order by grp");
BENCHMARK_CAPTURE(Translated, IntervalExtract,
                  "select id, extract(epoch from created_at - 1700000000000000000) from items "
                  "where created_at + interval '1 day' > 1702000000000000000");
// 86400000000000 is one day in nanoseconds. A row passes when its hours times 3600 exceed
// 1,913,600 seconds, so rows 532 to 999 match, 468 in all.
BENCHMARK_CAPTURE(Raw, IntervalExtract,
                  "select id, (created_at - 1700000000000000000) / 1e9 from items where "
                  "created_at + 86400000000000 > 1702000000000000000");

}  // namespace pgsqlite_bench

BENCHMARK_MAIN();
