#include "kavrin/localworker/worker/played.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kavrin::worker {
namespace {

using namespace std::chrono_literals;

// An open descriptor of /dev/null as a held file, and whether it is still open.
std::shared_ptr<const PlayedFiles::File> Opened(int* fd) {
  *fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct stat st {};
  ::fstat(*fd, &st);
  return std::make_shared<const PlayedFiles::File>(*fd, "/dev/null", st);
}
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A session's file is kept while it is read at least every half hour and for six hours at most;
// past the bound the one idle longest goes; a file let go of is closed once no reply reads it.
TEST(PlayedFiles, HeldWhileReadWithinItsTimesAndBound) {
  const auto t0 = PlayedFiles::Clock::now();
  PlayedFiles played(30min, 6h, 2);
  int a = -1, b = -1, c = -1;
  ASSERT_NE(played.Keep("x.mkv", "s1", Opened(&a), t0), nullptr);
  // The same session keeps its first file; another session or path is another play.
  int again = -1;
  EXPECT_EQ(played.Keep("x.mkv", "s1", Opened(&again), t0)->fd, a);
  EXPECT_FALSE(IsOpen(again));
  EXPECT_EQ(played.Find("x.mkv", "s2", t0), nullptr);
  EXPECT_EQ(played.Find("y.mkv", "s1", t0), nullptr);

  // Read every 29 minutes, it stays until six hours have passed.
  auto t = t0;
  for (int i = 0; i < 12; ++i) {
    t += 29min;
    ASSERT_NE(played.Find("x.mkv", "s1", t), nullptr) << i;
  }
  EXPECT_EQ(played.Find("x.mkv", "s1", t0 + 6h), nullptr);
  EXPECT_FALSE(IsOpen(a));

  // A third play over the bound lets go of the idlest; a reply still reading it keeps it open.
  played.Keep("x.mkv", "s1", Opened(&a), t0);
  played.Keep("x.mkv", "s2", Opened(&b), t0 + 1min);
  auto reading = played.Find("x.mkv", "s1", t0 + 2min);
  played.Keep("x.mkv", "s3", Opened(&c), t0 + 3min);
  EXPECT_EQ(played.Size(), 2u);
  EXPECT_EQ(played.Find("x.mkv", "s2", t0 + 3min), nullptr);
  EXPECT_FALSE(IsOpen(b));
  EXPECT_TRUE(IsOpen(a));
  reading.reset();
  // Idle for the time, every held file is let go of and closed.
  played.Sweep(t0 + 3min + 30min);
  EXPECT_EQ(played.Size(), 0u);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_FALSE(IsOpen(c));
}

}  // namespace
}  // namespace kavrin::worker
