/*
 * Runs the Viewing repository against a database and checks its watch statistics, play upserts,
 * watchlist and watch counts. The fixture seeds profiles through the Profiles repository and
 * films, shows and files through plain SQL, then the tests call Viewing and compare its answers
 * with figures worked out from the seeded rows. Plays are told apart by their id, so a test gives
 * each play its own unless it wants two writes merged. The cases are parameterised and take their
 * engines from the macro at the end.
 */
#include "kavrin/data/store/viewing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class ViewingTest : public testing::EngineTest {
 protected:
  Viewing S() { return Repo<Viewing>(); }

  // Returns the single text column of a one-row query. It uses EXPECT because ASSERT expands to a
  // bare return, which does not compile in a function with a result; after a failure the test runs
  // on.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::string v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }
  // A failing ASSERT leaves only this helper, not the test that called it.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // On failure this records the error and returns an empty id, so later steps of the test may fail
  // as well.
  std::string NewUser(const std::string& name) {
    auto id = Repo<Profiles>().CreateUser(Ctx(), name);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or("");
  }
  // Genres are passed as an array literal, such as {Thriller,Drama}; the default is an empty
  // array.
  std::string NewMovie(int64_t tmdb, const std::string& genres = "{}") {
    return Text(
        "insert into movies (tmdb_id, title, sort_title, genres) values ($1, 'M', 'm', $2) "
        "returning id::text",
        {tmdb, db::Value(genres)});
  }

  // Leaves movie_id, library_id and client unset; a test that needs them fills them in on the
  // returned value.
  Play MoviePlay(const std::string& id, const std::string& user, base::Time at, double watched,
                 bool completed = false) {
    Play p;
    p.id = id;
    p.user_id = user;
    p.kind = "movie";
    p.title = "A film";
    p.started_at = at;
    p.watched_s = watched;
    p.completed = completed;
    return p;
  }
};

