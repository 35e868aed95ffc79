/*
 * Checks the recorder from the outside: a test schedules programmes in a real store, scripts what
 * the workers or the farm answer, moves the clock, calls Step and reads the rows back. The path
 * and conflict rules come first, as plain function tests that need no store. The store tests share
 * a fixture whose clock, tuner addresses and filed scans are members that the recorder reaches
 * through callbacks, so a test can change the world between two steps. ScriptedWorker stands for a
 * media worker behind the hub and ScriptedFarm for the farm's sessions, and both record what was
 * asked of them. One test runs the loop on a thread, and one records through a real worker from a
 * test tuner.
 */
#include "kavrin/services/recording/recorder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fs.h"
#include "base/path.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/fleet/workers/testing.h"
#include "kavrin/localworker/worker/record.h"
#include "kavrin/services/recording/layout.h"
#include "media/hdhomerun/testing.h"

namespace kavrin::recording {
namespace {

namespace http = base::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

const base::Time kStart = base::FromUnix(1'709'668'800);  // 2024-03-05 20:00 UTC

// A half-hour recording with a fixed id and no status, rule, season or episode. Callers that need
// several recordings at once must set their own ids, because Conflicts keys its answer by id.
store::Recording Rec(std::string title) {
  store::Recording r;
  r.id = "r1";
  r.title = std::move(title);
  r.start = kStart;
  r.end = kStart + 30min;
  return r;
}

TEST(RecordingPath, Layout) {
  struct Case {
    const char* name;
    store::Recording r;
    std::string episode;
    const char* zone;
    std::string want;
  };
  // The title and episode title hold characters that cannot stay in a file name. The slash matters
  // most, since left in place it would add a folder level: "Show: Part/2" has to come out as "Show
  // Part 2".
  store::Recording series = Rec("Show: Part/2");
  series.season = 2;
  series.episode = 5;
  series.episode_title = "The <Return>";
  // Carries no year of its own. With an episode file at hand the show's folder decides the name,
  // so "Show (2010)" supplies the year both to the folder and to the new file.
  store::Recording in_show = Rec("Show");
  in_show.season = 3;
  in_show.episode = 7;
  in_show.episode_title = "Name";
  // Has neither season nor episode, so the path falls back to the air date: the year serves as the
  // season and the start time takes the place of SxxEyy. Without an episode title the programme's
  // title is repeated at the end.
  store::Recording news = Rec("News at Six");
  store::Recording with_year = Rec("Night Shift");
  with_year.year = 2005;
  with_year.season = 1;
  with_year.episode = 1;
  // Cleaning leaves nothing of this title, and the word "Recording" takes its place so that no
  // folder or file gets an empty name.
  store::Recording odd = Rec("??::");
  // The dated cases come from kStart, 20:00 UTC. New York is five hours behind on that day, which
  // gives 15 00 00 in the file name. Seasons are padded to two digits even where the show already
  // has a folder called "Season 1", so season 3 goes to "Season 03".
  std::vector<Case> cases = {
      {"series without an episode file", series, "", "UTC",
       "/tv/Show Part 2/Season 02/Show Part 2 - S02E05 - The Return.ts"},
      {"inside the show's season folder", in_show, "/tv/Show (2010)/Season 1/Show - S01E01.mkv",
       "UTC", "/tv/Show (2010)/Season 03/Show (2010) - S03E07 - Name.ts"},
      {"episode file straight in the show folder", in_show, "/tv/Shows/Show/ep1.mkv", "UTC",
       "/tv/Shows/Show/Season 03/Show - S03E07 - Name.ts"},
      {"air date in the schedule zone", news, "", "America/New_York",
       "/tv/News at Six/Season 2024/News at Six - 2024-03-05 15 00 00 - News at Six.ts"},
      {"unknown zone is UTC", news, "", "Nowhere/Atlantis",
       "/tv/News at Six/Season 2024/News at Six - 2024-03-05 20 00 00 - News at Six.ts"},
      {"year in the folder", with_year, "", "UTC",
       "/tv/Night Shift (2005)/Season 01/Night Shift (2005) - S01E01 - Night Shift.ts"},
      {"nothing left of the title", odd, "", "UTC",
       "/tv/Recording/Season 2024/Recording - 2024-03-05 20 00 00 - Recording.ts"},
  };
  // The zone goes through Schedule::Location, so the case with an unknown zone name covers its
  // fall back to UTC as well as the path itself.
  for (const auto& c : cases) {
    settings::Schedule s;
    s.timezone = c.zone;
    EXPECT_EQ(RecordingPath("/tv", c.episode, s.Location(), c.r), c.want) << c.name;
  }
}

TEST(RecordingPath, NamesAreCleanedAndCut) {
  // The control character vanishes without leaving a space, the run of plain and no-break spaces
  // shrinks to one space, and dots and spaces at both ends go. The literal is split after \x01
  // because a hex escape would otherwise swallow the following "b" as another digit.
  EXPECT_EQ(CleanName("  ..a\x01"
                      "b \u00a0 c..  "),
            "ab c");
  EXPECT_EQ(CleanName(std::string(200, 'x')), std::string(120, 'x'));
  std::string wide;
  // The limit of 120 counts characters, not bytes: 130 two-byte letters are cut to 120 of them,
  // which is 240 bytes. A cut by bytes could split a letter in half.
  for (int i = 0; i < 130; i++) wide += "\xc3\xa9";  // é, two bytes each
  EXPECT_EQ(CleanName(wide).size(), 240u);
  // The key ignores case, spaces and brackets but keeps the digits, so the same title with another
  // year gives another key.
  EXPECT_EQ(MatchKey("Night Shift (2005)"), "nightshift2005");
}

TEST(Conflicts, OneTunerGoesToWhatComesFirst) {
  std::map<std::string, store::RecordingRule> rules;
  rules["low"] = {.id = "low", .priority = 0};
  rules["high"] = {.id = "high", .priority = 5};
  // The title equals the id, so the expected reasons can quote "A" or "B". An empty rule leaves
  // rule_id unset, which makes a one-off recording that ranks with priority 0.
  auto rec = [&](std::string id, std::string rule, base::Time start, std::string status) {
    store::Recording r = Rec(id);
    r.id = id;
    if (!rule.empty()) r.rule_id = rule;
    r.start = start;
    r.end = start + 30min;
    r.status = status;
    return r;
  };
  // With no padding the windows are the airings themselves, so the cases can reason with plain
  // start and end times.
  settings::DVR dvr{.start_early_minutes = 0, .end_late_minutes = 0};
  struct Case {
    const char* name;
    std::vector<store::Recording> list;
    int64_t tuners;
    std::map<std::string, std::string> want;
  };
  // Where B starts at kStart + 10min, A holds 20:00 to 20:30 and B 20:10 to 20:40, so they share
  // twenty minutes. The back-to-back case has B start at the very moment A ends, which shows that
  // the end of a window does not belong to it. A count of 0 means unknown and leaves nobody out,
  // even for two equal starts.
  std::vector<Case> cases = {
      {"higher priority wins",
       {rec("A", "low", kStart, "scheduled"), rec("B", "high", kStart + 10min, "scheduled")},
       1,
       {{"A", "no tuner is free: \u201cB\u201d has a higher priority"}}},
      {"a running recording keeps its tuner",
       {rec("A", "low", kStart, "recording"), rec("B", "high", kStart + 10min, "scheduled")},
       1,
       {{"B", "no tuner is free: \u201cA\u201d is already recording"}}},
      {"equal priority: the earlier start",
       {rec("A", "", kStart, "scheduled"), rec("B", "", kStart + 10min, "scheduled")},
       1,
       {{"B", "no tuner is free: \u201cA\u201d was scheduled first"}}},
      {"two tuners hold both",
       {rec("A", "", kStart, "scheduled"), rec("B", "", kStart, "scheduled")},
       2,
       {}},
      {"back to back do not clash",
       {rec("A", "", kStart, "scheduled"), rec("B", "", kStart + 30min, "scheduled")},
       1,
       {}},
      {"unknown tuner count",
       {rec("A", "", kStart, "scheduled"), rec("B", "", kStart, "scheduled")},
       0,
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Conflicts(c.list, rules, dvr, c.tuners), c.want) << c.name;

  // Padding makes back-to-back airings overlap.
  settings::DVR padded{.start_early_minutes = 1, .end_late_minutes = 2};
  // A now runs until 20:32 and B wants the tuner from 20:29, so the same pair that fitted before
  // overlaps by three minutes. Priorities are equal, and B loses by its later start.
  auto got =
      Conflicts({rec("A", "", kStart, "scheduled"), rec("B", "", kStart + 30min, "scheduled")},
                rules, padded, 1);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.contains("B"));
}

// A media worker's recording routes answering from what the test sets.
struct ScriptedWorker {
  // Held for the whole of a request. Set and the tests that change items or list_status directly
  // take it too.
  std::mutex mu;
  // Keyed by recording id. An entry stays after it is done or stopped, so later listings still
  // show it until a test clears the map.
  std::map<std::string, wire::RecordStatus> items;
  // The accepted requests in order, repeats included, which lets a test count how often a
  // recording was sent to this worker.
  std::vector<wire::RecordRequest> posts;
  // Any value but 200 makes the listing fail with that status, while posts and deletes keep
  // working: a worker that is connected but cannot be followed.
  int list_status = 200;
  // The handler keeps a pointer to this object, so the object must not move or go away while
  // requests can still arrive.
  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu);
      auto reply = [&](int status, const json& body) {
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(status);
        (void)w.Write(body.dump());
      };
      if (r.url.path == "/tv/recordings" && r.method == "GET") {
        if (list_status != 200) return reply(list_status, json{{"error", "busy"}});
        json list = json::array();
        for (const auto& [id, s] : items) list.push_back(s);
        return reply(200, json{{"recordings", list}});
      }
      if (r.url.path == "/tv/recordings" && r.method == "POST") {
        auto body = http::ReadAll(*r.body, 1 << 16);
        auto req = wire::DecodeRecordRequest(json::parse(*body));
        posts.push_back(*req);
        // Indexing creates an entry with an empty state for a new id, which then counts as fresh.
        // A finished or failed entry starts over as waiting with its bytes and error reset, while
        // one that is waiting or recording is left alone, so posting twice does not restart a
        // running recording.
        auto& s = items[req->id];
        if (s.state.empty() || s.state == "done" || s.state == "failed") {
          s = {.id = req->id, .state = "waiting", .path = req->path};
        }
        return reply(200, s);
      }
      if (r.method == "DELETE" && r.url.path.starts_with("/tv/recordings/")) {
        std::string id = r.url.path.substr(std::string("/tv/recordings/").size());
        auto it = items.find(id);
        if (it == items.end()) return reply(404, json{{"error", "no such recording"}});
        // What a stop means depends on the data: with bytes the recording is done, without any it
        // failed. The entry is kept, and a second delete gives the same answer.
        it->second.state = it->second.bytes > 0 ? "done" : "failed";
        return reply(200, it->second);
      }
      reply(404, json{{"error", "no such recording"}});
    };
  }
};

