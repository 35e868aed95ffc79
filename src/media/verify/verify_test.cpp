/*
 * Exercises the checks on a finished media file at two depths. The pure helpers (tolerances,
 * decode windows, argument lists, log parsing, window grouping) are pinned with tables of literal
 * cases, and Check and OutputComplete are driven through Fake, whose functions answer from its
 * fields, so the order of the checks can be read from the error that wins and from the number of
 * decodes. The RealCheck tests make small films with ffmpeg, damage or cut copies at chosen
 * offsets and expect the matching verdict; they skip themselves when the programs are not found.
 * Files live in a TempDir local to the test, and error texts are mostly compared word for word, so
 * a changed message fails here as well.
 */
#include "media/verify/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/process.h"
#include "base/testing.h"
#include "media/encode/encode.h"
#include "media/ffexec/ffexec.h"
#include "media/probe/packets.h"

namespace salverin::media::verify {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("verify-test") {}
  // Writes <folder>/<name> of size bytes; its path.
  std::string File(const std::string& name, size_t size) const {
    std::string p = *this / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so its full size is on disk before the path is handed back. Opening it this way also
    // truncates, so a second call with the same name replaces the earlier content.
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
};

// Gives "video" the codec h264 and every other kind aac, subtitles included, which is enough for
// tests that look at kinds and counts.
probe::Stream S(std::string kind, bool attached = false) {
  probe::Stream s;
  s.kind = std::move(kind);
  // Reads s.kind, not the parameter, because kind has just been moved from.
  s.codec = s.kind == "video" ? "h264" : "aac";
  s.attached_pic = attached;
  return s;
}

// Tools whose probe answers info and whose other checks only count their calls.
struct Fake {
  probe::MediaInfo info;
  int decodes = 0;
  // Starts at -1, a length no test expects, so a decode that did not run cannot pass for one that
  // did.
  double decoded_duration = -1;
  // Can hold an error in place of a number, which is how a test plays a packet measurement that
  // failed.
  base::Result<double> packets = 0.0;
  // Where the pictures end, by file; a file not listed ends with its container.
  std::map<std::string, double> video_ends;

  // The functions capture this and read the fields when they are called. A test can therefore
  // change info, packets or video_ends after Make and the same Tools sees it, but the Fake has to
  // outlive the Tools.
  Tools Make() {
    return Tools{
        .ffmpeg = "ffmpeg",
        .ffprobe = "ffprobe",
        .probe = [this](auto&, auto&, auto&) -> base::Result<probe::MediaInfo> { return info; },
        .decode = [this](auto&, auto&, auto&, double d) -> base::Status {
          ++decodes;
          decoded_duration = d;
          return base::Ok();
        },
        .packet_duration = [this](auto&, auto&, auto&) { return packets; },
        .video_end = [this](auto&, auto&, const std::string& path,
                            const probe::MediaInfo& i) -> base::Result<double> {
          // Looked up by the exact path string, so a test must store the end under the same
          // spelling it passes to Check.
          auto it = video_ends.find(path);
          return it == video_ends.end() ? i.duration_s : it->second;
        }};
  }
};

// Pins the limits from both sides: 65536 bytes is the smallest accepted size, and a container size
// may differ from the disk by 4096 bytes but not by 4097.
TEST(OutputComplete, SizesAndStreams) {
  TempDir dir;
  struct Case {
    std::string name;
    size_t disk;
    int64_t reported;
    std::vector<probe::Stream> streams;
    std::string error;  // empty: passes
  };
  // A reported size of 0 means the container names none, and no comparison is made: 65536 on disk
  // against 0 passes. The difference counts in both directions, so 80000 on disk against 70000
  // reported fails by 10000 just as a short file does.
  const Case cases[] = {
      {"one byte short", 65535, 0, {S("video")}, "file is only 65535 bytes (minimum 65536)"},
      {"just large enough", 65536, 0, {S("video")}, ""},
      {"container within 4096", 70000, 70000 + 4096, {S("video")}, ""},
      {"container 4097 off",
       70000,
       70000 + 4097,
       {S("video")},
       "container reports 74097 bytes but the file on disk is 70000 bytes (off by 4097) — likely "
       "truncated"},
      {"disk larger",
       80000,
       70000,
       {S("video")},
       "container reports 70000 bytes but the file on "
       "disk is 80000 bytes (off by 10000) — likely "
       "truncated"},
      {"no video", 70000, 0, {S("audio")}, "file has no video stream"},
  };
  for (const Case& c : cases) {
    Fake fake;
    fake.info.size_bytes = c.reported;
    fake.info.streams = c.streams;
    // Each case writes "f" anew with its own size, so nothing of a longer earlier file is left to
    // spoil the byte count.
    auto got = OutputComplete(base::Context::Background(), fake.Make(), dir.File("f", c.disk));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // The size handed back is the one on disk, not the container's: in the 4096 case the
      // container says 74096 and 70000 is expected.
      EXPECT_EQ(got->size_bytes, static_cast<int64_t>(c.disk)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
  // The temporary Fake lives until this whole statement ends, so the functions holding its address
  // stay valid during the call. The "stat file: " prefix shows that the missing file is noticed
  // before the probe's answer matters.
  auto missing = OutputComplete(base::Context::Background(), Fake{}.Make(), dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("stat file: "));
  Fake failing;
  Tools t = failing.Make();
  // The file below has 70000 bytes, above the minimum, so the size check lets it through and the
  // probe's failure is what gets reported, with "probe file: " put before it.
  t.probe = [](auto&, auto&, auto&) -> base::Result<probe::MediaInfo> {
    return base::Error("bad data");
  };
  auto bad = OutputComplete(base::Context::Background(), t, dir.File("g", 70000));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "probe file: bad data");
}

// Runs ExpectedDuration and DurationWithinPct together, since the first chooses both the length to
// compare with and the fraction allowed. The limit itself still passes.
TEST(Duration, Tolerances) {
  struct Case {
    Expectations want;
    double actual;
    bool ok;
  };
  // By default 2 % is allowed: 3600 s gives 72 s, so 3672 passes and 3672.5 does not. An MPEG-TS
  // source gets 30 %, so 100 s reaches up to 130. Once such a source was measured, the measure
  // replaces the container's length and the fraction falls to 5 %: 200 s allows 10, so 210 passes
  // and 211 fails. A measured source of another container keeps 2 %, and 200 s allows 204.
  const Case cases[] = {
      {{.duration_s = 100}, 102, true},
      {{.duration_s = 100}, 102.1, false},
      {{.duration_s = 100}, 97.9, false},
      {{.duration_s = 3600}, 3672, true},
      {{.duration_s = 3600}, 3672.5, false},
      {{.duration_s = 100, .source_container = "mpegts"}, 130, true},
      {{.duration_s = 100, .source_container = "mpegts"}, 131, false},
      {{.duration_s = 100, .measured_source_duration_s = 200, .source_container = "mpegts"},
       210,
       true},
      {{.duration_s = 100, .measured_source_duration_s = 200, .source_container = "mpegts"},
       211,
       false},
      {{.duration_s = 100, .measured_source_duration_s = 200}, 204, true},
  };
  for (const Case& c : cases) {
    auto [expected, fraction] = ExpectedDuration(c.want);
    EXPECT_EQ(static_cast<bool>(DurationWithinPct(expected, c.actual, fraction)), c.ok)
        << expected << " " << c.actual;
  }
  // The message rounds to one decimal and gives the tolerance in seconds, worked out from the
  // fraction: 100 times 0.02 is 2.0, and 102.1 is off by 2.1.
  auto st = DurationWithinPct(100, 102.1, 0.02);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "102.1s differs from expected 100.0s by 2.1s (tolerance 2.0s)");
}

// A count left unset is not checked. The first call names only the audio, so the two video streams
// in info do not matter to it.
TEST(TrackCounts, OnlyWhatIsExpected) {
  probe::MediaInfo info;
  info.streams = {S("video"), S("video", true), S("audio"), S("audio")};
  EXPECT_TRUE(CheckTrackCounts(info, {.audio_streams = 2, .subtitle_streams = std::nullopt}));
  // The attached picture counts as a video track here: one film stream and one cover make the 2 in
  // the message, against 1 expected.
  auto st = CheckTrackCounts(info, {.video_streams = 1, .audio_streams = 2});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "output has 2 video track(s), expected 1");
  st = CheckTrackCounts(info, {.subtitle_streams = 1});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "output has 0 subtitle track(s), expected 1");
}

