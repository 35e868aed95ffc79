#include "kavrin/services/livetv/livetv.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "kavrin/data/settings/service.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/testing.h"
#include "kavrin/fleet/farmsession/farmsession.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "kavrin/fleet/workers/testing.h"

namespace kavrin::livetv {
namespace {

namespace http = base::http;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A media worker's live TV routes, answering from what the test sets.
struct StandIn {
  std::mutex mu;
  // Deliberately out of order, with "2.9" marked not playable: the tests rely on both to see
  // sorting and to see which channels a survey measures.
  json lineup =
      json{{"tuners",
            {{{"id", "1010ABCD"},
              {"name", "Den"},
              {"model", "HDHR5"},
              {"tuner_count", 2},
              {"base_url", "http://10.0.0.5"}}}},
           {"channels",
            {{{"number", "10.1"}, {"name", "Ten"}, {"playable", true}, {"tuner_id", "1010ABCD"}},
             {{"number", "2.10"}, {"name", "TwoTen"}, {"playable", true}, {"tuner_id", "1010ABCD"}},
             {{"number", "2.9"},
              {"name", "TwoNine"},
              {"playable", false},
              {"reason", "Copy protected"},
              {"tuner_id", "1010ABCD"}},
             {{"number", "2.1"},
              {"name", "TwoOne"},
              {"hd", true},
              {"playable", true},
              {"tuner_id", "1010ABCD"}}}}};
  // No addresses by default, so a test that leaves the tuner list empty ends up with no tuner at
  // all.
  json detected = json{{"tuners", json::array()}};
  json scan = json{{"tuners", json::array()}};
  int lineup_status = 200;
  std::string lineup_body;  // sent as it is when set
  int busy_answers = 0;     // signal answers 409 this many times
  // Atomic because the tests read the counts without taking the lock that the handler holds.
  std::atomic<int> lineup_calls{0}, detect_calls{0}, signal_calls{0}, scan_posts{0};
  // The lineup, scan start and signal routes each overwrite last_query; detection and scan status
  // leave it alone. last_live holds the path together with the query.
  std::string last_query, last_live;
  // Called while a lineup is being answered, before the answer goes.
  std::function<void()> answering;

  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard lock(mu);
      auto reply = [&](int status, const std::string& body) {
        w.Headers().Set("Content-Type", "application/json");
        w.WriteHeader(status);
        (void)w.Write(body);
      };
      const std::string& p = r.url.path;
      if (p == "/tv/detected") {
        ++detect_calls;
        return reply(200, detected.dump());
      }
      if (p == "/tv/lineup") {
        ++lineup_calls;
        if (answering) answering();
        last_query = r.url.raw_query;
        // The raw body goes out with lineup_status, which lets a test send an error or text that
        // is not JSON.
        if (!lineup_body.empty()) return reply(lineup_status, lineup_body);
        return reply(lineup_status, lineup.dump());
      }
      if (p == "/tv/scan" && r.method == "POST") {
        ++scan_posts;
        last_query = r.url.raw_query;
        w.WriteHeader(202);
        return;
      }
      // Catches every other method on this path, so the POST check has to come first.
      if (p == "/tv/scan") return reply(200, scan.dump());
      if (p == "/tv/signal") {
        ++signal_calls;
        last_query = r.url.raw_query;
        // Comes before the channel is looked at, so any channel uses up a busy answer. With 6 set,
        // the first six requests get 409 and the seventh is the first to be measured.
        if (busy_answers > 0) {
          --busy_answers;
          return reply(409, R"({"error":"hdhomerun: every tuner is busy"})");
        }
        // One channel that fails for good although the lineup calls it playable, so a survey has
        // something to skip without retrying.
        if (r.url.Query().Get("channel") == "10.1") {
          return reply(404, R"({"error":"channel 10.1 is not in the lineup"})");
        }
        return reply(200, R"({"strength":91,"quality":82,"symbol":100,"rating":"excellent"})");
      }
      if (p.starts_with("/tv/live/")) {
        // Keeps the query too, so a test can tell whether the tuner addresses were passed along.
        last_live = r.url.RequestURI();
        w.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
        w.Headers().Set("Cache-Control", "no-cache");
        w.WriteHeader(200);
        (void)w.Write("#EXTM3U\n");
        return;
      }
      reply(404, R"({"error":"404 page not found"})");
    };
  }
};

