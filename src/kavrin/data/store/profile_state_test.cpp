/*
 * Checks the profile repositories against a database: merging of preferences, ratings and hides,
 * the queue of films that need features, and stored Home rows. The tests are parameterised and
 * reach the database through the GetPool() and Ctx() of their shared fixture. They write through a
 * repository, then look at the result through its getters or with direct SQL. Where value_or feeds
 * a check, its fallback differs from the expected value, so a failed call can't pass as a right
 * answer.
 */
#include "kavrin/data/store/profile_state.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/match_features.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::store {
namespace {

class ProfileStateTest : public testing::EngineTest {
 protected:
  // Runs sql and gives the text in the one column of its row, for instance the id of an insert
  // that ends in "returning id::text". A failure is reported together with the statement, and the
  // test goes on; EXPECT is used because ASSERT works just in functions that return void.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::string v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }
};

TEST_P(ProfileStateTest, PreferenceWritesKeepTheOtherKeys) {
  ProfileState s(&GetPool());
  const std::string browse = R"({"movies":{"sort":"title"}})";
  const std::string filters = R"([{"id":"f1","name":"Old"}])";
  // Fills the column by direct SQL with two keys that ProfileState doesn't write, so the test can
  // see whether its writes disturb them.
  const std::string u = Text(
      "insert into users (name, role, pin_hash, preferences) values ('Ann', 'member', 'pin', "
      "$1) returning id::text",
      {db::Json{R"({"browse":)" + browse + R"(,"saved_filters":)" + filters + "}"}});
  // The profile exists but has neither key yet, which must read as empty and not as an error.
  EXPECT_EQ(s.LastChannel(Ctx(), u).value_or("x"), "");
  EXPECT_TRUE(s.HomeLayout(Ctx(), u).value_or(std::vector<HomeSection>{{"x", true}}).empty());

  // up_next is set first and cleared last, with writes to two other keys in between. The clearing
  // must therefore change its own key and leave the channel and the layout as they are.
  ASSERT_TRUE(s.SaveUserPreferences(Ctx(), u, {.up_next = UpNextPreference{true, 15}}));
  ASSERT_TRUE(s.SetLastChannel(Ctx(), u, "7.1"));
  ASSERT_TRUE(s.SaveHomeLayout(Ctx(), u, std::vector<HomeSection>{{"filter:f1", false}}));
  ASSERT_TRUE(s.SaveUserPreferences(Ctx(), u, {}));

  EXPECT_EQ(s.LastChannel(Ctx(), u).value_or(""), "7.1");
  EXPECT_EQ(s.HomeLayout(Ctx(), u).value_or(std::vector<HomeSection>{}),
            (std::vector<HomeSection>{{"filter:f1", false}}));
  auto prefs = s.UserPreferences(Ctx(), u);
  ASSERT_TRUE(prefs) << prefs.error().Message();
  EXPECT_FALSE(prefs->up_next);
  // Reads the whole column, since no getter of ProfileState gives browse or saved_filters.
  nlohmann::json stored;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(), "select preferences from users where id = $1", {u})
                  ->Scan({&stored}));
  // Both sides are dumped from parsed JSON, so differences in spacing or key order don't matter.
  EXPECT_EQ(stored["browse"].dump(), nlohmann::json::parse(browse).dump());
  EXPECT_EQ(stored["saved_filters"].dump(), nlohmann::json::parse(filters).dump());
  EXPECT_TRUE(stored["up_next"].is_null());

  // Saving no layout removes the sections stored above.
  ASSERT_TRUE(s.SaveHomeLayout(Ctx(), u, std::nullopt));
  EXPECT_TRUE(s.HomeLayout(Ctx(), u).value_or(std::vector<HomeSection>{{"x", true}}).empty());

  // A well-formed id that no profile has, so the calls fail on the missing row and not on reading
  // the id.
  const std::string missing = "00000000-0000-4000-8000-000000000000";
  for (auto st : {s.SetLastChannel(Ctx(), missing, "1"), s.SaveHomeLayout(Ctx(), missing, {}),
                  s.SaveUserPreferences(Ctx(), missing, {})}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotFound)) << st.error().Message();
  }
  auto none = s.LastChannel(Ctx(), missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));
}

