#include "kavrin/services/live/tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "database/db/open.h"
#include "database/db/testing.h"
#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/fleet/workers/testing.h"
#include "kavrin/services/playback/wiring.h"

namespace kavrin::live {
namespace {

namespace http = base::http;
using nlohmann::json;
using namespace std::chrono_literals;

// A clock the test moves by hand.
class FakeClock {
 public:
  base::Time Now() {
    std::lock_guard l(mu_);
    return t_;
  }
  void Advance(base::Duration d) {
    std::lock_guard l(mu_);
    t_ += d;
  }
  base::NowFunc Func() {
    return [this] { return Now(); };
  }

 private:
  std::mutex mu_;
  base::Time t_ = base::Time{} + std::chrono::hours(24 * 365 * 50);
};

json Status(double cpu, double capacity = 1, double slots = 0) {
  return {
      {"name", "w"},
      {"pressure",
       {{"cpu", cpu}, {"iowait", 0}, {"load_ratio", 0}, {"slots", slots}, {"capacity", capacity}}}};
}

// ---- records ----

TEST(Records, EmptySessionKeepsOnlyItsRequiredMembers) {
  nlohmann::ordered_json j = Session{};
  EXPECT_EQ(
      j.dump(),
      R"({"id":"","user_id":"","user":"","file_id":"","kind":"","title":"","mode":"",)"
      R"("container":"","started_at":"1970-01-01T00:00:00Z","last_seen_at":"1970-01-01T00:00:00Z",)"
      R"("video":{"mode":"","source":""},"audio":{"mode":"","source":""},)"
      R"("client":{"state":"","position_s":0.0,"duration_s":0.0},)"
      R"("link":{"segments":0,"bytes":0},"transcode":{"running":false,"hardware":false}})");
}

TEST(Records, PressureKeysInOrder) {
  nlohmann::ordered_json j = Pressure{};
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "iowait", "load_ratio", "slots", "reserved",
                                            "capacity", "free", "score", "instant", "pressured",
                                            "viewers", "preemptible", "viewer_score"}));
}

// ---- pressure ----

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fleet_.Ok()); }
  workers::testing::Fleet fleet_;
  FakeClock clock_;
};

TEST_F(LoadTest, SmoothingFollowsElapsedTime) {
  Tracker t(nullptr, fleet_.SharedHub(), clock_.Func());
  auto v = t.ApplyStatus("w", Status(0.9));
  EXPECT_EQ(v.pressure.cpu, 0.9);
  EXPECT_EQ(v.pressure.score, 0.9);
  EXPECT_EQ(v.pressure.instant, 0.9);
  EXPECT_TRUE(v.pressure.pressured);

  Tracker u(nullptr, fleet_.SharedHub(), clock_.Func());
  u.ApplyStatus("w", Status(0));
  // The same instant changes nothing.
  EXPECT_EQ(u.ApplyStatus("w", Status(1)).pressure.cpu, 0);
  clock_.Advance(90s);
  EXPECT_EQ(u.ApplyStatus("w", Status(1)).pressure.cpu, 0.63);
}

TEST_F(LoadTest, HysteresisHoldsBetweenTheLimits) {
  // Smoothed values are set by a first sample; the flag comes from the history.
  struct Case {
    double first, second;
    bool want;
  };
  std::vector<Case> cases = {
      {0.9, 0.7, true},    // pressured, stays pressured at 0.70
      {0.5, 0.7, false},   // not pressured, stays not pressured
      {0.9, 0.64, false},  // clears below 0.65
  };
  for (const auto& c : cases) {
    Tracker t(nullptr, fleet_.SharedHub(), clock_.Func());
    t.ApplyStatus("w", Status(c.first));
    // A long gap makes the average the new value.
    clock_.Advance(std::chrono::hours(1));
    auto v = t.ApplyStatus("w", Status(c.second));
    EXPECT_EQ(v.pressure.cpu, c.second);
    EXPECT_EQ(v.pressure.pressured, c.want) << c.first << " then " << c.second;
  }
}

