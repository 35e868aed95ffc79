// Cost of a point select through the dialect layer (cached translation, pooled connection,
// prepared-statement cache) against the same select through the raw SQLite API.
// Run: build-*/pgsqlite_bench; compare BM_Translated with BM_Raw (target: within 1.5x).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "kavrin/pgsqlite/pgsqlite.h"

namespace {

constexpr int kRows = 1000;

std::string Setup() {
  auto dir = std::filesystem::temp_directory_path() / "pgsqlite-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string path = (dir / "bench.db").string();
  auto h = kavrin::pgsqlite::Named("bench").Open(path);
  if (!h) std::abort();
  auto ctx = base::Context::Background();
  (void)(*h)->Exec(ctx, "create table items (id integer primary key, name text, size integer)");
  auto tx = (*h)->Begin(ctx);
  for (int i = 0; i < kRows; ++i) {
    std::vector<kavrin::db::Value> args = {i, "item " + std::to_string(i), i * 10};
    (void)(*tx)->Exec(ctx, "insert into items values ($1, $2, $3)", args);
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
    args[0] = (i++ % kRows);
    auto r = (*h)->Query(ctx, "select name, size::int from items where id = $1", args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Translated)->Iterations(100000);

void BM_Raw(benchmark::State& state) {
  static std::string path = Setup();
  sqlite3* db;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt;
  sqlite3_prepare_v3(db, "select name, CAST(size AS INTEGER) AS size from items where id = ?1", -1,
                     SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  int i = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(stmt, 1, i++ % kRows);
    std::string name;
    int64_t size = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      name.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                  sqlite3_column_bytes(stmt, 0));
      size = sqlite3_column_int64(stmt, 1);
    }
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(size);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}
BENCHMARK(BM_Raw)->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
