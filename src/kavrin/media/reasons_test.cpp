/*
 * Pins the exact English sentences, the JSON form and the choice of code for the reasons that tell
 * how a file's picture or sound is played or converted. Table rows build a Reason by hand and
 * compare its sentence, while the For test goes one step further and checks how a device name and
 * the finished text are filled in. The last two tests start mostly from a Stream instead and check
 * which Reason and which format names come out. The tests share no state, so they may run in any
 * order.
 */
#include "kavrin/media/reasons.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrin::media {
namespace {

// Runs one hand-built Reason per row through Sentence. Wording depends on more than the code: rows
// without a Device speak of "this device", "beyond_device" starts with the device name upper-cased
// ("iPad" gives "IPad can't play 8K HEVC as it is."), and "not_playable" and "codec" read
// differently for sound and picture. A Height of 2160 becomes "4K" in front of a target format but
// stays "2160p" in "too_sharp", and the code "other" gives an empty text.
TEST(Reasons, Sentences) {
  struct Case {
    // Designated initialisers have to follow the order in which Reason declares its fields; those
    // a row leaves out keep their defaults.
    Reason r;
    const char* want;
  } cases[] = {
      {{.Code = "hdr", .Stream = "video"},
       "The picture is HDR, and this device or its screen can't show HDR."},
      {{.Code = "hlg", .Stream = "video", .Device = "Living Room TV"},
       "The picture is HLG HDR, and Living Room TV or its screen can't show it."},
      {{.Code = "copy", .Stream = "video"}, "The picture kept as it is for this device."},
      {{.Code = "retag", .Stream = "video", .From = "HEVC"},
       "HEVC picture kept as it is and relabelled so this device can read it."},
      {{.Code = "direct", .Stream = ""}, "The file plays as it is on this device."},
      {{.Code = "lossless", .Stream = "audio", .From = "Dolby TrueHD", .To = "FLAC"},
       "Dolby TrueHD sound decoded to FLAC without loss for this device."},
      {{.Code = "container", .Stream = "file", .From = "AVI", .Detail = "MP4 and MKV files"},
       "The file is in AVI format, and this device can only play MP4 and MKV files as they are."},
      {{.Code = "too_sharp", .Stream = "video", .Height = 2160},
       "The picture is 2160p, sharper than this device can show."},
      {{.Code = "no_picture", .Stream = "video"},
       "This file has no picture this device can play as it is."},
      {{.Code = "dolby_vision", .Stream = "video", .Detail = "5"},
       "The picture is Dolby Vision profile 5 with no HDR10 layer, and this device can't show "
       "that profile."},
      {{.Code = "not_playable", .Stream = "audio", .From = "DTS"},
       "The sound is DTS, which this device can't play as it is."},
      {{.Code = "not_playable", .Stream = "video", .From = "VC-1"},
       "The picture is stored as VC-1, which this device can't play without converting it."},
      {{.Code = "no_hdr10_base",
        .Stream = "video",
        .From = "Dolby Vision profile 5",
        .To = "HEVC",
        .Height = 2160},
       "Dolby Vision profile 5 picture converted to 4K HEVC: it has no HDR10 layer for this "
       "device to fall back on."},
      {{.Code = "unknown_codec", .Stream = "audio", .To = "AAC"},
       "Sound in an unknown format converted to AAC for this device."},
      {{.Code = "beyond_device", .Stream = "video", .From = "8K HEVC", .Device = "iPad"},
       "IPad can't play 8K HEVC as it is."},
      {{.Code = "lower_quality",
        .Stream = "video",
        .To = "H.264",
        .Height = 720,
        .Detail = "1080p"},
       "Picture converted to 720p H.264 for a lower quality than the 1080p original."},
      {{.Code = "lower_quality", .Stream = "video", .To = "H.264", .Height = 480},
       "The picture converted to 480p H.264 for the lower quality steps."},
      {{.Code = "needs_conversion", .Stream = ""},
       "This file has to be converted before it can play on this device."},
      {{.Code = "unreadable_label", .Stream = "video"},
       "The picture is labelled in a way this device can't read without repackaging it."},
      {{.Code = "codec", .Stream = "video", .From = "VC-1", .To = "H.264", .Height = 1080},
       "VC-1 picture converted to 1080p H.264: this device can't play VC-1."},
      {{.Code = "codec", .Stream = "audio", .From = "DTS", .To = "AAC"},
       "DTS sound converted to AAC for this device."},
      {{.Code = "chroma", .Stream = "video", .From = "H.264 High 4:2:2", .To = "H.264"},
       "H.264 High 4:2:2 picture converted to H.264: this device can't play H.264 High 4:2:2."},
      {{.Code = "bit_depth", .Stream = "audio", .From = "24-bit PCM", .To = "AAC"},
       "24-bit PCM sound converted to AAC for this device."},
      {{.Code = "codec", .Stream = "video", .From = "VC-1", .Height = 1080},
       "VC-1 picture converted to : this device can't play VC-1."},
      {{.Code = "other", .Stream = "video"}, ""},
  };
  // Codes repeat in the table, for example "lower_quality" with and without Detail, so the printed
  // code narrows a failure down and the compared sentences tell the rows apart.
  for (const Case& c : cases) EXPECT_EQ(c.r.Sentence(), c.want) << c.r.Code;
}

// For turns a bare Reason into a finished one: it sets Device and writes the sentence into Text.
// No reason in means no reason out.
TEST(Reasons, For) {
  EXPECT_FALSE(For(std::nullopt, "TV").has_value());

  std::optional<Reason> r = Reason{.Code = "copy", .Stream = "video"};
  // An empty device name is replaced by "this device", both in Device and in the sentence built
  // from it.
  auto got = For(r, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Device, "this device");
  EXPECT_EQ(got->Text, "The picture kept as it is for this device.");
  // r is still as it was built: the filled-in fields belong to the returned value alone.
  EXPECT_EQ(r->Device, "");
  EXPECT_EQ(r->Text, "");

  got = For(Reason{.Code = "beyond_device", .Stream = "video", .From = "AV1"}, "chromecast");
  EXPECT_EQ(got->Text, "Chromecast can't play AV1 as it is.");
  // The capital letter is made for the start of the sentence only; Device keeps the name as it was
  // passed.
  EXPECT_EQ(got->Device, "chromecast");

  got = For(Reason{.Code = "other"}, "TV");
  EXPECT_EQ(got->Text, "");
  // The empty Text and the unset From, To, Height and Detail are left out of the JSON, while
  // "stream" is written even when empty. ordered_json keeps insertion order, so comparing the dump
  // also fixes the order of the keys.
  EXPECT_EQ(nlohmann::ordered_json(*got).dump(), R"({"code":"other","stream":"","device":"TV"})");
}

// All eight fields get a non-empty or non-zero value, so that none is left out of the JSON and a
// field lost on the way shows up.
TEST(Reasons, JSON) {
  Reason r{.Code = "codec",
           .Stream = "video",
           .From = "VC-1",
           .To = "H.264",
           .Height = 1080,
           .Detail = "x",
           .Device = "TV",
           .Text = "t"};
  nlohmann::ordered_json j = r;
  EXPECT_EQ(j.dump(),
            R"({"code":"codec","stream":"video","from":"VC-1","to":"H.264","height":1080,)"
            R"("detail":"x","device":"TV","text":"t"})");
  // Reads the same object back, so a key written under one name and read under another fails here.
  EXPECT_EQ(j.get<Reason>(), r);
}

// Checks which obstacle is reported for a picture that has to be converted, and which one wins
// when there are two: the Dolby Vision profile 5 row is 12-bit as well, yet gives "no_hdr10_base"
// and not "bit_depth". Where BitDepth is not set, the depth comes from the pixel format, so
// "yuv420p12le" still gives "12-bit HEVC".
TEST(Reasons, VideoTranscodeReason) {
  struct Case {
    const char* name;
    Stream s;
    Reason want;
  } cases[] = {
      {"no codec", {}, {.Code = "unknown_codec", .Stream = "video"}},
      {"12-bit hevc",
       {.Codec = "hevc", .Profile = "Main 12", .BitDepth = 12},
       {.Code = "bit_depth", .Stream = "video", .From = "12-bit HEVC", .Detail = "12-bit"}},
      {"12-bit hevc with the depth unrecorded",
       {.Codec = "hevc", .PixFmt = "yuv420p12le"},
       {.Code = "bit_depth", .Stream = "video", .From = "12-bit HEVC", .Detail = "12-bit"}},
      {"4:2:2 h264",
       {.Codec = "h264", .Profile = "High 4:2:2", .BitDepth = 8},
       {.Code = "chroma", .Stream = "video", .From = "H.264 High 4:2:2", .Detail = "High 4:2:2"}},
      {"dv5 12-bit",
       {.Codec = "hevc", .BitDepth = 12, .DolbyVision = true, .DVProfile = 5},
       {.Code = "no_hdr10_base", .Stream = "video", .From = "Dolby Vision profile 5"}},
      {"vc1", {.Codec = "vc1"}, {.Code = "codec", .Stream = "video", .From = "VC-1"}},
      {"prores", {.Codec = "prores"}, {.Code = "codec", .Stream = "video", .From = "PRORES"}},
  };
  for (const Case& c : cases) EXPECT_EQ(VideoTranscodeReason(c.s), c.want) << c.name;
}

TEST(Reasons, AudioTranscodeReasonAndLabels) {
  // The parentheses around the expected Reason keep the commas inside its braces from splitting
  // the macro's arguments.
  EXPECT_EQ(AudioTranscodeReason(Stream{}), (Reason{.Code = "unknown_codec", .Stream = "audio"}));
  // The profile is the more exact name here, so "DTS-HD MA" is reported and not a label made from
  // the codec.
  EXPECT_EQ(AudioTranscodeReason(Stream{.Codec = "dts", .Profile = "DTS-HD MA"}),
            (Reason{.Code = "codec", .Stream = "audio", .From = "DTS-HD MA"}));

  // An empty codec gives an empty label, not a placeholder.
  struct Case {
    const char* codec;
    const char* want;
  } labels[] = {{"", ""},        {"h264", "H.264"},   {"hevc", "HEVC"},
                {"av1", "AV1"},  {"vp9", "VP9"},      {"vp8", "VP8"},
                {"vc1", "VC-1"}, {"mpeg4", "MPEG-4"}, {"mpeg2video", "MPEG-2"},
                {"wmv3", "WMV3"}};
  for (const Case& c : labels) EXPECT_EQ(VideoCodecLabel(c.codec), c.want);

  // The last argument puts "10-bit" in front of a picture format; for sound it adds nothing, as
  // the "eac3" line shows.
  EXPECT_EQ(EncodeLabel("audio", "aac", false), "AAC");
  EXPECT_EQ(EncodeLabel("audio", "eac3", true), "Dolby Digital Plus");
  EXPECT_EQ(EncodeLabel("video", "hevc", true), "10-bit HEVC");
  EXPECT_EQ(EncodeLabel("video", "h264", false), "H.264");
}

}  // namespace
}  // namespace kavrin::media
