// The catalogue as it grows, over loopback: the first page of GET /kavrin/v1/movies and of GET
// /kavrin/v1/shows as the web application asks for it (240 titles with the list's total and
// facets; the film list also under the year sort and with the unwatched filter), and GET
// /kavrin/v1/shows/{id} (one series' details) for catalogues of 1,000 films and
// 33 series, 15,000 films and 500 series, and 50,000 films and 1,600 series.
// Every film has a live file, a year, genres and a certification, a tenth of them progress of
// the profile and a twentieth a place on its watchlist; every series has 3 seasons of 8 episodes,
// each with a live file, and the profile has watched a tenth of the episodes. The series whose
// details are asked for is the same shape whatever the catalogue's size, so its figure should
// not grow with the catalogue. Reports the median and 95th percentile. SQLite always;
// PostgreSQL when KAVRIN_TEST_PG_URL is set. The aim is a 95th percentile of the pages under
// 20 ms at 50,000 films on both, and series details at 50,000 films within 2x of 1,000. The
// lists keep what every profile sees until the catalogue changes; the MoviesAfter cases time
// the film page right after a change, when the lists read again the titles it names.
// Run: build/bench/kavrin_api_benchmarks
// --benchmark_filter='^(Movies|Shows|SeriesDetails|Memory|FirstHome|FirstPage|Home|Search|Libraries)[A-Za-z]*(SQLite|Postgres)(/|$)'
#include <fmt/format.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "kavrin/api/handler/library_routes.h"
#include "kavrin/data/store/libraries.h"
#include "media_api.h"

namespace api_catalogue_bench {

constexpr int kSeasons = 3;
constexpr int kEpisodes = 8;
// The first page of a library's list, as the web application asks for it.
constexpr char kFirstPage[] = "?offset=0&limit=240";

// A catalogue of films and series, served; the id of one series.
struct Catalogue {
  std::unique_ptr<kavrin::db::TestDatabase> tdb;
  std::unique_ptr<kavrin::bench::TempDir> dir;
  std::unique_ptr<kavrin::bench::MediaAPI> api;
  std::string show_id;
};

base::Status Fill(kavrin::db::Pool& pool, kavrin::db::Engine engine, int films, int shows) {
  auto ctx = base::Context::Background();
  auto run = [&](const std::string& sql, std::vector<kavrin::db::Value> args) -> base::Status {
    auto r = pool.Exec(ctx, sql, std::move(args));
    if (!r) return std::unexpected(r.error());
    return base::Ok();
  };
  // One statement each for the films and their files.
  const std::vector<std::string> steps = {
      "insert into movies (tmdb_id, title, sort_title, year, certification, genres) "
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < $1) "
      "select i, 'Film ' || i, 'Film ' || i, 1950 + i % 70, "
      "case i % 4 when 0 then 'PG' when 1 then 'R' when 2 then 'TV-MA' else 'G' end, "
      "case i % 3 when 0 then array['Drama', 'Comedy'] when 1 then array['Action'] "
      "else array['Drama', 'Thriller', 'Crime'] end from n",
      // The files came one after the other, as a household's do.
      "insert into media_files (file_key, library_id, library_name, path, kind, movie_id, "
      "created_at) select 'L:' || id, 'L', 'Films', 'films/' || id, 'movie', id, now() - "
      "tmdb_id * interval '1 second' from movies",
      // The profile has watched a tenth of the films part way and keeps a twentieth on its list.
      "insert into watch_progress (user_id, movie_id, position_s, duration_s, completed) "
      "select u.id, m.id, 600, 6000, m.tmdb_id % 20 = 0 from users u, movies m "
      "where m.tmdb_id % 10 = 0",
      "insert into watchlist (user_id, item_kind, item_id) select u.id, 'movie', m.id "
      "from users u, movies m where m.tmdb_id % 20 = 5",
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    if (auto st = run(steps[i], i == 0 ? std::vector<kavrin::db::Value>{films}
                                       : std::vector<kavrin::db::Value>{});
        !st) {
      return st;
    }
  }
  const std::vector<std::string> series = {
      "insert into shows (tmdb_id, title, sort_title, year, genres) "
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < $1) "
      "select i, 'Series ' || i, 'Series ' || i, 1990 + i % 30, array['Drama'] from n",
      "insert into seasons (show_id, season_number) "
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < $1) "
      "select s.id, n.i from shows s, n",
      "insert into episodes (show_id, season_id, season_number, episode_number, title) "
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < $1) "
      "select s.show_id, s.id, s.season_number, n.i, 'Episode ' || n.i from seasons s, n",
      "insert into media_files (file_key, library_id, library_name, path, kind, library_kind, "
      "show_id, episode_id) select 'S:' || e.id, 'S', 'Series', 'series/' || e.id || '.mkv', "
      "'episode', 'shows', e.show_id, e.id from episodes e",
      "insert into watch_progress (user_id, episode_id, position_s, duration_s, completed) "
      "select u.id, e.id, 600, 1200, true from users u, episodes e "
      "where e.episode_number = 1 and e.season_number = 1",
  };
  const std::vector<int> counts = {shows, kSeasons, kEpisodes};
  for (size_t i = 0; i < series.size(); ++i) {
    if (auto st = run(series[i], i < counts.size() ? std::vector<kavrin::db::Value>{counts[i]}
                                                   : std::vector<kavrin::db::Value>{});
        !st) {
      return st;
    }
  }
  // PostgreSQL's autovacuum gathers statistics of a catalogue that grew over time; a bench
  // database filled a moment ago has none yet.
  if (engine == kavrin::db::Engine::kPostgres) return run(::bench::kAnalyzeSchema, {});
  return base::Ok();
}