// SetUp prepares the store, the fleet and the settings but no recorder. A test creates its
// recorder itself, through Make, MakeWith or its own Options, after changing whatever the recorder
// copies when it is built.
class RecorderTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base may have skipped the test or failed to set up its store. Returning here keeps the
    // rest from asking for a pool that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    repos_ = std::make_unique<store::testing::Repos>(&GetPool());
    fleet_ = std::make_unique<workers::testing::Fleet>();
    ASSERT_TRUE(fleet_->Ok());
    settings::Settings doc;
    // One minute of early padding makes a recording due at start minus one minute. The fixture's
    // clock begins 30 seconds before kStart, so a programme at kStart is already due at the first
    // step. No late padding means a recording ends exactly with its programme.
    doc.live_tv.dvr.start_early_minutes = 1;
    doc.live_tv.dvr.end_late_minutes = 0;
    settings_ = std::make_unique<settings::Service>(&repos_->settings, doc);
  }
  void TearDown() override {
    // The recorder goes before the fleet, because it works through the fleet's hub and should not
    // outlive the workers behind it.
    recorder_.reset();
    fleet_.reset();
  }
  // The default of 0 tuners means unknown, so nothing is held back by conflicts unless a test
  // gives a real count.
  void Make(int64_t tuners = 0) { MakeWith(tuners, nullptr); }
  void MakeWith(
      int64_t tuners,
      std::function<base::Status(const base::Context&, std::string_view, std::string_view)>
          discard) {
    // Clock and tuner addresses are passed as callbacks that read the members at the time of the
    // call, so changes after this point take effect. The tick and the settings pointer are copied
    // now; a test that changes tick_ or replaces settings_ has to build the recorder again.
    recorder_ = std::make_unique<Recorder>(
        Options{.db = &GetPool(),
                .settings = settings_.get(),
                .hub = fleet_->SharedHub(),
                .tuners = [this](const base::Context&) { return tuners_; },
                .tuner_count = [tuners](const base::Context&) { return tuners; },
                .scan =
                    [this](std::string_view lib, std::string_view path) {
                      std::lock_guard lock(mu_);
                      scans_.push_back(std::string(lib) + " " + std::string(path));
                    },
                .discard = std::move(discard),
                .now = [this] { return now_; },
                .tick = tick_});
  }
  // Only the kind "shows" lies at /tv, and the expected paths in the tests rely on that folder. On
  // failure the test is marked failed and the id comes back empty.
  std::string Library(const std::string& kind = "shows") {
    auto lib =
        store::Libraries(&GetPool())
            .CreateLibrary(Ctx(), "TV " + kind, kind, kind == "shows" ? "/tv" : "/" + kind, {}, {});
    EXPECT_TRUE(lib) << lib.error().Message();
    return lib ? lib->id : "";
  }
  // Stores a programme as a scheduled recording. Without a rule it is a one-off. The check is an
  // EXPECT because the function returns a value, so after a failure the caller goes on with an
  // empty recording.
  store::Recording Schedule(std::string title, base::Time start, base::Duration length = 30min,
                            std::optional<std::string> rule = std::nullopt,
                            std::string channel = "5.1") {
    store::TVProgram p;
    p.channel = std::move(channel);
    p.start = start;
    p.end = start + length;
    p.title = std::move(title);
    auto r = store::Recordings(&GetPool()).ScheduleRecording(Ctx(), rule, p);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : store::Recording{};
  }
  // Reads the row afresh. Copies taken before a step do not change with it, so tests call this
  // again after each step they check.
  store::Recording Get(const std::string& id) {
    auto r = store::Recordings(&GetPool()).GetRecording(Ctx(), id);
    EXPECT_TRUE(r);
    return r ? *r : store::Recording{};
  }
  // Replaces the worker's whole entry and leaves its path empty. The path that is filed later must
  // therefore come from the recording's row, not from the worker's report.
  void Set(ScriptedWorker& w, const std::string& id, std::string state, int64_t bytes,
           std::string error = "") {
    std::lock_guard lock(w.mu);
    w.items[id] = {.id = id, .state = std::move(state), .error = std::move(error), .bytes = bytes};
  }

  // Read by the recorder through its callback. It stands still unless a test moves it, so no
  // recording ends by itself.
  base::Time now_ = kStart - 30s;
  base::Duration tick_ = 15s;
  std::vector<std::string> tuners_ = {"http://t"};
  std::mutex mu_;
  // One entry per file handed to indexing, as the library id, a space and the path.
  std::vector<std::string> scans_;
  std::unique_ptr<store::testing::Repos> repos_;
  std::unique_ptr<workers::testing::Fleet> fleet_;
  std::unique_ptr<settings::Service> settings_;
  // Declared last and so destroyed first, before the settings service and the fleet that it points
  // to.
  std::unique_ptr<Recorder> recorder_;
};