// Keeps an answer in memory. As with a real connection, the first status sent is final and a body
// written without one implies 200.
class Recorder : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header_; }
  void WriteHeader(int s) override {
    // Zero means that nothing was sent yet; a later status is ignored.
    if (status_ == 0) status_ = s;
  }
  base::Status Write(std::string_view d) override {
    WriteHeader(200);
    body_ += d;
    return {};
  }
  base::Status Flush() override { return {}; }
  int StatusCode() const override { return status_; }
  int64_t Written() const override { return static_cast<int64_t>(body_.size()); }
  const std::string& Body() const { return body_; }

 private:
  http::Header header_;
  std::string body_;
  int status_ = 0;
};

// Load figures set by the test. A worker that is not named has no pressure and is not saturated,
// so a test names only the exceptions.
class FakeLoad : public LoadView {
 public:
  std::map<std::string, double, std::less<>> pressure;
  std::set<std::string, std::less<>> saturated;
  double PressureOf(std::string_view w) override {
    auto it = pressure.find(w);
    return it == pressure.end() ? 0 : it->second;
  }
  bool Saturated(std::string_view w) override { return saturated.contains(w); }
};

class LiveTVTest : public store::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip or fatal failure in the base class only ends that function. Without this check the
    // setup would go on to use a pool that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    repos_ = std::make_unique<store::testing::Repos>(&GetPool());
    fleet_ = std::make_unique<workers::testing::Fleet>();
    ASSERT_TRUE(fleet_->Ok());
    Make(true, {"http://10.0.0.5"});
  }
  // The service goes first: it uses the hub, and its destructor waits for a running survey, which
  // may still be asking workers.
  void TearDown() override {
    service_.reset();
    fleet_.reset();
  }

  // Replaces the service with one that has empty caches and no placements. The hub and
  // worker_wait_ are read here, so a change to either takes effect only with the next call.
  void Make(bool enabled, std::vector<std::string> tuners, std::shared_ptr<LoadView> load = {}) {
    // The old service holds a plain pointer to the settings object replaced below, so it has to be
    // gone before that.
    service_.reset();
    settings::Settings doc;
    doc.live_tv.enabled = enabled;
    doc.live_tv.tuners = std::move(tuners);
    settings_ = std::make_unique<settings::Service>(&repos_->settings, doc);
    // The clock reads now_ through the fixture, so adding to now_ ages what the service has
    // cached. The short busy wait keeps the retries of a survey quick.
    service_ = std::make_unique<Service>(Options{.hub = fleet_->SharedHub(),
                                                 .store = store::TVChannels(&GetPool()),
                                                 .settings = settings_.get(),
                                                 .load = std::move(load),
                                                 .now = [this] { return now_; },
                                                 .busy_wait = 10ms,
                                                 .worker_wait = worker_wait_});
  }
  // The "livetv" capability is what makes the service count this as a tuner worker.
  void AddWorker(const std::string& name, StandIn& s) {
    ASSERT_TRUE(fleet_->Add(name, s.Handler(), {"livetv"}));
  }
  store::TVChannels Channels() { return store::TVChannels(&GetPool()); }

  // Stands still until a test adds to it.
  base::Time now_ = base::FromUnix(1'800'000'000);
  base::Duration worker_wait_ = 20s;
  std::unique_ptr<store::testing::Repos> repos_;
  std::unique_ptr<workers::testing::Fleet> fleet_;
  std::unique_ptr<settings::Service> settings_;
  std::unique_ptr<Service> service_;
};

// "abc" counts as 0.0 and comes first, and "7" counts as 7.0. "2.10" follows "2.9" because the
// minor part is compared as a number: 10 against 9.
TEST(ChannelOrder, MajorThenMinorNumber) {
  std::vector<std::string> numbers = {"10.1", "2.10", "abc", "2.9", "7", "2.1"};
  std::stable_sort(numbers.begin(), numbers.end(), ChannelLess);
  EXPECT_EQ(numbers, (std::vector<std::string>{"abc", "2.1", "2.9", "2.10", "7", "10.1"}));
}

