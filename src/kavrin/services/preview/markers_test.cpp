// Intro and credits markers stored through the catalogue, on both engines.
#include "kavrin/services/preview/markers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::preview {
namespace {

using namespace std::chrono_literals;

// Builds one show with a season of three episodes, two of them with probed files, and one film
// file, so each test starts from the same small catalogue. The markers work on the same database
// that the tests query directly.
class PreviewMarkersTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function by itself, and the
    // pool must not be used after one.
    if (IsSkipped() || HasFatalFailure()) return;
    repos_ = std::make_unique<store::testing::Repos>(&GetPool());
    settings_ = std::make_unique<settings::Service>(&repos_->settings, settings::Defaults(6h));
    ASSERT_TRUE(settings_->Load(Ctx()));
    // Markers keeps the plain settings pointer, so settings_ has to live longer. Members are
    // destroyed in reverse order of declaration, which is why markers_ is declared after
    // settings_.
    markers_ =
        std::make_unique<Markers>(repos_->derived, store::FarmTasks(&GetPool()), settings_.get());
    show_ = Scalar(
        "insert into shows (title, sort_title, source, agent) values ('Show', 'Show', 'tmdb', "
        "'tmdb') returning id::text");
    season_ = Scalar(
        "insert into seasons (show_id, season_number) values ($1, 1) returning id::text", {show_});
    for (int n = 1; n <= 3; ++n) {
      std::string e = Scalar(
          "insert into episodes (show_id, season_id, season_number, episode_number, title) "
          "values ($1, $2, 1, $3, 'e') returning id::text",
          {show_, season_, n});
      // The third episode has no probed file yet: the season counts two files.
      files_.push_back(AddFile("episode", show_, e, n < 3));
    }
    // Empty values for show and episode leave both columns unset, as a film has neither.
    film_ = AddFile("movie", {}, {}, true);
  }

  // The optional lets a null column read as "" instead of failing the scan.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("");
  }
  // Starts at -1 so that a failed query cannot look like a real count of 0.
  int64_t Count(const std::string& sql, const db::Args& args = {}) {
    int64_t v = -1;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v;
  }

  std::string AddFile(const std::string& kind, db::Value show, db::Value episode, bool probed) {
    // The counter gives each file its own key and path: the first becomes "L1:1" with "/m/1.mkv".
    int n = ++n_;
    std::string id = Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, show_id, "
        "episode_id, size_bytes) values ($1, 'L1', 'Lib', $2, $3, $4, $5, 100) returning id::text",
        {"L1:" + std::to_string(n), "/m/" + std::to_string(n) + ".mkv", kind, show, episode});
    // An unprobed file still has its media_files row. Tests use this to show that the season's
    // file count leaves it out.
    if (probed) {
      media::Info info;
      info.duration_s = 60;
      EXPECT_TRUE(repos_->files.SetProbe(Ctx(), id, info));
    }
    return id;
  }

  // The table name is joined into the SQL because a query parameter can only stand for a value.
  // Callers pass literals.
  int64_t Rows(const std::string& table) { return Count("select count(*) from " + table); }

  std::unique_ptr<store::testing::Repos> repos_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<Markers> markers_;
  std::string show_, season_, film_;
  std::vector<std::string> files_;
  int n_ = 0;
};