TEST_P(RecorderTest, DueRecordingsSpreadOverWorkersAndAreFollowedToTheEnd) {
  ScriptedWorker a, b;
  ASSERT_TRUE(fleet_->Add("A", a.Handler(), {"livetv", "dvr"}));
  ASSERT_TRUE(fleet_->Add("B", b.Handler(), {"livetv", "dvr"}));
  ASSERT_TRUE(fleet_->Add("C", a.Handler(), {"livetv"}));  // cannot record
  std::string lib = Library();
  Make();
  auto one = Schedule("One", kStart);
  auto two = Schedule("Two", kStart, 30min, std::nullopt, "6.1");
  // Two hours ahead and not due. Had it been started as well, the count of posts on a worker would
  // no longer fit.
  Schedule("Later", kStart + 2h);
  recorder_->Step(Ctx());
  auto r1 = Get(one.id), r2 = Get(two.id);
  EXPECT_EQ(r1.status, "recording");
  EXPECT_EQ(r1.worker, "A");
  // A could have taken this one too, but it already got "One" in the same step, so the second
  // recording goes to the next worker that can record.
  EXPECT_EQ(r2.worker, "B");
  EXPECT_EQ(r1.library_id, lib);
  EXPECT_EQ(r1.path, "/tv/One/Season 2024/One - 2024-03-05 20 00 00 - One.ts");
  ASSERT_EQ(a.posts.size(), 1u);
  // With no late padding the worker is told to record until the programme's own end.
  EXPECT_EQ(a.posts[0].until, kStart + 30min);
  EXPECT_EQ(a.posts[0].tuners, std::vector<std::string>{"http://t"});

  // Waiting with a reason, then recording: the reason shows and goes.
  Set(a, one.id, "waiting", 0, "all tuners are busy");
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(one.id).error, "all tuners are busy");
  // The row counts as recording from the moment a worker accepts it. A worker that still waits for
  // a tuner does not send it back to scheduled; only the reason appears in the error.
  EXPECT_EQ(Get(one.id).status, "recording");
  Set(a, one.id, "recording", 500);
  recorder_->Step(Ctx());
  // The error is cleared to null, not to an empty string, once the worker reports progress without
  // one.
  EXPECT_EQ(Get(one.id).error, std::nullopt);
  EXPECT_EQ(Get(one.id).bytes, 500);

  // Done: completed and filed once.
  Set(a, one.id, "done", 900);
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(one.id).status, "completed");
  EXPECT_EQ(Get(one.id).bytes, 900);
  // A further step must neither follow the completed row nor file it again, so one scan remains
  // the total after both steps.
  recorder_->Step(Ctx());
  ASSERT_EQ(scans_.size(), 1u);
  EXPECT_EQ(scans_[0], lib + " /tv/One/Season 2024/One - 2024-03-05 20 00 00 - One.ts");

  // Failed before the end: posted again to the same worker. After the end with no data: failed.
  Set(b, two.id, "failed", 0, "tuner: 500 Internal Server Error");
  recorder_->Step(Ctx());
  // One post started the recording and the second came after the failure, because the clock is
  // still before the programme's end. The scripted worker turns the failed entry back to waiting
  // on such a post.
  EXPECT_EQ(b.posts.size(), 2u);
  EXPECT_EQ(Get(two.id).status, "recording");
  // One minute past the end there is no airing left to try again for. The worker gives no reason
  // this time, so the recorder supplies its own text for a recording without data.
  now_ = kStart + 31min;
  Set(b, two.id, "failed", 0, "");
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(two.id).status, "failed");
  EXPECT_EQ(Get(two.id).error, "nothing was recorded");
}