TEST_P(LiveTVTest, LineupIsSortedMergedWithTheCatalogueAndCached) {
  StandIn s;
  AddWorker("alpha", s);
  auto ch = Channels();
  // Only two of the four lineup channels get a row. "2.9" and "10.1" stay unknown to the
  // catalogue, which tests the defaults and the rows added later.
  ASSERT_TRUE(ch.SyncTVChannels(Ctx(), {{"2.1", "Old name"}, {"2.10", "TwoTen"}}));
  // Not enabled but favourite, both the opposite of the defaults, so the checks below can't pass
  // by accident.
  ASSERT_TRUE(ch.SetTVChannel(Ctx(), "2.1", false, true));
  ASSERT_TRUE(ch.SetTVSignal(Ctx(), "2.1", 80, 70, 60, "good", now_));
  // A rating without a time shows no signal.
  ASSERT_TRUE(
      GetPool().Exec(Ctx(), "update tv_channels set signal_rating = 'poor' where number = '2.10'"));

  auto l = service_->Lineup(Ctx());
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_TRUE(l->enabled);
  EXPECT_EQ(l->source, "settings");
  EXPECT_EQ(l->error, "");
  // The address is escaped as a query value: ":" becomes %3A and "/" becomes %2F.
  EXPECT_EQ(s.last_query, "tuner=http%3A%2F%2F10.0.0.5");
  ASSERT_EQ(l->tuners.size(), 1u);
  std::vector<std::string> order;
  for (const auto& c : l->channels) order.push_back(c.number);
  EXPECT_EQ(order, (std::vector<std::string>{"2.1", "2.9", "2.10", "10.1"}));
  const Channel& first = l->channels[0];
  EXPECT_EQ(first.name, "TwoOne");
  EXPECT_FALSE(first.enabled);
  EXPECT_TRUE(first.favorite);
  ASSERT_TRUE(first.signal);
  EXPECT_EQ(first.signal->rating, "good");
  EXPECT_EQ(first.signal->strength, 80);
  // "2.10", which has a rating but no time of measurement.
  EXPECT_FALSE(l->channels[2].signal);
  EXPECT_TRUE(l->channels[3].enabled);  // no row before: shown

  json j = *l;
  EXPECT_FALSE(j["channels"][0].contains("stream_url"));
  EXPECT_EQ(j["channels"][0]["signal"]["rating"], "good");
  EXPECT_FALSE(j.contains("last_channel"));

  // The catalogue now has every channel, renamed where the tuner's name changed.
  auto rows = ch.ListTVChannels(Ctx());
  ASSERT_TRUE(rows);
  // Reading the lineup also writes it back: the two rows from before plus "2.9" and "10.1" make
  // four.
  EXPECT_EQ(rows->size(), 4u);
  for (const auto& r : *rows) {
    if (r.number == "2.1") {
      EXPECT_EQ(r.name, "TwoOne");
    }
  }

  // Within two minutes the cached lineup answers; Invalidate asks the worker again.
  ASSERT_TRUE(service_->Lineup(Ctx()));
  EXPECT_EQ(s.lineup_calls, 1);
  service_->Invalidate();
  ASSERT_TRUE(service_->Lineup(Ctx()));
  EXPECT_EQ(s.lineup_calls, 2);
  // One second past the 120 that a lineup is kept, counted on the fixture's clock.
  now_ += 121s;
  ASSERT_TRUE(service_->Lineup(Ctx()));
  EXPECT_EQ(s.lineup_calls, 3);

  // A tuner change saved while the tuners are being asked: the answer, perhaps from before the
  // change, goes to its caller but is not kept, so the next read asks again and sees the new
  // tuner count.
  service_->Invalidate();
  // Invalidates from inside the worker's answer, which puts the change between the service's
  // question and its reply.
  s.answering = [this] { service_->Invalidate(); };
  ASSERT_TRUE(service_->Lineup(Ctx()));
  EXPECT_EQ(s.lineup_calls, 4);
  s.answering = nullptr;
  s.lineup["tuners"][0]["tuner_count"] = 4;
  auto changed = service_->Lineup(Ctx());
  ASSERT_TRUE(changed);
  // Had the fourth answer been kept, this would still be 4 and the tuner count below would be 2.
  EXPECT_EQ(s.lineup_calls, 5);
  ASSERT_EQ(changed->tuners.size(), 1u);
  EXPECT_EQ(changed->tuners[0].tuner_count, 4);
}

