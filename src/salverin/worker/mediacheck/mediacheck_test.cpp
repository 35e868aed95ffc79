/*
 * Tests the watchdog with calls that really hang: opening a FIFO without a writer plays the part
 * of a dead share, and opening the writing end brings it back to life. Short limits on the real
 * clock drive the stalls, while the Activity test moves a clock of its own by hand. A Fifo is
 * declared after the Calls it blocks, since ~Calls waits for its tasks and would otherwise never
 * return. The last tests cover how system errors travel through the share calls.
 */
#include "salverin/worker/mediacheck/mediacheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/testing.h"
#include "salverin/worker/mediacheck/share.h"

namespace salverin::worker::mediacheck {
namespace {

using namespace std::chrono_literals;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("mediacheck") {}
};

// A FIFO with no writer: opening it for reading hangs until a writer comes.
class Fifo {
 public:
  explicit Fifo(std::string path) : path_(std::move(path)) { ::mkfifo(path_.c_str(), 0600); }
  ~Fifo() { Unblock(); }
  const std::string& Path() const { return path_; }
  // Opens a writer so that every hanging reader returns.
  void Unblock() {
    // A non-blocking open for writing fails while no reader has the FIFO open; writer_ then stays
    // negative and a later call tries again.
    if (writer_ < 0) writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
  }
  void CloseWriter() {
    if (writer_ >= 0) ::close(writer_);
  }

 private:
  std::string path_;
  int writer_ = -1;
};

base::Status OpenFifo(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return PathErrno("open", path, errno);
  ::close(fd);
  return base::Ok();
}

TEST(CallsTest, DoGivesUpOnAHangingCallAndRefusesItsRepeat) {
  TempDir d;
  // These 500ms matter only to Stuck. Do gets a limit of 1s, so the call is old enough to be
  // listed by the time Do gives up on it.
  Calls calls(500ms);
  Fifo fifo(d / "share");  // destroyed first, so the hung call returns before calls goes
  auto start = std::chrono::steady_clock::now();
  auto s = calls.Do("stat", fifo.Path(), 1s, [&] { return OpenFifo(fifo.Path()); });
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "the media share stopped answering for 1s (stat " + fifo.Path() + ")");
  const StalledError* st = AsStalled(s.error());
  ASSERT_NE(st, nullptr);
  EXPECT_FALSE(st->quiet);
  EXPECT_GE(took, 1s);

  // The same call again fails at once, without running; another op on the path runs.
  bool ran = false;
  auto again = calls.Do("stat", fifo.Path(), 1s, [&] {
    ran = true;
    return base::Ok();
  });
  ASSERT_FALSE(again);
  EXPECT_FALSE(ran);
  EXPECT_NE(AsStalled(again.error()), nullptr);
  // Op and path together make the key, so the hanging stat does not hold back an lstat of the same
  // path.
  EXPECT_TRUE(calls.Do("lstat", fifo.Path(), 1s, [] { return base::Ok(); }));

  auto stuck = calls.Stuck();
  // Only the hanging stat remains: the lstat has returned, and the refused repeat never got an
  // entry.
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].op, "stat");
  EXPECT_EQ(stuck[0].path, fifo.Path());

  // Once a writer opens the FIFO the hung call returns and the key is free again.
  fifo.Unblock();
  // Polls for up to 20s (2000 times 10ms), because the task removes its entry at a moment the test
  // cannot see.
  for (int i = 0; i < 2000 && !calls.Stuck().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(calls.Stuck().empty());
  EXPECT_TRUE(calls.Do("stat", fifo.Path(), 1s, [] { return base::Ok(); }));
}

TEST(CallsTest, StuckSkipsYoungCalls) {
  TempDir d;
  Calls calls(1h);
  Fifo fifo(d / "share");
  // Do gives up after 50ms, but the call is far younger than the limit of one hour, so it hangs
  // without being listed.
  EXPECT_FALSE(calls.Do("stat", fifo.Path(), 50ms, [&] { return OpenFifo(fifo.Path()); }));
  EXPECT_TRUE(calls.Stuck().empty());
}

