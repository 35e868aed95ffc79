/*
 * Checks the browsing side of a media catalogue store: the lists, facets, search, saved browse
 * state and change tracking that it reads out of its database. The plain tests need no database
 * and cover validation, SQL building and JSON text. The others run on a database engine through a
 * fixture whose helpers write films, series, episodes, files and progress, after which a test
 * calls Browsing and compares what it reads. A title is listed only while it has a live file, so
 * the usual order is title, then file, then progress, each step using the id the one before
 * returned. Later tests migrate an older schema forward to show that indexes and counts are filled
 * for rows already there, and compare data kept up to date on writes with a fresh count.
 */
#include "kavrin/data/store/browse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/people.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/data/store/titles.h"

namespace kavrin::store {
namespace {

// Pins the exact message for each kind of refusal. Fields left out of a case keep their defaults,
// so a case states the sort, the order and the one field it is about.
TEST(BrowseValidate, Messages) {
  struct Case {
    Browse b;
    std::string want;  // "" for valid
  };
  // The decade cases separate two rules behind one message: 1995 is refused because it does not
  // end in 0, while 2210 and 1790 do end in 0 and are refused for their range. 1800 passes, which
  // puts the lower bound above 1790 and no higher than 1800. Matching is case-sensitive, as "ASC"
  // shows.
  const std::vector<Case> cases = {
      {{.sort = "", .order = "asc"},
       "sort must be one of title, year, released, added, updated, rating"},
      {{.sort = "name", .order = "asc"},
       "sort must be one of title, year, released, added, updated, rating"},
      {{.sort = "title", .order = "ASC"}, "order must be asc or desc"},
      {{.sort = "title", .order = ""}, "order must be asc or desc"},
      {{.sort = "year", .order = "desc", .watched = "seen"},
       "watched must be watched, unwatched or empty"},
      {{.sort = "year", .order = "desc", .decade = 1995}, "decade must be a year ending in 0"},
      {{.sort = "year", .order = "desc", .decade = 2210}, "decade must be a year ending in 0"},
      {{.sort = "year", .order = "desc", .decade = 1790}, "decade must be a year ending in 0"},
      {{.sort = "year", .order = "desc", .decade = 1800}, ""},
      {{.sort = "rating", .order = "asc", .watched = "unwatched"}, ""},
      // The first failing check wins.
      {{.sort = "x", .order = "x", .decade = 5},
       "sort must be one of title, year, released, "
       "added, updated, rating"},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.b);
    if (c.want.empty()) {
      // The streamed part of a gtest assertion is evaluated only on failure, so reading st.error()
      // here does not touch a result that succeeded.
      EXPECT_TRUE(st) << nlohmann::json(c.b).dump() << ": " << st.error().Message();
    } else {
      // Has to be ASSERT: the next line reads the error, which exists only when validation failed.
      ASSERT_FALSE(st) << nlohmann::json(c.b).dump();
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

// The item query already uses $1 for the user, so the filters start at $2: genres take $2, the
// decade $3 and the ratings $4. Starting again at $1 would bind the genres where the user id
// belongs.
TEST(BrowseStatement, FiltersNumberTheirArgumentsAfterTheItemQuery) {
  Browse b{.sort = "title",
           .order = "asc",
           .genres = {"Drama", "Comedy"},
           .decade = 1990,
           .ratings = {"PG"}};
  BrowseStatement st = BuildBrowse("select * from t where u = $1", {"u1"}, b);
  // The fragment starts with the bracket that closes the wrapped item query, aliased x, which is
  // why the filters name columns as x.something. The decade is bound once and used twice, as $3
  // and $3 + 10, so 1990 covers 1990 to 1999 with one argument.
  EXPECT_NE(st.sql.find(") x where x.genres && $2::text[] and x.year >= $3 and x.year < $3 + 10 "
                        "and x.certification = any($4::text[]) order by "),
            std::string::npos)
      << st.sql;
  // One argument from the caller and three from filters. ASSERT, because the next line indexes
  // into the list.
  ASSERT_EQ(st.args.size(), 4u);
  // The list counts from 0 and placeholders from 1, so args[2] is the value of $3.
  EXPECT_EQ(st.args[2], db::Value(1990));

  // No filter, no where clause; the watched filter takes no argument.
  BrowseStatement plain = BuildBrowse("q", {}, {.sort = "year", .order = "desc"});
  // The item query here is just "q", so a " where " found in the text could come only from the
  // builder.
  EXPECT_EQ(plain.sql.find(" where "), std::string::npos);
  BrowseStatement watched =
      BuildBrowse("q", {}, {.sort = "year", .order = "desc", .watched = "unwatched"});
  // "nulls last" is spelled out because PostgreSQL puts nulls first in a descending order, which
  // would open the list with the titles that have no year.
  EXPECT_NE(watched.sql.find(") x where not x.watched order by x.year desc nulls last"),
            std::string::npos)
      << watched.sql;
  EXPECT_TRUE(watched.args.empty());
}

// Unset filters must leave no key behind, and a missing key must decode to the same default, or
// the round trip would not give an equal Browse.
TEST(BrowseJSON, LeavesOutEmptyFiltersAndReadsBack) {
  Browse b{.sort = "added", .order = "desc", .decade = 2000};
  nlohmann::json j = b;
  // nlohmann::json keeps object keys sorted, hence decade, order, sort rather than the order of
  // the fields.
  EXPECT_EQ(j.dump(), R"({"decade":2000,"order":"desc","sort":"added"})");
  EXPECT_EQ(j.get<Browse>(), b);
  // A sort and an order alone do not count as filtering; the decade in b does.
  EXPECT_FALSE(Filtered({.sort = "year", .order = "desc"}));
  EXPECT_TRUE(Filtered(b));
}

// The lists write their entries as text; it must be the text of the JSON object.
TEST(BrowseJSON, EntryTextIsTheCompactObject) {
  // Sets every kind of value that hand-written JSON can get wrong: quotes, a backslash, a newline,
  // characters special to HTML, the U+2028 line separator, two-byte UTF-8, and 1.0 / 3, whose
  // digits must be cut at the same place as the library cuts them.
  MovieSummary full{.id = "i",
                    .title = "Tom & Jerry <3> \"quoted\"",
                    .sort_title = "tom\\jerry\n",
                    .year = 1999,
                    .poster_path = "/p.jpg",
                    .backdrop_path = "",
                    .landscape_path = "/l.jpg",
                    .watched = true,
                    .progress = 1.0 / 3,
                    .watchlisted = true,
                    .group = "8+",
                    .rating = "PG-13",
                    .genres = {"Drama", "Sci\u2028Fi", "caf\xc3\xa9"},
                    .clip_url = "/kavrin/v1/clips/f.mp4",
                    .clip_hevc_url = "/kavrin/v1/clips/f.hevc.mp4"};
  // The other cases cover absent optionals, a genre list holding one blank entry, the byte 0xff,
  // which is not valid in UTF-8 anywhere, a negative year, a number small enough for an exponent,
  // and NaN, for which JSON has no number.
  const std::vector<MovieSummary> cases = {
      {.id = "a", .title = "", .sort_title = ""},
      full,
      {.id = "b", .title = "B", .sort_title = "b", .progress = 0.5, .genres = {""}},
      {.id = "c", .title = "bad \xff byte", .sort_title = "c", .year = -5, .progress = 1e-7},
      {.id = "d", .title = "D", .sort_title = "d", .progress = std::nan(""), .group = "#"},
  };
  for (const auto& m : cases) {
    // Starts empty for each case because AppendJSON adds to the string it is given.
    std::string got;
    AppendJSON(got, m);
    // The expected text is made from the same value by the general route, so the test demands
    // agreement between the two writers and not one particular spelling. Changing how a field is
    // written means changing both.
    EXPECT_EQ(got, base::JsonCompact(nlohmann::json(m))) << m.id;
  }
}

// Fixture for the tests that need a database. Apart from films, which go through UpsertMovie, its
// helpers insert rows with plain SQL, so a test can set up states such as a retired file or an
// episode without a file directly.
class BrowseTest : public testing::EngineTest {
 protected:
  Browsing S() { return Repo<Browsing>(); }

  // Reads one value as text, which is why the queries cast ids with ::text. SQL null comes back as
  // "<null>", so it cannot be mistaken for a blank value. Failures are recorded with EXPECT
  // because gtest's ASSERT macros work only in functions that return void.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("<null>");
  }
  // An ASSERT here leaves Exec alone; the calling test is marked failed but carries on with its
  // next line.
  void Exec(const std::string& sql, const db::Args& args = {}) {
    auto r = GetPool().Exec(Ctx(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }

  // The oldest user. The tests use it without inserting one first, and the test that adds a second
  // user calls this beforehand.
  std::string User() { return Scalar("select id::text from users order by created_at limit 1"); }

  // Inserts a media file and returns its id. Passing {} for an id binds null, so a film file gives
  // movie_id alone and an episode file gives show_id and episode_id. A null created_at becomes the
  // database's now() through coalesce, and retired stamps retired_at, after which the file no
  // longer counts as live.
  std::string AddFile(const std::string& library, const std::string& kind, db::Value movie_id,
                      db::Value show_id, db::Value episode_id, bool retired = false,
                      db::Value created_at = db::Value()) {
    // The running number keeps file_key and path distinct within a test: the first file in L1 gets
    // the key "L1:1" and the path "/m/1".
    int n = ++files_;
    return Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, movie_id, "
        "show_id, episode_id, retired_at, created_at) values ($1, $2, 'Lib', $3, $4, $5, $6, "
        "$7, $8, coalesce($9, now())) returning id::text",
        {library + ":" + std::to_string(n), library, "/m/" + std::to_string(n), kind, movie_id,
         show_id, episode_id, retired ? db::Value(base::Now()) : db::Value(), created_at});
  }

  // A film with a live file in library L1 unless told otherwise.
  std::string Film(const std::string& title, std::optional<int> year,
                   std::optional<double> vote = std::nullopt,
                   std::optional<std::string> cert = std::nullopt,
                   std::vector<std::string> genres = {}) {
    Movie m;
    // A new number per film, starting at 1, so no two films made here share a tmdb_id.
    m.tmdb_id = ++tmdb_;
    m.title = m.sort_title = title;
    m.agent = "tmdb";
    m.year = year;
    m.vote_average = vote;
    m.certification = cert;
    m.genres = std::move(genres);
    auto id = Repo<Titles>().UpsertMovie(Ctx(), m);
    EXPECT_TRUE(id) << id.error().Message();
    // Writes the certification with a plain update after the upsert, so the column ends up holding
    // exactly what the test passed. The condition asks whether a value was given, not whether it
    // is blank.
    if (cert) Exec("update movies set certification = $2 where id = $1", {*id, *cert});
    return id.value_or("");
  }

  // Every series gets the year 2010 and the single genre Drama, which the genre counts and card
  // tests rely on. It has no file yet and so is not listed until AddFile gives it one.
  std::string Series(const std::string& title, const std::string& source = "tmdb") {
    std::string id = Scalar(
        "insert into shows (title, sort_title, source, year, genres) values ($1, $1, $2, 2010, "
        "$3) returning id::text",
        {title, source, db::Value(std::vector<std::string>{"Drama"})});
    return id;
  }

  std::string Episode(const std::string& show, int season, int number, const std::string& title,
                      db::Value added_at = db::Value(), db::Value air_date = db::Value()) {
    // The update on conflict sets name to itself on purpose. With "do nothing", returning would
    // yield no row for a season that is already there, and the second episode of a season would
    // get no season id.
    std::string season_id = Scalar(
        "insert into seasons (show_id, season_number) values ($1, $2) on conflict (show_id, "
        "season_number) do update set name = seasons.name returning id::text",
        {show, season});
    // added_at and air_date stay null unless given, so a test can leave an episode's added time to
    // be taken from its file.
    return Scalar(
        "insert into episodes (show_id, season_id, season_number, episode_number, title, "
        "added_at, air_date) values ($1, $2, $3, $4, $5, $6, $7::date) returning id::text",
        {show, season_id, season, number, title, added_at, air_date});
  }

  // Entries with the same title collapse into the last one, and looking up a title that is absent
  // through [] makes a blank entry. The tests therefore check a count before they trust the
  // fields.
  std::map<std::string, MovieSummary> ByTitle(const std::vector<MovieSummary>& list) {
    std::map<std::string, MovieSummary> out;
    for (const auto& m : list) out[m.title] = m;
    return out;
  }

  void Complete(const std::string& user, const std::string& column, const std::string& id,
                double pos, double dur, bool done) {
    // The column is movie_id or episode_id and is joined into the text because a column name
    // cannot be a bound parameter. Despite the function's name the row may be unfinished: done
    // decides. It is a plain insert, so a second call for the same user and title does not update
    // the first row.
    Exec("insert into watch_progress (user_id, " + column +
             ", position_s, duration_s, completed) values ($1, $2, $3, $4, $5)",
         {user, id, pos, dur, done});
  }

 private:
  // Number of files made so far. gtest builds a new fixture object for each test, so both counters
  // start again from 0.
  int files_ = 0;
  int64_t tmdb_ = 0;
};

// Covers which films are listed, how progress and the watched flag are worked out, and how filters
// combine.
TEST_P(BrowseTest, MovieGridFiltersAndWatchState) {
  std::string user = User();
  std::string a = Film("Alpha", 1994, 7.8, "PG", {"Drama", "Comedy"});
  std::string b = Film("Beta", 1999, 6.1, "R", {"Action"});
  std::string c = Film("Gamma", 2005, std::nullopt, "", {"Drama"});
  // Fits the genre, decade and rating filters below, so it would turn up in several of the
  // expected lists if its retired file counted.
  std::string gone = Film("Gone", 1995, 9.0, "PG", {"Drama"});
  for (const auto& id : {a, b, c}) AddFile("L1", "movie", id, {}, {});
  AddFile("L1", "movie", gone, {}, {}, /*retired=*/true);
  // Three states of progress: 30 of 60 seconds gives 0.5, a completed film is watched, and 30
  // seconds of a duration of 0 has to give 0 instead of a division by zero.
  Complete(user, "movie_id", a, 30, 60, false);
  Complete(user, "movie_id", b, 60, 60, true);
  Complete(user, "movie_id", c, 30, 0, false);
  Exec("insert into watchlist (user_id, item_kind, item_id) values ($1, 'movie', $2)", {user, c});

  auto all = S().ListMovies(Ctx(), user, {.sort = "title", .order = "asc"});
  ASSERT_TRUE(all) << all.error().Message();
  // ASSERT on the list itself and not on the map, which would hide duplicates.
  ASSERT_EQ(all->size(), 3u);  // the film whose only file is retired is not listed
  auto m = ByTitle(*all);
  EXPECT_DOUBLE_EQ(m["Alpha"].progress, 0.5);
  EXPECT_FALSE(m["Alpha"].watched);
  EXPECT_TRUE(m["Beta"].watched);
  // A finished film reports progress 0 and not 1: progress describes a film that is partly seen.
  EXPECT_EQ(m["Beta"].progress, 0);
  EXPECT_EQ(m["Gamma"].progress, 0);
  EXPECT_TRUE(m["Gamma"].watchlisted);
  EXPECT_FALSE(m["Gamma"].rating.has_value());  // an empty certification reads as absent
  EXPECT_EQ(m["Alpha"].rating, "PG");
  // Genres keep the order in which they were stored; they are not sorted.
  EXPECT_EQ(m["Alpha"].genres, (std::vector<std::string>{"Drama", "Comedy"}));

  struct Case {
    std::string name;
    Browse b;
    std::vector<std::string> want;
  };
  // A list filter matches when one of its values fits: Horror fits no film, yet Drama still brings
  // Alpha and Gamma. Different filters must hold together, so with Drama, 1990 and PG set Gamma
  // drops out for its year and Beta for its genre and rating. "Unwatched" includes the half-seen
  // Alpha, since only completion makes a film watched.
  const std::vector<Case> cases = {
      {"genres",
       {.sort = "title", .order = "asc", .genres = {"Drama", "Horror"}},
       {"Alpha", "Gamma"}},
      {"decade", {.sort = "title", .order = "desc", .decade = 1990}, {"Beta", "Alpha"}},
      {"ratings", {.sort = "title", .order = "asc", .ratings = {"R", "G"}}, {"Beta"}},
      {"watched", {.sort = "title", .order = "asc", .watched = "watched"}, {"Beta"}},
      {"unwatched", {.sort = "title", .order = "asc", .watched = "unwatched"}, {"Alpha", "Gamma"}},
      {"all four",
       {.sort = "title", .order = "asc", .genres = {"Drama"}, .decade = 1990, .ratings = {"PG"}},
       {"Alpha"}},
      {"year desc", {.sort = "year", .order = "desc"}, {"Gamma", "Beta", "Alpha"}},
  };
  for (const auto& c : cases) {
    auto got = S().ListMovies(Ctx(), user, c.b);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    // Titles are compared as a sequence, so a case checks the order as well as the filter.
    std::vector<std::string> titles;
    for (const auto& x : *got) titles.push_back(x.title);
    EXPECT_EQ(titles, c.want) << c.name;
  }
}

// The group is the heading a title falls under in the chosen sort: the whole part of the vote for
// ratings, the year for dates, none for titles.
TEST_P(BrowseTest, SortGroups) {
  std::string user = User();
  AddFile("L1", "movie", Film("Rated", 2001, 7.8), {}, {});
  AddFile("L1", "movie", Film("Better", 1990, 8.2), {}, {});
  // Has neither a vote nor a year, so it lacks a key under three of the sorts tried below.
  AddFile("L1", "movie", Film("Unrated", std::nullopt), {}, {});

  struct Case {
    std::string sort;
    std::string order;
    std::vector<std::string> want;  // title=group, in order
  };
  // A vote of 7.8 gives "7+" and 8.2 gives "8+". A title without a key is put in "#" and stays
  // last in both directions, so reversing the order is not the same as reversing the list.
  const std::vector<Case> cases = {
      {"rating", "desc", {"Better=8+", "Rated=7+", "Unrated=#"}},
      {"rating", "asc", {"Rated=7+", "Better=8+", "Unrated=#"}},
      {"year", "asc", {"Better=1990", "Rated=2001", "Unrated=#"}},
      {"released", "desc", {"Rated=2001", "Better=1990", "Unrated=#"}},
      {"title", "asc", {"Better=", "Rated=", "Unrated="}},
  };
  for (const auto& c : cases) {
    auto got = S().ListMovies(Ctx(), user, {.sort = c.sort, .order = c.order});
    ASSERT_TRUE(got) << c.sort << ": " << got.error().Message();
    std::vector<std::string> rows;
    // An absent group prints as nothing after the equals sign, which is what the title sort
    // expects.
    for (const auto& x : *got) rows.push_back(x.title + "=" + x.group.value_or(""));
    EXPECT_EQ(rows, c.want) << c.sort << " " << c.order;
  }

  // Added and updated fall back to the first file's time; every title here has one.
  auto added = S().ListMovies(Ctx(), user, {.sort = "added", .order = "asc"});
  ASSERT_TRUE(added) << added.error().Message();
  ASSERT_EQ(added->size(), 3u);
  // The first four characters of an RFC 3339 time are its year, which is the whole group for the
  // added sort.
  std::string year = base::FormatRFC3339(base::Now()).substr(0, 4);
  for (const auto& x : *added) EXPECT_EQ(x.group, year) << x.title;
}

// A series is summed up from its episodes with a live file: progress is finished episodes over
// those episodes, and the series is watched once the two numbers are equal.
TEST_P(BrowseTest, ShowGridCountsEpisodesWithLiveFiles) {
  std::string user = User();
  std::string show = Series("Show");
  std::string guide = Series("Guide Show", "guide");
  std::string other = Series("Tube", "youtube");
  std::vector<std::string> eps;
  for (int n = 1; n <= 3; ++n) {
    // Files are added right after each episode, so the three episodes kept in eps are exactly the
    // live ones of this season.
    eps.push_back(Episode(show, 1, n, "E" + std::to_string(n)));
    AddFile("L1", "episode", {}, show, eps.back());
  }
  // An episode row without a live file counts neither way.
  std::string dead = Episode(show, 1, 4, "E4");
  AddFile("L1", "episode", {}, show, dead, /*retired=*/true);
  // Finished on purpose: if the episode counted, the first check below would find 3 of 4 rather
  // than 2 of 3.
  Complete(user, "episode_id", dead, 1, 1, true);
  AddFile("L1", "episode", {}, guide, Episode(guide, 1, 1, "G1"));
  AddFile("L1", "episode", {}, other, Episode(other, 1, 1, "T1"));

  Complete(user, "episode_id", eps[0], 1, 1, true);
  Complete(user, "episode_id", eps[1], 1, 1, true);
  auto got = S().ListShows(Ctx(), user, "tmdb", {.sort = "title", .order = "asc"});
  ASSERT_TRUE(got) << got.error().Message();
  auto m = ByTitle(*got);
  ASSERT_EQ(m.size(), 2u);  // "tmdb" takes "guide" too, not "youtube"
  EXPECT_TRUE(m.count("Guide Show"));
  EXPECT_FALSE(m["Show"].watched);
  // Two of three live episodes are finished. A tolerance is used because the value is the result
  // of a division.
  EXPECT_NEAR(m["Show"].progress, 2.0 / 3.0, 1e-9);

  Complete(user, "episode_id", eps[2], 1, 1, true);
  got = S().ListShows(Ctx(), user, "tmdb", {.sort = "title", .order = "asc"});
  ASSERT_TRUE(got) << got.error().Message();
  m = ByTitle(*got);
  EXPECT_TRUE(m["Show"].watched);
  // As with films, a watched series shows progress 0.
  EXPECT_EQ(m["Show"].progress, 0);

  auto tube = S().ListShows(Ctx(), user, "youtube", {.sort = "added", .order = "desc"});
  ASSERT_TRUE(tube) << tube.error().Message();
  ASSERT_EQ(tube->size(), 1u);
  EXPECT_EQ((*tube)[0].title, "Tube");

  // A file that holds two episodes counts both: the series is watched once both are.
  std::string first = Episode(show, 2, 1, "S2E1");
  std::string second = Episode(show, 2, 2, "S2E2");
  // The file names S2E1 in its own row, and the insert below links S2E2 to it through
  // media_file_episodes. Both routes have to be followed when the episodes of a series are
  // counted.
  std::string both = AddFile("L1", "episode", {}, show, first);
  Exec("insert into media_file_episodes (file_id, episode_id) values ($1, $2)", {both, second});
  Complete(user, "episode_id", first, 1, 1, true);
  auto grid = S().ShowGrid(Ctx(), "tmdb", "title", "asc");
  ASSERT_TRUE(grid) << grid.error().Message();
  // Stays at -1 if the series is missing from the grid, which sets that apart from a count of 0.
  int64_t listed = -1;
  for (const auto& t : *grid) {
    if (t.entry.title == "Show") listed = t.episodes;
  }
  // Three live episodes in season 1 and two in season 2 that share a file; the episode with the
  // retired file stays out.
  EXPECT_EQ(listed, 5);
  got = S().ListShows(Ctx(), user, "tmdb", {.sort = "title", .order = "asc"});
  ASSERT_TRUE(got) << got.error().Message();
  m = ByTitle(*got);
  EXPECT_FALSE(m["Show"].watched);
  // S2E2 is not finished, so 4 of 5 are done and a series that was watched before is no longer.
  EXPECT_NEAR(m["Show"].progress, 4.0 / 5.0, 1e-9);
}

// Facets are the distinct values that the filters can offer, taken from live titles.
TEST_P(BrowseTest, Facets) {
  AddFile("L1", "movie", Film("A", 1999, 5, "X", {"Drama", ""}), {}, {});
  AddFile("L1", "movie", Film("B", 1990, 5, "NR", {"Comedy"}), {}, {});
  AddFile("L1", "movie", Film("C", 2001, 5, "TV-MA", {"Drama"}), {}, {});
  AddFile("L1", "movie", Film("D", std::nullopt, 5, "PG"), {}, {});
  AddFile("L1", "movie", Film("E", 1980, 5, "G"), {}, {});
  AddFile("L1", "movie", Film("F", 1970, 5, ""), {}, {});
  // Would add Horror, 1960 and R if retired files counted; none of these appear in the results.
  AddFile("L1", "movie", Film("Gone", 1960, 5, "R", {"Horror"}), {}, {}, /*retired=*/true);

  auto f = S().MovieFacets(Ctx());
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->genres, (std::vector<std::string>{"Comedy", "Drama"}));
  // 1999 and 1990 fall into one decade, 2001 gives 2000, and the decades rise. The film without a
  // year adds none.
  EXPECT_EQ(f->decades, (std::vector<int64_t>{1970, 1980, 1990, 2000}));
  // The ratings follow a ranking and not the alphabet, which would place NR before PG.
  EXPECT_EQ(f->ratings, (std::vector<std::string>{"G", "PG", "TV-MA", "NR", "X"}));

  // The facets of the unfiltered grid, which the list answers from its own rows, are those the
  // query reads: blank genres and ratings, titles without a year and retired files left out.
  auto grid = S().ListMovies(Ctx(), User(), {.sort = "year", .order = "desc"});
  ASSERT_TRUE(grid) << grid.error().Message();
  // FacetsOf works from rows already in memory and MovieFacets from its own query. The rows come
  // newest first here, so agreement also shows that FacetsOf does not depend on their order.
  // Comparing as JSON covers all three lists at once.
  EXPECT_EQ(nlohmann::json(FacetsOf(*grid)), nlohmann::json(*f));

  // No series at all: every list present and empty.
  auto none = S().ShowFacets(Ctx(), "tmdb");
  ASSERT_TRUE(none) << none.error().Message();
  // Empty lists are written as [] and not as null, so a reader can loop over them without a check.
  EXPECT_EQ(nlohmann::json(*none).dump(), R"({"decades":[],"genres":[],"ratings":[]})");
}

// Counts live titles per genre, highest first, with equal counts ordered by name.
TEST_P(BrowseTest, TopGenres) {
  AddFile("L1", "movie", Film("A", 2000, 5, "", {"Drama", "Comedy"}), {}, {});
  AddFile("L1", "movie", Film("B", 2000, 5, "", {"Comedy", "Action"}), {}, {});
  // Without the retired check Western would reach 3 and move ahead of Comedy.
  AddFile("L1", "movie", Film("C", 2000, 5, "", {"Western"}), {}, {}, /*retired=*/true);
  // Two films with one list of genres: each film counts.
  AddFile("L1", "movie", Film("D", 2000, 5, "", {"Western", "Action"}), {}, {});
  AddFile("L1", "movie", Film("E", 2000, 5, "", {"Western", "Action"}), {}, {});
  std::string show = Series("S");  // genre Drama
  AddFile("L1", "episode", {}, show, Episode(show, 1, 1, "x"));

  struct Case {
    std::string page;
    int64_t limit;
    std::vector<std::string> want;
  };
  // Among the films Action has 3 (B, D, E), Comedy 2 (A, B), Western 2 (D, E) and Drama 1 (A). In
  // the last case the series lifts Drama to 2, where it ties with Comedy and Western and the name
  // decides. No YouTube series exists, which gives an empty list and not an error.
  const std::vector<Case> cases = {
      {"movies", 8, {"Action", "Comedy", "Western", "Drama"}},
      {"movies", 1, {"Action"}},
      {"shows", 8, {"Drama"}},
      {"youtube", 8, {}},
      {"", 8, {"Action", "Comedy", "Drama", "Western"}},
  };
  for (const auto& c : cases) {
    auto got = S().TopGenres(Ctx(), c.page, c.limit);
    ASSERT_TRUE(got) << c.page << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.page;
  }
}

// Browse state lives per page inside the user's preferences JSON, next to settings that belong to
// others, so each write has to change its own page and leave the rest.
TEST_P(BrowseTest, RememberedBrowseState) {
  std::string user = User();
  // Starts from preferences that hold one unrelated setting and no browse object.
  Exec("update users set preferences = $2 where id = $1", {user, db::Json{R"({"theme":"dark"})"}});
  Browse films{.sort = "year", .order = "desc", .genres = {"Drama"}};
  Browse shows{.sort = "title", .order = "asc"};
  // No browse object yet: saving creates it.
  ASSERT_TRUE(S().SaveBrowse(Ctx(), user, "movies", films));
  ASSERT_TRUE(S().SaveBrowse(Ctx(), user, "shows", shows));
  auto got = S().SavedBrowse(Ctx(), user, "movies");
  ASSERT_TRUE(got) << got.error().Message();
  // got holds an optional, so this equality also fails when nothing was stored.
  EXPECT_EQ(*got, films);

  // Forgetting one page leaves the other and the rest of the preferences.
  ASSERT_TRUE(S().SaveBrowse(Ctx(), user, "movies", std::nullopt));
  got = S().SavedBrowse(Ctx(), user, "movies");
  ASSERT_TRUE(got) << got.error().Message();
  // Nothing remembered is a success with an empty optional; errors are kept for users that are not
  // there.
  EXPECT_FALSE(got->has_value());
  got = S().SavedBrowse(Ctx(), user, "shows");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, shows);
  // The unrelated setting has come through three saves.
  EXPECT_EQ(Scalar("select preferences->>'theme' from users where id = $1", {user}), "dark");

  // A stored state that no longer validates or decodes reads as absent.
  Exec("update users set preferences = $2 where id = $1",
       {user,
        db::Json{R"({"browse":{"a":{"sort":"bogus","order":"asc"},"b":{"sort":5},"c":null}})"}});
  // Four ways of being unusable: a decodes but has a sort that Validate refuses, b has a number
  // where text belongs, c is a JSON null, and the last page has no entry. None may surface as an
  // error, or one stale entry would stop the page from loading.
  for (std::string page : {"a", "b", "c", "missing"}) {
    auto stale = S().SavedBrowse(Ctx(), user, page);
    ASSERT_TRUE(stale) << page << ": " << stale.error().Message();
    EXPECT_FALSE(stale->has_value()) << page;
  }

  // A well-formed id that no user has and text that is no id at all both give ErrNotFound, on
  // reading and on writing, so callers need no format check of their own.
  for (std::string id : {"00000000-0000-4000-8000-000000000000", "not-an-id"}) {
    EXPECT_TRUE(base::Is(S().SavedBrowse(Ctx(), id, "movies").error(), ErrNotFound)) << id;
    EXPECT_TRUE(base::Is(S().SaveBrowse(Ctx(), id, "movies", shows).error(), ErrNotFound)) << id;
  }
}

// Saved filters are one list per user in the preferences, replaced as a whole on each save.
TEST_P(BrowseTest, SavedFilters) {
  std::string user = User();
  auto empty = S().SavedFilters(Ctx(), user);
  ASSERT_TRUE(empty) << empty.error().Message();
  // A user who has saved nothing gets an empty list and not ErrNotFound.
  EXPECT_TRUE(empty->empty());

  // The created time carries a fraction down to the nanosecond, which must come back unchanged
  // from the stored JSON. Writing times with less precision would break the equality below.
  SavedFilter f{.id = "f1",
                .name = "Nineties",
                .page = "movies",
                .browse = {.sort = "year", .order = "asc", .decade = 1990},
                .created_at = base::FromUnix(1700000000, 123456789)};
  ASSERT_TRUE(S().SaveSavedFilters(Ctx(), user, std::vector<SavedFilter>{f}));
  auto got = S().SavedFilters(Ctx(), user);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "Nineties");
  EXPECT_EQ((*got)[0].browse, f.browse);
  EXPECT_EQ((*got)[0].created_at, f.created_at);