TEST_F(LoadTest, ScoresFromStatusParts) {
  struct Case {
    std::string name;
    json status;
    double score, instant, load_ratio, capacity, viewers, viewer_score;
    int64_t preemptible;
  };
  json slots = {{"software", {{"total", 4}, {"holders", {{{"priority", 2}}, {{"priority", 0}}}}}}};
  std::vector<Case> cases = {
      {"iowait counts double",
       {{"pressure", {{"cpu", 0.5}, {"iowait", 0.4}, {"capacity", 1}}}},
       0.8,
       0.8,
       0,
       1,
       0,
       0.8,
       0},
      {"load ratio caps at one",
       {{"pressure", {{"load_ratio", 3}, {"capacity", 1}}}},
       1,
       1,
       3,
       1,
       0,
       1,
       0},
      {"no pressure part", {{"cpus", 4}, {"load_1", 2}}, 0.33, 0.33, 0.5, 1, 0, 0.33, 0},
      {"host slots",
       {{"pressure", {{"capacity", 2}}}, {"host_slots", slots}},
       0.25,
       0,
       0,
       2,
       0.25,
       0.25,
       1},
      {"preemptible lowers the viewer score",
       {{"pressure", {{"cpu", 0.9}, {"capacity", 1}}},
        {"host_slots",
         {{"hardware", {{"total", 10}, {"holders", {{{"priority", 2}}, {{"priority", 0}}}}}}}}},
       0.9,
       0.9,
       0,
       1,
       0.1,
       0.65,
       1},
  };
  for (const auto& c : cases) {
    Tracker t(nullptr, fleet_.SharedHub(), clock_.Func());
    auto p = t.ApplyStatus("w", c.status).pressure;
    EXPECT_EQ(p.score, c.score) << c.name;
    EXPECT_EQ(p.instant, c.instant) << c.name;
    EXPECT_EQ(p.load_ratio, c.load_ratio) << c.name;
    EXPECT_EQ(p.capacity, c.capacity) << c.name;
    EXPECT_EQ(p.viewers, c.viewers) << c.name;
    EXPECT_EQ(p.viewer_score, c.viewer_score) << c.name;
    EXPECT_EQ(p.preemptible, c.preemptible) << c.name;
  }
}

// ---- polling through the tunnel ----

// A stand-in worker whose /status is fixed and whose PUT /config is logged.
struct StandIn {
  std::mutex mu;
  json status;
  std::vector<std::string> pushes;
  http::Router router;

  explicit StandIn(json s) : status(std::move(s)) {
    router.Get("/status", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard l(mu);
      http::WriteJSON(w, 200, status);
    });
    router.Put("/config", [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard l(mu);
      pushes.push_back(http::ReadAll(*r.body).value_or(""));
      http::WriteJSON(w, 200, json::object());
    });
  }
  size_t Pushes() {
    std::lock_guard l(mu);
    return pushes.size();
  }
};

class PollTest : public LoadTest, public ::testing::WithParamInterface<db::Engine> {};

