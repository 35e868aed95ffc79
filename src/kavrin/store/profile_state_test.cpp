/*
 * Checks the state kept per profile: preferences, last channel, home layout, ratings and
 * continue-watching hides, plus the queue of movies that still need features. Rows are set up with
 * plain SQL through the pool, and the store is then called on the same pool. Many reads pass
 * value_or a fallback that differs from the expected value, so a failed call cannot look like the
 * right answer.
 */
#include "kavrin/store/profile_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kavrin/store/errors.h"
#include "kavrin/store/store.h"
#include "kavrin/store/testing.h"

namespace kavrin::store {
namespace {

class ProfileStateTest : public testing::EngineTest {
 protected:
  // Runs a statement that yields one text and returns it, which also suits an insert with a
  // returning clause. On an error the test is marked as failed but goes on with an empty string.
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::string v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }
};

TEST_P(ProfileStateTest, PreferenceWritesKeepTheOtherKeys) {
  Store s(&GetPool());
  const std::string browse = R"({"movies":{"sort":"title"}})";
  const std::string filters = R"([{"id":"f1","name":"Old"}])";
  // The profile starts with two keys that none of the calls below write, so the test can tell
  // whether they survive.
  const std::string u = Text(
      "insert into users (name, role, pin_hash, preferences) values ('Ann', 'member', 'pin', "
      "$1) returning id::text",
      {db::Json{R"({"browse":)" + browse + R"(,"saved_filters":)" + filters + "}"}});
  EXPECT_EQ(s.LastChannel(Ctx(), u).value_or("x"), "");
  // The fallback holds one section, so an error would not pass as an empty layout.
  EXPECT_TRUE(s.HomeLayout(Ctx(), u).value_or(std::vector<HomeSection>{{"x", true}}).empty());

  ASSERT_TRUE(s.SaveUserPreferences(Ctx(), u, {.up_next = UpNextPreference{true, 15}}));
  ASSERT_TRUE(s.SetLastChannel(Ctx(), u, "7.1"));
  ASSERT_TRUE(s.SaveHomeLayout(Ctx(), u, std::vector<HomeSection>{{"filter:f1", false}}));
  // Saving empty preferences has to clear up_next, yet leave the channel and the layout from the
  // two calls before.
  ASSERT_TRUE(s.SaveUserPreferences(Ctx(), u, {}));

  EXPECT_EQ(s.LastChannel(Ctx(), u).value_or(""), "7.1");
  EXPECT_EQ(s.HomeLayout(Ctx(), u).value_or(std::vector<HomeSection>{}),
            (std::vector<HomeSection>{{"filter:f1", false}}));
  auto prefs = s.UserPreferences(Ctx(), u);
  ASSERT_TRUE(prefs) << prefs.error().Message();
  EXPECT_FALSE(prefs->up_next);
  nlohmann::json stored;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(), "select preferences from users where id = $1", {u})
                  ->Scan({&stored}));
  // Both sides are parsed and dumped again, so spacing and key order in the stored text do not
  // matter.
  EXPECT_EQ(stored["browse"].dump(), nlohmann::json::parse(browse).dump());
  EXPECT_EQ(stored["saved_filters"].dump(), nlohmann::json::parse(filters).dump());
  // Indexing gives null for a missing key as well, so either a stored null or no key at all
  // passes.
  EXPECT_TRUE(stored["up_next"].is_null());

  ASSERT_TRUE(s.SaveHomeLayout(Ctx(), u, std::nullopt));
  EXPECT_TRUE(s.HomeLayout(Ctx(), u).value_or(std::vector<HomeSection>{{"x", true}}).empty());

  const std::string missing = "00000000-0000-4000-8000-000000000000";
  // Each of the three writers has to report an unknown profile instead of changing no row and
  // succeeding.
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
  Store s(&GetPool());
  const std::string u = *s.CreateUser(Ctx(), "Ann");
  const std::string m = Text(
      "insert into movies (tmdb_id, title, sort_title) values (5, 'M', 'm') returning id::text");
  // This movie and the next have tmdb_id 0 and -3; neither may show up in the feature queue below.
  Text(
      "insert into movies (tmdb_id, title, sort_title) values (0, 'Local', 'l') returning "
      "id::text");
  Text(
      "insert into movies (tmdb_id, title, sort_title) values (-3, 'Home', 'h') returning "
      "id::text");

  ASSERT_TRUE(s.SetRating(Ctx(), u, "movie", m, 1));
  ASSERT_TRUE(s.SetRating(Ctx(), u, "movie", m, 2));
  // A value outside the allowed ratings is refused and leaves the earlier 2 in place.
  EXPECT_FALSE(s.SetRating(Ctx(), u, "movie", m, 3));
  EXPECT_EQ(s.RatingFor(Ctx(), u, "movie", m).value_or(0), 2);
  EXPECT_EQ(s.Ratings(Ctx(), u).value_or(std::vector<Rating>{}).size(), 1u);
  ASSERT_TRUE(s.ClearRating(Ctx(), u, "movie", m));
  // A cleared rating reads as 0, not as an error; -9 would show a failed call.
  EXPECT_EQ(s.RatingFor(Ctx(), u, "movie", m).value_or(-9), 0);

  ASSERT_TRUE(s.HideFromContinue(Ctx(), u, "movie", m, base::FromUnix(100)));
  ASSERT_TRUE(s.HideFromContinue(Ctx(), u, "movie", m, base::FromUnix(200)));
  auto hides = s.ContinueHides(Ctx(), u);
  // The second hide moves the time of the first from 100 to 200 and adds no second entry.
  ASSERT_TRUE(hides && hides->size() == 1u);
  EXPECT_EQ(base::UnixSeconds((*hides)[0].hidden_at), 200);
  ASSERT_TRUE(s.UnhideFromContinue(Ctx(), u, "movie", m));
  EXPECT_TRUE(s.ContinueHides(Ctx(), u).value_or(std::vector<ContinueHide>{{}}).empty());

  auto need = s.MoviesNeedingFeatures(Ctx(), 10);
  ASSERT_TRUE(need) << need.error().Message();
  ASSERT_EQ(need->size(), 1u);
  EXPECT_EQ((*need)[0].id, m);
  EXPECT_EQ(s.CountMoviesNeedingFeatures(Ctx()).value_or(-1), 1);
  // Features with nothing in them still take the movie off the queue, so a movie without data is
  // not asked for again and again.
  ASSERT_TRUE(s.UpsertMovieFeatures(Ctx(), {.movie_id = m}));
  EXPECT_EQ(s.CountMoviesNeedingFeatures(Ctx()).value_or(-1), 0);
}

KAVRIN_STORE_ENGINES(ProfileStateTest);

}  // namespace
}  // namespace kavrin::store
