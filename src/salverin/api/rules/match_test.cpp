/*
 * Pins the exact sentences and numbers the rule matcher gives, from single glob patterns up to
 * whole rules. The table tests start from the record MakeFile builds and change only what a case
 * is about, so a failure points at one test in the matcher. Probe results are built by hand from
 * the stream helpers, and a null probe stands for a file not yet probed. The last test instead
 * encodes a short clip and probes it with the installed tools, which ties the HDR check to real
 * ffprobe output.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/context.h"
#include "base/process.h"
#include "salverin/api/rules/rules.h"
#include "salverin/api/store/files.h"

namespace salverin::api::rules {
namespace {

using probe::MediaInfo;
using probe::Stream;

TEST(GlobTest, Table) {
  struct Case {
    std::string pattern;
    std::string path;
    bool want;
  };
  // The "é" row shows that "?" takes one character, not one byte. The empty pattern matches only
  // the empty path, but MatchMismatch never gets that far with an empty glob, since it treats it
  // as no test.
  const std::vector<Case> cases = {
      {"Movies/**", "Movies/A/B/x.mkv", true},
      {"Movies/**", "TV/x.mkv", false},
      {"Movies/*", "Movies/x.mkv", true},
      {"Movies/*", "Movies/A/x.mkv", false},
      {"*.mkv", "a/b.mkv", false},
      {"**/*.mkv", "b.mkv", true},
      {"**/*.mkv", "a/b/c.mkv", true},
      {"**/Extras/**", "Movies/Film/Extras/x.mkv", true},
      {"**/Extras/**", "Movies/Film/ExtrasX/x.mkv", false},
      {"Movies/?.mkv", "Movies/é.mkv", true},
      {"Movies/?.mkv", "Movies/ab.mkv", false},
      {"Movies/*.{mkv,mp4}", "Movies/a.mp4", true},
      {"Movies/*.{mkv,mp4}", "Movies/a.avi", false},
      {"{Movies,TV/Shows}/**", "TV/Shows/S1/e.mkv", true},
      {"{Movies,TV/Shows}/**", "TV/Other/e.mkv", false},
      {"Season [0-9][0-9]/*", "Season 01/e.mkv", true},
      {"Season [0-9][0-9]/*", "Season 1x/e.mkv", false},
      {"[!.]*", "visible.mkv", true},
      {"[!.]*", ".hidden.mkv", false},
      {"[]]x", "]x", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"a**b", "axxb", true},
      {"a**b", "ax/xb", false},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) {
    // Each pattern in the table must also be valid, so a false match result here cannot come from
    // a pattern that failed to parse.
    EXPECT_TRUE(ValidGlob(c.pattern)) << c.pattern;
    EXPECT_EQ(GlobMatch(c.pattern, c.path), c.want) << c.pattern << " on " << c.path;
  }
}

// The bad forms are an unclosed class, an unclosed brace, a trailing backslash, a reversed range
// and an unclosed class inside braces.
TEST(GlobTest, UnparsablePatternsAreRefusedAndMatchNothing) {
  for (std::string_view p : {"[abc", "{a,b", "x\\", "[z-a]", "a/{b,[c}/d"}) {
    EXPECT_FALSE(ValidGlob(p)) << p;
    // This path is the same text as the first pattern, so a matcher that fell back to plain
    // comparison would fail here.
    EXPECT_FALSE(GlobMatch(p, "[abc")) << p;
    EXPECT_FALSE(GlobMatch(p, "a")) << p;
  }
}

// The baseline passes a default RuleMatch. Its numbers are tied to expected values further down,
// so changing them breaks those cases.
store::File MakeFile(std::string rel_path = "Movies/A/Film.mkv") {
  store::File f;
  f.rel_path = std::move(rel_path);
  f.role = "original";
  f.container = "mkv";
  f.video_codec = "h264";
  f.height = 1080;
  // With the duration of 1000 s this makes 8,000,000,000 bits / 1000 s / 1000 = 8000 kbit/s, the
  // rate the bitrate cases expect.
  f.size = 1'000'000'000;
  f.duration_s = 1000;
  return f;
}

// No bit rate is set here; a test that needs one fills it in afterwards.
Stream VideoStream(std::string codec, int height, std::string transfer = "") {
  Stream s;
  s.kind = "video";
  s.codec = std::move(codec);
  s.height = height;
  s.color_transfer = std::move(transfer);
  return s;
}

Stream AudioStream(std::string lang) {
  Stream s;
  s.kind = "audio";
  s.codec = "aac";
  s.language = std::move(lang);
  return s;
}