TEST_P(PollTest, TwoWorkersViewsHeadroomAndSamples) {
  std::string skip;
  auto tdb = db::TestDatabase::New(GetParam(), &skip);
  if (!tdb) GTEST_SKIP() << skip;
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db::Migrate(ctx, tdb->Address(), store::Migrations()));

  StandIn a(Status(0.2, 1, 0.5)), b(Status(0.4, 2, 0));
  ASSERT_TRUE(fleet_.Add("a", a.router.AsHandler()));
  ASSERT_TRUE(fleet_.Add("b", b.router.AsHandler()));
  Tracker t(&tdb->GetPool(), fleet_.SharedHub(), clock_.Func());
  t.SetReservations([](std::string_view w) { return w == "b" ? 0.5 : 0; });
  for (int i = 0; i < 5; ++i) {
    t.PollWorkers(ctx);
    clock_.Advance(2s);
  }
  auto rows =
      tdb->GetPool().Query(ctx, "select worker, metrics from worker_samples order by worker");
  ASSERT_TRUE(rows) << rows.error().Message();
  std::vector<std::string> names;
  while ((*rows)->Next()) {
    std::string name, metrics;
    ASSERT_TRUE((*rows)->Scan({&name, &metrics}));
    names.push_back(name);
    EXPECT_TRUE(json::parse(metrics).contains("score"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  // a: 1 - 0.5 = 0.5 free; b: 2 - 0.5 reserved = 1.5 free.
  nlohmann::ordered_json h = t.Headroom();
  EXPECT_EQ(h.dump(), R"({"free":2.0,"capacity":3.0,"reserve":2,"background":true})");
  EXPECT_EQ(t.QuietestWorker().worker->name, "a");
  EXPECT_TRUE(t.BackgroundAllowed("a").allowed);

  // Views older than 10 s stop counting.
  clock_.Advance(11s);
  EXPECT_EQ(t.Headroom().capacity, 0);
  EXPECT_TRUE(t.Headroom().background);
  EXPECT_EQ(t.PressureOf("a"), 0.5);
  EXPECT_FALSE(t.Saturated("a"));
}

INSTANTIATE_TEST_SUITE_P(Engines, PollTest,
                         ::testing::Values(db::Engine::kSqlite, db::Engine::kPostgres),
                         [](const auto& info) { return db::EngineName(info.param); });

// A worker that stops answering costs its own view only: while its status request hangs, the
// polls of the other worker go on at the loop's pace, and the hanging worker is not asked again
// until its request has ended.
TEST_F(LoadTest, SilentWorkerHoldsUpOnlyItsOwnPolls) {
  http::Router answering;
  std::mutex mu;
  std::condition_variable cv;
  int a_polls = 0, silent_polls = 0;
  bool released = false;
  http::Router silent;
  silent.Get("/status", [&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock l(mu);
    ++silent_polls;
    cv.notify_all();
    cv.wait(l, [&] { return released; });
    http::WriteJSON(w, 200, Status(0.1));
  });
  answering.Get("/status", [&](http::ResponseWriter& w, http::Request&) {
    {
      std::lock_guard l(mu);
      ++a_polls;
      cv.notify_all();
    }
    http::WriteJSON(w, 200, Status(0.2));
  });
  // A fleet of the test's own, declared after what the handlers use: it ends first and waits for
  // a status request still being answered.
  workers::testing::Fleet fleet;
  ASSERT_TRUE(fleet.Ok());
  ASSERT_TRUE(fleet.Add("a", answering.AsHandler()));
  ASSERT_TRUE(fleet.Add("silent", silent.AsHandler()));
  int silent_seen = 0;
  {
    Tracker t(nullptr, fleet.SharedHub(), clock_.Func());
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread loop([&t, ctx] { t.PollLoop(ctx, 20ms); });
    {
      std::unique_lock l(mu);
      // Well inside the silent worker's first status deadline (3 s), which the old one-by-one
      // poll had to wait out before asking the next worker.
      cv.wait_for(l, 20s, [&] { return a_polls >= 5; });
      silent_seen = silent_polls;
      EXPECT_GE(a_polls, 5);
      released = true;
      cv.notify_all();
    }
    cancel();
    loop.join();
    auto views = t.Workers();
    ASSERT_FALSE(views.empty());
    EXPECT_EQ(views.front().name, "a");
  }
  EXPECT_EQ(silent_seen, 1);
}

TEST_F(LoadTest, HeadroomAndGateAnswers) {
  StandIn a(json::object()), b(json::object());
  ASSERT_TRUE(fleet_.Add("a", a.router.AsHandler()));
  ASSERT_TRUE(fleet_.Add("b", b.router.AsHandler()));
  Tracker t(nullptr, fleet_.SharedHub(), clock_.Func());

  // One worker of capacity 1 with half of it in use, the default reserve of 2.
  t.ApplyStatus("a", Status(0.1, 1, 0.5));
  auto h = t.Headroom();
  EXPECT_FALSE(h.background);
  EXPECT_EQ(h.reason, "keeping the workers' whole transcode capacity free (0.5 of 1.0 free)");
  EXPECT_EQ(t.BackgroundAllowed("").reason, h.reason);

  t.SetLimits([] { return Limits{1, 0.75}; });
  t.ApplyStatus("b", Status(0.1, 2, 1));
  h = t.Headroom();
  EXPECT_TRUE(h.background) << h.reason;
  t.SetLimits([] { return Limits{3, 0.75}; });
  t.ApplyStatus("a", Status(0.1, 4, 4));
  h = t.Headroom();
  EXPECT_EQ(h.reason, "keeping room for 3 4K transcodes (1.0 free)");

  // Both pressured at 0.7 rank 0.76: nobody is quiet enough.
  t.SetLimits(nullptr);
  Tracker q(nullptr, fleet_.SharedHub(), clock_.Func());
  q.ApplyStatus("a", Status(0.9));
  q.ApplyStatus("b", Status(0.9));
  clock_.Advance(std::chrono::hours(1));
  q.ApplyStatus("a", Status(0.7));
  q.ApplyStatus("b", Status(0.7));
  auto pick = q.QuietestWorker();
  EXPECT_FALSE(pick.worker);
  EXPECT_EQ(pick.reason, "every worker is busy (lowest pressure 76%)");
  EXPECT_EQ(q.BackgroundAllowed("a").reason,
            "a is under pressure (70% averaged over a few minutes)");
  // An unpressured worker at 0.72 wins over a pressured one at 0.7.
  Tracker r(nullptr, fleet_.SharedHub(), clock_.Func());
  r.ApplyStatus("a", Status(0.9));
  r.ApplyStatus("b", Status(0.72));
  clock_.Advance(std::chrono::hours(1));
  r.ApplyStatus("a", Status(0.7));
  r.ApplyStatus("b", Status(0.72));
  ASSERT_TRUE(r.QuietestWorker().worker);
  EXPECT_EQ(r.QuietestWorker().worker->name, "b");
  EXPECT_EQ(r.PressureOf("nobody"), 0.5);
  EXPECT_FALSE(r.Saturated("nobody"));
}

TEST_F(LoadTest, SettingsPushOncePerVersionAndAgainAfterAChange) {
  json status = Status(0.1);
  status["transcoder"] = {{"config_version", "old"}};
  StandIn a(status);
  ASSERT_TRUE(fleet_.Add("a", a.router.AsHandler()));
  auto ctx = base::Context::Background();
  Tracker t(nullptr, fleet_.SharedHub(), clock_.Func());
  t.PollWorkers(ctx);  // no settings callback: nothing is pushed
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.Pushes(), 0u);

  workers::Config want{"software", 2, 1, ""};
  std::mutex mu;
  t.SetWorkerConfig([&](std::string_view) {
    std::lock_guard l(mu);
    return want;
  });
  auto wait_pushes = [&](size_t n) {
    for (int i = 0; i < 500 && a.Pushes() < n; ++i) std::this_thread::sleep_for(10ms);
    return a.Pushes();
  };
  t.PollWorkers(ctx);
  EXPECT_EQ(wait_pushes(1), 1u);
  for (int i = 0; i < 14; ++i) {  // 28 s of polls
    clock_.Advance(2s);
    t.PollWorkers(ctx);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.Pushes(), 1u);
  clock_.Advance(2s);
  t.PollWorkers(ctx);
  EXPECT_EQ(wait_pushes(2), 2u);

  // A new version goes out at the next poll.
  {
    std::lock_guard l(mu);
    want.max_cpu_transcodes = 4;
  }
  clock_.Advance(2s);
  t.PollWorkers(ctx);
  EXPECT_EQ(wait_pushes(3), 3u);
  {
    std::lock_guard l(a.mu);
    EXPECT_EQ(a.pushes.back(),
              R"({"device":"software","max_gpu_transcodes":2,"max_cpu_transcodes":4})");
    // The worker now reports what it was sent: no further pushes.
    a.status["transcoder"]["config_version"] = workers::Config{"software", 2, 1, ""}.Version();
  }
  {
    std::lock_guard l(mu);
    want.max_cpu_transcodes = 1;
  }
  clock_.Advance(60s);
  t.PollWorkers(ctx);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.Pushes(), 3u);
}