TEST_P(RecorderTest, StartFailuresAreNotedAndEndAsFailedOnceTheAiringIsOver) {
  Library("movies");  // not a shows library
  Make();
  auto r = Schedule("One", kStart);
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(r.id).status, "scheduled");
  EXPECT_EQ(Get(r.id).error, "choose a shows library for recordings in Settings \u203a Live TV");

  // With a shows library in place the next attempt gets past the library and stops at the workers,
  // as the fleet has none. The newer reason replaces the older one.
  Library();
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(r.id).error, "no worker can record from the tuner");

  // The programme ended a minute ago. The row fails with the last reason noted, which tells the
  // user more than a plain "missed" would.
  now_ = kStart + 31min;
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(r.id).status, "failed");
  EXPECT_EQ(Get(r.id).error, "no worker can record from the tuner");

  // Never started while live TV was off: missed.
  auto late = Schedule("Two", kStart + 40min);
  // Works on a copy of the current settings. Replacing the service leaves the old recorder with a
  // pointer to the former one, so Make has to follow before the next step.
  settings::Settings off = settings_->Current();
  off.live_tv.enabled = false;
  settings_ = std::make_unique<settings::Service>(&repos_->settings, off);
  Make();
  // "Two" runs from kStart + 40min to kStart + 70min. At 41 minutes it is on air but live TV is
  // off, so it stays scheduled. At 80 minutes it is over, and with no earlier reason in the row it
  // fails as "missed".
  now_ = kStart + 41min;
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(late.id).status, "scheduled");
  now_ = kStart + 80min;
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(late.id).status, "failed");
  EXPECT_EQ(Get(late.id).error, "missed");
}

TEST_P(RecorderTest, AVanishedWorkerIsRetriedThenGivenUp) {
  ScriptedWorker a;
  ASSERT_TRUE(fleet_->Add("A", a.Handler(), {"dvr"}));
  Library();
  Make();
  auto r = Schedule("One", kStart);
  recorder_->Step(Ctx());
  Set(a, r.id, "recording", 300);
  // This step puts the 300 bytes into the row. The end of the test depends on them, since by then
  // the worker no longer tells what it has.
  recorder_->Step(Ctx());
  // The worker forgets the recording (it restarted): posted again with the same path.
  {
    std::lock_guard lock(a.mu);
    a.items.clear();
  }
  now_ = kStart + 35min;  // past the end, within 10 minutes
  recorder_->Step(Ctx());
  ASSERT_EQ(a.posts.size(), 2u);
  // The path is taken from the row and not worked out again, so the worker continues with the same
  // file after its restart.
  EXPECT_EQ(a.posts[1].path, a.posts[0].path);
  // The worker stops answering; 10 minutes past the end the stored bytes are filed.
  {
    std::lock_guard lock(a.mu);
    a.list_status = 500;
  }
  // Fifteen minutes past the end, beyond the ten minutes the recorder waits for a lost worker.
  // Since data had been seen, the recording is completed with a note instead of failed, and its
  // file is indexed.
  now_ = kStart + 45min;
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(r.id).status, "completed");
  EXPECT_EQ(Get(r.id).error, "the worker went away before the recording was finished");
  EXPECT_EQ(scans_.size(), 1u);
}

TEST_P(RecorderTest, WithOneTunerTheHigherPriorityRuleRecordsAndTheOtherSaysWhy) {
  ScriptedWorker a;
  ASSERT_TRUE(fleet_->Add("A", a.Handler(), {"dvr"}));
  Library();
  store::Recordings rec(&GetPool());
  store::TVProgram p;
  p.channel = "5.1";
  p.series_id = "SH1";
  p.title = "Low";
  auto low = rec.CreateRecordingRule(Ctx(), false, p);
  p.channel = "6.1";
  p.series_id = "SH2";
  p.title = "High";
  auto high = rec.CreateRecordingRule(Ctx(), false, p);
  ASSERT_TRUE(low && high);
  // Both programmes start at the same time, so without this change the rules would tie and the
  // order of the ids would decide. Priority 10 against 0 makes the outcome certain.
  ASSERT_TRUE(rec.ChangeRecordingRule(Ctx(), high->id, {.priority = 10}));
  Make(1);
  auto l = Schedule("Low", kStart, 30min, low->id);
  store::TVProgram hp;
  hp.channel = "6.1";
  hp.start = kStart;
  hp.end = kStart + 30min;
  hp.title = "High";
  auto h = rec.ScheduleRecording(Ctx(), high->id, hp);
  ASSERT_TRUE(h);
  // The two programmes must be two rows. If they shared one, the checks below would compare a
  // recording with itself.
  ASSERT_NE(h->id, l.id);
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(h->id).status, "recording");
  EXPECT_EQ(Get(l.id).status, "scheduled");
  EXPECT_EQ(Get(l.id).error, "no tuner is free: \u201cHigh\u201d has a higher priority");
  // The recording without a tuner is held back on the server and never sent to a worker.
  ASSERT_EQ(a.posts.size(), 1u);
}

