// The guide over loopback for 100 channels with 7 days of half-hour programmes (33,600
// programmes): GET /kavrin/v1/tv/guide for the 80 channels and the 20 channels a guide page asks
// for in one 12-hour window, and GET /kavrin/v1/tv/guide/categories for that window. Reports the
// median and 95th percentile. SQLite always; PostgreSQL when KAVRIN_TEST_PG_URL is set. With
// --quick the cases of an engine read one guide, filled once.
// Run: build/bench/kavrin_api_benchmarks --benchmark_filter='^(BM_Guide|BM_Categories)(/|$)'
#include <fmt/format.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "../api/media_api.h"
#include "kavrin/data/listings/listings.h"
#include "kavrin/data/store/tv_programs.h"
#include "quick.h"

namespace guide_bench {

constexpr int kChannels = 100;
constexpr int kDays = 7;
constexpr int kPerHour = 2;
const base::Time kStart = base::FromUnix(1'704'412'800);  // 2024-01-05 00:00 UTC

struct Guide {
  std::unique_ptr<kavrin::db::TestDatabase> tdb;
  std::unique_ptr<kavrin::bench::TempDir> dir;
  std::unique_ptr<kavrin::listings::Client> listings;
  std::unique_ptr<kavrin::bench::MediaAPI> api;
};

std::string Number(int i) { return fmt::format("{}.1", i + 2); }

base::Status Fill(kavrin::db::Pool& pool) {
  namespace store = kavrin::store;
  const auto ctx = base::Context::Background();
  store::TVPrograms programs(&pool);
  for (int c = 0; c < kChannels; ++c) {
    auto r = pool.Exec(ctx, "insert into tv_channels (number, name) values ($1, $2)",
                       {Number(c), fmt::format("Channel {}", c)});
    if (!r) return std::unexpected(r.error());
  }
  // One six-hour block at a time, as the synchroniser writes them.
  const base::Duration slot = std::chrono::minutes(60 / kPerHour);
  for (int block = 0; block < kDays * 4; ++block) {
    const base::Time from = kStart + block * std::chrono::hours(6);
    std::vector<store::TVStation> stations;
    std::vector<store::TVProgram> rows;
    for (int c = 0; c < kChannels; ++c) {
      stations.push_back({.number = Number(c), .station_id = fmt::format("s{}", c)});
      for (int k = 0; k < 6 * kPerHour; ++k) {
        const base::Time t = from + k * slot;
        rows.push_back({.channel = Number(c),
                        .start = t,
                        .end = t + slot,
                        .title = fmt::format("Programme {} {}", c, k),
                        .description = "What happens in it, in a sentence or two.",
                        .program_id = fmt::format("{}{}", k % 5 == 0 ? "MV" : "EP", k),
                        .series_id = fmt::format("SH{}", c),
                        .genres = {k % 3 == 0 ? "News" : "Drama"},
                        .tags = {"New"}});
      }
    }
    if (auto st =
            programs.ReplaceTVPrograms(ctx, from, from + std::chrono::hours(6), stations, rows);
        !st) {
      return st;
    }
  }
  return base::Ok();
}

std::unique_ptr<Guide> Make(benchmark::State& state, kavrin::db::Engine engine) {
  auto g = std::make_unique<Guide>();
  g->tdb = kavrin::bench::CatalogueDatabase(state, engine);
  if (!g->tdb) return nullptr;
  if (auto st = Fill(g->tdb->GetPool()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return nullptr;
  }
  g->dir = std::make_unique<kavrin::bench::TempDir>("kavrin-guide-bench");
  g->listings = std::make_unique<kavrin::listings::Client>();
  g->api = std::make_unique<kavrin::bench::MediaAPI>(g->tdb->GetPool(), g->dir->Path());
  if (auto st = g->api->LoadSettings(); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return nullptr;
  }
  if (auto st = g->api->Serve({kavrin::handler::GuideRoutes({.db = &g->tdb->GetPool(),
                                                             .settings = &g->api->Settings(),
                                                             .listings = g->listings.get()})});
      !st) {
    state.SkipWithError(st.error().Message().c_str());
    return nullptr;
  }
  return g;
}

// The guide a case reads: its own, or with --quick the one an earlier case of the same engine
// filled (the cases only read it). The kept guide is given up by the engine's last case, the
// categories; never destroyed at exit, where its server's threads could outlive what they use.
struct Reading {
  std::unique_ptr<Guide> own;
  Guide* guide = nullptr;
};

std::unique_ptr<Guide>& Kept(kavrin::db::Engine engine) {
  static auto* kept = new std::map<kavrin::db::Engine, std::unique_ptr<Guide>>();
  return (*kept)[engine];
}

Reading Read(benchmark::State& state, kavrin::db::Engine engine) {
  Reading r;
  if (!::bench::Quick()) {
    r.own = Make(state, engine);
    r.guide = r.own.get();
    return r;
  }
  std::unique_ptr<Guide>& kept = Kept(engine);
  if (!kept) kept = Make(state, engine);
  r.guide = kept.get();
  return r;
}

std::string Window() {
  const base::Time from = kStart + std::chrono::hours(24 * 3 + 18);  // day 4, 18:00
  return "from=" + base::FormatRFC3339(from) +
         "&to=" + base::FormatRFC3339(from + std::chrono::hours(12));
}

std::string Channels(int first, int n) {
  std::string out;
  for (int i = first; i < first + n; ++i) out += (out.empty() ? "" : ",") + Number(i);
  return out;
}

void BM_Guide(benchmark::State& state, kavrin::db::Engine engine, int first, int n) {
  Reading r = Read(state, engine);
  Guide* g = r.guide;
  if (!g) return;
  const size_t want = static_cast<size_t>(n) * 12 * kPerHour;
  kavrin::bench::TimedGets how;
  how.warm = true;
  how.check = [want](const std::string& body) -> std::string {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || j["programs"].size() != want) return "unexpected programmes";
    return "";
  };
  kavrin::bench::TimeGets(
      state, g->api->URL("/kavrin/v1/tv/guide?" + Window() + "&channels=" + Channels(first, n)),
      how);
}

void BM_Categories(benchmark::State& state, kavrin::db::Engine engine) {
  Reading r = Read(state, engine);
  Guide* g = r.guide;
  if (!g) return;
  kavrin::bench::TimedGets how;
  how.warm = true;
  kavrin::bench::TimeGets(state, g->api->URL("/kavrin/v1/tv/guide/categories?" + Window()), how);
  // The engine's last case.
  Kept(engine).reset();
}

using kavrin::db::Engine;
BENCHMARK_CAPTURE(BM_Guide, sqlite_80_channels, Engine::kSqlite, 0, 80)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Guide, sqlite_20_channels, Engine::kSqlite, 80, 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Categories, sqlite, Engine::kSqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Guide, postgres_80_channels, Engine::kPostgres, 0, 80)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Guide, postgres_20_channels, Engine::kPostgres, 80, 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Categories, postgres, Engine::kPostgres)->Unit(benchmark::kMillisecond);

}  // namespace guide_bench

BENCHMARK_MAIN();