// Each case breaks one rule, and the tables are checked once after all of them, so a write by any
// case would show.
TEST_P(PreviewMarkersTest, RefusedSeasonResultsStoreNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string f = files_[0];
  struct Case {
    std::string name;
    std::string mode;
    std::vector<IntroResult> results;
  };
  // The first case pairs a valid intro with a wrong kind: the valid one must not be stored either.
  std::vector<Case> cases = {
      {"credits under intros", "intros", {{"", f, 1, 30, 0.9}, {"credits", f, 50, 60, 0.9}}},
      {"an empty kind under credits", "credits", {{"", f, 50, 60, 0.9}}},
      {"an intro under credits", "credits", {{"intro", f, 1, 30, 0.9}}},
      {"an unknown mode", "chapters", {{"", f, 1, 30, 0.9}}},
      {"an empty span", "intros", {{"", f, 0, 0, 0.9}}},
      {"a negative start", "intros", {{"", f, -1, 30, 0.9}}},
      {"an end before the start", "intros", {{"", f, 30, 10, 0.9}}},
      {"no file", "intros", {{"", "", 1, 30, 0.9}}},
      {"not a number", "intros", {{"", f, nan, 30, 0.9}}},
      {"an endless span", "intros", {{"", f, 1, std::numeric_limits<double>::infinity(), 0.9}}},
  };
  for (const auto& c : cases) {
    auto got = markers_->StoreSeason(Ctx(), season_, c.mode, c.results);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidIntroResults)) << c.name;
    // The sentinel's plain text is expected, with no detail about which result was at fault.
    EXPECT_EQ(got.error().Message(), "invalid intro results") << c.name;
  }
  EXPECT_EQ(Rows("intros"), 0);
  EXPECT_EQ(Rows("credits"), 0);
  // The run table stays empty too, since a refused call returns before the run is finished.
  EXPECT_EQ(Rows("intro_runs"), 0);
}

TEST_P(PreviewMarkersTest, SeasonIntrosAndCredits) {
  // No results still finish the run with the season's file count.
  auto got = markers_->StoreSeason(Ctx(), season_, "intros", {});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 2);
  EXPECT_EQ(Scalar("select status from intro_runs where season_id = $1", {season_}), "ready");
  EXPECT_EQ(Count("select files from intro_runs where season_id = $1", {season_}), 2);

  // A failed run is made ready again, its error and priority cleared.
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "update intro_runs set status = 'failed', error = 'x', priority = 5 "
                             "where season_id = $1",
                             {season_}));
  // 0 to 0.5 is a valid span, as a start of zero is allowed. The empty kind and "intro" are both
  // taken as intros.
  got = markers_->StoreSeason(Ctx(), season_, "intros",
                              {{"", files_[0], 0, 0.5, 0.8}, {"intro", files_[1], 2, 40, 0.7}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Count("select count(*) from intro_runs where season_id = $1 and status = 'ready' and "
                  "error is null and priority = 0",
                  {season_}),
            1);
  auto intro = markers_->Intro(Ctx(), files_[0]);
  ASSERT_TRUE(intro);
  EXPECT_EQ(intro->end_s, 0.5);
  EXPECT_EQ(markers_->Intro(Ctx(), files_[1])->start_s, 2);
  // The third file had no result in the batch, so its lookup gives nothing.
  EXPECT_FALSE(markers_->Intro(Ctx(), files_[2]));

  // Credits of the season: a manual span stays, a detected one is stored.
  ASSERT_TRUE(repos_->derived.SetManualMarker(Ctx(), "credits", files_[0], 100, 110));
  // Set to "building" by hand so that a credits call that wrongly finished the run would show as
  // "ready" below.
  ASSERT_TRUE(GetPool().Exec(
      Ctx(), "update intro_runs set status = 'building' where season_id = $1", {season_}));
  got = markers_->StoreSeason(
      Ctx(), season_, "credits",
      {{"credits", files_[0], 50, 58, 0.9}, {"credits", files_[1], 51, 59, 0.9}});
  ASSERT_TRUE(got) << got.error().Message();
  // Start 100 is the manual span; the detected 50 for the same file did not replace it.
  EXPECT_EQ(markers_->Credits(Ctx(), files_[0])->start_s, 100);
  EXPECT_EQ(markers_->Credits(Ctx(), files_[1])->start_s, 51);
  // Credits leave the intro run alone.
  EXPECT_EQ(Scalar("select status from intro_runs where season_id = $1", {season_}), "building");
}