// The call itself succeeds in each case and the reason sits in the error member. A worker's JSON
// message is passed on as it is; a body that is not JSON, such as "<html>", is replaced by the
// status line.
TEST_P(LiveTVTest, LineupFailuresAreCarriedInTheAnswer) {
  struct Case {
    std::string name;
    bool enabled;
    std::vector<std::string> tuners;
    bool worker;
    int status;
    std::string body;
    std::string want_error;
    std::string want_source;
  };
  std::vector<Case> cases = {
      {"off", false, {"http://10.0.0.5"}, true, 200, "", "", "settings"},
      {"no tuner anywhere",
       true,
       {},
       false,
       200,
       "",
       "no HDHomeRun tuner is configured",
       "detected"},
      {"no tuner worker",
       true,
       {"http://10.0.0.5"},
       false,
       200,
       "",
       "no worker can reach the tuner",
       "settings"},
      {"worker error",
       true,
       {"http://10.0.0.5"},
       true,
       502,
       R"({"error":"hdhomerun: no device answered"})",
       "hdhomerun: no device answered",
       "settings"},
      {"error body not JSON",
       true,
       {"http://10.0.0.5"},
       true,
       502,
       "<html>",
       "502 Bad Gateway",
       "settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fleet for each case, so the worker of the case before is not connected. It has to
    // come before Make, which takes the hub from it.
    fleet_ = std::make_unique<workers::testing::Fleet>();
    StandIn s;
    s.lineup_status = c.status;
    s.lineup_body = c.body;
    if (c.worker) AddWorker("alpha", s);
    Make(c.enabled, c.tuners);
    auto l = service_->Lineup(Ctx());
    ASSERT_TRUE(l) << l.error().Message();
    EXPECT_EQ(l->enabled, c.enabled);
    EXPECT_EQ(l->source, c.want_source);
    EXPECT_EQ(l->error, c.want_error);
    EXPECT_TRUE(l->channels.empty());
    if (!c.enabled) {
      // With live TV turned off the worker is not even asked, though it is connected and would
      // answer.
      EXPECT_EQ(s.lineup_calls, 0);
    }
    // Dropped before the next round replaces the fleet whose hub it uses.
    service_.reset();
  }
}

TEST_P(LiveTVTest, DetectionIsMergedSortedAndReusedForFiveMinutes) {
  Make(true, {});
  // Nothing connected: the empty answer is kept too.
  EXPECT_TRUE(service_->Detected(Ctx()).empty());
  StandIn a, b;
  a.detected = json{{"tuners", {"http://10.0.0.9", "http://10.0.0.5"}}};
  b.detected = json{{"tuners", {"http://10.0.0.5", "http://10.0.0.7"}}};
  AddWorker("alpha", a);
  AddWorker("beta", b);
  // Both workers are connected now, but the empty answer from before is less than 300 seconds old
  // and still counts.
  EXPECT_TRUE(service_->Detected(Ctx()).empty());
  now_ += 301s;
  // Four reported addresses become three, because both workers named 10.0.0.5.
  EXPECT_EQ(service_->Detected(Ctx()),
            (std::vector<std::string>{"http://10.0.0.5", "http://10.0.0.7", "http://10.0.0.9"}));
  auto [tuners, source] = service_->Tuners(Ctx());
  EXPECT_EQ(source, "detected");
  EXPECT_EQ(tuners.size(), 3u);
  // The Tuners call reused the detection made just before it.
  EXPECT_EQ(a.detect_calls, 1);
}

TEST_P(LiveTVTest, ChannelsArePlacedByLoadAndStayWhileWatched) {
  StandIn a, b;
  AddWorker("alpha", a);
  AddWorker("beta", b);
  auto load = std::make_shared<FakeLoad>();
  Make(true, {"http://10.0.0.5"}, load);

  // Plays a channel and tells which worker was asked. Both records are cleared afterwards, so the
  // next call sees only its own request.
  auto serve = [&](const std::string& channel) {
    http::Request r;
    Recorder w;
    service_->Serve(w, r, channel, "index.m3u8");
    EXPECT_EQ(w.StatusCode(), 200) << w.Body();
    std::string who = a.last_live.empty() ? "beta" : "alpha";
    a.last_live.clear();
    b.last_live.clear();
    return who;
  };
  // Both workers are idle, so this is a tie, and it goes to alpha.
  EXPECT_EQ(serve("2.1"), "alpha");
  EXPECT_EQ(serve("5.1"), "beta");  // alpha serves one already: 1.5 against 1.0
  load->pressure["beta"] = 0.5;
  EXPECT_EQ(serve("7.1"), "alpha");  // 1.5 against 3.0 once beta is under pressure
  load->saturated.insert("beta");
  EXPECT_EQ(serve("5.1"), "beta");  // a watched channel stays on its worker
  now_ += 121s;
  // Beta is still saturated, so the fresh placement passes it over.
  EXPECT_EQ(serve("5.1"), "alpha");  // unwatched for too long: placed afresh
}

TEST_P(LiveTVTest, RelayPassesTheTunersOnlyForTheMasterPlaylist) {
  StandIn s;
  AddWorker("alpha", s);
  http::Request r;
  Recorder w;
  service_->Serve(w, r, "5.1", "index.m3u8");
  EXPECT_EQ(w.StatusCode(), 200);
  EXPECT_EQ(w.Body(), "#EXTM3U\n");
  EXPECT_EQ(w.Headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(s.last_live, "/tv/live/5.1/index.m3u8?tuner=http%3A%2F%2F10.0.0.5");
  Recorder w2;
  service_->Serve(w2, r, "5.1", "v0_s3.ts");
  // A segment request carries no tuners; the worker was given them with the master playlist.
  EXPECT_EQ(s.last_live, "/tv/live/5.1/v0_s3.ts");

  struct Case {
    std::string name;
    bool enabled;
    std::vector<std::string> tuners;
    int want;
    std::string message;
  };
  for (const Case& c : {Case{"off", false, {"http://10.0.0.5"}, 404, "live TV is turned off"},
                        Case{"no tuner", true, {}, 503, "no HDHomeRun tuner is configured"}}) {
    SCOPED_TRACE(c.name);
    Make(c.enabled, c.tuners);
    Recorder w3;
    service_->Serve(w3, r, "5.1", "index.m3u8");
    EXPECT_EQ(w3.StatusCode(), c.want);
    // Players get the message nested inside an error object, unlike the workers' answers, where
    // "error" is the text itself.
    EXPECT_EQ(json::parse(w3.Body())["error"]["message"], c.message);
  }
}

TEST_P(LiveTVTest, ScanStartsOnTheFirstWorkerAndAveragesTheScanningDevices) {
  StandIn a, b;
  a.scan =
      json{{"tuners",
            {{{"tuner", "http://10.0.0.5"}, {"scanning", true}, {"progress", 40}, {"found", 3}},
             {{"tuner", "http://10.0.0.6"}, {"scanning", false}, {"found", 12}}}}};
  // Beta connects first on purpose: the scan still goes to alpha, so the choice does not follow
  // the order of connecting.
  AddWorker("beta", b);
  AddWorker("alpha", a);
  Make(true, {"http://10.0.0.5", "http://10.0.0.6"});
  ASSERT_TRUE(service_->StartScan(Ctx()));
  EXPECT_EQ(a.scan_posts, 1);
  EXPECT_EQ(b.scan_posts, 0);
  EXPECT_EQ(a.last_query, "tuner=http%3A%2F%2F10.0.0.5&tuner=http%3A%2F%2F10.0.0.6");
  auto st = service_->ScanStatus(Ctx());
  ASSERT_TRUE(st) << st.error().Message();
  // Progress is averaged over scanning devices only, 40 / 1 = 40, where counting both would give
  // 20. Found channels are added up over all devices: 3 + 12 = 15.
  EXPECT_EQ(*st, (ScanStatus{true, 40, 15}));

  // A finished scan drops the cached lineup.
  ASSERT_TRUE(service_->Lineup(Ctx()));
  a.scan = json{{"tuners", {{{"tuner", "http://10.0.0.5"}, {"scanning", false}, {"found", 9}}}}};
  st = service_->ScanStatus(Ctx());
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (ScanStatus{false, 0, 9}));
  ASSERT_TRUE(service_->Lineup(Ctx()));
  // One call before the scan ended and one after it. A lineup kept across the end of the scan
  // would leave this at 1.
  EXPECT_EQ(a.lineup_calls, 2);

  Make(true, {});
  auto none = service_->StartScan(Ctx());
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoTuner));
}

