// The scan's file upserts at library scale, on SQLite and (when KAVRIN_TEST_PG_URL is set) on
// PostgreSQL: 100,000 files upserted in batches of 500, each batch one transaction, first as new
// rows and then again as an unchanged walk by the next scan (every upsert updates its row).
// Rates are wall-clock rows per second; an operation that fails fails the run (exit status 1).
//
//   BM_FileUpserts/<engine>   insert_rows_per_s, update_rows_per_s
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_files_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
using Clock = std::chrono::steady_clock;

const int kRows = ::bench::Pick(100000, 2000);
constexpr int kBatch = 500;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using salverin::bench::TxPool;

store::File Walked(int i, const std::string& scan) {
  store::File f;
  f.id = "file-" + std::to_string(i);
  f.scan_id = scan;
  f.first_seen_scan_id = scan;
  f.library_id = "L";
  f.rel_path = "Films/Film " + std::to_string(i) + "/Film " + std::to_string(i) + ".mkv";
  f.size = int64_t{1} << 30 | i;
  f.mtime = base::FromUnix(1714557600 + i);
  f.created_at = base::FromUnix(1714557600);
  f.inode = 1000 + i;
  f.sidecars = std::vector<store::Sidecar>{{"Film.en.srt", 40000, 1714557600}};
  return f;
}

// Upserts every file, kBatch to a transaction; the elapsed seconds, or a failure.
base::Result<double> UpsertAll(const base::Context& ctx, kdb::Pool& pool, TxPool& through,
                               store::FileStore& files, const std::string& scan) {
  const auto start = Clock::now();
  for (int at = 0; at < kRows; at += kBatch) {
    auto tx = pool.Begin(ctx);
    if (!tx) return std::unexpected(tx.error());
    through.Use(tx->get());
    for (int i = at; i < at + kBatch; ++i) {
      if (auto st = files.Upsert(ctx, Walked(i, scan)); !st) return std::unexpected(st.error());
    }
    if (auto st = (*tx)->Commit(ctx); !st) return std::unexpected(st.error());
  }
  return Seconds(Clock::now() - start);
}

void BM_FileUpserts(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    store::Store direct = store::New(db->pool);
    if (auto r = db->pool->Exec(ctx,
                                "INSERT INTO libraries (id, name, path, created_at, updated_at) "
                                "VALUES ('L', 'Films', '/m', '2024-05-01T10:00:00Z', "
                                "'2024-05-01T10:00:00Z')");
        !r) {
      return Fail(state, r.error().Message());
    }
    for (const char* id : {"S1", "S2"}) {
      store::Scan s;
      s.id = id;
      s.root = "/m";
      s.library_id = "L";
      // One scan of a library walks at a time: the first has finished when the next walks.
      if (s.id == "S1") s.state = store::kScanCompleted;
      if (auto st = direct.scans->Insert(ctx, s); !st) return Fail(state, st.error().Message());
    }
    auto through = std::make_shared<TxPool>();
    store::Store batched = store::New(through);

    auto insert_s = UpsertAll(ctx, *db->pool, *through, *batched.files, "S1");
    if (!insert_s) return Fail(state, insert_s.error().Message());
    auto update_s = UpsertAll(ctx, *db->pool, *through, *batched.files, "S2");
    if (!update_s) return Fail(state, update_s.error().Message());
    db->pool->Close();

    state.counters["insert_rows_per_s"] = kRows / *insert_s;
    state.counters["update_rows_per_s"] = kRows / *update_s;
    state.counters["insert_us_per_row"] = *insert_s * 1e6 / kRows;
    state.counters["update_us_per_row"] = *update_s * 1e6 / kRows;
  }
}

BENCHMARK(BM_FileUpserts)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_files_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)