std::unique_ptr<Catalogue> Build(benchmark::State& state, kavrin::db::Engine engine, int films,
                                 int shows) {
  auto c = std::make_unique<Catalogue>();
  c->tdb = kavrin::bench::CatalogueDatabase(state, engine);
  if (!c->tdb) return nullptr;
  auto& pool = c->tdb->GetPool();
  if (auto st = Fill(pool, engine, films, shows); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return nullptr;
  }
  auto ctx = base::Context::Background();
  // The series in the middle of the catalogue.
  auto st = pool.QueryRow(ctx, "select id::text from shows where tmdb_id = $1", {shows / 2 + 1})
                ->Scan({&c->show_id});
  if (!st) {
    state.SkipWithError(st.error().Message().c_str());
    return nullptr;
  }
  c->dir = std::make_unique<kavrin::bench::TempDir>("kavrin-catalogue-bench");
  c->api = std::make_unique<kavrin::bench::MediaAPI>(pool, c->dir->Path());
  auto served = c->api->LoadSettings();
  if (served) {
    served =
        c->api->Serve({kavrin::handler::CatalogueRoutes(
                           {.repos = c->api->Repos(), .settings = &c->api->Settings()}),
                       kavrin::handler::HomeRoutes(c->api->Home()),
                       // The libraries' list of the settings page.
                       kavrin::handler::LibraryRoutes({.libraries = kavrin::store::Libraries(&pool),
                                                       .settings = &c->api->Settings()})});
  }
  if (!served) {
    state.SkipWithError(served.error().Message().c_str());
    return nullptr;
  }
  return c;
}

// The catalogue's size from the benchmark's argument: films, and a series for every 30 films.
// more is added to the first page's query.
void Run(benchmark::State& state, kavrin::db::Engine engine, const std::string& what,
         const std::string& more = "") {
  int films = static_cast<int>(state.range(0));
  auto c = Build(state, engine, films, films / 30);
  if (!c) return;
  std::string path = what == "details" ? "/kavrin/v1/shows/" + c->show_id
                                       : "/kavrin/v1/" + what + kFirstPage + more;
  // The lists kept as after the read-ahead at a start: until then a window of a list is read
  // from the database alone.
  c->api->Warm();
  kavrin::bench::TimedGets how;
  how.warm = true;
  kavrin::bench::TimeGets(state, c->api->URL(path), how);
}

// The film list right after a change of the catalogue, when the lists bring what they keep up
// to it: a film's title (its place in the order stays), its sort title (the film is placed
// again among the others), or a new film with a file (scanning).
// kWhole moves the counter further than the changes are kept for, so the page is read whole,
// as every change did before the lists read only the changed titles.
enum class Edit { kTitle, kSortTitle, kNewFilm, kWhole };