// Covers where the decode check looks, how one window's ffmpeg call is put together and how the
// number of decoded pictures is read back from its progress output.
TEST(Decode, Windows) {
  // Windows are 5 s long and the last one starts 5 s before the end. At 12 s that gives 0 and 7; a
  // middle window at 3.5 would overlap both and is left out. At 20 s the middle one starts at (20
  // - 5) / 2 = 7.5. Up to 10 s, and for an unknown length of 0 or less, there is just the window
  // at 0.
  const std::pair<double, std::vector<double>> cases[] = {
      {0, {0}}, {-1, {0}}, {10, {0}}, {12, {0, 7}}, {20, {0, 7.5, 15}},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(DecodeWindows(d), want) << d;
  // The whole list is compared because position matters to ffmpeg: what stands before "-i" applies
  // to the input, so "-ss" and "-t" limit what is read. "0:V" leaves attached pictures out, "0:a?"
  // accepts a file without sound, and the sound is copied, so it is read but not decoded. The path
  // is normalised and given the "file:" prefix, which keeps ffmpeg from taking it for another
  // protocol.
  EXPECT_EQ(DecodeArgs("/m/../m/out.mkv", 7), (std::vector<std::string>{"-v",
                                                                        "error",
                                                                        "-xerror",
                                                                        "-ss",
                                                                        "7.00",
                                                                        "-t",
                                                                        "5",
                                                                        "-protocol_whitelist",
                                                                        "file,pipe",
                                                                        "-i",
                                                                        "file:/m/out.mkv",
                                                                        "-map",
                                                                        "0:V",
                                                                        "-map",
                                                                        "0:a?",
                                                                        "-c:a",
                                                                        "copy",
                                                                        "-enc_time_base",
                                                                        "-1",
                                                                        "-progress",
                                                                        "pipe:1",
                                                                        "-nostats",
                                                                        "-f",
                                                                        "null",
                                                                        "-"}));
  // Progress is written again and again during a run, so the last "frame=" value is the total: 10
  // and then 125 gives 125, not 135. Output without such a line counts as 0 pictures.
  EXPECT_EQ(DecodedFrames("frame=10\nfps=0\nprogress=continue\nframe=125\nprogress=end\n"), 125);
  EXPECT_EQ(DecodedFrames("frame=0\nprogress=end\n"), 0);
  EXPECT_EQ(DecodedFrames(""), 0);
  // A window at the very start carries no seek at all, not a seek to 0.00.
  auto at0 = DecodeArgs("/m/out.mkv", 0);
  EXPECT_EQ(std::find(at0.begin(), at0.end(), "-ss"), at0.end());
}

// Runs Check against one Fake whose fields change between the calls, so the steps depend on each
// other: packets and decodes carry over from one call to the next.
TEST(Check, OrderAndDurationSource) {
  TempDir dir;
  std::string file = dir.File("out.mkv", 70000);
  Fake fake;
  fake.info.duration_s = 100;
  fake.info.streams = {S("video"), S("audio")};

  // No expected duration: no duration check, the decode check still runs.
  auto got = Check(base::Context::Background(), fake.Make(), file, {.duration_s = 0});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(fake.decodes, 1);
  // With no measured source the decode check gets the container's 100 s as the length to spread
  // its windows over.
  EXPECT_EQ(fake.decoded_duration, 100);
  EXPECT_EQ(got->video_codec, "h264");
  EXPECT_EQ(got->size_bytes, 70000);

  // A measured source compares with the output's packet span, not its container duration.
  fake.packets = 150.0;
  got = Check(base::Context::Background(), fake.Make(), file,
              {.duration_s = 100, .measured_source_duration_s = 150});
  EXPECT_TRUE(got);
  // The packet span of 150 s satisfies the duration check, yet the windows keep to the container's
  // 100 s, the shorter of the two.
  EXPECT_EQ(fake.decoded_duration, 100);
  // Pictures that end before the container does: the decode windows stay within them.
  fake.packets = 60.0;
  got = Check(base::Context::Background(), fake.Make(), file,
              {.duration_s = 100, .measured_source_duration_s = 60});
  EXPECT_TRUE(got);
  EXPECT_EQ(fake.decoded_duration, 60);
  // The result still reports the container's length, although 60 s was used for the comparison and
  // the windows.
  EXPECT_EQ(got->duration_s, 100);
  fake.packets = base::Error("no packets");  // a failed measurement keeps the container's
  got = Check(base::Context::Background(), fake.Make(), file,
              {.duration_s = 100, .measured_source_duration_s = 150});
  ASSERT_FALSE(got);
  // With the packet span unavailable, the container's 100 s is held against the measured 150 s and
  // is far outside 2 %, so a failed measurement does not turn into a pass.
  EXPECT_THAT(got.error().Message(), StartsWith("duration 100.0s differs from expected 150.0s"));

  // Track counts come before the duration.
  got =
      Check(base::Context::Background(), fake.Make(), file, {.duration_s = 1, .audio_streams = 3});
  ASSERT_FALSE(got);
  // The expected length of 1 s would fail too against 100 s, so an error about the audio tracks
  // shows which check comes first.
  EXPECT_EQ(got.error().Message(), "output has 1 audio track(s), expected 3");

  // Only the decode function is replaced; the expected 100 s matches the container and no track
  // counts are named, so the call gets as far as the decode check. Its error is passed on behind a
  // fixed prefix.
  Tools failing = fake.Make();
  failing.decode = [](auto&, auto&, auto&, double) -> base::Status {
    return base::Error("ffmpeg: exit status 1");
  };
  got = Check(base::Context::Background(), failing, file, {.duration_s = 100});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "output failed decode check: ffmpeg: exit status 1");
}