  ASSERT_TRUE(S().SaveSavedFilters(Ctx(), user, std::nullopt));
  // nullopt stores an empty array, unlike SaveBrowse, where nullopt makes the page read as absent.
  EXPECT_EQ(Scalar("select preferences->'saved_filters' from users where id = $1", {user}), "[]");

  Exec("update users set preferences = $2 where id = $1",
       {user, db::Json{R"({"saved_filters":[{"name":1}]})"}});
  // The stored list has a number for a name and does not decode; it reads as no filters, again
  // without an error.
  got = S().SavedFilters(Ctx(), user);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->empty());

  const std::string missing = "00000000-0000-4000-8000-000000000000";
  EXPECT_TRUE(base::Is(S().SavedFilters(Ctx(), missing).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(S().SaveSavedFilters(Ctx(), missing, std::nullopt).error(), ErrNotFound));
}

// Fixes the ranking: 0 for a title equal to the query, 1 for one that begins with it, 2 for one
// that has it as a later word, 3 for one that has it inside a word. The episode whose title equals
// the query gets 10 and so follows all the films and series.
TEST_P(BrowseTest, Search) {
  std::string exact = Film("Up", 2009);
  std::string prefix = Film("Upgrade", 2018);
  std::string word = Film("Look Up", 2020);
  std::string inside = Film("Cupid", 2000);
  // A pair for the percent sign: as a LIKE wildcard "50%" would match "500 Days" too, so finding
  // one title shows that it is taken literally.
  std::string percent = Film("50% Off", 2011);
  std::string fifty = Film("500 Days", 2009);
  AddFile("L1", "movie", exact, {}, {});
  AddFile("L2", "movie", exact, {}, {});  // a film in two libraries is found twice
  AddFile("L2", "movie", exact, {}, {});  // but once per library
  for (const auto& id : {prefix, word, inside, percent, fifty}) AddFile("L1", "movie", id, {}, {});
  std::string show = Series("Upstairs");
  std::string ep = Episode(show, 1, 5, "Up");
  AddFile("L1", "episode", {}, show, ep);

  // The spaces around the query are trimmed and case is ignored, since the stored title is "Up".
  auto hits = S().Search(Ctx(), " up ", 400);
  ASSERT_TRUE(hits) << hits.error().Message();
  std::vector<std::string> got;
  for (const auto& h : *hits)
    got.push_back(h.kind + ":" + h.title + ":" + std::to_string(h.rank) + ":" + h.library_id);
  // The two libraries' hits of one film tie; their order is not defined.
  if (got.size() >= 2) std::sort(got.begin(), got.begin() + 2);
  // Upgrade and Upstairs both rank 1 and the film comes before the series. Sorting the first two
  // entries above removes the one order that is left open.
  EXPECT_EQ(got, (std::vector<std::string>{"movie:Up:0:L1", "movie:Up:0:L2", "movie:Upgrade:1:L1",
                                           "show:Upstairs:1:L1", "movie:Look Up:2:L1",
                                           "movie:Cupid:3:L1", "episode:Up:10:L1"}));
  // The episode is the last hit. Its subtitle joins the series title and the numbers padded to two
  // digits, so season 1, episode 5 reads S01E05.
  const SearchHit& e = hits->back();
  EXPECT_EQ(e.subtitle, "Upstairs · S01E05");
  EXPECT_EQ(e.show_id, show);
  EXPECT_EQ(e.season_number, 1);

  auto lit = S().Search(Ctx(), "50%", 400);
  ASSERT_TRUE(lit) << lit.error().Message();
  ASSERT_EQ(lit->size(), 1u);
  EXPECT_EQ((*lit)[0].title, "50% Off");

  auto limited = S().Search(Ctx(), "up", 2);
  ASSERT_TRUE(limited) << limited.error().Message();
  // The limit counts hits and not titles, and the film "Up" alone already gives two.
  EXPECT_EQ(limited->size(), 2u);

  auto blank = S().Search(Ctx(), "  ", 400);
  ASSERT_TRUE(blank);
  // A query of spaces finds nothing, where a bare substring match would find every title.
  EXPECT_TRUE(blank->empty());
}

// The best-fitting titles without a live file give no hit and take no place, however many come
// before the first that has one; a title's hits stop at the limit.
TEST_P(BrowseTest, SearchPassesOverTitlesWithoutLiveFiles) {
  // Equal to the query, so it would rank first if a title could appear without a file.
  Film("Ab", 2000);  // no file at all
  AddFile("L1", "movie", Film("Abc", 2000), {}, {}, /*retired=*/true);
  Film("Abd", 2000);
  // Its L2 file is added before its L1 file, yet the lists below start with L1, so hits do not
  // simply follow the order of insertion.
  std::string both = Film("Abe", 2000);
  AddFile("L2", "movie", both, {}, {});
  AddFile("L1", "movie", both, {}, {});
  // Alphabetically this comes before "Abe" but is expected after it, so titles that fit equally
  // well are not ordered by name alone.
  AddFile("L1", "movie", Film("Abcd", 2000), {}, {});
  // Holds "Ab" only as a later word, so it comes after the titles that begin with it. Its library
  // is known through the episode's file.
  std::string show = Series("Xy Ab");
  AddFile("L3", "episode", {}, show, Episode(show, 1, 1, "Pilot"));
  // Limit 1 cuts between the two hits of one film. Were the limit applied to titles before the
  // file check, the three titles without a live file would use up the places and the small limits
  // would return too little.
  struct Case {
    int64_t limit;
    std::vector<std::string> hits;
  } cases[] = {
      {1, {"Abe:L1"}},
      {2, {"Abe:L1", "Abe:L2"}},
      {3, {"Abe:L1", "Abe:L2", "Abcd:L1"}},
      {400, {"Abe:L1", "Abe:L2", "Abcd:L1", "Xy Ab:L3"}},
  };
  for (const Case& c : cases) {
    auto hits = S().Search(Ctx(), "ab", c.limit);
    ASSERT_TRUE(hits) << hits.error().Message();
    std::vector<std::string> got;
    for (const auto& h : *hits) got.push_back(h.title + ":" + h.library_id);
    EXPECT_EQ(got, c.hits) << c.limit;
  }
}

// The search's title index on SQLite has a row per title: deleted titles take theirs with them,
// also episodes that go with their series.
TEST_P(BrowseTest, TitleIndexRowsGoWithTheirTitles) {
  // The index tables queried below exist for SQLite, so there is nothing to count on the other
  // engine.
  if (!Sqlite()) GTEST_SKIP() << "PostgreSQL's trigram indexes are its own";
  std::string film = Film("Gone Film", 2000);
  AddFile("L1", "movie", film, {}, {});
  AddFile("L1", "movie", Film("Kept Film", 2001), {}, {});
  std::string show = Series("Gone Series");
  // The episodes get no files: the index follows the title rows themselves, whether or not a title
  // can be listed.
  Episode(show, 1, 1, "Gone Episode");
  Episode(show, 1, 2, "Another Episode");
  // Joins three counts into one text: key rows, index rows and titles. A difference between the
  // first two would mean that the index and its key table have drifted apart.
  auto rows = [&] {
    return Scalar(
        "select (select count(*) from title_search_keys) || '/' || (select count(*) "
        "from title_search) || '/' || ((select count(*) from movies) + (select "
        "count(*) from shows) + (select count(*) from episodes))");
  };
  // Two films, one series and two episodes.
  EXPECT_EQ(rows(), "5/5/5");
  Exec("delete from movies where id = $1", {film});
  // One statement removes three titles, as the two episodes go with the series. Their index rows
  // must follow although no delete names them.
  Exec("delete from shows where id = $1", {show});
  EXPECT_EQ(rows(), "1/1/1");
  auto hits = S().Search(Ctx(), "film", 400);
  ASSERT_TRUE(hits) << hits.error().Message();
  // "Gone Film" matches the query as well and would be a second hit if its row had stayed.
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].title, "Kept Film");
}

