// GET /kavrin/v1/search over loopback for a catalogue of 20,000 titles in one library: 16,000
// films and 4,000 episodes of 40 series, each with a live file. Searches a text that matches
// hundreds of titles ("film 12": the 400-hit limit and the 24-per-library cut apply) and one that
// matches none (every title is read). Reports the median and 95th percentile. SQLite always;
// PostgreSQL when KAVRIN_TEST_PG_URL is set.
// Run: build/src/kavrin/api/handler/search_bench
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
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/foundation/db/testing.h"

namespace {

constexpr int kFilms = 16000;
constexpr int kShows = 40;
constexpr int kEpisodes = 100;  // per series

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[i];
}

void Search(benchmark::State& state, kavrin::db::Engine engine, const std::string& query,
            bool want_hits) {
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
  kavrin::store::Libraries libraries(&pool);
  auto lib = libraries.CreateLibrary(ctx, "Everything", "movies", "/media", {}, {});
  if (!lib) {
    state.SkipWithError(lib.error().Message().c_str());
    return;
  }
  const std::string id = lib->id;
  base::Status st = base::Ok();
  for (const auto& [sql, args] : std::vector<std::pair<std::string, kavrin::db::Args>>{
           {"insert into movies (tmdb_id, title, sort_title, year) with recursive n(i) as "
            "(select 1 union all select i + 1 from n where i < $1) select i, 'Film ' || i, "
            "'Film ' || i, 1950 + i % 70 from n",
            {kFilms}},
           {"insert into media_files (file_key, library_id, library_name, path, kind, movie_id) "
            "select 'm:' || id, $1, 'Everything', 'films/' || id, 'movie', id from movies",
            {id}},
           {"insert into shows (tmdb_id, title, sort_title, source) with recursive n(i) as "
            "(select 1 union all select i + 1 from n where i < $1) select 100000 + i, "
            "'Series ' || i, 'Series ' || i, 'tmdb' from n",
            {kShows}},
           {"insert into seasons (show_id, season_number) select id, 1 from shows", {}},
           {"insert into episodes (show_id, season_id, season_number, episode_number, title) "
            "with recursive n(i) as (select 1 union all select i + 1 from n where i < $1) "
            "select s.show_id, s.id, 1, n.i, 'Episode film ' || n.i from seasons s, n",
            {kEpisodes}},
           {"insert into media_files (file_key, library_id, library_name, path, kind, "
            "episode_id, show_id) select 'e:' || id, $1, 'Everything', 'shows/' || id, "
            "'episode', id, show_id from episodes",
            {id}},
       }) {
    auto r = pool.Exec(ctx, sql, args);
    if (!r) {
      st = std::unexpected(r.error());
      break;
    }
  }
  if (st && engine == kavrin::db::Engine::kPostgres) {
    if (auto r = pool.Exec(ctx, "analyze", {}); !r) st = std::unexpected(r.error());
  }
  if (!st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto dir = std::filesystem::temp_directory_path() /
             ("kavrin-search-bench-" + std::to_string(::getpid()));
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
    std::string url = "http://" + listener->Addr() + "/kavrin/v1/search?q=" + query;
    std::thread serving([&] { (void)server.Serve(*listener); });

    base::http::Client client;
    std::vector<double> ms;
    for (auto _ : state) {
      auto start = std::chrono::steady_clock::now();
      base::http::Request req;
      req.url = *base::http::ParseURL(url);
      auto r = client.Do(ctx, req);
      auto body = r ? r->ReadBody() : base::Result<std::string>(std::unexpected(r.error()));
      if (!r || r->status != 200 || !body) {
        state.SkipWithError("request failed");
        break;
      }
      // The common text must find titles, or the run measures an empty answer.
      if (want_hits && body->find("\"items\"") == std::string::npos) {
        state.SkipWithError("the search found nothing");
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

void CommonSQLite(benchmark::State& s) {
  Search(s, kavrin::db::Engine::kSqlite, "film%2012", true);
}
void CommonPostgres(benchmark::State& s) {
  Search(s, kavrin::db::Engine::kPostgres, "film%2012", true);
}
void NoneSQLite(benchmark::State& s) { Search(s, kavrin::db::Engine::kSqlite, "zebra", false); }
void NonePostgres(benchmark::State& s) { Search(s, kavrin::db::Engine::kPostgres, "zebra", false); }
BENCHMARK(CommonSQLite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(CommonPostgres)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(NoneSQLite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(NonePostgres)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
