// The dashboard's live feed and metrics at fleet scale, on SQLite and (when KAVRIN_TEST_PG_URL is
// set) on PostgreSQL: 50 workers that heartbeat between polls and 5 watchers draining the feed,
// polled 200 times (the feed polls every 2 s while someone watches); and one Prometheus scrape
// of the coordinator's gauges with their 5-second cache cold (two count queries) and warm.
//
//   BM_FleetPoll/<engine>   poll_ms, cpu_ms_per_poll, queries_per_poll, queries_per_s (at 2 s)
//   BM_MetricsScrape/<engine>   scrape_ms (cold), warm_scrape_us, queries_per_cold_scrape
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/telemetry/metrics.h"
#include "counting.h"
#include "database/db/testing.h"
#include "quick.h"
#include "salverin/api/db/db.h"
#include "salverin/api/fleet/fleet.h"
#include "salverin/api/fleet/testing.h"
#include "salverin/api/store/store.h"
#include "salverin/api/workers/testing.h"
#include "salverin/api/workers/workers.h"
#include "seeding.h"

namespace salverin_fleet_bench {

using salverin::bench::Fail;

namespace kdb = kavrin::db;
namespace sdb = salverin::api::db;
namespace store = salverin::api::store;
namespace fleet = salverin::api::fleet;
namespace workers = salverin::api::workers;
namespace telemetry = base::telemetry;
using Clock = std::chrono::steady_clock;

// The scrape check in BM_MetricsScrape spells this number out as 50, so the two must change
// together.
constexpr int kWorkers = 50;
constexpr int kWatchers = 5;
const int kPolls = ::bench::Pick(200, 10);
// Used only to turn queries per poll into a rate; the poll loop itself never waits this long.
constexpr double kPollSeconds = 2;

// Member order matters: counted holds a raw pointer to queries, so queries is declared first and
// destroyed after the members that use it. The atomic also makes the struct impossible to copy or
// move, which is why Open fills one in place.
struct Fleet : salverin::bench::Fresh {
  std::atomic<int64_t> queries{0};
  std::shared_ptr<kdb::Pool> counted;
  store::Store st;
  std::shared_ptr<workers::WorkerService> registry;
};

// Returns an empty text on success, "skip:" and a reason when the engine can't be used here, or
// else the error text. Callers tell the last two apart by the prefix.
std::string Open(benchmark::State& state, Fleet& f) {
  const auto engine = static_cast<kdb::Engine>(state.range(0));
  state.SetLabel(kdb::EngineName(engine));
  const auto& ctx = base::Context::Background();
  std::string skip;
  auto fresh = salverin::bench::NewFresh(ctx, engine, &skip);
  // Tested before the result, so that an unavailable engine is not reported as an error.
  if (!skip.empty()) return "skip:" + skip;
  if (!fresh) return fresh.error().Message();
  // Moves in just the base part; the counter and the members built on the pool are set up around
  // it.
  static_cast<salverin::bench::Fresh&>(f) = std::move(*fresh);
  // Store and registry both work through this pool, so the seeding heartbeats below are counted
  // too. The benchmarks therefore compare readings of the counter and don't use its absolute
  // value.
  f.counted = std::make_shared<salverin::bench::CountingPool>(f.db.pool, &f.queries, true);
  f.st = store::New(f.counted);
  f.registry =
      std::make_shared<workers::WorkerService>(workers::TestRepos(f.st), workers::Options{});
  for (int i = 0; i < kWorkers; ++i) {
    // The raw strings close around the number: for i = 0 the text is {"hostname":"host-0"}.
    auto hb = workers::DecodeHeartbeat(R"({"hostname":"host-)" + std::to_string(i) + R"("})");
    if (!hb) return "heartbeat";
    // The ids run from worker-100 to worker-149; BM_FleetPoll builds the same ids to reach these
    // workers again.
    auto r = f.registry->ProcessHeartbeat(ctx, "worker-" + std::to_string(100 + i), *hb);
    if (!r) return "heartbeat: " + r.error().Message();
  }
  return "";
}

void BM_FleetPoll(benchmark::State& state) {
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    Fleet f;
    if (auto e = Open(state, f); !e.empty()) {
      // Drops the five characters of the prefix. A skip does not go through Fail, so it isn't
      // treated as a failed operation.
      if (e.starts_with("skip:")) return state.SkipWithError(e.substr(5).c_str());
      return Fail(state, e);
    }
    fleet::FleetFeed feed(fleet::StoreSources(fleet::TestRepos(f.st), f.registry), nullptr);
    std::vector<fleet::Subscription> watchers;
    for (int i = 0; i < kWatchers; ++i) watchers.push_back(feed.Subscribe());
    base::Time since = base::Now();
    double busy = 0, cpu = 0;
    int64_t queries = 0;
    for (int p = 0; p < kPolls; ++p) {
      // One worker's heartbeat moves its last-seen time, so the worker list changes each poll.
      auto hb = workers::DecodeHeartbeat(R"({"hostname":"host"})");
      (void)f.registry->ProcessHeartbeat(ctx, "worker-" + std::to_string(100 + p % kWorkers), *hb);
      // Read after the heartbeat, so its statements and time stay out of the figures for the poll.
      const int64_t before = f.queries.load();
      const double cpu0 = salverin::bench::CPUSeconds();
      auto start = Clock::now();
      // Each poll returns the starting point for the next, which is moved back two seconds before
      // use. The loop runs without pauses, so successive polls look back over overlapping spans.
      since = feed.Poll(ctx, since - std::chrono::seconds(2));
      for (auto& w : watchers) {
        // Empties each subscription before the next poll, so events don't pile up from one poll to
        // the next. Draining is part of the measured time.
        while (w->TryRecv()) {
        }
      }
      busy += std::chrono::duration<double>(Clock::now() - start).count();
      cpu += salverin::bench::CPUSeconds() - cpu0;
      queries += f.queries.load() - before;
    }
    for (auto& w : watchers) feed.Unsubscribe(w);
    f.db.pool->Close();
    state.counters["poll_ms"] = busy * 1e3 / kPolls;
    state.counters["cpu_ms_per_poll"] = cpu * 1e3 / kPolls;
    state.counters["queries_per_poll"] = static_cast<double>(queries) / kPolls;
    // For example, 4 queries per poll come to 2 per second.
    state.counters["queries_per_s"] = static_cast<double>(queries) / kPolls / kPollSeconds;
  }
}

