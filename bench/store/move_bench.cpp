// Moving a live catalogue from SQLite into PostgreSQL: 15,000 films and 1,005,000 watch-progress
// rows (67 profiles, each with a position in every film), while a writer keeps saving a setting
// through the pool switch. Reports how long the move took and the longest a write was held.
// Needs KAVRIN_TEST_PG_URL (the target is a fresh schema there).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "database/db/lite.h"
#include "database/db/mover.h"
#include "database/db/testing.h"
#include "database/pgsqlite/pgsqlite.h"
#include "kavrin/data/store/migrations.h"

namespace store_move_bench {

namespace db = kavrin::db;
namespace store = kavrin::store;

// Fills a SQLite catalogue in a temporary folder, then times its move to PostgreSQL while a second
// thread keeps updating one row. Writer and mover share the same switch, so the writer's slowest
// update shows how long the move made a write wait. Setup and teardown run with timing paused. The
// writer has to be joined before the pool is closed and the folder removed.
const int kFilms = ::bench::Pick(15000, 500);
constexpr int kProfiles = 67;

void BM_MoveCatalogue(benchmark::State& state) {
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    std::string skip;
    // Asked for first, so that a run without PostgreSQL is skipped before a folder is made and a
    // million rows are written.
    auto pg = db::TestDatabase::New(db::Engine::kPostgres, &skip);
    if (!pg) {
      state.SkipWithError(skip.c_str());
      return;
    }
    // A writable array, because mkdtemp replaces the X characters in place with the name it chose.
    char tmpl[] = "/tmp/kavrin-move-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      state.SkipWithError("no temporary folder");
      return;
    }
    const std::string dir = tmpl;
    const std::string url = "sqlite:" + dir + "/kavrin.db";
    if (!db::Migrate(ctx, url, store::Migrations())) {
      state.SkipWithError("migrate failed");
      return;
    }
    auto opened = db::Open(ctx, url);
    if (!opened) {
      state.SkipWithError(opened.error().Message().c_str());
      return;
    }
    // The script below holds several statements and no arguments, and runs on the SQLite handle
    // itself. The cast to a reference throws if the opened pool is not a Lite.
    auto& raw = dynamic_cast<db::Lite&>(**opened).SQL();
    // The recursive queries count from 1 to the number of films and of profiles; the cross join
    // then makes one row per pair, 67 x 15,000 = 1,005,000. The LIKE keeps users not named here
    // out of the join. Doubled braces are fmt escapes, so the stored genres read {Drama,Comedy}. A
    // position is the film's number modulo 5000 and so stays below the duration of 6000: film 7321
    // gets 2321.
    auto filled = raw.Exec(
        ctx, fmt::format(
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                 "INSERT INTO movies (id, tmdb_id, title, sort_title, year, genres, overview) "
                 "SELECT printf('00000000-0000-4000-8000-%012d', i), i, 'Film ' || i, "
                 "'film ' || i, 1950 + i % 70, '{{Drama,Comedy}}', 'A film.' FROM n; "
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
                 "INSERT INTO users (id, name) SELECT printf('00000000-0000-4000-9000-%012d', i), "
                 "'Profile ' || i FROM n; "
                 "INSERT INTO watch_progress (id, movie_id, position_s, duration_s, user_id) "
                 "SELECT printf('%08d-0000-4000-8000-%012d', u.rowid, m.tmdb_id), m.id, m.tmdb_id "
                 "% 5000, 6000, u.id "
                 "FROM users u, movies m WHERE u.name LIKE 'Profile %';",
                 kFilms, kProfiles));
    if (!filled) {
      state.SkipWithError(filled.error().Message().c_str());
      return;
    }
    auto pool = db::Switch::New(*opened);
    db::Mover mover(db::MoverOptions{.pool = pool,
                                     .url = url,
                                     .save = [](const std::string&) { return base::Ok(); },
                                     .migrations = store::Migrations(),
                                     .pause_limit = std::chrono::seconds(60)});
    // The writer: one profile's position saved every 5 ms through the switch, as a player
    // does; the longest save is how long writes were held.
    std::atomic<bool> writing{true};
    std::atomic<int64_t> longest_us{0};
    std::atomic<int64_t> writes{0};
    std::thread writer([&] {
      while (writing) {
        auto t0 = std::chrono::steady_clock::now();
        auto st = pool->Exec(ctx,
                             "UPDATE watch_progress SET position_s = $1 WHERE id = "
                             "'00000001-0000-4000-8000-000000000001'",
                             {double(writes.load())});
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
        // Failed updates are left out of the count, but their duration still enters the longest
        // time below.
        if (st) ++writes;
        // Comparing and then storing is enough without an atomic exchange, because this thread is
        // the sole writer of the value.
        if (us > longest_us) longest_us = us;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto moved = mover.MoveToPostgres(ctx, pg->Address());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    // Leaves the writer time for several more updates after the move has returned, so the figures
    // also cover writes made after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writing = false;
    // Comes before the result is checked, so the error path is covered too: destroying a thread
    // that is still joinable ends the program.
    writer.join();
    if (!moved) {
      state.SkipWithError(moved.error().Message().c_str());
      pool->Close();
      std::filesystem::remove_all(dir);
      return;
    }
    int64_t rows = 0;
    for (const auto& t : *moved) rows += t.rows;
    state.counters["move_s"] = seconds;
    // Microseconds to milliseconds: a longest update of 42,000 us is reported as 42.
    state.counters["writes_held_ms"] = double(longest_us.load()) / 1000.0;
    state.counters["rows"] = double(rows);
    state.counters["writes"] = double(writes.load());
    pool->Close();
    std::filesystem::remove_all(dir);
    // Pairs with the pause above, so the next iteration again starts with the timer running and
    // pauses it itself.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MoveCatalogue)->Iterations(::bench::Rounds(1))->Unit(benchmark::kSecond);

}  // namespace store_move_bench

BENCHMARK_MAIN();
