/*
 * Tests the ledger against real files and locks, each test in a temporary folder of its own.
 * Contention inside one process uses threads, which works because every lease opens its files
 * separately. Where a holder or waiter has to die or be paused, the test binary starts itself
 * again as a helper that is steered through environment variables and answers with lines on
 * stdout. Many checks depend on time limits chosen around the 100 ms polling of waiters and the
 * 250 ms polling of holders.
 */
#include "media/slots/slots.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/testing.h"

namespace salverin::media::slots {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- helper process: this test binary started again with SLOTS_TEST_HELPER set ----
//
// "hold": takes a software slot at SLOTS_TEST_PRIO, runs a supervised `sleep`, prints
// "child <pid>" and then "paused"/"resumed" as its slot is taken away and given back.
// "wait": waits for a software slot at SLOTS_TEST_PRIO forever.
void Say(const std::string& line) {
  std::string s = line + "\n";
  (void)!::write(1, s.data(), s.size());
}

[[noreturn]] void HelperMain(const std::string& mode) {
  // A single software slot, matching Make(1) in the tests that start a helper, since the capacity
  // is not stored in the folder.
  Ledger l{std::getenv("SLOTS_TEST_DIR"), 1, 0};
  Priority prio = std::atoll(std::getenv("SLOTS_TEST_PRIO"));
  auto lease = l.Acquire(base::Context::Background(), {kSoftware, prio, "helper"});
  if (!lease) {
    Say("error " + lease.error().Message());
    ::_exit(1);
  }
  if (mode == "hold") {
    auto cmd = ffexec::Command(base::Context::Background(), "sleep", {"600"});
    cmd->Spec().capture_stdout = false;
    if (!cmd->Start()) ::_exit(1);
    // Supervision starts before the "child" line is printed. The tests read that line before they
    // compete for the slot, so "paused" cannot arrive ahead of it. The stop function is kept but
    // never called: the helper stays in the loop below until it is killed.
    auto stop = (*lease)->Supervise([](bool paused) { Say(paused ? "paused" : "resumed"); })(*cmd);
    Say("child " + std::to_string(cmd->Pid()));
    for (;;) ::pause();
  }
  ::_exit(0);
}

// Initialised before main runs, so a helper process enters HelperMain, which does not return, and
// never starts the test framework. In a normal run the variable is unset and this is just false.
const bool kHelper = [] {
  if (const char* mode = std::getenv("SLOTS_TEST_HELPER")) HelperMain(mode);
  return false;
}();

std::unique_ptr<base::Process> StartHelper(const std::string& mode, const std::string& dir,
                                           Priority prio) {
  // On Linux this path names the running executable, so the helper has the same code as the test
  // whatever the working directory is.
  base::Command cmd{.program = "/proc/self/exe"};
  cmd.env_add = {"SLOTS_TEST_HELPER=" + mode, "SLOTS_TEST_DIR=" + dir,
                 "SLOTS_TEST_PRIO=" + std::to_string(prio)};
  auto p = base::Process::Start(base::Context::Background(), cmd);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

using base::testing::ProcState;

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 3000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Gives each test an empty folder. The process id and the test's name are part of the path, which
// keeps test runs going on at the same time apart.
class SlotsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() /
            ("slots-" + std::to_string(::getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // Clears what an earlier run that ended before TearDown may have left under the same process
    // id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  Ledger Make(int64_t software, int64_t hardware = 0) { return Ledger{dir_, software, hardware}; }
  // Waits without a time limit, so it suits only requests that are bound to be served. On failure
  // it records the error and returns null.
  std::unique_ptr<Lease> MustAcquire(const Ledger& l, Request r) {
    auto lease = l.Acquire(base::Context::Background(), r);
    EXPECT_TRUE(lease) << lease.error().Message();
    return lease ? std::move(*lease) : nullptr;
  }
  // Matches by prefix and in no particular order. "software." therefore finds the marks beside the
  // slot files as well as the slot files themselves.
  std::vector<std::string> Files(std::string_view prefix) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }
  bool Exists(std::string_view name) { return fs::exists(fs::path(dir_) / name); }

  std::string dir_;
};

TEST_F(SlotsTest, Load) {
  auto write = [&](const std::string& text) {
    std::string p = dir_ + "/slots.json";
    std::ofstream(p, std::ios::trunc) << text;
    return p;
  };
  struct Case {
    std::string config;
    int64_t software, hardware;
    // Part of the expected message; a case without one must load successfully.
    std::string error;
  } cases[] = {
      {R"({"software":2})", 2, 0, ""},
      {R"({"software":1,"hardware":3,"other":"x"})", 1, 3, ""},
      {"{}", 0, 0, ""},
      {R"({"software":-1})", 0, 0, "negative capacity"},
      {"not json", 0, 0, "parse slot config"},
      {R"({"software":"two"})", 0, 0, "parse slot config"},
  };
  for (const Case& c : cases) {
    std::string path = write(c.config);
    auto l = Load(dir_, path);
    if (!c.error.empty()) {
      ASSERT_FALSE(l) << c.config;
      EXPECT_NE(l.error().Message().find(c.error), std::string::npos) << l.error().Message();
      // Both kinds of error have to name the configuration file, so that the message shows which
      // file to correct.
      EXPECT_NE(l.error().Message().find(path), std::string::npos);
      continue;
    }
    ASSERT_TRUE(l) << c.config;
    EXPECT_EQ(l->dir, dir_);
    EXPECT_EQ(l->software, c.software);
    EXPECT_EQ(l->hardware, c.hardware);
  }
  // The three inputs that mean "no limits" and not an error: no folder, no path, and a path where
  // no file exists.
  for (auto [dir, path] : {std::pair{std::string(), dir_ + "/slots.json"},
                           std::pair{dir_, std::string()}, std::pair{dir_, dir_ + "/missing"}}) {
    auto l = Load(dir, path);
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->Enabled());
  }
}

TEST_F(SlotsTest, UnlimitedLeasesReturnAtOnce) {
  // The three ways past the wait in Acquire: a disabled ledger, a class it does not know, and a
  // known class with capacity 0. The second Release checks that giving back nothing, again, does
  // no harm.
  for (auto [l, cls] :
       {std::pair{Ledger{}, kSoftware}, std::pair{Make(1), "gpu"}, std::pair{Make(1), kHardware}}) {
    auto lease = MustAcquire(l, {cls, 0, "x"});
    EXPECT_FALSE(lease->Active());
    EXPECT_FALSE(lease->Preempted()->Fired());
    lease->Release();
    lease->Release();
  }
  EXPECT_TRUE(Ledger{}.Usage().empty());
}

TEST_F(SlotsTest, UsageAndUnreadableHolder) {
  Ledger l = Make(2);
  // Slots are tried from number 0, so this lease holds software.0 and leaves software.1 for the
  // file planted below.
  auto a = MustAcquire(l, {kSoftware, 1, "salverin:task-1"});
  // A slot file locked by someone in the middle of writing it.
  std::string other = dir_ + "/software.1";
  std::ofstream(other) << "not json";
  // flock needs no write access, and this separate open conflicts with the ledger's probe although
  // both are in the same process.
  int fd = ::open(other.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto usage = l.Usage();
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage["hardware"].total, 0);
  EXPECT_EQ(usage["hardware"].used, 0);
  const ClassUsage& sw = usage["software"];
  EXPECT_EQ(sw.total, 2);
  ASSERT_EQ(sw.used, 2);
  EXPECT_EQ(sw.holders[0].slot, "software.0");
  EXPECT_EQ(sw.holders[0].pid, ::getpid());
  EXPECT_EQ(sw.holders[0].priority, 1);
  EXPECT_EQ(sw.holders[0].owner, "salverin:task-1");
  EXPECT_TRUE(base::ParseRFC3339(sw.holders[0].since));
  // The text cannot be parsed, so only the name and the assumed priority 2 are filled in; the slot
  // is counted all the same.
  EXPECT_EQ(sw.holders[1], (Holder{"software.1", 0, 2, "", ""}));
  ::close(fd);

  a->Release();
  // Both slot files still exist at this point. The count falls to 0 because neither is locked any
  // more.
  EXPECT_EQ(l.Usage()["software"].used, 0);
  // Mode 0664 has to be there whatever the umask of the test run, since OpenShared sets it again
  // after creating the file.
  EXPECT_EQ(fs::status(dir_ + "/software.0").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::group_write | fs::perms::others_read);
}

TEST_F(SlotsTest, WaitersServedByPriorityThenArrival) {
  Ledger l = Make(1);
  auto holder = MustAcquire(l, {kSoftware, 5, "holder"});  // never preempted by these waiters
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<std::thread> threads;
  auto wait = [&](std::string name, Priority p) {
    threads.emplace_back([&, name, p] {
      auto lease = MustAcquire(l, {kSoftware, p, name});
      {
        // An entry is added while the lease is still held. The next waiter cannot get the only
        // slot before this one releases it, so the list shows the true order of service.
        std::lock_guard lock(mu);
        order.push_back(name);
      }
      std::this_thread::sleep_for(150ms);
      lease->Release();
    });
    // Registered before the next one arrives.
    ASSERT_TRUE(Eventually([&] { return Files("wait.software.").size() == threads.size(); }));
    std::this_thread::sleep_for(30ms);
  };
  wait("first", 1);
  wait("second", 1);
  wait("urgent", 2);
  EXPECT_EQ(Files("wait.software.").size(), 3u);
  holder->Release();
  for (auto& t : threads) t.join();
  // "urgent" came last but has priority 2. The other two share priority 1, so the smaller arrival
  // decides. A waiter that happens to poll first after the release still stands back, because it
  // finds the better waiter's file locked.
  EXPECT_EQ(order, (std::vector<std::string>{"urgent", "first", "second"}));
  EXPECT_TRUE(Files("wait.").empty());
}

TEST_F(SlotsTest, VictimChoiceAndCancelledWaiterRemovesItsMark) {
  Ledger l = Make(2);
  // Takes software.0, the first free number.
  auto p1 = MustAcquire(l, {kSoftware, 1, "recording"});
  auto p0 = MustAcquire(l, {kSoftware, 0, "farm"});  // software.1

  // A waiter of a holder's own priority never marks it.
  auto [ctx0, cancel0] = base::WithTimeout(base::Context::Background(), 300ms);
  EXPECT_FALSE(l.Acquire(ctx0, {kSoftware, 0, "w0"}));
  // A mark would be a third file with this prefix, so a count of 2 shows that none was left.
  EXPECT_TRUE(Files("software.").size() == 2u);

  // A priority-2 waiter marks the lowest holder, and removes its mark when it gives up.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 600ms);
  std::atomic<bool> marked{false};
  // The mark exists only while the waiter is waiting, so it has to be observed from another thread
  // during the Acquire call.
  std::thread watch(
      [&] { marked = Eventually([&] { return Exists("software.1.preempt"); }, 500ms); });
  auto r = l.Acquire(ctx, {kSoftware, 2, "viewer"});
  watch.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_TRUE(marked);
  EXPECT_FALSE(Exists("software.0.preempt"));
  EXPECT_FALSE(Exists("software.1.preempt"));
  // p0 has no supervisor, so its event fires but the slot stays taken, and that is why the waiter
  // runs into its deadline. The 600 ms leave room for the holder's check every 250 ms.
  EXPECT_TRUE(p0->Preempted()->Fired());
  EXPECT_FALSE(p1->Preempted()->Fired());
  EXPECT_TRUE(Files("wait.").empty());

  // Two holders of priority 0: the one that took its slot last is marked.
  p1->Release();
  auto later = MustAcquire(l, {kSoftware, 0, "later"});  // software.0, taken after p0
  // Both holders now have priority 0, so the later since decides and software.0 is marked. The 400
  // ms again exceed the holder's watch interval, so the event of the new lease has time to fire.
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), 400ms);
  std::thread watch2(
      [&] { marked = Eventually([&] { return Exists("software.0.preempt"); }, 350ms); });
  EXPECT_FALSE(l.Acquire(ctx2, {kSoftware, 2, "viewer"}));
  watch2.join();
  EXPECT_TRUE(marked);
  EXPECT_TRUE(later->Preempted()->Fired());
}