// Compares where the pictures end in the output with where they end in the source. The container's
// length alone cannot tell a subtitle that runs on from an encode that lost its pictures.
TEST(Check, PicturesEndingBeforeTheContainer) {
  TempDir dir;
  std::string out = dir.File("out.mkv", 70000);
  std::string src = dir.File("src.mkv", 70000);
  struct Case {
    const char* name;
    std::optional<double> out_end;  // nothing: the output's pictures end with its container
    std::optional<double> src_end;  // nothing: the source cannot be measured
    std::string source;
    double decoded;     // the length the decode windows cover; 0 when the check fails
    const char* error;  // the failure's beginning
  };
  // An output whose pictures end within a small gap of its 30 s container, such as 29.5, is
  // decoded over the full 30 and the source's 12 s has no effect. With an earlier end the source
  // decides: 12.0 against 12.3 is accepted and shortens the windows to 12, while 6.0 against 12.0
  // fails. Without a usable source end the windows stay at 30.
  const Case cases[] = {
      {"pictures run to the end", std::nullopt, 12.0, src, 30, ""},
      {"the last frame's length short", 29.5, 12.0, src, 30, ""},
      {"subtitle outlasts the pictures in both", 12.0, 12.3, src, 12, ""},
      {"pictures cut off", 6.0, 12.0, src, 0, "pictures end at 6.0s, the source's at 12.0s"},
      // Without the source's measure the windows run on and find the missing pictures.
      {"no source", 12.0, 12.0, "", 30, ""},
      {"source unreadable", 12.0, std::nullopt, src, 30, ""},
  };
  for (const Case& c : cases) {
    Fake fake;
    // Equal to the expected length passed to Check below, so the duration check passes in each
    // case and the picture ends alone make the difference.
    fake.info.duration_s = 30;
    fake.info.streams = {S("video"), S("audio"), S("subtitle")};
    if (c.out_end) fake.video_ends[out] = *c.out_end;
    Tools tools = fake.Make();
    if (!c.src_end) {
      // Replaces the whole function, so it has to answer for the output as well: the case's end if
      // there is one, else the container's length, as Fake does.
      tools.video_end = [&](auto&, auto&, const std::string& path,
                            const probe::MediaInfo& i) -> base::Result<double> {
        if (path == src) return base::Error("no video packets");
        return c.out_end.value_or(i.duration_s);
      };
    } else {
      // Set after Make and still seen by tools, because the function looks into the Fake's map
      // when it is called.
      fake.video_ends[src] = *c.src_end;
    }
    auto got = Check(base::Context::Background(), tools, out, {.duration_s = 30}, c.source);
    if (c.decoded == 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_THAT(got.error().Message(), StartsWith(c.error)) << c.name;
      // A failure over the picture ends comes before any decoding, which is the costly part of the
      // check.
      EXPECT_EQ(fake.decodes, 0) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(fake.decoded_duration, c.decoded) << c.name;
    EXPECT_EQ(got->duration_s, 30) << c.name;
  }
}

// LastPacketEnd reads one "time,duration" pair per line and returns the largest sum of the two.
TEST(VideoEnd, LastPacketEnd) {
  struct Case {
    const char* list;
    std::optional<double> want;
  };
  // Stored order is not shown order: the line with 12.04 gives 12.04 + 0.04 = 12.08 and beats the
  // later line's 12.04. A missing or N/A duration counts as 0, a line without a time is passed
  // over, and a list with no usable time gives nothing, which a caller can tell from an end at 0.
  const Case cases[] = {
      {"0.000000,0.040000\n0.040000,0.040000\n", 0.08},
      // Pictures stored out of order: the latest end, not the last line.
      {"11.960000,0.040000\n12.040000,0.040000\n12.000000,0.040000\n", 12.08},
      {"5.5\n", 5.5},                // no duration
      {"5.5,N/A\nN/A,0.04\n", 5.5},  // unknown fields
      {"", std::nullopt},
      {"N/A,N/A\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = LastPacketEnd(c.list);
    // Stops the test on a mismatch, so the dereferences below happen only when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.list;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.list;
    }
  }
}

// Fixes the JSON form of Expectations, so that what Params writes FromParams reads back, and shows
// how forgiving the reading is with values of the wrong type.
TEST(Params, RoundTripAndLooseReading) {
  Expectations want{.duration_s = 120.5, .source_container = "mpegts", .audio_streams = 2};
  EXPECT_EQ(
      Params(want).dump(),
      R"({"expected_audio_streams":2,"expected_duration_s":120.5,"source_container":"mpegts"})");
  // Unset fields leave no key behind, but the expected duration is written even when it is 0. The
  // keys come out in alphabetical order, which is what nlohmann's default object type does, so the
  // strings can be compared directly.
  EXPECT_EQ(Params({}).dump(), R"({"expected_duration_s":0.0})");
  EXPECT_EQ(FromParams(nlohmann::json::parse(Params(want).dump())), want);

  struct Case {
    const char* json;
    Expectations want;
  };
  // Counts written as fractions are cut towards zero: 2.9 becomes 2 and -1.5 becomes -1. A count
  // of the wrong type is read as 0 and is still set, which differs from an absent key: it asks for
  // zero tracks where an absent key asks for nothing. A duration or container of the wrong type,
  // or a document that is not an object, leaves the defaults.
  const Case cases[] = {
      {R"({"expected_duration_s":120,"expected_audio_streams":2.9})",
       {.duration_s = 120, .audio_streams = 2}},
      {R"({"expected_video_streams":"1"})", {.video_streams = 0}},
      {R"({"expected_duration_s":"long","source_container":5})", {}},
      {R"({"measured_source_duration_s":99.5,"expected_subtitle_streams":-1.5})",
       {.measured_source_duration_s = 99.5, .subtitle_streams = -1}},
      {R"([])", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FromParams(nlohmann::json::parse(c.json)), c.want) << c.json;
}

// CompareDecodeErrors blames the result only for damage beyond its source's. Without a source to
// compare with, a single error is enough to fail.
TEST(DecodeErrors, ResultAgainstSource) {
  struct Case {
    const char* name;
    int64_t result;
    std::optional<int64_t> source;  // nothing: the source could not be decoded
    const char* error;              // empty: passes
  };
  // The comparison goes by count alone: 3 against 3 passes and 4 against 3 fails, whatever the
  // lines say. The wording also differs: the source's count is named only when there is one.
  const Case cases[] = {
      {"clean result", 0, std::nullopt, ""},
      {"clean result of a damaged source", 0, 7, ""},
      {"damage the source already had", 3, 3, ""},
      {"less damage than the source", 2, 5, ""},
      {"more damage than the source", 4, 3,
       "4 decode error(s) where the source has 3, the first: [h264 @ 0x1] error while decoding"},
      {"damage of a clean source", 1, 0,
       "1 decode error(s) where the source has 0, the first: [h264 @ 0x1] error while decoding"},
      {"no source to compare with", 2, std::nullopt,
       "2 decode error(s), the first: [h264 @ 0x1] error while decoding"},
  };
  for (const Case& c : cases) {
    DecodeErrors result{c.result, c.result > 0 ? "[h264 @ 0x1] error while decoding" : ""};
    std::optional<DecodeErrors> source;
    // The source's first line can stay empty, since the message quotes the result's.
    if (c.source) source = DecodeErrors{*c.source, ""};
    auto st = CompareDecodeErrors(result, source);
    // Tests for the empty C string, which marks a case that has to pass.
    if (*c.error == 0) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
  // Blank lines and lines of spaces are not counted, and the carriage return is stripped from the
  // line kept as first. Four lines therefore count as 2 errors.
  DecodeErrors lines = ErrorLines(
      "\n[h264 @ 0x5] left block unavailable\r\n  \n[h264 @ 0x5] error "
      "while decoding MB 3 4\n");
  EXPECT_EQ(lines.errors, 2);
  EXPECT_EQ(lines.first, "[h264 @ 0x5] left block unavailable");
  EXPECT_EQ(ErrorLines("").errors, 0);
  // Counting needs ffmpeg to go on after an error; with "-xerror" it would stop at the first, and
  // the total could not be compared with the source's.
  auto args = CountArgs("/m/out.mkv", 7);
  EXPECT_EQ(std::find(args.begin(), args.end(), "-xerror"), args.end());
  // The decode check's own arguments but for "-xerror", with the loop filters left out of the
  // decoding.
  std::vector<std::string> want = DecodeArgs("/m/out.mkv", 7);
  // Builds the expected list from DecodeArgs, so a change there has to reach CountArgs as well.
  // The filter option goes in before "-protocol_whitelist", hence before "-i", where it applies to
  // the decoder.
  want.erase(std::find(want.begin(), want.end(), "-xerror"));
  want.insert(std::find(want.begin(), want.end(), "-protocol_whitelist"),
              {"-skip_loop_filter", "all"});
  EXPECT_EQ(args, want);
}

// Lines as Debian's ffmpeg prints them at level "error" while decoding real files: only the
// demuxer's, the decoders' and ffmpeg's own lines about decoding are damage.
TEST(DecodeErrors, OnlyLinesAboutDecodingCount) {
  struct Case {
    const char* line;
    bool counts;
  };
  // The checks after the loop pick entries 0, 1 and 5 by position: the first two must be lines
  // that do not count, and entry 5 the first that does. Add new lines at the end or adjust those
  // indexes.
  const Case cases[] = {
      // The null muxer's timestamp notes of a Matroska film with 48 kHz audio.
      {"[null @ 0x55b2f33ab100] Application provided invalid, non monotonically increasing dts "
       "to muxer in stream 0: 2 >= 2",
       false},
      {"[null @ 0x55b2f33ab100] Application provided invalid, non monotonically increasing dts "
       "to muxer in stream 1: 4096 >= 4096",
       false},
      {"[mp4 @ 0x5601] Non-monotonous DTS in output stream 0:1; previous: 10, current: 9; "
       "changing to 11. This may result in incorrect timestamps in the output file.",
       false},
      {"[wrapped_avframe @ 0x5602] Timestamps are unset in a packet for stream 0.", false},
      {"[Parsed_trim_1 @ 0x5603] The time base of the input is not what it should be", false},
      // Damage: the demuxer's and the decoders' own words, and ffmpeg's.
      {"[h264 @ 0x5604] error while decoding MB 12 7, bytestream -5", true},
      {"[h264 @ 0x5604] co located POCs unavailable", true},
      {"[hevc @ 0x5605] Could not find ref with POC 21", true},
      {"[matroska,webm @ 0x5606] Element at 0x6cf1f ending at 0x3377b00 exceeds containing master "
       "element ending at 0xc6d0f",
       true},
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5607] stream 0, offset 0x30: partial file", true},
      {"Error while decoding stream #0:0: Invalid data found when processing input", true},
  };
  // Each line is parsed alone, so a wrong answer names the line at fault and is not hidden in a
  // total.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorLines(std::string(c.line) + "\n").errors, c.counts ? 1 : 0) << c.line;
  }
  // A log of both kinds names the first line that counts.
  DecodeErrors both =
      ErrorLines(std::string(cases[0].line) + "\n" + cases[5].line + "\n" + cases[1].line + "\n");
  // The decoder line stands between two muxer notes, so neither the first nor the last line of the
  // log would be the right one to keep.
  EXPECT_EQ(both.errors, 1);
  EXPECT_EQ(both.first, cases[5].line);
  // The same lines in a one-run log, their level named.
  DecodeErrors tagged = LevelErrorLines(
      "[null @ 0x5] [error] Application provided invalid, non monotonically increasing dts to "
      "muxer in stream 0: 5 >= 5\n"
      "[h264 @ 0x6] [error] error while decoding MB 1 2, bytestream -3\n");
  EXPECT_EQ(tagged.errors, 1);
  // The "[error]" tag is taken out of the kept line, so it reads the same as one from ErrorLines.
  EXPECT_EQ(tagged.first, "[h264 @ 0x6] error while decoding MB 1 2, bytestream -3");
}

// One ffmpeg run can decode several windows, each with its own output file. The log of such a run
// has to give back the pictures for each window and the errors of the whole.
TEST(DecodeErrors, OneRunsLog) {
  const std::string log =
      "[h264 @ 0x5] [error] left block unavailable\n"
      "[h264 @ 0x5] [warning] something mild\n"
      "[verbose] Output file #0 (pipe:):\n"
      "[verbose]   Output stream #0:0 (video): 120 frames encoded; 120 packets muxed (5 bytes); \n"
      "[verbose]   Output stream #0:1 (audio): 215 packets muxed (43211 bytes); \n"
      "[verbose] Output file #1 (pipe:):\n"
      "[verbose]   Output stream #1:0 (video): 0 frames encoded; 0 packets muxed (0 bytes); \n"
      "[verbose] Output file #2 (pipe:):\n"
      "[verbose]   Output stream #2:0 (video): 7 frames encoded; 7 packets muxed (5 bytes); \n"
      "[verbose]   Output stream #2:1 (video): 3 frames encoded; 3 packets muxed (5 bytes); \n"
      "[fatal] Conversion failed!\n";
  // One entry for each output file, adding up its video streams: 120 for #0, 0 for #1 and 7 + 3 =
  // 10 for #2. The audio line names no encoded frames and adds nothing. The 0 must stay in the
  // list, because it is what marks a window without pictures.
  EXPECT_EQ(WindowFrames(log), (std::vector<int64_t>{120, 0, 10}));
  EXPECT_EQ(WindowFrames(""), std::vector<int64_t>{});
  DecodeErrors errors = LevelErrorLines(log);
  // The error line and the fatal line make 2; the warning and the verbose lines are left out.
  EXPECT_EQ(errors.errors, 2);
  EXPECT_EQ(errors.first, "[h264 @ 0x5] left block unavailable");
  // Windows this far apart are opened as separate inputs, each with a null output. "1:V" shows
  // that the second output takes its pictures from the second input and not from the first again.
  auto args = WindowsArgs("/m/out.mkv", {0, 27.5});
  EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 2);
  EXPECT_EQ(std::count(args.begin(), args.end(), "null"), 2);
  EXPECT_NE(std::find(args.begin(), args.end(), "1:V"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "27.50"), args.end());
}

