/*
 * Checks the guide's synchroniser against a store and a fake listings service, then the version
 * number, the conversion of stations and the categories on plain values. The fixture saves
 * complete guide settings, and each synchroniser it makes runs on a fixed clock, in UTC and with
 * waits of a millisecond, so block times and texts come out the same on every run. Tests steer the
 * fake's answers, call Sync or Due, and read the outcome back from the job state and the stored
 * programmes.
 */
#include "kavrin/services/guide/guide.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "kavrin/data/listings/testing.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/settings.h"
#include "kavrin/data/store/testing.h"

namespace kavrin::guide {
namespace {

using namespace std::chrono_literals;
using listings::testing::FakeListings;

// Lies 37 minutes past the hour, so that rounding down shows: the first block must start 2220
// seconds earlier, at 1704463200.
const base::Time kNow = base::FromUnix(1'704'465'420);  // Fri 2024-01-05 14:37 UTC

// Holds the store, settings and client that a synchroniser borrows by plain pointer. One made by
// NewSync must therefore not outlive the test that made it.
class GuideSyncTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or a fatal failure in the base's SetUp leaves only that function, so it has to be
    // looked for here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    settings_store_ = std::make_unique<store::Settings>(&GetPool());
    settings_ = std::make_unique<settings::Service>(settings_store_.get(),
                                                    settings::Defaults(std::chrono::hours(6)));
    client_ = std::make_unique<listings::Client>(
        listings::Addresses{.listings = fake_.Url(), .images = "https://img.test"});
    // One day of guide makes four blocks of six hours, the number the request counts below rest
    // on.
    SetGuide([](settings::Guide& g) {
      g.postal_code = FakeListings::kPostalCode;
      g.lineup_id = FakeListings::kLineupID;
      g.headend_id = FakeListings::kHeadendID;
      g.lineup_name = "Antenna";
      g.days = 1;
    });
    // Only channel 2.1 gets a row, without a call sign. The first test relies on both: 4.1 must be
    // stored without a row, and the call sign must come from the run.
    auto r = GetPool().Exec(Ctx(), "insert into tv_channels (number, name) values ('2.1', 'Two')");
    ASSERT_TRUE(r) << r.error().Message();
  }

  // Changes the current guide settings and saves them. The switch is written on every call, so a
  // call that leaves out the second argument turns Live TV on again after an earlier call turned
  // it off.
  void SetGuide(const std::function<void(settings::Guide&)>& change, bool enabled = true) {
    settings::Settings s = settings_->Current();
    change(s.live_tv.guide);
    s.live_tv.enabled = enabled;
    auto saved = settings_->Update(Ctx(), s);
    ASSERT_TRUE(saved) << saved.error().Message();
  }

  // Reads the settings through the shared service, so a synchroniser made before a SetGuide call
  // still sees the change, as DueDates needs.
  std::unique_ptr<GuideSync> NewSync(base::Time now = kNow) {
    return std::make_unique<GuideSync>(&GetPool(), settings_.get(), client_.get(),
                                       SyncOptions{.now = [now] { return now; },
                                                   .zone = [] { return date::locate_zone("UTC"); },
                                                   .retry_wait = 1ms,
                                                   .block_pause = 1ms});
  }

  // Gives nullopt both when there is no row and when the read fails; the second case also marks
  // the test as failed, so the two are not confused.
  std::optional<store::JobStateRow> State() {
    auto st = store::Jobs(&GetPool()).JobStateOf(Ctx(), "epg", "guide");
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : std::nullopt;
  }

  // Writes the guide's one state row and then sets its time back. The age counts from kNow, the
  // clock the synchroniser sees, and not from the real time at which the row was written.
  void WriteState(std::string status, base::Duration ago, int64_t version) {
    ASSERT_TRUE(store::Jobs(&GetPool())
                    .SetJobState(Ctx(), "epg", "guide", version, status, 1, std::nullopt));
    auto r = GetPool().Exec(Ctx(), "update job_state set updated_at = $1 where kind = 'epg'",
                            {kNow - ago});
    ASSERT_TRUE(r) << r.error().Message();
  }