TEST_F(SlotsTest, PlantedLinksAreRefused) {
  std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  // The link stands where the first slot file would be. Opening it fails, and Acquire passes that
  // error on at once without going on to another slot.
  fs::create_symlink(target, dir_ + "/software.0");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  auto r = Make(1).Acquire(ctx, {kSoftware, 0, "x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("open slot file: ")) << r.error().Message();
  // Taking a slot empties its file and writes the holder into it, so the untouched text shows that
  // the link was not followed.
  std::ifstream in(target);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
  // The waiter had already registered when the slot failed to open; its file must be gone on the
  // error path as well.
  EXPECT_TRUE(Files("wait.").empty());
}

TEST_F(SlotsTest, PreemptionAcrossProcesses) {
  Ledger l = Make(1);
  auto helper = StartHelper("hold", dir_, 0);
  ASSERT_TRUE(helper);
  auto line = helper->ReadLine();
  ASSERT_TRUE(line && *line && (*line)->starts_with("child ")) << (line && *line ? **line : "");
  // "child " is six characters long, so "child 4242" gives 4242.
  pid_t child = std::stoi((*line)->substr(6));
  // Ends the helper's sleep however the test is left, so that a failed assertion does not leave it
  // running for its 600 seconds.
  struct KillChild {
    pid_t pid;
    ~KillChild() { ::kill(pid, SIGKILL); }
  } kill_child{child};

  std::atomic<bool> marked{false};
  // Started before Acquire, because the mark disappears again when the helper gives its slot up.
  std::thread watch([&] { marked = Eventually([&] { return Exists("software.0.preempt"); }); });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto lease = l.Acquire(ctx, {kSoftware, 2, "viewer"});
  watch.join();
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(marked);
  EXPECT_FALSE(Exists("software.0.preempt"));
  line = helper->ReadLine();
  ASSERT_TRUE(line && *line);
  // The helper prints this before it releases the slot, so the line has already been written by
  // the time the lease is granted here.
  EXPECT_EQ(**line, "paused");
  // State T is a process stopped by a signal, and S below is one in an interruptible sleep, the
  // normal state of a running `sleep`.
  EXPECT_TRUE(Eventually([&] { return ProcState(child) == 'T'; }));
  EXPECT_EQ(l.Usage()["software"].holders.at(0).pid, ::getpid());

  (*lease)->Release();
  line = helper->ReadLine();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "resumed");
  EXPECT_TRUE(Eventually([&] { return ProcState(child) == 'S'; }));
  auto usage = l.Usage()["software"];
  // "resumed" is printed only after the helper holds the slot again, so the usage can be checked
  // right away without polling.
  ASSERT_EQ(usage.used, 1);
  EXPECT_EQ(usage.holders[0].pid, helper->Pid());
  EXPECT_EQ(usage.holders[0].priority, 0);

  // A holder killed outright frees its slot at once.
  helper->Kill();
  // Once the helper has been reaped, the kernel has closed its descriptors and with them dropped
  // its lock. Its `sleep` child may still be alive, but the slot's descriptor was closed on exec,
  // so it does not keep the slot.
  ASSERT_TRUE(helper->Wait());
  // Short on purpose: the first or second attempt must succeed, with no timeout needed to notice
  // the dead holder.
  auto [ctx2, cancel2] = base::WithTimeout(base::Context::Background(), 150ms);
  auto again = l.Acquire(ctx2, {kSoftware, 0, "next"});
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(SlotsTest, APreemptedHolderKeepsItsPlaceBeforeLaterWaiters) {
  Ledger l = Make(1);
  auto helper = StartHelper("hold", dir_, 0);
  ASSERT_TRUE(helper);
  auto line = helper->ReadLine();
  ASSERT_TRUE(line && *line && (*line)->starts_with("child ")) << (line && *line ? **line : "");
  pid_t child = std::stoi((*line)->substr(6));
  struct KillChild {
    pid_t pid;
    ~KillChild() { ::kill(pid, SIGKILL); }
  } kill_child{child};

  // A second background encode of the same priority comes while the first holds the slot.
  std::atomic<bool> later_got{false};
  std::thread later([&] {
    auto lease = MustAcquire(l, {kSoftware, 0, "later"});
    later_got = true;
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{later};
  // The later waiter has the holder's own priority, so it queues without marking it. Its arrival
  // is stamped after the helper's first wait, which is the order the test relies on.
  ASSERT_TRUE(Eventually([&] { return Files("wait.software.0.").size() == 1; }));

  // A viewer takes the slot; the holder pauses and waits for it again.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto viewer = l.Acquire(ctx, {kSoftware, 2, "viewer"});
  ASSERT_TRUE(viewer) << viewer.error().Message();
  line = helper->ReadLine();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "paused");
  // Two files of priority 0 mean that the paused helper has registered again beside the later
  // waiter. Releasing the viewer's slot any sooner could let the later one through unopposed.
  ASSERT_TRUE(Eventually([&] { return Files("wait.software.0.").size() == 2; }));

  // The viewer leaves: the paused holder, which came first, gets the slot back.
  (*viewer)->Release();
  line = helper->ReadLine();
  ASSERT_TRUE(line && *line);
  // Both waiters have priority 0, and the helper's file carries the arrival of its first wait,
  // which is the smaller number. With a fresh stamp it would have lost to the later waiter.
  EXPECT_EQ(**line, "resumed");
  EXPECT_TRUE(Eventually([&] { return ProcState(child) == 'S'; }));
  auto usage = l.Usage()["software"];
  ASSERT_EQ(usage.used, 1);
  EXPECT_EQ(usage.holders[0].pid, helper->Pid());
  EXPECT_FALSE(later_got);

  helper->Kill();
  ASSERT_TRUE(helper->Wait());
  // With the helper dead the queue moves on, which shows that the later waiter was only held back
  // and not lost.
  EXPECT_TRUE(Eventually([&] { return later_got.load(); }));
}

TEST_F(SlotsTest, DeadWaiterIsCleanedByNextScan) {
  Ledger l = Make(1);
  // Priority 5 is above both waiters used here, so the slot stays taken for the whole test.
  auto holder = MustAcquire(l, {kSoftware, 5, "holder"});
  auto helper = StartHelper("wait", dir_, 2);
  ASSERT_TRUE(helper);
  // A waiter file's name ends in its process id, which ties the file to this helper.
  std::string suffix = "." + std::to_string(helper->Pid());
  ASSERT_TRUE(Eventually([&] {
    auto f = Files("wait.software.2.");
    return f.size() == 1 && f[0].ends_with(suffix);
  }));
  helper->Kill();
  ASSERT_TRUE(helper->Wait());
  // SIGKILL runs no destructors, so the file stays behind, but its lock went with the process.
  ASSERT_EQ(Files("wait.software.2.").size(), 1u);  // left behind by the dead waiter

  // The scanner has priority 1, below the dead waiter's 2. That matters because a scan opens only
  // the files of waiters that would go first. It finds this one unlocked and deletes it, and its
  // own file goes when the deadline ends its wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  EXPECT_FALSE(l.Acquire(ctx, {kSoftware, 1, "scanner"}));
  EXPECT_TRUE(Files("wait.").empty());
}

TEST_F(SlotsTest, SupervisedRunYieldsItsSlot) {
  if (!base::LookPath("ffmpeg")) GTEST_SKIP() << "ffmpeg is needed";
  Ledger l = Make(1);
  auto farm = MustAcquire(l, {kSoftware, 0, "farm"});
  std::atomic<int> pauses{0}, resumes{0};
  std::thread viewer([&] {
    // The viewer arrives after 300 ms and keeps the slot for 500 ms. Both the pause and the resume
    // therefore fall within the encode, which lasts about two seconds.
    std::this_thread::sleep_for(300ms);
    auto lease = MustAcquire(l, {kSoftware, 2, "viewer"});
    std::this_thread::sleep_for(500ms);
  });
  std::string out = dir_ + "/out.mkv";
  // The -re option reads the generated source at its native rate, so two seconds of video take
  // about two seconds to encode. At full speed the run could be over before the viewer asks for
  // the slot.
  auto st = ffexec::Run(
      base::Context::Background(), "ffmpeg", "", out, nullptr,
      {"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=duration=2:size=64x48:rate=10", "-c:v",
       "mpeg4", "-progress", "pipe:1", "-nostats"},
      {},
      {ffexec::Supervise(farm->Supervise([&](bool paused) { (paused ? pauses : resumes)++; }))});
  viewer.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(resumes, 1);
  // Ending the supervised run stops only the supervision; the lease got its slot back after the
  // pause and keeps it until it is released.
  EXPECT_TRUE(farm->Active());
  EXPECT_TRUE(fs::exists(out));
}

}  // namespace
}  // namespace salverin::media::slots