// CheckSourceWhole compares what the source's container promises with what was measured in it, and
// uses the result's length to tell a long subtitle or sound track from missing pictures.
TEST(SourceWhole, CutOffSources) {
  struct Case {
    const char* name;
    Expectations want;
    double result_container;
    bool ok;
  };
  // The usual allowance has a floor of 2 s, since 2 % of 8 s would be just 0.16: 8 against 6.1 is
  // off by 1.9 and passes, 8 against 4.8 is off by 3.2 and fails. MPEG-TS may lose 30 %, so 75 of
  // 100 s passes and 50 does not. In the case of 12 s against 30 the result still lasts 30 s, so
  // nothing was lost. If either length is unknown there is nothing to compare and the check
  // passes.
  const Case cases[] = {
      {"whole source", {.duration_s = 8, .measured_source_duration_s = 8}, 8, true},
      {"no measure", {.duration_s = 8}, 4.8, true},
      {"no container duration", {.measured_source_duration_s = 4.8}, 4.8, true},
      // A subtitle or audio track outlasting the pictures: the result keeps it.
      {"track outlasts the pictures",
       {.duration_s = 30, .measured_source_duration_s = 12},
       30,
       true},
      {"within the 2 s floor", {.duration_s = 8, .measured_source_duration_s = 6.1}, 6.1, true},
      {"cut off", {.duration_s = 8, .measured_source_duration_s = 4.8}, 4.8, false},
      {"cut off MPEG-TS beyond 30 %",
       {.duration_s = 100, .measured_source_duration_s = 50, .source_container = "mpegts"},
       50,
       false},
      {"MPEG-TS within 30 %",
       {.duration_s = 100, .measured_source_duration_s = 75, .source_container = "mpegts"},
       75,
       true},
  };
  for (const Case& c : cases) {
    auto st = CheckSourceWhole(c.want, c.result_container);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    if (!st) {
      EXPECT_THAT(st.error().Message(), HasSubstr("the source is likely cut off")) << c.name;
    }
  }
}

// ---- real ffmpeg ----

