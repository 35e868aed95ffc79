/*
 * Runs Publish and Active against real files, with a new folder for each test. Age is simulated by
 * setting the marker's modification time, so no test has to wait.
 */
#include "media/playback/playback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace salverin::media::playback {
namespace {

namespace fs = std::filesystem;

class PlaybackTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process number and test name keep test runs going on at the same time out of each
    // other's folders.
    dir_ =
        fs::temp_directory_path() / ("playback-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process numbers are reused, so an earlier run that broke off may have left this folder
    // behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    marker_ = (dir_ / "playback").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Read() {
    std::ifstream in(marker_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Sets the marker's modification time to now + offset.
  void Age(std::chrono::seconds offset) {
    auto t = std::chrono::system_clock::now() + offset;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    // utimes takes the access time first and the modification time second; both get the same
    // value.
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = us / 1000000;
    tv[0].tv_usec = tv[1].tv_usec = us % 1000000;
    ASSERT_EQ(::utimes(marker_.c_str(), tv), 0);
  }
  size_t Entries() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir_)) ++n;
    return n;
  }

  fs::path dir_;
  std::string marker_;
};

TEST_F(PlaybackTest, PublishWritesCountAndIsFresh) {
  ASSERT_TRUE(Publish(marker_, 3));
  EXPECT_EQ(Read(), "3\n");
  struct stat st;
  ASSERT_EQ(::stat(marker_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(Active(marker_, base::Clock::now()));
  // At exactly 15 s the marker is already stale, because the comparison is strict.
  EXPECT_FALSE(Active(marker_, base::Clock::now() + std::chrono::seconds(15)));
  ASSERT_TRUE(Publish(marker_, 12));
  EXPECT_EQ(Read(), "12\n");
  EXPECT_EQ(Entries(), 1u);  // no temporary file left behind
}

TEST_F(PlaybackTest, AgeDecidesFreshness) {
  // The clock is read again after Age, so the real age is slightly above the offset: -15 is surely
  // stale, while -14 leaves a second to spare.
  struct Case {
    int offset_s;
    bool active;
  } cases[] = {{-16, false}, {-15, false}, {-14, true}, {0, true}, {30, true}};
  ASSERT_TRUE(Publish(marker_, 1));
  for (const Case& c : cases) {
    Age(std::chrono::seconds(c.offset_s));
    EXPECT_EQ(Active(marker_, base::Clock::now()), c.active) << c.offset_s;
  }
}

TEST_F(PlaybackTest, ZeroRemoves) {
  ASSERT_TRUE(Publish(marker_, 2));
  ASSERT_TRUE(Publish(marker_, 0));
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_FALSE(Active(marker_, base::Clock::now()));
  // The marker is already gone here, and removing it again must still succeed.
  EXPECT_TRUE(Publish(marker_, 0));
  EXPECT_TRUE(Publish(marker_, -1));
}

TEST_F(PlaybackTest, EmptyPathDoesNothing) {
  EXPECT_TRUE(Publish("", 5));
  EXPECT_FALSE(Active("", base::Clock::now()));
}

TEST_F(PlaybackTest, MissingFolderFailsAndLeavesNothing) {
  std::string path = (dir_ / "missing" / "playback").string();
  // Publish does not create folders, so its temporary file cannot be opened.
  EXPECT_FALSE(Publish(path, 1));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  EXPECT_EQ(Entries(), 0u);
}

}  // namespace
}  // namespace salverin::media::playback
