// Upserting 10,000 files of one library and reading the probe work list, on SQLite and (when
// KAVRIN_TEST_PG_URL is set) on PostgreSQL.
#include <benchmark/benchmark.h>

#include <string>

#include "kavrin/db/testing.h"
#include "kavrin/store/files.h"
#include "kavrin/store/migrations.h"

namespace {

using kavrin::db::Engine;
namespace store = kavrin::store;

class Files : public store::FileOps {
 public:
  explicit Files(store::DB* db) : StoreBase(db) {}
};

constexpr int kFiles = 10000;

std::unique_ptr<kavrin::db::TestDatabase> Fresh(benchmark::State& state, Engine engine) {
  std::string skip;
  auto t = kavrin::db::TestDatabase::New(engine, &skip);
  if (!t) {
    state.SkipWithError(skip.c_str());
    return nullptr;
  }
  if (!kavrin::db::Migrate(base::Context::Background(), t->Address(), store::Migrations())) {
    state.SkipWithError("migrate failed");
    return nullptr;
  }
  return t;
}

void Upsert(Files& s, int i, int run) {
  store::FileUpsert f;
  f.file_key = "L:film " + std::to_string(i) + ".mkv";
  f.library_id = "L";
  f.library_name = "Films";
  f.library_kind = "movies";
  f.path = "Films/film " + std::to_string(i) + ".mkv";
  f.size_bytes = 1000 + run;
  f.kind = "movie";
  (void)s.UpsertFile(base::Context::Background(), f);
}

void BM_UpsertFiles(benchmark::State& state) {
  auto engine = static_cast<Engine>(state.range(0));
  auto t = Fresh(state, engine);
  if (!t) return;
  Files s(&t->GetPool());
  int run = 0;
  for (auto _ : state) {
    for (int i = 0; i < kFiles; ++i) Upsert(s, i, run);
    ++run;
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_FilesNeedingProbe(benchmark::State& state) {
  auto engine = static_cast<Engine>(state.range(0));
  auto t = Fresh(state, engine);
  if (!t) return;
  Files s(&t->GetPool());
  for (int i = 0; i < kFiles; ++i) Upsert(s, i, 0);
  for (auto _ : state) {
    auto list = s.FilesNeedingProbe(base::Context::Background(), state.range(1));
    benchmark::DoNotOptimize(list);
  }
}

BENCHMARK(BM_UpsertFiles)
    ->Arg(static_cast<int>(Engine::kSqlite))
    ->Arg(static_cast<int>(Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_FilesNeedingProbe)
    ->Args({static_cast<int>(Engine::kSqlite), 100})
    ->Args({static_cast<int>(Engine::kPostgres), 100})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
