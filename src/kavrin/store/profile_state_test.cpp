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
  std::string Text(const std::string& sql, const db::Args& args = {}) {
    std::string v;
    auto st = pool().QueryRow(ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }
};

TEST_P(ProfileStateTest, PreferenceWritesKeepTheOtherKeys) {
  Store s(&pool());
  const std::string browse = R"({"movies":{"sort":"title"}})";
  const std::string filters = R"([{"id":"f1","name":"Old"}])";
  const std::string u = Text(
      "insert into users (name, role, pin_hash, preferences) values ('Ann', 'member', 'pin', "
      "$1) returning id::text",
      {db::Json{R"({"browse":)" + browse + R"(,"saved_filters":)" + filters + "}"}});
  EXPECT_EQ(s.LastChannel(ctx(), u).value_or("x"), "");
  EXPECT_TRUE(s.HomeLayout(ctx(), u).value_or(std::vector<HomeSection>{{"x", true}}).empty());

  ASSERT_TRUE(s.SaveUserPreferences(ctx(), u, {.UpNext = UpNextPreference{true, 15}}));
  ASSERT_TRUE(s.SetLastChannel(ctx(), u, "7.1"));
  ASSERT_TRUE(s.SaveHomeLayout(ctx(), u, std::vector<HomeSection>{{"filter:f1", false}}));
  ASSERT_TRUE(s.SaveUserPreferences(ctx(), u, {}));

  EXPECT_EQ(s.LastChannel(ctx(), u).value_or(""), "7.1");
  EXPECT_EQ(s.HomeLayout(ctx(), u).value_or(std::vector<HomeSection>{}),
            (std::vector<HomeSection>{{"filter:f1", false}}));
  auto prefs = s.UserPreferences(ctx(), u);
  ASSERT_TRUE(prefs) << prefs.error().Message();
  EXPECT_FALSE(prefs->UpNext);
  nlohmann::json stored;
  ASSERT_TRUE(
      pool().QueryRow(ctx(), "select preferences from users where id = $1", {u})->Scan({&stored}));
  EXPECT_EQ(stored["browse"].dump(), nlohmann::json::parse(browse).dump());
  EXPECT_EQ(stored["saved_filters"].dump(), nlohmann::json::parse(filters).dump());
  EXPECT_TRUE(stored["up_next"].is_null());

  ASSERT_TRUE(s.SaveHomeLayout(ctx(), u, std::nullopt));
  EXPECT_TRUE(s.HomeLayout(ctx(), u).value_or(std::vector<HomeSection>{{"x", true}}).empty());

  const std::string missing = "00000000-0000-4000-8000-000000000000";
  for (auto st : {s.SetLastChannel(ctx(), missing, "1"), s.SaveHomeLayout(ctx(), missing, {}),
                  s.SaveUserPreferences(ctx(), missing, {})}) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrNotFound)) << st.error().Message();
  }
  auto none = s.LastChannel(ctx(), missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));
}

TEST_P(ProfileStateTest, RatingsHidesAndFeatureQueue) {
  Store s(&pool());
  const std::string u = *s.CreateUser(ctx(), "Ann");
  const std::string m = Text(
      "insert into movies (tmdb_id, title, sort_title) values (5, 'M', 'm') returning id::text");
  Text(
      "insert into movies (tmdb_id, title, sort_title) values (0, 'Local', 'l') returning "
      "id::text");
  Text(
      "insert into movies (tmdb_id, title, sort_title) values (-3, 'Home', 'h') returning "
      "id::text");

  ASSERT_TRUE(s.SetRating(ctx(), u, "movie", m, 1));
  ASSERT_TRUE(s.SetRating(ctx(), u, "movie", m, 2));
  EXPECT_FALSE(s.SetRating(ctx(), u, "movie", m, 3));
  EXPECT_EQ(s.RatingFor(ctx(), u, "movie", m).value_or(0), 2);
  EXPECT_EQ(s.Ratings(ctx(), u).value_or(std::vector<Rating>{}).size(), 1u);
  ASSERT_TRUE(s.ClearRating(ctx(), u, "movie", m));
  EXPECT_EQ(s.RatingFor(ctx(), u, "movie", m).value_or(-9), 0);

  ASSERT_TRUE(s.HideFromContinue(ctx(), u, "movie", m, base::FromUnix(100)));
  ASSERT_TRUE(s.HideFromContinue(ctx(), u, "movie", m, base::FromUnix(200)));
  auto hides = s.ContinueHides(ctx(), u);
  ASSERT_TRUE(hides && hides->size() == 1u);
  EXPECT_EQ(base::UnixSeconds((*hides)[0].HiddenAt), 200);
  ASSERT_TRUE(s.UnhideFromContinue(ctx(), u, "movie", m));
  EXPECT_TRUE(s.ContinueHides(ctx(), u).value_or(std::vector<ContinueHide>{{}}).empty());

  auto need = s.MoviesNeedingFeatures(ctx(), 10);
  ASSERT_TRUE(need) << need.error().Message();
  ASSERT_EQ(need->size(), 1u);
  EXPECT_EQ((*need)[0].ID, m);
  EXPECT_EQ(s.CountMoviesNeedingFeatures(ctx()).value_or(-1), 1);
  ASSERT_TRUE(s.UpsertMovieFeatures(ctx(), {.MovieID = m}));
  EXPECT_EQ(s.CountMoviesNeedingFeatures(ctx()).value_or(-1), 0);
}

KAVRIN_STORE_ENGINES(ProfileStateTest);

}  // namespace
}  // namespace kavrin::store
