// GET /kavrin/v1/movies over loopback for a catalogue of 15,000 films, each with a live file, a
// year, genres and a certification, a tenth of them with progress of the profile and a
// twentieth on its watchlist: one unpaged list with facets per request. Reports the median and
// 95th percentile. SQLite always; PostgreSQL when KAVRIN_TEST_PG_URL is set. The aim is a 95th
// percentile under 300 ms on both.
// Run: build/src/kavrin/api/handler/catalogue_bench
#include "media_api.h"

namespace {

constexpr int kFilms = 15000;

void Movies(benchmark::State& state, kavrin::db::Engine engine) {
  auto ctx = base::Context::Background();
  auto tdb = kavrin::bench::CatalogueDatabase(state, engine);
  if (!tdb) return;
  auto& pool = tdb->GetPool();
  // One statement each for the films and their files.
  auto films =
      pool.Exec(ctx,
                "insert into movies (tmdb_id, title, sort_title, year, certification, genres) "
                "with recursive n(i) as (select 1 union all select i + 1 from n where i < $1) "
                "select i, 'Film ' || i, 'Film ' || i, 1950 + i % 70, "
                "case i % 4 when 0 then 'PG' when 1 then 'R' when 2 then 'TV-MA' else 'G' end, "
                "case i % 3 when 0 then array['Drama', 'Comedy'] when 1 then array['Action'] "
                "else array['Drama', 'Thriller', 'Crime'] end from n",
                {kFilms});
  auto files = films ? pool.Exec(ctx,
                                 "insert into media_files (file_key, library_id, library_name, "
                                 "path, kind, movie_id) select 'L:' || id, 'L', 'Films', "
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
  // PostgreSQL's autovacuum gathers statistics of a catalogue that grew over time; a bench
  // database filled a moment ago has none yet.
  if (files && engine == kavrin::db::Engine::kPostgres) files = pool.Exec(ctx, "analyze", {});
  if (!files) {
    state.SkipWithError(files.error().Message().c_str());
    return;
  }
  kavrin::bench::TempDir dir("kavrin-catalogue-bench");
  kavrin::bench::MediaAPI api(pool, dir.Path());
  auto served = api.LoadSettings();
  if (served) {
    kavrin::handler::Options o = api.BaseOptions();
    o.libraries = kavrin::store::Libraries(&pool);
    served = api.Serve(std::move(o));
  }
  if (!served) {
    state.SkipWithError(served.error().Message().c_str());
    return;
  }
  kavrin::bench::TimeGets(state, api.URL("/kavrin/v1/movies"));
}

void MoviesSQLite(benchmark::State& state) { Movies(state, kavrin::db::Engine::kSqlite); }
void MoviesPostgres(benchmark::State& state) { Movies(state, kavrin::db::Engine::kPostgres); }
BENCHMARK(MoviesSQLite)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(MoviesPostgres)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
