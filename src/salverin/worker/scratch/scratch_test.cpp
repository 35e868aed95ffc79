/*
 * Checks the path rules with fixed strings and the removal functions on real files in a temporary
 * folder. The lock tests fork real processes, because the kernel drops a lock when its holder
 * exits and that is what they check. Most calls leave out the environment; the work folder is
 * given there, so TMPDIR is not consulted.
 */
#include "salverin/worker/scratch/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing.h"

namespace salverin::worker::scratch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("scratch") {}
};

void WriteFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends.
  std::ofstream(path) << data;
}

// Sets access and modification time alike, in whole seconds. Call it after the folder is filled,
// since creating an entry in a folder renews its modification time.
void SetModified(const std::string& path, base::Time t) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = base::UnixSeconds(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

TEST(ScratchTest, RootAndJobDir) {
  base::MapEnv none;
  EXPECT_EQ(Root("", none), "/tmp");
  EXPECT_EQ(Root("", base::MapEnv{{"TMPDIR", "/var/tmp/"}}), "/var/tmp");
  EXPECT_EQ(Root("/work//dir/", none), "/work/dir");
  EXPECT_EQ(*JobDir("", "abc", 2, none), "/tmp/salverin/abc.2");
  // Covers a climb, an empty id, both dot names, a separator and a character outside the allowed
  // set.
  for (std::string_view bad : {"../x", "", ".", "..", "a/b", "a b"}) {
    EXPECT_FALSE(JobDir("/w", bad, 1, none)) << bad;
  }
}

TEST(ScratchTest, Owner) {
  base::MapEnv none;
  struct Case {
    std::string path;
    std::string owner;  // empty: not scratch
  };
  // The refused paths include the root, a bare group folder with and without a trailing slash, a
  // sibling that merely shares the root's first letters, and two that leave the root once cleaned.
  std::vector<Case> cases = {
      {"/w/salverin/abc.2/out/movie.mkv", "/w/salverin/abc.2"},
      {"/w/salverin/abc.2", "/w/salverin/abc.2"},
      {"/w/quorvel/old/x", "/w/quorvel/old"},
      {"/w/transcode-1234/a.mkv", "/w/transcode-1234"},
      {"/w/salverin", ""},
      {"/w/salverin/", ""},
      {"/w", ""},
      {"/w/other/x", ""},
      {"/wx/salverin/a.1", ""},
      {"/w/../etc/passwd", ""},
      {"/w/salverin/../../etc", ""},
  };
  for (const auto& c : cases) {
    auto o = Owner("/w", c.path, none);
    if (c.owner.empty()) {
      ASSERT_FALSE(o) << c.path;
      EXPECT_TRUE(base::Is(o.error(), ErrNotScratch));
    } else {
      ASSERT_TRUE(o) << c.path;
      EXPECT_EQ(*o, c.owner);
    }
  }
}

TEST(ScratchTest, RemoveTakesTheWholeOwnerAndRefusesOthers) {
  TempDir d;
  base::MapEnv none;
  logger::Logger log;
  WriteFile(d / "salverin/abc.2/out/movie.mkv", "x");
  WriteFile(d / "salverin/abc.1/keep", "x");
  Remove(log, d.Path(), d / "salverin/abc.2/out/movie.mkv", none);
  EXPECT_FALSE(fs::exists(d / "salverin/abc.2"));
  EXPECT_TRUE(fs::exists(d / "salverin/abc.1/keep"));
  // Neither call may delete anything: the first names the whole group folder, the second lies
  // outside the root.
  Remove(log, d.Path(), d / "salverin", none);
  Remove(log, d.Path(), "/etc/hostname", none);
  EXPECT_TRUE(fs::exists(d / "salverin/abc.1/keep"));
}

TEST(ScratchTest, SweepByAge) {
  TempDir d;
  logger::Logger log;
  base::Time now = base::Now();
  WriteFile(d / "salverin/old.1/a", "x");
  WriteFile(d / "salverin/new.1/a", "x");
  WriteFile(d / "transcode-old/a", "x");
  WriteFile(d / "transcode-file", "not a folder");
  WriteFile(d / "unrelated/a", "x");
  SetModified(d / "salverin/old.1", now - 25h);
  SetModified(d / "salverin/new.1", now - 23h);
  SetModified(d / "transcode-old", now - 25h);
  SetModified(d / "transcode-file", now - 25h);
  SetModified(d / "unrelated", now - 25h);
  // The two are old.1 and transcode-old. new.1 is too young, transcode-file is old but not a
  // folder, and unrelated has no scratch name.
  EXPECT_EQ(SweepScratch(log, d.Path(), 24h, now), 2);
  EXPECT_FALSE(fs::exists(d / "salverin/old.1"));
  EXPECT_FALSE(fs::exists(d / "transcode-old"));
  EXPECT_TRUE(fs::exists(d / "salverin/new.1"));
  EXPECT_TRUE(fs::exists(d / "transcode-file"));
  EXPECT_TRUE(fs::exists(d / "unrelated"));
}

TEST(ScratchTest, CleanSparesFoldersInUse) {
  TempDir d;
  logger::Logger log;
  WriteFile(d / "salverin/busy.1/a", "12345");
  WriteFile(d / "salverin/idle.1/a", "123");
  WriteFile(d / "salverin/idle.1/sub/b", "1234567");
  WriteFile(d / "quorvel/x/a", "1");
  // The link must be removed as an entry of its own, leaving the folder it points at untouched.
  fs::create_directory_symlink("/etc", d / "salverin/link.1");
  auto c = CleanScratch(log, d.Path(),
                        [&](const std::string& dir) { return dir == d / "salverin/busy.1"; });
  // The three are idle.1, link.1 and quorvel/x; busy.1 is the one skipped.
  EXPECT_EQ(c.removed, 3);
  EXPECT_EQ(c.skipped, 1);
  // A link's size is the length of its target text, 4 for "/etc", so the sum is 3 + 7 + 1 + 4 =
  // 15.
  EXPECT_EQ(c.bytes, 3 + 7 + 1 + static_cast<int64_t>(std::string("/etc").size()));
  EXPECT_TRUE(fs::exists(d / "salverin/busy.1/a"));
  EXPECT_FALSE(fs::exists(d / "quorvel"));  // empty, so removed
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/passwd"));
}

// A worker that ended (killed) leaves the scratch root free to the next one, which is alone in
// it; one that still lives keeps a later one from counting itself alone.
TEST(ScratchTest, ClaimRootIsAloneOnlyWhenNoLiveProcessHoldsIt) {
  TempDir d;
  logger::Logger log;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child at once, without running the rest of the tests in it, and its exit code
  // carries the result back.
  if (child == 0) ::_exit(ClaimRoot(log, d.Path()) ? 0 : 1);
  int status = 0;
  // Waiting for the child first makes sure that its lock is gone before the parent claims.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ClaimRoot(log, d.Path()));
  // Each claim opens the file anew, and flock treats separate opens as separate holders even in
  // one process, so the first claim blocks this one.
  EXPECT_FALSE(ClaimRoot(log, d.Path()));
}

// A supervised worker starts only once the earlier one of its folder is gone; it gives up when
// its own run ends first.
TEST(ScratchTest, WaitAloneWaitsForTheEarlierWorkerToEnd) {
  TempDir d;
  logger::Logger log;
  // ready tells the parent that the child has claimed the root; go keeps the child alive until the
  // parent closes its end.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t earlier = ::fork();
  ASSERT_GE(earlier, 0);
  // The child closes its own copy of go's write end; otherwise its read would not see the end of
  // the pipe when the parent closes the other copy.
  if (earlier == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    ClaimRoot(log, d.Path());
    char c = 0;
    (void)!::write(ready[1], "x", 1);
    (void)!::read(go[0], &c, 1);  // until the test lets it end
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  // Blocks until the child has made its claim, so the waits below cannot run ahead of it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // 300 ms leaves room for a few of the 100 ms looks before the cancel.
    std::thread stop([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    });
    EXPECT_FALSE(WaitAlone(ctx, log, d.Path()));  // the earlier one still runs
    stop.join();
  }
  std::atomic<bool> alone{false};
  std::thread waiter([&] { alone = WaitAlone(base::Context::Background(), log, d.Path()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(alone);
  ::close(go[1]);  // the earlier worker ends
  waiter.join();
  EXPECT_TRUE(alone);
  int status = 0;
  ASSERT_EQ(::waitpid(earlier, &status, 0), earlier);
  ::close(ready[0]);
  // WaitAlone gave its own lock back, so this claim finds the root free.
  EXPECT_TRUE(ClaimRoot(log, d.Path()));
}

}  // namespace
}  // namespace salverin::worker::scratch