TEST_P(RecorderTest, RecordsFromAStandInTunerThroughARealWorker) {
  auto dev = salverin::media::hdhomerun::testing::Device::Start(
      {.channels = {{.number = "5.1", .name = "Five"}}});
  ASSERT_TRUE(dev) << dev.error().Message();
  // The process id in the name keeps test runs at the same time out of each other's files, and the
  // removal clears what an earlier process with that id left behind.
  auto root = std::filesystem::temp_directory_path() / ("kavrin-rec-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  // The two callbacks replace the worker's surroundings: the channel number leads to the test
  // device's stream, and the recording's server path is placed below the temporary root.
  worker::Recorder w(
      worker::RecorderDeps{.channel = [&](const base::Context&, const std::string& number,
                                          const std::vector<std::string>&)
                               -> base::Result<salverin::media::hdhomerun::Channel> {
                             salverin::media::hdhomerun::Channel c;
                             c.number = number;
                             c.playable = true;
                             c.stream_url = (*dev)->StreamURL(number);
                             return c;
                           },
                           .resolve = [&](std::string_view p) -> base::Result<std::string> {
                             return root.string() + base::path::Clean("/" + std::string(p));
                           }});
  http::Router router;
  w.AddRoutes(router);
  ASSERT_TRUE(fleet_->Add("A", router.AsHandler(), {"dvr"}));
  Library();
  // The worker is not given the fixture's clock, so the test uses real time, and the loop below
  // keeps moving now_ along with it.
  now_ = base::Now();
  Make();
  // Two seconds long and due at once. With no late padding the recording should be over shortly
  // after it begins.
  auto r = Schedule("Short", now_, 2s);
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(r.id).status, "recording");
  // A bound for a recording that never finishes: after 20 seconds the loop ends and the status
  // check reports the failure with the row's error.
  base::Time end = base::Now() + 20s;
  while (base::Now() < end && Get(r.id).status == "recording") {
    std::this_thread::sleep_for(200ms);
    now_ = base::Now();
    recorder_->Step(Ctx());
  }
  store::Recording got = Get(r.id);
  EXPECT_EQ(got.status, "completed") << got.error.value_or("");
  EXPECT_GT(got.bytes, 0);
  ASSERT_TRUE(got.path);
  EXPECT_TRUE(std::filesystem::exists(root.string() + *got.path));
  // The row must hold the file's exact size, so the last count the worker reported has to include
  // the data written at the very end.
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(root.string() + *got.path)), got.bytes);
  std::filesystem::remove_all(root);
}

TEST_P(RecorderTest, ADeletedRunningRecordingIsStoppedAndKeepsWhatItHas) {
  ScriptedWorker a;
  ASSERT_TRUE(fleet_->Add("A", a.Handler(), {"dvr"}));
  Library();
  Make();
  store::Recordings rec(&GetPool());
  auto with_data = Schedule("One", kStart);
  auto empty = Schedule("Two", kStart, 30min, std::nullopt, "6.1");
  recorder_->Step(Ctx());
  Set(a, with_data.id, "recording", 700);
  Set(a, empty.id, "waiting", 0, "all tuners are busy");
  recorder_->Step(Ctx());
  for (const auto& id : {with_data.id, empty.id}) {
    // Taken while the row still says recording, because Stop needs the worker and path from it.
    // The cancel comes next and Stop last, the order Stop asks of its callers.
    store::Recording before = Get(id);
    ASSERT_TRUE(rec.CancelRecording(Ctx(), id));
    ASSERT_TRUE(recorder_->Stop(Ctx(), before));
  }
  // The 700 bytes turn the cancelled row into a completed one that is filed. The other recording
  // had no data, so it stays cancelled and nothing is indexed for it.
  EXPECT_EQ(Get(with_data.id).status, "completed");
  EXPECT_EQ(Get(with_data.id).error, "stopped early");
  EXPECT_EQ(Get(with_data.id).bytes, 700);
  EXPECT_EQ(Get(empty.id).status, "cancelled");
  ASSERT_EQ(scans_.size(), 1u);
  // Cancelled and completed rows are never due again.
  recorder_->Step(Ctx());
  // Both posts date from the first step; the step after the stops added none.
  EXPECT_EQ(a.posts.size(), 2u);
  // A recording that never reached a worker needs nothing.
  auto never = Schedule("Three", kStart + 3h);
  // The row names no worker, so there is nothing to end, and Stop succeeds without asking anyone.
  EXPECT_TRUE(recorder_->Stop(Ctx(), never));
}

TEST_P(RecorderTest, ARuleKeepsItsNewestEpisodesAndTrashesTheOlder) {
  ScriptedWorker a;
  ASSERT_TRUE(fleet_->Add("A", a.Handler(), {"dvr"}));
  std::string lib = Library();
  std::vector<std::string> discarded;
  MakeWith(0, [&](const base::Context&, std::string_view kind, std::string_view id) {
    discarded.push_back(std::string(kind) + ":" + std::string(id));
    return base::Ok();
  });
  store::Recordings rec(&GetPool());
  store::TVProgram p;
  p.channel = "5.1";
  p.series_id = "SH1";
  p.title = "Show";
  auto rule = rec.CreateRecordingRule(Ctx(), false, p);
  ASSERT_TRUE(rule);
  ASSERT_TRUE(rec.ChangeRecordingRule(Ctx(), rule->id, {.keep = 1}));
  // Ended an hour and a half before kStart. It is marked completed by hand below, otherwise the
  // step would treat it as a programme that was missed.
  auto older = Schedule("Show", kStart - 2h, 30min, rule->id);
  auto newer = Schedule("Show", kStart, 30min, rule->id);
  ASSERT_TRUE(rec.MarkRecording(Ctx(), older.id,
                                {.status = "completed", .library_id = lib, .path = "/tv/old.ts"}));
  // The older episode's file is in the catalogue, as a file of a series.
  auto show = GetPool().QueryRow(Ctx(),
                                 "insert into shows (title, sort_title, source) values ('Show', "
                                 "'Show', 'local') returning id::text",
                                 {});
  std::string show_id;
  ASSERT_TRUE(show->Scan({&show_id}));
  // The path is the same as in the older recording's row. That shared path is what leads from the
  // recording to its item in the catalogue.
  ASSERT_TRUE(GetPool().Exec(Ctx(),
                             "insert into media_files (file_key, library_id, library_name, path, "
                             "kind, show_id) values ('k1', $1, 'TV', '/tv/old.ts', 'episode', $2)",
                             {lib, show_id}));
  recorder_->Step(Ctx());
  // The limit is applied when a recording completes, so finishing the newer episode is what pushes
  // the older one beyond the one the rule keeps.
  Set(a, newer.id, "done", 100);
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(newer.id).status, "completed");
  EXPECT_EQ(discarded, std::vector<std::string>{"show:" + show_id});
  // The older recording's row is deleted as well, not just marked, so it leaves the list together
  // with its file.
  EXPECT_TRUE(base::Is(rec.GetRecording(Ctx(), older.id).error(), store::ErrNotFound));
}

