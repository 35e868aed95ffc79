// Worker heartbeats as a fleet of 20 workers sends them (one every 5 s each), on SQLite and (when
// KAVRIN_TEST_PG_URL is set) on PostgreSQL: three libraries, each worker enabled with a path
// mapping, a step it holds, a mount, a media check and a session report per heartbeat. Every
// heartbeat runs the registry's whole recording (one transaction) and builds its answer.
//
// Counted through a pool that counts what the store sends: statements per heartbeat (begin and
// commit included), wall time per heartbeat, and this process's processor time per heartbeat,
// from which the sustained load of 20 workers every 5 s (4 heartbeats a second) follows as a
// share of one core. An operation that fails fails the run (exit status 1).
//
//   BM_Heartbeat/<engine>   stmts_per_hb, ms_per_hb, cpu_ms_per_hb, cpu_pct_20x5s
//   BM_HeartbeatRound/<engine>   the 20 heartbeats of a round sent at once: round_ms
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "counting.h"
#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/store/store.h"
#include "salverin/api/workers/testing.h"
#include "salverin/api/workers/workers.h"
#include "seeding.h"

namespace salverin_heartbeat_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace workers = salverin::api::workers;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 20;
// Rounds of the fleet's heartbeats (--quick: 5).
const int kRounds = ::bench::Pick(50, 5);
constexpr double kBeatsPerSecond = kWorkers / 5.0;

std::atomic<int64_t> statements{0};

std::string WorkerID(int i) { return "worker-" + std::to_string(100 + i); }

workers::Heartbeat Beat(int i, int round) {
  workers::Heartbeat hb;
  hb.hostname = "host-" + std::to_string(i);
  hb.api_url = "https://coord:8443";
  hb.build = {"0.3.0", "linux", "amd64", false};
  hb.stats = {1000,
              500,
              12.5 + round % 7,
              int64_t{4} << 30,
              int64_t{16} << 30,
              int64_t{200} << 30,
              int64_t{500} << 30};
  hb.capabilities = std::map<std::string, nlohmann::ordered_json>{
      {"vaapi", nlohmann::ordered_json{{"encoders", {"hevc_vaapi", "h264_vaapi"}}}},
      {"vmaf", nlohmann::ordered_json::object()}};
  hb.operations = {{"scan", {1}}, {"transcode", {3}}, {"probe", {1}}};
  hb.media_check = store::MediaCheck{"", 0, "ok", 12, 8, "", 1, 0};
  hb.sessions = store::SessionReport{};
  hb.sessions->kinds = {"vod"};
  hb.mounts = {
      {"/mnt/media/films", "/mnt/media", "nfs", false, int64_t{1} << 40, int64_t{4} << 40}};
  return hb;
}

// Fills the fleet; an error text on failure.
std::string Seed(const base::Context& ctx, kdb::Pool& pool, store::Store& s,
                 workers::WorkerService& svc) {
  const std::string now = store::NowRFC3339();
  for (const char* lib : {"films", "tv", "music"}) {
    auto r = pool.Exec(ctx,
                       "INSERT INTO libraries (id, name, path, created_at, updated_at) VALUES "
                       "($1, $1, $1, $2, $2)",
                       {lib, now});
    if (!r) return r.error().Message();
  }
  for (int i = 0; i < kWorkers; ++i) {
    const std::string id = WorkerID(i);
    if (auto c = svc.ProcessHeartbeat(ctx, id, Beat(i, 0)); !c) return c.error().Message();
    if (auto st = svc.SetEnabled(ctx, id, true); !st) return st.error().Message();
    if (auto st = svc.SetPathMappings(ctx, id, {{"", "/m", "/mnt/media"}}); !st)
      return st.error().Message();
    store::Task t;
    t.id = "step-" + std::to_string(i);
    t.source = "kavrin";
    t.external_id = t.id;
    t.state = "pending";
    t.pause_mode = "none";
    t.src_path = "/m/films/a.mkv";
    if (auto st = s.tasks->Insert(ctx, t); !st) return st.error().Message();
    auto r = pool.Exec(ctx, "UPDATE tasks SET state = 'running', worker_id = $2 WHERE id = $1",
                       {t.id, id});
    if (!r) return r.error().Message();
  }
  return "";
}