// Right after the server starts, its own worker may not have connected yet: checking an address
// or starting a scan waits for it rather than saying that no worker can reach the tuner.
TEST_P(LiveTVTest, CheckingAnAddressOrScanningWaitsForTheFirstWorker) {
  StandIn s;
  Make(true, {"http://10.0.0.5"});
  // Set by the thread that adds the worker, because a failed assertion there would not stop the
  // test.
  std::atomic<bool> added = false;
  std::jthread later([&] {
    std::this_thread::sleep_for(300ms);
    added = fleet_->Add("alpha", s.Handler(), {"livetv"}) != nullptr;
  });
  auto got = service_->Probe(Ctx(), "10.0.0.5");
  later.join();
  ASSERT_TRUE(added);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->channels.size(), 4u);
  EXPECT_EQ(s.lineup_calls, 1);

  // Drops the connected worker, so the scan below starts with none and has to wait as well.
  fleet_ = std::make_unique<workers::testing::Fleet>();
  Make(true, {"http://10.0.0.5"});
  std::jthread again([&] {
    std::this_thread::sleep_for(300ms);
    added = fleet_->Add("alpha", s.Handler(), {"livetv"}) != nullptr;
  });
  ASSERT_TRUE(service_->StartScan(Ctx()));
  again.join();
  EXPECT_EQ(s.scan_posts, 1);

  // With no worker at all, both fail once the wait is over.
  fleet_ = std::make_unique<workers::testing::Fleet>();
  // Has to be set before Make, which copies it into the options.
  worker_wait_ = 50ms;
  Make(true, {"http://10.0.0.5"});
  auto none = service_->Probe(Ctx(), "10.0.0.5");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoTunerWorker));
  auto scan = service_->StartScan(Ctx());
  ASSERT_FALSE(scan);
  EXPECT_TRUE(base::Is(scan.error(), ErrNoTunerWorker));
}