// SQLite's index of names has a row per name: it goes with the last credit naming it, when the
// credits are replaced or their title deleted, and a name credited before the index existed is
// found through it.
TEST_P(BrowseTest, NameIndexRowsGoWithTheirLastCredit) {
  // As with titles, the key and index tables counted here belong to SQLite.
  if (!Sqlite()) GTEST_SKIP() << "PostgreSQL's trigram index is its own";
  std::string a = Film("Alpha", 2000);
  std::string b = Film("Beta", 2001);
  AddFile("L1", "movie", a, {}, {});
  AddFile("L1", "movie", b, {}, {});
  // Replaces the whole credit list of a film, so a name left out of the new list loses its credit
  // there.
  auto credit = [&](const std::string& film, std::vector<std::string> names) {
    std::vector<TitleCredit> list;
    for (auto& n : names) list.push_back({n, "Acting", ""});
    ASSERT_TRUE(ReplaceTitleCredits(Ctx(), GetPool(), "movie", film, list));
  };
  // Gives each hit as name:count, where the count is the number of titles that credit the person.
  auto found = [&](const std::string& q) {
    auto hits = SearchPeople(Ctx(), GetPool(), q, 10);
    EXPECT_TRUE(hits) << hits.error().Message();
    std::vector<std::string> out;
    for (const auto& h : *hits) out.push_back(h.name + ":" + std::to_string(h.titles));
    return out;
  };
  auto rows = [&] {
    return Scalar(
        "select (select count(*) from people_search_keys) || '/' || (select count(*) from "
        "people_search)");
  };
  // Four credits name three people, as Ann Smith stands in both films, so the index holds three
  // rows.
  credit(a, {"Zoë Saldaña", "Ann Smith"});
  credit(b, {"Ann Smith", "Bo Lee"});
  EXPECT_EQ(rows(), "3/3");
  // The query has a capital Ñ. SQLite's own lower() folds ASCII letters alone, so the match needs
  // folding that covers the rest.
  EXPECT_EQ(found("SALDAÑA"), (std::vector<std::string>{"Zoë Saldaña:1"}));
  EXPECT_EQ(found("ann smith"), (std::vector<std::string>{"Ann Smith:2"}));
  // Drops two names from Beta and adds one. Bo Lee had no other credit and goes, Ann Smith still
  // has Alpha, and Cy Young is new: 3 - 1 + 1 = 3.
  credit(b, {"Cy Young"});
  EXPECT_EQ(rows(), "3/3");  // Ann Smith is still named beside Alpha; Bo Lee is gone
  EXPECT_EQ(found("bo lee"), (std::vector<std::string>{}));
  EXPECT_EQ(found("ann smith"), (std::vector<std::string>{"Ann Smith:1"}));
  // Renames the credit with plain SQL, past ReplaceTitleCredits, and the index must still follow.
  // name_key is set by hand along with the name, since the two columns describe the same person.
  Exec("update people_credits set name = 'Cy Youngs', name_key = 'cy youngs' where movie_id = $1",
       {b});
  EXPECT_EQ(found("youngs"), (std::vector<std::string>{"Cy Youngs:1"}));
  Exec("delete from media_files where movie_id = $1", {a});
  Exec("delete from movies where id = $1", {a});
  // Alpha's credits go with the film, and with them Zoë Saldaña and Ann Smith; Cy Youngs is what
  // remains.
  EXPECT_EQ(rows(), "1/1");
  EXPECT_EQ(found("smith"), (std::vector<std::string>{}));

  // A second, empty database for the migration half; the fixture's own already has the current
  // schema. skip receives the reason if none can be made.
  std::string skip;
  auto tdb = db::TestDatabase::New(GetEngine(), &skip);
  ASSERT_TRUE(tdb) << skip;
  db::MigrateOptions before;
  // Stops the schema at a version that does not have the name index yet, so the credit inserted
  // below is older than the index.
  before.target = 95;
  ASSERT_TRUE(db::Migrate(Ctx(), tdb->Address(), Migrations(), before));
  auto& pool = tdb->GetPool();
  // Plain SQL that fits the older schema. The film is the one row in movies, so "select id from
  // movies" needs no condition.
  for (const char* sql :
       {"insert into movies (tmdb_id, title, sort_title) values (1, 'Heat', 'Heat')",
        "insert into media_files (file_key, library_id, library_name, path, kind, movie_id) "
        "select 'm', 'L', 'Lib', '/m', 'movie', id from movies",
        "insert into people_credits (movie_id, position, name, name_key, department) select id, "
        "0, 'Al Pacino', 'al pacino', 'Acting' from movies"}) {
    auto r = pool.Exec(Ctx(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Without options the migration goes on to the newest version and has to fill the index from the
  // credits it finds.
  ASSERT_TRUE(db::Migrate(Ctx(), tdb->Address(), Migrations()));
  auto hits = SearchPeople(Ctx(), pool, "PACINO", 10);
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].name, "Al Pacino");
}

// A catalogue that had titles before the title index existed finds them through it.
TEST_P(BrowseTest, TitleIndexIsFilledForTheCatalogueAlreadyThere) {
  // Runs on both engines, as the promise that older titles are found holds for each of them.
  std::string skip;
  auto tdb = db::TestDatabase::New(GetEngine(), &skip);
  ASSERT_TRUE(tdb) << skip;
  db::MigrateOptions before;
  // Leaves the schema at a version before the title index.
  before.target = 91;
  ASSERT_TRUE(db::Migrate(Ctx(), tdb->Address(), Migrations(), before));
  auto& pool = tdb->GetPool();
  // The order matters: seasons take their id from shows, episodes theirs from seasons, and files
  // come last. Each of these tables holds a single row, so the selects need no conditions.
  for (const char* sql :
       {"insert into movies (tmdb_id, title, sort_title, original_title) values (1, 'Amélie', "
        "'Amélie', 'Le Fabuleux Destin')",
        "insert into shows (tmdb_id, title, sort_title) values (2, 'Destiny Street', 'Destiny')",
        "insert into seasons (show_id, season_number) select id, 1 from shows",
        "insert into episodes (show_id, season_id, season_number, episode_number, title) select "
        "show_id, id, 1, 1, 'A Destined Day' from seasons",
        "insert into media_files (file_key, library_id, library_name, path, kind, movie_id) "
        "select 'm', 'L', 'Lib', '/m', 'movie', id from movies",
        "insert into media_files (file_key, library_id, library_name, path, kind, show_id, "
        "episode_id) select 'e', 'L', 'Lib', '/e', 'episode', show_id, id from episodes"}) {
    auto r = pool.Exec(Ctx(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  }
  // Migrating the rest of the way must index the film, the series and the episode that are already
  // there.
  ASSERT_TRUE(db::Migrate(Ctx(), tdb->Address(), Migrations()));
  // Browsing is built on this database's pool, because S() would search the fixture's own.
  auto hits = Browsing(&pool).Search(Ctx(), "DESTIN", 400);
  ASSERT_TRUE(hits) << hits.error().Message();
  std::vector<std::string> got;
  for (const auto& h : *hits) got.push_back(h.kind + ":" + h.title);
  // The series title begins with the query. The film is found by its original title, "Le Fabuleux
  // Destin", and shown under its own, and the episode comes after both.
  EXPECT_EQ(got, (std::vector<std::string>{"show:Destiny Street", "movie:Amélie",
                                           "episode:A Destined Day"}));
}

TEST_P(BrowseTest, CataloguesAndCards) {
  // A fixed base time; at(n) is n days later, so the expected order does not depend on the clock.
  base::Time t0 = base::FromUnix(1700000000);
  auto at = [&](int days) { return t0 + std::chrono::hours(24 * days); };
  std::string film = Film("Film", 2000);
  // The later file is inserted first, so the expected day 1 must be the earliest time and not that
  // of the first row.
  AddFile("L1", "movie", film, {}, {}, false, at(3));
  AddFile("L1", "movie", film, {}, {}, false, at(1));
  AddFile("L1", "movie", Film("Gone", 2000), {}, {}, /*retired=*/true);
  auto cat = S().Catalog(Ctx());
  ASSERT_TRUE(cat) << cat.error().Message();
  ASSERT_EQ(cat->size(), 1u);
  EXPECT_EQ((*cat)[0].title, "Film");
  EXPECT_EQ((*cat)[0].added_at, at(1));

  std::string show = Series("Show");
  std::string guide = Series("Guide", "guide");
  // Three episodes share day 5 and differ in air date, the last having none, to show how ties are
  // settled.
  std::string s1e1 = Episode(show, 1, 1, "a", at(5), "2020-01-01");
  std::string s1e2 = Episode(show, 1, 2, "b", at(5), "2020-01-08");
  std::string s1e3 = Episode(show, 1, 3, "c", at(5));
  std::string s0e1 = Episode(show, 0, 1, "special", at(9));
  // Has no added time of its own; its file below, from day 7, supplies it.
  std::string s2e1 = Episode(show, 2, 1, "d", {}, "2021-01-01");
  std::string bare = Episode(show, 2, 2, "no file");
  // These files are stamped with the current time, far later than day 9. If file times won over
  // the episodes' own, the series' added time below would not be day 9.
  for (const auto& e : {s1e1, s1e2, s1e3, s0e1}) AddFile("L1", "episode", {}, show, e);
  AddFile("L1", "episode", {}, show, s2e1, false, at(7));
  AddFile("L1", "episode", {}, guide, Episode(guide, 1, 1, "g", at(2)));

  auto shows = S().ShowCatalog(Ctx(), "tmdb");
  ASSERT_TRUE(shows) << shows.error().Message();
  ASSERT_EQ(shows->size(), 2u);
  EXPECT_EQ((*shows)[1].title, "Show");
  EXPECT_EQ((*shows)[1].added_at, at(9));  // the latest episode time

  auto latest = S().LatestEpisodes(Ctx(), "tmdb", 10);
  ASSERT_TRUE(latest) << latest.error().Message();
  std::vector<std::string> titles;
  for (const auto& c : *latest) titles.push_back(c.title);
  // Equal added times: later air date first, no air date last; "guide" is not "tmdb" here.
  EXPECT_EQ(titles, (std::vector<std::string>{"special", "d", "b", "a", "c"}));
  EXPECT_EQ((*latest)[0].show_title, "Show");
  EXPECT_EQ((*latest)[0].show_genres, (std::vector<std::string>{"Drama"}));

  auto cards = S().ShowEpisodeCards(Ctx(), {show});
  ASSERT_TRUE(cards) << cards.error().Message();
  titles.clear();
  for (const auto& c : *cards) titles.push_back(c.title);
  // Cards follow the lineup of seasons, with season 0 moved to the end and not first as its number
  // would put it.
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c", "d", "special"}));
  // An episode that another episode's file holds too is in the lineup, in its place.
  std::string held = Episode(show, 2, 3, "held");
  Exec(
      "insert into media_file_episodes (file_id, episode_id) select id, $2 from media_files "
      "where episode_id = $1",
      {s2e1, held});
  cards = S().ShowEpisodeCards(Ctx(), {show});
  ASSERT_TRUE(cards) << cards.error().Message();
  titles.clear();
  for (const auto& c : *cards) titles.push_back(c.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"a", "b", "c", "d", "held", "special"}));

  auto some = S().EpisodeCards(Ctx(), {s1e2, "not-an-id"});
  ASSERT_TRUE(some) << some.error().Message();
  // An id that is not valid is passed over, so one bad entry does not cost the caller the good
  // ones.
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].title, "b");
  auto none = S().EpisodeCards(Ctx(), {});
  ASSERT_TRUE(none);
  // An empty list of ids asks for nothing and gets nothing; it does not mean every episode.
  EXPECT_TRUE(none->empty());

  // Sets the poster on the retired film too, and the next line a still on an episode without a
  // file, so that the counts below show both being left out.
  Exec("update movies set poster_path = '/p.jpg'");
  Exec("update episodes set still_path = '/s.jpg' where id = $1 or id = $2", {s1e1, bare});
  auto art = S().Artwork(Ctx());
  ASSERT_TRUE(art) << art.error().Message();
  int posters = 0, stills = 0;
  for (const auto& a : *art) {
    // A comparison adds 1 when true, which counts the matching rows.
    posters += a.poster_path == "/p.jpg";
    stills += a.still_path == "/s.jpg";
  }
  EXPECT_EQ(posters, 1);  // the retired film's poster is not listed
  EXPECT_EQ(stills, 1);   // nor the still of an episode without a file
  EXPECT_EQ(art->size(), 4u);
}

