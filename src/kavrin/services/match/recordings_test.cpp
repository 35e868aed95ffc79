/*
 * Feeds recording file names through the match service and checks the shows, seasons and episodes
 * that end up in the store. The fixture puts a fake series source and the Berlin time zone into
 * the service, tests insert guide rows straight into the database, and Recording creates a file
 * and matches it. The cases run from a full guide match, through a guide that knows only the
 * series or fails, to names alone. Rows must be inserted before the file is matched, since the
 * guide is read during the match.
 */
#include <date/tz.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "base/log.h"
#include "kavrin/services/match/agentless_testing.h"

namespace kavrin::match::agentless {
namespace {

// The listings service's series records, or a failure for every request.
class FakeGuide : public GuideSource {
 public:
  // The id is noted before the failure check, so `asked` counts failed requests too.
  base::Result<GuideSeries> Series(const base::Context&, std::string_view id) override {
    std::lock_guard l(mu);
    asked.emplace_back(id);
    if (fail) return base::Error("listings: 503 Service Unavailable");
    auto it = series.find(std::string(id));
    if (it == series.end()) return base::Error("listings: unknown series");
    return it->second;
  }

  // Held only inside Series; the tests set and read the fields directly while no match is running.
  std::mutex mu;
  std::map<std::string, GuideSeries> series;
  std::vector<std::string> asked;
  bool fail = false;
};

// 2024-01-05 00:00 UTC.
constexpr int64_t kJan5 = 1704412800;

class RecordingTest : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would run on a fixture that is not ready.
    if (IsSkipped() || HasFatalFailure()) return;
    guide_.series["SH1"] = GuideSeries{.title = "News at Six",
                                       .description = "The evening news.",
                                       .image = "guide/series.jpg",
                                       .backdrop = "guide/backdrop.jpg"};
    // Berlin is one hour ahead of UTC in January, so a name that says 18 00 00 is looked up at
    // 17:00 UTC, which is 17 * 3600 in Program's terms.
    service_->SetGuide(&guide_, [] { return date::locate_zone("Europe/Berlin"); });
    lib_ = Library("TV", "shows");
  }

  // A guide row starting at the given seconds after 2024-01-05 00:00 UTC.
  void Program(int64_t start, int64_t length, const std::string& title,
               std::optional<std::string> series, std::optional<std::string> episode_title,
               std::optional<std::string> description, const std::string& channel = "1") {
    // The image column is left out, so any poster or backdrop has to come from the series record.
    auto r = GetPool().Exec(
        Ctx(),
        "insert into tv_programs (channel, start_at, end_at, title, episode_title, description, "
        "series_id) values ($1, $2, $3, $4, $5, $6, $7)",
        {channel, base::FromUnix(kJan5 + start), base::FromUnix(kJan5 + start + length), title,
         episode_title, description, series});
    // A failed ASSERT leaves only this helper; the test that called it goes on without the row.
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Creates the file under "TV/News at Six/" and matches it. The probe is stored first because the
  // matcher takes the runtime from it; without a duration no probe is set.
  Service::Outcome Recording(const std::string& name, std::optional<double> duration = {}) {
    std::string id = File(lib_, "shows", "TV/News at Six/" + name);
    if (duration) {
      media::Info info;
      info.duration_s = *duration;
      EXPECT_TRUE(store_->files.SetProbe(Ctx(), id, info));
    }
    return Match(id);
  }

  FakeGuide guide_;
  std::string lib_;
};

// The showing starts five minutes after the time in the name, inside the 20-minute window, so it
// supplies the episode's details while the series record describes the show.
TEST_P(RecordingTest, MatchedToTheTimedProgramme) {
  // 18:05 in Berlin is 17:05 UTC; the length is 30 min 30 s.
  Program(17 * 3600 + 5 * 60, 30 * 60 + 30, "News at SIX!", "SH1", "Headlines", "Tonight's news.");
  // An older showing of the same title that the timed one beats.
  Program(-24 * 3600, 1800, "NEWS AT SIX!", "SH1", "Yesterday", "Old news.");

  auto out = Recording("News at Six 2024-01-05 18 00 00.ts");
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.note, "recording matched to the guide");
  store::Show show = ShowOf(out);
  EXPECT_EQ(show.source, "guide");
  EXPECT_EQ(show.source_key, "recording:newsatsix");
  EXPECT_EQ(show.title, "News at SIX!");  // the guide's spelling
  // The series record's text wins over the programme's "Tonight's news.", which goes to the
  // episode instead.
  EXPECT_EQ(show.overview, "The evening news.");
  EXPECT_EQ(show.art_backdrop, "guide/backdrop.jpg");
  EXPECT_EQ(guide_.asked, std::vector<std::string>{"SH1"});
  store::Episode e = EpisodeOf(out);
  EXPECT_EQ(e.title, "Headlines");
  EXPECT_EQ(e.overview, "Tonight's news.");
  EXPECT_EQ(e.runtime_min, 31);  // the guide's 30.5 minutes, rounded half up
  EXPECT_EQ(e.season_number, 2024);
  // 1 * 100 + 5 = 105 for the day, then 00 for its first recording.
  EXPECT_EQ(e.episode_number, 10500);
  EXPECT_EQ(e.air_date, "2024-01-05");