// A push read before a change (the settings of a moment ago, without a library just added)
// never lands after one read since: while the worker holds the first push, a second waits for
// it and reads the settings only then.
TEST_F(LoadTest, APushReadBeforeAChangeNeverLandsAfterOneReadSince) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  std::vector<std::string> landed;
  http::Router router;
  router.Put("/config", [&](http::ResponseWriter& w, http::Request& r) {
    std::string body = http::ReadAll(*r.body).value_or("");
    std::unique_lock l(mu);
    if (!held) {
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    landed.push_back(body);
    http::WriteJSON(w, 200, json::object());
  });
  workers::testing::Fleet fleet;  // ends before what its handler uses
  ASSERT_TRUE(fleet.Ok());
  auto worker = fleet.Add("local", router.AsHandler());
  ASSERT_TRUE(worker);
  Tracker t(nullptr, fleet.SharedHub(), clock_.Func());
  std::vector<std::string> roots = {"media/films"};
  std::mutex want_mu;
  t.SetWorkerConfig([&](std::string_view) {
    std::lock_guard l(want_mu);
    return workers::Config{.device = "software", .roots = roots};
  });
  auto ctx = base::Context::Background();

  std::thread first([&] { EXPECT_TRUE(t.PushConfig(ctx, *worker)); });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return held; }));
  }
  {
    std::lock_guard l(want_mu);
    roots.push_back("media/shows");
  }
  std::thread second([&] { EXPECT_TRUE(t.PushConfig(ctx, *worker)); });
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  std::lock_guard l(mu);
  ASSERT_EQ(landed.size(), 2u);
  EXPECT_EQ(landed.back(), R"({"device":"software","max_gpu_transcodes":0,"max_cpu_transcodes":0,)"
                           R"("roots":["media/films","media/shows"]})");
}

