/*
 * Pins the exact wording, JSON shape and decision order of the Reason code. Table-driven cases
 * feed hand-built Reason and Stream values to the functions and compare whole results, so a change
 * to one word of a sentence fails a test. The cases use designated initialisers, which leave
 * unnamed fields at their defaults; those defaults are part of what is compared. No test depends
 * on another.
 */
#include "kavrin/data/media/reasons.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrin::media {
namespace {

// Covers the codes Sentence handles, plus an unknown one that must give an empty string. Codes
// with two wordings appear twice: not_playable and codec for sound and picture, lower_quality with
// and without the quality of the original. Most cases leave the device empty and so also check the
// "this device" fallback.
TEST(Reasons, Sentences) {
  struct Case {
    Reason r;
    const char* want;
  } cases[] = {
      {{.code = "hdr", .stream = "video"},
       "The picture is HDR, and this device or its screen can't show HDR."},
      {{.code = "hlg", .stream = "video", .device = "Living Room TV"},
       "The picture is HLG HDR, and Living Room TV or its screen can't show it."},
      {{.code = "copy", .stream = "video"}, "The picture kept as it is for this device."},
      {{.code = "retag", .stream = "video", .from = "HEVC"},
       "HEVC picture kept as it is and relabelled so this device can read it."},
      {{.code = "direct", .stream = ""}, "The file plays as it is on this device."},
      {{.code = "lossless", .stream = "audio", .from = "Dolby TrueHD", .to = "FLAC"},
       "Dolby TrueHD sound decoded to FLAC without loss for this device."},
      {{.code = "container", .stream = "file", .from = "AVI", .detail = "MP4 and MKV files"},
       "The file is in AVI format, and this device can only play MP4 and MKV files as they are."},
      {{.code = "too_sharp", .stream = "video", .height = 2160},
       "The picture is 2160p, sharper than this device can show."},
      {{.code = "no_picture", .stream = "video"},
       "This file has no picture this device can play as it is."},
      {{.code = "dolby_vision", .stream = "video", .detail = "5"},
       "The picture is Dolby Vision profile 5 with no HDR10 layer, and this device can't show "
       "that profile."},
      {{.code = "not_playable", .stream = "audio", .from = "DTS"},
       "The sound is DTS, which this device can't play as it is."},
      {{.code = "not_playable", .stream = "video", .from = "VC-1"},
       "The picture is stored as VC-1, which this device can't play without converting it."},
      {{.code = "no_hdr10_base",
        .stream = "video",
        .from = "Dolby Vision profile 5",
        .to = "HEVC",
        .height = 2160},
       "Dolby Vision profile 5 picture converted to 4K HEVC: it has no HDR10 layer for this "
       "device to fall back on."},
      {{.code = "unknown_codec", .stream = "audio", .to = "AAC"},
       "Sound in an unknown format converted to AAC for this device."},
      {{.code = "beyond_device", .stream = "video", .from = "8K HEVC", .device = "iPad"},
       "IPad can't play 8K HEVC as it is."},
      {{.code = "lower_quality",
        .stream = "video",
        .to = "H.264",
        .height = 720,
        .detail = "1080p"},
       "Picture converted to 720p H.264 for a lower quality than the 1080p original."},
      {{.code = "lower_quality", .stream = "video", .to = "H.264", .height = 480},
       "The picture converted to 480p H.264 for the lower quality steps."},
      {{.code = "needs_conversion", .stream = ""},
       "This file has to be converted before it can play on this device."},
      {{.code = "unreadable_label", .stream = "video"},
       "The picture is labelled in a way this device can't read without repackaging it."},
      {{.code = "codec", .stream = "video", .from = "VC-1", .to = "H.264", .height = 1080},
       "VC-1 picture converted to 1080p H.264: this device can't play VC-1."},
      {{.code = "codec", .stream = "audio", .from = "DTS", .to = "AAC"},
       "DTS sound converted to AAC for this device."},
      {{.code = "chroma", .stream = "video", .from = "H.264 High 4:2:2", .to = "H.264"},
       "H.264 High 4:2:2 picture converted to H.264: this device can't play H.264 High 4:2:2."},
      {{.code = "bit_depth", .stream = "audio", .from = "24-bit PCM", .to = "AAC"},
       "24-bit PCM sound converted to AAC for this device."},
      {{.code = "codec", .stream = "video", .from = "VC-1", .height = 1080},
       "VC-1 picture converted to : this device can't play VC-1."},
      {{.code = "other", .stream = "video"}, ""},
  };
  // The code is printed on failure because the table entries have no name of their own.
  for (const Case& c : cases) EXPECT_EQ(c.r.Sentence(), c.want) << c.r.code;
}

// Checks that For passes an empty reason through, fills device and text on its copy, and stores
// the caller's spelling of the device.
TEST(Reasons, For) {
  EXPECT_FALSE(For(std::nullopt, "TV").has_value());

  std::optional<Reason> r = Reason{.code = "copy", .stream = "video"};
  auto got = For(r, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->device, "this device");
  EXPECT_EQ(got->text, "The picture kept as it is for this device.");
  // The source must be untouched, so that one stored reason can be worded for several devices.
  EXPECT_EQ(r->device, "");
  EXPECT_EQ(r->text, "");

  got = For(Reason{.code = "beyond_device", .stream = "video", .from = "AV1"}, "chromecast");
  // Only the sentence gets the capital letter; the device field below keeps "chromecast".
  EXPECT_EQ(got->text, "Chromecast can't play AV1 as it is.");
  EXPECT_EQ(got->device, "chromecast");

  // An unknown code still yields a Reason, just without a sentence.
  got = For(Reason{.code = "other"}, "TV");
  EXPECT_EQ(got->text, "");
  // Shows which members are optional: the empty stream is written, while from, to, height, detail
  // and text are left out.
  EXPECT_EQ(nlohmann::ordered_json(*got).dump(), R"({"code":"other","stream":"","device":"TV"})");
}

TEST(Reasons, JSON) {
  // Each field differs from its default, so PutReason has to write all eight. The text "t" is not
  // what Sentence would return, which shows that JSON carries the stored text and does not build
  // it again.
  Reason r{.code = "codec",
           .stream = "video",
           .from = "VC-1",
           .to = "H.264",
           .height = 1080,
           .detail = "x",
           .device = "TV",
           .text = "t"};
  nlohmann::ordered_json j = r;
  // Compares the dumped string, so the member order counts too. That works because ordered_json
  // keeps insertion order.
  EXPECT_EQ(j.dump(),
            R"({"code":"codec","stream":"video","from":"VC-1","to":"H.264","height":1080,)"
            R"("detail":"x","device":"TV","text":"t"})");
  EXPECT_EQ(j.get<Reason>(), r);
}

// Walks the branches in the order the function tests them. The "dv5 12-bit" case meets both the
// Dolby Vision and the depth condition and must report the first. The case with an unrecorded
// depth has only the pixel format yuv420p12le to show that it is 12-bit.
TEST(Reasons, VideoTranscodeReason) {
  struct Case {
    const char* name;
    Stream s;
    Reason want;
  } cases[] = {
      {"no codec", {}, {.code = "unknown_codec", .stream = "video"}},
      {"12-bit hevc",
       {.codec = "hevc", .profile = "Main 12", .bit_depth = 12},
       {.code = "bit_depth", .stream = "video", .from = "12-bit HEVC", .detail = "12-bit"}},
      {"12-bit hevc with the depth unrecorded",
       {.codec = "hevc", .pix_fmt = "yuv420p12le"},
       {.code = "bit_depth", .stream = "video", .from = "12-bit HEVC", .detail = "12-bit"}},
      {"4:2:2 h264",
       {.codec = "h264", .profile = "High 4:2:2", .bit_depth = 8},
       {.code = "chroma", .stream = "video", .from = "H.264 High 4:2:2", .detail = "High 4:2:2"}},
      {"dv5 12-bit",
       {.codec = "hevc", .bit_depth = 12, .dolby_vision = true, .dv_profile = 5},
       {.code = "no_hdr10_base", .stream = "video", .from = "Dolby Vision profile 5"}},
      {"vc1", {.codec = "vc1"}, {.code = "codec", .stream = "video", .from = "VC-1"}},
      {"prores", {.codec = "prores"}, {.code = "codec", .stream = "video", .from = "PRORES"}},
  };
  // Reason's defaulted equality compares all fields, so this also proves that to, height, device
  // and text stay empty for the caller to fill.
  for (const Case& c : cases) EXPECT_EQ(VideoTranscodeReason(c.s), c.want) << c.name;
}

TEST(Reasons, AudioTranscodeReasonAndLabels) {
  // The extra parentheses around the Reason keep the macro from splitting its braces at the
  // commas.
  EXPECT_EQ(AudioTranscodeReason(Stream{}), (Reason{.code = "unknown_codec", .stream = "audio"}));
  // The label follows the profile here, so DTS-HD MA is not reported as plain DTS.
  EXPECT_EQ(AudioTranscodeReason(Stream{.codec = "dts", .profile = "DTS-HD MA"}),
            (Reason{.code = "codec", .stream = "audio", .from = "DTS-HD MA"}));

  // The last entry, wmv3, has no label of its own and checks the upper-case fallback.
  struct Case {
    const char* codec;
    const char* want;
  } labels[] = {{"", ""},        {"h264", "H.264"},   {"hevc", "HEVC"},
                {"av1", "AV1"},  {"vp9", "VP9"},      {"vp8", "VP8"},
                {"vc1", "VC-1"}, {"mpeg4", "MPEG-4"}, {"mpeg2video", "MPEG-2"},
                {"wmv3", "WMV3"}};
  for (const Case& c : labels) EXPECT_EQ(VideoCodecLabel(c.codec), c.want);

  EXPECT_EQ(EncodeLabel("audio", "aac", false), "AAC");
  // The ten_bit flag is true on purpose: an audio label must ignore it.
  EXPECT_EQ(EncodeLabel("audio", "eac3", true), "Dolby Digital Plus");
  EXPECT_EQ(EncodeLabel("video", "hevc", true), "10-bit HEVC");
  EXPECT_EQ(EncodeLabel("video", "h264", false), "H.264");
}

}  // namespace
}  // namespace kavrin::media