  // The file's own duration beats the guide's length.
  auto timed = Recording("News at Six 2024-01-05 18 00 00 - again.ts", 1499);
  ASSERT_EQ(timed.result.status, "matched") << timed.result.note;
  // 1499 / 60 + 0.5 = 25.48, cut to 25.
  EXPECT_EQ(EpisodeOf(timed).runtime_min, 25);
  // A different path on the same day is a second episode and takes the next number.
  EXPECT_EQ(EpisodeOf(timed).episode_number, 10501);
}

TEST_P(RecordingTest, ProgrammeTooFarAwayOnlyNamesTheSeries) {
  // 21 minutes after 18:00 in Berlin: outside the window.
  Program(17 * 3600 + 21 * 60, 1800, "News at Six", std::nullopt, "Late", "Late news.", "2");
  // Two days early, so no match for the time, but it carries the series id that the nearer row
  // lacks.
  Program(-48 * 3600, 1800, "News at Six", "SH1", "Old", "Old news.", "3");
  auto out = Recording("News at Six 2024-01-05 18 00 00.ts");
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.note, "recording of a show in the guide");
  // The showing with a series id names and describes the series.
  EXPECT_EQ(guide_.asked, std::vector<std::string>{"SH1"});
  EXPECT_EQ(ShowOf(out).overview, "The evening news.");
  store::Episode e = EpisodeOf(out);
  // No showing matched the time and the name holds no episode title, so the date stands in.
  EXPECT_EQ(e.title, "Friday, January 5, 2024");
  // "Old news." belongs to another showing and must not describe this recording.
  EXPECT_EQ(e.overview, std::nullopt);
  EXPECT_EQ(e.runtime_min, std::nullopt);
}

// The cases run in order and share a day, so the first takes 10500 and the second 10501. The first
// also repeats the show's title as its episode title, which the date replaces.
TEST_P(RecordingTest, WithoutGuideRowsNamedFromTheFile) {
  struct Case {
    std::string name;
    int episode;
    std::string title;
  };
  const Case cases[] = {
      {"News at Six - 2024-01-05 18 00 00 - News at Six.ts", 10500, "Friday, January 5, 2024"},
      {"News at Six - 2024-01-05 21 00 00 - Late edition.ts", 10501, "Late edition"},
  };
  std::optional<std::string> show_id;
  for (const Case& c : cases) {
    auto out = Recording(c.name, 600);
    ASSERT_EQ(out.result.status, "matched") << c.name << ": " << out.result.note;
    EXPECT_EQ(out.result.note, "recording named from the file") << c.name;
    store::Show show = ShowOf(out);
    EXPECT_EQ(show.source, "guide");
    EXPECT_EQ(show.source_key, "recording:newsatsix");
    EXPECT_EQ(show.title, "News at Six");
    if (show_id) {
      // Both files must land on one show, since their titles give the same key.
      EXPECT_EQ(out.result.show_id, show_id);
    }
    show_id = out.result.show_id;
    store::Episode e = EpisodeOf(out);
    EXPECT_EQ(e.season_number, 2024) << c.name;
    EXPECT_EQ(SeasonName(e), "2024") << c.name;
    EXPECT_EQ(e.episode_number, c.episode) << c.name;
    EXPECT_EQ(e.title, c.title) << c.name;
    EXPECT_EQ(e.runtime_min, 10) << c.name;
    EXPECT_EQ(e.source_key, "recording:TV/News at Six/" + c.name) << c.name;
  }
  // Matching the first again keeps its number.
  auto again = Recording(cases[0].name);
  // The path is the episode's key, so the existing episode is found instead of a third number
  // being given out.
  EXPECT_EQ(EpisodeOf(again).episode_number, 10500);
}

