/*
 * Feeds software encode command lines to Substitute and checks the hardware command lines that
 * come back. Short lines are written as plain strings, cut into arguments by Split and compared
 * whole, so a misplaced option fails the test as surely as a wrong one. Command lines built by the
 * encode package are checked by fragments instead, joined with bars so that a match covers whole
 * arguments. Loggers are either silent or collect warnings for the tests that check them. The last
 * test also runs the resulting command with a real ffmpeg and is skipped where there is none.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "media/encode/encode.h"
#include "media/hwaccel/hwaccel.h"

namespace salverin::media::hwaccel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

// Cuts at each single space, so no argument in these tests can contain one, and two spaces in a
// row would give an empty argument. A trailing space adds nothing.
Args Split(std::string_view s) {
  Args out;
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find(' ', at);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Bars stand at both ends too, so the first and last arguments can be matched like the others:
// "|-crf|" matches only an argument that is exactly "-crf".
std::string Joined(const Args& args) {
  std::string out = "|";
  for (const auto& a : args) out += a + "|";
  return out;
}

struct Warning {
  std::string msg;
  std::map<std::string, std::string> attrs;
};

// The returned logger keeps a reference to out, so the vector must outlive every options object
// that holds the logger. Levels other than warning are dropped, which leaves out the info message
// about software filters.
Logger Capture(std::vector<Warning>& out) {
  return [&out](base::log::Level level, std::string_view msg, base::log::Attrs attrs) {
    if (level != base::log::Level::kWarn) return;
    Warning w{std::string(msg), {}};
    for (const auto& a : attrs) {
      // Only attributes held as strings are kept.
      if (auto* s = std::get_if<std::string>(&a.value.Get())) w.attrs[a.key] = *s;
    }
    out.push_back(std::move(w));
  };
}

Capabilities Caps(Args encoders, Args decoders) {
  return Capabilities{.encoders = std::move(encoders), .decoders = std::move(decoders)};
}

// Two full rewrites, one with hardware decoding and one without.
TEST(Substitute, WorkedRewrites) {
  std::vector<Warning> warnings;
  SubstituteOptions vaapi{.accel = "vaapi",
                          .source_codec = "h264",
                          .accelerators = {{"vaapi", Caps({"h264", "hevc"}, {"h264"})}},
                          .logger = Capture(warnings)};
  // The source codec is in the decoder list and the filter is a plain scale, so frames stay on the
  // device and scale_vaapi does both the resize to 720 and the change to nv12. The rate factor 21
  // becomes the global quality, and "-preset" goes with it. With no device named, the default node
  // is used.
  EXPECT_EQ(Substitute(Split("-y -i in.mkv -c:v libx264 -preset slow -crf 21 -pix_fmt yuv420p "
                             "-vf scale=-2:720 -progress pipe:1 out.mkv"),
                       vaapi),
            Split("-y -init_hw_device vaapi=hw:/dev/dri/renderD128 -filter_hw_device hw -hwaccel "
                  "vaapi -hwaccel_output_format vaapi -reinit_filter:v 0 -i in.mkv -c:v h264_vaapi "
                  "-rc_mode ICQ -global_quality 21 -vf scale_vaapi=w=-2:h=720:format=nv12 "
                  "-progress pipe:1 out.mkv"));
  EXPECT_TRUE(warnings.empty());

  // The source's "mpeg4" is not among the decoders, so decoding stays in software while the encode
  // still moves to QSV. The device is set up all the same, because the upload filter needs it.
  // Ten-bit input is converted to p010le before the upload.
  SubstituteOptions qsv{.accel = "qsv",
                        .source_codec = "mpeg4",
                        .accelerators = {{"qsv", Caps({"h264", "hevc"}, {"h264", "hevc"})}},
                        .logger = Capture(warnings)};
  EXPECT_EQ(Substitute(Split("-i in.mkv -c:v libx265 -crf 24 -x265-params log-level=error "
                             "-pix_fmt yuv420p10le -vf scale=-2:1080 -progress pipe:1 out.mkv"),
                       qsv),
            Split("-init_hw_device qsv=hw -filter_hw_device hw -reinit_filter:v 0 -i in.mkv -c:v "
                  "hevc_qsv -global_quality 24 -vf "
                  "scale=-2:1080:flags=lanczos,format=p010le,hwupload=extra_hw_frames=64 "
                  "-progress pipe:1 out.mkv"));
  // An assertion that stops the test, since the next lines index the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].msg, "hardware decoder unavailable; using software decode");
  EXPECT_EQ(warnings[0].attrs["codec"], "mpeg4");
  EXPECT_EQ(warnings[0].attrs["available_decoders"], "h264,hevc");
}

// Cases in which Substitute must hand back its input exactly, each leaving through one of its
// early returns.
TEST(Substitute, Unchanged) {
  const std::map<std::string, Capabilities> all = {
      {"qsv", Caps({"h264", "hevc", "av1"}, {})},
      {"videotoolbox", Caps({"h264", "hevc"}, {})},
  };
  struct Case {
    std::string name, accel, args;
  };
  // The cases leave at different points. "sw" and an empty accelerator stop first. A missing
  // "-c:v", or one that ends the list, has no value to replace. hevc_qsv and libvpx-vp9 are not
  // software encoders that Substitute knows. For AV1 on VideoToolbox, SelectEncoder falls back to
  // libsvtav1, which equals the input.
  const Case cases[] = {
      {"software", "sw", "-i x -c:v libx264 -crf 20 out"},
      {"empty", "", "-i x -c:v libx264 -crf 20 out"},
      {"already hardware", "qsv", "-i x -c:v hevc_qsv out"},
      {"copy", "qsv", "-i x -c:v copy out"},
      {"unknown software encoder", "qsv", "-i x -c:v libvpx-vp9 out"},
      {"no encoder", "qsv", "-i x -crf 20 out"},
      {"encoder is last", "qsv", "-i x -c:v"},
      {"no AV1 on VideoToolbox", "videotoolbox", "-i x -c:v libsvtav1 -crf 30 out"},
  };
  for (const Case& c : cases) {
    Args in = Split(c.args);
    // The silent logger matters: an empty one would be replaced by the process's default.
    EXPECT_EQ(Substitute(in, {.accel = c.accel, .accelerators = all, .logger = [](auto...) {}}), in)
        << c.name;
  }

  // The encoder table knows hevc_nvenc, so SelectEncoder does not warn; the single warning comes
  // from Substitute, which finds no "nvenc" among the accelerators.
  std::vector<Warning> warnings;
  Args in = Split("-i x -c:v libx265 -crf 20 out");
  EXPECT_EQ(Substitute(in, {.accel = "nvenc", .accelerators = all, .logger = Capture(warnings)}),
            in);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].msg, "hardware encoder unavailable; falling back to software");
  EXPECT_EQ(warnings[0].attrs["hw_accel"], "nvenc");
  EXPECT_EQ(warnings[0].attrs["codec"], "hevc");
  EXPECT_EQ(warnings[0].attrs["available_encoders"], "");
}

TEST(Substitute, Rewrites) {
  // Every accelerator can encode both codecs, so no case here stops for want of an encoder. The
  // decoder lists matter only to QSV and VAAPI, the two that get hardware decoding arguments.
  const std::map<std::string, Capabilities> all = {
      {"qsv", Caps({"h264", "hevc"}, {"h264", "hevc"})},
      {"vaapi", Caps({"h264", "hevc"}, {"h264"})},
      {"nvenc", Caps({"h264", "hevc"}, {"h264"})},
      {"videotoolbox", Caps({"h264", "hevc"}, {"h264"})},
  };
  struct Case {
    std::string name, accel, codec, in, out;
  };
  // Some values to trace: rate factor 23 gives VideoToolbox quality 110 - 2 * 23 = 64; preset
  // "slow" is p5 for NVENC, p3 passes through, and "6" is dropped. An empty source codec skips the
  // decoder check, so hardware decoding is on but no decoder is named. Without "-i" both
  // insertions go to the front, so the later one, "-reinit_filter:v", ends up first. Without
  // "-progress" the quality and filter options land after the output name.
  const Case cases[] = {
      {"NVENC: rate factor and preset in NVENC's terms, filters stay on the processor", "nvenc",
       "h264",
       "-i x -c:v libx265 -crf 22 -preset slow -x265-params a=1 -pix_fmt yuv420p10le -vf "
       "scale=-2:720 -progress pipe:1 out",
       "-i x -c:v hevc_nvenc -rc vbr -cq 22 -b:v 0 -preset p5 -pix_fmt yuv420p10le -vf "
       "scale=-2:720 -progress pipe:1 out"},
      {"NVENC: a preset it does not know is left to the encoder", "nvenc", "h264",
       "-i x -c:v libx264 -preset 6 -crf 30 out", "-i x -c:v h264_nvenc -rc vbr -cq 30 -b:v 0 out"},
      {"NVENC: bitrate stays", "nvenc", "h264", "-i x -c:v libx264 -b:v 4M -preset p3 out",
       "-i x -c:v h264_nvenc -b:v 4M -preset p3 out"},
      {"VideoToolbox: quality instead of rate factor, no preset", "videotoolbox", "h264",
       "-i x -c:v libx264 -crf 23 -preset medium -progress pipe:1 out",
       "-i x -c:v h264_videotoolbox -q:v 64 -progress pipe:1 out"},
      {"crop then scale stays in software before the upload", "vaapi", "h264",
       "-i x -c:v libx264 -crf 20 -pix_fmt yuv420p -vf crop=1920:800:0:140,scale=-2:720 "
       "-progress pipe:1 out",
       "-init_hw_device vaapi=hw:/dev/dri/renderD128 -filter_hw_device hw -reinit_filter:v 0 -i x "
       "-c:v h264_vaapi -rc_mode ICQ -global_quality 20 -vf "
       "crop=1920:800:0:140,scale=-2:720,format=nv12,hwupload -progress pipe:1 out"},
      {"a scale followed by more filters stays in software", "qsv", "hevc",
       "-i x -c:v libx264 -vf scale=-2:720,setsar=1 -progress pipe:1 out",
       "-init_hw_device qsv=hw -filter_hw_device hw -reinit_filter:v 0 -i x -c:v h264_qsv -vf "
       "scale=-2:720,setsar=1,format=nv12,hwupload=extra_hw_frames=64 -progress pipe:1 out"},
      {"hardware decoding without scale or known format: no filter", "qsv", "hevc",
       "-i x -c:v libx264 -pix_fmt yuv444p -progress pipe:1 out",
       "-init_hw_device qsv=hw -filter_hw_device hw -hwaccel qsv -hwaccel_output_format qsv -c:v "
       "hevc_qsv -reinit_filter:v 0 -i x -c:v h264_qsv -progress pipe:1 out"},
      {"no rate factor keeps the preset", "vaapi", "h264",
       "-i x -c:v libx264 -preset slow -progress pipe:1 out",
       "-init_hw_device vaapi=hw:/dev/dri/renderD128 -filter_hw_device hw -hwaccel vaapi "
       "-hwaccel_output_format vaapi -reinit_filter:v 0 -i x -c:v h264_vaapi -preset slow "
       "-progress pipe:1 out"},
      {"no progress: appended", "qsv", "", "-i x -c:v libx264 -crf 25 -vf scale=-2:480 out",
       "-init_hw_device qsv=hw -filter_hw_device hw -hwaccel qsv -hwaccel_output_format qsv "
       "-reinit_filter:v 0 -i x -c:v h264_qsv out -global_quality 25 -vf scale_qsv=w=-1:h=480"},
      {"no input: at the front", "vaapi", "h264", "-c:v libx264 -crf 25",
       "-reinit_filter:v 0 -init_hw_device vaapi=hw:/dev/dri/renderD128 -filter_hw_device hw "
       "-hwaccel vaapi -hwaccel_output_format vaapi -c:v h264_vaapi -rc_mode ICQ -global_quality "
       "25"},
      {"x265 parameters that end the list stay", "nvenc", "h264", "-i x -c:v libx265 -x265-params",
       "-i x -c:v hevc_nvenc -x265-params"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Substitute(Split(c.in), {.accel = c.accel,
                                       .source_codec = c.codec,
                                       .accelerators = all,
                                       .logger = [](auto...) {}}),
              Split(c.out))
        << c.name;
  }
}

// Both device paths are set at once and differ, so a mix-up between the accelerators would show.
// No source codec is given, so the empty decoder lists play no part.
TEST(Substitute, NamedDevices) {
  SubstituteOptions qsv{.accel = "qsv",
                        .accelerators = {{"qsv", Caps({"h264"}, {})}},
                        .devices = {.vaapi = "/dev/dri/renderD129", .qsv = "/dev/dri/renderD130"},
                        .logger = [](auto...) {}};
  EXPECT_THAT(Joined(Substitute(Split("-i x -c:v libx264 out"), qsv)),
              HasSubstr("|-init_hw_device|qsv=hw:/dev/dri/renderD130|"));
  // The copy keeps the devices and the logger; only the accelerator and its capabilities change.
  SubstituteOptions vaapi = qsv;
  vaapi.accel = "vaapi";
  vaapi.accelerators = {{"vaapi", Caps({"h264"}, {})}};
  EXPECT_THAT(Joined(Substitute(Split("-i x -c:v libx264 out"), vaapi)),
              HasSubstr("|-init_hw_device|vaapi=hw:/dev/dri/renderD129|"));
}

// The height limit of 72 is below the source's 90, so the built command has to scale. Small
// pictures and the fastest preset keep the real encode short.
encode::TranscodeSpec MKVSpec() {
  return {.container = "mkv",
          .video_codec = "h264",
          .crf = 22,
          .preset = "ultrafast",
          .max_height = 72,
          .bit_depth = 8};
}

// The subtitle and attachment streams put more options between the video encoder and "-progress",
// which is where the rewritten options have to land.
probe::MediaInfo FontSource() {
  probe::MediaInfo info;
  info.streams = {{.index = 0, .kind = "video", .codec = "h264", .height = 90},
                  {.index = 1, .kind = "audio", .codec = "aac"},
                  {.index = 2, .kind = "subtitle", .codec = "subrip"},
                  {.index = 3, .kind = "attachment", .codec = "ttf"}};
  return info;
}

// Applies the rewrite to a command line from BuildArgs, so a change in the options or their order
// there shows up here.
TEST(Substitute, FileTranscodeOnQSVAndOthers) {
  probe::MediaInfo info = FontSource();
  Args sw = encode::BuildArgs(&info, [](auto...) {}, MKVSpec(), {});
  const std::map<std::string, Capabilities> all = {{"qsv", Caps({"h264"}, {"h264"})},
                                                   {"nvenc", Caps({"h264"}, {})},
                                                   {"videotoolbox", Caps({"h264"}, {})}};
  std::string qsv = Joined(Substitute(
      sw, {.accel = "qsv", .source_codec = "h264", .accelerators = all, .logger = [](auto...) {}}));
  // The quality and then the filter are each inserted just before "-progress", so they follow the
  // subtitle and attachment options in that order. The scale to 72 and the eight-bit format end up
  // in one scale_qsv filter.
  EXPECT_THAT(qsv, HasSubstr("|-c:s|copy|-map|0:t?|-global_quality|22|-vf|"
                             "scale_qsv=w=-1:h=72:format=nv12|-progress|pipe:1|"));
  for (std::string accel : {"nvenc", "videotoolbox"}) {
    std::string got =
        Joined(Substitute(sw, {.accel = accel, .accelerators = all, .logger = [](auto...) {}}));
    // Neither encoder takes "-crf", so it must be gone and not merely joined by the new quality
    // option.
    EXPECT_THAT(got, Not(HasSubstr("|-crf|"))) << accel;
    EXPECT_THAT(got, HasSubstr("|-c:v|h264_" + accel + "|")) << accel;
  }
}

// No accelerators are listed, so Substitute must return the software command unchanged, and that
// command must then run to the end.
TEST(Substitute, SoftwareFallbackRuns) {
  auto ffmpeg = base::LookPath("ffmpeg");
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg not found";
  // The process id keeps test runs that overlap from sharing a directory.
  fs::path dir = fs::temp_directory_path() / ("substitute-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string src = (dir / "src.mkv").string();
  auto made = base::Run(
      base::Context::Background(),
      {.program = *ffmpeg,
       .args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:d=1", "-f", "lavfi",
                "-i", "sine=d=1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", src}});
  ASSERT_TRUE(made && made->status.Success());
  auto version = encode::ProbeFFmpegVersion(base::Context::Background(), *ffmpeg);
  ASSERT_TRUE(version);
  // Describes by hand the file made above: 90 lines high, with H.264 video and AAC audio. Keep the
  // two in step, since BuildArgs works from this description.
  probe::MediaInfo info;
  info.streams = {{.index = 0, .kind = "video", .codec = "h264", .height = 90},
                  {.index = 1, .kind = "audio", .codec = "aac"}};
  Args sw = encode::BuildArgs(
      &info, [](auto...) {}, MKVSpec(), *version);
  // The accelerators are left out on purpose: with an empty map the lookup for "qsv" finds nothing
  // and the fallback is taken.
  Args got = Substitute(sw, {.accel = "qsv", .source_codec = "h264", .logger = [](auto...) {}});
  EXPECT_EQ(got, sw);
  auto st = ffexec::Run(base::Context::Background(), *ffmpeg, src, (dir / "out.mkv").string(),
                        nullptr, got);
  // The message is evaluated only when the check fails, so the error is not read from a successful
  // result.
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::exists(dir / "out.mkv"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace salverin::media::hwaccel
