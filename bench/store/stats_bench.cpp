// The watch-statistics report over 100,000 plays of 20 profiles, for one profile and for the
// whole server, on SQLite and (when KAVRIN_TEST_PG_URL is set) on PostgreSQL.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/viewing.h"

namespace store_stats_bench {

using kavrin::db::Engine;
namespace db = kavrin::db;
namespace store = kavrin::store;

using store::Viewing;

// Builds a catalogue of profiles, films and plays, then times the statistics report on it. Make
// does the whole setup before the benchmark loop starts, so the loop measures WatchStats alone.
// All play values derive from the row's index, which gives the same mix on both engines; just the
// start times depend on the clock.
const int kPlays = ::bench::Pick(100000, 2000);
constexpr int kProfiles = 20;
constexpr int kMovies = 100;
// Has to divide kPlays evenly, because the insert loop always builds full groups: 100,000 plays
// make 200 statements.
constexpr int kRowsPerInsert = 500;

// Owns the database together with the profile ids, so the report's view of an id stays valid for
// as long as the catalogue is held.
struct Catalogue {
  std::unique_ptr<db::TestDatabase> tdb;
  std::vector<std::string> profiles;
};

std::string Text(db::Pool& pool, std::string_view sql, const db::Args& args = {}) {
  std::string out;
  (void)pool.QueryRow(base::Context::Background(), sql, args)->Scan({&out});
  return out;
}

// A fresh database with the profiles, films and plays; null (and the benchmark skipped) when it
// cannot be made.
std::unique_ptr<Catalogue> Make(benchmark::State& state, Engine engine) {
  const base::Context ctx = base::Context::Background();
  auto c = std::make_unique<Catalogue>();
  std::string skip;
  c->tdb =
      ::bench::MigratedDatabase(engine, "catalogue", &skip, [&ctx](const std::string& address) {
        return db::Migrate(ctx, address, store::Migrations());
      });
  if (!c->tdb) {
    state.SkipWithError(skip.c_str());
    return nullptr;
  }
  db::Pool& pool = c->tdb->GetPool();
  // Takes a user already in the migrated database as the first profile. The loop below therefore
  // starts at name P1 and ends at P19, for 20 in total.
  c->profiles.push_back(Text(pool, "select id::text from users limit 1"));
  while (c->profiles.size() < kProfiles) {
    c->profiles.push_back(Text(pool, "insert into users (name) values ($1) returning id::text",
                               {fmt::format("P{}", c->profiles.size())}));
  }
  std::vector<std::string> movies;
  for (int i = 0; i < kMovies; ++i) {
    // The second argument is used twice, so title and sort title are equal. Films with an even
    // index get two genres, the others one.
    movies.push_back(Text(
        pool,
        "insert into movies (tmdb_id, title, sort_title, genres) values ($1, $2, "
        "$2, $3) returning id::text",
        {i + 1, fmt::format("Film {}", i), db::Value(i % 2 == 0 ? "{Drama,Crime}" : "{Comedy}")}));
  }
  const base::Time now = base::Now();
  // One transaction for all plays spares a commit per statement. The early returns below leave
  // before the commit.
  auto tx = pool.Begin(ctx);
  if (!tx) {
    state.SkipWithError(tx.error().Message().c_str());
    return nullptr;
  }
  for (int start = 0; start < kPlays; start += kRowsPerInsert) {
    std::string sql =
        "insert into plays (id, user_id, movie_id, kind, title, client, started_at, watched_s, "
        "completed) values ";
    db::Args args;
    for (int i = start; i < start + kRowsPerInsert; ++i) {
      // Placeholders are numbered on from the values already bound: the first row uses $1 to $9,
      // the second $10 to $18, and the last of 500 ends at $4500.
      const int n = static_cast<int>(args.size());
      if (i != start) sql += ", ";
      sql += fmt::format("(${}, ${}, ${}, ${}, ${}, ${}, ${}, ${}, ${})", n + 1, n + 2, n + 3,
                         n + 4, n + 5, n + 6, n + 7, n + 8, n + 9);
      // Every third play is an episode and carries a null film id.
      const bool movie = i % 3 != 0;
      args.push_back(fmt::format("play-{}", i));
      // Plays go round the profiles, 5,000 each out of 100,000. As 20 is a multiple of 4, a
      // profile keeps one client and one completed value: index 3 always gets TV and false.
      args.push_back(c->profiles[i % kProfiles]);
      args.push_back(movie ? db::Value(movies[i % kMovies]) : db::Value());
      args.push_back(movie ? "movie" : "episode");
      args.push_back(fmt::format("Title {}", i % 500));
      args.push_back(i % 4 == 0 ? "Web" : "TV");
      // Spread over the last 400 days, a few minutes apart.
      args.push_back(now - std::chrono::minutes(i * 5 + 7));
      // Ranges from 600 to 5,999 seconds and starts over at play 5,400.
      args.push_back(static_cast<double>(600 + i % 5400));
      args.push_back(i % 2 == 0);
    }
    if (auto r = (*tx)->Exec(ctx, sql, args); !r) {
      state.SkipWithError(r.error().Message().c_str());
      return nullptr;
    }
  }
  if (!(*tx)->Commit(ctx)) {
    state.SkipWithError("commit failed");
    return nullptr;
  }
  return c;
}

// range(0): engine; range(1): 1 for one profile's report, 0 for the whole server's.
void BM_WatchStats(benchmark::State& state) {
  auto c = Make(state, static_cast<Engine>(state.range(0)));
  if (!c) return;
  Viewing s(&c->tdb->GetPool());
  // Left empty it asks for the whole server; otherwise it views a string owned by the catalogue,
  // which outlives the loop.
  std::optional<std::string_view> profile;
  if (state.range(1) == 1) profile = c->profiles[3];
  for (auto _ : state) {
    auto r = s.WatchStats(base::Context::Background(), profile, "Europe/Berlin");
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

// Whole-server and single-profile reports are separate cases, and each case builds its own
// catalogue.
BENCHMARK(BM_WatchStats)
    ->Args({static_cast<int>(Engine::kSqlite), 0})
    ->Args({static_cast<int>(Engine::kSqlite), 1})
    ->Args({static_cast<int>(Engine::kPostgres), 0})
    ->Args({static_cast<int>(Engine::kPostgres), 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(3));

}  // namespace store_stats_bench

BENCHMARK_MAIN();