// Damage in the result that its source does not have fails; damage the source already had does
// not, and a source cut short is refused even though the result decodes cleanly.
TEST(RealCheck, DecodeErrorsAndCutSources) {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto ffprobe = base::LookPath("ffprobe");
  // Without both programs the test is reported as skipped, not failed, so the suite still runs on
  // a machine that has no ffmpeg.
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  TempDir dir;
  std::string clean = dir / "clean.mkv";
  auto made = base::Run(
      base::Context::Background(),
      {.program = *ffmpeg,
       .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:d=12",
                "-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-b:v", "2M", clean}});
  ASSERT_TRUE(made && made->status.Success());
  // The same film with garbage written over small stretches all through its pictures.
  std::string damaged = dir / "damaged.mkv";
  fs::copy_file(clean, damaged);
  {
    // Opened for reading and writing, which keeps the existing bytes; plain output mode would
    // empty the file. The block around it closes the stream, so the garbage is on disk before
    // ffmpeg reads the copy.
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    auto size = static_cast<int64_t>(fs::file_size(damaged));
    // Leaves the first and last 20000 bytes alone, so the file still opens as Matroska and the
    // harm falls on the pictures. Writing over bytes in place also keeps the size unchanged, so
    // the size check has nothing to object to.
    for (int64_t at = 20000; at + 64 < size - 20000; at += 15000) {
      f.seekp(at);
      f << std::string(48, '\x5a');
    }
  }
  // Names only the two programs and replaces no function, so the checks below run on real output.
  Tools tools{.ffmpeg = *ffmpeg, .ffprobe = *ffprobe};
  auto source_errors = CountDecodeErrors(base::Context::Background(), *ffmpeg, damaged, 12);
  ASSERT_TRUE(source_errors) << source_errors.error().Message();
  // Makes sure the garbage is noticed at all; otherwise the comparisons that follow would prove
  // nothing.
  ASSERT_GT(source_errors->errors, 0) << "the damage did not show";

  // Empty expectations ask for no duration and no track counts, which leaves the decode check to
  // decide. The same damaged file is checked twice: against the film it was copied from it must
  // fail, against itself it must pass.
  auto bad = Check(base::Context::Background(), tools, damaged, {}, clean);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("output failed decode check: "));
  EXPECT_THAT(bad.error().Message(), HasSubstr("where the source has 0"));
  auto carried = Check(base::Context::Background(), tools, damaged, {}, damaged);
  EXPECT_TRUE(carried) << carried.error().Message();

  // A source whose container promises 12 s and whose pictures stop at about half of it.
  std::string cut = dir / "cut.mkv";
  fs::copy_file(clean, cut);
  // Cutting the end off leaves the header with its 12 s in place, which is exactly the
  // contradiction the check has to find.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  auto cut_info = probe::Probe(base::Context::Background(), *ffprobe, cut);
  ASSERT_TRUE(cut_info) << cut_info.error().Message();
  auto pictures = probe::PacketDuration(base::Context::Background(), *ffprobe, cut);
  ASSERT_TRUE(pictures) << pictures.error().Message();
  // Keeps the case clearly over the limit: 12 - 9 = 3 s, more than the 2 s floor allows.
  ASSERT_LT(*pictures, 9);
  std::string result = dir / "result.mkv";
  auto converted =
      base::Run(base::Context::Background(), {.program = *ffmpeg,
                                              .args = {"-v", "error", "-y", "-i", cut, "-c:v",
                                                       "libx264", "-preset", "ultrafast", result}});
  // Asks only that ffmpeg could be run, not that it reported success, since its input is broken
  // off on purpose.
  ASSERT_TRUE(converted);
  // The result matches the measured pictures, so comparing those two finds nothing wrong. The
  // refusal comes from the container's longer promise, passed along as duration_s.
  auto refused =
      Check(base::Context::Background(), tools, result,
            {.duration_s = cut_info->duration_s, .measured_source_duration_s = *pictures}, cut);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("the source is likely cut off"));
}

// Films as a household has them decode without a single error: Matroska at 24 and 23.976
// pictures a second beside 48 kHz AAC and AC-3 5.1 (whose millisecond clock gives the null
// muxer two pictures of one timestamp now and then), and a phone's rotated MP4 at 29.97.
TEST(RealCheck, AHouseholdsFilmsDecodeWithoutErrors) {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto ffprobe = base::LookPath("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  TempDir dir;
  // Puts the common options in front; "-y" matters because ffmpeg would otherwise ask before it
  // overwrites a file.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-v", "error", "-y"});
    auto made = base::Run(base::Context::Background(), {.program = *ffmpeg, .args = args});
    return made && made->status.Success();
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the film's; the output path follows
    const char* file;
  };
  // The sources are generated without an end, so "-t 12" sets the length. The film case maps its
  // three inputs by hand, as ffmpeg would otherwise choose a single audio stream, and then sets
  // codec and channels for each audio track.
  const Case cases[] = {
      {"24 fps with 48 kHz AAC",
       {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24", "-f", "lavfi", "-i",
        "sine=sample_rate=48000", "-t", "12", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
        "aac", "-ac", "2"},
       "e1.mkv"},
      {"23.976 fps with AAC and AC-3 5.1",
       {"-f",     "lavfi",   "-i",      "testsrc2=size=640x360:rate=24000/1001",
        "-f",     "lavfi",   "-i",      "sine=sample_rate=48000",
        "-f",     "lavfi",   "-i",      "sine=f=300:sample_rate=48000",
        "-t",     "12",      "-map",    "0",
        "-map",   "1",       "-map",    "2",
        "-c:v",   "libx264", "-preset", "ultrafast",
        "-c:a:0", "aac",     "-ac:a:0", "2",
        "-c:a:1", "ac3",     "-ac:a:1", "6"},
       "film.mkv"},
      {"a phone's MP4",
       {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30000/1001", "-f", "lavfi", "-i",
        "sine=sample_rate=48000", "-t", "12", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
        "aac"},
       "phone0.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    std::string path = dir / c.file;
    args.push_back(path);
    ASSERT_TRUE(run(args));
    if (std::string(c.file) == "phone0.mp4") {
      // The rotation is set on a copy, as a phone's file carries it.
      std::string rotated = dir / "phone.mp4";
      ASSERT_TRUE(run({"-i", path, "-c", "copy", "-metadata:s:v:0", "rotate=90", rotated}));
      path = rotated;
    }
    // Goes through the same film in four ways: counted in one run, counted with three runs allowed
    // at once, by the decode check, and by the whole check with the film as its own source. A
    // harmless log line taken for damage would show up in the first two with its text.
    auto errors = CountDecodeErrors(base::Context::Background(), *ffmpeg, path, 12);
    ASSERT_TRUE(errors) << errors.error().Message();
    EXPECT_EQ(errors->errors, 0) << errors->first;
    auto apart = CountDecodeErrors(base::Context::Background(), *ffmpeg, path, 12, 3);
    ASSERT_TRUE(apart) << apart.error().Message();
    EXPECT_EQ(apart->errors, 0) << apart->first;
    EXPECT_TRUE(DecodeCheck(base::Context::Background(), *ffmpeg, path, 12));
    Tools tools{.ffmpeg = *ffmpeg, .ffprobe = *ffprobe};
    auto checked = Check(base::Context::Background(), tools, path, {.duration_s = 12}, path);
    EXPECT_TRUE(checked) << checked.error().Message();
  }
}

// A source's own check: what its demuxer and decoder say after its first picture. A recording
// joined between keyframes is whole; garbage over its pictures or a file cut short is not.
TEST(RealCheck, ASourcesDamageButNotWhereItWasJoined) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
  TempDir dir;
  // Makes a 10 s film with sound; the caller adds the codecs and, for a tuner's stream, the
  // container.
  auto make = [&](std::vector<std::string> args, const std::string& out) {
    args.insert(args.begin(),
                {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30000/1001",
                 "-f", "lavfi", "-i", "sine=sample_rate=48000", "-t", "10"});
    args.push_back(out);
    auto made = base::Run(base::Context::Background(), {.program = *ffmpeg, .args = args});
    return made && made->status.Success();
  };
  // The stream from a tuner as a recording that began a stretch into it has it.
  auto joined = [&](const std::string& from, const std::string& to) {
    // Drops the first 700 transport packets. They are 188 bytes each, so the cut at 131600 falls
    // on a packet boundary and the demuxer finds its place at once. The sample must be longer than
    // that, or substr throws.
    std::string bytes = *base::fs::ReadFile(from);
    std::ofstream(to, std::ios::binary) << bytes.substr(188 * 700);
  };
  // Writes 16 KiB of noise over the middle of the file and keeps its length.
  auto garbage = [&](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(path) / 2));
    std::string junk(16 * 1024, '\0');
    // A fixed start makes the noise the same in every run, so a failure can be repeated. It must
    // not be 0: shifts and exclusive-ors of 0 stay 0, and the junk would be all zero bytes.
    uint32_t x = 2463534242u;
    for (char& c : junk) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  };
  const std::string h264_ts = dir / "h264.ts", mpeg2_ts = dir / "mpeg2.ts", film = dir / "film.mkv";
  // The keyframes lie 60 pictures apart here, about 2 s, and 15 in the MPEG-2 stream, so a stream
  // joined partway has pictures at its start that refer to ones it no longer holds.
  ASSERT_TRUE(make({"-c:v", "libx264", "-g", "60", "-c:a", "aac", "-f", "mpegts"}, h264_ts));
  ASSERT_TRUE(make({"-c:v", "mpeg2video", "-g", "15", "-c:a", "ac3", "-f", "mpegts"}, mpeg2_ts));
  ASSERT_TRUE(make({"-c:v", "libx264", "-c:a", "aac"}, film));
  joined(h264_ts, dir / "joined-h264.ts");
  joined(mpeg2_ts, dir / "joined-mpeg2.ts");
  fs::copy_file(film, dir / "damaged.mkv");
  garbage(dir / "damaged.mkv");
  fs::copy_file(film, dir / "cut.mkv");
  fs::resize_file(dir / "cut.mkv", fs::file_size(film) / 2);
  struct Case {
    const char* file;
    bool damaged;
  };
  const Case cases[] = {
      {"film.mkv", false},   {"joined-h264.ts", false}, {"joined-mpeg2.ts", false},
      {"damaged.mkv", true}, {"cut.mkv", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Both thread settings must reach the same verdict, since decoders report differently when
    // they work on several pictures at once.
    for (int threads : {0, 1}) {
      ffexec::Collected out;
      auto st = ffexec::RunCollect(base::Context::Background(), *ffmpeg,
                                   SourceCheckArgs(dir / c.file, threads), {}, &out);
      ASSERT_TRUE(st) << st.error().Message();
      // Leaves out what was logged before the first decoded picture. For a joined recording those
      // complaints come from where it begins, not from damage.
      DecodeErrors errors = SourceErrorLines(out.stderr_text);
      if (c.damaged) {
        EXPECT_GT(errors.errors, 0) << out.stderr_text;
      } else {
        EXPECT_EQ(errors.errors, 0) << errors.first;
      }
    }
  }
  // Before its first picture the joined stream's decoder does complain: all of it is left out.
  ffexec::Collected out;
  ASSERT_TRUE(ffexec::RunCollect(base::Context::Background(), *ffmpeg,
                                 SourceCheckArgs(dir / "joined-h264.ts"), {}, &out));
  // The other side of the joined case: counted without that rule, the same kind of log does hold
  // errors. This shows that the zero above comes from leaving them out, not from a silent decoder.
  EXPECT_GT(LevelErrorLines(out.stderr_text).errors, 0);
}