// Gives the same YYYY-MM form as the report's months, zero-padded: 5 March 2024 becomes "2024-03".
std::string MonthOf(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd{d};
  return fmt::format("{:04d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()));
}

// A report without plays keeps its full shape: three periods, twelve months and a 7 by 24 grid of
// hours, all at zero, with the top lists present as empty arrays.
TEST_P(ViewingTest, EmptyReport) {
  const std::string a = NewUser("Ann");
  // Kiritimati is 14 hours ahead of UTC, so near the end of a month its current month is already
  // the next one.
  for (const char* zone : {"UTC", "Pacific/Kiritimati"}) {
    auto r = S().WatchStats(Ctx(), std::nullopt, zone);
    ASSERT_TRUE(r) << r.error().Message();
    auto j = ToJSON(*r);
    EXPECT_EQ(j["totals"]["plays"], 0);
    EXPECT_EQ(j["totals"]["watched_s"], 0.0);
    // With no plays the date is left out of the JSON altogether.
    EXPECT_FALSE(j["totals"].contains("since"));
    ASSERT_EQ(j["periods"].size(), 3u);
    EXPECT_EQ(j["periods"][0]["days"], 7);
    EXPECT_EQ(j["periods"][2]["days"], 365);
    EXPECT_EQ(j["periods"][2]["plays"], 0);
    ASSERT_EQ(j["months"].size(), 12u);
    // The database works out the current month in the same zone, so the expected value does not
    // depend on the zone of the machine running the test. The current month is the last of the
    // twelve.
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
    // Ann is looked up by id and not by position, so the list may hold other profiles too.
    bool found = false;
    for (const auto& p : j["profiles"]) {
      EXPECT_EQ(p["plays"], 0);
      EXPECT_FALSE(p.contains("last_played"));
      if (p["id"] == a) found = true;
    }
    EXPECT_TRUE(found);
  }
  // A report for one profile has no breakdown by profile.
  auto mine = S().WatchStats(Ctx(), a, "UTC");
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_FALSE(ToJSON(*mine).contains("profiles"));
}

// Reads one set of plays in two zones. Sunday 23:30 UTC is Monday 00:30 in Lagos, so the same 660
// seconds move from hours[6][23] to hours[0][0].
TEST_P(ViewingTest, CountsInTheGivenZone) {
  const std::string a = NewUser("Ann");
  const std::string b = NewUser("Bob");
  // The latest Sunday at 23:30 UTC that lies more than a week back (on a Sunday, the one of a
  // week ago would still be within the last seven days until 23:30).
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  // Eight days back, then down to a Sunday, gives 8 to 14 days ago: on a Monday the start is
  // already a Sunday, on a Sunday it is a Saturday and the loop goes back six more days.
  std::chrono::sys_days sunday = today - std::chrono::days{8};
  while (std::chrono::weekday{sunday} != std::chrono::Sunday) sunday -= std::chrono::days{1};
  const base::Time at = base::FromUnix(
      std::chrono::duration_cast<std::chrono::seconds>(sunday.time_since_epoch()).count() +
      23 * 3600 + 30 * 60);

  const std::string thriller = NewMovie(1, "{Thriller,Drama}");
  // Only this play has a film and a client. p3 has neither, so it adds to the totals but not to
  // the top films.
  Play counted = MoviePlay("p1", a, at, 600);
  counted.movie_id = thriller;
  counted.client = "TV";
  ASSERT_TRUE(S().UpsertPlay(Ctx(), counted));
  // Not counted: under a minute and not completed.
  ASSERT_TRUE(S().UpsertPlay(Ctx(), MoviePlay("p2", a, at, 59)));
  // Counted: a minute exactly; and a short completed play, of another profile.
  ASSERT_TRUE(S().UpsertPlay(Ctx(), MoviePlay("p3", a, at, 60)));
  ASSERT_TRUE(S().UpsertPlay(Ctx(), MoviePlay("p4", b, at, 30, true)));

  auto r = S().WatchStats(Ctx(), a, "Africa/Lagos");  // one hour ahead of UTC all year
  ASSERT_TRUE(r) << r.error().Message();
  // p1 and p3 count: 600 + 60 = 660 seconds. The 59 seconds of p2 are missing from the sum as well
  // as from the count, and p4 belongs to Bob.
  EXPECT_EQ(r->totals.plays, 2);
  EXPECT_DOUBLE_EQ(r->totals.watched_s, 660);
  EXPECT_EQ(r->totals.movies, 1);
  EXPECT_EQ(r->totals.days, 1);
  EXPECT_DOUBLE_EQ(r->hours[0][0], 660);  // Monday, midnight
  EXPECT_DOUBLE_EQ(r->hours[6][23], 0);
  // The local date is the Monday, which can lie in another month than the Sunday: a play on Sunday
  // the 31st belongs to the month that starts on the 1st.
  const std::string month = MonthOf(sunday + std::chrono::days{1});
  bool month_found = false;
  for (const auto& m : r->months) {
    if (m.month == month) {
      month_found = true;
      EXPECT_DOUBLE_EQ(m.movie_s, 660);
    }
  }
  EXPECT_TRUE(month_found) << month;
  ASSERT_EQ(r->periods.size(), 3u);
  EXPECT_EQ(r->periods[0].plays, 0);  // older than a week
  EXPECT_EQ(r->periods[1].plays, 2);
  ASSERT_EQ(r->top_movies.size(), 1u);
  EXPECT_EQ(r->top_movies[0].id, thriller);
  EXPECT_EQ(r->top_movies[0].plays, 1);
  ASSERT_EQ(r->top_genres.size(), 2u);  // both genres, each with the whole play
  // A play's time is not divided among its genres, so the genre figures can add up to more than
  // the total.
  for (const auto& g : r->top_genres) EXPECT_DOUBLE_EQ(g.watched_s, 600);
  ASSERT_EQ(r->top_clients.size(), 2u);
  // TV has 600 seconds and comes before the 60 seconds of p3, whose missing client is reported as
  // "Unknown".
  EXPECT_EQ(r->top_clients[0].name, "TV");
  EXPECT_EQ(r->top_clients[1].name, "Unknown");

  // In UTC the same plays fall on Sunday at 23:00.
  auto utc = S().WatchStats(Ctx(), a, "UTC");
  ASSERT_TRUE(utc) << utc.error().Message();
  EXPECT_DOUBLE_EQ(utc->hours[6][23], 660);

  auto all = S().WatchStats(Ctx(), std::nullopt, "Africa/Lagos");
  ASSERT_TRUE(all) << all.error().Message();
  // p1, p3 and Bob's p4; the 30 seconds of p4 count because it was completed.
  EXPECT_EQ(all->totals.plays, 3);
  ASSERT_TRUE(all->profiles);
  ASSERT_GE(all->profiles->size(), 2u);
  EXPECT_EQ((*all->profiles)[0].name, "Ann");
  EXPECT_EQ((*all->profiles)[1].name, "Bob");
  EXPECT_EQ((*all->profiles)[1].plays, 1);
  ASSERT_TRUE((*all->profiles)[1].last_played);
  // Compared in whole seconds, so a difference below a second between the stored and the given
  // time does not matter.
  EXPECT_EQ(base::UnixSeconds(*(*all->profiles)[1].last_played), base::UnixSeconds(at));
}

// Both plays pass the one-minute limit, but only one names an existing library. The other drops
// out of top_libraries and still counts in the period: one play against two.
TEST_P(ViewingTest, TopLibrariesMatchTheLibraryIdAsText) {
  const std::string a = NewUser("Ann");
  const std::string lib = Text(
      "insert into libraries (name, kind, path) values ('Films', 'movies', '/m') returning "
      "id::text");
  for (int i = 0; i < 2; ++i) {
    Play p = MoviePlay("p" + std::to_string(i), a, base::Now(), 100);
    // "gone" does not have the form of an id, so a query that cast this column to the id's type
    // could fail instead of finding no match.
    p.library_id = i == 0 ? lib : "gone";
    ASSERT_TRUE(S().UpsertPlay(Ctx(), p));
  }
  auto r = S().WatchStats(Ctx(), a, "UTC");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->top_libraries.size(), 1u);
  EXPECT_EQ(r->top_libraries[0].name, "Films");
  EXPECT_EQ(r->top_libraries[0].plays, 1);
  EXPECT_EQ(r->periods[0].plays, 2);
}

