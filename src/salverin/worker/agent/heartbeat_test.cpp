/*
 * Drives the heartbeat against a loopback coordinator with scripted answers, then checks the
 * bodies it posted, the live config it left and the log lines it wrote. The two timing tests go
 * through Run under a deadline; the others call Beat directly, so they control the number of
 * beats. A body is built before its answer arrives, so what one answer sets shows up in the body
 * of the next beat.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "salverin/worker/agent/loops.h"
#include "salverin/worker/client/testing.h"

namespace salverin::worker::agent {
namespace {

namespace fs = std::filesystem;
using client::testing::FakeCoordinator;
using client::testing::Reply;

// Logs to a temporary file that the test reads back. Sampling is off so that repeated messages are
// all written and counts are exact; the level is debug so that the quietest messages the heartbeat
// writes get through too.
class BeatLog {
 public:
  BeatLog() {
    char tmpl[] = "/tmp/agent-beat-log-XXXXXX";
    // mkstemp fills in the template in place, so the path is copied after the call. The logger
    // gets the descriptor and closes it.
    int fd = ::mkstemp(tmpl);
    path_ = tmpl;
    log_ = logger::Logger(logger::Options{.level = logger::Level::kDebug,
                                          .layout = logger::Layout::kJson,
                                          .fd = fd,
                                          .close_fd = true,
                                          .sample = false});
  }
  ~BeatLog() { ::unlink(path_.c_str()); }
  const logger::Logger& Log() const { return log_; }
  // Counts occurrences, not lines, and reads the file afresh on each call. A file that can't be
  // read counts as 0.
  int Count(std::string_view needle) const {
    auto t = base::fs::ReadFile(path_);
    std::string text = t ? *t : "";
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

 private:
  std::string path_;
  logger::Logger log_;
};

class BeatDir {
 public:
  BeatDir() {
    char tmpl[] = "/tmp/agent-beat-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~BeatDir() { fs::remove_all(path_); }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// One worker's heartbeat against a loopback coordinator whose answers the test scripts.
struct Fixture {
  // Declaration order matters: api is built from the coordinator's URL, and runner from api and
  // log. Members are constructed in this order whatever the initializer list says.
  FakeCoordinator coordinator;
  BeatLog log;
  runtime::Config live;
  client::Client api;
  job::Runner runner;
  mediacheck::Checker checker;
  mediacheck::Calls shares{std::chrono::seconds(120)};
  std::mutex mu;
  std::vector<nlohmann::json> replies;  // answered in order; the last one repeats

  Fixture() : api(coordinator.Url(), "w1", "host1"), runner(&api, "", log.Log()) {
    coordinator.SetAnswer([this](const client::testing::Recorded&) {
      std::lock_guard l(mu);
      if (replies.empty()) return Reply{200, nlohmann::json{{"enabled", false}}.dump()};
      nlohmann::json r = replies.front();
      // The last answer is kept, so a script of A, B serves A, B, B. With no script at all the
      // worker is told that it is disabled.
      if (replies.size() > 1) replies.erase(replies.begin());
      return Reply{200, r.dump()};
    });
  }
  void Answer(std::vector<nlohmann::json> rs) {
    std::lock_guard l(mu);
    replies = std::move(rs);
  }
  // The result points into the fixture, so the fixture must outlive the Heartbeat. Setting shares
  // here keeps the constructor from falling back to mediacheck::Shares().
  HeartbeatDeps Deps() {
    HeartbeatDeps d;
    d.api = &api;
    d.runner = &runner;
    d.checker = &checker;
    d.shares = &shares;
    d.hostname = "host1";
    d.api_url = coordinator.Url();
    d.build = {.version = "1.2.3", .os = "linux", .arch = "amd64"};
    d.work_dir = fs::temp_directory_path().string();
    return d;
  }
  // Beats answered with an error are included, since the request is recorded whatever its outcome.
  // Index 0 is the first beat.
  std::vector<nlohmann::json> Bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : coordinator.With("/heartbeat"))
      out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
};

TEST(HeartbeatTest, SendsHostFiguresAndAppliesTheReply) {
  Fixture f;
  // The second answer repeats enabled and concurrency because settings left out return to their
  // defaults, and the checks at the end would then see a disabled worker. claimed_steps can be
  // left out, as its last value stands.
  f.Answer({{{"enabled", true},
             {"concurrency", 3},
             {"software_slots", 1},
             {"hardware_slots", 2},
             {"clean_scratch", true},
             {"command_seq", 7},
             {"claimed_steps", 0},
             {"paused_clients", {"rules"}}},
            {{"enabled", true}, {"concurrency", 3}}});
  Heartbeat hb(f.Deps(), f.live, f.log.Log());
  hb.Beat(base::Context::Background());
  hb.Beat(base::Context::Background());

  auto bodies = f.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(f.coordinator.With("/heartbeat")[0].path, "/salverin/v1/workers/w1/heartbeat");
  EXPECT_EQ(bodies[0]["version"], "1.2.3");
  EXPECT_EQ(bodies[0]["os"], "linux");
  EXPECT_GT(bodies[0]["mem_rss_bytes"].get<int64_t>(), 0);
  EXPECT_GT(bodies[0]["disk_total_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(bodies[0]["net_rx_bps"], 0);
  EXPECT_FALSE(bodies[0].contains("scratch_clean"));
  EXPECT_FALSE(bodies[0].contains("command_seq"));
  EXPECT_TRUE(bodies[0]["operations"].contains("probe"));
  // The clean ran on the first answer; the second beat reports it and echoes the command.
  EXPECT_TRUE(bodies[1].contains("scratch_clean"));
  EXPECT_EQ(bodies[1]["command_seq"], 7);

  EXPECT_TRUE(f.live.Enabled());
  EXPECT_EQ(f.live.Concurrency(), 3);
  EXPECT_EQ(f.live.ServerClaimed().load(), 1);  // 0 is stored as 1
  EXPECT_EQ(f.log.Count("scratch cleaned on request"), 1);
  // "rules" in the paused clients pauses transcodes; the change is logged once, and so is its end.
  EXPECT_EQ(f.log.Count("rules pause changed"), 2);
  EXPECT_FALSE(f.live.TranscodesPaused().load());
}

// The first beat waits for the capability checks, so the coordinator never sees the worker
// without them; a worker waiting for its admission then beats often, so that being enabled
// reaches it at once; once enabled it beats at its period.
TEST(HeartbeatTest, FirstBeatCarriesCapabilitiesThenBeatsOftenUntilEnabled) {
  Fixture f;
  f.Answer({{{"enabled", false}}, {{"enabled", false}}, {{"enabled", true}}});
  std::atomic<bool> known = false;
  HeartbeatDeps d = f.Deps();
  // An eager period of 50 ms gives a first gap of 50 / 10 = 5 ms and a second of 10 ms, so all
  // three beats come soon after the 400 ms mark and well inside the 2 s deadline.
  d.every = std::chrono::seconds(30);
  d.eager_every = std::chrono::milliseconds(50);
  d.beat_ready = [&known] { return known.load(); };
  d.capabilities = [&known] {
    return known ? nlohmann::json{{"libx264", true}} : nlohmann::json::object();
  };
  Heartbeat hb(std::move(d), f.live, f.log.Log());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  // The 400 ms must stay below beat_wait, or the first beat would go out with empty capabilities.
  std::thread checks([&known] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    known = true;
  });
  hb.Run(ctx);
  checks.join();
  // Three quick beats (disabled, disabled, enabled), each with the capabilities, then nothing
  // for the 30 s period.
  auto bodies = f.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& b : bodies) EXPECT_EQ(b["capabilities"], nlohmann::json({{"libx264", true}}));
  EXPECT_TRUE(f.live.Enabled());
}

// The server enables its own worker just after the first beat registers it: the second beat
// comes well before the eager period, so the worker starts claiming without waiting for it.
TEST(HeartbeatTest, SecondBeatOfAWorkerWaitingForAdmissionComesSoon) {
  Fixture f;
  f.Answer({{{"enabled", false}}, {{"enabled", true}}});
  HeartbeatDeps d = f.Deps();
  d.every = std::chrono::seconds(60);
  d.eager_every = std::chrono::seconds(10);
  Heartbeat hb(std::move(d), f.live, f.log.Log());
  // The 4 s deadline lies below the 10 s eager period, so a second beat within it has to come from
  // the short first gap.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(4));
  hb.Run(ctx);
  // Beats at once and a fiftieth of a second later; the next would be at 60 s.
  EXPECT_EQ(f.Bodies().size(), 2u);
  EXPECT_TRUE(f.live.Enabled());
}

TEST(HeartbeatTest, RepeatedCommandRunsOnce) {
  Fixture f;
  nlohmann::json abort = {{"enabled", true}, {"abort_current", true}, {"command_seq", 9}};
  f.Answer({abort, abort, {{"enabled", true}}});
  Heartbeat hb(f.Deps(), f.live, f.log.Log());
  auto first = f.live.AbortCh();
  hb.Beat(base::Context::Background());
  // Fetched again because the first abort closes the channel that was current then; a second abort
  // would show on this one.
  auto second = f.live.AbortCh();
  hb.Beat(base::Context::Background());
  EXPECT_TRUE(first->Closed());
  EXPECT_FALSE(second->Closed());
  EXPECT_EQ(f.log.Count("server signalled abort current job"), 1);
}

TEST(HeartbeatTest, FailedBeatKeepsSettingsAndTheCleanResult) {
  Fixture f;
  f.Answer({{{"enabled", true}, {"clean_scratch", true}, {"command_seq", 3}}});
  Heartbeat hb(f.Deps(), f.live, f.log.Log());
  hb.Beat(base::Context::Background());
  // From here on each beat is refused, so Apply isn't reached: nothing resets the clean result or
  // the settings, and both later bodies carry the same result.
  f.coordinator.SetAnswer([](const client::testing::Recorded&) {
    return client::testing::APIErrorReply(503, "UNAVAILABLE");
  });
  hb.Beat(base::Context::Background());
  hb.Beat(base::Context::Background());
  auto bodies = f.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_TRUE(bodies[1].contains("scratch_clean"));
  EXPECT_EQ(bodies[2]["scratch_clean"], bodies[1]["scratch_clean"]);
  EXPECT_TRUE(f.live.Enabled());
  EXPECT_EQ(f.log.Count("worker heartbeat failed"), 2);
}

TEST(HeartbeatTest, MediaErrorAfterThreeFailuresClearedByOneSuccess) {
  Fixture f;
  std::atomic<bool> failing{true};
  // Reporting every root as missing fails the check as a whole, with the outcome "error". The next
  // test loses one root of two and gets "partial", which sets no media error.
  f.checker.probe_roots = [&](const std::vector<std::string>& roots) {
    std::vector<mediacheck::Missing> out;
    if (failing) {
      for (const auto& r : roots) out.push_back({r, r + " is missing"});
    }
    return out;
  };
  f.Answer({{{"enabled", true}, {"media_roots", {"/media"}}}});
  Heartbeat hb(f.Deps(), f.live, f.log.Log());
  hb.Beat(base::Context::Background());  // learns the roots
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    hb.Beat(base::Context::Background());
    errors.push_back(f.live.MediaError());
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"", "", "/media is missing"}));
  EXPECT_EQ(f.log.Count("media unavailable; not taking work"), 1);
  failing = false;
  hb.Beat(base::Context::Background());
  EXPECT_EQ(f.live.MediaError(), "");
  EXPECT_EQ(f.log.Count("media available again"), 1);
  // While the checks failed the missing-roots summary was not recomputed.
  EXPECT_EQ(f.log.Count("every library folder available again"), 0);

  auto bodies = f.Bodies();
  // Index 3 is the fourth beat: one to learn the roots, then three failures. The beat that reaches
  // the limit already carries the error in its own body.
  EXPECT_EQ(bodies[3]["media_error"], "/media is missing");
  EXPECT_EQ(bodies[3]["media_check"]["outcome"], "error");
}

TEST(HeartbeatTest, MissingLibraryFolderIsReported) {
  Fixture f;
  BeatDir dir;
  fs::create_directories(dir.Sub("films"));
  std::ofstream(dir.Sub("films/a.mkv")) << "x";
  f.Answer({{{"enabled", true}, {"media_roots", {dir.Sub("films"), dir.Sub("shows")}}}});
  Heartbeat hb(f.Deps(), f.live, f.log.Log());
  hb.Beat(base::Context::Background());
  // This beat and the next both find the folder missing, yet one warning is logged because the
  // summary stays the same.
  hb.Beat(base::Context::Background());
  hb.Beat(base::Context::Background());
  auto bodies = f.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[1]["media_check"]["outcome"], "partial");
  ASSERT_TRUE(bodies[1].contains("media_missing"));
  EXPECT_EQ(bodies[1]["media_missing"][0]["root"], dir.Sub("shows"));
  EXPECT_FALSE(bodies[1].contains("media_error"));
  EXPECT_EQ(f.log.Count("some library folders unavailable; skipping their work"), 1);
  EXPECT_EQ(f.live.MediaError(), "");
  // A reply without roots clears them: no check and no report.
  f.Answer({{{"enabled", true}}});
  // This beat still checks the old roots, since its answer is what clears them; the next one has
  // none to check.
  hb.Beat(base::Context::Background());
  hb.Beat(base::Context::Background());
  EXPECT_FALSE(f.Bodies().back().contains("media_check"));
}

// A may_call that says no ends Beat before the post, so not even a failed request is recorded.
TEST(HeartbeatTest, NoCertificateNoCall) {
  Fixture f;
  HeartbeatDeps d = f.Deps();
  d.may_call = [] { return false; };
  Heartbeat hb(std::move(d), f.live, f.log.Log());
  hb.Beat(base::Context::Background());
  EXPECT_TRUE(f.coordinator.Requests().empty());
}

}  // namespace
}  // namespace salverin::worker::agent

namespace salverin::worker::agent {
namespace {

// Serves nothing and reports fixed figures, so its report can be recognised in a body by the 2
// readers. The limits start at -1, which no slot count in the test equals, so a missing SetLimits
// call would show.
class IdleEngine : public sessions::Engine {
 public:
  void SetLimits(int hardware, int software) override {
    hw = hardware;
    sw = software;
  }
  void SetTuners(const std::vector<std::string>&) override {}
  base::http::Handler Handler(const std::string&) override {
    return [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(404); };
  }
  media::session::Report Report() override { return {.kinds = {"vod"}, .readers = 2}; }
  int64_t Viewers() override { return 0; }
  // Waits on the context, so the test has to cancel before it waits for the links.
  void Janitor(const base::Context& ctx) override { ctx.Wait(); }
  std::atomic<int> hw{-1}, sw{-1};
};

TEST(HeartbeatTest, SessionsStartWithTheFirstEndpointAndAreReported) {
  Fixture f;
  auto engine = std::make_shared<IdleEngine>();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  sessions::Options o;
  o.worker_id = "w1";
  // Hands out the engine that the test also holds, so the limits that reach it can be read at the
  // end.
  o.make_engine = [engine]() -> base::Result<std::shared_ptr<sessions::Engine>> { return engine; };
  o.tls_for = [](const std::string&) -> base::Result<std::shared_ptr<const base::net::TLSConfig>> {
    return base::net::TLSConfig::NewClient({});
  };
  o.log = f.log.Log();
  sessions::Links links(ctx, o);
  HeartbeatDeps d = f.Deps();
  d.sessions = &links;
  // The last answer repeats, so the same endpoint arrives with the second and the third beat, yet
  // its link must start once.
  f.Answer({{{"enabled", true}},
            {{"enabled", true},
             {"hardware_slots", 2},
             {"software_slots", 1},
             {"session_endpoints", {{{"client", "kavrin"}, {"url", "http://127.0.0.1:9"}}}}}});
  Heartbeat hb(d, f.live, f.log.Log());
  for (int i = 0; i < 3; ++i) hb.Beat(base::Context::Background());
  cancel();
  links.Wait();

  auto bodies = f.Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_FALSE(bodies[0].contains("sessions"));
  EXPECT_FALSE(bodies[1].contains("sessions"));  // the engine comes with the second reply
  ASSERT_TRUE(bodies[2].contains("sessions")) << bodies[2].dump();
  EXPECT_EQ(bodies[2]["sessions"]["readers"], 2);
  EXPECT_EQ(engine->hw, 2);
  EXPECT_EQ(engine->sw, 1);
  EXPECT_EQ(f.log.Count("session link started"), 1);
}

}  // namespace
}  // namespace salverin::worker::agent
