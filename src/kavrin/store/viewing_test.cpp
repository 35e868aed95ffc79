/*
 * Drives the play, watch-statistics and watchlist operations through a Store on the fixture's
 * connection pool and checks the results as structs and, for the empty report, as JSON. Films,
 * libraries, episodes, media files and watch progress are inserted with plain SQL, and their
 * generated ids come back as text to be used in the store calls. The statistics tests write with
 * UpsertPlay and read with WatchStats, so their expected numbers depend on both. The merge test
 * reads the plays row directly instead, because the report only shows sums.
 */
#include "kavrin/store/viewing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/store/store.h"
#include "kavrin/store/testing.h"

namespace kavrin::store {
namespace {

class ViewingTest : public testing::EngineTest {
 protected:
  Store& s() {
    // Built on the first call, which comes from a test body, so pool() is not needed while the
    // fixture is being constructed. Later calls in the same test share this Store.
    if (!store_) store_ = std::make_unique<Store>(&pool());
    return *store_;
  }

  // Expects a single row with a single text column, so queries cast other types, as in id::text. A
  // failure is reported with EXPECT because ASSERT cannot be used in a function that returns a
  // value, and the caller then carries on with the string as it stands.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::string v;
    auto st = pool().QueryRow(ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }
  void Exec(const std::string& sql, const db::Args& args = {}) {
    // ASSERT here leaves only this helper. The calling test is marked as failed but continues with
    // its next statement.
    auto r = pool().Exec(ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  std::string NewUser(const std::string& name) {
    auto id = s().CreateUser(ctx(), name);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // The genres are given as a PostgreSQL array literal: {} is an empty list and {Thriller,Drama}
  // holds two genres.
  std::string NewMovie(int64_t tmdb, const std::string& genres = "{}") {
    return Text(
        "insert into movies (tmdb_id, title, sort_title, genres) values ($1, 'M', 'm', $2) "
        "returning id::text",
        {tmdb, db::Value(genres)});
  }

  // Leaves MovieID, LibraryID, Client and EndedAt unset. Such a play still adds to the totals, but
  // it is not tied to a film, library or client until the test fills those in.
  Play MoviePlay(const std::string& id, const std::string& user, base::Time at, double watched,
                 bool completed = false) {
    Play p;
    p.ID = id;
    p.UserID = user;
    p.Kind = "movie";
    p.Title = "A film";
    p.StartedAt = at;
    p.WatchedS = watched;
    p.Completed = completed;
    return p;
  }

  std::unique_ptr<Store> store_;
};

// Gives the same YYYY-MM form as StatMonth::Month, so the two can be compared as strings: 5 March
// 2024 becomes 2024-03.
std::string MonthOf(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()));
}

TEST_P(ViewingTest, EmptyReport) {
  const std::string a = NewUser("Ann");
  // Kiritimati is 14 hours ahead of UTC, so from 10:00 UTC on the last day of a month it is
  // already the next month there. That makes the last month of the report depend on the zone.
  for (const char* zone : {"UTC", "Pacific/Kiritimati"}) {
    auto r = s().WatchStats(ctx(), std::nullopt, zone);
    ASSERT_TRUE(r) << r.error().Message();
    auto j = ToJSON(*r);
    EXPECT_EQ(j["totals"]["plays"], 0);
    EXPECT_EQ(j["totals"]["watched_s"], 0.0);
    // An absent time is left out of the JSON altogether; it is not written as null.
    EXPECT_FALSE(j["totals"].contains("since"));
    ASSERT_EQ(j["periods"].size(), 3u);
    EXPECT_EQ(j["periods"][0]["days"], 7);
    EXPECT_EQ(j["periods"][2]["days"], 365);
    EXPECT_EQ(j["periods"][2]["plays"], 0);
    ASSERT_EQ(j["months"].size(), 12u);
    // The database works out the expected month in the same zone. The twelve months run from
    // oldest to newest, so index 11 is the current one.
    const std::string now_month =
        Text("select to_char(now() at time zone $1, 'YYYY-MM')", {std::string(zone)});
    EXPECT_EQ(j["months"][11]["month"], now_month);
    ASSERT_EQ(j["hours"].size(), 7u);
    for (const auto& day : j["hours"]) {
      ASSERT_EQ(day.size(), 24u);
      for (const auto& v : day) EXPECT_EQ(v, 0.0);
    }
    for (const char* k :
         {"top_movies", "top_shows", "top_genres", "top_libraries", "top_clients"}) {
      EXPECT_TRUE(j[k].is_array() && j[k].empty()) << k;
    }
    ASSERT_TRUE(j["profiles"].is_array());
    bool found = false;
    // Profiles without plays are listed too. Ann is looked up by id, so the check does not depend
    // on her position or on how many profiles there are.
    for (const auto& p : j["profiles"]) {
      EXPECT_EQ(p["plays"], 0);
      EXPECT_FALSE(p.contains("last_played"));
      if (p["id"] == a) found = true;
    }
    EXPECT_TRUE(found);
  }
  auto mine = s().WatchStats(ctx(), a, "UTC");
  ASSERT_TRUE(mine) << mine.error().Message();
  // For a single profile the key is missing, which differs from the array the whole-server report
  // carries.
  EXPECT_FALSE(ToJSON(*mine).contains("profiles"));
}

TEST_P(ViewingTest, CountsInTheGivenZone) {
  const std::string a = NewUser("Ann");
  const std::string b = NewUser("Bob");
  // The latest Sunday at least a week back, at 23:30 UTC.
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // Stepping back a day at a time reaches a Sunday after at most six steps.
  std::chrono::sys_days sunday = today - std::chrono::days{7};
  while (std::chrono::weekday{sunday} != std::chrono::Sunday) sunday -= std::chrono::days{1};
  // 23 h 30 min is 84,600 seconds after Sunday midnight UTC. One hour further east, in Lagos, the
  // same moment is Monday 00:30, so weekday and hour both change with the zone.
  const base::Time at = base::FromUnix(
      std::chrono::duration_cast<std::chrono::seconds>(sunday.time_since_epoch()).count() +
      23 * 3600 + 30 * 60);

  const std::string thriller = NewMovie(1, "{Thriller,Drama}");
  // The only play here with a film and a client. The film and genre lists can therefore show just
  // its 600 seconds, while the totals also include p3.
  Play counted = MoviePlay("p1", a, at, 600);
  counted.MovieID = thriller;
  counted.Client = "TV";
  ASSERT_TRUE(s().UpsertPlay(ctx(), counted));
  // Not counted: under a minute and not completed.
  ASSERT_TRUE(s().UpsertPlay(ctx(), MoviePlay("p2", a, at, 59)));
  // Counted: a minute exactly; and a short completed play, of another profile.
  ASSERT_TRUE(s().UpsertPlay(ctx(), MoviePlay("p3", a, at, 60)));
  // Thirty seconds is below the one-minute limit, so this play counts only because it is
  // completed.
  ASSERT_TRUE(s().UpsertPlay(ctx(), MoviePlay("p4", b, at, 30, true)));

  auto r = s().WatchStats(ctx(), a, "Africa/Lagos");  // one hour ahead of UTC all year
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Totals.Plays, 2);
  // 600 from p1 plus 60 from p3. The 59 seconds of p2 are dropped, and p4 belongs to Bob.
  EXPECT_DOUBLE_EQ(r->Totals.WatchedS, 660);
  // Two plays count but only p1 names a film, so the number of films is 1.
  EXPECT_EQ(r->Totals.Movies, 1);
  EXPECT_EQ(r->Totals.Days, 1);
  EXPECT_DOUBLE_EQ(r->Hours[0][0], 660);  // Monday, midnight
  EXPECT_DOUBLE_EQ(r->Hours[6][23], 0);
  // Uses the Monday, not the Sunday: if the Sunday is the last day of its month, the play already
  // belongs to the next month in Lagos.
  const std::string month = MonthOf(sunday + std::chrono::days{1});
  bool month_found = false;
  for (const auto& m : r->Months) {
    if (m.Month == month) {
      month_found = true;
      EXPECT_DOUBLE_EQ(m.MovieS, 660);
    }
  }
  EXPECT_TRUE(month_found) << month;
  ASSERT_EQ(r->Periods.size(), 3u);
  EXPECT_EQ(r->Periods[0].Plays, 0);  // older than a week
  EXPECT_EQ(r->Periods[1].Plays, 2);
  ASSERT_EQ(r->TopMovies.size(), 1u);
  EXPECT_EQ(r->TopMovies[0].ID, thriller);
  EXPECT_EQ(r->TopMovies[0].Plays, 1);
  ASSERT_EQ(r->TopGenres.size(), 2u);  // both genres, each with the whole play
  for (const auto& g : r->TopGenres) EXPECT_DOUBLE_EQ(g.WatchedS, 600);
  ASSERT_EQ(r->TopClients.size(), 2u);
  EXPECT_EQ(r->TopClients[0].Name, "TV");
  // p3 has no client, and its time is listed under this name instead of being left out.
  EXPECT_EQ(r->TopClients[1].Name, "Unknown");

