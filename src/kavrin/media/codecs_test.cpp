/*
 * Table-driven tests of the passthrough, copy and direct-play decisions and of the codec strings.
 * A row fills in only the Stream fields it is about; the others keep their defaults, which the
 * code treats as not recorded, so many rows exercise a fallback. In the tables each row has its
 * own Stream, so rows can be added or moved freely. DolbyVisionLayers instead changes one stream
 * step by step.
 */
#include "kavrin/media/codecs.h"

#include <gtest/gtest.h>

namespace kavrin::media {
namespace {

Stream Video(const char* codec) { return Stream{.Index = 0, .Kind = "video", .Codec = codec}; }

TEST(Codecs, VideoBitDepth) {
  // The first row has a recorded depth of 10 with a pixel format that reads as 8 bits, and the
  // recorded depth must win. A depth of 0 means not recorded and leaves the choice to the pixel
  // format.
  struct Case {
    int depth;
    const char* pix;
    int want;
  } cases[] = {{10, "yuv420p", 10},
               {0, "yuv420p12le", 12},
               {0, "yuv420p10le", 10},
               {0, "yuv420p", 8},
               {0, "", 8}};
  for (const Case& c : cases) {
    Stream s = Video("h264");
    s.BitDepth = c.depth;
    s.PixFmt = c.pix;
    EXPECT_EQ(VideoBitDepth(s), c.want) << c.pix;
  }
}

TEST(Codecs, VideoPassthrough) {
  // The rows sit on both sides of each limit: HEVC passes at 10 bits and fails at 12, and H.264
  // already fails at 10. Rows with a pixel format but no depth check that a missing depth is not
  // simply taken as 8. AV1 fails here whatever its depth.
  struct Case {
    const char* name;
    Stream s;
    bool want;
  } cases[] = {
      {"h264 unknown depth", {.Kind = "video", .Codec = "h264", .Profile = "High"}, true},
      {"h264 10-bit",
       {.Kind = "video", .Codec = "h264", .Profile = "High 10", .BitDepth = 10},
       false},
      {"h264 4:4:4", {.Kind = "video", .Codec = "h264", .Profile = "High 4:4:4 Predictive"}, false},
      {"h264 unknown depth, 10-bit pixels",
       {.Kind = "video", .Codec = "h264", .PixFmt = "yuv420p10le"},
       false},
      {"hevc 10-bit", {.Kind = "video", .Codec = "hevc", .BitDepth = 10}, true},
      {"hevc 12-bit", {.Kind = "video", .Codec = "hevc", .BitDepth = 12}, false},
      {"hevc unknown depth, 12-bit pixels",
       {.Kind = "video", .Codec = "hevc", .PixFmt = "yuv420p12le"},
       false},
      {"hevc 4:2:2", {.Kind = "video", .Codec = "hevc", .Profile = "Main 4:2:2 10"}, false},
      {"hevc dv5",
       {.Kind = "video", .Codec = "hevc", .BitDepth = 10, .DolbyVision = true, .DVProfile = 5},
       false},
      {"hevc dv8",
       {.Kind = "video", .Codec = "hevc", .BitDepth = 10, .DolbyVision = true, .DVProfile = 8},
       true},
      {"av1", {.Kind = "video", .Codec = "av1"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoPassthrough(c.s), c.want) << c.name;
}

TEST(Codecs, DolbyVisionLayers) {
  Stream s = Video("hevc");
  s.DolbyVision = true;
  s.DVProfile = 5;
  EXPECT_FALSE(DolbyVisionHasHDR10Base(s));
  EXPECT_TRUE(DolbyVisionReshape(s));
  // An HDR transfer alone turns reshaping off; the profile is still 5.
  s.ColorTransfer = "arib-std-b67";
  EXPECT_FALSE(DolbyVisionReshape(s));
  // The HDR transfer is still set, which shows that the base layer check does not look at it.
  s.DVProfile = 7;
  EXPECT_TRUE(DolbyVisionHasHDR10Base(s));
  // Clearing the transfer first makes sure that the next result comes from profile 8 and not from
  // IsHDR.
  s.ColorTransfer = "";
  s.DVProfile = 8;
  EXPECT_FALSE(DolbyVisionReshape(s));
  // The profile stays at 8, so the flag alone must be enough to rule out a base layer.
  s.DolbyVision = false;
  EXPECT_FALSE(DolbyVisionHasHDR10Base(s));
}

TEST(Codecs, VideoCopyable) {
  // The VP9 4:4:4 row claims Profile 0, so only its pixel format can refuse it. The 12-bit AV1 row
  // is the reverse: yuv420p12le passes the "yuv420p" prefix, and the depth read from the same text
  // refuses it. H.264 fails here although VideoPassthrough accepts it.
  struct Case {
    const char* name;
    Stream s;
    bool want;
  } cases[] = {
      {"av1 main", {.Codec = "av1", .Profile = "Main", .PixFmt = "yuv420p10le"}, true},
      {"av1 no profile", {.Codec = "av1"}, true},
      {"av1 high", {.Codec = "av1", .Profile = "High"}, false},
      {"vp9 profile 0", {.Codec = "vp9", .Profile = "Profile 0"}, true},
      {"vp9 profile 1", {.Codec = "vp9", .Profile = "Profile 1"}, false},
      {"vp9 profile 2 10-bit",
       {.Codec = "vp9", .Profile = "Profile 2", .PixFmt = "yuv420p10le", .BitDepth = 10},
       true},
      {"vp9 4:4:4", {.Codec = "vp9", .Profile = "Profile 0", .PixFmt = "yuv444p"}, false},
      {"av1 12-bit", {.Codec = "av1", .PixFmt = "yuv420p12le"}, false},
      {"av1 dolby vision", {.Codec = "av1", .DolbyVision = true}, false},
      {"h264", {.Codec = "h264"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoCopyable(c.s), c.want) << c.name;
}

TEST(Codecs, AudioSets) {
  for (const char* c : {"aac", "ac3", "eac3", "alac", "flac"}) EXPECT_TRUE(AudioPassthrough(c));
  // "AAC" shows that names are matched by exact case. truehd is refused here although it counts as
  // lossless below: the two sets are independent.
  for (const char* c : {"dts", "truehd", "opus", "mp3", "AAC"}) EXPECT_FALSE(AudioPassthrough(c));

  // "pcm_s24le" matches by prefix and "pcm" by its whole name. For dts the profile decides, and
  // "dts-hd ma" fails because the match is case-sensitive.
  struct Case {
    const char* codec;
    const char* profile;
    bool want;
  } cases[] = {{"pcm_s24le", "", true},    {"pcm", "", true},     {"flac", "", true},
               {"truehd", "", true},       {"mlp", "", true},     {"alac", "", true},
               {"dts", "DTS-HD MA", true}, {"dts", "DTS", false}, {"dts", "dts-hd ma", false},
               {"aac", "LC", false},       {"", "", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(AudioLossless(Stream{.Codec = c.codec, .Profile = c.profile}), c.want)
        << c.codec << " " << c.profile;
  }
}

TEST(Codecs, HEVCRetag) {
  // " dvh1 " must be trimmed before it is compared, and the bracketed tag must become empty, which
  // means no retag. The avc3 row ends at the codec check, before its tag is read.
  struct Case {
    const char* codec;
    const char* tag;
    bool want;
  } cases[] = {{"hevc", "hev1", true},    {"hevc", "dvhe", true}, {"hevc", "hvc1", false},
               {"hevc", " dvh1 ", false}, {"hevc", "", false},    {"hevc", "[0][0][0][0]", false},
               {"h264", "avc3", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsHEVCRetag(Stream{.Codec = c.codec, .CodecTag = c.tag}), c.want) << c.tag;
  }
}

TEST(Codecs, DirectPlayable) {
  Stream h264{.Index = 0, .Kind = "video", .Codec = "h264", .Profile = "High", .BitDepth = 8};
  Stream hev1{.Index = 0, .Kind = "video", .Codec = "hevc", .CodecTag = "hev1", .BitDepth = 10};
  // Differs from `hev1` in the tag alone, so the two HEVC rows can only differ through
  // NeedsHEVCRetag.
  Stream hvc1 = hev1;
  hvc1.CodecTag = "hvc1";
  Stream aac{.Index = 1, .Kind = "audio", .Codec = "aac"};
  // As the default track this is the primary audio even when an AAC track comes before it, and it
  // makes the "default dts" row fail.
  Stream dts{.Index = 2, .Kind = "audio", .Codec = "dts", .Default = true};
  struct Case {
    const char* name;
    Info info;
    bool want;
  } cases[] = {
      {"h264 aac mp4", {.Container = "mp4", .Streams = {h264, aac}}, true},
      {"hevc hev1", {.Container = "mp4", .Streams = {hev1, aac}}, false},
      {"hevc hvc1", {.Container = "mp4", .Streams = {hvc1, aac}}, true},
      {"default dts", {.Container = "mp4", .Streams = {h264, aac, dts}}, false},
      {"no audio", {.Container = "mp4", .Streams = {h264}}, true},
      {"no video", {.Container = "mp4", .Streams = {aac}}, false},
      {"mkv", {.Container = "mkv", .Streams = {h264, aac}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(DirectPlayable(c.info), c.want) << c.name;
}

// A level of -99 counts as unknown: H.264 then uses 40, hex 28, and HEVC uses 120. HEVC "Main"
// with a depth of 10 gets the same "2.4" as "Main 10", so the depth alone is enough.
TEST(Codecs, VideoCodecStrings) {
  // Level 24 is just past the AV1 range, so height 720 gives 5, and the step for high frame rates
  // starts only above 720. VP9 at 1080 lines and 60 frames gives 40 + 1 = 41, with its depth of 10
  // read from the pixel format. A valid level of 31 wins over a height of 2160, and "Profile 5" is
  // read as profile 0.
  struct Case {
    Stream s;
    const char* want;
  } cases[] = {
      {{.Codec = "h264", .Profile = "High", .Level = 41}, "avc1.640029"},
      {{.Codec = "h264", .Profile = "High", .Level = -99}, "avc1.640028"},
      {{.Codec = "h264", .Profile = "Constrained Baseline", .Level = 30}, "avc1.42001E"},
      {{.Codec = "h264", .Profile = "Main", .Level = 31}, "avc1.4D001F"},
      {{.Codec = "h264", .Profile = "High 10", .Level = 51}, "avc1.6E0033"},
      {{.Codec = "hevc", .Profile = "Main 10", .Level = 153}, "hvc1.2.4.L153.B0"},
      {{.Codec = "hevc", .Profile = "Main", .Level = 120}, "hvc1.1.6.L120.B0"},
      {{.Codec = "hevc", .Profile = "Main", .Level = -99, .BitDepth = 10}, "hvc1.2.4.L120.B0"},
      {{.Codec = "av1", .Profile = "Main", .Level = 8, .BitDepth = 10}, "av01.0.08M.10"},
      {{.Codec = "av1", .Profile = "High", .Height = 2160, .FrameRate = 60}, "av01.1.13M.08"},
      {{.Codec = "av1", .Profile = "Professional", .Height = 480, .FrameRate = 60},
       "av01.2.04M.08"},
      {{.Codec = "av1", .Level = 24, .Height = 720, .FrameRate = 60}, "av01.0.05M.08"},
      {{.Codec = "av1", .Height = 4320, .FrameRate = 24}, "av01.0.16M.08"},
      {{.Codec = "vp9",
        .Profile = "Profile 2",
        .Height = 1080,
        .FrameRate = 60,
        .PixFmt = "yuv420p10le"},
       "vp09.02.41.10"},
      {{.Codec = "vp9", .Height = 4320, .FrameRate = 60}, "vp09.00.60.08"},
      {{.Codec = "vp9", .Profile = "Profile 0", .Level = 31, .Height = 2160}, "vp09.00.31.08"},
      {{.Codec = "vp9", .Profile = "Profile 5", .Height = 480}, "vp09.00.30.08"},
      {{.Codec = "mpeg2video"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoCodecString(c.s), c.want) << c.want;
}

TEST(Codecs, TargetStrings) {
  EXPECT_EQ(HEVCCodecString(true, 153), "hvc1.2.4.L153.B0");
  EXPECT_EQ(HEVCCodecString(false, 120), "hvc1.1.6.L120.B0");
  // 480, 720 and 1080 are the last heights of their steps, and 1440 already gets the value used
  // for 2160.
  struct Case {
    int height, want;
  } levels[] = {{360, 93}, {480, 93}, {720, 120}, {1080, 123}, {1440, 153}, {2160, 153}};
  for (const Case& c : levels) EXPECT_EQ(HEVCLevelForHeight(c.height), c.want) << c.height;
  EXPECT_EQ(AV1CodecString(1080, 24, true), "av01.0.08M.10");
  // At 1080 lines, 60 frames raise the level from 8 to 9; at 720 lines the same rate leaves it at
  // 5.
  EXPECT_EQ(AV1CodecString(1080, 60, false), "av01.0.09M.08");
  EXPECT_EQ(AV1CodecString(720, 60, false), "av01.0.05M.08");
}

TEST(Codecs, AudioCodecStrings) {
  // "he-aac" gets the plain AAC string because only upper-case "HE" is recognised. dts, truehd and
  // mp3 have no string here, and the result is empty rather than a guess.
  struct Case {
    const char* codec;
    const char* profile;
    const char* want;
  } cases[] = {{"aac", "LC", "mp4a.40.2"},
               {"aac", "HE-AAC", "mp4a.40.5"},
               {"aac", "he-aac", "mp4a.40.2"},
               {"ac3", "", "ac-3"},
               {"eac3", "", "ec-3"},
               {"flac", "", "fLaC"},
               {"opus", "", "Opus"},
               {"alac", "", "alac"},
               {"dts", "", ""},
               {"truehd", "", ""},
               {"mp3", "", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(AudioCodecString(Stream{.Codec = c.codec, .Profile = c.profile}), c.want) << c.codec;
  }
}

}  // namespace
}  // namespace kavrin::media
