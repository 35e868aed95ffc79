// Next episode, next-up and the coming episodes over a small catalogue in the store: two seasons,
// specials and an episode with two editions.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "kavrin/data/store/testing.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/testing.h"
#include "kavrin/services/playback/wiring.h"

namespace kavrin::playback {
namespace {

// Prioritize is called from background tasks, hence the mutex. The test reads asked without it
// only after WaitPrioritizing has returned.
class RecordingJobs : public Prioritizer {
 public:
  base::Status Prioritize(const base::Context&, const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    asked.push_back(ids);
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::vector<std::string>> asked;
};

// Each test gets one show: two episodes in season 1, two in season 2 and one special in season 0.
// The episodes and files are read back through the store, so the tests see its ordering and its
// filtering, not the insertion order.
class UpcomingTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a skip or a fatal failure there has
    // to be checked before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    repos_ = std::make_unique<store::testing::Repos>(&GetPool());
    show_ = Scalar(
        "insert into shows (title, sort_title, source, agent) values ('Show', 'Show', 'tmdb', "
        "'tmdb') returning id::text");
    // Stored out of play order on purpose.
    sp_ = Episode(0, 1);
    e3_ = Episode(2, 1);
    e1_ = Episode(1, 1);
    e4_ = Episode(2, 2);
    e2_ = Episode(1, 2);
    f1_ = AddFile(e1_, 500);
    f2_ = AddFile(e2_, 500);
    // The Director's Cut is larger than the plain file, 900 against 400, so a choice by size alone
    // would fail the cases that expect f3_.
    f3dc_ = AddFile(e3_, 900, std::string("Director's Cut"));
    f3_ = AddFile(e3_, 400);
    f4_ = AddFile(e4_, 500);
    fsp_ = AddFile(sp_, 500);
    AddFile(e4_, 9000, {}, false);  // larger, but not probed yet
    auto episodes = repos_->titles.ShowEpisodes(Ctx(), show_);
    ASSERT_TRUE(episodes) << episodes.error().Message();
    episodes_ = *episodes;
    auto files = repos_->titles.ShowFiles(Ctx(), show_);
    ASSERT_TRUE(files) << files.error().Message();
    files_ = *files;
  }

  // Runs a statement that yields one value and returns it as text; null becomes an empty string. A
  // failure is recorded but does not stop the test.
  std::string Scalar(const std::string& sql, const db::Args& args = {}) {
    std::optional<std::string> v;
    auto st = GetPool().QueryRow(Ctx(), sql, args)->Scan({&v});
    EXPECT_TRUE(st) << sql << ": " << st.error().Message();
    return v.value_or("");
  }

  std::string Episode(int season, int number) {
    // The update changes nothing, but it makes returning yield the existing row on a conflict;
    // with "do nothing" no id would come back. The second episode of a season relies on this.
    std::string season_id = Scalar(
        "insert into seasons (show_id, season_number) values ($1, $2) on conflict (show_id, "
        "season_number) do update set name = seasons.name returning id::text",
        {show_, season});
    return Scalar(
        "insert into episodes (show_id, season_id, season_number, episode_number, title) values "
        "($1, $2, $3, $4, 'e') returning id::text",
        {show_, season_id, season, number});
  }

  std::string AddFile(const std::string& episode, int64_t size, db::Value edition = {},
                      bool probed = true) {
    // The counter keeps file keys and paths distinct: the first file is "L1:1" at "/m/1.mkv".
    int n = ++n_;
    std::string id = Scalar(
        "insert into media_files (file_key, library_id, library_name, path, kind, show_id, "
        "episode_id, size_bytes, edition) values ($1, 'L1', 'Lib', $2, 'episode', $3, $4, $5, "
        "$6) returning id::text",
        {"L1:" + std::to_string(n), "/m/" + std::to_string(n) + ".mkv", show_, episode, size,
         edition});
    // A minimal probe result is what sets an ordinary file apart from the 9000-byte one, which is
    // left without it.
    if (probed) {
      media::Info info;
      info.container = "matroska";
      info.duration_s = 60;
      EXPECT_TRUE(repos_->files.SetProbe(Ctx(), id, info));
    }
    return id;
  }