  // In UTC the same plays fall on Sunday at 23:00.
  auto utc = s().WatchStats(ctx(), a, "UTC");
  ASSERT_TRUE(utc) << utc.error().Message();
  EXPECT_DOUBLE_EQ(utc->Hours[6][23], 660);

  auto all = s().WatchStats(ctx(), std::nullopt, "Africa/Lagos");
  ASSERT_TRUE(all) << all.error().Message();
  // p1, p3 and Bob's p4; p2 stays out of the server-wide report as well.
  EXPECT_EQ(all->Totals.Plays, 3);
  ASSERT_TRUE(all->Profiles);
  ASSERT_GE(all->Profiles->size(), 2u);
  EXPECT_EQ((*all->Profiles)[0].Name, "Ann");
  EXPECT_EQ((*all->Profiles)[1].Name, "Bob");
  EXPECT_EQ((*all->Profiles)[1].Plays, 1);
  ASSERT_TRUE((*all->Profiles)[1].LastPlayed);
  EXPECT_EQ(base::UnixSeconds(*(*all->Profiles)[1].LastPlayed), base::UnixSeconds(at));
}

TEST_P(ViewingTest, TopLibrariesMatchTheLibraryIdAsText) {
  const std::string a = NewUser("Ann");
  const std::string lib = Text(
      "insert into libraries (name, kind, path) values ('Films', 'movies', '/m') returning "
      "id::text");
  // Both plays start now, so they fall in the seven-day period. One names an existing library, the
  // other an id that matches no library row.
  for (int i = 0; i < 2; ++i) {
    Play p = MoviePlay("p" + std::to_string(i), a, base::Now(), 100);
    p.LibraryID = i == 0 ? lib : "gone";
    ASSERT_TRUE(s().UpsertPlay(ctx(), p));
  }
  auto r = s().WatchStats(ctx(), a, "UTC");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->TopLibraries.size(), 1u);
  EXPECT_EQ(r->TopLibraries[0].Name, "Films");
  EXPECT_EQ(r->TopLibraries[0].Plays, 1);
  // The play with the unmatched library is missing from TopLibraries but still counts here, so the
  // two figures differ: 1 against 2.
  EXPECT_EQ(r->Periods[0].Plays, 2);
}

TEST_P(ViewingTest, UpsertPlayMergesLaterWrites) {
  const std::string a = NewUser("Ann");
  const std::string m1 = NewMovie(1);
  const std::string m2 = NewMovie(2);
  Play first = MoviePlay("p", a, base::FromUnix(1'700'000'000), 100, true);
  first.MovieID = m1;
  first.Client = "Phone";
  ASSERT_TRUE(s().UpsertPlay(ctx(), first));
  // Has the same id as the first write but a different start, title, film, watched time and
  // completion. Client stays unset, to show that a missing value does not erase the known one.
  Play second = MoviePlay("p", a, base::FromUnix(1'700'000'500), 300, false);
  second.MovieID = m2;
  second.Title = "Renamed";
  second.EndedAt = base::FromUnix(1'700'001'000);
  ASSERT_TRUE(s().UpsertPlay(ctx(), second));

  bool completed = false;
  std::string client, movie, title;
  double watched = 0;
  base::Time started{};
  auto st = pool()
                .QueryRow(ctx(),
                          "select completed, client, movie_id::text, title, watched_s, "
                          "started_at from plays where id = 'p'")
                ->Scan({&completed, &client, &movie, &title, &watched, &started});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(completed);
  EXPECT_EQ(client, "Phone");
  EXPECT_EQ(movie, m1);
  EXPECT_EQ(title, "A film");
  // The watched time is replaced, not added up: 300 rather than 400. The start and title checked
  // around it keep the values of the first write.
  EXPECT_DOUBLE_EQ(watched, 300);
  EXPECT_EQ(base::UnixSeconds(started), 1'700'000'000);
}

TEST_P(ViewingTest, Watchlist) {
  const std::string a = NewUser("Ann");
  const std::string b = NewUser("Bob");
  const std::string m = NewMovie(1);
  ASSERT_TRUE(s().AddToWatchlist(ctx(), a, "movie", m));
  auto before = s().Watchlist(ctx(), a);
  ASSERT_TRUE(before && before->size() == 1u);
  // Adding an entry again succeeds without creating a second one, and AddedAt stays the same, so a
  // repeated add does not move the item to the top of the list.
  ASSERT_TRUE(s().AddToWatchlist(ctx(), a, "movie", m));
  auto after = s().Watchlist(ctx(), a);
  ASSERT_TRUE(after && after->size() == 1u);
  EXPECT_EQ((*after)[0].AddedAt, (*before)[0].AddedAt);
  EXPECT_EQ((*after)[0].ItemID, m);
  // The fallback given to value_or is the opposite of the expected answer, so a failed call cannot
  // pass as a correct one.
  EXPECT_EQ(s().InWatchlist(ctx(), a, "movie", m).value_or(false), true);
  EXPECT_EQ(s().InWatchlist(ctx(), b, "movie", m).value_or(true), false);
  EXPECT_FALSE(s().AddToWatchlist(ctx(), a, "episode", m));  // kind outside the table's check

  EXPECT_EQ(s().WatchlistItemExists(ctx(), "movie", m).value_or(false), true);
  EXPECT_EQ(s().WatchlistItemExists(ctx(), "show", m).value_or(true), false);
  // A malformed id gives the answer false, not an error.
  EXPECT_EQ(s().WatchlistItemExists(ctx(), "movie", "not-an-id").value_or(true), false);

  ASSERT_TRUE(s().RemoveFromWatchlist(ctx(), a, "movie", m));
  // Removing an entry that is already gone also succeeds.
  ASSERT_TRUE(s().RemoveFromWatchlist(ctx(), a, "movie", m));
  auto empty = s().Watchlist(ctx(), a);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_P(ViewingTest, WatchCounts) {
  const std::string a = NewUser("Ann");
  const std::string b = NewUser("Bob");
  const std::string show =
      Text("insert into shows (title, sort_title) values ('S', 's') returning id::text");
  const std::string season = Text(
      "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show});
  // Ten episodes: 1-8 with live files, 9 with a retired file only, 10 with none. Ann completes
  // 1-3 and 9.
  for (int n = 1; n <= 10; ++n) {
    const std::string ep = Text(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, 1, $3, 'E') returning id::text",
        {show, season, int64_t{n}});
    if (n <= 9) {
      Exec(
          "insert into media_files (file_key, library_id, library_name, path, size_bytes, kind, "
          "episode_id, retired_at) values ($1, 'L', 'Lib', $1, 1, 'episode', $2, $3)",
          {fmt::format("/e{}", n), ep, n == 9 ? db::Value(base::Now()) : db::Value()});
    }
    if (n <= 3 || n == 9) {
      Exec(
          "insert into watch_progress (user_id, episode_id, position_s, duration_s, completed) "
          "values ($1, $2, 100, 100, true)",
          {a, ep});
    }
  }
  auto counts = s().ShowWatchCounts(ctx(), a);
  ASSERT_TRUE(counts) << counts.error().Message();
  ASSERT_EQ(counts->count(show), 1u);
  EXPECT_EQ(counts->at(show).Total, 8);
  // Episode 9 is completed but has only a retired file, so it is left out of Done as well as
  // Total. Done is 3, not 4, and can't exceed Total.
  EXPECT_EQ(counts->at(show).Done, 3);
  auto other = s().ShowWatchCounts(ctx(), b);
  ASSERT_TRUE(other);
  // A series the profile has never watched still has an entry with Done at 0; at() would throw if
  // it were missing.
  EXPECT_EQ(other->at(show).Done, 0);

  const std::string m = NewMovie(1);
  Exec(
      "insert into watch_progress (user_id, movie_id, position_s, duration_s, completed) values "
      "($1, $2, 100, 100, true)",
      {a, m});
  EXPECT_EQ(s().CompletedMovies(ctx(), a).value_or(std::set<std::string>{}),
            std::set<std::string>{m});
  auto none = s().CompletedMovies(ctx(), b);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

KAVRIN_STORE_ENGINES(ViewingTest);

}  // namespace
}  // namespace kavrin::store