  FakeListings fake_;
  std::unique_ptr<store::Settings> settings_store_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<listings::Client> client_;
};

TEST_P(GuideSyncTest, SyncFetchesSixHourBlocksFromTheHourAndStoresThem) {
  store::TVPrograms programs(&GetPool());
  // Ended 14 days and 23 hours before kNow, just past the 14-day limit, while the next one ended
  // 12 days and 23 hours before it and has to survive the clean-up.
  store::TVProgram old{
      .channel = "2.1", .start = kNow - 15 * 24h, .end = kNow - 15 * 24h + 1h, .title = "Old"};
  store::TVProgram kept{
      .channel = "2.1", .start = kNow - 13 * 24h, .end = kNow - 13 * 24h + 1h, .title = "Kept"};
  ASSERT_TRUE(programs.ReplaceTVPrograms(Ctx(), kNow, kNow, {}, {old, kept}));

  std::vector<preview::JobProgress> seen;
  auto st =
      NewSync()->Sync(Ctx(), "guide", [&](const preview::JobProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(st) << st.error().Message();

  std::vector<std::string> times;
  for (const auto& r : fake_.Requests("/api/grid")) times.push_back(r.query.Get("time"));
  const int64_t hour = 1'704'463'200;  // 14:00
  // Steps of 21600 seconds from 14:00 give 14:00, 20:00, 02:00 and 08:00, which are the four
  // starts the progress texts name.
  EXPECT_EQ(times,
            (std::vector<std::string>{std::to_string(hour), std::to_string(hour + 21600),
                                      std::to_string(hour + 43200), std::to_string(hour + 64800)}));
  std::vector<std::string> progress;
  for (const auto& p : seen) {
    progress.push_back(p.stage + " " + std::to_string(p.done) + "/" + std::to_string(p.total) +
                       " " + p.detail);
  }
  // The count is of blocks already finished, so the first report says 0 of 4. The clean-up has no
  // detail, which leaves the blank at the end of its text.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "downloading 0/4 Fri Jan 5 2 PM", "downloading 1/4 Fri Jan 5 8 PM",
                          "downloading 2/4 Sat Jan 6 2 AM", "downloading 3/4 Sat Jan 6 8 AM",
                          "cleaning up 4/4 "}));

  // Two channels of six hourly programmes per block; the one without a channel row too.
  auto state = State();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "ready");
  // 2 channels × 6 programmes × 4 blocks. The programme kept from earlier is not part of the run's
  // count.
  EXPECT_EQ(state->items, 48);
  EXPECT_EQ(state->error, std::nullopt);
  settings::Guide g = settings_->Current().live_tv.guide;
  EXPECT_EQ(state->version, GuideVersion(g));
  // Starts 20 days back, so that the old programme would be found here if the clean-up had left
  // it.
  auto stored = programs.GuidePrograms(Ctx(), {"2.1", "4.1"}, kNow - 20 * 24h, kNow + 48h);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 49u);  // and "Kept"
  EXPECT_EQ((*stored)[0].title, "Kept");
  const store::TVProgram& first = (*stored)[1];
  EXPECT_EQ(first.start, base::FromUnix(hour));
  EXPECT_EQ(first.station_id, std::optional<std::string>("stKTWO"));
  EXPECT_EQ(first.episode_title, std::nullopt);
  EXPECT_EQ(first.series_id, std::optional<std::string>("SHKTWO"));
  std::optional<std::string> call_sign;
  ASSERT_TRUE(GetPool()
                  .QueryRow(Ctx(), "select call_sign from tv_channels where number = '2.1'")
                  ->Scan({&call_sign}));
  EXPECT_EQ(call_sign, std::optional<std::string>("KTWO"));
}

TEST_P(GuideSyncTest, AFailedBlockIsFetchedOnceMoreThenFailsTheRun) {
  // One failure costs one extra request: four blocks and a second try make five.
  fake_.FailGrid(1);
  ASSERT_TRUE(NewSync()->Sync(Ctx(), "guide", nullptr));
  EXPECT_EQ(fake_.Requests("/api/grid").size(), 5u);

  // Two failures use up both tries of the first block, so the run ends there with no items.
  fake_.FailGrid(2);
  auto st = NewSync()->Sync(Ctx(), "guide", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "guide block Jan 5 2 PM: guide provider: 503 Service Unavailable");
  auto state = State();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "failed");
  EXPECT_EQ(state->items, 0);
  // The state keeps the same text that Sync returns, so what is shown later matches what the
  // caller got.
  EXPECT_EQ(state->error, std::optional<std::string>(st.error().Message()));
}