  // Returns a copy, so a test may alter it without touching files_. An unknown id fails the test
  // and gives an empty file.
  store::MediaFile FileOf(const std::string& id) {
    for (const auto& f : files_) {
      if (f.id == id) return f;
    }
    ADD_FAILURE() << "no file " << id;
    return {};
  }

  std::unique_ptr<store::testing::Repos> repos_;
  std::string show_, e1_, e2_, e3_, e4_, sp_;
  std::string f1_, f2_, f3dc_, f3_, f4_, fsp_;
  std::vector<store::Episode> episodes_;
  std::vector<store::MediaFile> files_;
  int n_ = 0;
};

// The plain edition has an empty key and the label "Standard"; the expected JSON carries the
// label.
const std::vector<store::EditionOption> kTwoEditions = {{"", "Standard", 4},
                                                        {"Director's Cut", "Director's Cut", 1}};

TEST_P(UpcomingTest, ResolveNext) {
  // Five episodes although there are seven files: the second edition and the unprobed file add no
  // episode.
  ASSERT_EQ(episodes_.size(), 5u);
  // Stored first and numbered season 0, so neither insertion order nor plain season order would
  // put it at the end.
  EXPECT_EQ(episodes_.back().id, sp_);  // specials last
  struct Case {
    std::string name;
    std::string current;
    std::vector<store::EditionOption> options;
    std::string file;  // "" for none
    std::string edition;
    bool fallback = false;
  };
  std::vector<Case> cases = {
      {"within a season", f1_, {}, f2_},
      {"across seasons, the plain file for a plain one", f2_, kTwoEditions, f3_, "Standard"},
      {"across seasons without options: the plain file, no edition keys", f2_, {}, f3_},
      {"the next file of the playing edition", f3dc_, kTwoEditions, f4_, "Standard", true},
      {"an unprobed larger file is passed over", f3_, {}, f4_},
      {"the regular seasons end in the specials", f4_, {}, fsp_},
      {"the specials end the list", fsp_, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveNext(episodes_, files_, c.options, FileOf(c.current));
    if (c.file.empty()) {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->file_id, c.file) << c.name;
    // Checked as JSON because absent keys matter: without options no edition is written, and the
    // default "" matches the case's empty edition.
    nlohmann::ordered_json j = *got;
    EXPECT_EQ(j.value("edition", ""), c.edition) << c.name;
    EXPECT_EQ(j.value("fallback", false), c.fallback) << c.name;
    EXPECT_FALSE(j.contains("resume_s")) << c.name;
  }

  // Playing the Director's Cut of the episode before offers the Director's Cut without fallback.
  store::MediaFile dc_of_e2 = FileOf(f2_);
  dc_of_e2.edition = "Director's Cut";
  auto got = ResolveNext(episodes_, files_, kTwoEditions, dc_of_e2);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->file_id, f3dc_);
  nlohmann::ordered_json j = *got;
  EXPECT_EQ(j["edition"], "Director's Cut");
  EXPECT_FALSE(j.contains("fallback"));
}

TEST_P(UpcomingTest, ResolveNextUp) {
  auto at = [](double position, bool completed = false) {
    store::WatchProgress p;
    p.position_s = position;
    p.completed = completed;
    return p;
  };
  // 60 s is the full length that AddFile gives each probed file.
  auto done = at(60, true);
  struct Case {
    std::string name;
    std::map<std::string, store::WatchProgress> progress;
    std::string wanted;
    std::string file;
    double resume_s = 0;
    bool fallback = false;
  };
  // Progress is keyed by episode, while the expected result is a file. The 4.9 and 5.0 cases pin
  // the threshold: 5.0 s counts as started and is also the resume point. In the fourth case e1_ at
  // 30 s wins although e4_, later in the order, is completed.
  std::vector<Case> cases = {
      {"nothing watched", {}, "", f1_},
      {"4.9 s is not started", {{e2_, at(4.9)}}, "", f1_},
      {"5.0 s is in progress", {{e2_, at(5.0)}}, "", f2_, 5.0},
      {"in progress before the last completed", {{e1_, at(30)}, {e4_, done}}, "", f1_, 30},
      {"after the last completed, across seasons", {{e1_, done}, {e2_, done}}, "", f3_},
      {"the wanted edition", {{e1_, done}, {e2_, done}}, "Director's Cut", f3dc_},
      {"a missing edition falls back", {{e3_, done}}, "Director's Cut", f4_, 0, true},
      {"specials after the regular seasons", {{e4_, done}}, "", fsp_},
      {"wraps around after the specials", {{e1_, done}, {sp_, done}}, "", f2_},
      {"all completed: the first",
       {{e1_, done}, {e2_, done}, {e3_, done}, {e4_, done}, {sp_, done}},
       "",
       f1_},
  };
  for (const auto& c : cases) {
    auto got = ResolveNextUp(episodes_, files_, c.progress, c.wanted, kTwoEditions);
    // Even a fully watched show must give a file, so an empty result is a failure in every case.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->file_id, c.file) << c.name;
    EXPECT_EQ(got->resume_s, c.resume_s) << c.name;
    EXPECT_EQ(got->fallback, c.fallback) << c.name;
  }
}

TEST_P(UpcomingTest, Upcoming) {
  struct Case {
    std::string name;
    std::string from;
    int count;
    std::vector<std::string> want;
  };
  // The playing file itself is not in the result. From f3dc_ three are asked for but only f4_ and
  // fsp_ remain, so the list is shorter than the count and not padded.
  std::vector<Case> cases = {
      {"three ahead, across seasons", f1_, 3, {f2_, f3_, f4_}},
      {"the playing edition is kept", f2_, 2, {f3_, f4_}},
      {"from the Director's Cut", f3dc_, 3, {f4_, fsp_}},
      {"second to last", f4_, 3, {fsp_}},
      {"the last", fsp_, 3, {}},
      {"none asked", f1_, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Upcoming(episodes_, files_, c.count, FileOf(c.from)), c.want) << c.name;
  }
}

TEST_P(UpcomingTest, PrioritizeWarmsAndHurriesTheComingEpisodes) {
  auto catalogue = StoreCatalogue({.files = repos_->files,
                                   .titles = repos_->titles,
                                   .progress = repos_->progress,
                                   .play_sessions = repos_->play_sessions,
                                   .profile_state = repos_->profile_state,
                                   .derived = repos_->derived});
  // The catalogue, jobs, mu and warmed are declared before the service, so they are destroyed
  // after it and its tasks cannot outlast what they use.
  RecordingJobs jobs;
  std::mutex mu;
  std::vector<std::vector<std::string>> warmed;
  Service s(Options{.catalogue = catalogue.get(),
                    .workers = std::make_shared<testing::FakeWorkers>(),
                    .settings = [] { return settings::Settings{}; },
                    .jobs = &jobs,
                    .warm_sheets =
                        [&](const std::vector<std::string>& ids) {
                          std::lock_guard lock(mu);
                          warmed.push_back(ids);
                        }});
  EXPECT_EQ(s.Upcoming(Ctx(), 3, FileOf(f1_)), (std::vector<std::string>{f2_, f3_, f4_}));

  // Expects four ids: f2_ itself and the three that follow, ending with the special.
  s.Prioritize(FileOf(f2_));
  store::MediaFile film;
  // The film has no row in the store and needs none: it is not an episode, so only its own id is
  // passed on.
  film.id = "film";
  film.kind = "movie";
  s.Prioritize(film);
  // Without this wait the tasks could still be writing to the lists that are sorted and compared
  // below.
  s.WaitPrioritizing();
  std::vector<std::vector<std::string>> want = {{f2_, f3_, f4_, fsp_}, {"film"}};
  // The two tasks may finish in either order, so the outer lists are sorted. The ids inside each
  // list are left alone, which keeps their order, playing file first, under test.
  std::sort(jobs.asked.begin(), jobs.asked.end());
  std::sort(warmed.begin(), warmed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(jobs.asked, want);
  EXPECT_EQ(warmed, want);
}

KAVRIN_STORE_ENGINES(UpcomingTest);

}  // namespace
}  // namespace kavrin::playback