void AfterEdit(benchmark::State& state, kavrin::db::Engine engine, Edit edit) {
  int films = static_cast<int>(state.range(0));
  auto c = Build(state, engine, films, films / 30);
  if (!c) return;
  // The lists kept as after the read-ahead at a start: until then a window of a list is read
  // from the database alone.
  c->api->Warm();
  kavrin::bench::TimedGets how;
  how.warm = true;
  int n = 0;
  how.before_each = [&] {
    auto& pool = c->tdb->GetPool();
    auto ctx = base::Context::Background();
    std::string text = std::to_string(++n);
    base::Status st = base::Ok();
    auto run = [&](const std::string& sql, std::vector<kavrin::db::Value> args) {
      if (!st) return;
      if (auto r = pool.Exec(ctx, sql, std::move(args)); !r) st = std::unexpected(r.error());
    };
    switch (edit) {
      case Edit::kTitle:
        run("update movies set title = $1 where tmdb_id = 1", {"Film 1 (" + text + ")"});
        break;
      case Edit::kSortTitle:
        run("update movies set sort_title = $1 where tmdb_id = 1", {"Film 1 (" + text + ")"});
        break;
      case Edit::kNewFilm:
        run("insert into movies (tmdb_id, title, sort_title, year, genres) values ($1, $2, $2, "
            "2020, array['Drama'])",
            {films + n, "New " + text});
        run("insert into media_files (file_key, library_id, library_name, path, kind, movie_id) "
            "select 'L:' || id, 'L', 'Films', 'films/' || id, 'movie', id from movies where "
            "tmdb_id = $1",
            {films + n});
        break;
      case Edit::kWhole:
        run("update movies set title = $1 where tmdb_id = 1", {"Film 1 (" + text + ")"});
        run("update catalogue_changes set generation = generation + 100000", {});
        break;
    }
    if (!st) state.SkipWithError(st.error().Message().c_str());
  };
  kavrin::bench::TimeGets(state, c->api->URL(std::string("/kavrin/v1/movies") + kFirstPage), how);
}

void MoviesSQLite(benchmark::State& s) { Run(s, kavrin::db::Engine::kSqlite, "movies"); }
void MoviesAfterEditSQLite(benchmark::State& s) {
  AfterEdit(s, kavrin::db::Engine::kSqlite, Edit::kTitle);
}
void MoviesAfterEditPostgres(benchmark::State& s) {
  AfterEdit(s, kavrin::db::Engine::kPostgres, Edit::kTitle);
}
void MoviesReadWholeSQLite(benchmark::State& s) {
  AfterEdit(s, kavrin::db::Engine::kSqlite, Edit::kWhole);
}
void MoviesReadWholePostgres(benchmark::State& s) {
  AfterEdit(s, kavrin::db::Engine::kPostgres, Edit::kWhole);
}
void MoviesAfterSortEditSQLite(benchmark::State& s) {
  AfterEdit(s, kavrin::db::Engine::kSqlite, Edit::kSortTitle);
}
void MoviesAfterSortEditPostgres(benchmark::State& s) {
  AfterEdit(s, kavrin::db::Engine::kPostgres, Edit::kSortTitle);
}
void MoviesAfterNewFilmSQLite(benchmark::State& s) {
  AfterEdit(s, kavrin::db::Engine::kSqlite, Edit::kNewFilm);
}
void MoviesAfterNewFilmPostgres(benchmark::State& s) {
  AfterEdit(s, kavrin::db::Engine::kPostgres, Edit::kNewFilm);
}
void MoviesPostgres(benchmark::State& s) { Run(s, kavrin::db::Engine::kPostgres, "movies"); }
// The film list's first page under the year sort, newest first, and of the films the profile
// has not watched, as the filter bar asks for them.
void MoviesByYearSQLite(benchmark::State& s) {
  Run(s, kavrin::db::Engine::kSqlite, "movies", "&sort=year&order=desc");
}
void MoviesByYearPostgres(benchmark::State& s) {
  Run(s, kavrin::db::Engine::kPostgres, "movies", "&sort=year&order=desc");
}
void MoviesUnwatchedSQLite(benchmark::State& s) {
  Run(s, kavrin::db::Engine::kSqlite, "movies", "&watched=unwatched");
}
void MoviesUnwatchedPostgres(benchmark::State& s) {
  Run(s, kavrin::db::Engine::kPostgres, "movies", "&watched=unwatched");
}
void ShowsSQLite(benchmark::State& s) { Run(s, kavrin::db::Engine::kSqlite, "shows"); }
void ShowsPostgres(benchmark::State& s) { Run(s, kavrin::db::Engine::kPostgres, "shows"); }
void SeriesDetailsSQLite(benchmark::State& s) { Run(s, kavrin::db::Engine::kSqlite, "details"); }
void SeriesDetailsPostgres(benchmark::State& s) {
  Run(s, kavrin::db::Engine::kPostgres, "details");
}

