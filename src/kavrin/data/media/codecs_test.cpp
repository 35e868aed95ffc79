/*
 * Pins down the playback checks and codec strings with tables of hand-built streams and the
 * answers expected for them. Most cases set only the fields that matter to one rule and leave the
 * rest at their defaults, so a default that changes in Stream can change results here. The loops
 * use EXPECT rather than ASSERT, so one failing row does not hide the rows after it, and the
 * streamed text tells which row failed. DolbyVisionLayers is the exception to the tables: it
 * changes one stream step by step, and the order of its steps matters.
 */
#include "kavrin/data/media/codecs.h"

#include <gtest/gtest.h>

namespace kavrin::media {
namespace {

// Sets only index, kind and codec; tests fill in what they examine afterwards.
Stream Video(const char* codec) { return Stream{.index = 0, .kind = "video", .codec = codec}; }

TEST(Codecs, VideoBitDepth) {
  struct Case {
    int depth;
    const char* pix;
    // The first row records depth 10 beside a plain yuv420p format to show that the recorded depth
    // wins. The last has neither, and falls to 8.
    int want;
  } cases[] = {{10, "yuv420p", 10},
               {0, "yuv420p12le", 12},
               {0, "yuv420p10le", 10},
               {0, "yuv420p", 8},
               {0, "", 8}};
  for (const Case& c : cases) {
    Stream s = Video("h264");
    s.bit_depth = c.depth;
    s.pix_fmt = c.pix;
    EXPECT_EQ(VideoBitDepth(s), c.want) << c.pix;
  }
}

TEST(Codecs, VideoPassthrough) {
  struct Case {
    const char* name;
    // Rows come in near pairs that differ in one field, so a failure points at one rule: the two
    // Dolby Vision rows differ only in dv_profile, 5 against 8. The unknown-depth rows leave
    // bit_depth out to force the fallback to the pixel format, and the av1 row shows that a codec
    // outside h264 and hevc is refused even with nothing else against it.
    Stream s;
    bool want;
  } cases[] = {
      {"h264 unknown depth", {.kind = "video", .codec = "h264", .profile = "High"}, true},
      {"h264 10-bit",
       {.kind = "video", .codec = "h264", .profile = "High 10", .bit_depth = 10},
       false},
      {"h264 4:4:4", {.kind = "video", .codec = "h264", .profile = "High 4:4:4 Predictive"}, false},
      {"h264 unknown depth, 10-bit pixels",
       {.kind = "video", .codec = "h264", .pix_fmt = "yuv420p10le"},
       false},
      {"hevc 10-bit", {.kind = "video", .codec = "hevc", .bit_depth = 10}, true},
      {"hevc 12-bit", {.kind = "video", .codec = "hevc", .bit_depth = 12}, false},
      {"hevc unknown depth, 12-bit pixels",
       {.kind = "video", .codec = "hevc", .pix_fmt = "yuv420p12le"},
       false},
      {"hevc 4:2:2", {.kind = "video", .codec = "hevc", .profile = "Main 4:2:2 10"}, false},
      {"hevc dv5",
       {.kind = "video", .codec = "hevc", .bit_depth = 10, .dolby_vision = true, .dv_profile = 5},
       false},
      {"hevc dv8",
       {.kind = "video", .codec = "hevc", .bit_depth = 10, .dolby_vision = true, .dv_profile = 8},
       true},
      {"av1", {.kind = "video", .codec = "av1"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoPassthrough(c.s), c.want) << c.name;
}

TEST(Codecs, DolbyVisionLayers) {
  Stream s = Video("hevc");
  s.dolby_vision = true;
  s.dv_profile = 5;
  EXPECT_FALSE(DolbyVisionHasHDR10Base(s));
  EXPECT_TRUE(DolbyVisionReshape(s));
  // The transfer makes the stream count as HDR, which alone turns the reshape off, since the
  // profile is still 5.
  s.color_transfer = "arib-std-b67";
  EXPECT_FALSE(DolbyVisionReshape(s));
  s.dv_profile = 7;
  EXPECT_TRUE(DolbyVisionHasHDR10Base(s));
  // The transfer is cleared again so that the next refusal comes from profile 8 and not from HDR.
  s.color_transfer = "";
  s.dv_profile = 8;
  EXPECT_FALSE(DolbyVisionReshape(s));
  // The profile number stays 8 here, which shows that it counts for nothing without the
  // dolby_vision flag.
  s.dolby_vision = false;
  EXPECT_FALSE(DolbyVisionHasHDR10Base(s));
}

TEST(Codecs, VideoCopyable) {
  struct Case {
    const char* name;
    // The kind is left out because VideoCopyable does not look at it. The vp9 4:4:4 row carries an
    // accepted profile, so only its pixel format can refuse it, and the av1 12-bit row has no
    // recorded depth, so the refusal rests on the depth read from the format.
    Stream s;
    bool want;
  } cases[] = {
      {"av1 main", {.codec = "av1", .profile = "Main", .pix_fmt = "yuv420p10le"}, true},
      {"av1 no profile", {.codec = "av1"}, true},
      {"av1 high", {.codec = "av1", .profile = "High"}, false},
      {"vp9 profile 0", {.codec = "vp9", .profile = "Profile 0"}, true},
      {"vp9 profile 1", {.codec = "vp9", .profile = "Profile 1"}, false},
      {"vp9 profile 2 10-bit",
       {.codec = "vp9", .profile = "Profile 2", .pix_fmt = "yuv420p10le", .bit_depth = 10},
       true},
      {"vp9 4:4:4", {.codec = "vp9", .profile = "Profile 0", .pix_fmt = "yuv444p"}, false},
      {"av1 12-bit", {.codec = "av1", .pix_fmt = "yuv420p12le"}, false},
      {"av1 dolby vision", {.codec = "av1", .dolby_vision = true}, false},
      {"h264", {.codec = "h264"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoCopyable(c.s), c.want) << c.name;
}

TEST(Codecs, AudioSets) {
  for (const char* c : {"aac", "ac3", "eac3", "alac", "flac"}) EXPECT_TRUE(AudioPassthrough(c));
  // The upper-case "AAC" shows that codec names must match exactly. Lossless truehd is refused
  // too: being lossless does not make a codec playable.
  for (const char* c : {"dts", "truehd", "opus", "mp3", "AAC"}) EXPECT_FALSE(AudioPassthrough(c));

  struct Case {
    const char* codec;
    const char* profile;
    // For dts the profile decides: "DTS-HD MA" is lossless, plain "DTS" is not, and the lower-case
    // spelling does not match. The pcm_s24le row covers the prefix rule, the pcm row the exact
    // name.
    bool want;
  } cases[] = {{"pcm_s24le", "", true},    {"pcm", "", true},     {"flac", "", true},
               {"truehd", "", true},       {"mlp", "", true},     {"alac", "", true},
               {"dts", "DTS-HD MA", true}, {"dts", "DTS", false}, {"dts", "dts-hd ma", false},
               {"aac", "LC", false},       {"", "", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(AudioLossless(Stream{.codec = c.codec, .profile = c.profile}), c.want)
        << c.codec << " " << c.profile;
  }
}

TEST(Codecs, HEVCRetag) {
  struct Case {
    const char* codec;
    const char* tag;
    // The tag is compared after FourCC has tidied it: " dvh1 " with spaces still counts as dvh1,
    // and "[0][0][0][0]" counts as no tag. The avc3 row shows that other codecs are never asked to
    // change theirs.
    bool want;
  } cases[] = {{"hevc", "hev1", true},    {"hevc", "dvhe", true}, {"hevc", "hvc1", false},
               {"hevc", " dvh1 ", false}, {"hevc", "", false},    {"hevc", "[0][0][0][0]", false},
               {"h264", "avc3", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(NeedsHEVCRetag(Stream{.codec = c.codec, .codec_tag = c.tag}), c.want) << c.tag;
  }
}

TEST(Codecs, DirectPlayable) {
  Stream h264{.index = 0, .kind = "video", .codec = "h264", .profile = "High", .bit_depth = 8};
  Stream hev1{.index = 0, .kind = "video", .codec = "hevc", .codec_tag = "hev1", .bit_depth = 10};
  // A copy that differs only in its tag, so the hev1 and hvc1 rows isolate the retag rule.
  Stream hvc1 = hev1;
  hvc1.codec_tag = "hvc1";
  Stream aac{.index = 1, .kind = "audio", .codec = "aac"};
  // Marked as default so that it is the primary sound although aac comes first in the list; the
  // file is then refused in spite of its playable aac track.
  Stream dts{.index = 2, .kind = "audio", .codec = "dts", .is_default = true};
  struct Case {
    const char* name;
    Info info;
    bool want;
  } cases[] = {
      {"h264 aac mp4", {{.container = "mp4", .streams = {h264, aac}}}, true},
      {"hevc hev1", {{.container = "mp4", .streams = {hev1, aac}}}, false},
      {"hevc hvc1", {{.container = "mp4", .streams = {hvc1, aac}}}, true},
      {"default dts", {{.container = "mp4", .streams = {h264, aac, dts}}}, false},
      {"no audio", {{.container = "mp4", .streams = {h264}}}, true},
      {"no video", {{.container = "mp4", .streams = {aac}}}, false},
      {"mkv", {{.container = "mkv", .streams = {h264, aac}}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(DirectPlayable(c.info), c.want) << c.name;
}

TEST(Codecs, VideoCodecStrings) {
  struct Case {
    Stream s;
    // Level -99 stands for an unusable value: h264 falls back to 40, written 28 in hex, and hevc
    // to 120. For av1 level 24 is just past the accepted range, so 720 lines give 5, and 60 frames
    // add nothing because the step needs more than 720 lines. The vp9 row with level 31 at 2160
    // lines shows that a usable recorded level beats the estimate.
    const char* want;
  } cases[] = {
      {{.codec = "h264", .profile = "High", .level = 41}, "avc1.640029"},
      {{.codec = "h264", .profile = "High", .level = -99}, "avc1.640028"},
      {{.codec = "h264", .profile = "Constrained Baseline", .level = 30}, "avc1.42001E"},
      {{.codec = "h264", .profile = "Main", .level = 31}, "avc1.4D001F"},
      {{.codec = "h264", .profile = "High 10", .level = 51}, "avc1.6E0033"},
      {{.codec = "hevc", .profile = "Main 10", .level = 153}, "hvc1.2.4.L153.B0"},
      {{.codec = "hevc", .profile = "Main", .level = 120}, "hvc1.1.6.L120.B0"},
      {{.codec = "hevc", .profile = "Main", .level = -99, .bit_depth = 10}, "hvc1.2.4.L120.B0"},
      {{.codec = "av1", .profile = "Main", .level = 8, .bit_depth = 10}, "av01.0.08M.10"},
      {{.codec = "av1", .profile = "High", .height = 2160, .frame_rate = 60}, "av01.1.13M.08"},
      {{.codec = "av1", .profile = "Professional", .height = 480, .frame_rate = 60},
       "av01.2.04M.08"},
      {{.codec = "av1", .level = 24, .height = 720, .frame_rate = 60}, "av01.0.05M.08"},
      {{.codec = "av1", .height = 4320, .frame_rate = 24}, "av01.0.16M.08"},
      {{.codec = "vp9",
        .profile = "Profile 2",
        .height = 1080,
        .frame_rate = 60,
        .pix_fmt = "yuv420p10le"},
       "vp09.02.41.10"},
      {{.codec = "vp9", .height = 4320, .frame_rate = 60}, "vp09.00.60.08"},
      {{.codec = "vp9", .profile = "Profile 0", .level = 31, .height = 2160}, "vp09.00.31.08"},
      {{.codec = "vp9", .profile = "Profile 5", .height = 480}, "vp09.00.30.08"},
      {{.codec = "mpeg2video"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoCodecString(c.s), c.want) << c.want;
}

TEST(Codecs, TargetStrings) {
  EXPECT_EQ(HEVCCodecString(true, 153), "hvc1.2.4.L153.B0");
  EXPECT_EQ(HEVCCodecString(false, 120), "hvc1.1.6.L120.B0");
  struct Case {
    // Heights on a limit belong to the lower step, so 480 gives 93 and 1080 gives 123, while 1440
    // lies past the last limit and gives 153.
    int height, want;
  } levels[] = {{360, 93}, {480, 93}, {720, 120}, {1080, 123}, {1440, 153}, {2160, 153}};
  for (const Case& c : levels) EXPECT_EQ(HEVCLevelForHeight(c.height), c.want) << c.height;
  EXPECT_EQ(AV1CodecString(1080, 24, true), "av01.0.08M.10");
  // Together with the 720-line case below, this checks both sides of the frame-rate step: 1080
  // lines rise from 8 to 9, 720 lines stay at 5.
  EXPECT_EQ(AV1CodecString(1080, 60, false), "av01.0.09M.08");
  EXPECT_EQ(AV1CodecString(720, 60, false), "av01.0.05M.08");
}

TEST(Codecs, AudioCodecStrings) {
  struct Case {
    const char* codec;
    const char* profile;
    // An empty result means that no string is known for the codec. The lower-case "he-aac" row
    // gets the plain AAC string because the profile match is case-sensitive.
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
    EXPECT_EQ(AudioCodecString(Stream{.codec = c.codec, .profile = c.profile}), c.want) << c.codec;
  }
}

}  // namespace
}  // namespace kavrin::media