// The grid answer of one channel ("2-1") with these events, each [start, end) in seconds from the
// first block's start and a title.
std::string Grid(const std::vector<std::tuple<int64_t, int64_t, std::string>>& events) {
  const int64_t hour = 1'704'463'200;  // the first block, 14:00
  // Made as a list from the start, because a default json value would be null and no events would
  // then not read as an empty list.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [start, end, title] : events) {
    list.push_back({{"startTime", base::FormatRFC3339(base::FromUnix(hour + start))},
                    {"endTime", base::FormatRFC3339(base::FromUnix(hour + end))},
                    {"program", {{"title", title}, {"tmsId", "EP" + title}}}});
  }
  return nlohmann::json{
      {"channels", {{{"channelNo", "2-1"}, {"callSign", "KTWO"}, {"events", list}}}}}
      .dump();
}

TEST_P(GuideSyncTest, ABadAnswerFailsTheRunSayingWhyAndLosesNoProgramme) {
  store::TVPrograms programs(&GetPool());
  // The stored titles of both channels. The window runs from a day before kNow to two days after
  // it and so covers all four blocks of a run.
  auto titles = [&] {
    auto stored = programs.GuidePrograms(Ctx(), {"2.1", "4.1"}, kNow - 24h, kNow + 48h);
    EXPECT_TRUE(stored) << stored.error().Message();
    std::vector<std::string> out;
    for (const auto& p : stored ? *stored : std::vector<store::TVProgram>{}) {
      out.push_back(p.title);
    }
    return out;
  };
  // The guide a good answer filled.
  ASSERT_TRUE(NewSync()->Sync(Ctx(), "guide", nullptr));
  const std::vector<std::string> before = titles();
  ASSERT_EQ(before.size(), 48u);

  std::string good = Grid({{0, 3600, "First"}});
  // Over the 64 MiB an answer may hold: one programme whose description fills it.
  std::string huge = Grid({{0, 3600, "Huge"}});
  // Goes in front of the title key, inside the programme's object, so the text stays valid JSON
  // and only its size is at fault. 65 << 20 is 65 MiB, one more than the limit.
  huge.insert(huge.find("\"title\""), "\"shortDesc\":\"" + std::string(65 << 20, 'x') + "\",");
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"not JSON", 200, "<html><body>Service update</body></html>",
       "guide block Jan 5 2 PM: decode answer: not JSON"},
      {"cut off", 200, good.substr(0, good.size() / 2),
       "guide block Jan 5 2 PM: decode answer: not JSON"},
      {"the wrong shape", 200, R"({"channels":[{"channelNo":"2-1","events":{"a":1}}]})",
       "guide block Jan 5 2 PM: decode answer: channels[0].events is not a list"},
      {"too large", 200, huge,
       "guide block Jan 5 2 PM: guide provider: the answer is larger than 64 MiB"},
      {"an error page", 502, "<html>Bad gateway</html>",
       "guide block Jan 5 2 PM: guide provider: 502 Bad Gateway"},
  };
  // Every case fails on the first block, and the titles are compared after each one: a bad answer
  // must be turned down before anything stored for that block is replaced.
  for (const Case& c : cases) {
    fake_.Answer("/api/grid", c.status, c.body);
    auto st = NewSync()->Sync(Ctx(), "guide", nullptr);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
    auto state = State();
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->status, "failed") << c.name;
    EXPECT_EQ(state->error, std::optional<std::string>(c.error)) << c.name;
    EXPECT_EQ(titles(), before) << c.name;
  }

  // Programmes that end before they start (or when they start) are left out, the others of the
  // answer kept; programmes that overlap are kept as the service sent them.
  fake_.Answer("/api/grid", 200,
               Grid({{0, 1800, "Early"},
                     {3600, 1800, "Backwards"},
                     {5400, 5400, "Empty"},
                     {1200, 7200, "Overlapping"},
                     {7200, 9000, "Late"}}));
  auto st = NewSync()->Sync(Ctx(), "guide", nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  std::vector<std::string> got = titles();
  // The fake's usual programmes have titles with these beginnings. Without them only the
  // programmes of the answer above are left: Backwards (3600 to 1800) and Empty (5400 to 5400) are
  // gone, while Overlapping (1200 to 7200) stays beside Early (0 to 1800).
  std::erase_if(got, [](const std::string& t) {
    return t.starts_with("Show ") || t.starts_with("Film ") || t.starts_with("News ");
  });
  EXPECT_EQ(got, (std::vector<std::string>{"Early", "Overlapping", "Late"}));
}

