/*
 * Tests the live ladder in two ways. The first group compares the filter graph and the argument
 * list as text and runs no program. The second group generates a short channel with ffmpeg, pipes
 * it through the command that LiveArgs builds, and then inspects the playlists and segments on
 * disk with ffprobe and a full decode. RunTool, ReadFile and Segments carry that second path,
 * which is skipped where the tools are not installed. The real runs use software encoding only;
 * the accelerators are covered by the text checks.
 */
#include "media/stream/live.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/process.h"
#include "base/testing.h"

namespace salverin::media::stream::ladder_test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Joining loses the borders between arguments, so a value that itself contains spaces needs a
// separate check on the list.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

const std::vector<Rung> kTwoRungs = {{720, "3M", "4M", "6M"}, {480, "1500k", "2M", "3M"}};

TEST(LiveFilterTest, Graphs) {
  struct Case {
    std::string accel;
    std::vector<Rung> rungs;
    std::string want;
  };
  // The cases cover each branch of the pixel format choice, the VAAPI graph, and an empty ladder,
  // which yields a split into zero outputs and no scaling chains.
  const Case cases[] = {
      {"", kTwoRungs,
       "[0:v:0]yadif=deint=interlaced,split=2[s0][s1];[s0]scale=-2:min(ih\\,720),format=yuv420p[v0]"
       ";"
       "[s1]scale=-2:min(ih\\,480),format=yuv420p[v1]"},
      {"vaapi",
       {kTwoRungs[0]},
       "[0:v:0]format=nv12,hwupload,deinterlace_vaapi=rate=frame:auto=1,split=1[s0];"
       "[s0]scale_vaapi=w=-2:h=min(ih\\,720):format=nv12[v0]"},
      {"qsv",
       {kTwoRungs[1]},
       "[0:v:0]yadif=deint=interlaced,split=1[s0];"
       "[s0]scale=-2:min(ih\\,480),format=nv12,hwupload=extra_hw_frames=64[v0]"},
      {"nvenc",
       {kTwoRungs[1]},
       "[0:v:0]yadif=deint=interlaced,split=1[s0];[s0]scale=-2:min(ih\\,480),format=nv12[v0]"},
      {"videotoolbox",
       {kTwoRungs[1]},
       "[0:v:0]yadif=deint=interlaced,split=1[s0];[s0]scale=-2:min(ih\\,480),format=nv12[v0]"},
      {"", {}, "[0:v:0]yadif=deint=interlaced,split=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveFilter(c.rungs, c.accel), c.want) << c.accel;
}

TEST(LiveArgsTest, SoftwareGolden) {
  // Pins every argument and its order. The pixel limit comes from ffexec and is written out here,
  // so a new limit there must be entered here and in the accelerator cases too.
  std::string want =
      "-hide_banner -loglevel error -nostdin -y -max_pixels 35389440 "
      "-fflags +genpts+discardcorrupt -i pipe:0 -filter_complex " +
      LiveFilter(kTwoRungs, "") +
      " -map [v0] -map 0:a:0? -b:v:0 3M -maxrate:v:0 4M -bufsize:v:0 6M"
      " -map [v1] -map 0:a:0? -b:v:1 1500k -maxrate:v:1 2M -bufsize:v:1 3M"
      " -c:v libx264 -preset veryfast -tune zerolatency -profile:v high -g 60"
      " -force_key_frames expr:gte(t,n_forced*2) -c:a aac -b:a 160k -ac 2"
      " -f hls -hls_time 2 -hls_list_size 10"
      " -hls_flags delete_segments+independent_segments+temp_file+omit_endlist"
      " -hls_segment_type mpegts -var_stream_map v:0,a:0 v:1,a:1 -master_pl_name index.m3u8"
      " -hls_segment_filename /live/ch1/v%v_s%d.ts /live/ch1/v%v.m3u8";
  auto args = LiveArgs(kTwoRungs, 2, 10, "index.m3u8", "/live/ch1", Encoder{});
  EXPECT_EQ(Joined(args), want);
  // The variant map is one argument, its entries separated by spaces.
  auto map = std::find(args.begin(), args.end(), "-var_stream_map");
  ASSERT_NE(map, args.end());
  EXPECT_EQ(*(map + 1), "v:0,a:0 v:1,a:1");
}

TEST(LiveArgsTest, Accelerators) {
  // Each case lists pieces that must appear in the joined command and pieces that must not.
  struct Case {
    std::string name;
    Encoder enc;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // The spaces on both sides make this match whole arguments. Together with "-y" in front, it
  // proves that no device option was put in between.
  const std::string pixels = " -max_pixels 35389440 ";
  // The nvenc case names a device to show that it is ignored. "-forced" in the videotoolbox case
  // rules out both IDR spellings, yet does not match "-force_key_frames", which must stay.
  const Case cases[] = {
      {"vaapi without device",
       {.hw = "vaapi"},
       {"-y -init_hw_device vaapi=va: -filter_hw_device va" + pixels, " -c:v h264_vaapi -profile:v",
        "scale_vaapi=w=-2:h=min(ih\\,720)"},
       {"-hwaccel", "libx264"}},
      {"vaapi on a node",
       {.hw = "vaapi", .device = "/dev/dri/renderD129"},
       {"-init_hw_device vaapi=va:/dev/dri/renderD129 -filter_hw_device va"},
       {}},
      {"qsv with device",
       {.hw = "qsv", .device = "/dev/dri/renderD128"},
       {"-init_hw_device qsv=hw:/dev/dri/renderD128 -filter_hw_device hw" + pixels,
        " -c:v h264_qsv -profile:v high -g 60 -forced_idr 1 -force_key_frames"},
       {"libx264"}},
      {"qsv default device", {.hw = "qsv"}, {"-init_hw_device qsv=hw -filter_hw_device hw"}, {}},
      {"nvenc",
       {.hw = "nvenc", .device = "/dev/dri/renderD128"},
       {"-y" + pixels,
        " -c:v h264_nvenc -preset p4 -tune ll -profile:v high -g 60 -forced-idr 1 -no-scenecut 1 "
        "-force_key_frames"},
       {"-init_hw_device", "-forced_idr"}},
      {"videotoolbox",
       {.hw = "videotoolbox"},
       {"-y" + pixels,
        " -c:v h264_videotoolbox -realtime 1 -profile:v high -g 60 -force_key_frames",
        ",format=nv12[v0]"},
       {"-init_hw_device", "-forced"}},
      {"unknown accelerator encodes in software",
       {.hw = "metal"},
       {"-y" + pixels, " -c:v libx264 -preset veryfast -tune zerolatency"},
       {"-init_hw_device"}},
  };
  for (const auto& c : cases) {
    std::string got = Joined(LiveArgs(kTwoRungs, 2, 10, "index.m3u8", "/live", c.enc));
    for (const auto& s : c.has) EXPECT_THAT(got, HasSubstr(s)) << c.name;
    for (const auto& s : c.lacks) EXPECT_THAT(got, Not(HasSubstr(s))) << c.name;
  }
}

TEST(LiveArgsTest, SegmentWindowAndNames) {
  // The folder ends in a slash here, and the expected paths show that joining does not double it.
  std::string got = Joined(LiveArgs(kTwoRungs, 4, 6, "master.m3u8", "/live/x/", Encoder{}));
  EXPECT_THAT(got, HasSubstr("-force_key_frames expr:gte(t,n_forced*4) "));
  EXPECT_THAT(got, HasSubstr("-hls_time 4 -hls_list_size 6 "));
  EXPECT_THAT(got, HasSubstr("-master_pl_name master.m3u8 "));
  EXPECT_THAT(got, HasSubstr("-hls_segment_filename /live/x/v%v_s%d.ts /live/x/v%v.m3u8"));
}

TEST(LiveArgsTest, EmptyLadderStillBuilds) {
  auto args = LiveArgs({}, 2, 10, "index.m3u8", "/live", Encoder{});
  std::string got = Joined(args);
  EXPECT_THAT(got, HasSubstr("split=0 "));
  // "-var_stream_map" does not contain "-map", since an underscore stands before "map", so this
  // check sees only real stream mappings.
  EXPECT_THAT(got, Not(HasSubstr("-map")));
  auto map = std::find(args.begin(), args.end(), "-var_stream_map");
  ASSERT_NE(map, args.end());
  // The option keeps its value as an empty argument. Dropping it would make ffmpeg take the next
  // option as the map.
  EXPECT_EQ(*(map + 1), "");
  EXPECT_EQ(args.back(), "/live/v%v.m3u8");
}

// Real runs of ffmpeg: a generated transport stream fed to the ladder on standard input.

bool HaveFFmpeg() { return base::LookPath("ffmpeg") && base::LookPath("ffprobe"); }

// A failed run may still carry output: out is filled when the program exited with an error, and
// empty when there was no result at all.
struct ToolResult {
  std::string err;  // empty on success
  std::string out;
};

ToolResult RunTool(const std::string& program, std::vector<std::string> args,
                   std::optional<std::string> input = std::nullopt) {
  // The time limit keeps a hanging ffmpeg from blocking the test run for more than two minutes.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  auto r = base::Run(
      ctx,
      base::Command{.program = program, .args = std::move(args), .stdin_data = std::move(input)});
  cancel();
  if (!r) return {r.error().Message(), ""};
  // Only the exit status decides. Messages that a successful program printed to its error stream
  // are not reported.
  if (!r->status.Success()) return {r->status.String() + ": " + r->err_tail, r->out};
  return {"", r->out};
}

// A file that cannot be opened reads as an empty string, so a missing playlist shows up later as a
// failed content or segment count check.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The durations of a media playlist's segments, with their file names.
std::vector<std::pair<double, std::string>> Segments(const std::string& playlist) {
  std::vector<std::pair<double, std::string>> out;
  std::istringstream in(playlist);
  std::string line;
  // A negative value means that no duration is waiting for its file name. It is reset after each
  // pair, so a name without its own #EXTINF line is left out.
  double d = -1;
  while (std::getline(in, line)) {
    if (line.starts_with("#EXTINF:")) {
      // The tag is 8 characters long, and stod stops at the comma: "#EXTINF:2.000000," gives 2.0.
      d = std::stod(line.substr(8));
    } else if (!line.empty() && line[0] != '#' && d >= 0) {
      out.emplace_back(d, line);
      d = -1;
    }
  }
  return out;
}

struct LiveSource {
  std::string name;
  std::vector<std::string> encode;  // ffmpeg's output options for the transport stream
  std::string video_codec, audio_codec;
  std::string format = "mpegts";  // the container on the ladder's input
};

// GoogleTest finds this overload by argument type and prints the short name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const LiveSource& s, std::ostream* os) { *os << s.name; }

class LiveLadderRun : public ::testing::TestWithParam<LiveSource> {};

// Runs once per source in the list at the end of the file. The whole channel goes in on standard
// input, so ffmpeg stops when it ends and the files checked afterwards are final.
TEST_P(LiveLadderRun, DecodesAsHLSLadder) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  const LiveSource& src = GetParam();
  base::testing::TempFolder dir("live-test");
  // 7 s of a 320x180 picture at 25 frames a second, with 5.1 sound.
  std::string channel = dir / "channel";
  // The sine source is mono, and the pan filter copies it to all six channels. The segments are
  // later expected to have two, which proves the downmix.
  std::vector<std::string> gen = {"-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc2=size=320x180:rate=25:duration=7",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=440:sample_rate=48000:duration=7",
                                  "-filter_complex",
                                  "[1:a]pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0[a]",
                                  "-map",
                                  "0:v",
                                  "-map",
                                  "[a]"};
  // These are output options, so they have to follow both inputs and come before the output file.
  gen.insert(gen.end(), src.encode.begin(), src.encode.end());
  gen.insert(gen.end(), {"-f", src.format, channel});
  ASSERT_EQ(RunTool("ffmpeg", gen).err, "");
  auto made = RunTool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name", "-of",
                                  "default=nw=1:nk=1", channel});
  // Confirms that the generated channel really has the codecs the case is about; otherwise the
  // ladder could pass on the wrong kind of input.
  ASSERT_THAT(made.out, HasSubstr(src.video_codec + "\n" + src.audio_codec + "\n"));

  // The tallest rung is above the source, which is not scaled up.
  const std::vector<Rung> rungs = {
      {720, "2M", "3M", "4M"}, {144, "400k", "500k", "800k"}, {90, "200k", "300k", "400k"}};
  std::string out = dir / "out";
  // The command does not create its output folder, so it must exist before the run.
  fs::create_directories(out);
  auto run =
      RunTool("ffmpeg", LiveArgs(rungs, 2, 10, "index.m3u8", out, Encoder{}), ReadFile(channel));
  ASSERT_EQ(run.err, "");

  std::string master = ReadFile(out + "/index.m3u8");
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(master, HasSubstr("v" + std::to_string(i) + ".m3u8")) << src.name;
  }
  // The first rung allows 720 lines, but min(180, 720) keeps the source's 180. The other two rungs
  // really scale down.
  const int want_heights[] = {180, 144, 90};
  for (int i = 0; i < 3; ++i) {
    std::string v = "v" + std::to_string(i);
    std::string playlist = ReadFile(out + "/" + v + ".m3u8");
    // The run has ended by now, yet the playlist must still look live, which is what omit_endlist
    // is for.
    EXPECT_THAT(playlist, HasSubstr("#EXT-X-TARGETDURATION:2\n")) << src.name << " " << v;
    EXPECT_THAT(playlist, Not(HasSubstr("#EXT-X-ENDLIST"))) << src.name << " " << v;
    auto segs = Segments(playlist);
    // Cutting 7 s every 2 s should give three full segments and a rest of 1 s. Stopping here on
    // fewer also protects the indexing below.
    ASSERT_GE(segs.size(), 3u) << src.name << " " << v << "\n" << playlist;
    // The last segment is left out because it holds only the remainder.
    for (size_t k = 0; k + 1 < segs.size(); ++k) {
      EXPECT_NEAR(segs[k].first, 2.0, 0.05) << src.name << " " << v << " " << segs[k].second;
    }
    // The window of 10 is larger than the number of segments, so the first one is still listed and
    // numbering is seen to start at 0.
    EXPECT_EQ(segs[0].second, v + "_s0.ts");
    // Each segment stands alone: it decodes from its first frame, deinterlaced, with stereo sound.
    std::string first = out + "/" + segs[1].second;
    // The second segment is probed, as it starts in the middle of the stream and so depends on the
    // forced key frame. ffprobe prints the fields in its own fixed order, not in the order
    // requested, and the expected text follows that.
    auto probe = RunTool("ffprobe", {"-v", "error", "-show_entries",
                                     "stream=codec_type,codec_name,height,channels,field_order",
                                     "-of", "compact", first});
    ASSERT_EQ(probe.err, "") << first;
    EXPECT_THAT(probe.out, HasSubstr("codec_name=h264|codec_type=video|height=" +
                                     std::to_string(want_heights[i]) + "|field_order=progressive"))
        << src.name << " " << v << "\n"
        << probe.out;
    EXPECT_THAT(probe.out, HasSubstr("codec_name=aac|codec_type=audio|channels=2"))
        << src.name << " " << v << "\n"
        << probe.out;
    // -xerror turns a decoding error into a failed exit, which RunTool needs to notice it. The
    // null output decodes everything and writes nothing.
    auto decode = RunTool(
        "ffmpeg", {"-hide_banner", "-v", "error", "-xerror", "-i", first, "-f", "null", "-"});
    EXPECT_EQ(decode.err, "") << src.name << " " << v;
  }
}