// A 30 s 320x240 H.264 clip with sound, a keyframe every two seconds.
bool MakeClip(const std::string& ffmpeg, const std::string& out) {
  auto made = base::Run(base::Context::Background(),
                        {.program = ffmpeg, .args = {"-v",
                                                     "error",
                                                     "-y",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "testsrc2=size=320x240:rate=25:d=30",
                                                     "-f",
                                                     "lavfi",
                                                     "-i",
                                                     "sine=d=30",
                                                     "-c:v",
                                                     "libx264",
                                                     "-preset",
                                                     "ultrafast",
                                                     "-g",
                                                     "50",
                                                     "-c:a",
                                                     "aac",
                                                     out}});
  // False both when ffmpeg could not be started and when it ended with a failure; the first part
  // also guards the access to made.
  return made && made->status.Success();
}

// Every window of the decode check is decoded in one ffmpeg run; a window past the pictures'
// end still fails on its own.
TEST(RealCheck, OneRunDecodesEveryWindow) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
  TempDir dir;
  std::string film = dir / "film.mkv";
  ASSERT_TRUE(MakeClip(*ffmpeg, film));
  const std::string counted = dir / "ffmpeg", runs = dir / "runs";
  // Writes a small shell script that adds an empty line to the runs file and then becomes the real
  // ffmpeg with the same arguments. One line in that file therefore stands for one start. The
  // stream is closed at the end of the statement, which matters because Linux refuses to execute a
  // file still open for writing.
  std::ofstream(counted) << "#!/bin/sh\necho >> '" << runs << "'\nexec '" << *ffmpeg
                         << "' \"$@\"\n";
  // A newly written file is not executable, so the script needs this before it can take ffmpeg's
  // place.
  fs::permissions(counted, fs::perms::owner_all);
  auto clean = CountDecodeErrors(base::Context::Background(), counted, film, 30);
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_EQ(clean->errors, 0) << clean->first;
  auto lines = [&] {
    std::ifstream in(runs);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::count(all.begin(), all.end(), '\n');
  };
  // The 30 s film has windows at 0, 12.5 and 25, and a single line shows that one run served all
  // three.
  EXPECT_EQ(lines(), 1) << "ffmpeg runs for three windows";
  // Told it lasts 60 s, its last window (at 55 s) lies past its pictures.
  auto past = CountDecodeErrors(base::Context::Background(), counted, film, 60);
  ASSERT_FALSE(past);
  // The count ends in an error rather than in 0 errors: a window that decodes no picture has
  // nothing to complain about, and would otherwise look like a perfect one.
  EXPECT_EQ(past.error().Message(), "no picture decoded in the 5.00s window at 55.00s");
}

// Windows a short film's keyframes lie far apart in are read as one stretch: every picture is
// decoded once, not again from the keyframe before each window, and a window past the pictures'
// end still fails on its own.
TEST(RealCheck, ShortFilmDecodedOnce) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
  TempDir dir;
  std::string film = dir / "film.mkv";
  // 20 s at 25 pictures a second make 500 pictures, with keyframes up to 250 pictures or 10 s
  // apart. Seeking to 7.5 s would mean decoding from the keyframe at 0 again.
  auto made = base::Run(
      base::Context::Background(),
      {.program = *ffmpeg,
       .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=20",
                "-c:v", "libx264", "-preset", "ultrafast", "-g", "250", film}});
  ASSERT_TRUE(made && made->status.Success());
  const std::vector<double> starts = DecodeWindows(20);
  ASSERT_EQ(starts, (std::vector<double>{0, 7.5, 15}));
  ffexec::Collected out;
  auto st =
      ffexec::RunCollect(base::Context::Background(), *ffmpeg, WindowsArgs(film, starts), {}, &out);
  ASSERT_TRUE(st) << st.error().Message();
  // "Input stream #0:0 (video): 500 packets read (…); 500 frames decoded;"
  int64_t decoded = 0;
  // Adds up the numbers standing before " frames decoded" over all inputs. The search goes back
  // from the last digit to the space before the number, so "; 500 frames decoded" gives 500.
  for (size_t at = out.stderr_text.find(" frames decoded"); at != std::string::npos;
       at = out.stderr_text.find(" frames decoded", at + 1)) {
    size_t from = out.stderr_text.rfind(' ', at - 1) + 1;
    decoded += std::stoll(out.stderr_text.substr(from, at - from));
  }
  // Exactly the film's length in pictures. Windows read separately would decode some pictures
  // twice and push the sum above 500.
  EXPECT_EQ(decoded, 500) << out.stderr_text;
  const std::vector<int64_t> frames = WindowFrames(out.stderr_text);
  ASSERT_EQ(frames.size(), 3U);
  // A 5 s window holds about 125 pictures; asking for more than 100 leaves room at its edges and
  // still shows that each window got its own share.
  for (int64_t n : frames) EXPECT_GT(n, 100);

  auto clean = CountDecodeErrors(base::Context::Background(), *ffmpeg, film, 20);
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_EQ(clean->errors, 0) << clean->first;
  // Told it lasts 30 s, its last window (at 25 s) lies past its pictures.
  auto past = CountDecodeErrors(base::Context::Background(), *ffmpeg, film, 30);
  ASSERT_FALSE(past);
  // A length of 30 s puts the windows at 0, 12.5 and 25 while the pictures end at 20, so only the
  // last one comes up empty.
  EXPECT_EQ(past.error().Message(), "no picture decoded in the 5.00s window at 25.00s");
}

