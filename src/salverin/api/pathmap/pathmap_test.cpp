#include "salverin/api/pathmap/pathmap.h"

#include <gtest/gtest.h>

namespace salverin::api::pathmap {
namespace {

TEST(MapperTest, Map) {
  struct Case {
    std::vector<Mapping> mappings;
    std::string in, want;
  };
  const std::vector<Mapping> media = {{"/media", "/Volumes/media"}, {"/media/tv", "/mnt/tv"}};
  const Case cases[] = {
      {media, "/media/tv/a.mkv", "/mnt/tv/a.mkv"},
      {media, "/media/films/b.mkv", "/Volumes/media/films/b.mkv"},
      {media, "/media", "/Volumes/media"},
      {media, "/media2/c", "/media2/c"},
      {media, "", ""},
      {{{"/", "/srv"}}, "/a/b", "/srv/a/b"},
      {{{"/data", "/"}}, "/data/x", "/x"},
      {{{"/media/", "/w/"}}, "/media/x", "/w/x"},
      {{{"", "/w"}, {"/media", ""}}, "/media/x", "/media/x"},
      {{}, "/media/x", "/media/x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Mapper(c.mappings).Map(c.in), c.want) << c.in;
  }
}

TEST(MapperTest, Unmap) {
  const Mapper m(std::vector<Mapping>{{"/media", "/Volumes/media"}});
  struct Case {
    std::string in, want;
    bool found;
  };
  const Case cases[] = {
      {"/Volumes/media/x", "/media/x", true},
      {"/Volumes/media", "/media", true},
      {"/Volumes", "/media", true},
      {"/elsewhere", "", false},
  };
  for (const Case& c : cases) {
    auto [got, found] = m.Unmap(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(found, c.found) << c.in;
  }
  EXPECT_EQ(Mapper().Unmap("/x"), std::make_pair(std::string("/x"), true));
  EXPECT_EQ(Mapper().Unmap(""), std::make_pair(std::string(""), false));
  // The longest worker folder that holds the path wins.
  const Mapper nested(std::vector<Mapping>{{"/media", "/v"}, {"/tv", "/v/tv"}});
  EXPECT_EQ(nested.Unmap("/v/tv/a").first, "/tv/a");
}

TEST(PathsTest, RelativizeAndJoin) {
  EXPECT_EQ(Relativize("/media/", "/media/tv/x"), std::make_pair(std::string("tv/x"), true));
  EXPECT_EQ(Relativize("/media", "/media"), std::make_pair(std::string("."), true));
  EXPECT_EQ(Relativize("/", "/a"), std::make_pair(std::string("/a"), false));
  EXPECT_EQ(Relativize("/media", "/media2/a"), std::make_pair(std::string("/media2/a"), false));

  EXPECT_EQ(Join("/media", ""), "/media");
  EXPECT_EQ(Join("/media", "."), "/media");
  EXPECT_EQ(Join("/media", "/abs/x"), "/abs/x");
  EXPECT_EQ(Join("/media", "tv/../films/x"), "/media/films/x");
  EXPECT_EQ(Join("/media", "../../etc"), "/etc");
  EXPECT_EQ(Clean("//a/./b/"), "/a/b");
  EXPECT_EQ(Clean("/../x"), "/x");
}

}  // namespace
}  // namespace salverin::api::pathmap