void BM_MetricsScrape(benchmark::State& state) {
  const auto& ctx = base::Context::Background();
  for (auto _ : state) {
    Fleet f;
    if (auto e = Open(state, f); !e.empty()) {
      if (e.starts_with("skip:")) return state.SkipWithError(e.substr(5).c_str());
      return Fail(state, e);
    }
    // Both sources capture the fleet by reference and query the counted pool, so they may be
    // called only while f lives and its pool is open.
    auto runs = [&f, &ctx]() -> base::Result<std::map<std::string, int64_t>> {
      base::Time now = base::Now();
      auto c = f.st.runs->Counts(ctx, now, now - std::chrono::hours(24));
      if (!c) return std::unexpected(c.error());
      return std::map<std::string, int64_t>{{"running", c->running}, {"waiting", c->waiting}};
    };
    auto ws = [&f, &ctx]() -> base::Result<std::map<std::string, int64_t>> {
      auto all = f.st.workers->List(ctx);
      if (!all) return std::unexpected(all.error());
      // The length of the whole list is reported under one state, which gives the 50 the check
      // below looks for.
      return std::map<std::string, int64_t>{{"enabled", static_cast<int64_t>(all->size())}};
    };
    // Declared after the fleet and the sources, so it is destroyed before what its gauges read.
    telemetry::Registry reg;
    auto gauges = telemetry::Observe(
        telemetry::Cached(runs), telemetry::Cached(ws),
        [] {
          return std::map<std::string, int64_t>{{"in_use", 0}, {"idle", 1}};
        },
        reg);
    if (!gauges) return Fail(state, gauges.error().Message());
    // Read after the gauges are registered, so the difference covers the first scrape alone.
    const int64_t before = f.queries.load();
    auto start = Clock::now();
    std::string text = reg.Prometheus();
    double cold = std::chrono::duration<double>(Clock::now() - start).count();
    const int64_t cold_queries = f.queries.load() - before;
    // Guards against timing a scrape whose worker query yielded nothing. It runs after the cold
    // figures are taken, so the search costs them nothing.
    if (text.find("salverin_workers{state=\"enabled\"} 50") == std::string::npos) {
      return Fail(state, "the scrape lost the workers");
    }
    constexpr int kWarm = 1000;
    // These scrapes follow the cold one at once, to be answered from the cache it filled. A total
    // of 0.05 s over 1000 scrapes would be 50 us each.
    start = Clock::now();
    for (int i = 0; i < kWarm; ++i) benchmark::DoNotOptimize(reg.Prometheus());
    double warm = std::chrono::duration<double>(Clock::now() - start).count();
    f.db.pool->Close();
    state.counters["scrape_ms"] = cold * 1e3;
    state.counters["warm_scrape_us"] = warm * 1e6 / kWarm;
    state.counters["queries_per_cold_scrape"] = static_cast<double>(cold_queries);
  }
}

// The engine travels as an integer argument, which Open casts back from range(0). The counters are
// assigned anew in each iteration, so with more than one iteration the last would be the one
// reported.
BENCHMARK(BM_FleetPoll)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));
BENCHMARK(BM_MetricsScrape)
    ->Arg(static_cast<int>(kdb::Engine::kSqlite))
    ->Arg(static_cast<int>(kdb::Engine::kPostgres))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_fleet_bench

KAVRIN_BENCHMARK_FAILS(salverin::bench::failed)