TEST_P(GuideSyncTest, ABlockOfAHundredThousandProgrammesIsTakenWhole) {
  // 20 channels, one programme every 4 s, in the first block; the others as usual.
  nlohmann::json channels = nlohmann::json::array();
  const int64_t hour = 1'704'463'200;
  for (int c = 0; c < 20; ++c) {
    nlohmann::json events = nlohmann::json::array();
    // 5000 programmes of 4 seconds fill 20000 seconds, which fits in the block's 21600. With 20
    // channels that makes the 100,000 counted at the end.
    for (int64_t t = 0; t < 5000 * 4; t += 4) {
      events.push_back({{"startTime", base::FormatRFC3339(base::FromUnix(hour + t))},
                        {"endTime", base::FormatRFC3339(base::FromUnix(hour + t + 4))},
                        {"program", {{"title", "P"}}}});
    }
    channels.push_back({{"channelNo", std::to_string(10 + c) + "-1"}, {"events", events}});
  }
  fake_.NextGrid(200, nlohmann::json{{"channels", channels}}.dump());
  auto st = NewSync()->Sync(Ctx(), "guide", nullptr);
  ASSERT_TRUE(st) << st.error().Message();
  // Counting by title keeps the usual programmes of the other three blocks out of the number.
  auto many = GetPool().QueryRow(Ctx(), "select count(*) from tv_programs where title = 'P'");
  int64_t n = 0;
  ASSERT_TRUE(many->Scan({&n}));
  EXPECT_EQ(n, 100'000);
}

TEST_P(GuideSyncTest, ACancelledOrUnsetRunWritesNoState) {
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // Cancelled before the run starts, which must be told apart from a failure: a failed state would
  // put off the next attempt.
  cancel();
  EXPECT_FALSE(NewSync()->Sync(ctx, "guide", nullptr));
  EXPECT_EQ(State(), std::nullopt);

  SetGuide([](settings::Guide& g) { g.headend_id.clear(); });
  auto st = NewSync()->Sync(Ctx(), "guide", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "guide data is not set up");
  EXPECT_EQ(State(), std::nullopt);
  // Looks at all requests of the test, so it shows that neither the cancelled run nor the unset
  // one reached the service.
  EXPECT_TRUE(fake_.Requests("/api/grid").empty());
}

TEST_P(GuideSyncTest, DueDates) {
  auto sync = NewSync();
  // No state row exists yet, and a guide that has not been fetched is due at once.
  auto due = sync->Due(Ctx());
  ASSERT_TRUE(due) << due.error().Message();
  EXPECT_EQ(
      *due,
      (std::vector<store::JobCandidate>{{.target = "guide", .title = "Guide data · Antenna"}}));
  const int64_t version = GuideVersion(settings_->Current().live_tv.guide);
  // Each pair stands on both sides of a limit: a good run is due again somewhere between 11 and 13
  // hours, a failed one between 29 and 31 minutes. A version that differs makes the guide due
  // whatever its age, here after one minute.
  struct Case {
    const char* name;
    std::string status;
    base::Duration ago;
    int64_t version;
    bool want;
  } cases[] = {
      {"ready 11 hours ago", "ready", 11h, version, false},
      {"ready 13 hours ago", "ready", 13h, version, true},
      {"failed 29 minutes ago", "failed", 29min, version, false},
      {"failed 31 minutes ago", "failed", 31min, version, true},
      {"other settings", "ready", 1min, version + 1, true},
  };
  for (const Case& c : cases) {
    WriteState(c.status, c.ago, c.version);
    auto got = sync->Due(Ctx());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->size(), c.want ? 1u : 0u) << c.name;
  }
  // A fresh good run under the current version, so that from here on only a changed version can
  // make the guide due. One minute is also less than the one-hour refresh set next.
  WriteState("ready", 1min, version);
  SetGuide([](settings::Guide& g) {
    g.refresh_hours = 1;
    g.lineup_name = "Other";
  });
  EXPECT_TRUE(sync->Due(Ctx())->empty()) << "refresh hours and name leave the version";
  SetGuide([](settings::Guide& g) { g.days = 2; });
  EXPECT_EQ(sync->Due(Ctx())->size(), 1u) << "days change it";

  // The switch alone stops the work and gives its own reason, while Configured looks past it at
  // the guide settings and stays true.
  SetGuide([](settings::Guide&) {}, /*enabled=*/false);
  EXPECT_TRUE(sync->Due(Ctx())->empty());
  EXPECT_EQ(sync->State(), std::make_pair(false, std::string("Live TV is turned off")));
  EXPECT_TRUE(sync->Configured());
  // This call also turns Live TV on again, so the reason changes to the missing set-up.
  SetGuide([](settings::Guide& g) { g.lineup_id.clear(); });
  EXPECT_TRUE(sync->Due(Ctx())->empty());
  EXPECT_EQ(sync->State(),
            std::make_pair(false, std::string("Set up guide data in Settings › Live TV")));
  EXPECT_FALSE(sync->Configured());
}