#define KAVRIN_LIST(fn)                 \
  BENCHMARK(fn)                         \
      ->UseRealTime()                   \
      ->Unit(benchmark::kMillisecond)   \
      ->Iterations(::bench::Rounds(40)) \
      ->ArgsProduct({::bench::Sizes({1000, 15000, 50000})})
#define KAVRIN_DETAILS(fn)              \
  BENCHMARK(fn)                         \
      ->UseRealTime()                   \
      ->Unit(benchmark::kMillisecond)   \
      ->Iterations(::bench::Rounds(60)) \
      ->ArgsProduct({::bench::Sizes({1000, 15000, 50000})})
KAVRIN_LIST(MoviesSQLite);
KAVRIN_LIST(MoviesPostgres);
KAVRIN_LIST(MoviesByYearSQLite);
KAVRIN_LIST(MoviesByYearPostgres);
KAVRIN_LIST(MoviesUnwatchedSQLite);
KAVRIN_LIST(MoviesUnwatchedPostgres);
KAVRIN_LIST(ShowsSQLite);
KAVRIN_LIST(ShowsPostgres);
#define KAVRIN_AFTER(fn)                \
  BENCHMARK(fn)                         \
      ->UseRealTime()                   \
      ->Unit(benchmark::kMillisecond)   \
      ->Iterations(::bench::Rounds(20)) \
      ->Arg(::bench::Pick(15000, 1000))
KAVRIN_AFTER(MoviesReadWholeSQLite);
KAVRIN_AFTER(MoviesReadWholePostgres);
KAVRIN_AFTER(MoviesAfterEditSQLite);
KAVRIN_AFTER(MoviesAfterEditPostgres);
KAVRIN_AFTER(MoviesAfterSortEditSQLite);
KAVRIN_AFTER(MoviesAfterSortEditPostgres);
KAVRIN_AFTER(MoviesAfterNewFilmSQLite);
KAVRIN_AFTER(MoviesAfterNewFilmPostgres);
KAVRIN_DETAILS(SeriesDetailsSQLite);
KAVRIN_DETAILS(SeriesDetailsPostgres);

// What the web application asks of a catalogue of 50,000 films and 1,600 series in two
// libraries, with film-database features for every film: Home with its stored rows in force,
// two searches (one matching every series, one a single film), the first page of the film list
// and the libraries' list of the settings page; and, with 8 people named beside every film
// (40,000 names), a search for a name. The aim on both engines is a median under 50 ms for Home
// and the searches and a 95th percentile under 20 ms for the pages. The Memory cases report the
// process's resident memory and threads over loads of the film list and of Home.
base::Status Household(kavrin::db::Pool& pool, kavrin::settings::Service* settings,
                       bool people = false) {
  auto ctx = base::Context::Background();
  kavrin::store::Libraries libraries(&pool);
  for (const auto& [code, name, kind] : std::vector<std::array<std::string, 3>>{
           {"L", "Films", "movies"}, {"S", "Series", "shows"}}) {
    auto lib = libraries.CreateLibrary(ctx, name, kind, "/" + name, {}, {});
    if (!lib) return std::unexpected(lib.error());
    auto r = pool.Exec(ctx, "update media_files set library_id = $1 where library_id = $2",
                       {lib->id, code});
    if (!r) return std::unexpected(r.error());
  }
  auto r = pool.Exec(ctx,
                     "insert into movie_features (movie_id, keywords, cast_members, directors) "
                     "select id, array['k' || (tmdb_id % 50), 'k' || (tmdb_id % 7)], "
                     "array['c' || (tmdb_id % 200), 'c' || (tmdb_id % 31)], array['d' || "
                     "(tmdb_id % 100)] from movies",
                     {});
  if (!r) return std::unexpected(r.error());
  if (people) {
    r = pool.Exec(ctx,
                  "insert into people_credits (movie_id, position, name, name_key, department) "
                  "select m.id, k.i, 'Actor ' || ((m.tmdb_id * 7 + k.i * 7919) % 40000), 'actor ' "
                  "|| ((m.tmdb_id * 7 + k.i * 7919) % 40000), 'Acting' from movies m, (with "
                  "recursive n(i) as (select 0 union all select i + 1 from n where i < 7) select i "
                  "from n) k",
                  {});
    if (!r) return std::unexpected(r.error());
  }
  if (settings) {
    kavrin::settings::Settings doc = settings->Current();
    doc.recommendations.refresh_days = 7;
    if (auto updated = settings->Update(ctx, doc); !updated) {
      return std::unexpected(updated.error());
    }
  }
  return base::Ok();
}

