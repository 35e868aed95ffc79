// The store's bulk writes and work lists, on SQLite and (when KAVRIN_TEST_PG_URL is set) on
// PostgreSQL. Rates are wall-clock time; an upsert that fails fails the run (exit status 1).
//
//   BM_UpsertFiles/<engine>/<rows per transaction>  10,000 upserts; 1 is each in its own
//   BM_BatchedUpsertSpeedup/<engine>                 autocommit against batches of 200, one run
//   BM_ProbePageScaling/<engine>                     a page of 100 at 100k rows against at 1k
//                                                    (--quick: at 10k, 10 times)
//   BM_PreparedSpeedup                               PostgreSQL: unnamed against prepared upserts
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "database/db/postgres.h"
#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/migrations.h"
#include "quick.h"

namespace store_bench {

using kavrin::db::Engine;
namespace db = kavrin::db;
namespace store = kavrin::store;
using Clock = std::chrono::steady_clock;

using store::Files;

const int kFiles = ::bench::Pick(10000, 400);
constexpr int kBatchRows = 200;

bool failed = false;

void Fail(benchmark::State& state, const std::string& what) {
  failed = true;
  state.SkipWithError(what.c_str());
}

std::unique_ptr<db::TestDatabase> Fresh(benchmark::State& state, Engine engine) {
  std::string skip;
  auto t = ::bench::MigratedDatabase(engine, "catalogue", &skip, [](const std::string& address) {
    return db::Migrate(base::Context::Background(), address, store::Migrations());
  });
  if (!t) {
    if (skip.starts_with("migrate: ")) {
      Fail(state, skip);
    } else {
      state.SkipWithError(skip.c_str());
    }
    return nullptr;
  }
  return t;
}

store::FileUpsert Row(int i, int run) {
  store::FileUpsert f;
  f.file_key = "L:film " + std::to_string(i) + ".mkv";
  f.library_id = "L";
  f.library_name = "Films";
  f.library_kind = "movies";
  f.path = "Films/film " + std::to_string(i) + ".mkv";
  f.size_bytes = 1000 + run;
  f.kind = "movie";
  return f;
}

// Upserts rows [0, n) in transactions of `batch` rows (1: each on its own); false on an error.
bool UpsertAll(benchmark::State& state, Files& s, int n, int run, int batch) {
  const auto& ctx = base::Context::Background();
  if (batch <= 1) {
    for (int i = 0; i < n; ++i) {
      if (auto r = s.UpsertFile(ctx, Row(i, run)); !r) {
        Fail(state, "upsert: " + r.error().Message());
        return false;
      }
    }
    return true;
  }
  store::TxBatch<Files> tx(s, batch);
  for (int i = 0; i < n; ++i) {
    auto in_tx = tx.Open(ctx);
    if (!in_tx) {
      Fail(state, "begin: " + in_tx.error().Message());
      return false;
    }
    if (auto r = (*in_tx)->UpsertFile(ctx, Row(i, run)); !r) {
      Fail(state, "upsert: " + r.error().Message());
      return false;
    }
    if (auto c = tx.Wrote(ctx); !c) {
      Fail(state, "commit: " + c.error().Message());
      return false;
    }
  }
  if (auto st = tx.Commit(ctx); !st) {
    Fail(state, "commit: " + st.error().Message());
    return false;
  }
  return true;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_UpsertFiles(benchmark::State& state) {
  auto t = Fresh(state, static_cast<Engine>(state.range(0)));
  if (!t) return;
  Files s(&t->GetPool());
  int run = 0;
  for (auto _ : state) {
    if (!UpsertAll(state, s, kFiles, run++, static_cast<int>(state.range(1)))) return;
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

// Both ways in one run, each over a fresh table, so the ratio compares like with like.
void BM_BatchedUpsertSpeedup(benchmark::State& state) {
  auto engine = static_cast<Engine>(state.range(0));
  for (auto _ : state) {
    double took[2] = {0, 0};
    for (int mode = 0; mode < 2; ++mode) {
      auto t = Fresh(state, engine);
      if (!t) return;
      Files s(&t->GetPool());
      auto start = Clock::now();
      if (!UpsertAll(state, s, kFiles, 0, mode == 0 ? 1 : kBatchRows)) return;
      took[mode] = Seconds(Clock::now() - start);
    }
    state.counters["autocommit_us_per_row"] = took[0] * 1e6 / kFiles;
    state.counters["batched_us_per_row"] = took[1] * 1e6 / kFiles;
    state.counters["speedup"] = took[0] / took[1];
  }
}

// Fills media_files with n live rows that all need a probe, in one statement.
bool Fill(benchmark::State& state, db::Pool& pool, int n) {
  std::string sql =
      "with recursive g(n) as (select 1 union all select n + 1 from g where n < " +
      std::to_string(n) +
      ") insert into media_files (file_key, library_id, library_name, path, size_bytes) "
      "select 'L:f' || n, 'L', 'Films', 'Films/f' || n, n from g";
  if (auto r = pool.Exec(base::Context::Background(), sql); !r) {
    Fail(state, "fill: " + r.error().Message());
    return false;
  }
  (void)pool.Exec(base::Context::Background(), "analyze media_files");
  return true;
}

// The time of one page of 100 from the probe list; negative on a failure.
double PageSeconds(benchmark::State& state, Files& s) {
  auto start = Clock::now();
  auto page = s.FilesNeedingProbe(base::Context::Background(), 100);
  double took = Seconds(Clock::now() - start);
  if (!page || page->size() != 100) {
    Fail(state, page ? "short page" : "page: " + page.error().Message());
    return -1;
  }
  return took;
}

void BM_ProbePageScaling(benchmark::State& state) {
  auto engine = static_cast<Engine>(state.range(0));
  auto small = Fresh(state, engine);
  auto large = Fresh(state, engine);
  if (!small || !large) return;
  if (!Fill(state, small->GetPool(), 1000) ||
      !Fill(state, large->GetPool(), ::bench::Pick(100000, 10000))) {
    return;
  }
  Files s(&small->GetPool());
  Files l(&large->GetPool());
  const int kReps = ::bench::Pick(200, 10);
  for (auto _ : state) {
    // Alternating, so that neither size always runs on a warmer cache or a quieter machine.
    double at_1k = 0, at_100k = 0;
    for (int i = 0; i < kReps; ++i) {
      double a = PageSeconds(state, s);
      double b = PageSeconds(state, l);
      if (a < 0 || b < 0) return;
      at_1k += a;
      at_100k += b;
    }
    state.counters["page_1k_ms"] = at_1k * 1e3 / kReps;
    state.counters["page_100k_ms"] = at_100k * 1e3 / kReps;
    state.counters["ratio_100k_to_1k"] = at_100k / at_1k;
  }
}

// Unnamed against prepared statements, each over a fresh database and a pool of its own, in the
// order unnamed, prepared, prepared, unnamed.
void BM_PreparedSpeedup(benchmark::State& state) {
  const int kRows = ::bench::Pick(2000, 100);
  for (auto _ : state) {
    double took[2] = {0, 0};
    for (int k = 0; k < 4; ++k) {
      int mode = k == 0 || k == 3 ? 0 : 1;
      auto t = Fresh(state, Engine::kPostgres);
      if (!t) return;
      auto cfg = db::ParsePgConfig(t->Address());
      if (!cfg) return Fail(state, "config: " + cfg.error().Message());
      cfg->statement_cache = mode == 0 ? 0 : 256;
      auto pool = db::PgPool::New(*cfg);
      Files s(pool.get());
      // One round opens the connection and inserts the rows; the timed round updates them.
      bool ok = UpsertAll(state, s, kRows, 0, 1);
      auto start = Clock::now();
      ok = ok && UpsertAll(state, s, kRows, 1, 1);
      took[mode] += Seconds(Clock::now() - start);
      pool->Close();
      if (!ok) return;
    }
    state.counters["unnamed_us_per_row"] = took[0] * 1e6 / (2 * kRows);
    state.counters["prepared_us_per_row"] = took[1] * 1e6 / (2 * kRows);
    state.counters["speedup"] = took[0] / took[1];
  }
}

constexpr int kSqlite = static_cast<int>(Engine::kSqlite);
constexpr int kPostgres = static_cast<int>(Engine::kPostgres);

BENCHMARK(BM_UpsertFiles)
    ->ArgsProduct({{kSqlite, kPostgres}, {1, kBatchRows}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));
BENCHMARK(BM_BatchedUpsertSpeedup)
    ->Arg(kSqlite)
    ->Arg(kPostgres)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));
BENCHMARK(BM_ProbePageScaling)
    ->Arg(kSqlite)
    ->Arg(kPostgres)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));
BENCHMARK(BM_PreparedSpeedup)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace store_bench

KAVRIN_BENCHMARK_FAILS(store_bench::failed)
