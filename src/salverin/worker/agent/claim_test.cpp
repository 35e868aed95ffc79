/*
 * Checks the arithmetic of FreeSlotsFor from tables and the claim loop against a scripted runner.
 * In the loop tests a FakeRunner hands out queued steps and records the offers, a Loop runs
 * Dispatch on its own thread, and the test body polls with Eventually for counts, offers or log
 * lines. Dispatch works on references to the config, the logger and the runner behind the deps, so
 * the Loop is declared after them and is thereby stopped and joined before they go.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "salverin/worker/agent/loops.h"
#include "salverin/worker/client/records.h"

namespace salverin::worker::agent {
namespace {

namespace fs = std::filesystem;

// Only a failing wait takes this long; a condition that holds is seen at the next 10 ms poll.
constexpr auto kPatience = std::chrono::seconds(20);

// A logger writing to a file the test reads back.
class LogFile {
 public:
  LogFile() {
    char tmpl[] = "/tmp/agent-log-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // Copied after the call, because mkstemp replaces the X characters in place with the real
    // name.
    path_ = tmpl;
    // Sampling is off, since Count has to see each line that was logged.
    log_ = logger::Logger(logger::Options{.level = logger::Level::kDebug,
                                          .layout = logger::Layout::kJson,
                                          .fd = fd,
                                          .close_fd = true,
                                          .sample = false});
  }
  ~LogFile() { ::unlink(path_.c_str()); }
  const logger::Logger& Log() const { return log_; }
  std::string Text() const {
    auto t = base::fs::ReadFile(path_);
    return t ? *t : "";
  }
  int Count(std::string_view needle) const {
    std::string t = Text();
    int n = 0;
    for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  logger::Logger log_;
};

template <typename F>
bool Eventually(F cond) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the deadline covers a condition that came true during the last sleep.
  return cond();
}

// Each row gives slots, running and held counts and a ledger, and the offer they must lead to. In
// the first row three light steps run and one is held, so two are busy and a cap of 2 leaves none.
// In the second the pause lends 2 software slots, the cap becomes 4 and two are free.
TEST(FreeSlotsTest, Table) {
  struct Case {
    std::string name;
    int software, hardware, concurrency;
    bool paused;
    RunningCounts running;
    job::HeldCounts held;
    // No value means that the offer must come without counts, as it does when software and
    // hardware are both 0.
    std::optional<client::FreeSlots> want;
    bool claim;
    ::salverin::media::slots::Ledger host = {};
  };
  // In "held beyond running" 0 running less 2 held is cut to 0 busy, so 1 slot is free and not 3.
  // A ledger of 1 against 4 slots with one step running leaves 0. In "capacity only, full" one
  // light and one software step reach the cap of 2, and the held count is not looked at.
  const Case cases[] = {
      {"slots",
       2,
       1,
       2,
       false,
       {{"software", 1}, {"", 3}},
       {0, 0, 1},
       client::FreeSlots{1, 1, 0},
       true},
      {"paused lends software room to light",
       2,
       1,
       2,
       true,
       {{"software", 1}, {"", 3}},
       {0, 0, 1},
       client::FreeSlots{1, 1, 2},
       true},
      {"all busy",
       1,
       0,
       1,
       false,
       {{"software", 1}, {"", 1}, {"probe", 32}},
       {},
       client::FreeSlots{0, 0, 0},
       false},
      {"held beyond running counts nothing",
       1,
       0,
       1,
       false,
       {{"software", 0}},
       {2, 0, 0},
       client::FreeSlots{1, 0, 1},
       true},
      {"the host's ledger bounds the encodes claimed",
       4,
       1,
       2,
       false,
       {{"software", 1}},
       {},
       client::FreeSlots{0, 1, 2},
       true,
       {"/run/slots", 1, 0}},
      {"a ledger without hardware slots leaves them unbounded",
       4,
       2,
       2,
       false,
       {{"software", 1}, {"hardware", 1}},
       {},
       client::FreeSlots{1, 1, 2},
       true,
       {"/run/slots", 2, 0}},
      {"a step held by the pause frees its ledger slot",
       3,
       0,
       1,
       false,
       {{"software", 1}},
       {1, 0, 0},
       client::FreeSlots{1, 0, 1},
       true,
       {"/run/slots", 1, 0}},
      {"a ledger without a folder bounds nothing",
       3,
       0,
       1,
       false,
       {{"software", 1}},
       {},
       client::FreeSlots{2, 0, 1},
       true,
       {"", 1, 0}},
      {"capacity only, room", 0, 0, 2, false, {{"", 1}}, {}, std::nullopt, true},
      {"capacity only, full",
       0,
       0,
       2,
       false,
       {{"", 1}, {"software", 1}},
       {0, 0, 1},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    runtime::Config live;
    live.Apply(true, c.concurrency, false, "", "", "");
    live.SetSlots(c.software, c.hardware);
    live.TranscodesPaused().store(c.paused);
    Offer o = FreeSlotsFor(live, c.running, c.held, c.host);
    EXPECT_EQ(o.claim, c.claim) << c.name;
    ASSERT_EQ(o.free.has_value(), c.want.has_value()) << c.name;
    // The probe room is not compared here. The "all busy" row still has to fill it with 32 probes,
    // because one free place would turn claim true.
    if (c.want) {
      EXPECT_EQ(o.free->software, c.want->software) << c.name;
      EXPECT_EQ(o.free->hardware, c.want->hardware) << c.name;
      EXPECT_EQ(o.free->light, c.want->light) << c.name;
    }
  }
}

// Probes are counted in a room of their own, several per light slot, beside the light steps:
// a worker whose light slots are full still takes a library's probes, and probes that fill
// their room leave the light slots to the rest.
TEST(FreeSlotsTest, ProbesHaveARoomOfTheirOwn) {
  struct Case {
    std::string name;
    int concurrency;
    RunningCounts running;
    int light, probe;
    bool claim;
  };
  // A cap of 2 gives a room of 32; 3 gives 48, less 3 running is 45; 40 would give 640 and is cut
  // to 64. The last row still claims because one software slot is free, which "both full" has to
  // fill as well.
  const Case cases[] = {
      {"light slots full, probes free", 2, {{"", 2}}, 0, 32, true},
      {"probes full, light slots free", 2, {{"probe", 32}}, 2, 0, true},
      {"both full", 2, {{"", 2}, {"probe", 32}, {"software", 1}}, 0, 0, false},
      {"sixteen a light slot", 3, {{"probe", 3}}, 3, 45, true},
      {"a bounded room", 40, {}, 40, 64, true},
      {"no light slots, no probes", 0, {}, 0, 0, true},
  };
  for (const auto& c : cases) {
    runtime::Config live;
    live.Apply(true, c.concurrency, false, "", "", "");
    live.SetSlots(1, 0);
    Offer o = FreeSlotsFor(live, c.running, {}, {});
    ASSERT_TRUE(o.free.has_value()) << c.name;
    EXPECT_EQ(o.free->light, c.light) << c.name;
    EXPECT_EQ(o.free->probe, c.probe) << c.name;
    EXPECT_EQ(o.claim, c.claim) << c.name;
  }
}

// A scripted runner: the test queues the steps the next claims return and controls when each
// step ends; every offer is recorded.
class FakeRunner {
 public:
  struct Step {
    client::Job job;
    bool ignores_cancel = false;
  };

  // The default step type is not "probe", so a step with an empty slot counts as light unless the
  // test says otherwise.
  void Queue(std::string id, std::string slot, bool ignores_cancel = false,
             std::string step_type = "fingerprint") {
    std::lock_guard l(mu_);
    client::Job j;
    j.id = std::move(id);
    j.slot = std::move(slot);
    j.step_type = std::move(step_type);
    queue_.push_back({std::move(j), ignores_cancel});
  }
  // Later claims answer with every queued step the offer holds, as the coordinator does, instead
  // of one.
  void Batch() {
    std::lock_guard l(mu_);
    batch_ = true;
  }
  size_t Queued() {
    std::lock_guard l(mu_);
    return queue_.size();
  }
  // Later claims answer, as the coordinator does when nothing more fits, that they are drained.
  void Drain() {
    std::lock_guard l(mu_);
    drained_ = true;
  }
  // Works before the step is claimed as well: the id stays marked, and a step that starts later
  // under it ends at once.
  void Finish(const std::string& id) {
    std::lock_guard l(mu_);
    finished_.insert(id);
    cv_.notify_all();
  }
  void Lose(const std::string& id) { LostChan(id)->Close(); }
  bool Cancelled(const std::string& id) {
    std::lock_guard l(mu_);
    return cancelled_.contains(id);
  }
  bool Ended(const std::string& id) {
    std::lock_guard l(mu_);
    return ended_.contains(id);
  }
  std::vector<std::optional<client::FreeSlots>> Offers() {
    std::lock_guard l(mu_);
    return offers_;
  }
  int Claims() {
    std::lock_guard l(mu_);
    return static_cast<int>(offers_.size());
  }

  ClaimDeps Deps() {
    ClaimDeps d;
    d.idle_pause = std::chrono::milliseconds(20);
    d.error_pause = std::chrono::milliseconds(20);
    d.held = [] { return job::HeldCounts{}; };
    // Outside batch mode this gives the first queued step whatever the offer holds, so a test must
    // read the recorded offers to learn what the loop withheld.
    d.claim = [this](const base::Context&, const std::optional<client::FreeSlots>& free)
        -> base::Result<std::vector<client::Job>> {
      std::lock_guard l(mu_);
      offers_.push_back(free);
      std::vector<client::Job> out;
      // As the coordinator does: a step per free light slot, a probe per place of the probe
      // room, at most one software or hardware.
      int light = free ? free->light : 1;
      // An offer without counts lets one light step through per claim, and the -1 makes a probe
      // count as light.
      int probe = free ? free->probe : -1;
      bool heavy = free && free->software + free->hardware > 0;
      while (!queue_.empty() && batch_) {
        const Step& s = queue_.front();
        const bool in_room = s.job.slot.empty() && s.job.step_type == "probe" && probe >= 0;
        const bool is_light = s.job.slot.empty() && !in_room;
        // Stops at the first step that does not fit instead of looking past it, so the queue order
        // is kept.
        if (in_room ? probe == 0 : is_light ? light == 0 : !heavy) break;
        if (in_room) {
          --probe;
        } else if (is_light) {
          --light;
        } else {
          heavy = false;
        }
        ignores_[s.job.id] = s.ignores_cancel;
        out.push_back(s.job);
        queue_.erase(queue_.begin());
      }
      if (!batch_ && !queue_.empty()) {
        Step s = queue_.front();
        queue_.erase(queue_.begin());
        ignores_[s.job.id] = s.ignores_cancel;
        out.push_back(s.job);
      }
      return out;
    };
    d.drained = [this] {
      std::lock_guard l(mu_);
      return drained_;
    };
    d.lost = [this](const std::string& id) { return LostChan(id); };
    d.execute = [this](const base::Context& ctx, const client::Job& job) {
      // Registered before mu_ is locked, since the callback locks it too. It wakes the wait below,
      // whose condition reads the context; without it a cancel could go unnoticed until some step
      // is finished.
      auto reg = ctx.OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      std::unique_lock l(mu_);
      cv_.wait(l, [&] {
        // Notes the cancel even for a step that ignores it, so Cancelled tells what reached the
        // step and Ended whether it stopped.
        if (ctx.Done()) cancelled_.insert(job.id);
        return finished_.contains(job.id) || (ctx.Done() && !ignores_[job.id]);
      });
      ended_.insert(job.id);
    };
    return d;
  }

 private:
  // Makes the channel at the first request from either side, so Lose and the loop meet on the same
  // one in whichever order they come.
  std::shared_ptr<base::Chan<bool>> LostChan(const std::string& id) {
    std::lock_guard l(mu_);
    auto& c = lost_[id];
    if (!c) c = std::make_shared<base::Chan<bool>>(1);
    return c;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Step> queue_;
  std::set<std::string> finished_, cancelled_, ended_;
  std::map<std::string, bool> ignores_;
  std::map<std::string, std::shared_ptr<base::Chan<bool>>> lost_;
  std::vector<std::optional<client::FreeSlots>> offers_;
  bool batch_ = false;
  bool drained_ = false;
};

// Runs the claim loop on a thread until the test ends; the loop's stop waits for its steps.
class Loop {
 public:
  Loop(runtime::Config& live, ClaimDeps deps, const logger::Logger& log) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([&live, deps, &log, ctx = ctx] { Dispatch(ctx, live, deps, log); });
  }
  ~Loop() { Stop(); }
  // May run twice, as the destructor calls it again. The join lasts until the running steps have
  // ended, so a step that ignores cancel needs a Finish before this.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
};

runtime::Config* Enabled(runtime::Config& live, int software, int hardware, int concurrency) {
  live.Apply(true, concurrency, false, "", "", "");
  live.SetSlots(software, hardware);
  return &live;
}

// A made-up root with cgroup v2 files for MemoryHeadroom. The limit is 8 GiB and 6.5 GiB are in
// use. Of the 1 GiB of file memory 0.5 GiB is shmem, which is not plain cache, so 0.5 GiB can be
// reclaimed; that makes 6 GiB used and 2 GiB of headroom.
class MemoryRoot {
 public:
  MemoryRoot() {
    char tmpl[] = "/tmp/agent-cgroup-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    constexpr uint64_t kGiB = 1ULL << 30;
    // The path after the two colons names the group and so the folder under sys/fs/cgroup in which
    // the next three files lie.
    Put("proc/self/cgroup", "0::/worker\n");
    Put("sys/fs/cgroup/worker/memory.max", std::to_string(8 * kGiB));
    Put("sys/fs/cgroup/worker/memory.current", std::to_string(6 * kGiB + kGiB / 2));
    Put("sys/fs/cgroup/worker/memory.stat",
        "file " + std::to_string(kGiB) + "\nshmem " + std::to_string(kGiB / 2) + "\n");
  }
  ~MemoryRoot() { fs::remove_all(path_); }
  const std::string& Path() const { return path_; }

 private:
  void Put(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(path_ + "/" + rel).parent_path());
    std::ofstream(path_ + "/" + rel) << text;
  }
  std::string path_;
};

// Depends on 2 GiB being below kMemoryThreshold. The first offer goes out whole and brings "enc";
// from then on a heavy step runs, so software and hardware drop to 0 while both light slots stay
// on offer.
TEST(DispatchTest, MemoryGateHoldsHeavySlotsOncePerEpisode) {
  LogFile log;
  MemoryRoot root;  // 2 GiB of headroom
  runtime::Config live;
  Enabled(live, 1, 1, 2);
  FakeRunner runner;
  runner.Queue("enc", "software");
  ClaimDeps deps = runner.Deps();
  deps.headroom = [&root] { return telemetry::MemoryHeadroom(root.Path()); };
  {
    Loop loop(live, deps, log.Log());
    // Four claims give the offer that brought the step and at least three made while it runs.
    ASSERT_TRUE(Eventually([&] { return runner.Claims() >= 4; }));
    auto offers = runner.Offers();
    ASSERT_TRUE(offers[0].has_value());
    EXPECT_EQ(offers[0]->software, 1);  // nothing heavy runs yet: the full offer
    for (size_t i = 1; i < offers.size(); ++i) {
      ASSERT_TRUE(offers[i].has_value());
      EXPECT_EQ(offers[i]->software, 0) << i;
      EXPECT_EQ(offers[i]->hardware, 0) << i;
      EXPECT_EQ(offers[i]->light, 2) << i;
    }
    // The headroom does not change here: the hold ends because no heavy step runs any more.
    runner.Finish("enc");
    ASSERT_TRUE(Eventually([&] {
      return log.Count("memory has room again; taking encodes and hardware steps") == 1;
    }));
  }
  // Counted after the loop has stopped, so no later pass can add a second line.
  EXPECT_EQ(log.Count("memory is short; holding encodes and hardware steps"), 1);
  EXPECT_EQ(live.ActiveJobs().load(), 0);
}

// Steps claimed together each run in their own task and hold their own slot: the next offer
// counts all of them, and each slot comes back as its step ends.
TEST(DispatchTest, StepsClaimedTogetherEachHoldASlot) {
  LogFile log;
  runtime::Config live;
  Enabled(live, 1, 0, 3);
  FakeRunner runner;
  runner.Batch();
  for (const char* id : {"p1", "p2", "p3", "p4"}) runner.Queue(id, "");
  {
    Loop loop(live, runner.Deps(), log.Log());
    // Three of the four steps fill the light slots in one claim, and the fake runner stops at p4.
    ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() == 3; }));
    auto first = runner.Offers();
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(first[0].has_value());
    EXPECT_EQ(first[0]->light, 3);
    // The light slots are full: later offers hold the software slot only, and p4 waits.
    ASSERT_TRUE(Eventually([&] { return runner.Offers().size() > first.size(); }));
    auto later = runner.Offers().back();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->light, 0);
    EXPECT_EQ(later->software, 1);
    EXPECT_FALSE(runner.Ended("p4"));
    runner.Finish("p2");
    ASSERT_TRUE(Eventually([&] { return runner.Ended("p2"); }));
    // p4 takes p2's slot.
    ASSERT_TRUE(Eventually([&] { return runner.Queued() == 0; }));
    // Still 3: p2 is gone, and p4 runs beside p1 and p3.
    EXPECT_EQ(live.ActiveJobs().load(), 3);
    for (const char* id : {"p1", "p3", "p4"}) runner.Finish(id);
    ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() == 0; }));
  }
  // All four ended through Finish before the loop was cancelled, so none may have seen a cancel.
  for (const char* id : {"p1", "p2", "p3", "p4"}) EXPECT_FALSE(runner.Cancelled(id)) << id;
}

// Probes claimed beside a full light slot each hold a place of the probe room: the next offer
// counts them there and leaves the light slot to the step that holds it.
TEST(DispatchTest, ProbesHoldTheProbeRoomBesideFullLightSlots) {
  LogFile log;
  runtime::Config live;
  Enabled(live, 1, 0, 1);
  FakeRunner runner;
  runner.Batch();
  runner.Queue("f1", "");
  for (const char* id : {"p1", "p2", "p3"}) runner.Queue(id, "", false, "probe");
  {
    Loop loop(live, runner.Deps(), log.Log());
    // The light step and the three probes fit one claim: the first offer has 1 light slot and a
    // probe room of 32.
    ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() == 4; }));
    ASSERT_TRUE(Eventually([&] {
      auto last = runner.Offers().back();
      // The room of 32 less three probes leaves 29, and 30 once p1 has ended.
      return last && last->probe == 29;
    }));
    auto later = runner.Offers().back();
    EXPECT_EQ(later->light, 0);
    runner.Finish("p1");
    ASSERT_TRUE(Eventually([&] {
      auto last = runner.Offers().back();
      return last && last->probe == 30 && last->light == 0;
    }));
    runner.Finish("f1");
    ASSERT_TRUE(Eventually([&] {
      auto last = runner.Offers().back();
      return last && last->probe == 30 && last->light == 1;
    }));
    for (const char* id : {"p2", "p3"}) runner.Finish(id);
    ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() == 0; }));
  }
}

// A claim that gave steps and said nothing more fitted is not made again at once: the next one
// waits for a step to end (or the idle pause); without the answer the loop asks again at once.
TEST(DispatchTest, ADrainedClaimWaitsForAStepToEnd) {
  for (const bool drained : {true, false}) {
    SCOPED_TRACE(drained ? "drained" : "not drained");
    LogFile log;
    runtime::Config live;
    Enabled(live, 0, 0, 3);
    FakeRunner runner;
    runner.Queue("p1", "");
    if (drained) runner.Drain();
    ClaimDeps deps = runner.Deps();
    // Longer than kPatience, so a second claim seen by Eventually can only come from a wake or an
    // immediate repeat, not from the pause running out.
    deps.idle_pause = std::chrono::seconds(30);
    {
      Loop loop(live, deps, log.Log());
      ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() == 1; }));
      if (drained) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(runner.Claims(), 1);
        runner.Finish("p1");
        // The step's end wakes the loop, long before its idle pause.
        ASSERT_TRUE(Eventually([&] { return runner.Claims() == 2; }));
      } else {
        // Empty answers wait the idle pause; the one after the step goes out at once.
        ASSERT_TRUE(Eventually([&] { return runner.Claims() == 2; }));
        runner.Finish("p1");
      }
      ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() == 0; }));
    }
  }
}

TEST(DispatchTest, ClosedGatesClaimNothing) {
  struct Case {
    std::string name;
    bool enabled;
    std::string media_error;
    bool may_call;
  };
  const Case cases[] = {
      {"disabled", false, "", true},
      {"media error", true, "/media is missing", true},
      {"no certificate", true, "", false},
  };
  for (const auto& c : cases) {
    LogFile log;
    runtime::Config live;
    live.Apply(c.enabled, 2, false, "", "", "");
    live.SetMediaError(c.media_error);
    FakeRunner runner;
    ClaimDeps deps = runner.Deps();
    deps.may_call = [&c] { return c.may_call; };
    {
      Loop loop(live, deps, log.Log());
      // With an idle pause of 20 ms this is time for about seven passes, each of which must stop
      // at the closed gate.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_EQ(runner.Claims(), 0) << c.name;
  }
}

TEST(DispatchTest, StuckShareStopsClaimsWithOneWarning) {
  LogFile log;
  runtime::Config live;
  Enabled(live, 0, 0, 2);
  FakeRunner runner;
  std::atomic<bool> stuck{true};
  ClaimDeps deps = runner.Deps();
  // Two calls are stuck at once, yet one warning is expected, and it names the first of them.
  deps.stuck = [&] {
    std::vector<mediacheck::StuckCall> calls;
    if (stuck) {
      calls.push_back({"stat", "/media/films", base::Clock::now() - std::chrono::seconds(200)});
      calls.push_back({"statfs", "/media/shows", base::Clock::now()});
    }
    return calls;
  };
  Loop loop(live, deps, log.Log());
  ASSERT_TRUE(Eventually([&] { return log.Count("a media share call is stuck") == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runner.Claims(), 0);
  EXPECT_EQ(log.Count("a media share call is stuck"), 1);
  EXPECT_NE(log.Text().find("/media/films"), std::string::npos);
  stuck = false;
  ASSERT_TRUE(Eventually([&] { return runner.Claims() > 0; }));
  // The loop logs this before it claims in the same pass, so the line is due once a claim has been
  // seen.
  EXPECT_EQ(log.Count("the stuck media share call answered; taking work again"), 1);
}

TEST(DispatchTest, AbortCancelsOnlyStepsClaimedBeforeIt) {
  LogFile log;
  runtime::Config live;
  Enabled(live, 0, 0, 4);
  FakeRunner runner;
  runner.Queue("before", "");
  Loop loop(live, runner.Deps(), log.Log());
  // One claim would not be enough, because the loop picks up a step's abort signal after the claim
  // returns. The second claim shows that the pass which started "before" is over, so that step
  // holds the signal fired by the Apply below.
  ASSERT_TRUE(Eventually([&] { return runner.Claims() >= 2; }));
  live.Apply(true, 4, true, "", "", "");  // a heartbeat reply with "abort_current"
  runner.Queue("after", "");
  ASSERT_TRUE(Eventually([&] { return runner.Ended("before"); }));
  ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() == 1; }));
  EXPECT_TRUE(runner.Cancelled("before"));
  EXPECT_FALSE(runner.Ended("after"));
  EXPECT_FALSE(runner.Cancelled("after"));
  runner.Finish("after");
}

TEST(DispatchTest, LostStepThatIgnoresCancelFreesItsSlotOnce) {
  LogFile log;
  runtime::Config live;
  Enabled(live, 0, 0, 1);
  FakeRunner runner;
  runner.Queue("stubborn", "", /*ignores_cancel=*/true);
  ClaimDeps deps = runner.Deps();
  deps.lost_grace = std::chrono::milliseconds(200);
  Loop loop(live, deps, log.Log());
  ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() == 1; }));
  // The only slot is taken, so this number must not move until the step is given up as lost.
  int claims_while_full = runner.Claims();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runner.Claims(), claims_while_full);  // concurrency 1 is used up

  // The loss only starts the 200 ms of grace; after that the slot is freed although the step is
  // still running.
  runner.Lose("stubborn");
  ASSERT_TRUE(Eventually([&] {
    return log.Count("freeing the slot of a step the server took back that has not stopped") == 1;
  }));
  ASSERT_TRUE(Eventually([&] { return runner.Claims() > claims_while_full; }));
  EXPECT_EQ(live.ActiveJobs().load(), 0);
  EXPECT_FALSE(runner.Ended("stubborn"));

  // The teardown needs this too: the step ignores cancel, and stopping the loop waits for it.
  runner.Finish("stubborn");
  ASSERT_TRUE(Eventually([&] { return runner.Ended("stubborn"); }));
  // Leaves the step's task time to reach its own release; a second subtraction would show as -1.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(live.ActiveJobs().load(), 0);  // the step's own release does nothing more
}

