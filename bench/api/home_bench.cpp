// GET /kavrin/v1/home over loopback for a catalogue of 5,000 films in one library, each with a
// live file, a year, genres, a rating and film-database features, the profile part-way through
// a tenth of them and finished with a twentieth: the full Home, with the stored recommendation
// rows in force (hit) and with none, so that every request builds and stores them (miss).
// Reports the median and 95th percentile. SQLite always; PostgreSQL when KAVRIN_TEST_PG_URL is
// set.
// Run: build/src/kavrin/api/handler/home_bench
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

namespace {

constexpr int kFilms = 5000;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void Home(benchmark::State& state, kavrin::db::Engine engine, bool hit) {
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
  if (auto lib =
          kavrin::store::Libraries(&pool).CreateLibrary(ctx, "Films", "movies", "/films", {}, {});
      !lib) {
    state.SkipWithError(lib.error().Message().c_str());
    return;
  }
  // One statement each for the films and their files.
  auto films =
      pool.Exec(ctx,
                "insert into movies (tmdb_id, title, sort_title, year, certification, genres, "
                "vote_average, backdrop_path) "
                "with recursive n(i) as (select 1 union all select i + 1 from n where i < $1) "
                "select i, 'Film ' || i, 'Film ' || i, 1950 + i % 70, "
                "case i % 4 when 0 then 'PG' when 1 then 'R' when 2 then 'TV-MA' else 'G' end, "
                "case i % 3 when 0 then array['Drama', 'Comedy'] when 1 then array['Action'] "
                "else array['Drama', 'Thriller', 'Crime'] end, 5 + (i % 40) / 10.0, '/b/' || i || "
                "'.jpg' from n",
                {kFilms});
  auto files = films ? pool.Exec(ctx,
                                 "insert into media_files (file_key, library_id, library_name, "
                                 "path, kind, movie_id) select 'L:' || id, (select id::text from "
                                 "libraries limit 1), 'Films', "
                                 "'films/' || id, 'movie', id from movies",
                                 {})
                     : films;
  // The profile has watched a tenth of the films part way and keeps a twentieth on its list.
  if (files) {
    files = pool.Exec(ctx,
                      "insert into watch_progress (user_id, movie_id, position_s, duration_s, "
                      "completed) select u.id, m.id, 600, 6000, m.tmdb_id % 20 = 0 from users u, "
                      "movies m where m.tmdb_id % 10 = 0",
                      {});
  }
  if (files) {
    files = pool.Exec(ctx,
                      "insert into watchlist (user_id, item_kind, item_id) select u.id, 'movie', "
                      "m.id from users u, movies m where m.tmdb_id % 20 = 5",
                      {});
  }
  if (files) {
    files = pool.Exec(ctx,
                      "insert into movie_features (movie_id, keywords, cast_members, directors) "
                      "select id, array['k' || (tmdb_id % 50), 'k' || (tmdb_id % 7)], "
                      "array['c' || (tmdb_id % 200), 'c' || (tmdb_id % 31)], array['d' || "
                      "(tmdb_id % 100)] from movies",
                      {});
  }
  // PostgreSQL's autovacuum gathers statistics of a catalogue that grew over time; a bench
  // database filled a moment ago has none yet.
  if (files && engine == kavrin::db::Engine::kPostgres) files = pool.Exec(ctx, "analyze", {});
  if (!files) {
    state.SkipWithError(files.error().Message().c_str());
    return;
  }
  auto dir =
      std::filesystem::temp_directory_path() / ("kavrin-home-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The folder goes whichever way the run ends.
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove_dir{dir};
  {
    auto key = std::make_shared<kavrin::store::SecretKey>((dir / "secrets.key").string());
    kavrin::store::Profiles profiles(&pool, key);
    kavrin::store::Settings stored(&pool, key);
    kavrin::settings::Service settings(&stored, kavrin::settings::Defaults(std::chrono::hours(6)));
    if (auto loaded = settings.Load(ctx); !loaded) {
      state.SkipWithError(loaded.error().Message().c_str());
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
    o.libraries = kavrin::store::Libraries(&pool);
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
    std::string url = "http://" + listener->Addr() + "/kavrin/v1/home";
    std::thread serving([&] { (void)server.Serve(*listener); });

    base::http::Client client;
    std::vector<double> ms;
    kavrin::settings::Settings doc = settings.Current();
    doc.recommendations.refresh_days = 7;
    if (auto st = settings.Update(ctx, doc); !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    auto get = [&] {
      base::http::Request req;
      req.url = *base::http::ParseURL(url);
      auto r = client.Do(ctx, req);
      return r && r->status == 200 && r->ReadBody();
    };
    // The first request stores the rows that later hits read.
    if (!get()) state.SkipWithError("request failed");
    for (auto _ : state) {
      if (!hit) {
        state.PauseTiming();
        (void)pool.Exec(ctx, "delete from recommendation_snapshots", {});
        state.ResumeTiming();
      }
      auto start = std::chrono::steady_clock::now();
      if (!get()) {
        state.SkipWithError("request failed");
        break;
      }
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    state.counters["p50_ms"] = Percentile(ms, 0.50);
    state.counters["p95_ms"] = Percentile(ms, 0.95);
    server.Close();
    serving.join();
  }
}

void HitSQLite(benchmark::State& state) { Home(state, kavrin::db::Engine::kSqlite, true); }
void MissSQLite(benchmark::State& state) { Home(state, kavrin::db::Engine::kSqlite, false); }
void HitPostgres(benchmark::State& state) { Home(state, kavrin::db::Engine::kPostgres, true); }
void MissPostgres(benchmark::State& state) { Home(state, kavrin::db::Engine::kPostgres, false); }
BENCHMARK(HitSQLite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(MissSQLite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(HitPostgres)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK(MissPostgres)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