// ---- device reports ----

// A worker's transcoder status with one usable render node that encodes 10-bit HEVC but not AV1,
// and one node that does not work.
json TranscoderStatus(std::string default_device) {
  return {{"name", "w"},
          {"transcoder",
           {{"device", "/dev/dri/renderD128"},
            {"default_device", std::move(default_device)},
            {"gpu_transcodes", 1},
            {"devices",
             {{{"path", "/dev/dri/renderD128"}, {"usable", true}, {"hevc10", true}},
              {{"path", "/dev/dri/renderD129"},
               {"usable", false},
               {"av1", true},
               {"error", "no encoder"}}}}}}};
}

TEST_F(LoadTest, DeviceReportFollowsTheLastStatus) {
  struct Case {
    std::string name;
    std::optional<json> status;  // absent: never reported
    bool report;
  };
  const Case cases[] = {
      {"never polled", std::nullopt, false},
      {"status without transcoder", Status(0.1), false},
      {"transcoder without default device", TranscoderStatus(""), false},
      {"default device", TranscoderStatus("/dev/dri/renderD128"), true},
      {"software default", TranscoderStatus("software"), true},
  };
  for (const auto& c : cases) {
    Tracker t(nullptr, fleet_.SharedHub(), clock_.Func());
    if (c.status) t.ApplyStatus("w", *c.status);
    auto r = t.DeviceReport("w");
    ASSERT_EQ(r.has_value(), c.report) << c.name;
    EXPECT_FALSE(t.DeviceReport("other")) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->active, "/dev/dri/renderD128") << c.name;
    EXPECT_EQ(r->default_device, (*c.status)["transcoder"]["default_device"]) << c.name;
    ASSERT_EQ(r->devices.size(), 2u) << c.name;
    EXPECT_TRUE(r->devices[0].usable && r->devices[0].hevc10) << c.name;
    EXPECT_EQ(r->devices[1].error, "no encoder") << c.name;
  }

  // A later status without a transcoder section forgets the devices.
  Tracker t(nullptr, fleet_.SharedHub(), clock_.Func());
  t.ApplyStatus("w", TranscoderStatus("/dev/dri/renderD128"));
  t.ApplyStatus("w", Status(0.1));
  EXPECT_FALSE(t.DeviceReport("w"));
}

