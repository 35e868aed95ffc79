/*
 * Pins down how capability strings are parsed and described, how video codec strings are read, and
 * what the direct-play judge and the variant checks answer for given players and files. Most tests
 * walk a table of cases and print the input on failure, so a new rule usually needs only a new
 * row. The judge tests build their files in memory with FileOf, Pic and Sound. The last test
 * instead makes real files with ffmpeg and is skipped where the tools are absent.
 */
#include "kavrin/data/hls/player.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "kavrin/data/hls/test_media.h"

namespace kavrin::hls {
namespace {

// Besides the expected text, each row checks that the canonical form is a fixed point: parsing it
// again must give an equal player.
TEST(PlayerTest, ParseAndCanonicalForm) {
  struct Case {
    std::string in;
    std::string canonical;
    int64_t max_height;
  };
  // The rows cover trimming and case, the "aac" that is added unasked, the last of two limits
  // winning, and empty pieces being skipped. In the "max0" row no piece is a valid limit, so all
  // three stay tokens and the height is 0.
  std::vector<Case> cases = {
      {" HEVC, hdr10 ,max1080", "aac,hdr10,hevc,max1080", 1080},
      {"hevc", "aac,hevc", 0},
      {"max720,max1080", "aac,max1080", 1080},
      {"max1080,max720", "aac,max720", 720},
      {"max0,max,max1920x1080", "aac,max,max0,max1920x1080", 0},
      {"AAC,,  ,eac3", "aac,eac3", 0},
  };
  for (const Case& c : cases) {
    auto p = ParsePlayer(c.in);
    ASSERT_TRUE(p) << c.in;
    EXPECT_EQ(p->String(), c.canonical) << c.in;
    EXPECT_EQ(p->MaxHeight(), c.max_height) << c.in;
    auto again = ParsePlayer(p->String());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p) << c.in;
  }
  // Blank text gives no player at all, and the free helpers must take the null pointer that stands
  // for it.
  EXPECT_FALSE(ParsePlayer(""));
  EXPECT_FALSE(ParsePlayer(" \t "));
  EXPECT_EQ(String(nullptr), "");
  EXPECT_FALSE(Has(nullptr, "aac"));
  EXPECT_FALSE(Describe(nullptr));
  // Tokens are stored in lower case and Has compares them exactly, so callers must ask in lower
  // case.
  EXPECT_TRUE(ParsePlayer("HEVC")->Has("hevc"));
  EXPECT_FALSE(ParsePlayer("HEVC")->Has("HEVC"));
}

// Compares the whole JSON, so an extra key fails as well: "unknown" must be absent because every
// token fits a rule. The "h264", "aac" and "mp4" entries come from the assumed support, not from
// the input.
TEST(PlayerTest, DescribeWorkedExample) {
  auto p = ParsePlayer(
      "v2,hevc,hevc.main10,hevc.l5.1,hdr10,dv8.1,eac3,atmos,mkv,fmp4,ch8,fps60,sub.webvtt,"
      "max3840x2160");
  ASSERT_TRUE(p);
  nlohmann::json want = nlohmann::json::parse(R"({
    "version": 2,
    "raw": "aac,atmos,ch8,dv8.1,eac3,fmp4,fps60,hdr10,hevc,hevc.l5.1,hevc.main10,max3840x2160,mkv,sub.webvtt,v2",
    "video": [{"codec": "h264"}, {"codec": "hevc", "profiles": ["main10"], "max_level": "5.1"}],
    "containers": ["fmp4", "mkv", "mp4"],
    "hdr": ["hdr10"],
    "dolby_vision": ["8.1"],
    "audio": [{"codec": "aac"}, {"codec": "eac3", "atmos": true}],
    "max_channels": 8,
    "subtitles": ["webvtt"],
    "max_width": 3840,
    "max_height": 2160,
    "max_fps": 60.0
  })");
  EXPECT_EQ(nlohmann::json(p->Describe()), want);
}