TEST_P(ProfileStateTest, RatingsHidesAndFeatureQueue) {
  ProfileState s(&GetPool());
  Features features(&GetPool());
  const std::string u = *Profiles(&GetPool()).CreateUser(Ctx(), "Ann");
  const std::string m = Text(
      "insert into movies (tmdb_id, title, sort_title) values (5, 'M', 'm') returning id::text");
  // Two more films, with tmdb_id 0 and -3. The queue check further down expects neither of them.
  Text(
      "insert into movies (tmdb_id, title, sort_title) values (0, 'Local', 'l') returning "
      "id::text");
  Text(
      "insert into movies (tmdb_id, title, sort_title) values (-3, 'Home', 'h') returning "
      "id::text");

  // The second rating must overwrite the first, and the refused value 3 must leave the stored 2 in
  // place.
  ASSERT_TRUE(s.SetRating(Ctx(), u, "movie", m, 1));
  ASSERT_TRUE(s.SetRating(Ctx(), u, "movie", m, 2));
  EXPECT_FALSE(s.SetRating(Ctx(), u, "movie", m, 3));
  EXPECT_EQ(s.RatingFor(Ctx(), u, "movie", m).value_or(0), 2);
  EXPECT_EQ(s.Ratings(Ctx(), u).value_or(std::vector<Rating>{}).size(), 1u);
  ASSERT_TRUE(s.ClearRating(Ctx(), u, "movie", m));
  EXPECT_EQ(s.RatingFor(Ctx(), u, "movie", m).value_or(-9), 0);

  // Hiding the same film twice must keep a single row with the later call's time, 200.
  ASSERT_TRUE(s.HideFromContinue(Ctx(), u, "movie", m, base::FromUnix(100)));
  ASSERT_TRUE(s.HideFromContinue(Ctx(), u, "movie", m, base::FromUnix(200)));
  auto hides = s.ContinueHides(Ctx(), u);
  ASSERT_TRUE(hides && hides->size() == 1u);
  EXPECT_EQ(base::UnixSeconds((*hides)[0].hidden_at), 200);
  ASSERT_TRUE(s.UnhideFromContinue(Ctx(), u, "movie", m));
  EXPECT_TRUE(s.ContinueHides(Ctx(), u).value_or(std::vector<ContinueHide>{{}}).empty());

  // Of the three films just m, with tmdb_id 5, is due for features.
  auto need = features.MoviesNeedingFeatures(Ctx(), 10);
  ASSERT_TRUE(need) << need.error().Message();
  ASSERT_EQ(need->size(), 1u);
  EXPECT_EQ((*need)[0].id, m);
  EXPECT_EQ(features.CountMoviesNeedingFeatures(Ctx()).value_or(-1), 1);
  // A record with nothing but the film's id is enough to take the film off the queue: the count
  // goes from 1 to 0.
  ASSERT_TRUE(features.UpsertMovieFeatures(Ctx(), {.movie_id = m}));
  EXPECT_EQ(features.CountMoviesNeedingFeatures(Ctx()).value_or(-1), 0);
}

TEST_P(ProfileStateTest, AllMovieFeaturesByFilm) {
  Features s(&GetPool());
  auto film = [&](int tmdb) {
    return Text(
        "insert into movies (tmdb_id, title, sort_title) values ($1, 'M', 'm') returning id::text",
        {tmdb});
  };
  // Entries with a space or a comma, such as "Bob, Jr.", would come back split if a list were
  // stored as joined text and cut at such characters.
  const MovieFeatures a{.movie_id = film(1),
                        .keywords = {"heist", "los angeles"},
                        .cast = {"Al", "Bob, Jr."},
                        .directors = {"Mike"},
                        .collection = "Crime Set",
                        .recommendations = {11, 12}};
  // Has no features besides its id, yet must still appear in the result, unlike the third film,
  // which gets no record.
  const MovieFeatures b{.movie_id = film(2)};
  film(3);  // no features yet
  auto empty = s.AllMovieFeatures(Ctx());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(s.UpsertMovieFeatures(Ctx(), a));
  ASSERT_TRUE(s.UpsertMovieFeatures(Ctx(), b));
  auto all = s.AllMovieFeatures(Ctx());
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (std::map<std::string, MovieFeatures>{{a.movie_id, a}, {b.movie_id, b}}));
}

TEST_P(ProfileStateTest, RecommendationSnapshots) {
  ProfileState s(&GetPool());
  Profiles profiles(&GetPool());
  const std::string ann = *profiles.CreateUser(Ctx(), "Ann");
  const std::string bob = *profiles.CreateUser(Ctx(), "Bob");
  // Keeps a failed call apart from a missing snapshot: the failure is reported here, while a
  // missing one just gives nullopt.
  auto read = [&](const std::string& user, std::string_view kind) {
    auto r = s.RecommendationSnapshot(Ctx(), user, kind);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(std::nullopt);
  };
  EXPECT_FALSE(read(ann, "home"));
  // An id that isn't a UUID must read as "no snapshot", not as an error.
  EXPECT_FALSE(read("not-a-profile", "home"));

  const base::Time first = base::FromUnix(1000);
  const base::Time second = base::FromUnix(2000);
  const std::string rows = R"([{"id":"because","items":["a","b"]}])";
  // The second save has the same profile and kind and must replace the first. The other two differ
  // in kind or in profile and must stay separate.
  ASSERT_TRUE(s.SaveRecommendationSnapshot(Ctx(), ann, "home", R"([])", first));
  ASSERT_TRUE(s.SaveRecommendationSnapshot(Ctx(), ann, "home", rows, second));
  ASSERT_TRUE(s.SaveRecommendationSnapshot(Ctx(), ann, "movies", "[1]", first));
  ASSERT_TRUE(s.SaveRecommendationSnapshot(Ctx(), bob, "home", "[2]", first));

  auto home = read(ann, "home");
  ASSERT_TRUE(home);
  // Compared as parsed JSON, so the check doesn't depend on the spacing the database gives back.
  EXPECT_EQ(nlohmann::json::parse(home->rows), nlohmann::json::parse(rows));
  EXPECT_EQ(home->built_at, second);
  EXPECT_EQ(read(ann, "movies").value_or(store::RecommendationSnapshot{}).rows, "[1]");
  EXPECT_EQ(read(bob, "home").value_or(store::RecommendationSnapshot{}).rows, "[2]");

  // An unknown profile cannot own rows.
  EXPECT_FALSE(s.SaveRecommendationSnapshot(Ctx(), "00000000-0000-4000-8000-000000000000", "home",
                                            "[]", first));

  // One call without a profile must clear the rows of both Ann and Bob.
  ASSERT_TRUE(s.ClearRecommendationSnapshots(Ctx()));
  EXPECT_FALSE(read(ann, "home"));
  EXPECT_FALSE(read(bob, "home"));
}

// GoogleTest runs TEST_P bodies just for fixtures that are instantiated with parameters.
KAVRIN_STORE_ENGINES(ProfileStateTest);

}  // namespace
}  // namespace kavrin::store
