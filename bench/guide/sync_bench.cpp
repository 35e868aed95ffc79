// One guide synchronisation of 100 channels over 7 days (28 six-hour blocks of hour-long
// programmes, 16,800 programmes) from the listings stand-in over loopback into the catalogue,
// without the pauses between blocks that spare the outside service (11 s of them for 7 days).
// SQLite always; PostgreSQL when KAVRIN_TEST_PG_URL is set.
// Run: build/bench/kavrin_services_benchmarks --benchmark_filter='^BM_Sync(/|$)'
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/listings/testing.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/services/guide/guide.h"

namespace guide_sync_bench {

namespace db = kavrin::db;
namespace store = kavrin::store;
namespace guide = kavrin::guide;
using kavrin::listings::testing::FakeChannel;
using kavrin::listings::testing::FakeListings;

// Times whole runs of the guide synchroniser against a fake listings service. BM_Sync migrates a
// database, points a client at the fake and saves the lineup and the number of days in the
// settings before the first run. The rounds share that one database, so the first fills an empty
// catalogue and later ones meet the programmes already there. The sync holds pointers to the pool,
// settings and client, so it is declared after them and destroyed before them.
constexpr int kChannels = 100;
constexpr int kDays = 7;

void BM_Sync(benchmark::State& state, db::Engine engine) {
  const auto ctx = base::Context::Background();
  std::string skip;
  auto tdb =
      ::bench::MigratedDatabase(engine, "catalogue", &skip, [&ctx](const std::string& address) {
        return db::Migrate(ctx, address, store::Migrations());
      });
  if (!tdb) {
    state.SkipWithError(skip.c_str());
    return;
  }
  std::vector<FakeChannel> channels;
  for (int i = 0; i < kChannels; ++i) {
    // Numbers run from 2-1 to 101-1 and call signs from K000 to K099, so no two channels are
    // alike.
    channels.push_back({fmt::format("{}-1", i + 2), fmt::format("K{:03}", i)});
  }
  FakeListings fake(channels);
  kavrin::listings::Client client({.listings = fake.Url()});
  store::Settings stored(&tdb->GetPool());
  kavrin::settings::Service settings(&stored, kavrin::settings::Defaults(std::chrono::hours(6)));
  // A copy of the current settings is changed and saved as a whole; nothing changes in the service
  // until Update.
  kavrin::settings::Settings s = settings.Current();
  s.live_tv.guide.postal_code = FakeListings::kPostalCode;
  s.live_tv.guide.lineup_id = FakeListings::kLineupID;
  s.live_tv.guide.headend_id = FakeListings::kHeadendID;
  s.live_tv.guide.days = kDays;
  if (auto saved = settings.Update(ctx, s); !saved) {
    state.SkipWithError(saved.error().Message().c_str());
    return;
  }
  guide::GuideSync sync(
      &tdb->GetPool(), &settings, &client,
      {.retry_wait = std::chrono::seconds(0), .block_pause = std::chrono::seconds(0)});
  int64_t programs = 0;
  for (auto _ : state) {
    if (auto st = sync.Sync(ctx, "guide", nullptr); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    // Two checks: the read may fail, or there may be no such job state. Either way the count keeps
    // its last value, 0 at first. This read is inside the timed loop.
    auto row = store::Jobs(&tdb->GetPool()).JobStateOf(ctx, "epg", "guide");
    if (row && *row) programs = (*row)->items;
  }
  state.counters["programs"] = static_cast<double>(programs);
}

BENCHMARK_CAPTURE(BM_Sync, sqlite, db::Engine::kSqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(3));
BENCHMARK_CAPTURE(BM_Sync, postgres, db::Engine::kPostgres)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(3));

}  // namespace guide_sync_bench

BENCHMARK_MAIN();