// The farm's sessions as a farm recorder sees them: placements by key, and what the worker lists.
struct ScriptedFarm : RecordSessions {
  std::mutex mu;
  // The requests that were accepted, kept apart by call: ensured reuses a placement if there is
  // one, opened always makes a new one.
  std::vector<salverin::media::session::Open> ensured, opened;
  // Counts failed calls too, unlike ensured, so a test can see an attempt that was turned away.
  int ensure_calls = 0;
  std::map<std::string, std::string> placed;  // key -> worker
  std::vector<salverin::media::session::RecordStatus> listed;
  // While set, Ensure and Status fail with this error. Open and Stop do not look at it.
  std::optional<base::Error> unreachable;
  std::vector<std::string> stopped;
  // Empty means the session is already gone, and Stop answers with the not-found error.
  std::optional<salverin::media::session::RecordStatus> stop_answer;

  base::Result<std::string> Ensure(const base::Context&,
                                   const salverin::media::session::Open& open) override {
    std::lock_guard l(mu);
    ++ensure_calls;
    if (unreachable) return std::unexpected(*unreachable);
    ensured.push_back(open);
    // An existing placement is kept and its worker returned; try_emplace changes nothing when the
    // key is known.
    return placed.try_emplace(open.key, "farm-1").first->second;
  }
  base::Result<std::string> Open(const base::Context&,
                                 const salverin::media::session::Open& open) override {
    std::lock_guard l(mu);
    opened.push_back(open);
    return placed[open.key] = "farm-1";
  }
  void Forget(std::string_view key) override {
    std::lock_guard l(mu);
    placed.erase(std::string(key));
  }
  std::optional<std::string> Placement(std::string_view key) const override {
    auto it = placed.find(std::string(key));
    if (it == placed.end()) return std::nullopt;
    return it->second;
  }
  base::Result<salverin::media::session::Status> Status(const base::Context&,
                                                        std::string_view) override {
    std::lock_guard l(mu);
    if (unreachable) return std::unexpected(*unreachable);
    // The key is ignored, and the list is the same for any session. The recorder has to find its
    // own recording in it by id.
    return salverin::media::session::Status{.recordings = listed};
  }
  base::Result<salverin::media::session::RecordStatus> Stop(const base::Context&,
                                                            std::string_view key) override {
    std::lock_guard l(mu);
    stopped.push_back(std::string(key));
    // The placement goes even when the answer is going to be not found, so a stopped key is
    // unknown afterwards.
    placed.erase(std::string(key));
    if (!stop_answer) return std::unexpected(salverin::media::session::ErrNotFound.ToError());
    return *stop_answer;
  }
  void List(const std::string& id, std::string state, int64_t bytes, std::string error = "") {
    std::lock_guard l(mu);
    // Replaces the whole list, so the scripted worker knows one recording at a time.
    listed = {{.id = id, .state = std::move(state), .error = std::move(error), .bytes = bytes}};
  }
};

TEST_P(RecorderTest, OnTheFarmARecordingIsASessionFollowedToTheEnd) {
  std::string lib = Library();
  Make();
  auto farm = std::make_shared<ScriptedFarm>();
  // The prefix makes the two views of a path differ. A mix-up between the farm's path and the
  // server's would show in the checks below.
  recorder_->UseSalverin(farm, [](const base::Context&, std::string_view path) {
    return base::Result<std::string>("/farm" + std::string(path));
  });
  auto one = Schedule("One", kStart);
  const std::string path = "/tv/One/Season 2024/One - 2024-03-05 20 00 00 - One.ts";

  // Placed, but the worker does not list it yet: opened afresh, still scheduled.
  recorder_->Step(Ctx());
  ASSERT_EQ(farm->ensured.size(), 1u);
  const auto& open = farm->ensured[0];
  EXPECT_EQ(open.kind, "record");
  EXPECT_EQ(open.key, "rec-" + one.id);
  EXPECT_EQ(open.tuners, std::vector<std::string>{"http://t"});
  ASSERT_TRUE(open.record);
  EXPECT_EQ(open.record->path, "/farm" + path);
  EXPECT_EQ(open.record->channel, "5.1");
  EXPECT_EQ(open.record->until, kStart + 30min);
  // Ensure answered with a placement, yet the worker's list is empty, so the session is opened
  // anew. The row stays scheduled until the worker really lists the recording.
  EXPECT_EQ(farm->opened.size(), 1u);
  EXPECT_EQ(Get(one.id).status, "scheduled");

  // Listed as waiting, then recording: the row shows the farm worker and the server's path.
  farm->List(one.id, "waiting", 0, "every tuner is busy");
  recorder_->Step(Ctx());
  auto r = Get(one.id);
  EXPECT_EQ(r.status, "recording");
  EXPECT_EQ(r.worker, "farm-1");
  // The farm was given the path with its prefix, but the row keeps the server's own path, since
  // indexing and the library work with that one.
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.library_id, lib);
  EXPECT_EQ(r.error, "every tuner is busy");
  farm->List(one.id, "recording", 700);
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(one.id).error, std::nullopt);
  EXPECT_EQ(Get(one.id).bytes, 700);

  // Failed before the end: the session is opened afresh and the recording keeps recording.
  farm->List(one.id, "failed", 700, "worker shut down");
  recorder_->Step(Ctx());
  // One opening came from the first step and one from this failure. The clock is still before the
  // end, so there is airing left to record.
  EXPECT_EQ(farm->opened.size(), 2u);
  EXPECT_EQ(Get(one.id).status, "recording");

  // Done: completed, filed once, and the key forgotten.
  farm->List(one.id, "done", 900);
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(one.id).status, "completed");
  EXPECT_EQ(Get(one.id).bytes, 900);
  // Forgetting the key on completion keeps a finished recording from holding on to a placement.
  EXPECT_FALSE(farm->Placement("rec-" + one.id));
  ASSERT_EQ(scans_.size(), 1u);
  EXPECT_EQ(scans_[0], lib + " " + path);
}

