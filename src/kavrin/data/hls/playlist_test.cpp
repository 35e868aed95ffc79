/*
 * Checks the playlist writers mainly against complete expected texts, so a change in attribute
 * order, number format or line breaks fails a test. Seg and Index stand in for the caller's URI
 * callbacks and add a query string, which shows that callback results reach the output unchanged.
 * Audio and Video build filled-in tracks and variants that the master playlist tests then adjust
 * field by field. The segment name tests cover accepted and refused spellings and the round trip
 * with SegmentName.
 */
#include "kavrin/data/hls/playlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrin::hls {
namespace {

std::string Seg(int64_t i) { return SegmentName(i) + "?t=abc"; }
std::string Index(std::string_view id) { return std::string(id) + "/index.m3u8?t=abc"; }

TEST(MediaPlaylistTest, Golden) {
  // The longest segment lasts 3.003 s: the target duration rounds up to 4.
  std::string got = MediaPlaylist({0, 3.003, 6.0, 9.98}, "init.mp4?t=abc", Seg, 10);
  // The segment from 6.0 to 9.98 lasts 3.980 s, which gives the target of 4. The last one spans
  // only 0.02 s, yet 0.100 is expected: the writer prints what SegmentDuration returns, not the
  // plain difference.
  EXPECT_EQ(got,
            "#EXTM3U\n"
            "#EXT-X-VERSION:7\n"
            "#EXT-X-TARGETDURATION:4\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n"
            "#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MAP:URI=\"init.mp4?t=abc\"\n"
            "#EXTINF:3.003,\nseg0.m4s?t=abc\n"
            "#EXTINF:2.997,\nseg1.m4s?t=abc\n"
            "#EXTINF:3.980,\nseg2.m4s?t=abc\n"
            "#EXTINF:0.100,\nseg3.m4s?t=abc\n"
            "#EXT-X-ENDLIST\n");
}

TEST(MediaPlaylistTest, WholeSecondsAndRounding) {
  // The durations are 2, 2 and about 1.0005 s. A longest segment of exactly 2 must give a target
  // of 2, not 3.
  std::string got = MediaPlaylist({0, 2, 4}, "init.mp4", SegmentName, 5.0005);
  EXPECT_NE(got.find("#EXT-X-TARGETDURATION:2\n"), std::string::npos) << got;
  EXPECT_NE(got.find("#EXTINF:2.000,\nseg0.m4s\n#EXTINF:2.000,\nseg1.m4s\n"), std::string::npos)
      << got;
  // 1.0005 is stored a little below its decimal value and is rounded as stored.
  EXPECT_NE(got.find("#EXTINF:1.000,\nseg2.m4s\n#EXT-X-ENDLIST\n"), std::string::npos) << got;
  // The init URI is written as it is, not cleaned of quotes.
  EXPECT_NE(MediaPlaylist({0}, "a\"b", SegmentName, 1).find("#EXT-X-MAP:URI=\"a\"b\"\n"),
            std::string::npos);
}

TEST(SubtitlePlaylistTest, Golden) {
  // The target rounds 5423.5 up to 5424 while EXTINF keeps the fraction.
  EXPECT_EQ(SubtitlePlaylist("full.vtt?t=abc", 5423.5),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:5424\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:5423.500,\nfull.vtt?t=abc\n#EXT-X-ENDLIST\n");
  // A duration below 1 s (or unknown) is written as 1 s.
  EXPECT_EQ(SubtitlePlaylist("full.vtt", 0),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:1.000,\nfull.vtt\n#EXT-X-ENDLIST\n");
}

TEST(QuoteTest, CleansQuotesAndBreaks) {
  EXPECT_EQ(Quote("English"), "\"English\"");
  // The inner quotes vanish without a replacement, and "\r\n" leaves two blanks because each
  // character is replaced separately.
  EXPECT_EQ(Quote("Director's \"cut\"\r\nline"), "\"Director's cut  line\"");
  EXPECT_EQ(Quote(""), "\"\"");
  // Commas and backslashes pass through unchanged; the surrounding quotes keep the comma from
  // ending the attribute.
  EXPECT_EQ(Quote("a,b\\c"), "\"a,b\\c\"");
}

// Language and purpose are fixed to common values; tests that need others overwrite them on the
// result.
AudioTrack Audio(std::string id, std::string group, std::string name, bool def, int64_t channels) {
  AudioTrack a;
  a.id = std::move(id);
  a.group = std::move(group);
  a.name = std::move(name);
  a.language = "en";
  a.is_default = def;
  a.channels = channels;
  a.purpose = media::kPurposeMain;
  return a;
}

// Fills the optional attributes except supplemental_codecs, so a test has to set that one to see
// it written.
Variant Video(std::string id, std::string group) {
  Variant v;
  v.id = std::move(id);
  v.width = 1920;
  v.height = 1080;
  v.bandwidth = 8'000'000;
  v.frame_rate = 23.976;
  v.codecs = "avc1.640028,mp4a.40.2";
  v.video_range = "SDR";
  v.audio_group = std::move(group);
  return v;
}

// Choosing "a1-lite" makes both tracks named "English" default, one in each group. "Descriptive"
// has its own flag set but is written DEFAULT=NO, because a chosen name overrides the flags.
TEST(MasterPlaylistTest, TwoGroupsChosenAudioIsDefaultByName) {
  std::vector<AudioTrack> audio = {
      Audio("a1", "audio-full", "English", true, 6),
      Audio("a2", "audio-full", "Comment\"ary\nTrack", false, 2),
      Audio("a1-lite", "audio-lite", "English", false, 2),
      Audio("a3", "audio-lite", "Descriptive", true, 0),
  };
  // An empty language must drop the LANGUAGE attribute of "a1-lite", and the purpose set next must
  // add CHARACTERISTICS to "a3". That track also has zero channels, so its line carries no
  // CHANNELS.
  audio[2].language = "";
  audio[3].purpose = media::kPurposeDescription;
  SubtitleTrack sub;
  sub.id = "s4";
  sub.name = "English \"SDH\"";
  sub.language = "en";
  sub.sdh = true;
  SubtitleTrack forced;
  forced.id = "s5";
  forced.name = "Forced";
  forced.forced = true;
  // Both variants have the same id and differ in audio group, so two entries with the same URI are
  // expected.
  Variant v1 = Video("1080p", "audio-full");
  Variant v2 = Video("1080p", "audio-lite");
  v2.bandwidth = 7'000'000;
  v2.supplemental_codecs = "dvh1.08.06/db1p";
  v2.video_range = "PQ";

  std::string got = MasterPlaylist({v1, v2}, audio, {sub, forced}, "a1-lite", "s4", Index);
  EXPECT_EQ(
      got,
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio-full\",NAME=\"English\",LANGUAGE=\"en\","
      "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"6\",URI=\"a1/index.m3u8?t=abc\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio-full\",NAME=\"Commentary Track\",LANGUAGE=\"en\","
      "DEFAULT=NO,AUTOSELECT=YES,CHANNELS=\"2\",URI=\"a2/index.m3u8?t=abc\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio-lite\",NAME=\"English\","
      "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\",URI=\"a1-lite/index.m3u8?t=abc\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio-lite\",NAME=\"Descriptive\",LANGUAGE=\"en\","
      "DEFAULT=NO,AUTOSELECT=YES,CHARACTERISTICS=\"public.accessibility.describes-video\","
      "URI=\"a3/index.m3u8?t=abc\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English SDH\",LANGUAGE=\"en\","
      "DEFAULT=YES,AUTOSELECT=YES,FORCED=NO,CHARACTERISTICS=\"public.accessibility."
      "transcribes-spoken-dialog,public.accessibility.describes-music-and-sound\","
      "URI=\"s4/index.m3u8?t=abc\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Forced\",DEFAULT=NO,AUTOSELECT=YES,"
      "FORCED=YES,URI=\"s5/index.m3u8?t=abc\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=8000000,AVERAGE-BANDWIDTH=8000000,RESOLUTION=1920x1080,"
      "FRAME-RATE=23.976,CODECS=\"avc1.640028,mp4a.40.2\",VIDEO-RANGE=SDR,AUDIO=\"audio-full\","
      "SUBTITLES=\"subs\"\n1080p/index.m3u8?t=abc\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=7000000,AVERAGE-BANDWIDTH=7000000,RESOLUTION=1920x1080,"
      "FRAME-RATE=23.976,CODECS=\"avc1.640028,mp4a.40.2\",SUPPLEMENTAL-CODECS=\"dvh1.08.06/db1p\","
      "VIDEO-RANGE=PQ,AUDIO=\"audio-lite\",SUBTITLES=\"subs\"\n1080p/index.m3u8?t=abc\n");
}

TEST(MasterPlaylistTest, DefaultFlags) {
  std::vector<AudioTrack> audio = {
      Audio("a1", "audio-full", "English", false, 2),
      Audio("a2", "audio-full", "French", true, 2),
      Audio("a1-lite", "audio-lite", "English", true, 2),
  };
  // Returns the written DEFAULT values in track order. With no variants and no subtitles passed,
  // only audio lines contribute. Audio is captured by reference, so later edits to the tracks show
  // up in the next call.
  auto defaults = [&](std::string_view chosen) {
    std::string text = MasterPlaylist({}, audio, {}, chosen, "", Index);
    std::vector<bool> out;
    // The step of one moves past the current match; without it, find would return the same
    // position forever.
    for (size_t at = 0; (at = text.find("DEFAULT=", at)) != std::string::npos; ++at) {
      // "DEFAULT=" has 8 characters, so the value starts at offset 8.
      out.push_back(text.compare(at + 8, 3, "YES") == 0);
    }
    return out;
  };
  // No chosen id, an unknown one, or one whose track has no name: each track's own flag.
  EXPECT_EQ(defaults(""), (std::vector<bool>{false, true, true}));
  EXPECT_EQ(defaults("zz"), (std::vector<bool>{false, true, true}));
  // The chosen track's name is default in every group.
  EXPECT_EQ(defaults("a1-lite"), (std::vector<bool>{true, false, true}));
  // Only "French" matches, so "a1-lite" loses the default that its own flag would give it.
  EXPECT_EQ(defaults("a2"), (std::vector<bool>{false, true, false}));
  // The id "a2" is still found, but without a name to match on, the result falls back to the
  // flags.
  audio[1].name = "";
  EXPECT_EQ(defaults("a2"), (std::vector<bool>{false, true, true}));
}

TEST(MasterPlaylistTest, NothingToPointTo) {
  // Only id and bandwidth are set, so the expected text shows which attributes are always written
  // and that the others disappear when their fields are left at their defaults.
  Variant v;
  v.id = "original";
  v.bandwidth = 20'000'000;
  std::string got = MasterPlaylist({v}, {}, {}, "", "", Index);
  EXPECT_EQ(got,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=20000000,AVERAGE-BANDWIDTH=20000000\n"
            "original/index.m3u8?t=abc\n");
  EXPECT_EQ(got.find("AUDIO="), std::string::npos);
  EXPECT_EQ(got.find("SUBTITLES="), std::string::npos);
}

TEST(ParseSegmentNameTest, Names) {
  struct Case {
    std::string name;
    std::optional<int64_t> want;
  };
  // Accepted names may have blanks or one sign before the digits, leading zeros, and any text
  // after ".m4s". Refused ones include a second sign, a blank after the digits, a different case
  // and a negative index. The two 19-digit numbers lie on either side of the int64_t limit: the
  // first is its maximum, the second is one more and overflows.
  std::vector<Case> cases = {
      {"seg0.m4s", 0},
      {"seg12.m4s?x=1", 12},
      {"seg7.m4sxyz", 7},
      {"seg 3.m4s", 3},
      {"seg+4.m4s", 4},
      {"seg-0.m4s", 0},
      {"seg007.m4s", 7},
      {"seg9223372036854775807.m4s", INT64_MAX},
      {"seg-1.m4s", std::nullopt},
      {"seg.m4s", std::nullopt},
      {"seg3.m4", std::nullopt},
      {"seg3.mp4", std::nullopt},
      {"init.mp4", std::nullopt},
      {"", std::nullopt},
      {"seg", std::nullopt},
      {"Seg1.m4s", std::nullopt},
      {"xseg1.m4s", std::nullopt},
      {"seg1 .m4s", std::nullopt},
      {"seg+-1.m4s", std::nullopt},
      {"seg--1.m4s", std::nullopt},
      {"seg 1x.m4s", std::nullopt},
      {"seg9223372036854775808.m4s", std::nullopt},
      {"seg1", std::nullopt},
  };
  for (const Case& c : cases) {
    // The name is printed on failure, since the loop runs every case through the same line.
    EXPECT_EQ(ParseSegmentName(c.name), c.want) << c.name;
  }
}

TEST(SegmentNameTest, RoundTrips) {
  // The values include the step from one digit to two, 9 to 10, and longer indexes, as names are
  // not padded to a fixed width.
  for (int64_t i : {0, 1, 9, 10, 5399, 123456}) {
    EXPECT_EQ(ParseSegmentName(SegmentName(i)), i);
  }
}

}  // namespace
}  // namespace kavrin::hls