// Looks at one key of the description per row, so a row stays valid when other keys gain content.
// Several inputs appear twice to check both sides of a rule, for example that "hevc.x.y" is listed
// as unknown and also adds no HEVC entry.
TEST(PlayerTest, DescribeTokens) {
  struct Case {
    std::string in;
    std::string key;
    nlohmann::json want;  // null: key left out
  };
  std::vector<Case> cases = {
      {"v2,v3", "version", 3},
      {"v1", "unknown", {"v1"}},
      {"vp9,vc1,vvc,vorbis", "version", 1},
      {"ts", "containers", {"mp4", "mpegts"}},
      {"atmos", "audio", {{{"codec", "aac"}}}},
      {"atmos", "unknown", nullptr},
      {"atmos,truehd", "audio", {{{"codec", "aac"}}, {{"codec", "truehd"}, {"atmos", true}}}},
      {"truehd.atmos", "audio", {{{"codec", "aac"}}, {{"codec", "truehd"}, {"atmos", true}}}},
      {"ac3.atmos", "unknown", {"ac3.atmos"}},
      {"dv8.,dvx,dv", "unknown", {"dv", "dv8.", "dvx"}},
      {"dv5", "dolby_vision", {"5"}},
      {"hevc.x.y", "video", {{{"codec", "h264"}}}},
      {"hevc.x.y", "unknown", {"hevc.x.y"}},
      {"h265.main10,hevc.10bit",
       "video",
       {{{"codec", "h264"}}, {{"codec", "hevc"}, {"profiles", {"main10"}}, {"max_bit_depth", 10}}}},
      {"avc4k", "video", {{{"codec", "h264"}, {"max_height", 2160}}}},
      {"avc4k", "max_height", nullptr},
      {"sub.", "unknown", {"sub."}},
      {"sub.pgs", "subtitles", {"pgs"}},
      {"ch5.1", "max_channels", 5},
      {"ch0,fps0", "unknown", {"ch0", "fps0"}},
      {"max1920x1080,max720", "max_height", 720},
      {"max1920x1080,max720", "max_width", 1920},
      {"max1920x1080", "max_height", 1080},
      {"max0", "unknown", {"max0"}},
  };
  for (const Case& c : cases) {
    nlohmann::json d = ParsePlayer(c.in)->Describe();
    // Absence is tested with contains, because operator[] on a non-const JSON object would insert
    // the missing key as null.
    if (c.want.is_null()) {
      EXPECT_FALSE(d.contains(c.key)) << c.in << " " << d.dump();
    } else {
      EXPECT_EQ(d[c.key], c.want) << c.in;
    }
  }
  // The box limits only the description, where max_height is 1080; the player's own limit is set
  // by a plain "max1080" alone.
  EXPECT_EQ(ParsePlayer("max1920x1080")->MaxHeight(), 0);
}

