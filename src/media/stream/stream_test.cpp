/*
 * Checks the ffmpeg commands of on-demand segment runs in two ways. The first tests start no
 * process: they build VOD and Encoder values, join the resulting arguments into one string and
 * compare it, whole or by fragments, with the expected text. Encoder selection and rate control
 * are checked there too. The SegmentRunTest cases then generate short clips, run ffmpeg with what
 * VODArgs returns and probe the segments it writes; they are skipped where ffmpeg or ffprobe is
 * missing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/testing.h"
#include "media/stream/encoder.h"
#include "media/stream/rate.h"
#include "media/stream/vod.h"

namespace salverin::media::stream {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Only for comparing: an argument with a space in it looks like two. The overload further down
// that takes a TempDir joins files instead.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The fixed parts of every run's command line.
const std::string kHead =
    "-hide_banner -loglevel warning -nostdin -y -progress pipe:1 -stats_period 1";
const std::string kInput =
    "-copyts -start_at_zero -protocol_whitelist file,pipe -i file:/media/film.mkv";
// Copied runs expect a target of 3.000 or the VOD's own segment length, re-encoded ones 0.100. The
// muxer cuts at the first keyframe past the target, so such a short target lets the forced
// keyframes decide where segments end.
std::string HLS(const std::string& seconds, int start) {
  return "-f hls -hls_segment_type fmp4 -hls_time " + seconds +
         " -hls_playlist_type vod -hls_list_size 0 -hls_flags temp_file -start_number " +
         std::to_string(start) +
         " -hls_fmp4_init_filename init.mp4 -hls_segment_options "
         "movflags=+frag_discont+write_colr+skip_sidx -hls_segment_filename /run/seg%d.m4s "
         "/run/index.m3u8";
}

// Boundaries are 6 s apart, so start 5 lies at 30 s and the last valid start, 6, at 36 s.
VOD Film() {
  return VOD{
      .path = "/media/film.mkv",
      .container = "matroska",
      .boundaries = {0, 6, 12, 18, 24, 30, 36},
      .video = Video{.index = 0, .codec = "h264", .encode = {.copy = true}},
      .audio = Audio{.index = 1, .encode = {.codec = "aac", .bitrate_kbps = 192, .channels = 2}}};
}

// Replaces the whole encode, so the copy flag set by Film() goes too. The source codec stays h264
// unless a case changes video->codec.
VOD Reencode(std::string codec, int height, int kbps) {
  VOD v = Film();
  v.video->encode = {.codec = std::move(codec), .height = height, .bitrate_kbps = kbps};
  return v;
}

// Compares whole commands because position matters: ffmpeg applies an option to the input or
// output that follows it, so a correct argument in the wrong place means something else.
TEST(VODArgsTest, Golden) {
  struct Case {
    std::string name;
    int start;
    VOD vod;
    Encoder enc;
    std::string want;
  };
  const std::string aac = "-c:a aac -b:a 192k -ac 2";
  const std::string maps = "-map 0:0 -map 0:1 -sn -dn -map_chapters -1";

  VOD mp4 = Film();
  mp4.container = "mp4";
  mp4.path = "/media/film.mp4";

  VOD dv = Film();
  dv.video->codec = "hevc";
  dv.video->keep_dolby_vision = true;
  dv.video->dolby_vision_profile = 8;
  dv.audio->encode = {.copy = true};

  // The source is HEVC but the device decodes only h264, so frames are decoded in software and
  // must pass hwupload before scale_vaapi can take them. A target of 93 gives CRF 23, plus 1 for
  // hardware H.264, hence -qp 24.
  VOD vaapi_sw_decode = Reencode("h264", 720, 3000);
  vaapi_sw_decode.video->codec = "hevc";
  vaapi_sw_decode.target_vmaf = 93;
  Encoder vaapi =
      FromDevice({.path = "/dev/dri/renderD128", .usable = true, .decoders = {"h264"}}, false);

  // A detection result holds the device path apart from the codec lists. The h264 source is in the
  // decoder list, hence the h264_qsv expected before the input; the hevc_qsv after it is the
  // encoder.
  hwaccel::Result detected;
  detected.accelerators["qsv"] = {.encoders = {"h264", "hevc"}, .decoders = {"h264"}};
  detected.devices.qsv = "/dev/dri/renderD129";
  Encoder qsv = FromDetect(detected, "qsv", false);

  VOD audio_only = Film();
  audio_only.video.reset();
  audio_only.segment_seconds = 4;

  // Start 5 is at 30 s: a Matroska copy seeks to 30.130, MP4 and re-encodes to 30.000. Forced
  // keyframes are listed from the start segment on, so start 5 has 30.000,36.000 and start 6 only
  // 36.000. The ceiling follows the bit rate: 3000k gives 3600k and 6000k. The audio-only run also
  // seeks on the output side and shifts its timestamps by the same 30 s.
  const std::vector<Case> cases = {
      {"copy from 0",
       0,
       Film(),
       {},
       kHead + " " + kInput + " " + maps + " -c:v copy " + aac + " -avoid_negative_ts disabled " +
           HLS("3.000", 0)},
      {"copy from 5 of Matroska",
       5,
       Film(),
       {},
       kHead + " -noaccurate_seek -ss 30.130 " + kInput + " " + maps + " -c:v copy " + aac +
           " -avoid_negative_ts disabled " + HLS("3.000", 5)},
      {"copy from 5 of MP4",
       5,
       mp4,
       {},
       kHead +
           " -noaccurate_seek -ss 30.000 -copyts -start_at_zero -protocol_whitelist file,pipe -i "
           "file:/media/film.mp4 " +
           maps + " -c:v copy " + aac + " -avoid_negative_ts disabled " + HLS("3.000", 5)},
      {"software re-encode from 5",
       5,
       Reencode("h264", 720, 3000),
       {},
       kHead + " -ss 30.000 " + kInput + " " + maps +
           " -vf scale=-2:720,format=yuv420p -c:v libx264 -preset veryfast -profile:v high "
           "-sc_threshold 0 -g 1200 -force_key_frames 30.000,36.000 -b:v 3000k -maxrate 3600k "
           "-bufsize 6000k " +
           aac + " -avoid_negative_ts disabled " + HLS("0.100", 5)},
      {"VAAPI with software decode", 0, vaapi_sw_decode, vaapi,
       kHead + " -init_hw_device vaapi=va:/dev/dri/renderD128 -filter_hw_device va " + kInput +
           " " + maps +
           " -vf format=nv12,hwupload,scale_vaapi=w=-2:h=720:format=nv12 -c:v h264_vaapi "
           "-profile:v high -g 1200 -force_key_frames "
           "0.000,6.000,12.000,18.000,24.000,30.000,36.000 -rc_mode CQP -qp 24 " +
           aac + " -avoid_negative_ts disabled " + HLS("0.100", 0)},
      {"QSV input arguments", 6, Reencode("hevc", 1080, 8000), qsv,
       kHead +
           " -init_hw_device qsv=hw:/dev/dri/renderD129 -filter_hw_device hw -c:v h264_qsv "
           "-ss 36.000 " +
           kInput + " " + maps +
           " -vf scale=-2:1080,format=nv12,hwupload=extra_hw_frames=64 -c:v hevc_qsv "
           "-profile:v main -tag:v hvc1 -g 1200 -forced_idr 1 -force_key_frames 36.000 -b:v "
           "8000k -maxrate 9600k -bufsize 16000k " +
           aac + " -avoid_negative_ts disabled " + HLS("0.100", 6)},
      {"Dolby Vision copy",
       0,
       dv,
       {},
       kHead + " " + kInput + " " + maps +
           " -c:v copy -tag:v hvc1 -strict unofficial -c:a copy -avoid_negative_ts disabled " +
           HLS("3.000", 0)},
      {"audio only from 5",
       5,
       audio_only,
       {},
       kHead + " -ss 30.000 " + kInput +
           " -vn -map 0:1 -sn -dn -map_chapters -1 -ss 30.000 -output_ts_offset 30.000 " + aac +
           " -avoid_negative_ts make_non_negative " + HLS("4.000", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Joined(VODArgs(c.start, "/run", c.vod, c.enc)), c.want) << c.name;
  }
}

TEST(VODArgsTest, RelativeAndOptionLikePathsStayFiles) {
  VOD v = Film();
  // Relative, and shaped like an option. Passed on as it stands it would give -i -i/../x.mkv,
  // which the last check rules out. The folder in front depends on the working directory, so only
  // both ends of the path are checked.
  v.path = "-i/../x.mkv";
  std::string got = Joined(VODArgs(0, "/run", v, {}));
  EXPECT_THAT(got, HasSubstr("-protocol_whitelist file,pipe -i file:/"));
  EXPECT_THAT(got, HasSubstr("/x.mkv -map"));
  EXPECT_THAT(got, Not(HasSubstr("-i -i")));
}

TEST(VideoArgsTest, Routes) {
  struct Case {
    std::string name;
    VOD vod;
    Encoder enc;
    std::vector<std::string> want;  // contiguous runs of the joined video arguments
    std::vector<std::string> absent;
  };
  // An HEVC HDR source to be encoded 2160 lines high. ten_bit is the depth asked of the output,
  // not a property of the source.
  auto hdr = [](std::string codec, bool ten_bit) {
    VOD v = Reencode(std::move(codec), 2160, 20000);
    v.video->codec = "hevc";
    v.video->is_hdr = true;
    v.video->encode.ten_bit = ten_bit;
    return v;
  };
  VOD hdr1080 = hdr("h264", false);
  hdr1080.video->encode.height = 1080;
  VOD tabled = hdr1080;
  // Escaped twice, first as an option's value, then for the filter graph. The quote becomes \' and
  // then \\\', the colon \: and then \\:, while brackets, comma and semicolon matter only to the
  // graph and get one backslash. The expected string doubles every backslash again for C++.
  tabled.tone_table = "/data/work/it's: [a], b;c/tonemap.cube";
  VOD skip = hdr("h264", false);
  skip.skip_tone_map = true;
  Encoder simd;
  simd.tone_map.simd = true;
  VOD dv_strip = Film();
  dv_strip.video->strip_dolby_vision = true;
  VOD dv5 = Film();
  dv5.video->codec = "hevc";
  dv5.video->keep_dolby_vision = true;
  dv5.video->dolby_vision_profile = 5;
  Encoder vaapi = FromDevice(
      {.path = "/dev/dri/renderD128", .usable = true, .decoders = {"h264", "hevc"}, .hevc10 = true},
      false);
  Encoder vt = FromDevice(
      {.path = "videotoolbox", .accel = "videotoolbox", .usable = true, .decoders = {"hevc"}},
      false);
  Encoder nvenc = FromDevice({.path = "nvenc", .accel = "nvenc", .usable = true}, false);

  // HDR goes one of three ways. Tone mapping converts the picture to bt709; skipping it only
  // relabels the picture as bt709 and deletes the mastering metadata; 10-bit HEVC on VAAPI stays
  // HDR, as p010 with bt2020 and smpte2084 tags. The absent lists keep these apart. The hvc1 tag
  // belongs to HEVC, so the stripped H.264 copy must have no -tag:v.
  const std::vector<Case> cases = {
      {"copied H.264 stripping Dolby Vision",
       dv_strip,
       {},
       {"-c:v copy -bsf:v filter_units=remove_types=62"},
       {"-tag:v"}},
      {"copied Dolby Vision profile 5", dv5, {}, {"-c:v copy -tag:v dvh1 -strict unofficial"}, {}},
      {"software HDR with tone mapping skipped",
       skip,
       {},
       {"-vf setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709,sidedata=mode="
        "delete:type=MASTERING_DISPLAY_METADATA,sidedata=mode=delete:type=CONTENT_LIGHT_LEVEL,"
        "scale=-2:2160,format=yuv420p",
        "-color_primaries bt709 -color_trc bt709 -colorspace bt709"},
       {"tonemap"}},
      // The picture is shrunk to the rung before the tone mapping, which costs per pixel.
      {"software SIMD tone mapping",
       hdr1080,
       simd,
       {"-vf scale=-2:1080,tonemapx=tonemap=bt2390:peak=100:t=bt709:m=bt709:p=bt709:r=tv:format="
        "yuv420p,format=yuv420p -c:v libx264",
        "-color_primaries bt709 -color_trc bt709 -colorspace bt709"},
       {}},
      {"software zscale tone mapping",
       hdr1080,
       {},
       {"-vf zscale=w=-2:h=1080:t=linear:npl=100:p=bt709,format=gbrpf32le,tonemap="
        "tonemap=mobius:desat=0,zscale=t=bt709,format=gbrp16le,zscale=m=bt709:r=tv,format=yuv420p "
        "-c:v libx264",
        "-color_primaries bt709 -color_trc bt709 -colorspace bt709"},
       {}},
      // The table's path is one value of one filter, whatever its characters.
      {"software tone mapping by the film's table",
       tabled,
       {},
       {"-vf zscale=w=-2:h=1080:m=gbr:r=full,format=gbrp16le,lut3d=file=/data/work/it\\\\\\'s\\\\: "
        "\\[a\\]\\, "
        "b\\;c/tonemap.cube:interp=tetrahedral,zscale=tin=bt709:pin=bt709:t=bt709:p=bt709:"
        "m=bt709:r=tv,format=yuv420p -c:v libx264",
        "-color_primaries bt709 -color_trc bt709 -colorspace bt709"},
       {"tonemap=", "gbrpf32le"}},
      {"SIMD tone mapping needs no table", tabled, simd, {"tonemapx="}, {"lut3d"}},
      {"NVENC tone mapping in software",
       hdr1080,
       nvenc,
       {"-vf zscale=w=-2:h=1080:t=linear:npl=100:p=bt709,",
        "zscale=t=bt709,format=gbrp16le,zscale=m=bt709:r=tv,format=nv12 "
        "-c:v h264_nvenc"},
       {}},
      // Software runs make 8-bit H.264 whatever was asked, so HDR is tone-mapped.
      {"software run asked for 10-bit HEVC",
       hdr("hevc", true),
       {},
       {"tonemap=tonemap=mobius", "format=yuv420p -c:v libx264"},
       {"setparams", "bt2020", "p010"}},
      {"VAAPI 10-bit HEVC of HDR",
       hdr("hevc", true),
       vaapi,
       {"-vf scale_vaapi=w=-2:h=2160:format=p010 -c:v hevc_vaapi -profile:v main10 -tag:v hvc1",
        "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc"},
       {"tonemap", "hwupload"}},
      {"VAAPI tone mapping of HDR to H.264",
       hdr("h264", false),
       vaapi,
       {"-vf tonemap_vaapi=format=nv12:t=bt709:m=bt709:p=bt709,scale_vaapi=w=-2:h=2160:format="
        "nv12 -c:v h264_vaapi"},
       {"-color_primaries"}},
      {"VideoToolbox HDR",
       hdr("h264", false),
       vt,
       {"-vf scale_vt=w=-2:h=2160:color_matrix=bt709:color_primaries=bt709:color_transfer=bt709 "
        "-c:v h264_videotoolbox -profile:v high"},
       {"-color_primaries", "tonemap"}},
      {"NVENC AV1",
       Reencode("av1", 1080, 6000),
       nvenc,
       {"-c:v av1_nvenc -preset p4 -g 1200 -forced-idr 1 -no-scenecut 1 -force_key_frames"},
       {"-profile:v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encodable comes first, and the two routing checks and VideoArgs all get its result, so that
    // they decide on the same request.
    VOD vod = Encodable(c.vod, c.enc);
    std::string got =
        Joined(VideoArgs(0, OnDevice(vod, c.enc), SoftwareDecode(vod, c.enc), vod, c.enc));
    for (const auto& w : c.want) EXPECT_THAT(got, HasSubstr(w));
    for (const auto& a : c.absent) EXPECT_THAT(got, Not(HasSubstr(a)));
  }
  // The source is HEVC, which vt decodes, so frames stay in VideoToolbox's own format, as scale_vt
  // needs them.
  EXPECT_EQ(Joined(HWInputArgs(hdr("h264", false), vt)),
            "-hwaccel videotoolbox -hwaccel_output_format videotoolbox_vld");
}

TEST(VODArgsTest, EncoderLabel) {
  struct Case {
    std::string name;
    VOD vod;
    Encoder enc;
    std::string want;
  };
  VOD audio_only = Film();
  audio_only.video.reset();
  VOD reshape = Reencode("h264", 1080, 6000);
  reshape.video->reshape_dolby_vision = true;
  Encoder vaapi = FromDevice({.path = "/dev/dri/renderD128", .usable = true}, false);
  Encoder vt = FromDevice({.path = "videotoolbox", .accel = "videotoolbox", .usable = true}, false);
  // The label names the encoder that will run, not the codec asked for. Software makes H.264 even
  // when asked for HEVC; VideoToolbox, asked for AV1, stays on the device with its H.264 encoder;
  // reshaping without OpenCL leaves the device for libx264.
  const std::vector<Case> cases = {
      {"audio only", audio_only, vaapi, "audio"},
      {"copy", Film(), vaapi, "copy"},
      {"software", Reencode("hevc", 1080, 6000), {}, "libx264"},
      {"Dolby Vision reshaping without OpenCL", reshape, vaapi, "libx264"},
      {"AV1 on VideoToolbox", Reencode("av1", 1080, 6000), vt, "h264_videotoolbox"},
      {"HEVC on VAAPI", Reencode("hevc", 1080, 6000), vaapi, "hevc_vaapi"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncoderLabel(c.vod, c.enc), c.want) << c.name;
  // A Dolby Vision source the device cannot decode is reshaped in software; nothing may put its
  // frames in device memory, where the software filters cannot read them.
  VOD reshape_hevc = reshape;
  // OpenCL is available now, but the device decodes only h264, so the HEVC source alone forces the
  // software route.
  reshape_hevc.video->codec = "hevc";
  Encoder opencl = FromDevice({.path = "/dev/dri/renderD128",
                               .usable = true,
                               .decoders = {"h264"},
                               .tone_map_open_cl = true},
                              false);
  EXPECT_EQ(EncoderLabel(reshape_hevc, opencl), "libx264");
  std::string sw_run = Joined(VODArgs(0, "/run", reshape_hevc, opencl));
  EXPECT_THAT(sw_run, Not(HasSubstr("-hwaccel")));
  EXPECT_THAT(sw_run, Not(HasSubstr("opencl")));
  EXPECT_THAT(sw_run, HasSubstr("-c:v libx264"));
  // Only the source codec changes, to one the device decodes, and the run moves onto the device.
  // The OpenCL device is derived from the VAAPI one (ocl@va), so that the two can share frames.
  reshape_hevc.video->codec = "h264";
  EXPECT_THAT(Joined(VODArgs(0, "/run", reshape_hevc, opencl)),
              HasSubstr("-init_hw_device vaapi=va:/dev/dri/renderD128 -init_hw_device "
                        "opencl=ocl@va -filter_hw_device ocl -hwaccel vaapi -hwaccel_device va"));
  // The run itself agrees with the label.
  EXPECT_THAT(Joined(VODArgs(0, "/run", Reencode("av1", 1080, 6000), vt)),
              HasSubstr("-c:v h264_videotoolbox"));
  EXPECT_THAT(Joined(VODArgs(0, "/run", reshape, vaapi)), HasSubstr("-c:v libx264"));
}

TEST(EncoderTest, FromDeviceAndDetect) {
  // The second argument sets tone_map.simd, which does not depend on the device and so outlives an
  // unusable one, while the device's OpenCL support is dropped. In software no codec list applies,
  // so vc1 and av1 are both accepted.
  Encoder unusable = FromDevice({.path = "/dev/dri/renderD128", .tone_map_open_cl = true}, true);
  EXPECT_EQ(unusable.hw, "");
  EXPECT_TRUE(unusable.tone_map.simd);
  EXPECT_FALSE(unusable.tone_map.open_cl);
  EXPECT_TRUE(unusable.CanDecode("vc1"));
  EXPECT_TRUE(unusable.CanEncode("av1"));

  // With no accel given the result is vaapi. The decoder list limits CanDecode, but without an
  // encoder list CanEncode still admits av1; the VAAPI detection at the end lists only h264 and
  // refuses hevc.
  Encoder node = FromDevice({.path = "/dev/dri/renderD128",
                             .usable = true,
                             .decoders = {"h264"},
                             .tone_map_open_cl = true},
                            true);
  EXPECT_EQ(node.hw, "vaapi");
  EXPECT_EQ(node.device, "/dev/dri/renderD128");
  EXPECT_TRUE(node.CanDecode("h264"));
  EXPECT_FALSE(node.CanDecode("hevc"));
  EXPECT_TRUE(node.CanEncode("av1"));
  // Dropping to software keeps SIMD tone mapping, which runs on the CPU, and loses OpenCL with the
  // device.
  Encoder sw = node.Software();
  EXPECT_EQ(sw.hw, "");
  EXPECT_EQ(sw.tone_map, (ToneMapSupport{.simd = true, .open_cl = false}));

  Encoder nvenc = FromDevice({.path = "nvenc", .accel = "nvenc", .usable = true}, false);
  EXPECT_EQ(nvenc.hw, "nvenc");
  EXPECT_EQ(nvenc.device, "");

  // qsv has codecs but is given no device here, and comes out as software. OpenCL tone mapping is
  // reported for both videotoolbox and vaapi, but only vaapi is expected to keep it.
  hwaccel::Result r;
  r.accelerators["qsv"] = {.encoders = {"hevc"}};
  r.accelerators["videotoolbox"] = {.encoders = {"h264"}, .tone_map_open_cl = true};
  r.accelerators["vaapi"] = {.encoders = {"h264"}, .qvbr = true, .tone_map_open_cl = true};
  r.devices.vaapi = "";
  EXPECT_EQ(FromDetect(r, "qsv", false).hw, "");
  EXPECT_FALSE(FromDetect(r, "videotoolbox", false).tone_map.open_cl);
  Encoder va = FromDetect(r, "vaapi", false);
  EXPECT_EQ(va.hw, "vaapi");
  EXPECT_EQ(va.device, "");
  EXPECT_TRUE(va.qvbr);
  EXPECT_TRUE(va.tone_map.open_cl);
  EXPECT_FALSE(va.CanEncode("hevc"));
}

TEST(EncoderTest, HardwareEncoderNames) {
  struct Case {
    std::string codec, accel;
    bool has;
    std::string encoder;
  };
  // A false from HasEncoder does not mean that the accelerator cannot encode: h264 on VAAPI gives
  // false and still names h264_vaapi. It means that HWEncoder answers with the H.264 encoder, as
  // it does for AV1 on VideoToolbox.
  const std::vector<Case> cases = {
      {"av1", "videotoolbox", false, "h264_videotoolbox"},
      {"hevc", "nvenc", true, "hevc_nvenc"},
      {"hevc", "", false, "libx264"},
      {"h264", "vaapi", false, "h264_vaapi"},
      {"av1", "qsv", true, "av1_qsv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasEncoder(c.codec, c.accel), c.has) << c.codec << " on " << c.accel;
    EXPECT_EQ(HWEncoder(c.codec, c.accel), c.encoder) << c.codec << " on " << c.accel;
  }
}

TEST(RateTest, CRFForVMAFAndRateArgs) {
  // Scores between the measured points check interpolation and rounding: 82 gives 32 + 2/5 * -3 =
  // 30.8, so 31, and 94 gives exactly 21.5, which std::round takes to 22. Targets outside 80..98
  // get the value of the nearer end.
  const std::vector<std::pair<int, int>> crf = {
      {0, 32},  {79, 32}, {80, 32}, {82, 31}, {85, 29}, {88, 27}, {90, 26}, {92, 24},
      {93, 23}, {94, 22}, {95, 20}, {96, 19}, {97, 17}, {98, 16}, {99, 16}, {120, 16}};
  for (auto [vmaf, want] : crf) EXPECT_EQ(CRFForVMAF(vmaf), want) << vmaf;

  struct Case {
    std::string accel;
    int kbps, vmaf;
    bool qvbr;
    std::string codec, want;
  };
  // At 93 the table gives 23: software uses it unshifted, whatever the codec, while nvenc with
  // hevc adds 3 for 26. At 98, VAAPI gets 16 + 1 = 17; at 80, QSV with hevc gets 32 + 3 = 35.
  // VideoToolbox, and AV1 on hardware, ignore the score and run at the bit rate.
  const std::vector<Case> cases = {
      {"", 5000, 93, false, "h264", "-crf 23 -maxrate 6000k -bufsize 10000k"},
      {"", 5000, 93, false, "hevc", "-crf 23 -maxrate 6000k -bufsize 10000k"},
      {"", 4999, 0, false, "h264", "-b:v 4999k -maxrate 5998k -bufsize 9998k"},
      {"nvenc", 5000, 93, false, "hevc", "-rc vbr -cq 26 -b:v 0 -maxrate 6000k -bufsize 10000k"},
      {"vaapi", 5000, 98, false, "h264", "-rc_mode CQP -qp 17"},
      {"vaapi", 5000, 98, true, "h264",
       "-rc_mode QVBR -global_quality 17 -b:v 5000k -maxrate 6000k -bufsize 10000k"},
      {"qsv", 5000, 80, false, "hevc", "-global_quality 35"},
      {"videotoolbox", 5000, 93, false, "h264", "-b:v 5000k -maxrate 6000k -bufsize 10000k"},
      {"vaapi", 5000, 93, true, "av1", "-b:v 5000k -maxrate 6000k -bufsize 10000k"},
      {"", 5000, 93, false, "av1", "-crf 23 -maxrate 6000k -bufsize 10000k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Joined(RateArgsFor(c.accel, c.kbps, c.vmaf, c.qvbr, c.codec)), c.want)
        << c.accel << " " << c.codec << " " << c.vmaf;
  }
}

// Real runs of ffmpeg on short generated media.

// A fresh folder for one test, removed with everything in it when the test ends.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : base::testing::TempFolder("stream-test") {}
};

bool HaveFFmpeg() { return base::LookPath("ffmpeg") && base::LookPath("ffprobe"); }

// Runs a program to its end (bounded, so a stuck ffmpeg cannot hang the suite); the error tail
// when it fails.
std::string RunTool(const std::string& program, std::vector<std::string> args,
                    std::string* out = nullptr) {
  // An empty result means success. A program that could not be run gives the error's message, one
  // that failed gives its exit status and error tail.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(120));
  auto r = base::Run(ctx, base::Command{.program = program, .args = std::move(args)});
  cancel();
  if (!r) return r.error().Message();
  // Handed over before the status is looked at, so the output of a failed program reaches the
  // caller too.
  if (out) *out = r->out;
  if (!r->status.Success()) return r->status.String() + ": " + r->err_tail;
  return "";
}

std::string GenerateFFmpeg(std::vector<std::string> args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool("ffmpeg", all);
}

// init.mp4 followed by one segment, as a player would feed them to its decoder.
std::string Joined(const TempDir& dir, const std::string& run, const std::string& seg) {
  // Named after the segment alone, so joining the same segment of another run in one test
  // overwrites it. A media segment carries no codec setup of its own, which is why init.mp4 has to
  // be written first.
  std::string path = dir / seg + ".joined.mp4";
  std::ofstream out(path, std::ios::binary);
  for (const auto& part : {run + "/init.mp4", run + "/" + seg}) {
    std::ifstream in(part, std::ios::binary);
    out << in.rdbuf();
  }
  return path;
}

// ffprobe's answer for the first video stream and its first frame.
std::string ProbeVideo(const std::string& path, const std::string& entries) {
  // nw=1 leaves out the section headers, so each field is one key=value line that callers can
  // search for. A failed probe returns its error as text, which a failing match then prints.
  std::string out;
  std::string err = RunTool("ffprobe",
                            {"-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                             "-of", "default=nw=1", path},
                            &out);
  return err.empty() ? out : "error: " + err;
}

// Every test gets a new fixture, and with it a folder and a freshly generated clip of its own.
// Source() describes that clip, and RunSegments() runs ffmpeg on it or on another VOD and returns
// the folder to probe.
class SegmentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here, like the fatal check at the end of SetUp, keeps the test body from running
    // without a clip.
    if (!HaveFFmpeg()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    // 12 s of H.264 and AAC in Matroska, a keyframe every second.
    std::string err = GenerateFFmpeg({"-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc2=size=160x90:rate=25:duration=12",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=440:duration=12",
                                      "-c:v",
                                      "libx264",
                                      "-preset",
                                      "ultrafast",
                                      "-g",
                                      "25",
                                      "-keyint_min",
                                      "25",
                                      "-sc_threshold",
                                      "0",
                                      "-c:a",
                                      "aac",
                                      "-b:a",
                                      "64k",
                                      source_});
    ASSERT_EQ(err, "");
  }

  // Four segments of 3 s. With a keyframe every second each boundary falls on one, so even a
  // copied run, which can cut only at keyframes, cuts exactly there.
  VOD Source() const {
    return VOD{.path = source_,
               .container = "matroska",
               .boundaries = {0, 3, 6, 9},
               .segment_seconds = 3,
               .video = Video{.index = 0, .codec = "h264", .encode = {.copy = true}},
               .audio = Audio{.index = 1, .encode = {.copy = true}}};
  }

  // The folder is named after the start segment, so two runs from the same start in one test would
  // share it. A failed run is recorded with EXPECT because a fatal check needs a function
  // returning void; the test goes on with whatever was written.
  std::string RunSegments(int start, const VOD& vod, const Encoder& enc = {}) {
    std::string run = dir_ / "run" + std::to_string(start);
    fs::create_directories(run);
    std::string err = RunTool("ffmpeg", VODArgs(start, run, vod, enc));
    EXPECT_EQ(err, "");
    return run;
  }

  // Must stay above source_, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  TempDir dir_;
  std::string source_ = dir_ / "source.mkv";
};

TEST_F(SegmentRunTest, CopyFromStart) {
  std::string run = RunSegments(0, Source());
  for (auto name : {"index.m3u8", "init.mp4"}) EXPECT_TRUE(fs::exists(run + "/" + name)) << name;
  // Four boundaries make seg0 to seg3; the check after the loop makes sure that no fifth segment
  // was cut.
  for (int i = 0; i < 4; ++i) {
    std::string seg = "seg" + std::to_string(i) + ".m4s";
    ASSERT_TRUE(fs::exists(run + "/" + seg)) << seg;
    EXPECT_THAT(ProbeVideo(Joined(dir_, run, seg), "stream=codec_name"),
                HasSubstr("codec_name=h264"))
        << seg;
  }
  EXPECT_FALSE(fs::exists(run + "/seg4.m4s"));
}

TEST_F(SegmentRunTest, SoftwareReencodeFromSegmentTwo) {
  VOD vod = Source();
  vod.video->encode = {.codec = "h264", .height = 72, .bitrate_kbps = 300};
  vod.audio->encode = {.codec = "aac", .bitrate_kbps = 64, .channels = 2};
  // Segment 2 begins at boundaries[2] = 6 s. The files must start at seg2 and its timestamps near
  // 6 rather than 0, so that segments keep their place on the film's timeline wherever a run
  // starts.
  std::string run = RunSegments(2, vod);
  EXPECT_FALSE(fs::exists(run + "/seg0.m4s"));
  EXPECT_FALSE(fs::exists(run + "/seg1.m4s"));
  ASSERT_TRUE(fs::exists(run + "/seg2.m4s"));
  std::string out = ProbeVideo(Joined(dir_, run, "seg2.m4s"), "stream=start_time,height");
  EXPECT_THAT(out, HasSubstr("height=72"));
  auto at = out.find("start_time=");
  ASSERT_NE(at, std::string::npos) << out;
  // The key "start_time=" is 11 characters long, and stod stops at the end of the line. The
  // tolerance of 0.1 s is two and a half frames at 25 a second.
  double start = std::stod(out.substr(at + 11));
  EXPECT_NEAR(start, 6.0, 0.1) << out;
}

TEST_F(SegmentRunTest, TenBitHDRInSoftwareIsToneMappedToH264) {
  std::string hdr = dir_ / "hdr.mkv";
  ASSERT_EQ(GenerateFFmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=2",
                            "-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params",
                            "log-level=error", "-color_primaries", "bt2020", "-color_trc",
                            "smpte2084", "-colorspace", "bt2020nc", hdr}),
            "");
  // Proves that the source is tagged as HDR; otherwise the bt709 checks at the end could pass
  // without any tone mapping.
  ASSERT_THAT(ProbeVideo(hdr, "stream=color_transfer"), HasSubstr("smpte2084"));
  VOD vod{.path = hdr,
          .container = "matroska",
          .boundaries = {0},
          .video = Video{
              .index = 0,
              .codec = "hevc",
              .is_hdr = true,
              .encode = {.codec = "hevc", .height = 72, .bitrate_kbps = 500, .ten_bit = true}}};
  EXPECT_EQ(EncoderLabel(vod, {}), "libx264");
  // A rung below the source: the picture is shrunk before it is tone-mapped.
  std::string run = RunSegments(0, vod);
  std::string out = ProbeVideo(Joined(dir_, run, "seg0.m4s"),
                               "stream=codec_name,pix_fmt,color_space,color_transfer,"
                               "color_primaries,width,height");
  EXPECT_THAT(out, HasSubstr("codec_name=h264"));
  // The 160x90 source at 72 lines is 160 * 72 / 90 = 128 wide.
  EXPECT_THAT(out, HasSubstr("width=128\nheight=72\n"));
  // The line break matters: without it the 10-bit yuv420p10le would match as well.
  EXPECT_THAT(out, HasSubstr("pix_fmt=yuv420p\n"));
  EXPECT_THAT(out, HasSubstr("color_space=bt709"));
  EXPECT_THAT(out, HasSubstr("color_transfer=bt709"));
  EXPECT_THAT(out, HasSubstr("color_primaries=bt709"));
}

}  // namespace
}  // namespace salverin::media::stream
