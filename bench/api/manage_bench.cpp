// GET /kavrin/v1/items/show/{id}/manage over loopback for a series of 500 episodes (ten seasons
// of fifty), each with a probed file holding a video, two audio and two subtitle streams, an
// intro marker and a sheet analysis. Reports the median and 95th percentile. SQLite always;
// PostgreSQL when KAVRIN_TEST_PG_URL is set.
// Run: build/src/kavrin/api/handler/manage_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/foundation/db/testing.h"
#include "kavrin/services/subtitles/subtitles.h"

namespace {

constexpr int kSeasons = 10;
constexpr int kEpisodesPerSeason = 50;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

// The series and its files; the series' id, or an error.
base::Result<std::string> Fill(const base::Context& ctx, kavrin::db::Pool& pool,
                               kavrin::db::Engine engine) {
  namespace store = kavrin::store;
  auto lib = store::Libraries(&pool).CreateLibrary(ctx, "Shows", "shows", "/shows", {}, {});
  if (!lib) return std::unexpected(lib.error());
  store::Titles titles(&pool);
  store::Files files(&pool);
  store::Derived derived(&pool);
  auto show = titles.UpsertShow(
      ctx,
      store::Show{.tmdb_id = 1, .agent = "kavrin-own", .source = "tmdb", .title = "Long Series"});
  if (!show) return show;
  kavrin::media::Info probe{.container = "matroska", .duration_s = 2700};
  probe.streams = {
      {.index = 0, .kind = "video", .codec = "hevc", .width = 1920, .height = 1080},
      {.index = 1, .kind = "audio", .codec = "eac3", .channels = 6, .language = "eng"},
      {.index = 2, .kind = "audio", .codec = "aac", .channels = 2, .language = "deu"},
      {.index = 3, .kind = "subtitle", .codec = "subrip", .language = "eng"},
      {.index = 4, .kind = "subtitle", .codec = "hdmv_pgs_subtitle", .language = "deu"},
  };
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
      std::string name = "Long Series/Season " + std::to_string(s) + "/E" + std::to_string(e);
      store::FileUpsert f{.file_key = lib->id + ":" + name,
                          .library_id = lib->id,
                          .library_name = lib->name,
                          .library_kind = lib->kind,
                          .path = "/shows/" + name + ".mkv",
                          .size_bytes = 1 << 30,
                          .kind = "episode"};
      if (auto st = files.UpsertFile(ctx, f); !st) return std::unexpected(st.error());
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
  if (engine == kavrin::db::Engine::kPostgres) {
    if (auto st = pool.Exec(ctx, "analyze", {}); !st) return std::unexpected(st.error());
  }
  return show;
}

void Manage(benchmark::State& state, kavrin::db::Engine engine) {
  auto ctx = base::Context::Background();
  std::string skip;
  auto tdb = kavrin::db::TestDatabase::New(engine, &skip);
  if (!tdb) {
    state.SkipWithError(skip.c_str());
    return;
  }
  if (auto st = kavrin::db::Migrate(ctx, tdb->Address(), kavrin::store::Migrations()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto& pool = tdb->GetPool();
  auto show = Fill(ctx, pool, engine);
  if (!show) {
    state.SkipWithError(show.error().Message().c_str());
    return;
  }
  auto dir = std::filesystem::temp_directory_path() /
             ("kavrin-manage-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The folder goes whichever way the run ends.
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_dir{dir};
  auto key = std::make_shared<kavrin::store::SecretKey>((dir / "secrets.key").string());
  kavrin::store::Profiles profiles(&pool, key);
  kavrin::store::Settings stored(&pool, key);
  kavrin::settings::Service settings(&stored, kavrin::settings::Defaults(std::chrono::hours(6)));
  if (auto loaded = settings.Load(ctx); !loaded) {
    state.SkipWithError(loaded.error().Message().c_str());
    return;
  }
  kavrin::settings::Settings doc = settings.Current();
  doc.server.trusted_networks = "127.0.0.0/8";
  if (auto st = settings.Update(ctx, doc); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto subs = kavrin::subtitles::Service::New(
      (dir / "subtitles").string(),
      kavrin::subtitles::Repos{.files = kavrin::store::Files(&pool),
                               .derived = kavrin::store::Derived(&pool)},
      nullptr, &settings);
  if (!subs) {
    state.SkipWithError(subs.error().Message().c_str());
    return;
  }
  kavrin::handler::Options o;
  o.accounts = kavrin::handler::StoreAccounts(profiles);
  o.settings = &settings;
  o.catalogue_repos =
      kavrin::handler::CatalogueRepos{.files = kavrin::store::Files(&pool),
                                      .libraries = kavrin::store::Libraries(&pool),
                                      .titles = kavrin::store::Titles(&pool),
                                      .progress = kavrin::store::Progress(&pool),
                                      .viewing = kavrin::store::Viewing(&pool),
                                      .derived = kavrin::store::Derived(&pool),
                                      .browsing = kavrin::store::Browsing(&pool),
                                      .media_records = kavrin::store::MediaRecords(&pool),
                                      .lookups = kavrin::store::Lookups(&pool)};
  o.online_subtitles = subs->get();
  o.require_devices = false;
  o.access_log = [](const base::http::AccessEntry&) {};
  auto hub = kavrin::handler::New(std::move(o));
  base::http::Server server(hub->Router());
  auto listening = base::net::Listen("127.0.0.1:0");
  if (!listening) {
    state.SkipWithError(listening.error().Message().c_str());
    return;
  }
  auto listener = std::move(*listening);
  std::string url = "http://" + listener->Addr() + "/kavrin/v1/items/show/" + *show + "/manage";
  std::thread serving([&] { (void)server.Serve(*listener); });

  base::http::Client client;
  auto get = [&] {
    base::http::Request req;
    req.url = *base::http::ParseURL(url);
    auto r = client.Do(ctx, req);
    return r && r->status == 200 && r->ReadBody();
  };
  std::vector<double> ms;
  if (!get()) state.SkipWithError("request failed");
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!get()) {
      state.SkipWithError("request failed");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  state.counters["p50_ms"] = Percentile(ms, 0.50);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  server.Close();
  serving.join();
}

void SQLite(benchmark::State& state) { Manage(state, kavrin::db::Engine::kSqlite); }
void Postgres(benchmark::State& state) { Manage(state, kavrin::db::Engine::kPostgres); }
BENCHMARK(SQLite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(Postgres)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
