/*
 * Checks language lookups, resolution labels and feature badges against tables of expected
 * results. Small builders make video and audio streams with few fields set, and Badges is compared
 * by id list, so that a missing, extra or misplaced badge fails a case. The labels users see and
 * the JSON form are checked separately on a few files.
 */
#include "kavrin/data/media/language.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrin::media {
namespace {

// Each code is tried with both functions because they treat unknown input differently: the tag
// function passes "xx" and "English" through in lower case, while the name function returns an
// empty string.
TEST(Language, Tags) {
  struct Case {
    const char* code;
    const char* tag;
    const char* name;
  } cases[] = {
      {" ENG ", "en", "English"},
      {"fre", "fr", "French"},
      {"fra", "fr", "French"},
      {"deu", "de", "German"},
      {"de", "de", "German"},
      {"und", "", ""},
      {"", "", ""},
      {"xx", "xx", ""},
      {"English", "english", ""},
      {"qaa", "qaa", ""},
      {"ell", "el", "Greek"},
      {"lat", "la", "Latin"},
      {"ZH", "zh", "Chinese"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LanguageTag(c.code), c.tag) << c.code;
    EXPECT_EQ(LanguageName(c.code), c.name) << c.code;
  }
}

// The cases sit around the limits and show which side decides. 3840x1600 is "4K" by width and
// 0x1080 is "1080p" by height alone. 640x360 still counts as "480p" by width, while 480x360
// reaches no limit and is named after its height. A negative height gives an empty label.
TEST(Language, ResolutionLabels) {
  struct Case {
    int w, h;
    const char* want;
  } cases[] = {
      {7680, 4320, "8K"},   {3840, 1600, "4K"},    {3840, 2160, "4K"},  {2560, 1440, "1440p"},
      {1920, 800, "1080p"}, {1920, 1080, "1080p"}, {1280, 536, "720p"}, {1280, 720, "720p"},
      {720, 576, "576p"},   {720, 480, "480p"},    {640, 360, "480p"},  {480, 360, "360p"},
      {640, 272, "480p"},   {720, 304, "480p"},    {640, 480, "480p"},  {0, 1080, "1080p"},
      {0, 0, ""},           {320, -5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolutionLabel(c.w, c.h), c.want) << c.w << "x" << c.h;
}

// Keeps the order of the badges, so comparing ids also checks the order in which they were found.
std::vector<std::string> IDs(const std::vector<Badge>& badges) {
  std::vector<std::string> out;
  for (const Badge& b : badges) out.push_back(b.id);
  return out;
}

// Carries no HDR information, so a badge for such a stream can come only from its size or the file
// name.
Stream Picture(int w, int h) {
  return Stream{.index = 0, .kind = "video", .codec = "hevc", .width = w, .height = h};
}

// Not marked as default; a test that needs the flag sets it afterwards.
Stream Sound(int index, const char* codec, const char* profile = "", const char* title = "") {
  return Stream{
      .index = index, .kind = "audio", .codec = codec, .profile = profile, .title = title};
}

TEST(Badges, Table) {
  // Has the HDR10 transfer as well, so the first case proves that Dolby Vision keeps the HDR10
  // badge away. The HDR10+ stream below does the same.
  Stream dv = Picture(3840, 2160);
  dv.dolby_vision = true;
  dv.color_transfer = "smpte2084";
  Stream hdr10plus = Picture(3840, 2160);
  hdr10plus.hdr10_plus = true;
  hdr10plus.color_transfer = "smpte2084";
  Stream hdr10 = Picture(3840, 2160);
  hdr10.color_transfer = "smpte2084";
  Stream hlg = Picture(1920, 1080);
  hlg.color_transfer = "arib-std-b67";
  Stream truehd_default = Sound(1, "truehd", "Dolby TrueHD + Dolby Atmos");
  truehd_default.is_default = true;

  // Cases come in pairs where a rule could go too far: IMAX against Climax, a ratio that fits
  // against a picture too narrow to count, and an Atmos file name with and without an audio
  // stream.
  struct Case {
    const char* name;
    const char* path;
    Info info;
    std::vector<std::string> want;
  } cases[] = {
      {"dolby vision only", "/m/a.mkv", {{.streams = {dv}}}, {"dolby_vision"}},
      {"hdr10+ without hdr10", "/m/a.mkv", {{.streams = {hdr10plus}}}, {"hdr10plus"}},
      {"hdr10", "/m/a.mkv", {{.streams = {hdr10}}}, {"hdr10"}},
      {"hlg", "/m/a.mkv", {{.streams = {hlg}}}, {"hlg"}},
      {"imax by name", "/m/Film.IMAX.Enhanced.mkv", {{.streams = {Picture(1920, 1080)}}}, {"imax"}},
      {"climax", "/m/Climax.mkv", {{.streams = {Picture(1920, 1080)}}}, {}},
      {"imax by ratio 1.90", "/m/a.mkv", {{.streams = {Picture(1920, 1010)}}}, {"imax"}},
      {"imax by ratio 1.43", "/m/a.mkv", {{.streams = {Picture(1920, 1340)}}}, {"imax"}},
      {"too narrow", "/m/a.mkv", {{.streams = {Picture(1700, 1190)}}}, {}},
      {"no picture, imax name", "/m/IMAX.mkv", {{.streams = {Sound(0, "aac")}}}, {}},
      {"atmos and dtsx in stream order",
       "/m/a.mkv",
       {{.streams = {Picture(1920, 1080), Sound(1, "eac3", "Dolby Digital Plus + Dolby Atmos"),
                     Sound(2, "dts", "DTS:X")}}},
       {"atmos", "dtsx"}},
      {"truehd atmos main is not also lossless",
       "/m/a.mkv",
       {{.streams = {Picture(1920, 1080), truehd_default}}},
       {"atmos"}},
      {"plain truehd main is lossless",
       "/m/a.mkv",
       {{.streams = {Picture(1920, 1080), Sound(1, "truehd")}}},
       {"lossless"}},
      {"atmos from the name",
       "/m/Film.Atmos.mkv",
       {{.streams = {Picture(1920, 1080), Sound(1, "aac")}}},
       {"atmos"}},
      {"dtsx from the name", "/m/Film.DTS-X.mkv", {{.streams = {Sound(1, "flac")}}}, {"dtsx"}},
      {"name without audio", "/m/Film.Atmos.mkv", {{.streams = {Picture(1920, 1080)}}}, {}},
      {"atmos from a title",
       "/m/a.mkv",
       {{.streams = {Sound(1, "aac", "LC", "English Atmos")}}},
       {"atmos"}},
      {"imax name with trailing slash", "/m/IMAX/", {{.streams = {Picture(1920, 1080)}}}, {"imax"}},
  };
  for (const Case& c : cases) EXPECT_EQ(IDs(Badges(c.path, c.info)), c.want) << c.name;

  auto badges = Badges("/m/a.mkv", Info{{.streams = {dv, truehd_default}}});
  // TrueHD is lossless, yet there are two badges and not three, because Atmos replaces the
  // lossless one.
  ASSERT_EQ(badges.size(), 2u);
  EXPECT_EQ(badges[0].label, "Dolby Vision");
  EXPECT_EQ(badges[1].label, "Dolby Atmos");
  // ordered_json keeps the order of insertion, which makes an exact text comparison possible.
  EXPECT_EQ(nlohmann::ordered_json(badges[0]).dump(),
            R"({"id":"dolby_vision","label":"Dolby Vision"})");
}

// Dolby Vision and HDR10+ do not exclude each other, unlike plain HDR10. The size 1920x1010 adds
// the IMAX badge by ratio, and the sound comes last.
TEST(Badges, AllLabels) {
  Stream s = Picture(1920, 1010);
  s.hdr10_plus = true;
  s.dolby_vision = true;
  auto got = Badges("/m/a", Info{{.streams = {s, Sound(1, "dts", "DTS:X")}}});
  std::vector<std::string> labels;
  for (const Badge& b : got) labels.push_back(b.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Dolby Vision", "HDR10+", "IMAX Enhanced", "DTS:X"}));
  // The track is not flagged as default but still serves as the primary one, and no video stream
  // is needed for an audio badge.
  got = Badges("/m/a", Info{{.streams = {Sound(1, "flac")}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].label, "Lossless audio");
}

// The marker may stand in the profile or the title. Atmos counts on TrueHD but not on Dolby
// Digital Plus, even though Badges shows it for both.
TEST(Badges, ObjectAudio) {
  struct Case {
    Stream s;
    bool want;
  } cases[] = {
      {Sound(1, "dts", "DTS-HD MA + DTS:X"), true},
      {Sound(1, "dts", "DTS-HD MA"), false},
      {Sound(1, "truehd", "Dolby TrueHD + Dolby Atmos"), true},
      {Sound(1, "truehd", "", "Atmos 7.1"), true},
      {Sound(1, "eac3", "Dolby Digital Plus + Dolby Atmos"), false},
      {Sound(1, "truehd"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ObjectAudio(c.s), c.want) << c.s.profile;
}

}  // namespace
}  // namespace kavrin::media