// Decoding the windows' groups in runs of their own, side by side, answers what the one run
// answers: the same count of errors, the same failure in the same words.
TEST(RealCheck, WindowsSideBySideAgreeWithOneRun) {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto ffprobe = base::LookPath("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  TempDir dir;
  const std::string film = dir / "film.mkv";
  ASSERT_TRUE(MakeClip(*ffmpeg, film));
  // The windows at 0, 12.5 and 25 must fall into three groups, or there would be nothing to run
  // side by side.
  ASSERT_EQ(WindowGroups(DecodeWindows(30)).size(), 3U);
  const auto size = static_cast<int64_t>(fs::file_size(film));
  // Cut at 60 %: the last window lies past the pictures.
  const std::string cut = dir / "cut.mkv";
  fs::copy_file(film, cut);
  // 60 % of the bytes is roughly the first 18 s, so the windows at 0 and 12.5 keep their pictures
  // and the one at 25 has none.
  fs::resize_file(cut, static_cast<uintmax_t>(size * 6 / 10));
  // Garbage over the middle window's stretch only.
  const std::string damaged = dir / "damaged.mkv";
  fs::copy_file(film, damaged);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // From 42 % to 58 % of the bytes is roughly 12.6 to 17.4 s, which falls inside the middle
    // window of 12.5 to 17.5. The other two windows stay free of errors.
    for (int64_t at = size * 42 / 100; at < size * 58 / 100; at += 3000) {
      f.seekp(at);
      f << std::string(48, '\x5a');
    }
  }
  // Counts its runs.
  const std::string counted = dir / "ffmpeg", runs = dir / "runs";
  std::ofstream(counted) << "#!/bin/sh\necho >> '" << runs << "'\nexec '" << *ffmpeg
                         << "' \"$@\"\n";
  fs::permissions(counted, fs::perms::owner_all);
  // ffmpeg names the address of the part that logs a line, which differs from run to run.
  auto same = [](std::string text) {
    for (size_t at = text.find("@ 0x"); at != std::string::npos; at = text.find("@ 0x", at + 4)) {
      size_t end = at + 4;
      while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
      // Removes the digits but keeps the "@ 0x", so "[h264 @ 0x55ab]" becomes "[h264 @ 0x]". The
      // search then continues behind that mark, which would otherwise be found again without end.
      text.erase(at + 4, end - at - 4);
    }
    return text;
  };
  // Returns the starts since the last call and deletes the list, so each reading begins at zero.
  // If nothing ran, the file does not exist; it then reads as empty and the removal does nothing.
  auto run_count = [&] {
    std::ifstream in(runs);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(runs);
    return std::count(all.begin(), all.end(), '\n');
  };

  // The run counts depend on errors being found: a film without any takes one run for each of its
  // three groups, the damaged one takes 3 + 3 = 6.
  const struct {
    std::string name;
    std::string path;
    double duration_s;
    std::string failure;  // empty: counted
    bool errors;
    long split_runs;  // ffmpeg runs with three side by side
  } cases[] = {
      {"whole", film, 30, "", false, 3},
      {"told it lasts 60 s", film, 60, "no picture decoded in the 5.00s window at 55.00s", false,
       3},
      {"cut", cut, 30, "no picture decoded in the 5.00s window at 25.00s", false, 3},
      {"a damaged window", damaged, 30, "", true, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called only to throw away starts that were logged before this case.
    run_count();
    auto one = CountDecodeErrors(base::Context::Background(), counted, c.path, c.duration_s);
    // With errors in the film, three more runs follow the joint one, 1 + 3 = 4; otherwise the
    // joint run is all there is.
    EXPECT_EQ(run_count(), c.errors ? 4 : 1);
    if (c.failure.empty()) {
      ASSERT_TRUE(one) << one.error().Message();
      EXPECT_EQ(one->errors > 0, c.errors) << one->first;
    } else {
      ASSERT_FALSE(one);
      EXPECT_EQ(one.error().Message(), c.failure);
    }
    // at_once 1 with few decoder threads: beside busy encodes.
    for (int at_once : {1, 2, 3, 4}) {
      // Goes from a single run at a time to four, more than the three groups there are to share
      // out.
      SCOPED_TRACE(at_once);
      auto split = CountDecodeErrors(base::Context::Background(), counted, c.path, c.duration_s,
                                     at_once, at_once == 1 ? kBusyDecodeThreads : 0);
      const long ran = run_count();
      // The number of runs is pinned only for three at once. The count is still read on each pass,
      // so that it does not add to the next one.
      if (at_once == 3) {
        EXPECT_EQ(ran, c.split_runs);
      }
      // Must stop the test here on a mismatch, because the lines below use the value or the error
      // of both.
      ASSERT_EQ(split.has_value(), one.has_value());
      if (one) {
        EXPECT_EQ(split->errors, one->errors);
        // Decoders on other numbers of threads meet a damaged stretch's errors in another order.
        EXPECT_EQ(split->first.empty(), one->first.empty());
      } else {
        EXPECT_EQ(split.error().Message(), one.error().Message());
      }
    }
  }

  // The whole check gives the same verdict, the damaged result against its clean source too.
  for (const std::string& path : {film, cut, damaged}) {
    SCOPED_TRACE(path);
    // Three setups that differ only in how many runs they may have at once: not stated, three, and
    // one. Their verdicts on the same file must agree.
    Tools single{.ffmpeg = *ffmpeg, .ffprobe = *ffprobe};
    Tools apart = single;
    apart.at_once = [] { return 3; };
    // No encode slot idle: one run, its decoders on few threads.
    Tools busy = single;
    busy.at_once = [] { return 1; };
    auto a = Check(base::Context::Background(), single, path, {.duration_s = 30}, film);
    auto b = Check(base::Context::Background(), apart, path, {.duration_s = 30}, film);
    auto c = Check(base::Context::Background(), busy, path, {.duration_s = 30}, film);
    ASSERT_EQ(a.has_value(), b.has_value());
    ASSERT_EQ(a.has_value(), c.has_value());
    if (!a) {
      // The same verdict and count; which error comes first depends on the decoders' threads.
      auto verdict = [&](const base::Error& e) {
        std::string m = same(e.Message());
        // Cuts the message before the quoted line, so the count stays in the comparison and the
        // order of the errors does not. A message without that part is kept whole, as find then
        // returns npos.
        return m.substr(0, m.find(", the first:"));
      };
      EXPECT_EQ(verdict(a.error()), verdict(b.error()));
      EXPECT_EQ(verdict(a.error()), verdict(c.error()));
    } else {
      // Only the untouched film may pass. The cut and the damaged copy have to fail in all three
      // setups, as the assertions above tie the setups together.
      EXPECT_EQ(path, film);
    }
  }
}

// ffmpeg applies an option to the next file named after it, so the thread limit has to be repeated
// for each input.
TEST(DecodeErrors, FewThreadsBeforeEachInput) {
  auto args = WindowsArgs("/t/out.mkv", {0, 12.5, 25}, kBusyDecodeThreads);
  std::vector<size_t> threads, inputs;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-threads") threads.push_back(i);
    if (args[i] == "-i") inputs.push_back(i);
  }
  ASSERT_EQ(inputs.size(), 3U);
  ASSERT_EQ(threads.size(), 3U);
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(args[threads[k] + 1], std::to_string(kBusyDecodeThreads));
    EXPECT_LT(threads[k], inputs[k]);
    // Together with the line above, this puts the k-th "-threads" between the previous input and
    // its own. Three of them in a row before the first input would have the right count and still
    // be wrong.
    if (k > 0) EXPECT_GT(threads[k], inputs[k - 1]);
  }
  // Without a thread count the option is left out altogether, which leaves the choice to ffmpeg.
  auto plain = WindowsArgs("/t/out.mkv", {0, 12.5, 25});
  EXPECT_EQ(std::count(plain.begin(), plain.end(), "-threads"), 0);
}

