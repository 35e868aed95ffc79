// One Plex import of a household's watch history: 10,000 history entries and the watch state of
// 3,000 items, read from the Plex stand-in over loopback, matched against a catalogue of 15,000
// titles (12,000 films and 3,000 episodes of 150 series, one file each) and written into one
// profile. Of the Plex items, most carry a TMDB id, some only a path and some nothing known
// here; a tenth of the plays are of items Plex no longer has. The first iteration writes; the
// later ones find everything in place (the second import of a household).
// SQLite always; PostgreSQL when KAVRIN_TEST_PG_URL is set.
// Run: build/bench/kavrin_services_benchmarks --benchmark_filter='^BM_Import(/|$)'
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/db/testing.h"
#include "databases.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/services/plex/importer.h"
#include "kavrin/services/plex/testing.h"

namespace plex_import_bench {

namespace db = kavrin::db;
namespace store = kavrin::store;
namespace plex = kavrin::plex;
using Json = nlohmann::json;
using plex::testing::FakePlex;

// Measures Importer::Start through Wait against a seeded database and a fake Plex server, once per
// database engine. Seed writes the catalogue and Fill loads the server; they agree through
// arithmetic on the index, film i having TMDB id 100000 + i and show s having 200000 + s on both
// sides. Changing a formula in one means changing it in the other. The database lives for all
// iterations of a benchmark, which is why only the first import meets an empty profile.
const int kFilms = ::bench::Pick(12000, 600);
constexpr int kShows = 150;
constexpr int kEpisodesPerShow = 20;
const int kHistory = ::bench::Pick(10000, 500);
const int kWatched = ::bench::Pick(3000, 150);
constexpr int kBatch = 500;

// Makes ids that can be computed instead of read back, so child rows can name their parents. Kind
// is one digit: 1 film, 2 show, 3 season, 4 episode. ID(4, 25) is
// 5e000004-0000-4000-8000-000000000025.
std::string ID(int kind, int i) { return fmt::format("5e00000{}-0000-4000-8000-{:012}", kind, i); }

// Runs the rows through one statement per batch.
base::Status Insert(db::Pool& pool, const std::string& head, int count,
                    const std::function<std::string(int)>& row) {
  const auto ctx = base::Context::Background();
  // 12,000 rows take 24 statements and 150 rows take one; a count of zero runs none.
  for (int start = 0; start < count; start += kBatch) {
    std::string sql = head;
    for (int i = start; i < std::min(count, start + kBatch); ++i) {
      // The row text goes into the SQL as it is, so a row callback must return a complete, quoted
      // value list.
      sql += (i == start ? " " : ", ") + row(i);
    }
    // Stops at the first failing batch; the batches before it stay in the table.
    if (auto r = pool.Exec(ctx, sql, {}); !r) return std::unexpected(r.error());
  }
  return base::Ok();
}

// Parents go in before the rows that refer to them: films before their files, then shows, seasons,
// episodes and episode files. The first failure is returned at once.
base::Status Seed(db::Pool& pool) {
  // The single quotes belong to the string, which makes it an SQL literal ready to be spliced into
  // a row.
  const std::string probe = R"('{"duration_s": 5400}')";
  if (auto st =
          Insert(pool, "insert into movies (id, tmdb_id, title, sort_title, year) values", kFilms,
                 [](int i) {
                   // Film 80 becomes 'Film 00080' with TMDB id 100080 and year 1955; the years
                   // cycle from 1950 to 2024.
                   return fmt::format("('{}', {}, 'Film {:05}', 'film {:05}', {})", ID(1, i),
                                      100000 + i, i, i, 1950 + i % 75);
                 });
      !st) {
    return st;
  }
  if (auto st = Insert(pool,
                       "insert into media_files (file_key, library_id, library_name, path, "
                       "size_bytes, kind, movie_id, probe) values",
                       kFilms,
                       [&](int i) {
                         // The path ends in the same Films/Film 00007.mkv form that Fill puts
                         // under /share, the only link for films that Plex knows by path.
                         return fmt::format(
                             "('L:Films/Film {0:05}.mkv', 'L', 'Films', 'Films/Film {0:05}.mkv', "
                             "1000, 'movie', '{1}', {2})",
                             i, ID(1, i), probe);
                       });
      !st) {
    return st;
  }
  if (auto st = Insert(pool, "insert into shows (id, tmdb_id, title, sort_title) values", kShows,
                       [](int i) {
                         return fmt::format("('{}', {}, 'Series {:03}', 'series {:03}')", ID(2, i),
                                            200000 + i, i, i);
                       });
      !st) {
    return st;
  }
  // One season per show, so a season has the same index as its show.
  if (auto st = Insert(pool, "insert into seasons (id, show_id, season_number) values", kShows,
                       [](int i) { return fmt::format("('{}', '{}', 1)", ID(3, i), ID(2, i)); });
      !st) {
    return st;
  }
  const int episodes = kShows * kEpisodesPerShow;
  if (auto st = Insert(pool,
                       "insert into episodes (id, show_id, season_id, season_number, "
                       "episode_number, title) values",
                       episodes,
                       [](int i) {
                         // Episode 45 belongs to show 2 and, since 45 % 20 is 5, is number 6 of
                         // its season.
                         int show = i / kEpisodesPerShow;
                         return fmt::format("('{}', '{}', '{}', 1, {}, 'Episode')", ID(4, i),
                                            ID(2, show), ID(3, show), i % kEpisodesPerShow + 1);
                       });
      !st) {
    return st;
  }
  return Insert(pool,
                "insert into media_files (file_key, library_id, library_name, path, size_bytes, "
                "kind, show_id, episode_id, probe) values",
                episodes, [&](int i) {
                  return fmt::format(
                      "('L:Series/{0}.mkv', 'L', 'Series', 'Series/{0}.mkv', 1000, 'episode', "
                      "'{1}', '{2}', {3})",
                      i, ID(2, i / kEpisodesPerShow), ID(4, i), probe);
                });
}

// The Plex server of the household: every film and episode of the catalogue, a tenth of the films
// known only by their path and a tenth not here at all.
void Fill(FakePlex& fake) {
  // User 1 is also the account of every history entry and the plex_id that BM_Import asks for; the
  // three must stay equal.
  fake.AddUser({.id = 1, .uuid = "u-1", .title = "Ada", .username = "ada", .admin = true});
  fake.AddAccount(1, "ada");
  fake.AddSection("1", "movie", "Films");
  fake.AddSection("2", "show", "TV");
  // Holds the keys that can be played, films first and then episodes, 15,000 at full size. Shows
  // are left out.
  std::vector<std::string> keys;
  for (int i = 0; i < kFilms; ++i) {
    Json item{{"ratingKey", fmt::format("m{}", i)},
              {"type", "movie"},
              {"title", fmt::format("Film {:05}", i)},
              {"duration", 5400000}};
    if (i % 10 == 1) {
      item["Media"] = Json::array(
          {{{"Part", Json::array({{{"file", fmt::format("/share/Films/Film {:05}.mkv", i)}}})}}});
    } else if (i % 10 == 2) {
      // Film 12 gets 900012, outside the catalogue's range of 100000 to 111999, so it has no
      // counterpart there.
      item["Guid"] = Json::array({{{"id", fmt::format("tmdb://{}", 900000 + i)}}});
    } else {
      item["Guid"] = Json::array({{{"id", fmt::format("tmdb://{}", 100000 + i)}}});
    }
    // Must come before the next line, which moves the item away.
    keys.push_back(item["ratingKey"]);
    fake.AddItem("1", 1, std::move(item));
  }
  for (int s = 0; s < kShows; ++s) {
    fake.AddItem("2", 2,
                 {{"ratingKey", fmt::format("s{}", s)},
                  {"type", "show"},
                  {"title", fmt::format("Series {:03}", s)},
                  {"Guid", Json::array({{{"id", fmt::format("tmdb://{}", 200000 + s)}}})}});
    for (int e = 0; e < kEpisodesPerShow; ++e) {
      std::string key = fmt::format("e{}-{}", s, e);
      // An episode has no Guid or file path, only its show's key and title, season 1 and its
      // number. The Guid is on the show item.
      fake.AddItem("2", 4,
                   {{"ratingKey", key},
                    {"type", "episode"},
                    {"title", "Episode"},
                    {"grandparentTitle", fmt::format("Series {:03}", s)},
                    {"grandparentRatingKey", fmt::format("s{}", s)},
                    {"parentIndex", 1},
                    {"index", e + 1}});
      keys.push_back(key);
    }
  }
  // 7 shares no factor with the number of keys, so the picks are all different items. At full size
  // they pass the films and reach the episodes from i = 1715.
  for (int i = 0; i < kWatched; ++i) {
    const std::string& key = keys[(i * 7) % keys.size()];
    // Every third item is unfinished, with no view and an offset of 60,000 ms; the others have one
    // view and no offset. Of 3,000 items, 1,000 are to be resumed and 2,000 watched.
    fake.SetState(FakePlex::kServerToken, key,
                  {.view_count = i % 3 ? 1 : 0,
                   .view_offset = i % 3 ? 0 : 60000,
                   .last_viewed_at = 1700000000 + i});
  }
  for (int i = 0; i < kHistory; ++i) {
    const bool gone = i % 10 == 9;
    // A step of 13 also visits each key at most once here, so the 9,000 plays of existing items
    // are spread over 9,000 items.
    const std::string key = gone ? fmt::format("gone{}", i) : keys[(i * 13) % keys.size()];
    // Episode keys start with e and film keys with m, so the first letter gives the type.
    const bool episode = !gone && key.starts_with('e');
    fake.AddHistory({{"historyKey", fmt::format("/status/sessions/history/{}", i)},
                     {"ratingKey", key},
                     {"type", episode ? "episode" : "movie"},
                     {"title", gone ? fmt::format("Film {:05}", i % kFilms) : "Played"},
                     {"viewedAt", 1600000000 + i},
                     {"accountID", 1}});
  }
}

void BM_Import(benchmark::State& state, db::Engine engine) {
  const auto ctx = base::Context::Background();
  std::string skip;
  auto tdb =
      ::bench::MigratedDatabase(engine, "catalogue", &skip, [&ctx](const std::string& address) {
        return db::Migrate(ctx, address, store::Migrations());
      });
  if (!tdb) {
    state.SkipWithError(skip.c_str());
    return;
  }
  // Seeding and filling happen before the loop and are not part of the measured time.
  if (auto st = Seed(tdb->GetPool()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  FakePlex fake;
  Fill(fake);
  plex::Client client("kavrin-bench", fake.Url());
  db::Pool* pool = &tdb->GetPool();
  plex::Importer importer(&client,
                          plex::Repos{.files = store::Files(pool),
                                      .titles = store::Titles(pool),
                                      .lookups = store::Lookups(pool),
                                      .progress = store::Progress(pool),
                                      .viewing = store::Viewing(pool),
                                      .profiles = store::Profiles(pool)},
                          nullptr);
  plex::UserReport report;
  // A negative value means that no iteration has finished yet.
  double first_ms = -1;
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    if (auto st =
            importer.Start(FakePlex::kOwnerToken, FakePlex::kServerID, {{.plex_id = "1"}}, false);
        !st) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
    // Start only launches the import. Status is read after Wait so that it shows the finished
    // result.
    importer.Wait();
    plex::ImportStatus s = importer.Status();
    // Exactly one user was requested, so any other number of reports is a failure. The size test
    // also guards users[0].
    if (!s.error.empty() || s.users.size() != 1 || !s.users[0].error.empty()) {
      state.SkipWithError((s.error + (s.users.empty() ? "" : s.users[0].error)).c_str());
      return;
    }
    report = s.users[0];
    if (first_ms < 0) {
      first_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
    }
  }
  // The first import, which writes everything; the mean time covers the later ones too.
  state.counters["first_ms"] = first_ms;
  // These counters come from the report of the last iteration, so with two rounds they describe
  // the repeat import, not the one that wrote the rows.
  state.counters["plays"] = static_cast<double>(report.plays);
  state.counters["unmatched"] = static_cast<double>(report.unmatched);
  state.counters["watched"] = static_cast<double>(report.watched + report.resumed);
  state.counters["kept"] = static_cast<double>(report.skipped);
}

// The count is fixed because the iterations differ: a first import of 4 s and a second of 1 s give
// a mean of 2.5 s, and more rounds would pull it down.
BENCHMARK_CAPTURE(BM_Import, sqlite, db::Engine::kSqlite)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(2));
BENCHMARK_CAPTURE(BM_Import, postgres, db::Engine::kPostgres)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(::bench::Rounds(2));

}  // namespace plex_import_bench

BENCHMARK_MAIN();