void Household(benchmark::State& state, kavrin::db::Engine engine, const std::string& path,
               bool people = false) {
  int films = static_cast<int>(state.range(0));
  auto c = Build(state, engine, films, films / 30);
  if (!c) return;
  if (auto st = Household(c->tdb->GetPool(), &c->api->Settings(), people); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  if (engine == kavrin::db::Engine::kPostgres) {
    (void)c->tdb->GetPool().Exec(base::Context::Background(), ::bench::kAnalyzeSchema, {});
  }
  // The lists kept as after the read-ahead at a start: until then a window of a list is read
  // from the database alone.
  c->api->Warm();
  kavrin::bench::TimedGets how;
  how.warm = true;
  kavrin::bench::TimeGets(state, c->api->URL("/kavrin/v1" + path), how);
}

void HomeSQLite(benchmark::State& s) { Household(s, kavrin::db::Engine::kSqlite, "/home"); }
void HomePostgres(benchmark::State& s) { Household(s, kavrin::db::Engine::kPostgres, "/home"); }
void SearchSeriesSQLite(benchmark::State& s) {
  Household(s, kavrin::db::Engine::kSqlite, "/search?q=series");
}
void SearchSeriesPostgres(benchmark::State& s) {
  Household(s, kavrin::db::Engine::kPostgres, "/search?q=series");
}
void SearchFilmSQLite(benchmark::State& s) {
  Household(s, kavrin::db::Engine::kSqlite, "/search?q=film%201234");
}
void SearchFilmPostgres(benchmark::State& s) {
  Household(s, kavrin::db::Engine::kPostgres, "/search?q=film%201234");
}
void SearchPersonSQLite(benchmark::State& s) {
  Household(s, kavrin::db::Engine::kSqlite, "/search?q=actor%201234", true);
}
void SearchPersonPostgres(benchmark::State& s) {
  Household(s, kavrin::db::Engine::kPostgres, "/search?q=actor%201234", true);
}
// The libraries' list with every file of an identified title matched, as a household's are, and
// with every file still waiting for a match (the film database out of reach since the set-up).
void Libraries(benchmark::State& state, kavrin::db::Engine engine, bool waiting) {
  int films = static_cast<int>(state.range(0));
  auto c = Build(state, engine, films, films / 30);
  if (!c) return;
  auto& pool = c->tdb->GetPool();
  if (auto st = Household(pool, &c->api->Settings()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  if (!waiting) {
    auto r = pool.Exec(base::Context::Background(),
                       "update media_files set match_status = 'matched' where movie_id is not "
                       "null or episode_id is not null",
                       {});
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
  }
  if (engine == kavrin::db::Engine::kPostgres) {
    (void)pool.Exec(base::Context::Background(), ::bench::kAnalyzeSchema, {});
  }
  kavrin::bench::TimedGets how;
  how.warm = true;
  kavrin::bench::TimeGets(state, c->api->URL("/kavrin/v1/libraries"), how);
}
void LibrariesSQLite(benchmark::State& s) { Libraries(s, kavrin::db::Engine::kSqlite, false); }
void LibrariesPostgres(benchmark::State& s) { Libraries(s, kavrin::db::Engine::kPostgres, false); }
void LibrariesWaitingSQLite(benchmark::State& s) {
  Libraries(s, kavrin::db::Engine::kSqlite, true);
}
void LibrariesWaitingPostgres(benchmark::State& s) {
  Libraries(s, kavrin::db::Engine::kPostgres, true);
}
void MoviesPageSQLite(benchmark::State& s) {
  Household(s, kavrin::db::Engine::kSqlite, std::string("/movies") + kFirstPage);
}
void MoviesPagePostgres(benchmark::State& s) {
  Household(s, kavrin::db::Engine::kPostgres, std::string("/movies") + kFirstPage);
}
// The memory and threads the process holds (the server runs inside it) at 50,000 films, before
// and after 1,000, 2,000 and 3,000 requests of the film list (pages walked through the list, and
// the whole unpaged list) and 100, 200 and 300 requests of Home (four profiles in turn, each with
// its own progress and watchlist), and again 20 s after the last request. What the server keeps
// should level off at one catalogue's worth, not grow with the requests. heap_*_mb is what the
// allocator has handed out and free_*_mb what it keeps of what was freed, so that memory kept by
// the allocator tells itself apart from memory the program holds (the cases run one after another
// in one process, so "before" holds what earlier cases freed). Each case prints its figures in
// order on one line, with the resident memory as a ratio to its own "before".
struct ProcessFigures {
  double rss_mb = 0;
  double heap_mb = 0;  // handed out by the allocator
  double free_mb = 0;  // freed, kept by the allocator
  double threads = 0;
};

ProcessFigures Figures() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_mb = std::stod(line.substr(6)) / 1024;
    if (line.starts_with("Threads:")) f.threads = std::stod(line.substr(8));
  }
  struct mallinfo2 m = mallinfo2();
  f.heap_mb = static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20);
  f.free_mb = static_cast<double>(m.fordblks) / (1 << 20);
  return f;
}

