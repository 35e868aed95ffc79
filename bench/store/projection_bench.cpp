// Projecting 10,000 farm files into one library, storing the stream cursor after each, and
// reading the cursor back, on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL.
#include <benchmark/benchmark.h>

#include <string>

#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/projection.h"

namespace store_projection_bench {

using kavrin::db::Engine;
namespace store = kavrin::store;

using store::Projection;

// Times the write path of a file stream, in which a file is upserted and the cursor then moved to
// its sequence number, and separately the bare cursor read. Both cases start from a migrated
// database given by Fresh and work through one Projection on its pool. Problems are reported as
// skipped cases.
const int kFiles = ::bench::Pick(10000, 500);
constexpr std::string_view kStream = "salverin-files";

std::unique_ptr<kavrin::db::TestDatabase> Fresh(benchmark::State& state, Engine engine) {
  std::string skip;
  auto t = ::bench::MigratedDatabase(engine, "catalogue", &skip, [](const std::string& address) {
    return kavrin::db::Migrate(base::Context::Background(), address, store::Migrations());
  });
  if (!t) {
    state.SkipWithError(skip.c_str());
    return nullptr;
  }
  return t;
}

// The row depends on i alone, so a later pass sends exactly the values already stored; file 7
// always has 1,007 bytes.
store::FileUpsert File(int i) {
  store::FileUpsert f;
  f.file_key = "L:film " + std::to_string(i) + ".mkv";
  f.library_id = "L";
  f.library_name = "Films";
  f.library_kind = "movies";
  f.path = "Films/film " + std::to_string(i) + ".mkv";
  f.size_bytes = 1000 + i;
  f.kind = "movie";
  f.content_version = 1;
  return f;
}

// One pass over the 10,000 files; the first pass inserts, later passes update in place.
void BM_ProjectFiles(benchmark::State& state) {
  auto t = Fresh(state, static_cast<Engine>(state.range(0)));
  if (!t) return;
  Projection s(&t->GetPool());
  const base::Context ctx = base::Context::Background();
  // Lives outside the loop so that numbering continues across passes: with 10,000 files, the
  // second pass ends at 20,000.
  int64_t seq = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) {
      auto r = s.UpsertProjectedFile(ctx, "farm-" + std::to_string(i), File(i));
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      // Follows the upsert, so the stored cursor never points past a file that has not been
      // written.
      if (!s.SetCursor(ctx, kStream, ++seq)) {
        state.SkipWithError("set cursor failed");
        return;
      }
    }
    auto back = s.GetCursor(ctx, kStream);
    // Catches a lost or stale cursor, since the value must equal the last number stored. No return
    // is needed: the benchmark loop ends by itself after SkipWithError.
    if (!back || *back != seq) state.SkipWithError("cursor read back wrong");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_GetCursor(benchmark::State& state) {
  auto t = Fresh(state, static_cast<Engine>(state.range(0)));
  if (!t) return;
  Projection s(&t->GetPool());
  const base::Context ctx = base::Context::Background();
  (void)s.SetCursor(ctx, kStream, 42);
  for (auto _ : state) {
    auto seq = s.GetCursor(ctx, kStream);
    // Keeps the compiler from dropping a result that nothing else uses.
    benchmark::DoNotOptimize(seq);
  }
}

BENCHMARK(BM_ProjectFiles)
    ->Arg(static_cast<int>(Engine::kSqlite))
    ->Arg(static_cast<int>(Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(2));
// Sets no iteration count, so the library repeats this short read until the timing is steady.
BENCHMARK(BM_GetCursor)
    ->Arg(static_cast<int>(Engine::kSqlite))
    ->Arg(static_cast<int>(Engine::kPostgres))
    ->Unit(benchmark::kMicrosecond);

}  // namespace store_projection_bench

BENCHMARK_MAIN();