TEST_P(RecorderTest, OnTheFarmFailuresAreNotedAndLostWorkersFileWhatTheyHad) {
  Library();
  tuners_.clear();
  Make();
  auto farm = std::make_shared<ScriptedFarm>();
  recorder_->UseSalverin(farm, [](const base::Context&, std::string_view path) {
    return base::Result<std::string>(std::string(path));
  });
  auto one = Schedule("One", kStart);
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(one.id).status, "scheduled");
  EXPECT_EQ(Get(one.id).error, "no HDHomeRun tuner is set up");
  // Without a tuner address no session is asked for at all; the reason is noted before the farm is
  // involved.
  EXPECT_TRUE(farm->ensured.empty());
  now_ = kStart + 31min;
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(one.id).status, "failed");
  EXPECT_EQ(Get(one.id).error, "no HDHomeRun tuner is set up");

  // A running recording whose worker cannot be reached: noted until 10 minutes past its end,
  // then completed with the bytes it had.
  tuners_ = {"http://t"};
  now_ = kStart - 30s;
  auto two = Schedule("Two", kStart + 1h);
  now_ = kStart + 1h;
  // Listed before the first step, so that single step both starts following it and stores its 300
  // bytes.
  farm->List(two.id, "recording", 300);
  recorder_->Step(Ctx());
  ASSERT_EQ(Get(two.id).status, "recording");
  farm->unreachable = base::Errorf("no link to farm-1");
  // "Two" ends at kStart + 1h 30min. This is five minutes later, within the ten minutes of grace,
  // so the trouble is just noted. The next time, at 1h 41min, is eleven minutes past the end, and
  // the recorder gives up.
  now_ = kStart + 1h + 35min;
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(two.id).status, "recording");
  EXPECT_EQ(Get(two.id).error, "no link to farm-1");
  now_ = kStart + 1h + 41min;
  recorder_->Step(Ctx());
  EXPECT_EQ(Get(two.id).status, "completed");
  EXPECT_EQ(Get(two.id).error, "the worker went away before the recording was finished");
  EXPECT_EQ(Get(two.id).bytes, 300);
}

// A refusal of the coordinator is noted on the recording by its message, not its raw answer.
TEST_P(RecorderTest, OnTheFarmARefusedPlacementIsNotedInWords) {
  Library();
  Make();
  auto farm = std::make_shared<ScriptedFarm>();
  recorder_->UseSalverin(farm, [](const base::Context&, std::string_view path) {
    return base::Result<std::string>(std::string(path));
  });
  // The error's text holds the raw body, while its payload carries the status code and body
  // separately. A readable message can be taken from the payload without picking the text apart.
  auto refusal = [](int code, std::string body) {
    return base::Error::WithPayload(fmt::format("salverin: {} {}", code, body),
                                    farmclient::StatusError{code, body});
  };
  struct Case {
    const char* name;
    base::Error err;
    std::string noted;
  };
  // The expected text is the prefix plus the message inside the body. A body that is not JSON, or
  // an error without the payload, keeps its text as it was. The first body contains a bracket
  // followed by a quote, which would end a plain raw string, hence the delimiter j.
  const Case cases[] = {
      {"an error envelope",
       refusal(503, R"j({"error":{"code":"NO_SESSION_WORKER","message":"no worker can take the )j"
                    R"j(session (w1: reaches none of the session's tuners)"}})j"),
       "salverin: no worker can take the session (w1: reaches none of the session's tuners)"},
      {"a plain error member", refusal(409, R"({"error":"the client is paused"})"),
       "salverin: the client is paused"},
      {"an answer that is no envelope", refusal(502, "Bad Gateway"), "salverin: 502 Bad Gateway"},
      {"no answer at all", base::Errorf("no link to farm-1"), "no link to farm-1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases lie an hour apart and last half an hour, so their airings never overlap.
    auto r = Schedule(c.name, kStart + std::chrono::hours(++n));
    now_ = r.start;
    farm->unreachable = c.err;
    recorder_->Step(Ctx());
    EXPECT_EQ(Get(r.id).status, "scheduled");
    EXPECT_EQ(Get(r.id).error, c.noted);
    // Moves past this airing's end, so the recording is finished with before the next case begins.
    now_ = r.end + 1min;
    recorder_->Step(Ctx());
  }
}

// A placement that failed as the airing began is tried again within seconds, not at the next
// tick: the coordinator may have been out of reach for a moment only.
TEST_P(RecorderTest, OnTheFarmAFailedPlacementIsTriedAgainSoon) {
  Library();
  // Set before Make, which copies it. With an hour between ticks, a second attempt within the
  // test's waiting time can only come from the quick retry.
  tick_ = 1h;
  Make();
  auto farm = std::make_shared<ScriptedFarm>();
  recorder_->UseSalverin(farm, [](const base::Context&, std::string_view path) {
    return base::Result<std::string>(std::string(path));
  });
  auto one = Schedule("One", kStart);
  // Set before the thread starts and left alone after that, because the loop reads it without a
  // lock.
  now_ = kStart;
  farm->unreachable = base::Errorf("write: Broken pipe");
  auto [ctx, cancel] = base::WithCancel(Ctx());
  // The thread gets its own copy of the context, and cancelling still reaches it.
  std::thread loop([&, ctx = ctx] { recorder_->Run(ctx); });
  auto calls = [&] {
    std::lock_guard l(farm->mu);
    return farm->ensure_calls;
  };
  // Waits up to 30 seconds for the first attempt, which must fail before the farm is made
  // reachable again. The second wait has the same limit and ends as soon as the retry arrives.
  for (int i = 0; i < 300 && calls() == 0; ++i) std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(farm->mu);
    farm->unreachable.reset();
  }
  for (int i = 0; i < 300 && calls() < 2; ++i) std::this_thread::sleep_for(100ms);
  // The loop is ended and joined before anything is checked. A failed assertion returns from the
  // test, and destroying a thread that was not joined would end the whole process.
  cancel();
  loop.join();
  EXPECT_GE(calls(), 2) << "the failed placement was not tried again before the next tick";
  std::lock_guard l(farm->mu);
  // Failed calls are not kept in this list, so an entry proves that the retry was accepted and not
  // merely made.
  ASSERT_FALSE(farm->ensured.empty());
  EXPECT_EQ(farm->ensured[0].key, "rec-" + one.id);
}

