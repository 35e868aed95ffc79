/*
 * Pins the path arithmetic for outputs as plain text; no file is created or read. One table runs
 * FinalPath through its placement modes and refusals, comparing either the path or the error text.
 * The second test covers the name used when source and output collide, then the staged name and
 * the way back from it to the final one.
 */
#include <gtest/gtest.h>

#include "salverin/api/rules/rules.h"

namespace salverin::api::rules {
namespace {

// The defaults give a placement with no output root and no kept folders, so a case spells out only
// what it needs.
RulePlacement Placement(std::string mode, std::string out_root = "", bool preserve = false) {
  RulePlacement p;
  p.mode = std::move(mode);
  p.out_root = std::move(out_root);
  p.preserve_structure = preserve;
  return p;
}

TEST(PathsTest, FinalPath) {
  struct Case {
    std::string source;
    std::string rel;
    std::string container;
    RulePlacement placement;
    std::string want;  // or the error text
    bool ok;
  };
  // "/out//x/" comes back as "/out/x", so joining also tidies the root. The two rows that leave
  // the root differ in kind: one climbs with "..", the other is absolute.
  const std::vector<Case> cases = {
      {"/media/Movies/Film (2019)/Film.mkv", "Movies/Film (2019)/Film.mkv", "mp4",
       Placement("in_place"), "/media/Movies/Film (2019)/Film.mp4", true},
      {"/media/Film.mkv", "Film.mkv", "mp4", Placement(""), "/media/Film.mp4", true},
      {"/media/a.b.c.avi", "a.b.c.avi", "mkv", Placement("in_place"), "/media/a.b.c.mkv", true},
      {"/media/noext", "noext", "mkv", Placement("in_place"), "/media/noext.mkv", true},
      {"/m/Movies/A/Film.mkv", "Movies/A/Film.mkv", "mkv", Placement("out_dir", "/out", true),
       "/out/Movies/A/Film.mkv", true},
      {"/m/Movies/A/Film.mkv", "Movies/A/Film.mkv", "mkv", Placement("out_dir", "/out"),
       "/out/Film.mkv", true},
      {"/m/Film.mkv", "Film.mkv", "mkv", Placement("out_dir", "/out", true), "/out/Film.mkv", true},
      {"/m/Movies/A/Film.mkv", "Movies/A/Film.mkv", "mkv", Placement("out_root", "/out//x/"),
       "/out/x/Film.mkv", true},
      {"/m/Film.mkv", "Film.mkv", "mkv", Placement("out_dir"),
       "out_root required for out_dir placement", false},
      {"/m/x/Film.mkv", "../../etc/Film.mkv", "mkv", Placement("out_dir", "/out", true),
       R"(relative path "../../etc/Film.mkv" leaves the output root)", false},
      {"/m/x/Film.mkv", "/etc/Film.mkv", "mkv", Placement("out_dir", "/out", true),
       R"(relative path "/etc/Film.mkv" leaves the output root)", false},
      {"/m/Film.mkv", "Film.mkv", "mkv", Placement("IN_PLACE"),
       R"(unknown placement mode "IN_PLACE")", false},
  };
  for (const Case& c : cases) {
    auto got = FinalPath(c.source, c.rel, c.container, c.placement);
    if (c.ok) {
      ASSERT_TRUE(got) << c.source << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      // The path is printed on an unexpected success, since there is no error to show then.
      ASSERT_FALSE(got) << c.source << " gave " << *got;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(PathsTest, PredictedStagedAndBack) {
  const std::string src = "/media/Movies/Film.mkv";
  // Only the first call has both the "leave" policy and equal paths; each of the next two changes
  // one of these and gets its path back unchanged.
  EXPECT_EQ(PredictedFinalPath(src, src, "leave"), "/media/Movies/Film.transcoded.mkv");
  EXPECT_EQ(PredictedFinalPath(src, src, "keep_backup"), src);
  EXPECT_EQ(PredictedFinalPath(src, "/media/Movies/Film.mp4", "leave"), "/media/Movies/Film.mp4");

  EXPECT_EQ(StagedPath("/media/Film.mp4"), "/media/Film.staged.mp4");
  EXPECT_EQ(StagedPath("/media/Film"), "/media/Film.staged");
  EXPECT_EQ(StagedPath("/media/a.dir/Film"), "/media/a.dir/Film.staged");

  // ".staged.mkv" is the shortest name accepted with this extension: removing the marker leaves
  // ".mkv".
  const std::vector<std::tuple<std::string, std::string, bool>> back = {
      {"x.staged.mkv", "x.mkv", true},
      {"/m/Film.staged.mp4", "/m/Film.mp4", true},
      {"x.mkv", "", false},
      {".staged.mkv", ".mkv", true},
      {"/m/Film.staged", "", false},
  };
  for (const auto& [staged, want, found] : back) {
    EXPECT_EQ(FinalPathFromStaged(staged), std::make_pair(want, found)) << staged;
  }
  // The round trip holds for a name with several dots, because both directions work at the last
  // one.
  EXPECT_EQ(FinalPathFromStaged(StagedPath("/m/a.b.c.mkv")).first, "/m/a.b.c.mkv");
}

}  // namespace
}  // namespace salverin::api::rules