TEST_P(LiveTVTest, SurveyMeasuresPlayableChannelsAndSkipsFailures) {
  StandIn s;
  s.busy_answers = 6;  // the first channel is busy for every attempt
  AddWorker("alpha", s);
  ASSERT_TRUE(service_->StartSurvey(Ctx()));
  // The first channel's busy answers, with a pause after each, keep the survey running long enough
  // for this second start to meet it.
  auto again = service_->StartSurvey(Ctx());
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrSurveyRunning));
  Survey sv;
  // Waits up to about five seconds for the background survey, 500 rounds of 10 ms.
  for (int i = 0; i < 500; ++i) {
    sv = service_->SurveyStatus();
    if (!sv.running) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sv.running);
  EXPECT_EQ(sv.total, 3);  // 2.9 is not playable
  // Skipped channels count as done too, so done reaches total even when some fail.
  EXPECT_EQ(sv.done, 3);
  EXPECT_EQ(sv.skipped, 2);  // 2.1 busy six times, 10.1 not in the lineup
  EXPECT_EQ(sv.error, "");
  EXPECT_TRUE(sv.finished_at);
  EXPECT_EQ(sv.current, "");
  // Six busy attempts for "2.1", then one request each for "2.10" and "10.1". The 404 is not
  // retried.
  EXPECT_EQ(s.signal_calls, 8);

  auto rows = Channels().ListTVChannels(Ctx());
  ASSERT_TRUE(rows);
  for (const auto& r : *rows) {
    if (r.number == "2.10") {
      EXPECT_EQ(r.signal.rating, "excellent");
      EXPECT_EQ(r.signal.strength, 91);
    } else {
      // A channel that was skipped or not measured keeps an empty signal; a failed attempt writes
      // nothing.
      EXPECT_FALSE(r.signal.rating) << r.number;
    }
  }

  // Without a lineup no survey starts.
  Make(true, {});
  auto refused = service_->StartSurvey(Ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "no HDHomeRun tuner is configured");
  EXPECT_FALSE(service_->SurveyStatus().running);
}

// The farm session client as the relay sees it: what it was asked, and a failure to give.
class FakeSessions : public Sessions {
 public:
  std::optional<salverin::media::session::Open> opened;
  std::string key, path;
  std::optional<base::Error> fail;
  // Records the request before failing, so an empty opened means that the service gave up before
  // asking for a session.
  base::Status Ensure(const base::Context&, const salverin::media::session::Open& o) override {
    opened = o;
    if (fail) return std::unexpected(*fail);
    return base::Ok();
  }
  // Succeeds every time; the failures under test come from Ensure.
  base::Result<http::Response> Get(const base::Context&, std::string_view k, std::string_view p,
                                   const http::Header&) override {
    key = std::string(k);
    path = std::string(p);
    http::Response resp;
    resp.status = 200;
    resp.header.Set("Content-Type", "application/vnd.apple.mpegurl");
    resp.body = std::make_unique<http::StringReader>("#EXTM3U\n");
    return resp;
  }
};