TEST_P(BrowseTest, FilmAddedTimeSortsAndGroups) {
  std::string user = User();
  // The middle of the year keeps the year the same in whatever time zone the database works, and
  // the groups below are years.
  auto at = [](int year) { return *base::ParseRFC3339(std::to_string(year) + "-06-01T00:00:00Z"); };
  // Own added time wins over its files.
  std::string own = Film("Own", 2000);
  AddFile("L1", "movie", own, {}, {}, false, at(2001));
  // The film's own time is later than its file's, so the result 2005 cannot come from taking the
  // earlier of the two.
  Exec("update movies set added_at = $2 where id = $1", {own, at(2005)});
  // The earliest live film file; a retired file and an extra that came earlier do not count.
  std::string files = Film("Files", 2000);
  AddFile("L1", "movie", files, {}, {}, false, at(2003));
  AddFile("L1", "movie", files, {}, {}, false, at(2004));
  // This retired file and the extra after it date from 2000 and would pull the group down to 2000
  // if either counted.
  AddFile("L1", "movie", files, {}, {}, /*retired=*/true, at(2000));
  AddFile("L1", "extra", files, {}, {}, false, at(2000));
  std::string late = Film("Late", 2000);
  AddFile("L1", "movie", late, {}, {}, false, at(2008));

  struct Case {
    std::string sort;
    std::string order;
    std::vector<std::string> want;  // title=group, in order
  };
  // Files has live files from 2003 and 2004 and shows 2003 under both sorts: the updated sort
  // falls back to the first file as well, not to the newest.
  const std::vector<Case> cases = {
      {"added", "asc", {"Files=2003", "Own=2005", "Late=2008"}},
      {"added", "desc", {"Late=2008", "Own=2005", "Files=2003"}},
      {"updated", "desc", {"Late=2008", "Own=2005", "Files=2003"}},
  };
  for (const auto& c : cases) {
    auto got = S().ListMovies(Ctx(), user, {.sort = c.sort, .order = c.order});
    ASSERT_TRUE(got) << c.sort << ": " << got.error().Message();
    std::vector<std::string> rows;
    for (const auto& x : *got) rows.push_back(x.title + "=" + x.group.value_or(""));
    EXPECT_EQ(rows, c.want) << c.sort << " " << c.order;
  }
  auto cat = S().Catalog(Ctx());
  ASSERT_TRUE(cat) << cat.error().Message();
  std::map<std::string, base::Time> added;
  for (const auto& e : *cat) added[e.title] = e.added_at;
  // The catalogue has to work out the same added times as the grid.
  EXPECT_EQ(added["Own"], at(2005));
  EXPECT_EQ(added["Files"], at(2003));
}

