// The worker listing of the fleet views at fleet scale, on SQLite and (when KAVRIN_TEST_PG_URL
// is set) on PostgreSQL: 50 workers, each with two path mappings, an unreachable library, an
// unreachable output root, two steps it holds and a minute of media checks, listed 1,000 times
// (one query for the rows and one for each of the five enrichment steps per listing).
// Latency is wall-clock time per listing; an operation that fails fails the run (exit status 1).
//
//   BM_WorkerList/<engine>   list_ms, lists_per_s
#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"
#include "seeding.h"

namespace salverin_workers_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 50;
const int kLists = ::bench::Pick(1000, 50);

// Fills the fleet; an error text on failure.
std::string Seed(const base::Context& ctx, kdb::Pool& pool, store::Store& s) {
  const std::string now = store::NowRFC3339();
  auto exec = [&](const std::string& sql, const kdb::Args& args = {}) -> std::string {
    auto r = pool.Exec(ctx, sql, args);
    return r ? "" : r.error().Message();
  };
  if (auto e = exec("INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES ('L', "
                    "'Films', '/m', $1, $1)",
                    {now});
      !e.empty()) {
    return e;
  }
  const int64_t now_ms = base::UnixMillis(base::Now());
  for (int i = 0; i < kWorkers; ++i) {
    const std::string id = "worker-" + std::to_string(100 + i);
    if (auto st = s.workers->Upsert(ctx, id, "host-" + std::to_string(i), "https://c:8443"); !st)
      return st.error().Message();
    if (auto st = s.workers->SetPathMappings(
            ctx, id,
            {{.from = "/media/films", .to = "/mnt/films"}, {.from = "/media/tv", .to = "/mnt/tv"}});
        !st)
      return st.error().Message();
    if (auto st = s.workers->SetUnreachableLibraries(
            ctx, id, {{.library_id = "L", .api_root = "/m", .reason = "not mounted"}});
        !st)
      return st.error().Message();
    if (auto st = s.workers->SetUnreachableOutputRoots(ctx, id, {{"/out", "read-only"}}); !st)
      return st.error().Message();
    for (int k = 0; k < 2; ++k) {
      const std::string task = id + "-task-" + std::to_string(k);
      if (auto e = exec("INSERT INTO tasks (id, src_path, dst_path, ffmpeg_args_json, state, "
                        "step_type, created_at, updated_at, worker_id, started_at, source, "
                        "external_id) VALUES ($1, '/m/a.mkv', '', 'null', 'running', 'transcode', "
                        "$2, $2, $3, $2, 'kavrin', $1)",
                        {task, now, id});
          !e.empty()) {
        return e;
      }
    }
    for (int k = 0; k < 12; ++k) {
      if (auto st = s.workers->RecordMediaCheck(
              ctx, {.worker_id = id, .at_ms = now_ms - k * 5000, .outcome = "ok", .wait_ms = 3});
          !st)
        return st.error().Message();
    }
  }
  return "";
}

void BM_WorkerList(benchmark::State& state) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    auto fresh = salverin::bench::OpenFresh(state, ctx, engine);
    if (!fresh) return;
    sdb::Database* db = &fresh->db;
    store::Store s = store::New(db->pool);
    if (auto e = Seed(ctx, *db->pool, s); !e.empty()) return Fail(state, "seed: " + e);

    auto start = Clock::now();
    for (int i = 0; i < kLists; ++i) {
      auto ws = s.workers->List(ctx);
      if (!ws) return Fail(state, ws.error().Message());
      if (ws->size() != kWorkers || ws->front().current_runs.size() != 2)
        return Fail(state, "the listing lost workers or their steps");
    }
    double s_total = std::chrono::duration<double>(Clock::now() - start).count();
    db->pool->Close();
    state.counters["list_ms"] = s_total * 1e3 / kLists;
    state.counters["lists_per_s"] = kLists / s_total;
  }
}

BENCHMARK(BM_WorkerList)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_workers_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)