// Two writes with the same play id end as one row. The second clears completed, leaves out the
// client and changes film, title and start, yet the first write's values stay; only the watched
// time moves on to 300.
TEST_P(ViewingTest, UpsertPlayMergesLaterWrites) {
  const std::string a = NewUser("Ann");
  const std::string m1 = NewMovie(1);
  const std::string m2 = NewMovie(2);
  Play first = MoviePlay("p", a, base::FromUnix(1'700'000'000), 100, true);
  first.movie_id = m1;
  first.client = "Phone";
  ASSERT_TRUE(S().UpsertPlay(Ctx(), first));
  Play second = MoviePlay("p", a, base::FromUnix(1'700'000'500), 300, false);
  second.movie_id = m2;
  second.title = "Renamed";
  second.ended_at = base::FromUnix(1'700'001'000);
  ASSERT_TRUE(S().UpsertPlay(Ctx(), second));

  bool completed = false;
  std::string client, movie, title;
  double watched = 0;
  base::Time started{};
  // Reads the row straight from the table, so the check covers what was stored and not how the
  // repository presents it.
  auto st = GetPool()
                .QueryRow(Ctx(),
                          "select completed, client, movie_id::text, title, watched_s, "
                          "started_at from plays where id = 'p'")
                ->Scan({&completed, &client, &movie, &title, &watched, &started});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(completed);
  EXPECT_EQ(client, "Phone");
  EXPECT_EQ(movie, m1);
  EXPECT_EQ(title, "A film");
  EXPECT_DOUBLE_EQ(watched, 300);
  EXPECT_EQ(base::UnixSeconds(started), 1'700'000'000);
}

TEST_P(ViewingTest, Watchlist) {
  const std::string a = NewUser("Ann");
  const std::string b = NewUser("Bob");
  const std::string m = NewMovie(1);
  ASSERT_TRUE(S().AddToWatchlist(Ctx(), a, "movie", m));
  auto before = S().Watchlist(Ctx(), a);
  ASSERT_TRUE(before && before->size() == 1u);
  ASSERT_TRUE(S().AddToWatchlist(Ctx(), a, "movie", m));
  auto after = S().Watchlist(Ctx(), a);
  ASSERT_TRUE(after && after->size() == 1u);
  // Adding an item again succeeds but keeps the first added_at, so it does not make the entry look
  // newer.
  EXPECT_EQ((*after)[0].added_at, (*before)[0].added_at);
  EXPECT_EQ((*after)[0].item_id, m);
  // The fallback in value_or is the opposite of the expected value, here and below, so a query
  // that fails also fails the check.
  EXPECT_EQ(S().InWatchlist(Ctx(), a, "movie", m).value_or(false), true);
  EXPECT_EQ(S().InWatchlist(Ctx(), b, "movie", m).value_or(true), false);
  EXPECT_FALSE(S().AddToWatchlist(Ctx(), a, "episode", m));  // kind outside the table's check

  EXPECT_EQ(S().WatchlistItemExists(Ctx(), "movie", m).value_or(false), true);
  // The kind decides where the id is looked up: a film's id is not found among the shows.
  EXPECT_EQ(S().WatchlistItemExists(Ctx(), "show", m).value_or(true), false);
  // A malformed id is answered with "does not exist", not with an error.
  EXPECT_EQ(S().WatchlistItemExists(Ctx(), "movie", "not-an-id").value_or(true), false);

  ASSERT_TRUE(S().RemoveFromWatchlist(Ctx(), a, "movie", m));
  // Removing an item that is no longer listed succeeds too.
  ASSERT_TRUE(S().RemoveFromWatchlist(Ctx(), a, "movie", m));
  auto empty = S().Watchlist(Ctx(), a);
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
      // $1 serves as both file key and path. Only episode 9 gets a retired_at; for the others it
      // is null, which marks a live file.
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
  auto counts = S().ShowWatchCounts(Ctx(), a);
  ASSERT_TRUE(counts) << counts.error().Message();
  ASSERT_EQ(counts->count(show), 1u);
  // Episodes 9 and 10 have no live file and are left out of the total. Ann's completed episode 9
  // is left out of done as well, hence 3 and not 4.
  EXPECT_EQ(counts->at(show).total, 8);
  EXPECT_EQ(counts->at(show).done, 3);
  auto other = S().ShowWatchCounts(Ctx(), b);
  ASSERT_TRUE(other);
  // A profile without progress still gets an entry for the show; at() would throw if there were
  // none.
  EXPECT_EQ(other->at(show).done, 0);

  const std::string m = NewMovie(1);
  // This film has no media file and is still listed as completed, unlike the episodes above.
  Exec(
      "insert into watch_progress (user_id, movie_id, position_s, duration_s, completed) values "
      "($1, $2, 100, 100, true)",
      {a, m});
  EXPECT_EQ(S().CompletedMovies(Ctx(), a).value_or(std::set<std::string>{}),
            std::set<std::string>{m});
  auto none = S().CompletedMovies(Ctx(), b);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

KAVRIN_STORE_ENGINES(ViewingTest);

}  // namespace
}  // namespace kavrin::store