// Parameterised tests run only once their suite is instantiated, which this line does for the
// fixture.
KAVRIN_STORE_ENGINES(GuideSyncTest);

// Pins the number itself. Another order or set of fields in the fingerprint would change it, and
// every stored state would then count as made under other settings and be fetched again. The
// country and the 3 at the end come from the defaults, as only three fields are set here.
TEST(GuideVersionTest, IsTheCRCOfTheFingerprintWithoutItsTopBit) {
  settings::Guide g;
  g.postal_code = "90210";
  g.lineup_id = "L";
  g.headend_id = "H";
  // CRC-32 of "USA|90210|L|H||3".
  EXPECT_EQ(GuideVersion(g), 0x1CAD5A78);
}

// The station without a number goes together with its programme, since a stored programme takes
// its channel from the station's number. Fields the listing leaves empty become null and not empty
// text.
TEST(ConvertTest, DropsStationsWithoutNumberAndNullsEmptyFields) {
  listings::Program p{.start = kNow, .end = kNow + 1h, .title = "T", .program_id = "EP1"};
  auto [stations, programs] =
      Convert({{.id = "s0", .number = "", .programs = {p}},
               {.id = "s1", .number = "5.1", .logo = "l", .programs = {p}}});
  ASSERT_EQ(stations.size(), 1u);
  EXPECT_EQ(stations[0].station_id, "s1");
  EXPECT_EQ(stations[0].logo_url, "l");
  ASSERT_EQ(programs.size(), 1u);
  EXPECT_EQ(programs[0].channel, "5.1");
  EXPECT_EQ(programs[0].station_id, std::optional<std::string>("s1"));
  EXPECT_EQ(programs[0].program_id, std::optional<std::string>("EP1"));
  EXPECT_EQ(programs[0].season, std::nullopt);
  EXPECT_EQ(programs[0].description, std::nullopt);
  EXPECT_TRUE(programs[0].genres.empty());
}

// Covers the prefix and genre rules and the order of the result. A genre counts only as a whole,
// so "Sports talk" is neither sports nor talk, and a one-letter id gives no prefix, which leaves
// channel 2 with nothing to match.
TEST(CategoriesTest, FiveFixedCategories) {
  using S = store::TVCategorySource;
  struct Case {
    const char* name;
    std::vector<S> sources;
    // Written in the order of the result, so it checks that too: categories follow the rules,
    // channels the sources.
    std::string want;  // id:channels;...
  } cases[] = {
      {"none", {}, ""},
      {"lower-case prefix", {{"1", "mv123", {}}}, "movies:1;"},
      {"genre with blanks", {{"1", std::nullopt, {" Movie "}}}, "movies:1;"},
      {"plural is no match", {{"1", std::nullopt, {"Movies"}}}, ""},
      {"two words", {{"1", std::nullopt, {"Sports talk"}}}, ""},
      {"one-character id", {{"1", "S", {"Sports event"}}, {"2", "M", {}}}, "sports:1;"},
      {"sports prefix", {{"3", "SP9", {}}}, "sports:3;"},
      {"news prefix ignored", {{"1", "NE1", {}}}, ""},
      {"film and news on one channel",
       {{"1", "MV1", {}}, {"1", "EP2", {"News"}}, {"2", "EP3", {"Animation", "talk"}}},
       "movies:1;news:1;kids:2;talk:2;"},
      {"first-seen order without repeats",
       {{"9", std::nullopt, {"news"}}, {"10", std::nullopt, {"news"}}, {"9", "", {"news"}}},
       "news:9,10;"},
  };
  for (const Case& c : cases) {
    std::string got;
    for (const Category& cat : Categories(c.sources)) {
      got += cat.id + ":";
      for (size_t i = 0; i < cat.channels.size(); ++i) {
        got += (i ? "," : "") + cat.channels[i];
      }
      got += ";";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // This json type sorts its keys, which puts channels first although the id is set first.
  EXPECT_EQ(nlohmann::json(Categories({{"1", "MV1", {}}})).dump(),
            R"([{"channels":["1"],"id":"movies","name":"Movies"}])");
  EXPECT_EQ(Categories({{"1", std::nullopt, {"children"}}})[0].name, "Kids & Family");
}

}  // namespace
}  // namespace kavrin::guide