TEST(CallsTest, Watch) {
  Calls calls(1h);
  struct Case {
    const char* name;
    std::function<base::Status(const base::Context&)> fn;
    bool stalls;
  };
  std::vector<Case> cases = {
      {"beats",
       [](const base::Context& ctx) {
         // Twelve rounds of 100ms last 1.2s, three times the limit of 400ms, so without the beats
         // the step would be stopped.
         for (int i = 0; i < 12; i++) {
           Beat(ctx);
           if (!ctx.Sleep(100ms)) return base::Status(base::Errorf("cancelled"));
         }
         return base::Ok();
       },
       false},
      {"silent",
       [](const base::Context& ctx) {
         // Cancellation ends this sleep early. The step's own error is then dropped, and the
         // caller gets the stall.
         ctx.Sleep(1h);
         return base::Status(base::Errorf("own error"));
       },
       true},
      {"holds",
       [](const base::Context& ctx) {
         auto release = Hold(ctx);
         // Two seconds are five times the limit without a single beat; the hold alone keeps the
         // step running.
         if (!ctx.Sleep(2s)) return base::Status(base::Errorf("cancelled"));
         release();
         release();  // a second release changes nothing
         return base::Ok();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = calls.Watch(base::Context::Background(), "scan", "/media/film.mkv", 400ms, c.fn);
    if (!c.stalls) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s);
    // The message names the limit, and 400ms rounds to 0s.
    EXPECT_EQ(s.error().Message(),
              "nothing moved on the media share for 0s (scan /media/film.mkv)");
    ASSERT_NE(AsStalled(s.error()), nullptr);
    EXPECT_TRUE(AsStalled(s.error())->quiet);
    EXPECT_TRUE(calls.Stuck().empty());  // the step returned within its grace time
  }
}

TEST(CallsTest, AbandonedWatchIsListedUntilItsStepReturns) {
  Calls calls(1h);
  std::atomic<bool> go{false};
  // The step is quiet for 100ms and then ignores the 100ms of grace, so it is marked abandoned. It
  // is listed at once, although the limit of calls is an hour.
  auto s = calls.Watch(base::Context::Background(), "localize", "/media/a.mkv", 100ms,
                       [&](const base::Context&) {
                         while (!go) std::this_thread::sleep_for(5ms);  // ignores cancellation
                         return base::Ok();
                       });
  ASSERT_FALSE(s);
  auto stuck = calls.Stuck();
  ASSERT_EQ(stuck.size(), 1u);
  EXPECT_EQ(stuck[0].op, "localize");
  // The step must be let go before the test ends, or ~Calls would wait for it for ever.
  go = true;
  for (int i = 0; i < 2000 && !calls.Stuck().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(calls.Stuck().empty());
}

TEST(CallsTest, BeatAndHoldWithoutAWatchDoNothing) {
  Beat(base::Context::Background());
  auto release = Hold(base::Context::Background());
  release();
}

TEST(ActivityTest, UsedSince) {
  base::Time now = base::Now();
  Activity a([&] { return now; });
  // The doubled slash is cleaned away and the entry becomes /data/film.mkv, which the last case
  // names exactly.
  a.Used("/data//film.mkv");
  a.Used("/database/x");
  base::Time early = now - 1min;
  struct Case {
    std::vector<std::string> roots;
    bool want;
  };
  // A trailing slash on a root makes no difference, /dat must not match /data, and one matching
  // root among several is enough.
  std::vector<Case> cases = {
      {{"/data/"}, true},         {{"/dat"}, false}, {{"/"}, true}, {{"/other", "/database"}, true},
      {{"/data/film.mkv"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(a.UsedSince(c.roots, early), c.want) << c.roots[0];
  // Both uses lie one second before the time asked about, so they do not count.
  EXPECT_FALSE(a.UsedSince({"/data"}, now + 1s));

  // Eleven minutes later a use of another path forgets both.
  now += 11min;
  // Entries are kept for ten minutes. Both old uses are still later than early, so the answer
  // below turns false because they were removed, not because they are too old for the question.
  a.Used("/else/y");
  EXPECT_FALSE(a.UsedSince({"/data", "/database"}, early));
}

TEST(ShareTest, DroppedShareErrors) {
  struct Case {
    int code;
    bool dropped;
  };
  for (auto c : std::vector<Case>{{ESTALE, true},
                                  {ENOTCONN, true},
                                  {ETIMEDOUT, true},
                                  {ECONNRESET, true},
                                  {EACCES, false},
                                  {ENOENT, false}}) {
    // The wrapping puts the error number one level down, so ShareDropped has to look through the
    // chain of the error.
    base::Error err = base::Wrap(PathErrno("stat", "/media/x", c.code), "finalize");
    EXPECT_EQ(ShareDropped(err).has_value(), c.dropped) << c.code;
  }
  EXPECT_FALSE(ShareDropped(base::Errorf("plain")));
}

TEST(ShareTest, CallsReportTheSystemError) {
  TempDir d;
  ASSERT_TRUE(ShareMkdirAll(d / "a/b", 0755));
  auto st = ShareInfo("stat", d / "a/b");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISDIR(st->st_mode));
  auto missing = ShareInfo("lstat", d / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  ASSERT_TRUE(ShareRename(d / "a/b", d / "a/c"));
  EXPECT_TRUE(ShareRemove(d / "a/c"));
  // The folder went with the first removal; the second call must report that and not pass as done.
  EXPECT_FALSE(ShareRemove(d / "a/c"));
}

}  // namespace
}  // namespace salverin::worker::mediacheck