TEST_P(LiveTVTest, FarmSessionsCarryTheChannelAndItsTuners) {
  auto farm = std::make_shared<FakeSessions>();
  // No worker is connected in this test, so an answer can come only from the sessions.
  service_->UseSalverin(farm);
  http::Request r;
  r.url = *http::ParseURL("/x?s=a%2Fb&r=abc");
  Recorder w;
  service_->Serve(w, r, "7.1", "index.m3u8");
  EXPECT_EQ(w.StatusCode(), 200) << w.Body();
  EXPECT_EQ(w.Body(), "#EXTM3U\n");
  EXPECT_EQ(farm->key, "tv-7.1");
  // Of the player's query only "r" is passed on, and the same value names the reader of the
  // session; "s" is dropped.
  EXPECT_EQ(farm->path, "/sessions/v1/tv-7.1/live/index.m3u8?r=abc");
  ASSERT_TRUE(farm->opened);
  EXPECT_EQ(farm->opened->kind, "live");
  EXPECT_EQ(farm->opened->reader, "abc");
  EXPECT_EQ(farm->opened->tuners, (std::vector<std::string>{"http://10.0.0.5"}));
  ASSERT_TRUE(farm->opened->live);
  EXPECT_EQ(farm->opened->live->channel, "7.1");
  EXPECT_EQ(farm->opened->live->rungs.size(), 3u);
  EXPECT_EQ(farm->opened->live->rungs[0].bitrate, "4M");

  struct Case {
    std::string name, channel;
    std::optional<base::Error> fail;
    int want;
    std::string message;  // what the player is told, when it matters
  };
  // A worker's refusal keeps its own status, a session that is not ready gives 504, a missing link
  // 503 and anything else 502. The two bad channel names fail with 400 while the session key is
  // being made.
  const Case cases[] = {
      {"not a session name", "5 1", std::nullopt, 400},
      {"slash", "5/1", std::nullopt, 400},
      {"not ready", "5.1", salverin::media::session::ErrNotReady.ToError(), 504},
      {"worker refusal", "5.1", farmsession::MakeWorkerError("w1", 409, "busy"), 409,
       "The computer that plays live TV is busy. Try again in a moment."},
      {"sound the worker cannot convert", "5.1",
       farmsession::MakeWorkerError(
           "fc1e2d028c8f", 502,
           R"({"error":"live stream failed: ac4: unsupported channel mode: 7.0"})"),
       502,
       "This channel's sound couldn't be converted for playing. Try another channel, or try "
       "this one again later."},
      {"another worker failure", "5.1",
       farmsession::MakeWorkerError("fc1e2d028c8f", 500, R"({"error":"ffmpeg: exit 1"})"), 500,
       "The computer that plays live TV couldn't start this channel. Try again, or pick another "
       "channel."},
      {"no link", "5.1", sessionhub::ErrNoLink.ToError(), 503},
      {"other", "5.1", base::Error("coordinator down"), 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    farm->fail = c.fail;
    // Cleared each round, so a session opened by an earlier case can't be taken for one opened by
    // this case.
    farm->opened.reset();
    Recorder w2;
    service_->Serve(w2, r, c.channel, "index.m3u8");
    EXPECT_EQ(w2.StatusCode(), c.want) << w2.Body();
    if (!c.message.empty()) {
      EXPECT_NE(w2.Body().find(c.message), std::string::npos) << w2.Body();
      // The error texts made above carry worker names and raw messages; the player is to see only
      // the plain sentence.
      EXPECT_EQ(w2.Body().find("worker"), std::string::npos) << w2.Body();
    }
    if (c.want == 400) {
      EXPECT_FALSE(farm->opened);
    }
  }
  http::Request anon;
  farm->fail.reset();
  Recorder w3;
  service_->Serve(w3, anon, "5.1", "v0.m3u8");
  // Without "r" in the query the reader gets a fixed name. This also shows that a request for a
  // playlist other than the master opens the session.
  EXPECT_EQ(farm->opened->reader, "anonymous");
}

// Each TEST_P above runs once per engine listed here, and the engine's name becomes the end of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Sqlite, LiveTVTest, ::testing::Values(db::Engine::kSqlite),
                         [](const auto& info) { return db::EngineName(info.param); });

}  // namespace
}  // namespace kavrin::livetv
