#include "base/path.h"

#include <gtest/gtest.h>

namespace base::path {
namespace {

TEST(Path, Clean) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/../x", "/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
    EXPECT_EQ(Clean(c.want), c.want) << c.want;
  }
}

TEST(Path, JoinBaseDirExt) {
  EXPECT_EQ(Join({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(Join({"a", "", "c"}), "a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/root", "../etc"}), "/etc");
  EXPECT_EQ(Join({"a/", "/b"}), "a/b");
  EXPECT_EQ(Join(std::vector<std::string>{"", "x", "y/"}), "x/y");

  struct Case {
    const char *in, *base, *dir, *ext;
  } cases[] = {
      {"", ".", ".", ""},
      {".", ".", ".", "."},
      {"/.", ".", "/", "."},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"x/", "x", "x", ""},
      {"abc", "abc", ".", ""},
      {"abc/def", "def", "abc", ""},
      {"a/b/.x", ".x", "a/b", ".x"},
      {"a/b/c.d/", "c.d", "a/b/c.d", ""},
      {"/a/b.tar.gz", "b.tar.gz", "/a", ".gz"},
      {"a.dir/b", "b", "a.dir", ""},
      {"x.", "x.", ".", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base(c.in), c.base) << c.in;
    EXPECT_EQ(Dir(c.in), c.dir) << c.in;
    EXPECT_EQ(Ext(c.in), c.ext) << c.in;
  }
  EXPECT_EQ(Split("static/myfile.css"),
            std::make_pair(std::string("static/"), std::string("myfile.css")));
  EXPECT_EQ(Split("myfile.css"), std::make_pair(std::string(""), std::string("myfile.css")));
  EXPECT_TRUE(IsAbs("/x"));
  EXPECT_FALSE(IsAbs("x/y"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(Path, Within) {
  struct Case {
    const char *root, *p;
    bool want;
  } cases[] = {
      {"/media", "/media", true},
      {"/media", "/media/", true},
      {"/media", "/media/a/b.mkv", true},
      {"/media/", "/media/a", true},
      {"/media", "/media/a/../../etc/passwd", false},
      {"/media", "/mediafiles/x", false},
      {"/media", "/", false},
      {"/media", "media/x", false},
      {"/", "/anything", true},
      {"/", "relative", false},
      {"lib", "lib/x", true},
      {"lib", "lib/../x", false},
      {".", "x/y", true},
      {".", "../x", false},
      {".", "..", false},
      {".", "/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.root, c.p), c.want) << c.root << " " << c.p;
}

}  // namespace
}  // namespace base::path
