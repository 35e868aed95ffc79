// Heartbeats of 200 simultaneous sessions on a SQLite catalogue, each storing one stream sample,
// and one flush that writes all 200 sessions.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "database/db/open.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/live/tracker.h"

namespace live_sessions_bench {

// Times a live tracker's heartbeats and its flush over a temporary SQLite catalogue. Each
// benchmark builds its own Rig, which migrates the database, opens a pool and starts the sessions,
// and then calls the tracker from a single thread. A failed migration or open leaves the tracker
// null, so both benchmarks check it before they use the rest of the Rig.
constexpr int kSessions = 200;

struct Rig {
  Rig() {
    dir = std::filesystem::temp_directory_path() /
          ("kavrin-sessions-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string url = "sqlite://" + (dir / "kavrin.db").string();
    auto ctx = base::Context::Background();
    // A failed step returns with tracker still null. The object still counts as constructed, so
    // the destructor runs and removes the folder.
    if (!kavrin::db::Migrate(ctx, url, kavrin::store::Migrations())) return;
    auto p = kavrin::db::Open(ctx, url);
    if (!p) return;
    pool = std::move(*p);
    sessions =
        kavrin::live::StoreSessions({.titles = kavrin::store::Titles(pool.get()),
                                     .play_sessions = kavrin::store::PlaySessions(pool.get()),
                                     .viewing = kavrin::store::Viewing(pool.get())});
    hub = std::make_shared<kavrin::tunnel::Hub>(kavrin::tunnel::HubOptions{.token = "T"});
    tracker = std::make_unique<kavrin::live::Tracker>(pool.get(), hub);
    tracker->SetStore(sessions.get());
    for (int i = 0; i < kSessions; ++i) {
      std::string id = "bench" + std::to_string(i);
      ids.push_back(id);
      tracker->Start(ctx, kavrin::live::SessionStart{.id = id, .mode = "direct"});
    }
  }
  // The tracker goes first because it was given raw pointers to the pool and the session store;
  // the folder goes last, after the pool is released. hub is null when setup returned early.
  ~Rig() {
    tracker.reset();
    if (hub) hub->Close();
    pool.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::shared_ptr<kavrin::db::Pool> pool;
  std::unique_ptr<kavrin::live::SessionStore> sessions;
  std::shared_ptr<kavrin::tunnel::Hub> hub;
  std::unique_ptr<kavrin::live::Tracker> tracker;
  std::vector<std::string> ids;
};

void BM_Heartbeats(benchmark::State& state) {
  Rig rig;
  if (!rig.tracker) return state.SkipWithError("no SQLite catalogue");
  auto ctx = base::Context::Background();
  kavrin::live::Client c{.state = "playing", .position_s = 10, .duration_s = 6000};
  size_t i = 0;
  for (auto _ : state) {
    // Goes round the sessions in turn: with 200 ids, i = 200 lands on bench0 again.
    rig.tracker->Heartbeat(ctx, rig.ids[i++ % rig.ids.size()], c);
  }
  state.counters["heartbeats/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Heartbeats)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FlushAll(benchmark::State& state) {
  Rig rig;
  if (!rig.tracker) return state.SkipWithError("no SQLite catalogue");
  auto ctx = base::Context::Background();
  kavrin::live::Client c{.state = "playing", .position_s = 10, .duration_s = 6000};
  for (const auto& id : rig.ids) rig.tracker->Heartbeat(ctx, id, c);
  for (auto _ : state) {
    state.PauseTiming();
    // Untimed: each session gets a new transfer before each flush, so later iterations do not
    // flush sessions left unchanged since the previous one.
    for (const auto& id : rig.ids) {
      rig.tracker->Transfer(id, kavrin::live::SegmentTransfer{.bytes = 1000});
    }
    state.ResumeTiming();
    rig.tracker->Flush(ctx);
  }
}
BENCHMARK(BM_FlushAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace live_sessions_bench

BENCHMARK_MAIN();