// WindowGroups returns positions in the list of starts, not times. Windows in one group are read
// as one stretch of the film.
TEST(DecodeErrors, WindowGroups) {
  const struct {
    std::vector<double> starts;
    // What counts is the gap between neighbours, and 10 s still joins them: 0, 10, 20 stay
    // together although the ends are 20 apart, while gaps of 10.5 split all three. In 0, 10, 25
    // the last gap is 15, so only the last window stands alone. The final case is a film of 6000
    // s, with its middle window at (6000 - 5) / 2 = 2997.5.
    std::vector<std::vector<size_t>> groups;
  } cases[] = {
      {{0}, {{0}}},
      {{0, 7.5, 15}, {{0, 1, 2}}},
      {{0, 10, 20}, {{0, 1, 2}}},
      {{0, 10.5, 21}, {{0}, {1}, {2}}},
      {{0, 10, 25}, {{0, 1}, {2}}},
      {{0, 2997.5, 5995}, {{0}, {1}, {2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowGroups(c.starts), c.groups) << c.starts.size() << " " << c.starts.back();
  }
}

// Takes a real transcode through encode's own argument builder and track counts, so what the
// encoder produces and what the check expects are tested against each other.
TEST(RealCheck, TranscodePassesAndItsHalfFails) {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto ffprobe = base::LookPath("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  TempDir dir;
  std::string src = dir / "src.mkv";
  auto made =
      base::Run(base::Context::Background(),
                {.program = *ffmpeg,
                 .args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=320x240:rate=25:d=12", "-f", "lavfi", "-i", "sine=d=12",
                          "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", src}});
  ASSERT_TRUE(made && made->status.Success());
  auto version = encode::ProbeFFmpegVersion(base::Context::Background(), *ffmpeg);
  ASSERT_TRUE(version);
  auto info = probe::Probe(base::Context::Background(), *ffprobe, src);
  ASSERT_TRUE(info);
  encode::TranscodeSpec spec{
      .container = "mkv", .video_codec = "h264", .crf = 20, .preset = "ultrafast"};
  std::string out = dir / "out.mkv";
  ASSERT_TRUE(ffexec::Run(base::Context::Background(), *ffmpeg, src, out, nullptr,
                          encode::BuildArgs(
                              &*info, [](auto...) {}, spec, *version)));
  // The expected tracks come from the same spec that built the arguments, not from looking at the
  // output, so a lost track would be noticed.
  encode::TrackCounts counts = encode::ExpectedTrackCounts(&*info, spec);
  Expectations want{.duration_s = info->duration_s,
                    .source_container = info->container,
                    .video_streams = counts.video,
                    .audio_streams = counts.audio,
                    .subtitle_streams = counts.subtitle};
  Tools tools{.ffmpeg = *ffmpeg, .ffprobe = *ffprobe};
  auto got = Check(base::Context::Background(), tools, out, want);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->video_codec, "h264");
  EXPECT_NEAR(got->duration_s, 12, 0.5);

  // The same file cut to half its size.
  fs::resize_file(out, fs::file_size(out) / 2);
  got = Check(base::Context::Background(), tools, out, want);
  ASSERT_FALSE(got);
  // Two checks can catch the half file: the comparison of the container's size with the disk, or
  // the decoding of a window that is gone. Either answer is accepted.
  EXPECT_THAT(got.error().Message(),
              AnyOf(HasSubstr("likely truncated"), StartsWith("output failed decode check")));

  // A subtitle cue that outlasts the pictures by 18 s: the container runs to its end, the
  // decode check stays within the pictures.
  std::string srt = dir / "cues.srt";
  {
    // The block closes the stream, so the cue is on disk before ffmpeg reads it below.
    std::ofstream f(srt);
    f << "1\n00:00:01,000 --> 00:00:30,000\nStill talking\n\n";
  }
  std::string long_subs = dir / "subs.mkv";
  auto muxed = base::Run(base::Context::Background(),
                         {.program = *ffmpeg,
                          .args = {"-v", "error", "-y", "-i", src, "-i", srt, "-map", "0", "-map",
                                   "1", "-c", "copy", "-c:s", "srt", long_subs}});
  ASSERT_TRUE(muxed && muxed->status.Success());
  // The file is measured as its own source here. The duration check then compares like with like,
  // and the test is about the windows staying within the 12 s of pictures.
  auto packets = probe::PacketDuration(base::Context::Background(), *ffprobe, long_subs);
  ASSERT_TRUE(packets) << packets.error().Message();
  Expectations measured{.duration_s = 30, .measured_source_duration_s = *packets};
  got = Check(base::Context::Background(), tools, long_subs, measured);
  ASSERT_TRUE(got) << got.error().Message();
  // Shows that the container really runs on to the subtitle's end, well past the pictures;
  // otherwise the case would prove nothing.
  EXPECT_GT(got->duration_s, 20);

  // The content is no film at all, yet the error is about size, so the size floor is applied
  // before anything looks inside the file.
  auto tiny = Check(base::Context::Background(), tools, dir.File("tiny.mkv", 65535), want);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().Message(), "file is only 65535 bytes (minimum 65536)");
}

// A subtitle that outlasts the pictures by 18 s, in MKV and MP4 outputs: a whole transcode
// passes, one whose pictures stop halfway (its sound and subtitle run on) fails.
TEST(RealCheck, SubtitleOutlastingThePicturesAndCutOffPictures) {
  auto ffmpeg = base::LookPath("ffmpeg");
  auto ffprobe = base::LookPath("ffprobe");
  if (!ffmpeg || !ffprobe) GTEST_SKIP() << "ffmpeg or ffprobe not found";
  TempDir dir;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-v", "error", "-y"});
    auto made = base::Run(base::Context::Background(), {.program = *ffmpeg, .args = args});
    return made && made->status.Success();
  };
  std::string pictures = dir / "pictures.mkv";
  // The keyframes are 25 pictures or one second apart, and pictures and sound both last 12 s.
  ASSERT_TRUE(run({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=12", "-f", "lavfi", "-i",
                   "sine=d=12", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a",
                   "aac", pictures}));
  std::string srt = dir / "cues.srt";
  std::ofstream(srt) << "1\n00:00:01,000 --> 00:00:30,000\nStill talking\n\n";
  std::string src = dir / "src.mkv";
  ASSERT_TRUE(run({"-i", pictures, "-i", srt, "-map", "0", "-map", "1", "-c", "copy", src}));
  auto info = probe::Probe(base::Context::Background(), *ffprobe, src);
  ASSERT_TRUE(info);
  // Confirms the setup: the cue ending at 30 s, not the 12 s of pictures, sets the container's
  // length.
  ASSERT_NEAR(info->duration_s, 30, 0.5);
  Expectations want{.duration_s = info->duration_s,
                    .source_container = info->container,
                    .video_streams = 1,
                    .audio_streams = 1,
                    .subtitle_streams = 1};
  Tools tools{.ffmpeg = *ffmpeg, .ffprobe = *ffprobe};

  struct Case {
    const char* name;
    const char* subtitle_codec;
    bool cut;
  };
  // MP4 cannot carry the SRT track as it is, so those cases convert it to mov_text; Matroska takes
  // a plain copy.
  const Case cases[] = {
      {"whole.mkv", "copy", false},
      {"whole.mp4", "mov_text", false},
      {"cut.mkv", "copy", true},
      {"cut.mp4", "mov_text", true},
  };
  for (const Case& c : cases) {
    std::string out = dir / c.name;
    std::vector<std::string> args;
    // A cut encode: the pictures of the first 6 s, the sound and subtitle of the whole source.
    if (c.cut) args = {"-t", "6"};
    args.insert(args.end(),
                {"-i", src, "-i", src, "-map", "0:v", "-map", "1:a", "-map", "1:s", "-c:v",
                 "libx264", "-preset", "ultrafast", "-c:a", "copy", "-c:s", c.subtitle_codec, out});
    ASSERT_TRUE(run(args)) << c.name;
    auto got = Check(base::Context::Background(), tools, out, want, src);
    if (c.cut) {
      ASSERT_FALSE(got) << c.name;
      // The cut file still lasts 30 s with the right tracks, so duration and counts find nothing.
      // Only the comparison with the source's pictures, 6 s against 12, gives it away.
      EXPECT_THAT(got.error().Message(), StartsWith("pictures end at 6.0s, the source's at 12.0s"))
          << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      // The whole transcode keeps the long subtitle, so its container outlasts the pictures and it
      // passes all the same.
      EXPECT_GT(got->duration_s, 20) << c.name;
    }
  }
}

}  // namespace
}  // namespace salverin::media::verify