// The timed row has a series id, so the series request is made and fails; the match must still
// succeed with what the row itself holds.
TEST_P(RecordingTest, GuideSeriesFailureIsLoggedAndMatchingGoesOn) {
  guide_.fail = true;
  Program(17 * 3600, 1800, "News at Six", "SH1", std::nullopt, "Tonight's news.");
  std::string lines;
  std::mutex mu;
  base::log::SetSink([&](std::string_view line) {
    std::lock_guard l(mu);
    lines += line;
  });
  auto out = Recording("News at Six 2024-01-05 18 00 00.ts");
  // The sink refers to locals of this test, so it is removed before the first ASSERT, which could
  // otherwise return and leave it dangling.
  base::log::SetSink({});
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.note, "recording matched to the guide");
  EXPECT_NE(lines.find("guide series lookup failed"), std::string::npos) << lines;
  // Without the series record, the programme's own description stays on the show.
  EXPECT_EQ(ShowOf(out).overview, "Tonight's news.");
}

// Names without a date keep their season and episode numbers. Season 0 is called "Specials", and
// an episode without a title is called by its number.
TEST_P(RecordingTest, UndatedEpisodes) {
  struct Case {
    std::string path;
    int season, episode;
    std::string season_name, title;
  };
  const Case cases[] = {
      {"TV/Unknown Show/Season 1/Unknown Show S01E03.mkv", 1, 3, "Season 1", "Episode 3"},
      {"TV/Unknown Show/Specials/Unknown Show S00E02 - Behind the scenes.mkv", 0, 2, "Specials",
       "Behind the scenes"},
  };
  std::optional<std::string> show_id;
  for (const Case& c : cases) {
    auto out = Match(File(lib_, "shows", c.path));
    ASSERT_EQ(out.result.status, "matched") << c.path << ": " << out.result.note;
    EXPECT_EQ(out.result.note, "recording named from the file");
    store::Episode e = EpisodeOf(out);
    EXPECT_EQ(e.season_number, c.season) << c.path;
    EXPECT_EQ(e.episode_number, c.episode) << c.path;
    EXPECT_EQ(SeasonName(e), c.season_name) << c.path;
    EXPECT_EQ(e.title, c.title) << c.path;
    // Both cases are the same series, so whichever ran last gives the show used below.
    show_id = out.result.show_id;
  }
  // An episode the catalogue already has from elsewhere: the file joins it.
  ASSERT_TRUE(show_id);
  store::LocalMetadata local(&GetPool());
  auto season = local.UpsertLocalSeason(Ctx(), *show_id, 1, "Season 1");
  ASSERT_TRUE(season);
  // The key "local:x" differs from the one a recording would get, which makes this an episode held
  // by another source.
  auto held = local.UpsertLocalEpisode(Ctx(), store::Episode{.show_id = *show_id,
                                                             .season_id = *season,
                                                             .season_number = 1,
                                                             .episode_number = 4,
                                                             .title = "Named elsewhere",
                                                             .source_key = "local:x"});
  ASSERT_TRUE(held) << held.error().Message();
  auto out = Match(File(lib_, "shows", "TV/Unknown Show/Season 1/Unknown Show S01E04.mkv"));
  ASSERT_EQ(out.result.status, "matched") << out.result.note;
  EXPECT_EQ(out.result.episode_id, *held);
  // Joining leaves the title alone; otherwise it would now read "Episode 4".
  EXPECT_EQ(EpisodeOf(out).title, "Named elsewhere");
}

// Parameterised tests run only once instantiated; this runs the suite on the store engines.
KAVRIN_STORE_ENGINES(RecordingTest);

}  // namespace
}  // namespace kavrin::match::agentless
