// GET /kavrin/v1/items/show/{id}/manage over loopback for a series of 500 episodes (ten seasons
// of fifty), each with a probed file holding a video, two audio and two subtitle streams, an
// intro marker and a sheet analysis. Reports the median and 95th percentile. SQLite always;
// PostgreSQL when KAVRIN_TEST_PG_URL is set.
// Run: build/bench/kavrin_api_benchmarks --benchmark_filter='^Manage/'
#include "kavrin/services/subtitles/subtitles.h"
#include "media_api.h"

namespace api_manage_bench {

// Fill numbers seasons and episodes from 1 up to and including these, so 10 * 50 gives 500
// episodes, each with one file row.
constexpr int kSeasons = 10;
constexpr int kEpisodesPerSeason = 50;

// The series and its files; the series' id, or an error.
base::Result<std::string> Fill(const base::Context& ctx, kavrin::db::Pool& pool,
                               kavrin::db::Engine engine) {
  namespace store = kavrin::store;
  auto lib = store::Libraries(&pool).CreateLibrary(ctx, "Shows", "shows", "/shows", {}, {});
  if (!lib) return std::unexpected(lib.error());
  store::Titles titles(&pool);
  store::Files files(&pool);
  store::Derived derived(&pool);
  // The upserts of titles hand back an id in the same result type as Fill, so a failed one is
  // returned as it stands; the other calls need their error wrapped in std::unexpected.
  auto show = titles.UpsertShow(
      ctx,
      store::Show{.tmdb_id = 1, .agent = "kavrin-own", .source = "tmdb", .title = "Long Series"});
  if (!show) return show;
  // One probe is built up front and stored for each file, so the 500 files differ in name and
  // episode but not in streams or duration.
  kavrin::media::Info probe{{.container = "matroska", .duration_s = 2700}};
  probe.streams = {
      {.index = 0, .kind = "video", .codec = "hevc", .width = 1920, .height = 1080},
      {.index = 1, .kind = "audio", .codec = "eac3", .channels = 6, .language = "eng"},
      {.index = 2, .kind = "audio", .codec = "aac", .channels = 2, .language = "deu"},
      {.index = 3, .kind = "subtitle", .codec = "subrip", .language = "eng"},
      {.index = 4, .kind = "subtitle", .codec = "hdmv_pgs_subtitle", .language = "deu"},
  };
  // Parents come first: an episode row carries the ids of its show and season, and a file is
  // matched to an episode id.
  for (int s = 1; s <= kSeasons; ++s) {
    auto season = titles.UpsertSeason(ctx, store::Season{.show_id = *show, .season_number = s});
    if (!season) return season;
    for (int e = 1; e <= kEpisodesPerSeason; ++e) {
      auto episode =
          titles.UpsertEpisode(ctx, store::Episode{.show_id = *show,
                                                   .season_id = *season,
                                                   .season_number = s,
                                                   .episode_number = e,
                                                   .title = "Episode " + std::to_string(e)});
      if (!episode) return episode;
      // Season and episode both go into the name, which keeps file_key distinct: season 2, episode
      // 7 gives "Long Series/Season 2/E7", stored under the path "/shows/Long Series/Season
      // 2/E7.mkv". Only rows are written; no such file is created on disk.
      std::string name = "Long Series/Season " + std::to_string(s) + "/E" + std::to_string(e);
      store::FileUpsert f{.file_key = lib->id + ":" + name,
                          .library_id = lib->id,
                          .library_name = lib->name,
                          .library_kind = lib->kind,
                          .path = "/shows/" + name + ".mkv",
                          .size_bytes = 1 << 30,
                          .kind = "episode"};
      if (auto st = files.UpsertFile(ctx, f); !st) return std::unexpected(st.error());
      // The id is read back through file_key, since the match, the probe and the marker below are
      // all stored by file id.
      std::string id;
      if (auto st = pool.QueryRow(ctx, "select id::text from media_files where file_key = $1",
                                  {f.file_key})
                        ->Scan({&id});
          !st) {
        return std::unexpected(st.error());
      }
      if (auto st = files.SetMatch(
              ctx, id,
              store::MatchResult{.show_id = *show, .episode_id = *episode, .status = "matched"});
          !st) {
        return std::unexpected(st.error());
      }
      if (auto st = files.SetProbe(ctx, id, probe); !st) return std::unexpected(st.error());
      if (auto st = derived.SetManualMarker(ctx, "intro", id, 30, 90); !st) {
        return std::unexpected(st.error());
      }
    }
  }
  // This has to follow the loops, so that the statistics cover the finished rows.
  if (engine == kavrin::db::Engine::kPostgres) {
    if (auto st = pool.Exec(ctx, ::bench::kAnalyzeSchema, {}); !st)
      return std::unexpected(st.error());
  }
  return show;
}

void Manage(benchmark::State& state, kavrin::db::Engine engine) {
  auto ctx = base::Context::Background();
  auto tdb = kavrin::bench::CatalogueDatabase(state, engine);
  // CatalogueDatabase has already put the reason into state.
  if (!tdb) return;
  auto& pool = tdb->GetPool();
  auto show = Fill(ctx, pool, engine);
  if (!show) {
    state.SkipWithError(show.error().Message().c_str());
    return;
  }
  // Declared before api, so it is destroyed after it: the server is closed and its thread joined
  // before the folder with the key file is removed.
  kavrin::bench::TempDir dir("kavrin-manage-bench");
  kavrin::bench::MediaAPI api(pool, dir.Path());
  if (auto loaded = api.LoadSettings(); !loaded) {
    state.SkipWithError(loaded.error().Message().c_str());
    return;
  }
  // The change is made on a copy of the loaded settings, so the other fields keep their values
  // when Update stores it.
  kavrin::settings::Settings doc = api.Settings().Current();
  doc.server.trusted_networks = "127.0.0.0/8";
  if (auto st = api.Settings().Update(ctx, doc); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  // The routes get only a raw pointer from subs, which keeps ownership and so must outlast the
  // requests.
  auto subs = kavrin::subtitles::Service::New(
      (dir.Path() / "subtitles").string(),
      kavrin::subtitles::Repos{.files = kavrin::store::Files(&pool),
                               .derived = kavrin::store::Derived(&pool)},
      nullptr, &api.Settings());
  if (!subs) {
    state.SkipWithError(subs.error().Message().c_str());
    return;
  }
  if (auto st = api.Serve({kavrin::handler::ItemRoutes(
          {.repos = api.Repos(), .subtitles = subs->get(), .settings = &api.Settings()})});
      !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  // The URL can be built only after Serve, because the port is picked when the listener binds. No
  // request changes the data, so the untimed first one leaves the timed ones the same rows to
  // read.
  kavrin::bench::TimeGets(state, api.URL("/kavrin/v1/items/show/" + *show + "/manage"),
                          {.warm = true});
}

void SQLite(benchmark::State& state) { Manage(state, kavrin::db::Engine::kSqlite); }
void Postgres(benchmark::State& state) { Manage(state, kavrin::db::Engine::kPostgres); }
// Name supplies the "Manage/" prefix that the filter above matches. Real time is used because the
// server answers on another thread, whose work the CPU time of the benchmark thread would miss.
// With 30 rounds, Percentile takes index 14 (0.50 * 29, cut down) for the median and index 27 for
// the 95th.
BENCHMARK(SQLite)
    ->Name("Manage/SQLite")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(30));
BENCHMARK(Postgres)
    ->Name("Manage/Postgres")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(30));

}  // namespace api_manage_bench

BENCHMARK_MAIN();
