/*
 * Checks the device transcode as data: tables of sources, specs and encoders go through
 * TranscodesOnHardware, TranscodeArgs and DeviceFilter, and the decisions, argument lists and
 * filter strings that come back are compared with expected ones. The helpers build the inputs and
 * flatten an argument list into one string, so that a single substring can pin several
 * neighbouring arguments and their order. The cases share sources that are built at the start of
 * each test and only read afterwards.
 */
#include "media/stream/transcode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace salverin::media::stream {
namespace {

using encode::TranscodeSpec;
using probe::MediaInfo;
using ::testing::HasSubstr;
using ::testing::Not;

// Puts a bar before, between and after the arguments, so "|-vf|" matches a whole argument and the
// empty element after "-i" shows up as "|-i||". A needle without bars matches inside longer
// options too: "-hwaccel" also finds "-hwaccel_output_format".
std::string Bars(const std::vector<std::string>& args) {
  std::string out = "|";
  for (const auto& a : args) out += a + "|";
  return out;
}

CodecSet Set(std::initializer_list<std::string> codecs) {
  return std::make_shared<const std::set<std::string, std::less<>>>(codecs);
}

// Leaves the encode set and the device path at their defaults. The cases below expect such an
// encoder to accept the codec, and a VAAPI one to open /dev/dri/renderD128.
Encoder HW(std::string hw, CodecSet decode = nullptr, bool hevc10 = false) {
  Encoder e;
  e.hw = std::move(hw);
  e.decode = std::move(decode);
  e.hevc10 = hevc10;
  return e;
}

// Carries two fonts, so a command that mapped attachments one by one, or twice, would differ from
// the single "0:t?" expected for Matroska.
MediaInfo Source(std::string codec, int height, std::string transfer = "") {
  MediaInfo m;
  m.streams = {{.index = 0,
                .kind = "video",
                .codec = std::move(codec),
                .height = height,
                .color_transfer = std::move(transfer)},
               {.index = 1, .kind = "audio", .codec = "aac", .language = "eng"},
               {.index = 2, .kind = "subtitle", .codec = "subrip", .language = "eng"},
               {.index = 3, .kind = "attachment", .codec = "ttf"},
               {.index = 4, .kind = "attachment", .codec = "ttf"}};
  return m;
}

const encode::Logger kQuiet = [](auto...) {};

TEST(DeviceTranscode, WhenOnHardware) {
  MediaInfo sdr = Source("h264", 1080);
  MediaInfo hdr = Source("hevc", 2160, "smpte2084");
  struct Case {
    std::string name;
    const MediaInfo* info;
    TranscodeSpec spec;
    Encoder enc;
    bool want;
  };
  // The HDR rows set no bit depth, yet HEVC from them counts as 10-bit: VAAPI refuses it until
  // hevc10 is true. The SDR source meets the same refusal only because its spec asks for 10 bits.
  const Case cases[] = {
      {"software", &sdr, {.video_codec = "h264"}, Encoder{}, false},
      {"copy", &sdr, {.video_codec = "hevc", .video_mode = "copy"}, HW("qsv"), false},
      {"copy codec", &sdr, {.video_codec = "copy"}, HW("qsv"), false},
      {"AV1 on VideoToolbox", &sdr, {.video_codec = "av1"}, HW("videotoolbox"), false},
      {"unknown codec is H.264", &sdr, {.video_codec = "vp9"}, HW("videotoolbox"), true},
      {"HDR HEVC on VAAPI without 10-bit HEVC", &hdr, {.video_codec = "hevc"}, HW("vaapi"), false},
      {"HDR HEVC on VAAPI with 10-bit HEVC",
       &hdr,
       {.video_codec = "hevc"},
       HW("vaapi", nullptr, true),
       true},
      {"SDR HEVC at 10 bits on VAAPI without it",
       &sdr,
       {.video_codec = "hevc", .bit_depth = 10},
       HW("vaapi"),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranscodesOnHardware(c.info, c.spec, c.enc), c.want) << c.name;
    // A refused spec must give exactly the software command. Both sides get the same release,
    // because the arguments depend on it.
    if (!c.want) {
      EXPECT_EQ(TranscodeArgs(c.info, kQuiet, c.spec, c.enc, {7, 1}),
                encode::BuildArgs(c.info, kQuiet, c.spec, {7, 1}))
          << c.name;
    }
  }
  // The encode set narrows what the accelerator may do: with only "h264" listed, HEVC is refused
  // even on Quick Sync.
  Encoder no_hevc = HW("qsv");
  no_hevc.encode = Set({"h264"});
  EXPECT_FALSE(TranscodesOnHardware(&sdr, {.video_codec = "hevc"}, no_hevc));
}

TEST(DeviceTranscode, Arguments) {
  MediaInfo sdr = Source("h264", 1080);
  MediaInfo mpeg4 = Source("mpeg4", 1080);
  MediaInfo hdr = Source("hevc", 2160, "smpte2084");
  struct Case {
    std::string name;
    const MediaInfo* info;
    TranscodeSpec spec;
    Encoder enc;
    std::vector<std::string> has, lacks;
  };
  // Quality and preset are translated per encoder: crf 22 becomes "-global_quality 22" on Quick
  // Sync and VAAPI, 24 becomes "-cq 24" on NVENC, and 23 becomes "-q:v 64" on VideoToolbox. The
  // presets "slow" and "veryslow" become p5 and p7 on NVENC.
  const Case cases[] = {
      {"Quick Sync decoding and scaling on the device",
       &sdr,
       {.video_codec = "h264", .max_height = 720, .bit_depth = 8},
       HW("qsv", Set({"h264"})),
       {"|-hwaccel|qsv|-hwaccel_output_format|qsv|-c:v|h264_qsv|-reinit_filter:v|0|-i||",
        "|-c:v|h264_qsv|", "|-vf|scale_qsv=w=-1:h=720:format=nv12|-progress|"},
       {"-pix_fmt"}},
      {"VAAPI uploads what it cannot decode",
       &mpeg4,
       {.video_codec = "h264"},
       HW("vaapi", Set({"h264"})),
       {"|-init_hw_device|vaapi=hw:/dev/dri/renderD128|-filter_hw_device|hw|-reinit_filter:v|",
        "|-vf|format=nv12,hwupload|"},
       {"-hwaccel"}},
      {"VAAPI decoding without scale or depth: no filter",
       &sdr,
       {.video_codec = "h264"},
       HW("vaapi", Set({"h264"})),
       {"|-hwaccel|vaapi|"},
       {"-vf"}},
      {"HDR HEVC on VAAPI is 10-bit",
       &hdr,
       {.video_codec = "hevc"},
       HW("vaapi", Set({"hevc"}), true),
       {"|-c:v|hevc_vaapi|", "|-profile:v|main10|", "|-vf|scale_vaapi=format=p010|"},
       {}},
      {"Quick Sync quality after subtitles and attachments, before the filter",
       &sdr,
       {.container = "mkv", .video_codec = "h264", .crf = 22, .max_height = 720},
       HW("qsv", Set({"h264"})),
       {"|-c:s|copy|-map|0:t?|-global_quality|22|-vf|scale_qsv=w=-1:h=720|-progress|"},
       {"-crf"}},
      {"VAAPI quality mode",
       &sdr,
       {.video_codec = "h264", .crf = 22},
       HW("vaapi"),
       {"|-rc_mode|ICQ|-global_quality|22|-progress|"},
       {"-crf"}},
      {"NVENC constant quality and its own preset, filters on the processor",
       &sdr,
       {.video_codec = "hevc", .crf = 24, .preset = "slow", .max_height = 720, .bit_depth = 8},
       HW("nvenc"),
       {"|-c:v|hevc_nvenc|-rc|vbr|-cq|24|-b:v|0|-preset|p5|-vf|scale=-2:720:flags=lanczos|"
        "-pix_fmt|yuv420p|"},
       {"-crf", "|slow|", "-init_hw_device"}},
      {"NVENC at a bitrate",
       &sdr,
       {.video_codec = "h264", .quality_mode = "bitrate", .bitrate = "5M", .preset = "veryslow"},
       HW("nvenc"),
       {"|-b:v|5M|-preset|p7|"},
       {"-cq"}},
      {"VideoToolbox quality, no preset",
       &sdr,
       {.video_codec = "h264", .crf = 23, .preset = "medium"},
       HW("videotoolbox"),
       {"|-c:v|h264_videotoolbox|-q:v|64|"},
       {"-crf", "-preset"}},
      {"H.264 on hardware is never 10-bit",
       &sdr,
       {.video_codec = "h264", .bit_depth = 10},
       HW("qsv", Set({"h264"})),
       {"|-vf|scale_qsv=format=nv12|"},
       {"p010", "main10"}},
      {"Matroska maps the fonts once",
       &sdr,
       {.container = "mkv", .video_codec = "h264"},
       HW("videotoolbox"),
       {"|-map|0:t?|-progress|"},
       {}},
  };
  for (const Case& c : cases) {
    // Ends the test here if the case would fall back, since the needles below would then be
    // searched for in a software command.
    ASSERT_TRUE(TranscodesOnHardware(c.info, c.spec, c.enc)) << c.name;
    std::string got = Bars(TranscodeArgs(c.info, kQuiet, c.spec, c.enc, {}));
    for (const auto& s : c.has) EXPECT_THAT(got, HasSubstr(s)) << c.name << "\n" << got;
    for (const auto& s : c.lacks) EXPECT_THAT(got, Not(HasSubstr(s))) << c.name << "\n" << got;
    // First and last position agree when the attachment map occurs once, and also when it is
    // absent, as both are then npos.
    EXPECT_EQ(got.find("0:t?"), got.rfind("0:t?")) << c.name;
    EXPECT_THAT(got, HasSubstr("|-y|-hide_banner|-max_error_rate|1|-max_pixels|35389440|"));
  }
}

// A hardware command takes the drop-changed input option in the form of the release it is built
// for.
TEST(DeviceTranscode, DropChangedFollowsTheRelease) {
  MediaInfo sdr = Source("h264", 1080);
  struct Case {
    encode::FFmpegVersion version;
    std::string want;
  };
  // An unset release, 0.0, is expected to take the older form, like 5.1. The rows do not fix at
  // which release between 5.1 and 7.0 the form changes.
  const Case cases[] = {
      {{0, 0}, "|-flags:v|+drop_changed|"},
      {{5, 1}, "|-flags:v|+drop_changed|"},
      {{7, 0}, "|-drop_changed:v|1|"},
  };
  for (const Case& c : cases) {
    std::string got =
        Bars(TranscodeArgs(&sdr, kQuiet, {.video_codec = "h264"}, HW("nvenc"), c.version));
    EXPECT_THAT(got, HasSubstr(c.want)) << c.version.major << "\n" << got;
  }
}

TEST(DeviceTranscode, Filters) {
  struct Case {
    std::string accel;
    bool on_device;
    int height, depth;
    std::string want;
  };
  // Zero height and depth leave frames already on the device with no filter, but frames in main
  // memory still need a format and an upload. With height 480 and depth 10 off the device, the
  // picture is scaled, converted to p010le and only then uploaded.
  const Case cases[] = {
      {"qsv", true, 720, 8, "scale_qsv=w=-1:h=720:format=nv12"},
      {"vaapi", true, 0, 0, ""},
      {"vaapi", true, 1080, 10, "scale_vaapi=w=-2:h=1080:format=p010"},
      {"vaapi", false, 0, 0, "format=nv12,hwupload"},
      {"qsv", false, 480, 10,
       "scale=-2:480:flags=lanczos,format=p010le,hwupload=extra_hw_frames=64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeviceFilter(c.accel, c.on_device, c.height, c.depth), c.want) << c.want;
  }
}

}  // namespace
}  // namespace salverin::media::stream