// The capabilities the playback planner gets for a worker come from the devices it reports in
// its polled status, not only from the words it advertised when it connected: this worker
// advertises AV1 and 10-bit HEVC, but its render node encodes only 10-bit HEVC.
TEST_F(LoadTest, ReportedDevicesReachThePlannersCapabilities) {
  StandIn a(TranscoderStatus("/dev/dri/renderD128"));
  ASSERT_TRUE(fleet_.Add("a", a.router.AsHandler(), {"h264", "dolbyvision", "hevc10", "av1"}));
  Tracker t(nullptr, fleet_.SharedHub(), clock_.Func());
  auto workers = playback::TunnelWorkers(fleet_.SharedHub(),
                                         [&t](std::string_view w) { return t.DeviceReport(w); });
  auto w = workers->Pick();
  ASSERT_TRUE(w);
  settings::Settings s;

  // Before the first poll the advertised words stand.
  EXPECT_EQ(workers->CapabilitiesOf(*w, s),
            (hls::Capabilities{"h264", "dolbyvision", "hevc10", "av1"}));

  t.PollWorkers(base::Context::Background());
  EXPECT_EQ(workers->CapabilitiesOf(*w, s), (hls::Capabilities{"h264", "dolbyvision", "hevc10"}));
  // The planner then offers HEVC encodes of an H.264 film, and no AV1 encodes.
  media::Info film;
  film.container = "mkv";
  film.duration_s = 100;
  film.bit_rate = 40'000'000;
  film.streams.push_back(media::Stream{.index = 0,
                                       .kind = "video",
                                       .codec = "h264",
                                       .width = 1920,
                                       .height = 1080,
                                       .frame_rate = 24});
  hls::Options opts = s.HLSOptions();
  opts.renditions = hls::DefaultRenditions();
  opts.max_encode_height = 1080;
  std::vector<std::string> encodes;
  for (const auto& v : hls::Plan(workers->CapabilitiesOf(*w, s), film, opts).variants) {
    if (!v.video.copy) encodes.push_back(v.video.codec);
  }
  EXPECT_NE(std::find(encodes.begin(), encodes.end(), "hevc"), encodes.end())
      << ::testing::PrintToString(encodes);
  EXPECT_EQ(std::find(encodes.begin(), encodes.end(), "av1"), encodes.end());
  // Asking the worker for the node that does not work falls back to its default node.
  s.transcoder.devices["a"] = "/dev/dri/renderD129";
  EXPECT_EQ(workers->CapabilitiesOf(*w, s), (hls::Capabilities{"h264", "dolbyvision", "hevc10"}));
  // Software encodes neither.
  s.transcoder.devices["a"] = "software";
  EXPECT_EQ(workers->CapabilitiesOf(*w, s), (hls::Capabilities{"h264", "dolbyvision"}));
}

}  // namespace
}  // namespace kavrin::live