// A catalogue made before the list indexes gains them on its next start.
TEST_P(BrowseTest, OlderCatalogueGainsTheListIndexes) {
  std::string skip;
  auto old = db::TestDatabase::New(GetEngine(), &skip);
  ASSERT_TRUE(old) << skip;
  db::MigrationSets first = Migrations();
  // Keeps just the first migration of each engine's set. The database is then a real early schema
  // and not a current one with indexes dropped.
  first.postgres.resize(1);
  first.sqlite.resize(1);
  ASSERT_TRUE(db::Migrate(Ctx(), old->Address(), first));
  auto indexes = [&] {
    // The engines list their indexes in different places. On PostgreSQL the search is held to the
    // current schema, since an index of the same name may exist in another one.
    std::string sql = Sqlite()
                          ? "select count(*) from sqlite_master where type = 'index' and "
                            "name in ('media_files_live_movie_idx', 'media_files_live_episode_idx')"
                          : "select count(*) from pg_indexes where schemaname = "
                            "current_schema() and indexname in "
                            "('media_files_live_movie_idx', 'media_files_live_episode_idx')";
    int64_t n = -1;
    auto st = old->GetPool().QueryRow(Ctx(), sql)->Scan({&n});
    EXPECT_TRUE(st) << st.error().Message();
    return n;
  };
  // Shows that the indexes are absent at first, without which the 2 below would prove nothing.
  EXPECT_EQ(indexes(), 0);
  ASSERT_TRUE(db::Migrate(Ctx(), old->Address(), Migrations()));
  EXPECT_EQ(indexes(), 2);
}