// A channel without sound (a data channel, a broadcast sent without audio) still becomes a
// ladder: its variants are video only and every segment decodes.
TEST(LiveLadderRunTest, ChannelWithoutAudioPlaysSilent) {
  if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  base::testing::TempFolder dir("live-test");
  std::string channel = dir / "channel.ts";
  ASSERT_EQ(RunTool("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=size=320x180:rate=25:duration=7", "-c:v", "libx264",
                               "-preset", "ultrafast", "-f", "mpegts", channel})
                .err,
            "");
  const std::vector<Rung> rungs = {{180, "400k", "500k", "800k"}, {90, "200k", "300k", "400k"}};
  std::string out = dir / "out";
  fs::create_directories(out);
  // The final false removes the audio mapping, the AAC options and the "a:" entries of the variant
  // map, leaving "v:0 v:1".
  auto run = RunTool("ffmpeg", LiveArgs(rungs, 2, 10, "index.m3u8", out, Encoder{}, false),
                     ReadFile(channel));
  ASSERT_EQ(run.err, "");

  std::string master = ReadFile(out + "/index.m3u8");
  for (int i = 0; i < 2; ++i) {
    std::string v = "v" + std::to_string(i);
    EXPECT_THAT(master, HasSubstr(v + ".m3u8"));
    auto segs = Segments(ReadFile(out + "/" + v + ".m3u8"));
    // An ASSERT, since the second segment is indexed right after it.
    ASSERT_GE(segs.size(), 3u) << v;
    std::string seg = out + "/" + segs[1].second;
    auto probe = RunTool("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name",
                                     "-of", "compact", seg});
    ASSERT_EQ(probe.err, "") << seg;
    EXPECT_THAT(probe.out, HasSubstr("codec_name=h264|codec_type=video")) << v;
    // ffprobe lists every stream in the segment, so the absence of an audio line shows that no
    // silent track was added.
    EXPECT_THAT(probe.out, Not(HasSubstr("codec_type=audio"))) << v << "\n" << probe.out;
    auto decode =
        RunTool("ffmpeg", {"-hide_banner", "-v", "error", "-xerror", "-i", seg, "-f", "null", "-"});
    EXPECT_EQ(decode.err, "") << v;
  }
}

// The first two sources use the default MPEG-TS container and the third overrides it. The names
// become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Channels, LiveLadderRun,
    ::testing::Values(
        LiveSource{"h264_aac",
                   {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "128k"},
                   "h264",
                   "aac"},
        // Broadcast-style interlaced MPEG-2, which the ladder deinterlaces.
        LiveSource{"mpeg2_ac3_interlaced",
                   {"-c:v", "mpeg2video", "-b:v", "2M", "-flags", "+ildct+ilme", "-top", "1",
                    "-c:a", "ac3", "-b:a", "384k"},
                   "mpeg2video",
                   "ac3"},
        // The farm's sessions pipe NUT rather than a transport stream.
        LiveSource{"h264_aac_nut",
                   {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "128k"},
                   "h264",
                   "aac",
                   "nut"}),
    [](const ::testing::TestParamInfo<LiveSource>& info) { return info.param.name; });

}  // namespace
}  // namespace salverin::media::stream::ladder_test
