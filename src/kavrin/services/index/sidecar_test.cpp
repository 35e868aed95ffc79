/*
 * Pins down how sidecar names are read, from the single name through the filtered list to the
 * records built from it. The cases work on literal names and sizes, with no files on disk.
 */
#include "kavrin/services/index/sidecar.h"

#include <gtest/gtest.h>

namespace kavrin::index {
namespace {

TEST(ParseSidecar, Names) {
  struct Case {
    std::string media, name;
    SidecarInfo want;
  };
  const std::string m = "/films/Movie.mkv";
  // Each case compares the whole SidecarInfo, so a stray flag or label fails it as well. An empty
  // {} as the wanted value is the default SidecarInfo with accepted false, which is what a refusal
  // returns. The name with a NUL is given its length of 10 (5 + 1 + 4), as the literal would
  // otherwise be cut to "Movie".
  std::vector<Case> cases = {
      {m, "Movie.srt", {"", false, false, "", "srt", true}},
      {m, "Movie.en.forced.srt", {"en", true, false, "", "srt", true}},
      {m, "Movie.EN.SDH.srt", {"en", false, true, "", "srt", true}},
      {m, "Movie.eng.cc.vtt", {"en", false, true, "", "vtt", true}},
      {m, "Movie.en.hi.srt", {"en", false, true, "", "srt", true}},
      {m, "Movie.hi.srt", {"hi", false, false, "", "srt", true}},
      {m, "Movie.hi.en.srt", {"hi", false, false, "en", "srt", true}},
      {m, "Movie.English.srt", {"en", false, false, "", "srt", true}},
      {m, "Movie.pt-BR.srt", {"pt", false, false, "", "srt", true}},
      {m, "Movie.pt_br.srt", {"pt", false, false, "", "srt", true}},
      {m,
       "Movie.Director's Commentary.en.srt",
       {"en", false, false, "Director's Commentary", "srt", true}},
      {m, "Movie.default.fr.srt", {"fr", false, false, "", "srt", true}},
      {m, "movie.FR.SRT", {"fr", false, false, "", "srt", true}},
      {m, "Movie.  .en. Extra .srt", {"en", false, false, " Extra ", "srt", true}},
      {"/films/Movie", "Movie.en.srt", {"en", false, false, "", "srt", true}},
      // Letters beyond ASCII compare in lower case too, and the label keeps its own spelling,
      // also where a letter's lower case is shorter than its capital.
      {"/films/Amélie.mkv", "AMÉLIE.fr.srt", {"fr", false, false, "", "srt", true}},
      {"/films/ÇA.mkv", "ça.Édition.en.srt", {"en", false, false, "Édition", "srt", true}},
      {"/films/istanbul.mkv", "İstanbul.Uzun.srt", {"", false, false, "Uzun", "srt", true}},
      {"/films/Amélie.mkv", "AMÉLIEs.srt", {}},
      // Refused.
      {m, "Movie.ass", {}},
      {m, "Movie.ssa", {}},
      {m, "Movie.sub", {}},
      {m, "._Movie.srt", {}},
      {m, "Movie2.srt", {}},
      {m, "Movie-en.srt", {}},
      {m, "sub/Movie.srt", {}},
      {m, "Movie.en\\x.srt", {}},
      {m, std::string("Movie\0.srt", 10), {}},
      {m, "..", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseSidecar(c.media, c.name), c.want) << c.name;
  }
}

TEST(LocalSubtitles, KeepsOrderAndDropsRefused) {
  // Of the four entries one fails on its stem and one is a single byte over the limit, so two
  // remain and must keep their input order.
  auto subs =
      LocalSubtitles("/f/Movie.mkv", {{"Movie.fr.srt", 10, 100},
                                      {"Other.srt", 1, 1},
                                      // Too large to be read: it would be listed and never served.
                                      {"Movie.de.srt", store::kMaxSubtitleBytes + 1, 1},
                                      {"Movie.en.forced.vtt", 20, 200}});
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].ref, "Movie.fr.srt");
  EXPECT_EQ(subs[0].provider, "local");
  EXPECT_EQ(subs[0].source_size, 10);
  EXPECT_EQ(subs[0].source_mtime, 100);
  EXPECT_EQ(subs[1].language, "en");
  EXPECT_TRUE(subs[1].forced);
  EXPECT_EQ(subs[1].format, "vtt");
}

TEST(SidecarsOf, StemsCompareWithoutCase) {
  // The video's folder and its ".MKV" are cut away first, which leaves "Heat" to compare.
  // "heat.ass" is expected here although ParseSidecar refuses that format, and "Heat2.srt" fails
  // because no dot follows the shared stem.
  std::vector<Sidecar> list = {{"Heat.en.srt"}, {"heat.ass"}, {"Heat2.srt"}, {"Other.srt"}};
  auto got = SidecarsOf("Heat (1995)/Heat.MKV", list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "Heat.en.srt");
  EXPECT_EQ(got[1].name, "heat.ass");
}

}  // namespace
}  // namespace kavrin::index