// The lists keep what they read while the change counter stays: every write that changes what
// they show moves it, once it is committed; the writes of a profile, of probing and of episode
// texts leave it.
TEST_P(BrowseTest, ChangeCounterMovesWithWhatTheListsShow) {
  // The title and its file are made before the first reading, so that setting them up does not
  // show as a change.
  std::string user = User();
  std::string film = Film("Alpha", 1999);
  std::string file = AddFile("L1", "movie", film, {}, {});
  std::string show = Series("Show");
  std::string episode = Episode(show, 1, 1, "Pilot");
  AddFile("L1", "episode", {}, show, episode);
  // The steps run in order on the same rows, and a later one sees what the earlier ones did: the
  // probe, for example, is written to a file that has by then been retired and unmatched. Moving a
  // step can change what it tests.
  struct Step {
    std::string what;
    std::string sql;
    db::Args args;
    bool moves;
  } steps[] = {
      {"a film's title", "update movies set title = 'Beta' where id = $1", {film}, true},
      {"a series' poster", "update shows set poster_path = '/p.jpg' where id = $1", {show}, true},
      {"a retired file", "update media_files set retired_at = now() where id = $1", {file}, true},
      {"a file's match", "update media_files set movie_id = null where id = $1", {file}, true},
      {"an episode's added time",
       "update episodes set added_at = now() where id = $1",
       {episode},
       true},
      {"a deleted episode", "delete from episodes where id = $1", {episode}, true},
      {"a probe", "update media_files set probe = '{}' where id = $1", {file}, false},
      {"a profile's progress",
       "insert into watch_progress (user_id, movie_id, position_s, duration_s) values ($1, $2, "
       "1, 2)",
       {user, film},
       false},
      {"a watchlist",
       "insert into watchlist (user_id, item_kind, item_id) values ($1, 'movie', $2)",
       {user, film},
       false},
  };
  // Added before the loop, so that this insert does not fall between the two readings of a step.
  std::string other = Episode(show, 1, 2, "Second");
  for (const auto& s : steps) {
    auto before = S().CatalogueGeneration(Ctx());
    ASSERT_TRUE(before) << before.error().Message();
    Exec(s.sql, s.args);
    auto after = S().CatalogueGeneration(Ctx());
    ASSERT_TRUE(after) << after.error().Message();
    // Asks whether the counter changed and not by how much; its size carries no promise here.
    EXPECT_EQ(*after != *before, s.moves) << s.what;
  }
  // An episode's own texts are not in any list.
  auto before = *S().CatalogueGeneration(Ctx());
  Exec("update episodes set title = 'Renamed' where id = $1", {other});
  EXPECT_EQ(*S().CatalogueGeneration(Ctx()), before);

  // A transaction moves it once it commits, and not at all when it is rolled back.
  for (bool commit : {false, true}) {
    // The rollback round goes first and must leave the counter where it was, so the reading in
    // before still serves as the start of the commit round.
    auto tx = GetPool().Begin(Ctx());
    ASSERT_TRUE(tx) << tx.error().Message();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(
          (*tx)->Exec(Ctx(), "update movies set year = $2 where id = $1", {film, 2000 + i}));
    }
    // Read through the pool and not through the transaction, so it sees what other readers see,
    // and after three updates that is still the old number.
    EXPECT_EQ(*S().CatalogueGeneration(Ctx()), before) << "inside, commit " << commit;
    ASSERT_TRUE(commit ? (*tx)->Commit(Ctx()) : (*tx)->Rollback(Ctx()));
    // True is expected for the commit round and false for the rollback.
    EXPECT_EQ(*S().CatalogueGeneration(Ctx()) != before, commit) << "commit " << commit;
  }
}

// Each change names the films and series whose entries it may change, once committed; a
// change too far back, or more of them than asked for, reads as everything.
TEST_P(BrowseTest, ChangesNameTheirTitles) {
  // A holder of cached lists can use these ids to refresh single entries, so naming too few titles
  // would leave stale ones behind.
  std::string film = Film("Alpha", 1999);
  std::string other = Film("Other", 2000);
  std::string file = AddFile("L1", "movie", film, {}, {});
  std::string show = Series("Show");
  std::string second = Series("Second");
  std::string episode = Episode(show, 1, 1, "Pilot");
  std::string episode_file = AddFile("L1", "episode", {}, show, episode);
  using Ids = std::vector<std::string>;
  // apply runs the change; movies and shows are the ids that it must name, no more and no fewer.
  // The steps share rows and build on one another.
  struct Step {
    std::string what;
    std::function<void()> apply;
    Ids movies, shows;
  } steps[] = {
      {"a film's text",
       [&] { Exec("update movies set overview = 'x' where id = $1", {film}); },
       {film},
       {}},
      {"a new film", [&] { Film("New", 2001); }, {"<new>"}, {}},
      {"a retired film file",
       [&] { Exec("update media_files set retired_at = now() where id = $1", {file}); },
       {film},
       {}},
      {"a file matched to another film",
       [&] {
         // Both films change: one loses a file and the other gains it.
         Exec("update media_files set movie_id = $2 where id = $1", {file, other});
       },
       {film, other},
       {}},
      {"a deleted film file",
       [&] { Exec("delete from media_files where id = $1", {file}); },
       {other},
       {}},
      {"a deleted film", [&] { Exec("delete from movies where id = $1", {film}); }, {film}, {}},
      {"a series' poster",
       [&] { Exec("update shows set poster_path = '/p.jpg' where id = $1", {show}); },
       {},
       {show}},
      {"an episode moved to another series",
       [&] {
         // Moves the episode row but not its file, whose show_id still points at the first series.
         // The next step depends on that.
         Exec("update episodes set show_id = $2 where id = $1", {episode, second});
       },
       {},
       {show, second}},
      {"an episode file without its series",
       [&] {
         // The file's own series and the series of its episode are different by now, and clearing
         // show_id in the same statement must not lose the first of them.
         Exec("update media_files set show_id = null, retired_at = now() where id = $1",
              {episode_file});
       },
       {},
       {show, second}},
      {"a deleted episode",
       [&] { Exec("delete from episodes where id = $1", {episode}); },
       {},
       {second}},
      {"a deleted series", [&] { Exec("delete from shows where id = $1", {show}); }, {}, {show}},
  };
  for (const auto& s : steps) {
    // Read just before the step, so the changes since then are those of this step alone.
    int64_t before = *S().CatalogueGeneration(Ctx());
    s.apply();
    auto got = S().ChangesSince(Ctx(), before, 10);
    ASSERT_TRUE(got) << got.error().Message();
    // The answer carries the counter it was made for, which lets a reader ask again from there
    // without a gap.
    EXPECT_EQ(got->generation, *S().CatalogueGeneration(Ctx())) << s.what;
    EXPECT_FALSE(got->everything) << s.what;
    // Copied and sorted, since the order of the ids is not promised.
    Ids movies = got->movies, shows = got->shows;
    std::sort(movies.begin(), movies.end());
    std::sort(shows.begin(), shows.end());
    Ids want_movies = s.movies, want_shows = s.shows;
    if (want_movies == Ids{"<new>"}) {
      want_movies = {Scalar("select id::text from movies where title = 'New'")};
    }
    std::sort(want_movies.begin(), want_movies.end());
    std::sort(want_shows.begin(), want_shows.end());
    EXPECT_EQ(movies, want_movies) << s.what;
    EXPECT_EQ(shows, want_shows) << s.what;
  }

  // Asking from the current number gives empty lists with everything unset: nothing has changed.
  int64_t now = *S().CatalogueGeneration(Ctx());
  auto none = S().ChangesSince(Ctx(), now, 10);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->generation, now);
  EXPECT_FALSE(none->everything);
  EXPECT_TRUE(none->movies.empty() && none->shows.empty());

  // Inside a transaction nothing is named; at its commit, all of it.
  auto tx = GetPool().Begin(Ctx());
  ASSERT_TRUE(tx) << tx.error().Message();
  ASSERT_TRUE((*tx)->Exec(Ctx(), "update movies set year = 1 where id = $1", {other}));
  ASSERT_TRUE((*tx)->Exec(Ctx(), "update shows set year = 1 where id = $1", {second}));
  // now was read before the transaction began. Its changes cannot be seen until the commit, after
  // which they are all there for the same starting number.
  EXPECT_TRUE(S().ChangesSince(Ctx(), now, 10)->movies.empty());
  ASSERT_TRUE((*tx)->Commit(Ctx()));
  auto committed = S().ChangesSince(Ctx(), now, 10);
  EXPECT_EQ(committed->movies, Ids{other});
  EXPECT_EQ(committed->shows, Ids{second});

  // Three questions that cannot be answered title by title. In the first, one film and one series
  // have changed since now, so a limit of 1 counts both kinds together. The second starts past the
  // counter, and the third before the oldest change that is kept.
  struct Far {
    std::string what;
    int64_t since;
    size_t limit;
  } fars[] = {
      {"more titles than the limit", now, 1},
      {"a number beyond the counter", now + 1000, 10},
      {"a number whose changes were let go", now - internal::kTitleChangesKept - 1, 10},
  };
  for (const auto& f : fars) {
    auto got = S().ChangesSince(Ctx(), f.since, f.limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(got->everything) << f.what;
    // With everything set the two lists are empty, so a reader has to check the flag first or it
    // would take the answer for no change.
    EXPECT_TRUE(got->movies.empty() && got->shows.empty()) << f.what;
  }
}