TEST_P(PreviewMarkersTest, MovieCredits) {
  // The result carries the kind "intro" and another file on purpose: for a film both are ignored
  // and the span is stored as the credits of film_.
  ASSERT_TRUE(
      markers_->StoreMovieCredits(Ctx(), film_, IntroResult{"intro", "other", 80, 90, 0.6}));
  auto c = markers_->Credits(Ctx(), film_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->file_id, film_);  // the argument's file, not the result's
  EXPECT_EQ(c->start_s, 80);

  auto bad = markers_->StoreMovieCredits(Ctx(), film_, IntroResult{"credits", film_, 90, 80, 1});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidIntroResults));
  // The refused span 90 to 80 leaves the earlier one in place, still starting at 80.
  EXPECT_EQ(markers_->Credits(Ctx(), film_)->start_s, 80);

  ASSERT_TRUE(markers_->StoreMovieCredits(Ctx(), film_, std::nullopt));
  EXPECT_FALSE(markers_->Credits(Ctx(), film_));

  // A manual span survives both a detection and a clearing.
  ASSERT_TRUE(repos_->derived.SetManualMarker(Ctx(), "credits", film_, 70, 75));
  // Both calls succeed although neither changes the manual span, so keeping it is not reported as
  // an error.
  ASSERT_TRUE(markers_->StoreMovieCredits(Ctx(), film_, IntroResult{"credits", film_, 10, 20, 1}));
  ASSERT_TRUE(markers_->StoreMovieCredits(Ctx(), film_, std::nullopt));
  c = markers_->Credits(Ctx(), film_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->start_s, 70);
  EXPECT_EQ(c->end_s, 75);
}

TEST_P(PreviewMarkersTest, IntroStatusMatchesTheTables) {
  // Only one of the season's files gets an intro, which is why the episode count below is 1 and
  // not 2.
  ASSERT_TRUE(markers_->StoreSeason(Ctx(), season_, "intros", {{"", files_[0], 1, 30, 0.9}}));
  // A second season with one episode file does not count.
  std::string lone = Scalar(
      "insert into seasons (show_id, season_number) values ($1, 2) returning id::text", {show_});
  std::string e = Scalar(
      "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
      "($1, $2, 2, 1, 'e') returning id::text",
      {show_, lone});
  AddFile("episode", show_, e, true);
  // The failed run belongs to the season that does not count, so ready and failed add up to 2
  // while seasons stays 1.
  ASSERT_TRUE(store::FarmTasks(&GetPool()).FailIntroSeason(Ctx(), lone, "no match"));

  auto s = markers_->IntroStatus(Ctx());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->seasons, 1);
  // The counts are compared with the tables first and with fixed numbers after, so an error shared
  // by both queries would still show.
  EXPECT_EQ(s->ready, Count("select count(*) from intro_runs where status = 'ready'"));
  EXPECT_EQ(s->failed, Count("select count(*) from intro_runs where status = 'failed'"));
  EXPECT_EQ(s->building, 0);
  EXPECT_EQ(s->episodes, Rows("intros"));
  EXPECT_EQ(s->ready, 1);
  EXPECT_EQ(s->failed, 1);
  EXPECT_EQ(s->episodes, 1);
  nlohmann::json j = *s;
  // nlohmann::json keeps object keys in sorted order, so the dump does not follow the order of the
  // struct's fields.
  EXPECT_EQ(j.dump(),
            R"({"building":0,"enabled":true,"episodes":1,"failed":1,"ready":1,"seasons":1})");

  // The same markers_ object must see the change, because it reads the current settings on each
  // status call and keeps no copy.
  settings::Settings off = settings_->Current();
  off.intros.detect = false;
  ASSERT_TRUE(settings_->Update(Ctx(), off));
  EXPECT_FALSE(markers_->IntroStatus(Ctx())->enabled);
}

TEST(IntroResult, JSON) {
  // The assignment converts through from_json. The input has no "kind", which must read as an
  // empty string.
  IntroResult r =
      nlohmann::json::parse(R"({"file_id":"f","start_s":1.5,"end_s":9,"confidence":0.5})");
  EXPECT_EQ(r.kind, "");
  EXPECT_EQ(r.end_s, 9);
  // An empty kind is left out again when written, and the integer 9 comes back as 9.0 because
  // end_s is a double.
  EXPECT_EQ(nlohmann::json(r).dump(),
            R"({"confidence":0.5,"end_s":9.0,"file_id":"f","start_s":1.5})");
}

// The plain TEST above needs no database and runs once; the TEST_P cases run for the parameters
// given by this macro.
KAVRIN_STORE_ENGINES(PreviewMarkersTest);

}  // namespace
}  // namespace kavrin::preview