void Report(benchmark::State& state, const std::string& when, const ProcessFigures& f) {
  state.counters["rss_" + when + "_mb"] = f.rss_mb;
  state.counters["heap_" + when + "_mb"] = f.heap_mb;
  state.counters["free_" + when + "_mb"] = f.free_mb;
  state.counters["threads_" + when] = f.threads;
}

// The figures in the order they were taken, on one line, each against the first.
void Print(const std::string& name, const std::vector<std::pair<std::string, ProcessFigures>>& at) {
  std::string line = name + ":";
  for (const auto& [when, f] : at) {
    const ProcessFigures& first = at.front().second;
    line += fmt::format("  {} {:.1f} MB ({:.2f}x), heap {:.1f} MB, free {:.1f} MB, {:.0f} threads;",
                        when, f.rss_mb, f.rss_mb / first.rss_mb, f.heap_mb, f.free_mb, f.threads);
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Four profiles besides the default one, each with progress on a different tenth of the films
// and its own watchlist; their ids.
base::Result<std::vector<std::string>> Profiles(kavrin::db::Pool& pool) {
  auto ctx = base::Context::Background();
  std::vector<std::string> ids;
  for (int i = 1; i <= 4; ++i) {
    std::string id;
    auto st =
        pool.QueryRow(ctx, "insert into users (name, role) values ($1, 'member') returning id",
                      {"Profile " + std::to_string(i)})
            ->Scan({&id});
    if (!st) return std::unexpected(st.error());
    for (const char* sql :
         {"insert into watch_progress (user_id, movie_id, position_s, duration_s, completed) "
          "select $1, id, 600, 6000, tmdb_id % 20 = $2 from movies where tmdb_id % 10 = $2",
          "insert into watchlist (user_id, item_kind, item_id) select $1, 'movie', id from movies "
          "where tmdb_id % 20 = $2 + 10"}) {
      if (auto r = pool.Exec(ctx, sql, {id, i}); !r) return std::unexpected(r.error());
    }
    ids.push_back(id);
  }
  return ids;
}

enum class Load { kMoviePages, kWholeList, kHome };

void Memory(benchmark::State& state, kavrin::db::Engine engine, Load load) {
  int films = static_cast<int>(state.range(0));
  auto c = Build(state, engine, films, films / 30);
  if (!c) return;
  auto& pool = c->tdb->GetPool();
  if (auto st = Household(pool, &c->api->Settings()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto profiles = Profiles(pool);
  if (!profiles) {
    state.SkipWithError(profiles.error().Message().c_str());
    return;
  }
  if (engine == kavrin::db::Engine::kPostgres)
    (void)pool.Exec(base::Context::Background(), ::bench::kAnalyzeSchema, {});
  base::http::Client client;
  auto get = [&](const std::string& path, const std::string& profile) {
    base::http::Request req;
    req.url = *base::http::ParseURL(c->api->URL("/kavrin/v1" + path));
    if (!profile.empty()) req.header.Set("X-Kavrin-User", profile);
    auto r = client.Do(base::Context::Background(), req);
    return r && r->status == 200 && r->ReadBody();
  };
  constexpr int kPage = 120;
  // The i-th request of the load.
  auto request = [&](int i) {
    switch (load) {
      case Load::kMoviePages:
        return get("/movies?limit=" + std::to_string(kPage) +
                       "&offset=" + std::to_string(i * kPage % films),
                   "");
      case Load::kWholeList:
        return get("/movies", "");
      case Load::kHome:
        return get("/home", (*profiles)[static_cast<size_t>(i) % profiles->size()]);
    }
    return false;
  };
  const int step = ::bench::Pick(load == Load::kHome ? 100 : 1000, 10);
  for (auto _ : state) {
    // One request of each kind first, so that "before" holds what a started server keeps.
    if (!request(0)) {
      state.SkipWithError("request failed");
      return;
    }
    std::vector<std::pair<std::string, ProcessFigures>> at;
    at.emplace_back("before", Figures());
    Report(state, "before", at.back().second);
    for (int round = 1; round <= 3; ++round) {
      for (int i = 0; i < step; ++i) {
        if (!request((round - 1) * step + i)) {
          state.SkipWithError("request failed");
          return;
        }
      }
      at.emplace_back("after " + std::to_string(round * step), Figures());
      Report(state, std::to_string(round * step), at.back().second);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(::bench::Pick(20000, 200)));
    at.emplace_back("20 s after", Figures());
    Report(state, "20s_after", at.back().second);
    const char* what = load == Load::kHome        ? "Home"
                       : load == Load::kWholeList ? "whole film list"
                                                  : "film list pages";
    Print(fmt::format("{} ({})", what,
                      engine == kavrin::db::Engine::kSqlite ? "SQLite" : "PostgreSQL"),
          at);
  }
}
void MemoryMoviePagesSQLite(benchmark::State& s) {
  Memory(s, kavrin::db::Engine::kSqlite, Load::kMoviePages);
}
void MemoryMoviePagesPostgres(benchmark::State& s) {
  Memory(s, kavrin::db::Engine::kPostgres, Load::kMoviePages);
}
void MemoryWholeListSQLite(benchmark::State& s) {
  Memory(s, kavrin::db::Engine::kSqlite, Load::kWholeList);
}
void MemoryWholeListPostgres(benchmark::State& s) {
  Memory(s, kavrin::db::Engine::kPostgres, Load::kWholeList);
}
void MemoryHomeSQLite(benchmark::State& s) { Memory(s, kavrin::db::Engine::kSqlite, Load::kHome); }
void MemoryHomePostgres(benchmark::State& s) {
  Memory(s, kavrin::db::Engine::kPostgres, Load::kHome);
}
#define KAVRIN_MEMORY(fn)              \
  BENCHMARK(fn)                        \
      ->UseRealTime()                  \
      ->Unit(benchmark::kSecond)       \
      ->Iterations(::bench::Rounds(1)) \
      ->Arg(::bench::Pick(50000, 1000))
KAVRIN_MEMORY(MemoryMoviePagesSQLite);
KAVRIN_MEMORY(MemoryMoviePagesPostgres);
KAVRIN_MEMORY(MemoryWholeListSQLite);
KAVRIN_MEMORY(MemoryWholeListPostgres);
KAVRIN_MEMORY(MemoryHomeSQLite);
KAVRIN_MEMORY(MemoryHomePostgres);

#define KAVRIN_HOUSEHOLD(fn)            \
  BENCHMARK(fn)                         \
      ->UseRealTime()                   \
      ->Unit(benchmark::kMillisecond)   \
      ->Iterations(::bench::Rounds(40)) \
      ->Arg(::bench::Pick(50000, 1000))
// The first Home and the first film page of a server just started over that household, whose
// profile has used Home before: as answered cold, and once the server has read ahead what they
// read (warm_ms is how long that took after the start). Each round starts the API anew over
// the same database.
void First(benchmark::State& state, kavrin::db::Engine engine, const std::string& path, bool warm) {
  int films = static_cast<int>(state.range(0));
  auto c = Build(state, engine, films, films / 30);
  if (!c) return;
  auto& pool = c->tdb->GetPool();
  if (auto st = Household(pool, &c->api->Settings()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  if (engine == kavrin::db::Engine::kPostgres) {
    (void)pool.Exec(base::Context::Background(), ::bench::kAnalyzeSchema, {});
  }
  base::http::Client client;
  auto get = [&](const kavrin::bench::MediaAPI& api, const std::string& p) {
    base::http::Request req;
    req.url = *base::http::ParseURL(api.URL("/kavrin/v1" + p));
    auto r = client.Do(base::Context::Background(), req);
    return r && r->status == 200 && r->ReadBody();
  };
  // The profile's stored Home rows, as a household that used Home has them.
  if (!get(*c->api, "/home")) {
    state.SkipWithError("request failed");
    return;
  }
  std::vector<double> ms, warm_ms;
  for (auto _ : state) {
    state.PauseTiming();
    auto api = std::make_unique<kavrin::bench::MediaAPI>(pool, c->dir->Path());
    auto served = api->LoadSettings();
    if (served) {
      served = api->Serve(
          {kavrin::handler::CatalogueRoutes({.repos = api->Repos(), .settings = &api->Settings()}),
           kavrin::handler::HomeRoutes(api->Home())});
    }
    if (!served) {
      state.SkipWithError(served.error().Message().c_str());
      return;
    }
    if (warm) {
      auto start = std::chrono::steady_clock::now();
      api->Warm();
      warm_ms.push_back(kavrin::bench::MillisSince(start));
    }
    state.ResumeTiming();
    auto start = std::chrono::steady_clock::now();
    if (!get(*api, path)) {
      state.SkipWithError("request failed");
      return;
    }
    ms.push_back(kavrin::bench::MillisSince(start));
    state.PauseTiming();
    api.reset();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = kavrin::bench::Percentile(ms, 0.50);
  state.counters["max_ms"] = kavrin::bench::Percentile(ms, 1.0);
  if (warm) state.counters["warm_ms"] = kavrin::bench::Percentile(warm_ms, 0.50);
}
void FirstHomeColdSQLite(benchmark::State& s) {
  First(s, kavrin::db::Engine::kSqlite, "/home", false);
}
void FirstHomeColdPostgres(benchmark::State& s) {
  First(s, kavrin::db::Engine::kPostgres, "/home", false);
}
void FirstHomeWarmedSQLite(benchmark::State& s) {
  First(s, kavrin::db::Engine::kSqlite, "/home", true);
}
void FirstHomeWarmedPostgres(benchmark::State& s) {
  First(s, kavrin::db::Engine::kPostgres, "/home", true);
}
void FirstPageColdSQLite(benchmark::State& s) {
  First(s, kavrin::db::Engine::kSqlite, std::string("/movies") + kFirstPage, false);
}
void FirstPageColdPostgres(benchmark::State& s) {
  First(s, kavrin::db::Engine::kPostgres, std::string("/movies") + kFirstPage, false);
}
void FirstPageWarmedSQLite(benchmark::State& s) {
  First(s, kavrin::db::Engine::kSqlite, std::string("/movies") + kFirstPage, true);
}
void FirstPageWarmedPostgres(benchmark::State& s) {
  First(s, kavrin::db::Engine::kPostgres, std::string("/movies") + kFirstPage, true);
}
#define KAVRIN_FIRST(fn)               \
  BENCHMARK(fn)                        \
      ->UseRealTime()                  \
      ->Unit(benchmark::kMillisecond)  \
      ->Iterations(::bench::Rounds(3)) \
      ->Arg(::bench::Pick(50000, 1000))
KAVRIN_FIRST(FirstHomeColdSQLite);
KAVRIN_FIRST(FirstHomeColdPostgres);
KAVRIN_FIRST(FirstHomeWarmedSQLite);
KAVRIN_FIRST(FirstHomeWarmedPostgres);
KAVRIN_FIRST(FirstPageColdSQLite);
KAVRIN_FIRST(FirstPageColdPostgres);
KAVRIN_FIRST(FirstPageWarmedSQLite);
KAVRIN_FIRST(FirstPageWarmedPostgres);

KAVRIN_HOUSEHOLD(HomeSQLite);
KAVRIN_HOUSEHOLD(HomePostgres);
KAVRIN_HOUSEHOLD(SearchSeriesSQLite);
KAVRIN_HOUSEHOLD(SearchSeriesPostgres);
KAVRIN_HOUSEHOLD(SearchFilmSQLite);
KAVRIN_HOUSEHOLD(SearchFilmPostgres);
KAVRIN_HOUSEHOLD(MoviesPageSQLite);
KAVRIN_HOUSEHOLD(MoviesPagePostgres);
KAVRIN_HOUSEHOLD(SearchPersonSQLite);
KAVRIN_HOUSEHOLD(SearchPersonPostgres);
KAVRIN_HOUSEHOLD(LibrariesSQLite);
KAVRIN_HOUSEHOLD(LibrariesPostgres);
KAVRIN_HOUSEHOLD(LibrariesWaitingSQLite);
KAVRIN_HOUSEHOLD(LibrariesWaitingPostgres);

}  // namespace api_catalogue_bench

BENCHMARK_MAIN();