// While the capability checks run, the worker takes light steps only: an encode placed now
// would not know the hardware.
TEST(DispatchTest, UnknownCapabilitiesOfferLightSlotsOnly) {
  struct Case {
    std::string name;
    int software, hardware;  // slot counts; none: capacity-only
    bool claims;
  };
  // An offer without counts cannot be narrowed to light steps, so the capacity-only row must claim
  // nothing until the checks are done.
  const Case cases[] = {
      {"slot counts", 1, 1, true},
      {"capacity only", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    runtime::Config live;
    Enabled(live, c.software, c.hardware, 2);
    FakeRunner runner;
    std::atomic<bool> known = false;
    ClaimDeps deps = runner.Deps();
    deps.caps_known = [&known] { return known.load(); };
    Loop loop(live, deps, log.Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto offers = runner.Offers();
    EXPECT_EQ(!offers.empty(), c.claims);
    for (const auto& o : offers) {
      ASSERT_TRUE(o.has_value());
      EXPECT_EQ(o->software, 0);
      EXPECT_EQ(o->hardware, 0);
      EXPECT_EQ(o->light, 2);
    }
    known = true;
    size_t before = offers.size();
    ASSERT_TRUE(Eventually([&] { return runner.Offers().size() > before; }));
    auto last = runner.Offers().back();
    if (c.software > 0) {
      ASSERT_TRUE(last.has_value());
      EXPECT_EQ(last->software, 1);
      EXPECT_EQ(last->hardware, 1);
    } else {
      EXPECT_FALSE(last.has_value());
    }
    loop.Stop();
  }
}

TEST(DispatchTest, UpdatePendingOffersNoSoftwareAndKeepsActiveCount) {
  LogFile log;
  runtime::Config live;
  Enabled(live, 1, 1, 1);
  FakeRunner runner;
  // Set before the loop starts, so that every pass in the block below finds the update pending.
  live.SetUpdating(true);
  {
    Loop loop(live, runner.Deps(), log.Log());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // No software step runs: nothing is claimed while the update waits.
  EXPECT_EQ(runner.Claims(), 0);
  // Each pass adds 1 ahead of its offer and takes it off again when nothing is claimed, so the
  // count has to end at 0.
  EXPECT_EQ(live.ActiveJobs().load(), 0);

  live.SetUpdating(false);
  runner.Queue("enc", "software");
  Loop loop(live, runner.Deps(), log.Log());
  ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() == 1; }));
  live.SetUpdating(true);
  int before = runner.Claims();
  // One claim may have been prepared before the flag was set; waiting for two more makes sure that
  // the last offer was made after it.
  ASSERT_TRUE(Eventually([&] { return runner.Claims() > before + 1; }));
  auto offers = runner.Offers();
  ASSERT_TRUE(offers.back().has_value());
  EXPECT_EQ(offers.back()->software, 0);
  EXPECT_EQ(offers.back()->hardware, 1);
  EXPECT_EQ(offers.back()->light, 1);
  runner.Finish("enc");
  // The count may move between 0 and 1 here, because an updating pass counts the step to come; the
  // exact 0 is checked once the loop has stopped.
  ASSERT_TRUE(Eventually([&] { return live.ActiveJobs().load() <= 1 && runner.Ended("enc"); }));
  loop.Stop();
  EXPECT_EQ(live.ActiveJobs().load(), 0);
}

}  // namespace
}  // namespace salverin::worker::agent
