/*
 * Checks Plan and the manifest selectors against hand-built media records, and once against a real
 * clip made with ffmpeg. The helpers build a source stream, wrap it in a file record and supply
 * default options; a test then changes the one field it is about. Expected ladders are compared in
 * order, because the position of a variant shows which pass of Plan added it. The last test also
 * sends a manifest through JSON and back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/hls/test_media.h"

namespace kavrin::hls {
namespace {

// Leaves profile, level, pixel format, bit depth and transfer at their defaults, so tests set
// those that decide between copying and encoding.
media::Stream Video(std::string codec, int w, int h, double fps) {
  media::Stream s;
  s.index = 0;
  s.kind = "video";
  s.codec = std::move(codec);
  s.width = w;
  s.height = h;
  s.frame_rate = fps;
  return s;
}

// Its 128,000 bits per second are what the expected bandwidths add to a rung's video rate.
media::Stream AACStereo(int index) {
  media::Stream s;
  s.index = index;
  s.kind = "audio";
  s.codec = "aac";
  s.profile = "LC";
  s.channels = 2;
  s.bit_rate = 128000;
  s.language = "eng";
  s.is_default = true;
  return s;
}

// A 10-bit 4K HEVC source with Dolby Vision profile 8. The transfer decides the rest: PQ makes it
// 8.1, HLG 8.4 and anything else 8.2, which is not offered.
media::Stream DV4K(double fps, std::string transfer) {
  media::Stream v = Video("hevc", 3840, 2160, fps);
  v.profile = "Main 10";
  v.level = 153;
  v.bit_depth = 10;
  v.pix_fmt = "yuv420p10le";
  v.color_transfer = std::move(transfer);
  v.dolby_vision = true;
  v.dv_profile = 8;
  v.codec_tag = "hvc1";
  return v;
}

// The stated bit rate agrees with size and duration: 500,000,000 * 8 / 100 = 40,000,000. A copied
// original therefore advertises 44,000,000.
media::Info File(media::Stream video, std::vector<media::Stream> more = {AACStereo(1)}) {
  media::Info info;
  info.container = "mkv";
  info.duration_s = 100;
  info.size_bytes = 500'000'000;
  info.bit_rate = 40'000'000;
  info.streams.push_back(std::move(video));
  for (auto& s : more) info.streams.push_back(std::move(s));
  return info;
}

// Encodes are capped at 1080 lines, HDR is kept where the capabilities allow it, and the ladder is
// H.264.
Options Defaults() {
  Options o;
  o.renditions = DefaultRenditions();
  o.max_encode_height = 1080;
  o.preserve_hdr = true;
  o.video_codec = "h264";
  o.audio = AudioBitrates{640, 448, 192, 128, "eac3"};
  return o;
}

std::vector<std::string> IDs(const Manifest& m) {
  std::vector<std::string> out;
  for (const auto& v : m.variants) out.push_back(v.id);
  return out;
}

// Without a comma, find gives npos and substr returns the whole string, so this also works for a
// file with no audio.
std::string VideoCodec(const Variant& v) { return v.codecs.substr(0, v.codecs.find(',')); }

// One expected row of a ladder. A kbps of 0 also states that the video is copied.
struct Expect {
  std::string id;
  std::string video_codec;
  int64_t width;
  int64_t height;
  int64_t kbps;  // 0 for a copy
  std::string range;
};

void CheckVariants(const Manifest& m, const std::vector<Expect>& want) {
  // The sizes must match before the loop indexes m.variants by the positions in want. A mismatch
  // prints the ids that were planned.
  ASSERT_EQ(IDs(m).size(), want.size()) << ::testing::PrintToString(IDs(m));
  for (size_t i = 0; i < want.size(); ++i) {
    const Variant& v = m.variants[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(v.id, want[i].id);
    EXPECT_EQ(VideoCodec(v), want[i].video_codec);
    EXPECT_EQ(v.width, want[i].width);
    EXPECT_EQ(v.height, want[i].height);
    EXPECT_EQ(v.video.bitrate_kbps, want[i].kbps);
    EXPECT_EQ(v.video.copy, want[i].kbps == 0);
    EXPECT_EQ(v.video_range, want[i].range);
  }
}

// The full path for an HDR source: the copied original, the 10-bit HEVC rungs, the SDR fallbacks,
// the Dolby Vision copy and the HEVC twins of the fallbacks. There is no "original-avc", because
// "1080p-sdr" is already H.264 at the capped height. The twins run at three quarters of the rate,
// as in 1500 to 1125.
TEST(PlanTest, DolbyVision4KLadder) {
  Manifest m = Plan({"hevc10", "dolbyvision"}, File(DV4K(23.976, "smpte2084")), Defaults());
  CheckVariants(m, {
                       {"original", "hvc1.2.4.L153.B0", 3840, 2160, 0, "PQ"},
                       {"1080p", "hvc1.2.4.L123.B0", 1920, 1080, 8000, "PQ"},
                       {"720p", "hvc1.2.4.L120.B0", 1280, 720, 4000, "PQ"},
                       {"480p", "hvc1.2.4.L93.B0", 852, 480, 1500, "PQ"},
                       {"360p", "hvc1.2.4.L93.B0", 640, 360, 800, "PQ"},
                       {"1080p-sdr", "avc1.640028", 1920, 1080, 8000, "SDR"},
                       {"720p-sdr", "avc1.640028", 1280, 720, 4000, "SDR"},
                       {"480p-sdr", "avc1.640028", 852, 480, 1500, "SDR"},
                       {"360p-sdr", "avc1.640028", 640, 360, 800, "SDR"},
                       {"original-dv", "hvc1.2.4.L153.B0", 3840, 2160, 0, "PQ"},
                       {"1080p-sdr-hevc", "hvc1.1.6.L123.B0", 1920, 1080, 6000, "SDR"},
                       {"720p-sdr-hevc", "hvc1.1.6.L120.B0", 1280, 720, 3000, "SDR"},
                       {"480p-sdr-hevc", "hvc1.1.6.L93.B0", 852, 480, 1125, "SDR"},
                       {"360p-sdr-hevc", "hvc1.1.6.L93.B0", 640, 360, 600, "SDR"},
                   });
  const Variant& original = m.variants[0];
  EXPECT_EQ(original.label, "4K");
  EXPECT_EQ(original.bandwidth, 44'000'000);
  // 8000 kbps of video plus 128 kbps of audio, times 1000.
  EXPECT_EQ(m.variants[1].bandwidth, 8'128'000);
  EXPECT_EQ(m.variants[1].codecs, "hvc1.2.4.L123.B0,mp4a.40.2");
  EXPECT_EQ(m.variants[5].label, "1080p SDR");
  EXPECT_TRUE(m.variants[1].video.ten_bit);
  const Variant& dv = m.variants[9];
  EXPECT_EQ(dv.dolby_vision, "8.1");
  // 3840 * 2160 * 23.976 is about 198,900,000 pixels per second, under the 199,065,600 of level 6.
  EXPECT_EQ(dv.supplemental_codecs, "dvh1.08.06/db1p");
  EXPECT_TRUE(dv.video.dolby_vision);
  // The full and lite lists hold the same copied track, so one group serves the whole ladder.
  ASSERT_EQ(m.audio.size(), 1u);
  EXPECT_EQ(m.audio[0].id, "a1-copy");
  ASSERT_TRUE(m.variants[10].video.reason);
  // The twin is made from an H.264 variant, so its reason must be relabelled with the new codec.
  EXPECT_EQ(m.variants[10].video.reason->to, "HEVC");
  EXPECT_EQ(m.variants[1].video.reason->to, "10-bit HEVC");
  EXPECT_EQ(m.variants[1].video.reason->code, "lower_quality");
  EXPECT_EQ(m.variants[1].video.reason->detail, "4K");
}

TEST(PlanTest, DolbyVisionSignalling) {
  struct Case {
    std::string name;
    double fps;
    std::string transfer;
    std::string profile;  // empty: no original-dv
    std::string supplemental;
    std::string range;
  };
  // At 25 frames per second 4K needs 207,360,000 pixels per second, which is over level 6 and fits
  // level 7. A rate of 0 is taken as 30 and lands exactly on the limit of level 7.
  std::vector<Case> cases = {
      {"pq 23.976", 23.976, "smpte2084", "8.1", "dvh1.08.06/db1p", "PQ"},
      {"pq 25 fps needs level 7", 25, "smpte2084", "8.1", "dvh1.08.07/db1p", "PQ"},
      {"no frame rate counts as 30", 0, "smpte2084", "8.1", "dvh1.08.07/db1p", "PQ"},
      {"hlg", 23.976, "arib-std-b67", "8.4", "dvh1.08.06/db4h", "HLG"},
      {"sdr transfer has no brand", 23.976, "bt709", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = Plan({"hevc10", "dolbyvision"}, File(DV4K(c.fps, c.transfer)), Defaults());
    auto dv = m.Variant("original-dv");
    if (c.profile.empty()) {
      EXPECT_FALSE(dv);
      continue;
    }
    ASSERT_TRUE(dv);
    EXPECT_EQ(dv->dolby_vision, c.profile);
    EXPECT_EQ(dv->supplemental_codecs, c.supplemental);
    EXPECT_EQ(dv->video_range, c.range);
  }
  // Without the capability the copy with Dolby Vision is never offered.
  EXPECT_FALSE(
      Plan({"hevc10"}, File(DV4K(23.976, "smpte2084")), Defaults()).Variant("original-dv"));
}

// A profile 5 picture cannot be passed through as plain HEVC, so the original is encoded and the
// untouched stream is offered beside it as the Dolby Vision copy. The empty transfer shows that PQ
// does not come from the stream here.
TEST(PlanTest, DolbyVisionProfile5IsEncodedAndCopied) {
  media::Stream v = DV4K(23.976, "");
  v.dv_profile = 5;
  Manifest m = Plan({"hevc10", "dolbyvision"}, File(v), Defaults());
  ASSERT_FALSE(m.variants.empty());
  EXPECT_FALSE(m.variants[0].video.copy);
  auto dv = m.Variant("original-dv");
  ASSERT_TRUE(dv);
  EXPECT_EQ(dv->codecs, "dvh1.05.06,mp4a.40.2");
  EXPECT_EQ(dv->supplemental_codecs, "");
  EXPECT_EQ(dv->video_range, "PQ");
  EXPECT_EQ(dv->dolby_vision, "5");
}

// An H.264 source is copied, and the ladder starts at 720 because a 1080p rung would repeat it.
// The copy gets no twins. AV1 rates are three fifths of the H.264 ones, as in 4000 to 2400, and no
// AV1 twin is made from an HEVC twin.
TEST(PlanTest, H264SourceWithHEVCAndAV1Twins) {
  media::Stream v = Video("h264", 1920, 1080, 23.976);
  v.profile = "High";
  v.level = 40;
  Manifest m = Plan({"hevc10", "av1"}, File(v), Defaults());
  CheckVariants(m, {
                       {"original", "avc1.640028", 1920, 1080, 0, "SDR"},
                       {"720p", "avc1.640028", 1280, 720, 4000, "SDR"},
                       {"480p", "avc1.640028", 852, 480, 1500, "SDR"},
                       {"360p", "avc1.640028", 640, 360, 800, "SDR"},
                       {"720p-hevc", "hvc1.1.6.L120.B0", 1280, 720, 3000, "SDR"},
                       {"480p-hevc", "hvc1.1.6.L93.B0", 852, 480, 1125, "SDR"},
                       {"360p-hevc", "hvc1.1.6.L93.B0", 640, 360, 600, "SDR"},
                       {"720p-av1", "av01.0.05M.08", 1280, 720, 2400, "SDR"},
                       {"480p-av1", "av01.0.04M.08", 852, 480, 900, "SDR"},
                       {"360p-av1", "av01.0.04M.08", 640, 360, 480, "SDR"},
                   });
  EXPECT_EQ(m.variants[7].video.reason->to, "AV1");
}

// The rungs are HEVC already, so no "-hevc" twins appear, and the "-avc" fallbacks get no twins
// either. "1080p-avc" is there although the source has 1080 lines, because fallbacks may be as
// tall as the source.
TEST(PlanTest, HEVCLadderWithAVCFallbacks) {
  media::Stream v = Video("h264", 1920, 1080, 24);
  Options o = Defaults();
  o.video_codec = "hevc";
  Manifest m = Plan({"hevc10", "av1"}, File(v), o);
  std::vector<std::string> want = {"original",  "720p",     "480p",     "360p",
                                   "1080p-avc", "720p-avc", "480p-avc", "360p-avc",
                                   "720p-av1",  "480p-av1", "360p-av1"};
  EXPECT_EQ(IDs(m), want);
  EXPECT_EQ(m.variants[1].video.codec, "hevc");
  EXPECT_FALSE(m.variants[1].video.ten_bit);
  EXPECT_EQ(m.variants[4].label, "1080p H.264");
  EXPECT_EQ(m.variants[4].video.codec, "h264");
  // Without an HEVC encoder the same settings give a plain H.264 ladder.
  EXPECT_EQ(IDs(Plan({}, File(v), o)),
            (std::vector<std::string>{"original", "720p", "480p", "360p"}));
}

TEST(PlanTest, EncodedStandInForACopiedOriginal) {
  auto hevc = [](int w, int h) {
    media::Stream v = Video("hevc", w, h, 24);
    v.profile = "Main 10";
    v.bit_depth = 10;
    v.pix_fmt = "yuv420p10le";
    return v;
  };
  Options hevc_ladder = Defaults();
  hevc_ladder.video_codec = "hevc";
  Options uncapped = Defaults();
  uncapped.max_encode_height = 0;
  struct Case {
    std::string name;
    media::Stream video;
    Capabilities caps;
    Options opts;
    int64_t width, height, kbps;  // 0: no stand-in
    std::string label;
  };
  // The 240-line source is below every rung and takes the last rate, 800. At 4K the cap brings the
  // target down to 1080, where the "1080p" rung is H.264 already; without the cap the target is
  // 2160, and the first rung that fits gives 8000.
  const Case cases[] = {
      {"240p HEVC, below every rung", hevc(320, 240), {}, Defaults(), 320, 240, 800, "240p"},
      {"360p HEVC: labelled as its original",
       hevc(640, 360),
       {},
       Defaults(),
       640,
       360,
       800,
       "480p"},
      {"1080p HEVC", hevc(1920, 1080), {"hevc10"}, Defaults(), 1920, 1080, 8000, "1080p"},
      {"1080p HEVC with its H.264 fallbacks",
       hevc(1920, 1080),
       {"hevc10"},
       hevc_ladder,
       0,
       0,
       0,
       ""},
      {"4K HEVC: the 1080p rung is H.264", hevc(3840, 2160), {}, Defaults(), 0, 0, 0, ""},
      {"4K HEVC without a height cap", hevc(3840, 2160), {}, uncapped, 3840, 2160, 8000, "4K"},
      {"H.264 copy", Video("h264", 1280, 720, 24), {}, Defaults(), 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = Plan(c.caps, File(c.video), c.opts);
    auto s = m.Variant("original-avc");
    if (c.kbps == 0) {
      EXPECT_FALSE(s);
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->video.codec, "h264");
    EXPECT_FALSE(s->video.copy);
    EXPECT_EQ(s->width, c.width);
    EXPECT_EQ(s->height, c.height);
    EXPECT_EQ(s->video.height, c.height);
    EXPECT_EQ(s->video.bitrate_kbps, c.kbps);
    EXPECT_EQ(s->label, c.label);
    // The player shows it in the original's place, under the same label.
    EXPECT_EQ(s->label, m.Variant("original")->label);
    EXPECT_EQ(s->video_range, "SDR");
    EXPECT_EQ(s->audio_group, m.variants[0].audio_group);
    ASSERT_TRUE(s->video.reason);
    EXPECT_EQ(s->video.reason->to, "H.264");
    // It gets no codec twins of its own.
    EXPECT_FALSE(m.Variant("original-avc-hevc"));
    EXPECT_FALSE(m.Variant("original-avc-av1"));
  }
}

// A 12-bit source has to be encoded, and the cap makes that 1080 lines: 1080 * 3840 / 2160 = 1920
// wide. Size and codec string follow the encode, while the label still says 4K.
TEST(PlanTest, DownscaledOriginalAdvertisesItsEncodedSize) {
  media::Stream v = Video("hevc", 3840, 2160, 24);
  v.bit_depth = 12;
  v.pix_fmt = "yuv420p12le";
  v.color_transfer = "smpte2084";
  Manifest m = Plan({"hevc10"}, File(v), Defaults());
  const Variant& o = m.variants[0];
  EXPECT_EQ(o.label, "4K");
  EXPECT_EQ(o.width, 1920);
  EXPECT_EQ(o.height, 1080);
  EXPECT_EQ(o.video_range, "PQ");
  EXPECT_EQ(o.video.codec, "hevc");
  EXPECT_TRUE(o.video.ten_bit);
  EXPECT_EQ(o.video.height, 1080);
  EXPECT_EQ(o.video.bitrate_kbps, 8000);
  EXPECT_EQ(VideoCodec(o), "hvc1.2.4.L123.B0");
  ASSERT_TRUE(o.video.reason);
  EXPECT_EQ(o.video.reason->code, "bit_depth");
  EXPECT_EQ(o.video.reason->height, 1080);

  // With HDR turned off the same source falls back to 8-bit H.264 and its range becomes SDR, even
  // though HEVC is available.
  Options no_hdr = Defaults();
  no_hdr.preserve_hdr = false;
  Manifest sdr = Plan({"hevc10"}, File(v), no_hdr);
  EXPECT_EQ(sdr.variants[0].video.codec, "h264");
  EXPECT_EQ(sdr.variants[0].video_range, "SDR");
  EXPECT_EQ(VideoCodec(sdr.variants[0]), "avc1.640028");

  // Without a height cap the H.264 encode of a 4K picture needs a level above 4.0.
  no_hdr.max_encode_height = 0;
  Manifest full = Plan({}, File(v), no_hdr);
  EXPECT_EQ(full.variants[0].height, 2160);
  EXPECT_EQ(VideoCodec(full.variants[0]), "avc1.640033");
}

// Without tone mapping no SDR picture can be made from the HDR source, so the "-sdr" rungs and
// their twins must be absent.
TEST(PlanTest, KeepHDRWithoutToneMappingHasNoSDRFallbacks) {
  Options o = Defaults();
  o.skip_tone_map = true;
  Manifest m = Plan({"hevc10"}, File(DV4K(24, "smpte2084")), o);
  for (const auto& v : m.variants) EXPECT_EQ(v.id.find("-sdr"), std::string::npos) << v.id;
}

// This AV1 source does not pass through but can be copied, so the original is an H.264 encode with
// a copy beside it. The AC-3 track leads to a second "original" in the compat audio group, and
// that one needs a copy as well.
TEST(PlanTest, CopyableAV1GetsOriginalCopyPerAudioTwin) {
  media::Stream v = Video("av1", 1920, 1080, 24);
  v.profile = "Main";
  v.pix_fmt = "yuv420p10le";
  v.color_transfer = "smpte2084";
  media::Stream ac3;
  ac3.index = 1;
  ac3.kind = "audio";
  ac3.codec = "ac3";
  ac3.channels = 6;
  ac3.bit_rate = 640000;
  Manifest m = Plan({}, File(v, {ac3}), Defaults());
  std::vector<std::string> ids = IDs(m);
  // original and its compat twin each get a copy.
  ASSERT_GE(ids.size(), 2u);
  // With no capabilities given, no Dolby Vision or codec twins follow, so the two copies are the
  // last variants.
  EXPECT_EQ(ids[ids.size() - 1], "original-copy");
  EXPECT_EQ(ids[ids.size() - 2], "original-copy");
  const Variant& copy = m.variants[ids.size() - 2];
  EXPECT_TRUE(copy.video.copy);
  EXPECT_EQ(copy.video.codec, "av1");
  EXPECT_EQ(copy.video_range, "PQ");
  EXPECT_EQ(copy.width, 1920);
  EXPECT_EQ(m.variants.back().audio_group, "audio-compat");
  EXPECT_EQ(m.variants[0].video_range, "SDR");  // the encode is tone mapped
}

// The audio stream alone is not enough: Plan returns before it looks at audio, and the manifest
// equals a default one.
TEST(PlanTest, NoVideoGivesEmptyManifest) {
  media::Info info;
  info.streams.push_back(AACStereo(0));
  EXPECT_EQ(Plan({"hevc10"}, info, Defaults()), Manifest{});
}

// With no renditions there is no rate to look up, so the fixed 8000 applies. The file has no audio
// either, which leaves the bandwidth at 8000 * 1000, the group empty and the codecs without a
// second entry.
TEST(PlanTest, EmptyRungListEncodesOriginalAt8000) {
  media::Stream v = Video("mpeg2video", 720, 576, 25);
  Options o = Defaults();
  o.renditions.clear();
  Manifest m = Plan({}, File(v, {}), o);
  ASSERT_EQ(IDs(m), std::vector<std::string>{"original"});
  EXPECT_EQ(m.variants[0].video.bitrate_kbps, 8000);
  EXPECT_EQ(m.variants[0].bandwidth, 8'000'000);
  EXPECT_EQ(m.variants[0].audio_group, "");
  EXPECT_EQ(m.variants[0].codecs, "avc1.640028");
}

// One suffix is removed, from the end: "x-hevc-av1" keeps its "-hevc". An id that is nothing but a
// suffix becomes empty.
TEST(QualityTest, QualityID) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"1080p-av1", "1080p"},
      {"1080p-hevc", "1080p"},
      {"1080p", "1080p"},
      {"1080p-sdr-hevc", "1080p-sdr"},
      {"1080p-avc", "1080p-avc"},
      {"-av1", ""},
      {"-hevc", ""},
      {"x-hevc-av1", "x-hevc"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(QualityID(id), want) << id;
}

// A base quality brings its twins along, while a twin's own id selects just that twin.
TEST(QualityTest, OnlyAndOneRange) {
  media::Stream v = Video("h264", 1920, 1080, 24);
  Manifest m = Plan({"hevc10", "av1"}, File(v), Defaults());
  auto only = m.Only("720p");
  ASSERT_TRUE(only);
  EXPECT_EQ(IDs(*only), (std::vector<std::string>{"720p", "720p-hevc", "720p-av1"}));
  EXPECT_EQ(only->audio.size(), 1u);
  EXPECT_EQ(IDs(*m.Only("720p-hevc")), std::vector<std::string>{"720p-hevc"});
  EXPECT_FALSE(m.Only("900p"));
  EXPECT_EQ(m.OneRange(), m);  // all SDR

  Manifest hdr = Plan({"hevc10", "dolbyvision"}, File(DV4K(23.976, "smpte2084")), Defaults());
  Manifest one = hdr.OneRange();
  // Both 360-line SDR variants tie on height, so bandwidth decides: 600 + 128 kbps for the HEVC
  // twin against 800 + 128 for "360p-sdr". The variants that stay name the same audio group, so
  // the audio list is unchanged.
  EXPECT_EQ(IDs(one), (std::vector<std::string>{"original", "1080p", "720p", "480p", "360p",
                                                "original-dv", "360p-sdr-hevc"}));
  EXPECT_EQ(one.audio, hdr.audio);
}

// Ids are compared exactly, including case. The lite group is empty because it would have matched
// the full one and was not added.
TEST(QualityTest, Selectors) {
  Manifest m = Plan({}, File(Video("h264", 1280, 720, 25)), Defaults());
  EXPECT_EQ(m.Variant("480p")->width, 852);
  EXPECT_FALSE(m.Variant("480P"));
  EXPECT_EQ(m.Track("a1-copy")->codecs, "mp4a.40.2");
  EXPECT_FALSE(m.Track("a1"));
  EXPECT_EQ(m.Group("audio-full").size(), 1u);
  EXPECT_TRUE(m.Group("audio-lite").empty());
  EXPECT_FALSE(m.Subtitle("s2"));
}

// Runs the plan on probed data instead of hand-built records, and skips itself where the tools are
// missing.
TEST(PlanMediaTest, Real720pClip) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  testing::TempDir dir;
  std::string mkv = dir / "clip.mkv";
  std::string mp4 = dir / "clip.mp4";
  ASSERT_EQ(testing::FFmpeg(
                {"-f",       "lavfi",   "-i",        "testsrc2=size=1280x720:rate=25:duration=2",
                 "-f",       "lavfi",   "-i",        "sine=frequency=440:duration=2",
                 "-c:v",     "libx264", "-preset",   "ultrafast",
                 "-pix_fmt", "yuv420p", "-c:a",      "aac",
                 "-ac",      "2",       "-shortest", mkv}),
            "");
  // Changes the container without encoding again, so the probe reads an MP4 with the same streams.
  ASSERT_EQ(testing::FFmpeg({"-i", mkv, "-c", "copy", mp4}), "");
  auto info = testing::Probe(mp4);
  ASSERT_TRUE(info) << info.error().Message();
  Manifest m = Plan({}, *info, Defaults());
  // The source has 720 lines, so neither the 1080 nor the 720 rung is planned.
  ASSERT_EQ(IDs(m), (std::vector<std::string>{"original", "480p", "360p"}));
  EXPECT_TRUE(m.variants[0].video.copy);
  EXPECT_EQ(m.variants[0].label, "720p");
  EXPECT_EQ(m.variants[1].width, 852);
  EXPECT_EQ(m.variants[1].height, 480);
  EXPECT_EQ(m.variants[1].video.bitrate_kbps, 1500);
  EXPECT_EQ(m.variants[2].width, 640);
  EXPECT_EQ(m.variants[2].height, 360);
  EXPECT_EQ(m.variants[2].video.bitrate_kbps, 800);
  EXPECT_EQ(m.variants[1].video.codec, "h264");
  EXPECT_TRUE(m.variants[1].codecs.starts_with("avc1.640028,mp4a.40."));

  nlohmann::json j = m;
  const auto& original = j["variants"][0];
  // A copy has no height, bit rate or bit depth to state, so two keys are all that is written. The
  // comparison is exact and would fail on an extra key.
  EXPECT_EQ(original["video"], (nlohmann::json{{"copy", true}, {"codec", "h264"}}));
  EXPECT_FALSE(original.contains("supplemental_codecs"));
  EXPECT_FALSE(original.contains("dolby_vision"));
  EXPECT_EQ(original["frame_rate"], 25);
  EXPECT_EQ(j["variants"][1]["video"],
            (nlohmann::json{
                {"copy", false}, {"codec", "h264"}, {"height", 480}, {"bitrate_kbps", 1500}}));
  const auto& track = j["audio"][0];
  EXPECT_FALSE(track.contains("original"));
  EXPECT_FALSE(track["encode"].contains("bitrate_kbps"));
  EXPECT_EQ(j["subtitles"], nlohmann::json::array());
  EXPECT_EQ(j.get<Manifest>(), [&] {
    // Reasons are not part of the JSON.
    Manifest copy = m;
    for (auto& v : copy.variants) v.video.reason.reset();
    for (auto& t : copy.audio) t.encode.reason.reset();
    return copy;
  }());
}

}  // namespace
}  // namespace kavrin::hls