// The grid titles among some ids, with their keys under every sort; a title without a live
// file is not among them.
TEST_P(BrowseTest, GridTitlesOfChangedIds) {
  // Beta is live but not asked for, and Gone is asked for but not live, so the single result shows
  // that both conditions apply.
  std::string alpha = Film("Alpha", 1999, 7.5, "R", {"Drama"});
  std::string beta = Film("Beta", 2001);
  std::string gone = Film("Gone", 2002);
  AddFile("L1", "movie", alpha, {}, {});
  AddFile("L1", "movie", beta, {}, {});
  AddFile("L1", "movie", gone, {}, {}, /*retired=*/true);
  auto got = S().MovieGridTitles(Ctx(), {alpha, gone});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const ChangedTitle& a = got->front();
  EXPECT_EQ(a.title.entry.id, alpha);
  EXPECT_EQ(a.title.entry.title, "Alpha");
  EXPECT_EQ(a.title.certification, "R");
  EXPECT_EQ(a.title.entry.genres, std::vector<std::string>{"Drama"});
  // keys follows the order of kGridSorts. The title and year sorts carry no key here, while the
  // others give the value that the film is placed by.
  EXPECT_FALSE(a.keys[0]);  // title
  EXPECT_FALSE(a.keys[1]);  // year
  EXPECT_TRUE(a.keys[2]);   // released
  EXPECT_TRUE(a.keys[3]);   // added
  EXPECT_TRUE(a.keys[5]);   // rating
  // The keys are those the order of each sort carries.
  for (size_t i = 0; i < kGridSorts.size(); ++i) {
    // Reads the full order of one sort and finds Alpha in it. The two sources must agree, or an
    // entry refreshed from a changed id would be put in a different place than a full reload gives
    // it.
    auto order = S().MovieGridOrder(Ctx(), kGridSorts[i], "asc");
    ASSERT_TRUE(order) << order.error().Message();
    auto it = std::find_if(order->begin(), order->end(),
                           [&](const GridPlace& p) { return p.id == alpha; });
    // ASSERT, because the next line dereferences the iterator.
    ASSERT_NE(it, order->end());
    EXPECT_EQ(it->key, a.keys[i]) << kGridSorts[i];
  }
}

// A profile's state of some titles only is what its state of every title says of them; an id
// that names no title is left out.
TEST_P(BrowseTest, StatesOfSomeTitlesAgreeWithEveryTitle) {
  std::string user = User();
  // A second profile whose progress and watchlist must not show up in the first one's state.
  std::string other = Scalar(
      "insert into users (name, role) values ('Other', 'member') "
      "returning id::text");
  std::string a = Film("Alpha", 1990), b = Film("Beta", 1991), c = Film("Gamma", 1992);
  for (const auto& id : {a, b, c}) AddFile("L1", "movie", id, {}, {});
  Complete(user, "movie_id", a, 30, 60, false);
  Complete(user, "movie_id", b, 60, 60, true);
  Complete(other, "movie_id", c, 60, 60, true);
  std::string show = Series("Show"), quiet = Series("Quiet");
  std::vector<std::string> eps;
  // Declared outside the loop because it is needed after it, when it holds the file of the second
  // episode.
  std::string file;
  for (int n = 1; n <= 2; ++n) {
    eps.push_back(Episode(show, 1, n, "E" + std::to_string(n)));
    file = AddFile("L1", "episode", {}, show, eps.back());
  }
  // The second episode's file holds the third too; the fourth has only a retired file.
  std::string third = Episode(show, 1, 3, "E3");
  Exec("insert into media_file_episodes (file_id, episode_id) values ($1, $2)", {file, third});
  std::string fourth = Episode(show, 1, 4, "E4");
  AddFile("L1", "episode", {}, show, fourth, /*retired=*/true);
  // The fifth has a file of its own and is held by the second episode's file as well.
  std::string fifth = Episode(show, 1, 5, "E5");
  AddFile("L1", "episode", {}, show, fifth);
  // Two files now lead to the fifth episode, so a count of joined rows would count it twice.
  Exec("insert into media_file_episodes (file_id, episode_id) values ($1, $2)", {file, fifth});
  AddFile("L1", "episode", {}, quiet, Episode(quiet, 1, 1, "Q1"));
  // The second episode is left unfinished. Of those finished here the fourth has no live file,
  // which leaves the first, third and fifth: 3.
  for (const auto& id : {eps[0], third, fourth, fifth}) {
    Complete(user, "episode_id", id, 1, 1, true);
  }
  for (const auto& [kind, id] : std::vector<std::pair<std::string, std::string>>{
           {"movie", a}, {"movie", c}, {"show", show}}) {
    Exec("insert into watchlist (user_id, item_kind, item_id) values ($1, $2, $3)",
         {user, kind, id});
  }
  // Beta is on the other profile's list only, so it must be missing from the results for user.
  Exec("insert into watchlist (user_id, item_kind, item_id) values ($1, 'movie', $2)", {other, b});

  auto finished = S().FinishedFilms(Ctx(), user);
  ASSERT_TRUE(finished) << finished.error().Message();
  // Alpha is half seen, and Gamma was finished by the other profile.
  EXPECT_EQ(*finished, std::vector<std::string>{b});
  // Called without ids, these read every title; the answers serve as the reference for the
  // narrower calls.
  auto films = S().FilmStates(Ctx(), user);
  auto done = S().CompletedEpisodes(Ctx(), user);
  auto listed = S().Watchlisted(Ctx(), user, "movie");
  auto shows_listed = S().Watchlisted(Ctx(), user, "show");
  ASSERT_TRUE(films && done && listed && shows_listed);
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::string name;
    std::vector<std::string> ids;
  };
  // An empty list of ids must give an empty result, not the unfiltered one. Ids of films and
  // series are mixed on purpose, and each call has to pick those of its own kind.
  const std::vector<Case> cases = {
      {"none", {}},
      {"one", {a}},
      {"some with an unknown id", {b, c, unknown}},
      {"every title", {a, b, c, show, quiet}},
      {"a series alone", {show}},
  };
  for (const auto& k : cases) {
    auto among = [&](const std::string& id) {
      return std::find(k.ids.begin(), k.ids.end(), id) != k.ids.end();
    };
    auto some_films = S().FilmStates(Ctx(), user, k.ids);
    ASSERT_TRUE(some_films) << k.name << ": " << some_films.error().Message();
    // Both sides go into ordered maps of plain pairs, which compare directly and do not depend on
    // the order in which the store returns them.
    std::map<std::string, std::pair<bool, double>> want_films, got_films;
    for (const auto& [id, st] : *films) {
      if (among(id)) want_films[id] = {st.completed, st.progress};
    }
    for (const auto& [id, st] : *some_films) got_films[id] = {st.completed, st.progress};
    EXPECT_EQ(got_films, want_films) << k.name;

    auto some_done = S().CompletedEpisodes(Ctx(), user, k.ids);
    ASSERT_TRUE(some_done) << k.name << ": " << some_done.error().Message();
    std::map<std::string, int64_t> want_done, got_done(some_done->begin(), some_done->end());
    // Narrows the full answer to the ids of the case, so the expectation comes from the store's
    // other path and not from numbers written here.
    for (const auto& [id, n] : *done) {
      if (among(id)) want_done[id] = n;
    }
    EXPECT_EQ(got_done, want_done) << k.name;

    for (const auto& [kind, every] :
         std::vector<std::pair<std::string, std::unordered_set<std::string>>>{
             {"movie", *listed}, {"show", *shows_listed}}) {
      auto some = S().Watchlisted(Ctx(), user, kind, k.ids);
      ASSERT_TRUE(some) << k.name << ": " << some.error().Message();
      // Sorted sets, so that a failure prints both sides in the same order.
      std::set<std::string> want, got(some->begin(), some->end());
      for (const auto& id : every) {
        if (among(id)) want.insert(id);
      }
      EXPECT_EQ(got, want) << k.name << " " << kind;
    }
  }
  // The fixture holds a state of each kind, so that the comparisons above compare something;
  // the third episode counts by the file it shares, the fourth not at all, the fifth once.
  EXPECT_EQ(films->size(), 2u);
  EXPECT_EQ(done->at(show), 3);
  // A series with nothing finished has no entry, rather than one with 0.
  EXPECT_FALSE(done->contains(quiet));
  EXPECT_EQ(listed->size(), 2u);
}

// Supplies the engines for the TEST_P tests of this fixture; gtest runs such tests only once their
// suite is given parameters.
KAVRIN_STORE_ENGINES(BrowseTest);

