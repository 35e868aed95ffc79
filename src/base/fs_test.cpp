#include "base/fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace base::fs {
namespace {

class FsTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/base-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(FsTest, WriteAtomicThenRead) {
  std::string p = dir_ + "/settings.json";
  ASSERT_TRUE(WriteAtomic(p, "first", 0600).has_value());
  ASSERT_TRUE(WriteAtomic(p, std::string("second\0x", 8), 0640).has_value());
  auto got = ReadFile(p);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string("second\0x", 8));
  auto info = Stat(p);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, 0640u);
  EXPECT_EQ(info->size, 8);
  EXPECT_FALSE(info->is_dir);
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "settings.json") << "left behind: " << e.path();
  }
}

TEST_F(FsTest, WriteAtomicModeIgnoresUmask) {
  mode_t old = ::umask(077);
  std::string p = dir_ + "/shared";
  auto st = WriteAtomic(p, "x", 0644);
  ::umask(old);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Stat(p)->mode, 0644u);
}

TEST_F(FsTest, WriteAtomicFailureLeavesNoTemp) {
  // The target is a folder, so the rename fails after the temp file was written.
  std::string p = dir_ + "/sub";
  ASSERT_TRUE(MkdirAll(p + "/inner").has_value());
  auto st = WriteAtomic(p, "data");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("rename " + p + ": "), std::string::npos);
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "sub") << "left behind: " << e.path();
  }

  auto missing = WriteAtomic(dir_ + "/no/such/folder/file", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

// Two processes that replace one file over and over, as the server and a command may, each killed
// at last in the middle of its writes: a reader meanwhile, and the file afterwards, hold one
// writer's content whole, never a mix or a part.
TEST_F(FsTest, WriteAtomicFromTwoWritersKilledMidWriteLeavesOneWhole) {
  const std::string p = dir_ + "/server.json";
  // Large enough that a write takes several system calls' worth of time.
  const std::vector<std::string> contents = {std::string(256 << 10, 'a'),
                                             std::string(192 << 10, 'b')};
  ASSERT_TRUE(WriteAtomic(p, contents[0], 0600).has_value());
  std::vector<pid_t> writers;
  for (const auto& c : contents) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) {
        if (!WriteAtomic(p, c, 0600)) ::_exit(3);
      }
    }
    writers.push_back(pid);
  }
  auto whole = [&](const std::string& got) { return got == contents[0] || got == contents[1]; };
  // Enough reads to cross many writes of both (each syncs, so takes a while).
  for (int i = 0; i < 300; ++i) {
    auto got = ReadFile(p);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    ASSERT_TRUE(whole(*got)) << "read " << got->size() << " bytes, starting " << got->substr(0, 1);
  }
  for (pid_t pid : writers) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A writer that failed ended by itself before it was killed.
    EXPECT_TRUE(WIFSIGNALED(status)) << "a writer failed: exit " << WEXITSTATUS(status);
  }
  auto got = ReadFile(p);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(whole(*got)) << got->size();
  // A later write is not stopped by what the killed writers left.
  ASSERT_TRUE(WriteAtomic(p, "after", 0600).has_value());
  EXPECT_EQ(*ReadFile(p), "after");
}

TEST_F(FsTest, MissingFiles) {
  std::string p = dir_ + "/y";
  auto r = ReadFile(p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + p + ": no such file or directory");
  EXPECT_TRUE(Is(r.error(), ErrNotExist));
  EXPECT_TRUE(Is(Stat(p).error(), ErrNotExist));
  EXPECT_FALSE(Exists(p));

  auto d = ReadFile(dir_);
  ASSERT_FALSE(d.has_value());
  EXPECT_FALSE(Is(d.error(), ErrNotExist));
}

TEST_F(FsTest, MkdirAll) {
  std::string p = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(p, 0700).has_value());
  ASSERT_TRUE(MkdirAll(p, 0700).has_value());  // already there
  auto info = Stat(dir_ + "/a/b/c");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_dir);
  EXPECT_EQ(info->mode & 0077, 0u);

  ASSERT_TRUE(WriteAtomic(dir_ + "/file", "x").has_value());
  auto blocked = MkdirAll(dir_ + "/file/sub");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().Message().find("not a directory"), std::string::npos)
      << blocked.error().Message();
}

}  // namespace
}  // namespace base::fs