// Each case alters a fresh record, probe and match through its setup function. The optional probe
// starts empty, so a case that leaves it alone tests an unprobed file.
TEST(MatchTest, Reasons) {
  struct Case {
    std::string name;
    std::function<void(store::File&, std::optional<MediaInfo>&, RuleMatch&)> setup;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"qualifies", [](auto&, auto&, auto&) {}, ""},
      {"output before everything",
       [](store::File& f, auto&, RuleMatch& m) {
         // The container would fail as well, since the record says mkv; the role sentence shows
         // that the role is tested first.
         f.role = "output";
         m.containers = {"mp4"};
       },
       "Salverin wrote it."},
      {"duplicate", [](store::File& f, auto&, auto&) { f.role = "duplicate"; },
       "It is a duplicate of another file in this folder."},
      {"in progress", [](store::File& f, auto&, auto&) { f.role = "in_progress"; },
       "It is still being written."},
      {"odd role", [](store::File& f, auto&, auto&) { f.role = "sidecar"; },
       "Its role sidecar is not an original."},
      {"unknown container",
       [](store::File& f, auto&, RuleMatch& m) {
         f.container = "";
         m.containers = {"mkv", "mp4"};
       },
       "Its container unknown is not one of mkv, mp4."},
      {"codec from the probe wins",
       [](store::File&, std::optional<MediaInfo>& i, RuleMatch& m) {
         // The record still says h264, which the list allows, so the refusal can only come from
         // the probed codec.
         i = MediaInfo{.streams = {VideoStream("hevc", 2160)}};
         m.video_codecs = {"h264"};
       },
       "Its video codec hevc is not one of h264."},
      {"empty probe codec falls back to the record",
       [](store::File&, std::optional<MediaInfo>& i, RuleMatch& m) {
         // A stream is present but tells nothing, so the codec comes from the record, h264, and
         // passes.
         i = MediaInfo{.streams = {VideoStream("", 0)}};
         m.video_codecs = {"h264"};
       },
       ""},
      {"no codec at all",
       [](store::File& f, auto&, RuleMatch& m) {
         f.video_codec = "";
         m.video_codecs = {"h264"};
       },
       "Its video codec unknown is not one of h264."},
      {"glob", [](auto&, auto&, RuleMatch& m) { m.glob = "TV/**"; },
       "Its path does not match TV/**."},
      {"includes",
       [](auto&, auto&, RuleMatch& m) {
         // The second pattern misses too: the path is Movies/A/Film.mkv and "*" does not cross a
         // slash.
         m.include_globs = {"TV/**", "*.mkv"};
       },
       "Its path matches none of the include patterns."},
      {"exclude wins over include",
       [](store::File& f, auto&, RuleMatch& m) {
         // The include pattern takes this path, so only the exclude test can refuse it.
         f.rel_path = "Movies/Film/Extras/x.mkv";
         m.include_globs = {"Movies/**"};
         m.exclude_globs = {"**/Extras/**"};
       },
       "Its path matches an exclude pattern."},
      {"below the minimum height",
       [](store::File& f, auto&, RuleMatch& m) {
         f.height = 720;
         m.min_height = 1080;
       },
       "It is 720p, below the 1080p minimum."},
      {"unknown height and a maximum",
       [](store::File& f, auto&, RuleMatch& m) {
         f.height = 0;
         m.max_height = 1080;
       },
       "It is 0p, above the 1080p maximum."},
      {"height from the probe",
       [](store::File&, std::optional<MediaInfo>& i, RuleMatch& m) {
         // The record's 1080 would pass, as the maximum itself is allowed; the probed 2160
         // replaces it and fails.
         i = MediaInfo{.streams = {VideoStream("h264", 2160)}};
         m.max_height = 1080;
       },
       "It is 2160p, above the 1080p maximum."},
      {"bitrate minimum", [](store::File&, auto&, RuleMatch& m) { m.min_bitrate_kbps = 8001; },
       "Its video runs at 8000 kbit/s, below the 8001 kbit/s minimum."},
      {"no duration counts as 0 kbit/s",
       [](store::File& f, auto&, RuleMatch& m) {
         // Without a duration the rate cannot be worked out and comes back as 0, so even a minimum
         // of 1 refuses the file.
         f.duration_s = 0;
         m.min_bitrate_kbps = 1;
       },
       "Its video runs at 0 kbit/s, below the 1 kbit/s minimum."},
      {"sdr wanted, hdr found",
       [](store::File&, std::optional<MediaInfo>& i, RuleMatch& m) {
         // smpte2084 is the PQ transfer function, which marks the stream as HDR without any HDR10
         // metadata.
         i = MediaInfo{.streams = {VideoStream("hevc", 2160, "smpte2084")}};
         m.dynamic_range = "sdr";
       },
       "It is not SDR."},
      {"hdr10 metadata counts as hdr",
       [](store::File&, std::optional<MediaInfo>& i, RuleMatch& m) {
         // The transfer is left empty, so the metadata alone has to make the file HDR. An entry
         // with default values is enough, because only its presence is tested.
         Stream v = VideoStream("hevc", 2160);
         v.hdr10 = probe::HDR10Static{};
         i = MediaInfo{.streams = {v}};
         m.dynamic_range = "hdr";
       },
       ""},
      {"hdr wanted on an unprobed file",
       [](store::File&, auto&, RuleMatch& m) { m.dynamic_range = "hdr"; }, "It is not HDR."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::File f = MakeFile();
    std::optional<MediaInfo> info;
    RuleMatch m;
    c.setup(f, info, m);
    // An empty optional becomes a null pointer, the form in which the matcher takes an unprobed
    // file.
    EXPECT_EQ(MatchMismatch(f, info ? &*info : nullptr, m), c.want);
  }
}