// The title groups the lists' facets and totals and Home's chips read agree with a count of every
// live title after each kind of change: files that come, go, retire, return, move to another
// title or change kind, one statement changing several files of a title, titles whose genres,
// year, certification or source change, titles deleted, and changes made together in one
// transaction or rolled back.
class TitleGroupsTest : public BrowseTest {
 protected:
  // The groups as rows of text, with their numbers of titles, from the kept table or from a count
  // of every live title.
  std::vector<std::string> Groups(bool kept) {
    // States in full what makes a title live: a file of the matching kind that is not retired. A
    // film whose one file is an extra is therefore not live. This query is the reference, so a
    // change to that rule has to be made here too.
    const std::string live =
        "select 'movie' as kind, '' as source, m.genres, m.year, m.certification from movies m "
        "where exists (select 1 from media_files f where f.movie_id = m.id and f.kind = 'movie' "
        "and f.retired_at is null) union all select 'show', s.source, s.genres, s.year, "
        "s.certification from shows s where exists (select 1 from media_files f where f.show_id "
        "= s.id and f.kind = 'episode' and f.retired_at is null)";
    // The kept table may hold rows whose count has gone down to 0, and these are skipped because a
    // count by group cannot produce them.
    const std::string sql =
        kept ? "select kind, source, genres, year, certification, titles from title_groups where "
               "titles > 0"
             : "select kind, source, genres, year, certification, count(*) from (" + live +
                   ") x group by kind, source, genres, year, certification";
    struct Row {
      std::string kind, source;
      std::vector<std::string> genres;
      std::optional<int64_t> year;
      std::optional<std::string> certification;
      int64_t titles = 0;
    };
    // The destinations must stand in the order of the selected columns, which both queries share.
    auto rows = ScanAll<Row>(Ctx(), GetPool(), sql, {}, [](Row& r) {
      return db::Dests{&r.kind, &r.source, &r.genres, &r.year, &r.certification, &r.titles};
    });
    EXPECT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> out;
    // A failed query gives an empty list here; the EXPECT above has already marked the failure.
    for (const Row& r : rows.value_or(std::vector<Row>{})) {
      std::string g;
      // A comma after each genre keeps the genre lists apart from one another in the joined text.
      for (const auto& x : r.genres) g += x + ",";
      // Two films of 1999 rated PG give a row ending in "Drama,Comedy,|1999|PG|2". Missing years
      // and certifications get marks of their own, so null is not confused with a stored value.
      out.push_back(r.kind + "|" + r.source + "|" + g + "|" +
                    (r.year ? std::to_string(*r.year) : "-") + "|" +
                    r.certification.value_or("<null>") + "|" + std::to_string(r.titles));
    }
    // Neither query orders its rows, so they are sorted before being compared.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(TitleGroupsTest, AgreeWithEveryLiveTitleAfterEachChange) {
  // Alpha and Beta agree in genres, year and certification and so share a group, while Gamma has
  // no year and falls into another.
  std::string a = Film("Alpha", 1999, 7.0, "PG", {"Drama", "Comedy"});
  std::string b = Film("Beta", 1999, 7.0, "PG", {"Drama", "Comedy"});
  std::string c = Film("Gamma", std::nullopt, std::nullopt, std::nullopt, {});
  std::string a1 = AddFile("L1", "movie", a, {}, {});
  std::string show = Series("Show");
  std::string other = Series("Other", "youtube");
  std::string e1 = Episode(show, 1, 1, "Pilot");
  std::string e2 = Episode(other, 1, 1, "Clip");
  EXPECT_EQ(Groups(true), Groups(false));
  // Filled in by the steps, which capture them by reference; later steps use the ids, so the list
  // must run from top to bottom.
  std::string a2, b1, c1, s1;
  struct Step {
    std::string what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"a second file of a live film", [&] { a2 = AddFile("L1", "movie", a, {}, {}); }},
      {"a film alike in its group", [&] { b1 = AddFile("L1", "movie", b, {}, {}); }},
      {"a film without year, certification or genres",
       [&] { c1 = AddFile("L2", "movie", c, {}, {}); }},
      {"a retired file beside a live one",
       [&] { Exec("update media_files set retired_at = now() where id = $1", {a1}); }},
      {"its last live file retired",
       [&] { Exec("update media_files set retired_at = now() where id = $1", {a2}); }},
      {"a file back",
       [&] { Exec("update media_files set retired_at = null where id = $1", {a1}); }},
      {"a retired file's film", [&] { AddFile("L1", "movie", c, {}, {}, true); }},
      {"every file of a film in one statement",
       [&] {
         // Both files of Alpha change in one statement. The second update takes away its live
         // files together, and the group must drop by one title and not by two.
         Exec("update media_files set retired_at = null where movie_id = $1", {a});
         Exec("update media_files set retired_at = now() where movie_id = $1", {a});
       }},
      {"a file moved to another film",
       [&] {
         // Beta loses its last live file as Alpha gains its first. They share a group, so its
         // count goes down and up and ends where it began.
         Exec("update media_files set movie_id = $2 where id = $1", {b1, a});
       }},
      {"a file made an extra",
       [&] { Exec("update media_files set kind = 'extra' where id = $1", {c1}); }},
      {"its kind back", [&] { Exec("update media_files set kind = 'movie' where id = $1", {c1}); }},
      {"a film's genres",
       [&] {
         // Alpha is live at this point through the file moved to it, so new genres must take it
         // out of one group and put it into another.
         Exec("update movies set genres = $2 where id = $1",
              {a, db::Value(std::vector<std::string>{"Horror"})});
       }},
      {"a film's year and certification",
       [&] { Exec("update movies set year = 2001, certification = 'R' where id = $1", {a}); }},
      {"a certification taken away",
       [&] { Exec("update movies set certification = null where id = $1", {a}); }},
      {"a film's title alone", [&] { Exec("update movies set title = 'A' where id = $1", {a}); }},
      {"an episode file", [&] { s1 = AddFile("L1", "episode", {}, show, e1); }},
      {"another source's episode file", [&] { AddFile("L3", "episode", {}, other, e2); }},
      {"a series' source and genres",
       [&] {
         // Changes two of the grouping columns at once; the title has to leave its old group and
         // join the new one exactly once.
         Exec("update shows set source = 'guide', genres = $2 where id = $1",
              {show, db::Value(std::vector<std::string>{"News"})});
       }},
      {"an episode file deleted", [&] { Exec("delete from media_files where id = $1", {s1}); }},
      {"a series with a live file deleted",
       [&] { Exec("delete from shows where id = $1", {other}); }},
      {"a film with live files deleted", [&] { Exec("delete from movies where id = $1", {a}); }},
      {"a file deleted", [&] { Exec("delete from media_files where id = $1", {c1}); }},
  };
  for (const Step& s : steps) {
    s.run();
    // Compared after each step and not just at the end, so a failure names the change that caused
    // it and two opposite errors cannot cancel out.
    EXPECT_EQ(Groups(true), Groups(false)) << s.what;
  }
  // Changes made together count once they commit, and not at all when rolled back.
  for (bool commit : {false, true}) {
    // The rollback round has to come first: the insert uses a fixed file_key, which is free again
    // after a rollback but taken after the commit.
    auto tx = GetPool().Begin(Ctx());
    ASSERT_TRUE(tx) << tx.error().Message();
    ASSERT_TRUE((*tx)->Exec(Ctx(),
                            "insert into media_files (file_key, library_id, library_name, path, "
                            "kind, movie_id) values ('t:1', 'L1', 'Lib', '/t/1', 'movie', $1)",
                            {c}));
    ASSERT_TRUE((*tx)->Exec(Ctx(), "update movies set year = 1980 where id = $1", {c}));
    ASSERT_TRUE(
        (*tx)->Exec(Ctx(), "update media_files set retired_at = now() where movie_id = $1", {b}));
    ASSERT_TRUE(commit ? (*tx)->Commit(Ctx()) : (*tx)->Rollback(Ctx()));
    EXPECT_EQ(Groups(true), Groups(false)) << "commit " << commit;
  }
  // Two empty lists would also agree. After the commit Gamma has a live file, so at least one
  // group must be there.
  EXPECT_NE(Groups(true), std::vector<std::string>{});
}

// A catalogue from before the groups were kept is counted when they begin.
TEST_P(TitleGroupsTest, OlderCatalogueIsCounted) {
  std::string skip;
  auto old = db::TestDatabase::New(GetEngine(), &skip);
  ASSERT_TRUE(old) << skip;
  db::MigrationSets before = Migrations();
  // Drops the migrations from version 106 on, by number and not by position, which leaves the
  // schema as it was before the groups were kept.
  auto upto = [](std::vector<db::Migration>& set) {
    std::erase_if(set, [](const db::Migration& m) { return m.version >= 106; });
  };
  upto(before.postgres);
  upto(before.sqlite);
  ASSERT_TRUE(db::Migrate(Ctx(), old->Address(), before));
  db::Pool& pool = old->GetPool();
  auto exec = [&](const std::string& sql) {
    auto r = pool.Exec(Ctx(), sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().Message();
  };
  // Films 1 and 2 have the same year and genres and so fall into one group; film 3 differs in
  // both.
  exec(
      "insert into movies (tmdb_id, title, sort_title, year, genres) values (1, 'A', 'A', 1999, "
      "'{Drama}'), (2, 'B', 'B', 1999, '{Drama}'), (3, 'C', 'C', 2005, '{}')");
  // The condition gives files to the first two films and leaves the third without one.
  exec(
      "insert into media_files (file_key, library_id, library_name, path, kind, movie_id) select "
      "'k' || tmdb_id, 'L1', 'Lib', '/m/' || tmdb_id, 'movie', id from movies where tmdb_id < 3");
  // The remaining migrations create the groups and have to count the live titles that are already
  // present.
  ASSERT_TRUE(db::Migrate(Ctx(), old->Address(), Migrations()));
  int64_t n = -1;
  auto st =
      pool.QueryRow(Ctx(), "select titles from title_groups where kind = 'movie' and year = 1999")
          ->Scan({&n});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(n, 2);
  int64_t groups = -1;
  ASSERT_TRUE(pool.QueryRow(Ctx(), "select count(*) from title_groups")->Scan({&groups}));
  // The third film has no live file and must not get a group of its own, not even one with a count
  // of 0.
  EXPECT_EQ(groups, 1);
}

// A derived fixture is a suite of its own to gtest and needs its own engines; the earlier line for
// BrowseTest does not cover it.
KAVRIN_STORE_ENGINES(TitleGroupsTest);

}  // namespace
}  // namespace kavrin::store
