#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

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
  EXPECT_FALSE(Exists(p + ".tmp"));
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
  EXPECT_FALSE(Exists(p + ".tmp"));

  auto missing = WriteAtomic(dir_ + "/no/such/folder/file", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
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
