// GET /kavrin/v1/home over loopback for a catalogue of 5,000 films in one library, each with a
// live file, a year, genres, a rating and film-database features, the profile part-way through
// a tenth of them and finished with a twentieth: the full Home, with the stored recommendation
// rows in force (hit) and with none, so that every request builds and stores them (miss).
// Reports the median and 95th percentile. SQLite always; PostgreSQL when KAVRIN_TEST_PG_URL is
// set.
// Run: build/bench/kavrin_api_benchmarks
// --benchmark_filter='^(HitSQLite|MissSQLite|HitPostgres|MissPostgres)(/|$)'
#include "media_api.h"

namespace api_home_bench {

const int kFilms = ::bench::Pick(5000, 500);

void Home(benchmark::State& state, kavrin::db::Engine engine, bool hit) {
  auto ctx = base::Context::Background();
  auto tdb = kavrin::bench::CatalogueDatabase(state, engine);
  if (!tdb) return;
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
  if (files && engine == kavrin::db::Engine::kPostgres)
    files = pool.Exec(ctx, ::bench::kAnalyzeSchema, {});
  if (!files) {
    state.SkipWithError(files.error().Message().c_str());
    return;
  }
  kavrin::bench::TempDir dir("kavrin-home-bench");
  kavrin::bench::MediaAPI api(pool, dir.Path());
  auto served = api.LoadSettings();
  if (served) {
    served = api.Serve({kavrin::handler::HomeRoutes(api.Home())});
  }
  if (served) {
    kavrin::settings::Settings doc = api.Settings().Current();
    doc.recommendations.refresh_days = 7;
    if (auto updated = api.Settings().Update(ctx, doc); !updated) {
      served = std::unexpected(updated.error());
    }
  }
  if (!served) {
    state.SkipWithError(served.error().Message().c_str());
    return;
  }
  // The first request stores the rows that later hits read; a miss finds them gone.
  kavrin::bench::TimedGets how{.warm = true};
  if (!hit) {
    how.before_each = [&] { (void)pool.Exec(ctx, "delete from recommendation_snapshots", {}); };
  }
  kavrin::bench::TimeGets(state, api.URL("/kavrin/v1/home"), how);
}

void HitSQLite(benchmark::State& state) { Home(state, kavrin::db::Engine::kSqlite, true); }
void MissSQLite(benchmark::State& state) { Home(state, kavrin::db::Engine::kSqlite, false); }
void HitPostgres(benchmark::State& state) { Home(state, kavrin::db::Engine::kPostgres, true); }
void MissPostgres(benchmark::State& state) { Home(state, kavrin::db::Engine::kPostgres, false); }
BENCHMARK(HitSQLite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(::bench::Rounds(30));
BENCHMARK(MissSQLite)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(30));
BENCHMARK(HitPostgres)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(30));
BENCHMARK(MissPostgres)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(30));

}  // namespace api_home_bench

BENCHMARK_MAIN();