struct Fleet : salverin::bench::Fresh {
  std::shared_ptr<salverin::bench::CountingPool> pool;
  store::Store st;
  std::unique_ptr<workers::WorkerService> svc;
};

// An empty text and the fleet, or the reason it could not be made.
std::string MakeFleet(benchmark::State& state, Fleet& f, bool& skip) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  const auto& ctx = base::Context::Background();
  std::string why;
  auto fresh = salverin::bench::NewFresh(ctx, engine, &why);
  if (!why.empty()) {
    skip = true;
    return why;
  }
  if (!fresh) return fresh.error().Message();
  static_cast<salverin::bench::Fresh&>(f) = std::move(*fresh);
  f.pool = std::make_shared<salverin::bench::CountingPool>(f.db.pool, &statements, true);
  f.st = store::New(f.pool);
  workers::Options o;
  o.media_root = "/m";
  o.data_dir = "/var/lib/salverin";
  f.svc = std::make_unique<workers::WorkerService>(workers::TestRepos(f.st), o);
  if (auto e = Seed(ctx, *f.pool, f.st, *f.svc); !e.empty()) return "seed: " + e;
  return "";
}

void BM_Heartbeat(benchmark::State& state) {
  state.SetLabel(kdb::EngineName(static_cast<kdb::Engine>(state.range(0))));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    Fleet f;
    bool skip = false;
    if (auto e = MakeFleet(state, f, skip); !e.empty()) {
      if (skip) return state.SkipWithError(e.c_str());
      return Fail(state, e);
    }
    const int64_t before = statements.load();
    const double cpu_before = salverin::bench::CPUSeconds();
    auto start = Clock::now();
    for (int round = 1; round <= kRounds; ++round) {
      for (int i = 0; i < kWorkers; ++i) {
        auto c = f.svc->ProcessHeartbeat(ctx, WorkerID(i), Beat(i, round));
        if (!c) return Fail(state, c.error().Message());
        if (c->claimed_steps != 1 || c->media_roots.size() != 3)
          return Fail(state, "the answer lost the worker's step or roots");
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = salverin::bench::CPUSeconds() - cpu_before;
    const double beats = kRounds * kWorkers;
    f.db.pool->Close();
    state.counters["stmts_per_hb"] = static_cast<double>(statements.load() - before) / beats;
    state.counters["ms_per_hb"] = wall * 1e3 / beats;
    state.counters["cpu_ms_per_hb"] = cpu * 1e3 / beats;
    state.counters["cpu_pct_20x5s"] = cpu / beats * kBeatsPerSecond * 100;
  }
}

void BM_HeartbeatRound(benchmark::State& state) {
  state.SetLabel(kdb::EngineName(static_cast<kdb::Engine>(state.range(0))));
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    Fleet f;
    bool skip = false;
    if (auto e = MakeFleet(state, f, skip); !e.empty()) {
      if (skip) return state.SkipWithError(e.c_str());
      return Fail(state, e);
    }
    std::atomic<int> errors{0};
    auto start = Clock::now();
    for (int round = 1; round <= kRounds; ++round) {
      std::vector<std::jthread> beats;
      for (int i = 0; i < kWorkers; ++i) {
        beats.emplace_back([&, i, round] {
          if (!f.svc->ProcessHeartbeat(ctx, WorkerID(i), Beat(i, round))) ++errors;
        });
      }
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    f.db.pool->Close();
    if (errors > 0) return Fail(state, std::to_string(errors.load()) + " heartbeats failed");
    state.counters["round_ms"] = wall * 1e3 / kRounds;
  }
}

BENCHMARK(BM_Heartbeat)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

BENCHMARK(BM_HeartbeatRound)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_heartbeat_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)
