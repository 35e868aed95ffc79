/*
 * Checks the path rules with tables of cases: mapping to a worker's path and back, the test for
 * lying below a root, and joining and cleaning. The cases are plain strings and need no files. One
 * table is put to Relativize, Below and Map in turn, so a change to the shared rule in only one of
 * them shows up as a disagreement.
 */
#include "salverin/api/pathmap/pathmap.h"

#include <gtest/gtest.h>

namespace salverin::api::pathmap {
namespace {

TEST(MapperTest, Map) {
  struct Case {
    std::vector<Mapping> mappings;
    std::string in, want;
  };
  // The shorter folder is listed first on purpose of the order: "/media/tv/a.mkv" lies below both,
  // and it reaches "/mnt/tv" only because the mapper sorts by length.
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
    // Among the cases, "/media2/c" shares only its first letters with "/media" and stays
    // unchanged, a target of "/" gives "/x" and not "//x", and mappings with an empty side are
    // dropped.
    EXPECT_EQ(Mapper(c.mappings).Map(c.in), c.want) << c.in;
  }
}

// "/Volumes" lies above the worker folder "/Volumes/media", so it is answered with that mapping's
// coordinator folder. A path that is neither below nor above one gives an empty string and false.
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
  // Without mappings each path stands for itself, but an empty one still counts as not found.
  EXPECT_EQ(Mapper().Unmap(""), std::make_pair(std::string(""), false));
  // The longest worker folder that holds the path wins.
  const Mapper nested(std::vector<Mapping>{{"/media", "/v"}, {"/tv", "/v/tv"}});
  // Both worker folders hold the path; the shorter "/v" would have given "/media/tv/a".
  EXPECT_EQ(nested.Unmap("/v/tv/a").first, "/tv/a");
}

// One rule decides what lies below a root, whichever function asks: Relativize, Below and the
// mapper's Map agree on every case, the root "/" included.
TEST(PathsTest, OneRuleForWhatLiesBelowARoot) {
  struct Case {
    std::string root, path;
    bool inside;
    // Written relative even for a root of "/", where Relativize itself keeps the absolute path;
    // the mapper check below needs this form.
    std::string rel;  // when inside
  };
  const Case cases[] = {
      {"/media", "/media/tv/x", true, "tv/x"},
      {"/media/", "/media/tv/x", true, "tv/x"},
      {"/media", "/media", true, "."},
      {"/media/", "/media", true, "."},
      {"/media", "/media2/a", false, ""},
      {"/media", "/med", false, ""},
      {"/media", "media/a", false, ""},
      {"/", "/a", true, "a"},
      {"/", "/media/films/x.mkv", true, "media/films/x.mkv"},
      {"/", "/", true, "."},
      {"//", "/a", true, "a"},
      {"/", "a", false, ""},
      {"/", "", false, ""},
      {"", "/a", false, ""},
      {"", "", false, ""},
  };
  for (const Case& c : cases) {
    const std::string label = "\"" + c.root + "\" holds \"" + c.path + "\"";
    auto [rel, inside] = Relativize(c.root, c.path);
    EXPECT_EQ(inside, c.inside) << label;
    // True for "/" and "//" but not for the empty root, which consists of no slashes and holds
    // nothing.
    const bool whole_disk = !c.root.empty() && c.root.find_first_not_of('/') == std::string::npos;
    // Outside the root, and below the whole disk, the path must come back as it was given.
    EXPECT_EQ(rel, c.inside && !whole_disk ? c.rel : c.path) << label;
    EXPECT_EQ(Below(c.root, c.path), c.inside) << label;
    if (c.root.empty()) continue;  // a mapper drops a mapping with an empty side
    const std::string mapped = Mapper(std::vector<Mapping>{{c.root, "/w"}}).Map(c.path);
    // The root itself maps to "/w" with no trailing slash; for "/media/tv/x" the expected path is
    // "/w/" plus "tv/x".
    EXPECT_EQ(mapped, !c.inside ? c.path : c.rel == "." ? "/w" : "/w/" + c.rel) << label;
  }
  // An empty path unmaps to nothing, with mappings as without.
  EXPECT_EQ(Mapper(std::vector<Mapping>{{"/media", "/v"}}).Unmap(""),
            std::make_pair(std::string(), false));
}

TEST(PathsTest, Join) {
  EXPECT_EQ(Join("/media", ""), "/media");
  EXPECT_EQ(Join("/media", "."), "/media");
  EXPECT_EQ(Join("/media", "/abs/x"), "/abs/x");
  // The ".." takes back "tv" before "films/x" is added.
  EXPECT_EQ(Join("/media", "tv/../films/x"), "/media/films/x");
  EXPECT_EQ(Join("/media", "../../etc"), "/etc");
  EXPECT_EQ(Clean("//a/./b/"), "/a/b");
  // An absolute path has nothing above its root, so the leading ".." is dropped.
  EXPECT_EQ(Clean("/../x"), "/x");
}

}  // namespace
}  // namespace salverin::api::pathmap
