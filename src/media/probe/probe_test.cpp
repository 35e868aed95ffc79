/*
 * Checks the ffprobe module at two levels: first its pure functions on fixed text, then Probe on
 * real files. The table-driven tests feed small documents through a parser and compare the
 * resulting model, error or argument list. The run tests build their input with FFmpeg in a fresh
 * TempDir, call Probe and look at the model or the error message. Those that need the tools skip
 * themselves through HaveTools, and no state passes from one test to the next.
 */
#include "media/probe/probe.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "base/testing.h"

namespace salverin::media::probe {
namespace {

namespace fs = std::filesystem;

// PROBE_TESTDATA has to be defined by the build as the folder's path. A file that can't be opened
// gives an empty string here, which Parse refuses, so the calling test stops at its ASSERT_TRUE
// with a parse error.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(PROBE_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A one-stream ffprobe document around the given stream members.
std::string OneStream(const std::string& members, const std::string& format = "\"mpegts\"") {
  // `members` follows a comma, so it must hold at least one member and not start with a comma.
  // `format` is pasted in raw and brings its own quotes. With "codec_type":"data" the result is
  // {"streams":[{"index":0,"codec_type":"data"}],"format":{"format_name":"mpegts"}}.
  return R"({"streams":[{"index":0,)" + members + R"(}],"format":{"format_name":)" + format + "}}";
}

TEST(Parse, HDR10AndDolbyVisionSideData) {
  auto info = Parse(ReadFixture("hdr10_dovi.json"));
  ASSERT_TRUE(info) << info.error().Message();
  // ffprobe reports this format as "matroska,webm"; the model keeps the name in front of the first
  // comma.
  EXPECT_EQ(info->container, "matroska");
  EXPECT_DOUBLE_EQ(info->duration_s, 7801.208);
  // Larger than 32 bits can hold, so this also fails if the size is ever read through a narrower
  // integer.
  EXPECT_EQ(info->size_bytes, 61230458112);
  EXPECT_EQ(info->bit_rate, 62791532);
  ASSERT_EQ(info->streams.size(), 5u);

  const Stream& v = info->streams[0];
  EXPECT_EQ(v.kind, "video");
  // The tag is kept as ffprobe prints it, even when all four of its bytes are zero.
  EXPECT_EQ(v.codec_tag, "[0][0][0][0]");
  EXPECT_EQ(v.profile, "Main 10");
  EXPECT_EQ(v.level, 153);
  EXPECT_EQ(v.bit_depth, 10);
  // The NTSC film rate 24000/1001 has no exact decimal form. The tolerance still tells it from a
  // plain 24, which is 0.024 away.
  EXPECT_NEAR(v.frame_rate, 23.976, 0.001);
  EXPECT_EQ(v.color_primaries, "bt2020");
  EXPECT_EQ(v.color_transfer, "smpte2084");
  EXPECT_EQ(v.color_space, "bt2020nc");
  EXPECT_TRUE(v.is_default);
  EXPECT_TRUE(v.dolby_vision);
  EXPECT_EQ(v.dv_profile, 8);
  ASSERT_TRUE(v.hdr10.has_value());
  // Chromaticities are in units of 1/50000 and luminance in units of 1/10000, with the maximum
  // first. G's x of 13250 is therefore 0.265, and L(10000000,50) means 1000 down to 0.005 cd/m².
  EXPECT_EQ(v.hdr10->master_display,
            "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)");
  EXPECT_EQ(v.hdr10->max_cll, 1000);
  EXPECT_EQ(v.hdr10->max_fall, 400);

  const Stream& a = info->streams[1];
  EXPECT_EQ(a.codec, "truehd");
  EXPECT_EQ(a.bit_depth, 24);
  EXPECT_EQ(a.sample_rate, 48000);
  EXPECT_EQ(a.channels, 8);
  EXPECT_EQ(a.language, "eng");
  EXPECT_EQ(a.title, "TrueHD Atmos 7.1");
  EXPECT_TRUE(a.disposition.original);
  EXPECT_EQ(a.frame_rate, 0);  // only video streams get a rate
  EXPECT_FALSE(a.hdr10.has_value());

  EXPECT_EQ(info->streams[2].bit_rate, 640000);
  EXPECT_TRUE(info->streams[2].disposition.dub);
  EXPECT_TRUE(info->streams[3].forced);
  EXPECT_EQ(info->streams[4].kind, "attachment");
  EXPECT_EQ(CountStreams(&*info, "audio"), 2);
  // Both helpers accept a null model, so a caller without a probe result needs no check of its
  // own.
  EXPECT_EQ(CountStreams(nullptr, "audio"), 0);
  // The result points into the model's own stream list, so it is valid only while that MediaInfo
  // lives and its list isn't changed.
  EXPECT_EQ(FirstVideo(&*info), &info->streams[0]);
  EXPECT_EQ(FirstVideo(nullptr), nullptr);
}

// A stream can be Dolby Vision with no HDR10 metadata and no colour description at all. Code that
// decides on HDR from color_transfer alone would take this one for SDR; dolby_vision and
// dv_profile carry the information.
TEST(Parse, DolbyVisionProfile5WithoutHDR10) {
  auto info = Parse(ReadFixture("dovi_profile5.json"));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->container, "mov");
  const Stream& v = info->streams[0];
  EXPECT_TRUE(v.dolby_vision);
  EXPECT_EQ(v.dv_profile, 5);
  EXPECT_FALSE(v.hdr10.has_value());
  EXPECT_EQ(v.color_transfer, "");
  EXPECT_EQ(v.color_primaries, "");
  EXPECT_EQ(v.color_space, "");
  EXPECT_EQ(v.codec_tag, "dvh1");
}

TEST(Parse, StreamFields) {
  struct Case {
    const char* name;
    std::string doc;
    // Receives the parsed model. Most checks read streams[0] without testing the size, so their
    // documents must hold a stream.
    std::function<void(const MediaInfo&)> check;
  };
  const Case cases[] = {
      {"format name without comma kept whole", OneStream(R"("codec_type":"data")"),
       [](const MediaInfo& m) { EXPECT_EQ(m.container, "mpegts"); }},
      {"disposition 2 is not set",
       OneStream(R"("codec_type":"audio","disposition":{"default":2,"forced":1,"comment":1})"),
       [](const MediaInfo& m) {
         // A flag counts as set at exactly 1: "default":2 reads as false while "forced":1 reads as
         // true.
         EXPECT_FALSE(m.streams[0].is_default);
         EXPECT_TRUE(m.streams[0].forced);
         // ffprobe's key is "comment"; the model's field is commentary.
         EXPECT_TRUE(m.streams[0].disposition.commentary);
       }},
      {"avg 0/0 falls back to r_frame_rate",
       OneStream(R"("codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"25/1")"),
       [](const MediaInfo& m) { EXPECT_DOUBLE_EQ(m.streams[0].frame_rate, 25); }},
      {"both rates 0/0",
       OneStream(R"("codec_type":"video","avg_frame_rate":"0/0","r_frame_rate":"0/0")"),
       [](const MediaInfo& m) { EXPECT_EQ(m.streams[0].frame_rate, 0); }},
      {"10-bit pixel format without raw bits",
       OneStream(R"("codec_type":"video","pix_fmt":"yuv420p10le","bits_per_raw_sample":"")"),
       [](const MediaInfo& m) { EXPECT_EQ(m.streams[0].bit_depth, 10); }},
      {"12-bit pixel format stays unknown",
       OneStream(R"("codec_type":"video","pix_fmt":"yuv420p12le")"),
       [](const MediaInfo& m) { EXPECT_EQ(m.streams[0].bit_depth, 0); }},
      {"unknown transfer emptied, reserved primaries emptied",
       OneStream(R"("codec_type":"video","color_transfer":"unknown","color_primaries":"reserved")"),
       [](const MediaInfo& m) {
         // "unknown" and "reserved" say nothing about the colour, so both become empty and callers
         // have a single value to test for.
         EXPECT_EQ(m.streams[0].color_transfer, "");
         EXPECT_EQ(m.streams[0].color_primaries, "");
       }},
      {"colour of a non-video stream is not kept",
       OneStream(R"("codec_type":"audio","color_transfer":"smpte2084","pix_fmt":"yuv420p10le")"),
       [](const MediaInfo& m) {
         EXPECT_EQ(m.streams[0].color_transfer, "");
         EXPECT_EQ(m.streams[0].pix_fmt, "");
         // The pixel format is dropped from a stream that isn't video, yet its "10le" still sets
         // the depth: the depth is worked out from ffprobe's text, not from the stored pix_fmt.
         EXPECT_EQ(m.streams[0].bit_depth, 10);
       }},
      {"mastering without max luminance, light level still read",
       OneStream(R"("codec_type":"video","side_data_list":[
          {"side_data_type":"Mastering display metadata","red_x":"34000/50000"},
          {"side_data_type":"Content light level metadata","max_content":600,"max_average":"n/a"}])"),
       [](const MediaInfo& m) {
         // The light level entry is enough to create hdr10. The mastering entry lacks its
         // luminance and the other coordinates, so no partial display string is built from it.
         ASSERT_TRUE(m.streams[0].hdr10.has_value());
         EXPECT_EQ(m.streams[0].hdr10->master_display, "");
         EXPECT_EQ(m.streams[0].hdr10->max_cll, 600);
         // "n/a" where a number belongs gives 0 and doesn't fail the document.
         EXPECT_EQ(m.streams[0].hdr10->max_fall, 0);
       }},
      {"numbers that do not read give 0",
       OneStream(
           R"("codec_type":"audio","bit_rate":"N/A","sample_rate":" 44100","start_time":"-0.021")"),
       [](const MediaInfo& m) {
         EXPECT_EQ(m.streams[0].bit_rate, 0);
         // Leading blanks are skipped, so " 44100" reads as 44100, whereas "N/A" has no digits at
         // its start and gives 0.
         EXPECT_EQ(m.streams[0].sample_rate, 44100);
         // Start times may be negative and are not clamped to 0.
         EXPECT_DOUBLE_EQ(m.streams[0].start_s, -0.021);
       }},
      {"format numbers",
       R"({"format":{"format_name":"avi","duration":"N/A","size":"12abc","bit_rate":"", "start_time":"1.4"}})",
       [](const MediaInfo& m) {
         EXPECT_EQ(m.container, "avi");
         EXPECT_EQ(m.duration_s, 0);
         // Reading stops at the first character that isn't a digit: "12abc" gives 12.
         EXPECT_EQ(m.size_bytes, 12);
         EXPECT_EQ(m.bit_rate, 0);
         EXPECT_DOUBLE_EQ(m.start_s, 1.4);
         // A document without "streams" is valid and gives an empty list.
         EXPECT_TRUE(m.streams.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Parse(c.doc);
    ASSERT_TRUE(m) << m.error().Message();
    // Calling an empty std::function throws, so a case written without a check stops here with its
    // name in the trace.
    ASSERT_TRUE(c.check);
    c.check(*m);
  }
}

// Parse forgives text that isn't a number but not a wrong JSON type. ffprobe writes "index" as a
// number and "duration" as a string, so "index":"0" and "duration":1.5 are both errors, as is
// "streams" given as an object.
TEST(Parse, Rejects) {
  const char* docs[] = {
      "",
      "not json",
      "[1,2]",
      R"({"streams":[{"index":"0"}]})",
      R"({"streams":{"index":0}})",
      R"({"format":{"duration":1.5}})",
  };
  for (const char* d : docs) {
    SCOPED_TRACE(d);
    auto m = Parse(d);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Message().starts_with("parse ffprobe: ")) << m.error().Message();
  }
}

TEST(Model, JSONKeysOrderAndOmissions) {
  MediaInfo m;
  m.container = "matroska";
  m.duration_s = 2.5;
  m.size_bytes = 1000;
  Stream v;
  v.index = 0;
  v.kind = "video";
  v.codec = "h264";
  v.width = 320;
  v.height = 240;
  v.is_default = true;
  // Of these three members just max_cll is written: an empty display string and a zero light level
  // count as absent.
  v.hdr10 = HDR10Static{.master_display = "", .max_cll = 1000, .max_fall = 0};
  v.codec_tag = "avc1";
  v.frame_rate = 25;
  Stream a;
  a.index = 2;
  a.kind = "audio";
  a.codec = "aac";
  a.attached_pic = false;
  a.disposition.karaoke = true;
  m.streams = {v, a};
  // ordered_json keeps the keys in the order they were added. Plain nlohmann::json sorts them, and
  // the comparison below would then say nothing about the order.
  nlohmann::ordered_json j = m;
  // "index" and "default" are written even when 0 or false, while other unset members, such as the
  // audio stream's width or its false attached_pic, are left out.
  EXPECT_EQ(
      j.dump(),
      R"({"container":"matroska","duration_s":2.5,"size_bytes":1000,"streams":[)"
      R"({"index":0,"codec_type":"video","codec_name":"h264","width":320,"height":240,)"
      R"("default":true,"hdr10":{"max_cll":1000},"codec_tag":"avc1","frame_rate":25.0},)"
      R"({"index":2,"codec_type":"audio","codec_name":"aac","default":false,"karaoke":true}]})");
  // Reading back must restore each omitted member to its default, or the two models would differ.
  EXPECT_EQ(j.get<MediaInfo>(), m);

  nlohmann::ordered_json empty = MediaInfo{};
  // An empty stream list is written as null, not [], and the next check shows that null reads back
  // as an empty list.
  EXPECT_EQ(empty.dump(), R"({"container":"","duration_s":0.0,"size_bytes":0,"streams":null})");
  EXPECT_EQ(empty.get<MediaInfo>(), MediaInfo{});

  auto parsed = Parse(ReadFixture("hdr10_dovi.json"));
  ASSERT_TRUE(parsed);
  // Plain json reorders the keys, so this round trip also shows that reading doesn't depend on
  // their order.
  nlohmann::json round = *parsed;
  EXPECT_EQ(round.get<MediaInfo>(), *parsed);
}

// The "file:" prefix and an absolute path keep "-i.mkv" from being read as an option and
// "concat:..." as a protocol. A relative name is resolved against the working directory, and ".."
// at the root stays at the root.
TEST(Args, FileNamesAreNeverOptionsOrProtocols) {
  std::string cwd = fs::current_path().string();
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/media/a.mkv", "file:/media/a.mkv"},
      {"/media/./x/../a.mkv", "file:/media/a.mkv"},
      {"//media//a.mkv/", "file:/media/a.mkv"},
      {"-i.mkv", "file:" + cwd + "/-i.mkv"},
      {"concat:/a.ts|/b.ts", "file:" + cwd + "/concat:/a.ts|/b.ts"},
      {"/../../etc/passwd", "file:/etc/passwd"},
  };
  for (const Case& c : cases) EXPECT_EQ(InputPath(c.path), c.want) << c.path;

  EXPECT_EQ(JSONArgs("/m/a.mkv"),
            (std::vector<std::string>{"-v", "error", "-print_format", "json", "-show_format",
                                      "-show_streams", "file:/m/a.mkv"}));
  EXPECT_EQ(ChaptersArgs("/m/a.mkv"),
            (std::vector<std::string>{"-v", "error", "-print_format", "json", "-show_chapters",
                                      "file:/m/a.mkv"}));
  // Two intervals: "%+#1" reads one packet from the start, and "99999%" seeks to second 99999 and
  // reads to the end, which for a shorter file lands near its last packets. "csv=p=0" leaves the
  // bare times without a section name.
  EXPECT_EQ(PlayableEndArgs("/m/a.mkv"),
            (std::vector<std::string>{"-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "packet=pts_time", "-of", "csv=p=0", "-read_intervals",
                                      "%+#1,99999%", "file:/m/a.mkv"}));
  // The 3 is the stream's index among all streams of the file, unlike "v:0" above, which counts
  // video streams. "%+#5" limits the read to five packets from the start.
  EXPECT_EQ(HDR10PlusArgs("/m/a.mkv", 3),
            (std::vector<std::string>{"-v", "error", "-print_format", "json", "-select_streams",
                                      "3", "-read_intervals", "%+#5", "-show_entries",
                                      "frame_side_data=side_data_type", "file:/m/a.mkv"}));
}

// One matching entry in any frame is enough: the first document has it in its second frame. Frames
// without side data, or no "frames" at all, mean false and not an error.
TEST(HDR10Plus, Parse) {
  struct Case {
    const char* doc;
    bool want;
  } cases[] = {
      {R"({"frames":[{"side_data_list":[{"side_data_type":"Mastering display metadata"}]},)"
       R"j({"side_data_list":[{"side_data_type":"HDR Dynamic Metadata SMPTE2094-40 (HDR10+)"}]}]})j",
       true},
      {R"({"frames":[{"side_data_list":[{"side_data_type":"Mastering display metadata"}]}]})",
       false},
      {R"({"frames":[{}]})", false},
      {R"({})", false},
  };
  for (const Case& c : cases) {
    auto got = ParseHDR10Plus(c.doc);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.doc;
  }
  // Cut-off JSON is an error, so a broken run can't pass for a film without HDR10+.
  auto bad = ParseHDR10Plus("{\"frames\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("parse ffprobe frames: "));
}

// HDR10 metadata in the frames only (an encoder's SEI): the first frame that has it gives it,
// and the tone mapper's peak is read from it.
TEST(ParseFrameHDR10, FirstFramesMetadataAndItsPeak) {
  const std::string mastering =
      R"({"side_data_type":"Mastering display metadata","red_x":"34000/50000",)"
      R"("red_y":"16000/50000","green_x":"13250/50000","green_y":"34500/50000",)"
      R"("blue_x":"7500/50000","blue_y":"3000/50000","white_point_x":"15635/50000",)"
      R"("white_point_y":"16450/50000","min_luminance":"50/10000",)"
      R"("max_luminance":"40000000/10000"})";
  const std::string light =
      R"({"side_data_type":"Content light level metadata","max_content":1000,"max_average":400})";
  // The peak is in units of 100 cd/m². With a light level, max_cll decides: 1000 gives 10,
  // although the display's maximum is 4000. With the display alone, 40000000/10000 = 4000 gives
  // 40. An HLG transfer gives 0 even though the metadata is found.
  struct Case {
    std::string name, doc;
    bool found;
    int64_t max_cll;
    std::string transfer;
    double peak;
  } cases[] = {
      {"both: the content's light level",
       R"({"frames":[{"side_data_list":[)" + mastering + "," + light + "]}]}", true, 1000,
       "smpte2084", 10},
      {"the display alone, in a later frame",
       R"({"frames":[{"side_data_list":[]},{"side_data_list":[)" + mastering + "]}]}", true, 0,
       "smpte2084", 40},
      {"an HLG film's", R"({"frames":[{"side_data_list":[)" + light + "]}]}", true, 1000,
       "arib-std-b67", 0},
      {"none", R"({"frames":[{"side_data_list":[{"side_data_type":"SEI"}]}]})", false, 0,
       "smpte2084", 0},
      {"not ffprobe's", R"({"frames":)", false, 0, "smpte2084", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s{.kind = "video", .color_transfer = c.transfer};
    s.hdr10 = ParseFrameHDR10(c.doc);
    // Has to be an ASSERT, because the next line dereferences hdr10 whenever the case expects it.
    ASSERT_EQ(s.hdr10.has_value(), c.found);
    if (c.found) EXPECT_EQ(s.hdr10->max_cll, c.max_cll);
    EXPECT_DOUBLE_EQ(s.HDR10Peak(), c.peak);
  }
}

// The message takes the last line that isn't blank and strips the exact file argument from its
// front, so "other: thing" stays whole. Text over 300 bytes is cut and marked with "…". With
// nothing but blanks, the run's error stands alone without parentheses.
TEST(RunError, LastLineWithoutPathPrefix) {
  base::Error run_err("exit status 1");
  std::string long_msg(400, 'x');
  struct Case {
    std::string tail, want;
  } cases[] = {
      {"noise\nfile:/m/a.mkv: No such file or directory\n\n  \n",
       "ffprobe /m/a.mkv: No such file or directory (exit status 1)"},
      {"other: thing\n", "ffprobe /m/a.mkv: other: thing (exit status 1)"},
      {"file:/m/a.mkv: " + long_msg,
       "ffprobe /m/a.mkv: " + std::string(300, 'x') + "… (exit status 1)"},
      {" \n\t\n", "ffprobe /m/a.mkv: exit status 1"},
      {"", "ffprobe /m/a.mkv: exit status 1"},
  };
  for (const Case& c : cases) {
    base::Error e = RunError("/m/a.mkv", "file:/m/a.mkv", run_err, c.tail);
    EXPECT_EQ(e.Message(), c.want);
  }
  // The run's error must stay wrapped, so that callers can tell a cancelled probe from a failed
  // one with base::Is.
  base::Error canceled = RunError("/m/a.mkv", "file:/m/a.mkv", base::ErrCanceled, "x");
  EXPECT_TRUE(base::Is(canceled, base::ErrCanceled));
}

// ---- Real ffprobe runs ----------------------------------------------------------------------

bool HaveTools() {
  // Both programs are required, so a machine with ffprobe alone also skips the tests that never
  // call ffmpeg.
  return base::LookPath("ffprobe").has_value() && base::LookPath("ffmpeg").has_value();
}

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("probe-test") {}
};

void FFmpeg(std::vector<std::string> args) {
  // The shared options go in front because ffmpeg reads its arguments by position and the output
  // file comes last. "-y" overwrites without asking, so a run can't wait for an answer.
  args.insert(args.begin(), {"-hide_banner", "-loglevel", "error", "-y"});
  auto out =
      base::Run(base::Context::Background(), base::Command{.program = "ffmpeg", .args = args});
  // A run can fail in two ways: base::Run returns an error, or ffmpeg ends with a bad status and
  // its last output is shown. A failed ASSERT leaves just this helper; the calling test goes on.
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_TRUE(out->status.Success()) << out->err_tail;
}

// Child processes of this test process still alive (zombies included).
int Children() {
  int n = 0;
  pid_t self = ::getpid();
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Process folders in /proc have names made of digits; everything else there is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The line reads "pid (name) state ppid ...", and the name may itself hold blanks and
    // parentheses, so the last ')' marks its end. For "42 (a) b) S 7", the text two characters
    // further on is "S 7", which gives parent 7.
    size_t close = stat.rfind(')');
    // A process may end between the listing and the read; its line is then empty and it is passed
    // over.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) ++n;
  }
  return n;
}

TEST(ProbeRun, MatroskaWithCoverAndTracks) {
  if (!HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  TempDir dir;
  FFmpeg({"-f", "lavfi", "-i", "color=c=red:s=64x64:d=1", "-frames:v", "1", dir / "cover.png"});
  {
    std::ofstream srt(dir / "subs.srt");
    srt << "1\n00:00:00,000 --> 00:00:01,000\nHello\n";
  }
  // The maps fix the stream order: the video, two audio tracks, then the subtitles. The cover is
  // attached, not mapped, and needs its mimetype for ffprobe to recognise it as a picture.
  FFmpeg({"-f",
          "lavfi",
          "-i",
          "testsrc=size=160x120:rate=25:duration=2",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440:duration=2",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=660:duration=2",
          "-i",
          dir / "subs.srt",
          "-map",
          "0:v",
          "-map",
          "1:a",
          "-map",
          "2:a",
          "-map",
          "3:s",
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-c:a",
          "aac",
          "-c:s",
          "srt",
          "-metadata:s:a:0",
          "language=eng",
          "-metadata:s:a:1",
          "language=fre",
          "-disposition:a:0",
          "0",
          "-disposition:a:1",
          "default",
          "-attach",
          dir / "cover.png",
          "-metadata:s:t",
          "mimetype=image/png",
          "-metadata:s:t",
          "filename=cover.png",
          dir / "film.mkv"});

  auto info = Probe(base::Context::Background(), "ffprobe", dir / "film.mkv");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->container, "matroska");
  // Encoded audio comes in whole frames, so the file's length need not be exactly two seconds.
  EXPECT_NEAR(info->duration_s, 2, 0.1);
  EXPECT_GT(info->size_bytes, 0);
  EXPECT_EQ(CountStreams(&*info, "audio"), 2);
  EXPECT_EQ(CountStreams(&*info, "subtitle"), 1);
  int covers = 0;
  for (const Stream& s : info->streams) {
    // ffprobe lists an attached image as a video stream, and attached_pic tells it from the film
    // itself.
    if (s.kind == "video" && s.attached_pic) {
      ++covers;
      EXPECT_EQ(s.codec, "png");
    }
  }
  EXPECT_EQ(covers, 1);
  ASSERT_NE(FirstVideo(&*info), nullptr);
  EXPECT_EQ(FirstVideo(&*info)->codec, "h264");
  EXPECT_NEAR(FirstVideo(&*info)->frame_rate, 25, 0.01);
}

TEST(ProbeRun, MissingFile) {
  if (!HaveTools()) GTEST_SKIP() << "ffprobe is not installed";
  TempDir dir;
  std::string path = dir / "missing.mkv";
  auto info = Probe(base::Context::Background(), "ffprobe", path);
  ASSERT_FALSE(info);
  // ffprobe's own line starts with "file:" and the path. That prefix is removed, so the path
  // appears once.
  EXPECT_EQ(info.error().Message(),
            "ffprobe " + path + ": No such file or directory (exit status 1)");
}

// Needs no installed tools. A program that can't be started is still reported under the media
// file's name; the rest of the text is left open.
TEST(ProbeRun, ProgramMissing) {
  auto info = Probe(base::Context::Background(), "/nonexistent/ffprobe", "/m/a.mkv");
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Message().starts_with("ffprobe /m/a.mkv: ")) << info.error().Message();
}

TEST(ProbeRun, CancelKillsFFprobe) {
  if (!HaveTools()) GTEST_SKIP() << "ffprobe is not installed";
  TempDir dir;
  // Opening a named pipe with no writer blocks ffprobe until it is killed.
  std::string fifo = dir / "stuck.ts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Probe blocks this thread, so the cancel has to come from another one. The delay gives ffprobe
  // time to start and hang in its open call.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto info = Probe(ctx, "ffprobe", fifo);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(info);
  EXPECT_TRUE(base::Is(info.error(), base::ErrCanceled)) << info.error().Message();
  EXPECT_TRUE(info.error().Message().starts_with("ffprobe " + fifo + ": "));
  // Zombies count as children, so zero means ffprobe was not just killed but also waited for.
  EXPECT_EQ(Children(), 0);
}

}  // namespace
}  // namespace salverin::media::probe