// The expected levels can be checked by hand: "avc1.640028" ends in hex 28, which is 40 and so
// level 4.0, and L153 in an HEVC string is 153 / 30 = 5.1. Rows with nullopt are strings cut
// short, profiles that are not accepted, audio codecs and empty text.
TEST(PictureTest, CodecStrings) {
  struct Case {
    std::string codecs;
    std::optional<Picture> want;
  };
  std::vector<Case> cases = {
      {"avc1.640028,mp4a.40.2", Picture{"h264", "high", 8, 4.0}},
      {"avc1.42E01E", Picture{"h264", "baseline", 8, 3.0}},
      {"avc3.6E0033", Picture{"h264", "high10", 10, 5.1}},
      {"avc1.58A01E", Picture{"h264", "main", 8, 3.0}},
      {"avc1.640", std::nullopt},
      {"avc1.F40028", std::nullopt},
      {"hvc1.2.4.L153.B0", Picture{"hevc", "main10", 10, 5.1}},
      {"hev1.1.6.L120.90", Picture{"hevc", "main", 8, 4.0}},
      {"hvc1.A1.6.H120.B0", Picture{"hevc", "main", 8, 4.0}},
      {"hvc1.3.4.L153.B0", std::nullopt},
      {"hvc1.2.4", std::nullopt},
      {"dvh1.05.06", Picture{"hevc", "main10", 10, 0}},
      {"dvh1.08.06", Picture{"hevc", "main10", 10, 0}},
      {"av01.0.08M.08", Picture{"av1", "main", 8, 4.0}},
      {"av01.1.13H.10", Picture{"av1", "high", 10, 5.1}},
      {"av01.3.08M.08", std::nullopt},
      {"vp09.02.41.10", Picture{"vp9", "p2", 10, 4.1}},
      {"vp09.04.41.10", std::nullopt},
      {"mp4a.40.2", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParsePicture(c.codecs);
    // Stops the test on a mismatch, so that the lines below never read an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.codecs;
    if (!got) continue;
    EXPECT_EQ(got->codec, c.want->codec) << c.codecs;
    EXPECT_EQ(got->profile, c.want->profile) << c.codecs;
    EXPECT_EQ(got->bit_depth, c.want->bit_depth) << c.codecs;
    // A level reached by arithmetic need not equal the decimal literal bit for bit, hence the
    // tolerance.
    EXPECT_NEAR(got->level, c.want->level, 1e-9) << c.codecs;
  }
}

// Builds a probed file with the picture as stream 0 and the sound tracks from 1 on. It sets index
// and kind itself, so values the caller put there are overwritten.
media::Info FileOf(std::string container, media::Stream video, std::vector<media::Stream> audio) {
  media::Info info;
  info.container = std::move(container);
  video.index = 0;
  video.kind = "video";
  info.streams.push_back(std::move(video));
  int i = 1;
  for (auto& a : audio) {
    a.index = i++;
    a.kind = "audio";
    info.streams.push_back(std::move(a));
  }
  return info;
}

// The width follows from a 16:9 shape, multiplying before the integer division: 1080 * 16 / 9 =
// 1920. The pixel format is kept in step with the depth, so a 10-bit stream must be asked for
// through the depth argument.
media::Stream Pic(std::string codec, int height, std::string profile = "", int depth = 8) {
  media::Stream s;
  s.codec = std::move(codec);
  s.height = height;
  s.width = height * 16 / 9;
  s.frame_rate = 24;
  s.profile = std::move(profile);
  s.bit_depth = depth;
  s.pix_fmt = depth == 10 ? "yuv420p10le" : "yuv420p";
  return s;
}

media::Stream Sound(std::string codec, int channels, std::string profile = "") {
  media::Stream s;
  s.codec = std::move(codec);
  s.channels = channels;
  s.profile = std::move(profile);
  return s;
}

// Streams are derived by copying, so the order of these lines matters: dv84 takes the Dolby Vision
// flag, level and size from dv5 and changes only the profile and transfer, and pq is hevc10 with
// another transfer.
TEST(JudgeTest, Reasons) {
  media::Stream hevc8 = Pic("hevc", 1080, "Main");
  hevc8.codec_tag = "hvc1";
  media::Stream hev1 = hevc8;
  hev1.codec_tag = "hev1";
  media::Stream hevc10 = Pic("hevc", 1080, "Main 10", 10);
  media::Stream dv5 = Pic("hevc", 2160, "Main 10", 10);
  dv5.dolby_vision = true;
  dv5.dv_profile = 5;
  dv5.level = 153;
  media::Stream dv84 = dv5;
  dv84.dv_profile = 8;
  dv84.color_transfer = "arib-std-b67";
  media::Stream pq = hevc10;
  pq.color_transfer = "smpte2084";
  media::Stream avc4k = Pic("h264", 2160, "High");
  avc4k.level = 51;
  media::Stream avc = Pic("h264", 1080, "High");
  media::Stream av1 = Pic("av1", 1080, "Main");
  media::Stream aac = Sound("aac", 2);

  struct Case {
    std::string name;
    std::string caps;  // "-" for no player
    media::Info file;
    std::string code;  // "" plays
    std::string detail = "";
  };
  // "legacy" rows have no "v2" token and "described" rows do; the two kinds are judged
  // differently, as the 10-bit and HDR rows show. Many neighbours differ by a single token, such
  // as "hevc" and "hevc,mkv" for the same MKV file, so a failure points at one rule. Too many
  // channels do not always block: eight-channel E-AC-3 is expected to play under "ch2", while
  // eight-channel TrueHD is refused under "ch6".
  std::vector<Case> cases = {
      {"no player mp4 h264 aac", "-", FileOf("mp4", avc, {aac}), ""},
      {"no player mkv", "-", FileOf("mkv", avc, {aac}), "needs_conversion"},
      {"legacy hevc mp4", "hevc", FileOf("mp4", hevc8, {aac}), ""},
      {"legacy hevc mkv", "hevc", FileOf("mkv", hevc8, {aac}), "container", "MP4 files"},
      {"legacy hevc mkv token", "hevc,mkv", FileOf("mkv", hevc8, {aac}), ""},
      {"legacy hev1 in mp4", "hevc", FileOf("mp4", hev1, {aac}), "unreadable_label"},
      {"legacy 2160 h264", "h264", FileOf("mp4", avc4k, {aac}), "beyond_device"},
      {"legacy 2160 h264 avc4k", "avc4k", FileOf("mp4", avc4k, {aac}), ""},
      {"legacy max720", "max720", FileOf("mp4", avc, {aac}), "too_sharp"},
      {"legacy pq hdr10plus only", "hevc,hdr10plus", FileOf("mp4", pq, {aac}), "hdr"},
      {"described pq hdr10plus", "v2,hevc,hevc.main10,hdr10plus", FileOf("mp4", pq, {aac}), ""},
      {"described 10-bit hevc", "v2,hevc", FileOf("mp4", hevc10, {aac}), "beyond_device"},
      {"described main10", "v2,hevc,hevc.main10", FileOf("mp4", hevc10, {aac}), ""},
      {"described 10bit", "v2,hevc,hevc.10bit", FileOf("mp4", hevc10, {aac}), ""},
      {"described main only", "v2,hevc,hevc.main", FileOf("mp4", hevc10, {aac}), "beyond_device"},
      {"dv5 unlisted", "v2,hevc,hevc.main10,hdr10", FileOf("mp4", dv5, {aac}), "dolby_vision", "5"},
      {"dv5 listed", "v2,hevc,hevc.main10,dv5", FileOf("mp4", dv5, {aac}), ""},
      {"dv8.4 listed by major", "v2,hevc,hevc.main10,dv8", FileOf("mp4", dv84, {aac}), ""},
      {"dv8.4 without hlg", "v2,hevc,hevc.main10", FileOf("mp4", dv84, {aac}), "hlg"},
      {"truehd 8 channels ch6", "v2,mkv,truehd,ch6", FileOf("mkv", avc, {Sound("truehd", 8)}),
       "not_playable"},
      {"eac3 8 channels ch2", "v2,mkv,eac3,ch2", FileOf("mkv", avc, {Sound("eac3", 8)}), ""},
      {"dts-hd for dtsx", "v2,mkv,dtsx", FileOf("mkv", avc, {Sound("dts", 6, "DTS-HD MA")}), ""},
      {"dts express", "v2,mkv,dts", FileOf("mkv", avc, {Sound("dts", 2, "DTS Express")}),
       "not_playable"},
      {"av1 mkv without fmp4", "v2,mkv,av1", FileOf("mkv", av1, {aac}), ""},
      {"webm opened by mkv", "v2,mkv,av1", FileOf("webm", av1, {aac}), ""},
      {"mkv for webm only", "v2,webm", FileOf("mkv", avc, {aac}), "container",
       "MP4 and WebM files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Player> p = c.caps == "-" ? std::nullopt : ParsePlayer(c.caps);
    const Player* pp = p ? &*p : nullptr;
    auto r = DirectReason(pp, c.file);
    EXPECT_EQ(r ? r->code : "", c.code);
    // The detail is compared only where a row names one; the other rows leave it open.
    if (!c.detail.empty() && r) {
      EXPECT_EQ(r->detail, c.detail);
    }
    // The three entry points must agree: a file is playable exactly when there is no reason and no
    // blocking sentence.
    EXPECT_EQ(DirectPlayable(pp, c.file), c.code.empty());
    EXPECT_EQ(DirectBlocker(pp, c.file).empty(), c.code.empty());
  }
  auto p = ParsePlayer("v2,mkv,dts");
  auto r = DirectReason(&*p, FileOf("mkv", avc, {Sound("dts", 2, "DTS Express")}));
  EXPECT_EQ(r->Sentence(), "The sound is DTS Express, which this device can't play as it is.");
}

// A reason for a converted picture needs two manifests, the full plan and the one filtered for the
// player. With "max720" the 1080p source falls out and "720p" comes first, which gives
// "too_sharp".
TEST(JudgeTest, PictureAndVideoReasons) {
  media::Stream avc = Pic("h264", 1080, "High");
  media::Info file = FileOf("mkv", avc, {Sound("aac", 2)});
  Options o;
  o.renditions = DefaultRenditions();
  o.audio = AudioBitrates{640, 448, 192, 128, "eac3"};
  Manifest full = Plan({}, file, o);
  auto p = ParsePlayer("v2,max720");
  Manifest offered = full.For(&*p);
  ASSERT_FALSE(offered.variants.empty());
  EXPECT_EQ(offered.variants[0].id, "720p");
  auto r = PictureReason(&*p, full, offered, file);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "too_sharp");
  EXPECT_EQ(r->height, 1080);
  EXPECT_EQ(r->to, "720p H.264");
  EXPECT_EQ(r->Sentence(), "The picture is 1080p, sharper than this device can show.");
  // No reason is given without a player, nor for one that did not send "v2", although the limit is
  // the same.
  EXPECT_FALSE(PictureReason(nullptr, full, offered, file));
  auto legacy = ParsePlayer("max720");
  EXPECT_FALSE(PictureReason(&*legacy, full, offered, file));

  media::Stream hev1 = Pic("hevc", 1080, "Main");
  hev1.codec_tag = "hev1";
  Encode copy{.copy = true, .codec = "hevc"};
  EXPECT_EQ(VideoReason(copy, hev1)->code, "retag");
  EXPECT_EQ(VideoReason(copy, hev1)->detail, "hev1");
  // The Encode still says "hevc" here, yet the name reported is H.264: it is taken from the source
  // stream.
  EXPECT_EQ(VideoReason(copy, avc)->code, "copy");
  EXPECT_EQ(VideoReason(copy, avc)->from, "H.264");
  // The second number of the profile depends on the transfer: profile 8 with none set reads as
  // 8.2, and profile 10 with "smpte2084" as 10.1. Profile 7 is shown without one, even with that
  // transfer still set.
  media::Stream dv = Pic("hevc", 2160, "Main 10", 10);
  dv.dolby_vision = true;
  dv.dv_profile = 8;
  Encode keep{.copy = true, .codec = "hevc", .dolby_vision = true};
  EXPECT_EQ(VideoReason(keep, dv)->from, "Dolby Vision profile 8.2");
  dv.dv_profile = 10;
  dv.color_transfer = "smpte2084";
  EXPECT_EQ(VideoReason(keep, dv)->from, "Dolby Vision profile 10.1");
  dv.dv_profile = 7;
  EXPECT_EQ(VideoReason(keep, dv)->from, "Dolby Vision profile 7");
  auto [vr, ar] = DirectReasons(file);
  EXPECT_EQ(vr->code, "direct");
  EXPECT_EQ(ar->from, "AAC");
}

// The variant is changed step by step, and each check depends on the fields left by the steps
// before it.
TEST(JudgeTest, VariantChecks) {
  auto p = ParsePlayer("v2,hevc,hevc.l5.1,fps30,max1920x1080");
  Variant v{.id = "x",
            .width = 3840,
            .height = 2160,
            .codecs = "hvc1.1.6.L153.B0",
            .frame_rate = 30.4,
            .video_range = "SDR"};
  v.video.copy = true;
  // A copied 3840x2160 picture passes although the box is 1920x1080, so the box does not bind
  // copies. 30.4 frames per second still counts as within "fps30", 30.6 does not, and L153 is
  // exactly the allowed level 5.1.
  EXPECT_TRUE(PlaysVariant(*p, v));
  v.frame_rate = 30.6;
  EXPECT_FALSE(PlaysVariant(*p, v));
  // Back to an allowed rate, so that only the level can fail below: 156 / 30 = 5.2, above 5.1.
  v.frame_rate = 24;
  v.codecs = "hvc1.1.6.L156.B0";
  EXPECT_FALSE(PlaysVariant(*p, v));
  // Encodes must fit the box, which may turn.
  Variant enc{
      .id = "1080p", .width = 1920, .height = 1080, .codecs = "avc1.640028", .video_range = "SDR"};
  enc.video.codec = "h264";
  EXPECT_TRUE(PlaysVariant(*p, enc));
  enc.width = 1080;
  enc.height = 1920;
  EXPECT_FALSE(PlaysVariant(*p, enc));  // H.264 above 1088 lines needs "avc4k"
  // Same size and same video.codec, but an HEVC codec string now passes: the H.264 height rule
  // goes by codecs, and 1080x1920 fits the box once turned. 2560x1440 below fits it neither way
  // round.
  enc.codecs = "hvc1.1.6.L123.B0";
  EXPECT_TRUE(PlaysVariant(*p, enc));
  enc.width = 2560;
  enc.height = 1440;
  EXPECT_FALSE(PlaysVariant(*p, enc));
  // Without a player only a basic level is assumed: AAC plays, AC-3 does not, and the group
  // "audio-none" passes even with an empty manifest.
  EXPECT_TRUE(PlaysAudio(nullptr, "mp4a.40.5"));
  EXPECT_FALSE(PlaysAudio(nullptr, "ac-3"));
  EXPECT_TRUE(PlaysGroup(nullptr, "audio-none", Manifest{}));
}

// Checks the judge against what probing really reports, not against hand-made streams.
TEST(JudgeMediaTest, RealFiles) {
  if (!testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  testing::TempDir dir;
  std::string mp4 = dir / "a.mp4";
  std::string mkv = dir / "a.mkv";
  ASSERT_EQ(testing::FFmpeg(
                {"-f",       "lavfi",   "-i",         "testsrc2=size=640x360:rate=25:duration=1",
                 "-f",       "lavfi",   "-i",         "sine=duration=1",
                 "-c:v",     "libx264", "-profile:v", "high",
                 "-pix_fmt", "yuv420p", "-preset",    "ultrafast",
                 "-c:a",     "aac",     "-ac",        "2",
                 mp4}),
            "");
  // Copies the streams unchanged into MKV, so the two files differ in container only and any
  // difference in the verdict comes from that.
  ASSERT_EQ(testing::FFmpeg({"-i", mp4, "-c", "copy", mkv}), "");
  auto in_mp4 = testing::Probe(mp4);
  auto in_mkv = testing::Probe(mkv);
  ASSERT_TRUE(in_mp4 && in_mkv);
  // "v2" alone still plays MP4, which is assumed for every player, and refuses MKV until the token
  // "mkv" is added.
  auto v2 = ParsePlayer("v2");
  auto v2mkv = ParsePlayer("v2,mkv");
  EXPECT_TRUE(DirectPlayable(nullptr, *in_mp4));
  EXPECT_TRUE(DirectPlayable(&*v2, *in_mp4)) << DirectBlocker(&*v2, *in_mp4);
  auto r = DirectReason(&*v2, *in_mkv);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "container");
  EXPECT_EQ(DirectBlocker(&*v2, *in_mkv),
            "The file is in MKV format, and this device can only play MP4 files as they are.");
  EXPECT_TRUE(DirectPlayable(&*v2mkv, *in_mkv)) << DirectBlocker(&*v2mkv, *in_mkv);
}

}  // namespace
}  // namespace kavrin::hls