TEST_P(RecorderTest, OnTheFarmAStopAfterARestartAttachesFirst) {
  std::string lib = Library();
  Make();
  auto farm = std::make_shared<ScriptedFarm>();
  recorder_->UseSalverin(farm, [](const base::Context&, std::string_view path) {
    return base::Result<std::string>(std::string(path));
  });
  auto one = Schedule("One", kStart);
  now_ = kStart;
  // Already listed as recording, so one step is enough to bring the row to that status.
  farm->List(one.id, "recording", 100);
  recorder_->Step(Ctx());
  auto r = Get(one.id);
  ASSERT_EQ(r.status, "recording");

  // The server restarted: no placement is known. The stop attaches, then stops and files.
  farm->placed.clear();
  // Emptied so that the count below covers the request made by Stop alone, without the one from
  // the first step.
  farm->ensured.clear();
  farm->stop_answer = salverin::media::session::RecordStatus{
      .id = one.id, .state = "done", .bytes = 400, .path = *r.path};
  ASSERT_TRUE(recorder_->Stop(Ctx(), r));
  ASSERT_EQ(farm->ensured.size(), 1u);
  EXPECT_EQ(farm->ensured[0].record->until, kStart + 30min);  // the programme's end
  EXPECT_EQ(farm->stopped, std::vector<std::string>{"rec-" + one.id});
  EXPECT_EQ(Get(one.id).status, "completed");
  EXPECT_EQ(Get(one.id).error, "stopped early");
  ASSERT_EQ(scans_.size(), 1u);

  // A session already gone: the stop succeeds and writes nothing.
  farm->stop_answer.reset();
  // The row was completed above and the farm answers not found. For a stop that is the wanted
  // result, so it is no error.
  EXPECT_TRUE(recorder_->Stop(Ctx(), r));
}

// The server's own watch of a farm recording reads the file below its media root, and says why
// when there is nothing to watch there.
TEST_P(RecorderTest, OnTheFarmARecordingIsWatchedFromTheServersViewOfItsFile) {
  std::string lib = Library();
  std::string tmpl = (std::filesystem::temp_directory_path() / "farm-watch-XXXXXX").string();
  // mkdtemp writes the real name into the string it is given, which is why the template is a plain
  // string and is copied to root only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/tv/One");
  // Built here and not through Make, which sets neither a media root nor a watch folder; without
  // the latter the server serves no watches of its own.
  recorder_ = std::make_unique<Recorder>(Options{.db = &GetPool(),
                                                 .settings = settings_.get(),
                                                 .hub = fleet_->SharedHub(),
                                                 .now = [this] { return now_; },
                                                 .media_root = root,
                                                 .watch_dir = root + "/watch"});
  recorder_->UseSalverin(std::make_shared<ScriptedFarm>(),
                         [](const base::Context&, std::string_view path) {
                           return base::Result<std::string>(std::string(path));
                         });
  // Loads the row anew for each request, so the answer depends on what the case has stored by
  // then.
  http::Server server([this](http::ResponseWriter& w, http::Request& r) {
    auto rec = store::Recordings(&GetPool()).GetRecording(r.Ctx(), r.url.Query().Get("id"));
    if (!rec) return w.WriteHeader(500);
    recorder_->Watch(w, r, *rec, r.url.Query().Get("name"));
  });
  auto listener = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  const std::string base = "http://" + (*listener)->Addr();
  std::thread serving([&] { (void)server.Serve(**listener); });
  // Cleans up however the test ends, also after a failed assertion. Closing the server comes
  // first, as it lets Serve return; the thread can then be joined, and the folder is removed when
  // nobody serves from it.
  struct Close {
    http::Server& s;
    std::thread& t;
    std::string dir;
    ~Close() {
      s.Close();
      t.join();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } close{server, serving, root};

  // For file, null writes nothing, an empty string writes the recording's own file, and a suffix
  // is added to that path, so ".partial" stands for a file still being recorded.
  struct Case {
    const char* name;
    std::string status;  // empty: left scheduled
    int64_t bytes;
    const char* file;  // appended to the path of the file written below the media root, or null
    const char* watch;
    int want;
    const char* says;
  };
  // Each case gets one condition further: status, then bytes, then whether the file can be seen
  // here, then the requested name. The third has 4096 bytes in its row but no file on disk, which
  // gives 503. The last two do have a file, so their 404 comes from the name that was asked for.
  const Case cases[] = {
      {"not started", "", 0, nullptr, "index.m3u8", 409, "this recording has not started yet"},
      {"nothing yet", "recording", 0, nullptr, "index.m3u8", 409, "nothing is recorded yet"},
      {"out of reach", "recording", 4096, nullptr, "index.m3u8", 503,
       "the recording's file is on storage this server cannot reach"},
      {"not a watch file", "recording", 4096, ".partial", "index.html", 404, "no such file"},
      {"a segment not made", "completed", 4096, "", "seg00042.ts", 404, "no such file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Schedule(c.name, kStart + std::chrono::hours(++n));
    // The path has no leading slash and is taken below the media root, both here and by the
    // recorder.
    const std::string path = "tv/One/" + r.id + ".ts";
    if (!c.status.empty()) {
      // Writes the row directly, without a step, so the case controls exactly which status and
      // byte count Watch sees.
      ASSERT_TRUE(store::Recordings(&GetPool())
                      .MarkRecording(Ctx(), r.id,
                                     {.status = c.status,
                                      .worker = "farm-1",
                                      .library_id = lib,
                                      .path = path,
                                      .bytes = c.bytes}));
    }
    if (c.file) {
      ASSERT_TRUE(base::fs::WriteAtomic(root + "/" + path + c.file, "ts"));
    }
    http::Client client;
    auto resp = client.Get(Ctx(), base + "/?id=" + http::QueryEscape(r.id) + "&name=" + c.watch);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.want);
    // Parsing without exceptions turns a body that is not JSON into a value that is no object. The
    // comparison then fails with an empty text instead of the test ending in an exception.
    auto body = json::parse(*resp->ReadBody(), nullptr, false);
    EXPECT_EQ(body.is_object() ? body.value("/error/message"_json_pointer, "") : "", c.says);
  }
}

// Instantiates the parameterised suite. Without it the TEST_P bodies would be compiled but not
// run; the plain tests near the top do not depend on it.
KAVRIN_STORE_ENGINES(RecorderTest);

}  // namespace
}  // namespace kavrin::recording
