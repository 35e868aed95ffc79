// GET /kavrin/v1/search over loopback for a catalogue of 20,000 titles in one library: 16,000
// films and 4,000 episodes of 40 series, each with a live file. Searches a text that matches
// hundreds of titles ("film 12": the 400-hit limit and the 24-per-library cut apply) and one that
// matches none (every title is read). Reports the median and 95th percentile. SQLite always;
// PostgreSQL when KAVRIN_TEST_PG_URL is set.
// Run: build/bench/kavrin_api_benchmarks
// --benchmark_filter='^(CommonSQLite|CommonPostgres|NoneSQLite|NonePostgres)(/|$)'
#include "kavrin/data/store/libraries.h"
#include "media_api.h"

namespace api_search_bench {

// This count is also bound to $1 of the film insert, so it sets how many titles the common text
// can match. With 16,000 films, "Film 12" stands in the titles 12, 120 to 129, 1200 to 1299 and
// 12000 to 12999, 1,111 in all; with 1,000 films only in 11.
const int kFilms = ::bench::Pick(16000, 1000);
constexpr int kShows = 40;
constexpr int kEpisodes = 100;  // per series

// Fills a new catalogue, serves it on loopback and times one query against it. A failure on the
// way marks the case as skipped with its message and returns before anything is timed.
void Search(benchmark::State& state, kavrin::db::Engine engine, const std::string& query,
            bool want_hits) {
  auto ctx = base::Context::Background();
  auto tdb = kavrin::bench::CatalogueDatabase(state, engine);
  if (!tdb) return;
  auto& pool = tdb->GetPool();
  kavrin::store::Libraries libraries(&pool);
  auto lib = libraries.CreateLibrary(ctx, "Everything", "movies", "/media", {}, {});
  if (!lib) {
    state.SkipWithError(lib.error().Message().c_str());
    return;
  }
  // Bound to both media_files inserts, so that each film and episode file belongs to the library
  // just created.
  const std::string id = lib->id;
  base::Status st = base::Ok();
  // The order matters: files select from movies, seasons from shows, episodes from seasons, and
  // the last files from episodes. The episode insert joins each season with the numbers 1 to 100,
  // which gives 40 x 100 = 4,000 rows. The prefixes 'm:' and 'e:' keep the file keys of a film and
  // an episode with the same id apart.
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
    // The first failure ends the loop, as the later statements would read rows that were never
    // written.
    auto r = pool.Exec(ctx, sql, args);
    if (!r) {
      st = std::unexpected(r.error());
      break;
    }
  }
  // Runs after the inserts, so that the planner's statistics describe the filled tables.
  if (st && engine == kavrin::db::Engine::kPostgres) {
    if (auto r = pool.Exec(ctx, ::bench::kAnalyzeSchema, {}); !r) st = std::unexpected(r.error());
  }
  if (!st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  // Declared before the API and after the database, so the API is destroyed first, while its
  // folder and pool still exist.
  kavrin::bench::TempDir dir("kavrin-search-bench");
  kavrin::bench::MediaAPI api(pool, dir.Path());
  auto served = api.LoadSettings();
  // Serves only once the settings are loaded; the check below handles a failure of either step.
  if (served) served = api.Serve({kavrin::handler::HomeRoutes(api.Home())});
  if (!served) {
    state.SkipWithError(served.error().Message().c_str());
    return;
  }
  // The common text must find titles, or the run measures an empty answer.
  kavrin::bench::TimedGets how;
  if (want_hits) {
    how.check = [](const std::string& body) -> std::string {
      return body.find("\"items\"") == std::string::npos ? "the search found nothing" : "";
    };
  }
  // The query is appended as it stands, so callers pass it already percent-encoded: "film%2012"
  // asks for "film 12".
  kavrin::bench::TimeGets(state, api.URL("/kavrin/v1/search?q=" + query), how);
}

void CommonSQLite(benchmark::State& s) {
  Search(s, kavrin::db::Engine::kSqlite, "film%2012", true);
}
void CommonPostgres(benchmark::State& s) {
  Search(s, kavrin::db::Engine::kPostgres, "film%2012", true);
}
void NoneSQLite(benchmark::State& s) { Search(s, kavrin::db::Engine::kSqlite, "zebra", false); }
void NonePostgres(benchmark::State& s) { Search(s, kavrin::db::Engine::kPostgres, "zebra", false); }
// Real time is the measure here because the answer is worked out on server threads, which the CPU
// time of the benchmark's own thread would leave out.
BENCHMARK(CommonSQLite)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(40));
BENCHMARK(CommonPostgres)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(40));
BENCHMARK(NoneSQLite)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(40));
BENCHMARK(NonePostgres)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(40));

}  // namespace api_search_bench

BENCHMARK_MAIN();