TEST(MatchTest, SourceBitrate) {
  store::File f = MakeFile();
  EXPECT_EQ(SourceBitrateKbps(f, nullptr), 8000);
  MediaInfo with_rate{.streams = {VideoStream("h264", 1080)}};
  // Integer division cuts 7999.999 down to 7999. The size estimate would give 8000, so the result
  // also shows that the stream's rate was used.
  with_rate.streams[0].bit_rate = 7'999'999;
  EXPECT_EQ(SourceBitrateKbps(f, &with_rate), 7999);
  // The probe's duration beats the record's; the probe's size is used when the record has none.
  MediaInfo probed{.duration_s = 500, .size_bytes = 10};
  // 1,000,000,000 bytes * 8 / 500 s / 1000 = 16000. Using the probe's 10 bytes would give 0.
  EXPECT_EQ(SourceBitrateKbps(f, &probed), 16000);
  f.size = 0;
  // Now the probe's 10 bytes count: 80 bits / 500 s / 1000 = 0.00016, which is cut to 0.
  EXPECT_EQ(SourceBitrateKbps(f, &probed), 0);
}

// Rules are written as JSON and go through DecodeRuleText and ApplyRuleDefaults, so the cases also
// depend on how the text is decoded and which defaults are filled in.
TEST(MatchTest, RuleReasons) {
  // The probes say hevc while the record says h264, so "It is already hevc." can only come from
  // the probe. Neither probe has a subtitle track.
  const MediaInfo english{.streams = {VideoStream("hevc", 2160), AudioStream("eng")}};
  const MediaInfo bilingual{
      .streams = {VideoStream("hevc", 2160), AudioStream("eng"), AudioStream("fre")}};
  struct Case {
    std::string name;
    std::string rule;
    // Null means unprobed. Otherwise it points at one of the two probes above, which must outlive
    // the table.
    const MediaInfo* info;
    std::string want;
  };
  // In the scaling rows the source is 2160 high: a maximum of 1080 leaves work to do, while 2160
  // does not, so the codec test refuses the file. In the copy rows "fre" is the one track outside
  // the chosen languages, so only the bilingual probe qualifies for the audio rule.
  const std::vector<Case> cases = {
      {"scaled down, so it qualifies",
       R"({"match":{"skip_target_codec":true},"transcode":{"video_codec":"hevc","max_height":1080}})",
       &english, ""},
      {"already the target",
       R"({"match":{"skip_target_codec":true},"transcode":{"video_codec":"hevc"}})", &english,
       "It is already hevc."},
      {"output height not below the source",
       R"({"match":{"skip_target_codec":true},"transcode":{"video_codec":"hevc","max_height":2160}})",
       &english, "It is already hevc."},
      {"skip off", R"({"transcode":{"video_codec":"hevc"}})", &english, ""},
      {"copy rule without the target test",
       R"({"match":{"skip_target_codec":true},"transcode":{"video_codec":"hevc","video_mode":"copy"}})",
       &english, ""},
      {"copy dropping nothing", R"({"transcode":{"video_mode":"copy","audio_languages":["eng"]}})",
       &english, "Its audio has no track outside the chosen languages to drop."},
      {"copy dropping a track", R"({"transcode":{"video_mode":"copy","audio_languages":["eng"]}})",
       &bilingual, ""},
      {"copy on an unprobed file",
       R"({"transcode":{"video_mode":"copy","audio_languages":["eng"]}})", nullptr,
       "It has not been probed yet."},
      {"copy, subtitles only",
       R"({"transcode":{"video_mode":"copy","subtitle_languages":["eng"]}})", &english,
       "Its subtitles have no track outside the chosen languages to drop."},
      {"copy, both lists",
       R"({"transcode":{"video_mode":"copy","audio_languages":["eng"],"subtitle_languages":["eng"]}})",
       &english, "It has no audio or subtitle track outside the chosen languages to drop."},
      {"copy without lists", R"({"transcode":{"video_codec":"copy"}})", &english, ""},
      // Without a probe the tracks are unknown: no rule takes the file, whatever its record
      // says, but a file the rule's paths leave out says so.
      {"unprobed, every test passing on its record",
       R"({"match":{"containers":["mkv"],"video_codecs":["h264"]},"transcode":{"video_codec":"hevc"}})",
       nullptr, "It has not been probed yet."},
      {"copy without lists, unprobed", R"({"transcode":{"video_codec":"copy"}})", nullptr,
       "It has not been probed yet."},
      {"unprobed and outside the include patterns",
       R"({"match":{"include_globs":["TV/**"]},"transcode":{"video_codec":"hevc"}})", nullptr,
       "Its path matches none of the include patterns."},
      {"unprobed and excluded", R"({"match":{"exclude_globs":["Movies/**"]}})", nullptr,
       "Its path matches an exclude pattern."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rule = DecodeRuleText(c.rule);
    // ASSERT leaves the whole test, which keeps the next line from using a failed result; the
    // remaining cases are then not run.
    ASSERT_TRUE(rule);
    ApplyRuleDefaults(*rule);
    EXPECT_EQ(RuleMismatch(MakeFile(), c.info, *rule), c.want);
  }
  // The role comes first, probed or not.
  store::File output = MakeFile();
  output.role = "output";
  auto any = DecodeRuleText(R"({"transcode":{"video_codec":"hevc"}})");
  ASSERT_TRUE(any);
  // The probe is null, so a later role test would have given the not-probed reason instead.
  EXPECT_EQ(RuleMismatch(output, nullptr, *any), "Salverin wrote it.");
}

// A real HEVC file tagged as PQ, probed by ffprobe, is HDR.
TEST(MatchTest, ProbedHDRFile) {
  // The tools are optional on a build machine, so their absence skips the test instead of failing
  // it.
  if (!base::LookPath("ffmpeg") || !base::LookPath("ffprobe")) {
    GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }
  // The process id keeps test runs that overlap on one machine out of each other's folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("rules-hdr-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A failed ASSERT returns early, so the folder is removed by a destructor and not by a last
  // statement.
  struct Cleanup {
    std::filesystem::path p;
    ~Cleanup() { std::filesystem::remove_all(p); }
  } cleanup{dir};
  const std::string path = (dir / "hdr.mkv").string();
  // Makes half a second of a generated test picture as 10-bit HEVC. The smpte2084 transfer tag is
  // what the test depends on.
  auto out = base::Run(base::Context::Background(),
                       base::Command{.program = "ffmpeg",
                                     .args = {"-hide_banner",
                                              "-loglevel",
                                              "error",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "testsrc2=size=320x240:rate=10:duration=0.5",
                                              "-c:v",
                                              "libx265",
                                              "-x265-params",
                                              "log-level=error",
                                              "-pix_fmt",
                                              "yuv420p10le",
                                              "-color_primaries",
                                              "bt2020",
                                              "-color_trc",
                                              "smpte2084",
                                              "-colorspace",
                                              "bt2020nc",
                                              "-y",
                                              path}});
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(base::CheckExit(*out)) << out->err_tail;
  auto info = probe::Probe(base::Context::Background(), "ffprobe", path);
  ASSERT_TRUE(info) << info.error().Message();
  store::File f = MakeFile();
  // Only the dynamic range is set, so the invented height, codec and size of the record cannot
  // affect the outcome.
  RuleMatch m;
  m.dynamic_range = "sdr";
  EXPECT_EQ(MatchMismatch(f, &*info, m), "It is not SDR.");
  m.dynamic_range = "hdr";
  EXPECT_EQ(MatchMismatch(f, &*info, m), "");
}

}  // namespace
}  // namespace salverin::api::rules
