// Opening and migrating a fresh coordinator database, as the first start of a coordinator pays
// it, on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL. Each iteration makes a new
// empty database (a new file, or a new schema), opens it and brings it to the newest version;
// making and removing the empty database is not timed. A failure fails the run (exit status 1).
//
//   BM_OpenAndMigrate/<engine>
#include <benchmark/benchmark.h>

#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "seeding.h"

namespace salverin_db_bench {

using salverin::bench::failed;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;

void BM_OpenAndMigrate(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    std::string skip;
    auto fresh = kdb::TestDatabase::New(engine, &skip, /*open_pool=*/false);
    if (!fresh) {
      state.SkipWithError(skip.c_str());
      return;
    }
    state.ResumeTiming();
    auto db = sdb::Open(ctx, fresh->Address());
    if (!db) {
      failed = true;
      state.SkipWithError(("open: " + db.error().Message()).c_str());
      return;
    }
    auto st = sdb::Migrate(ctx, *db);
    db->pool->Close();
    state.PauseTiming();
    if (!st) {
      failed = true;
      state.SkipWithError(("migrate: " + st.error().Message()).c_str());
      return;
    }
    fresh.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_OpenAndMigrate)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(20));

}  // namespace salverin_db_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)
