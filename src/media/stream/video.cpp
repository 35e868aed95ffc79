// The video half of a segment run: a copy with its HEVC tag and Dolby Vision handling, or a
// re-encode to a height with a keyframe forced on every remaining segment boundary, HDR tone
// mapping where asked, and quality-targeted rate control; in software (libx264), on a VAAPI
// device, or on VideoToolbox, Quick Sync or NVENC.
#include <fmt/format.h>

#include <map>

#include "media/frames/frames.h"
#include "media/stream/rate.h"
#include "media/stream/vod.h"

namespace salverin::media::stream {
namespace {

// Declares the frames BT.709 and drops the HDR side data, without converting the pixels.
constexpr std::string_view kRelabel =
    "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709,"
    "sidedata=mode=delete:type=MASTERING_DISPLAY_METADATA,"
    "sidedata=mode=delete:type=CONTENT_LIGHT_LEVEL";

const std::vector<std::string> kBT709Tags = {"-color_primaries", "bt709", "-color_trc", "bt709",
                                             "-colorspace",      "bt709"};
const std::vector<std::string> kHDR10Tags = {"-color_primaries", "bt2020",      "-color_trc",
                                             "smpte2084",        "-colorspace", "bt2020nc"};

void AppendArgs(std::vector<std::string>& out, const std::vector<std::string>& items) {
  out.insert(out.end(), items.begin(), items.end());
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// The software filters up to the rung's height. A tone-mapped picture is shrunk first: the tone
// mapping costs per pixel, in floating point, and at 4K it alone kept a 1080p rung below real time
// (a quarter of the pixels at 1080p). Without the vectorised filter, the shrink, the conversion to
// linear light and to BT.709 primaries are one pass of zscale rather than three over the frame
// (a separate scale, the linearisation, and the primaries): about a tenth less processor time for
// a 4K HDR10 film's 1080p rung.
std::vector<std::string> ScaledFilters(const VOD& vod, const Encoder& enc, bool tone_map,
                                       bool ten_bit) {
  const Video& v = *vod.video;
  const bool tone = v.reshape_dolby_vision || tone_map;
  std::vector<std::string> filters;
  if (!tone && v.is_hdr && !ten_bit) filters.emplace_back(kRelabel);
  if (tone && !enc.tone_map.simd && !vod.tone_table.empty()) {
    // The same conversions read from the film's table (tonetable.h): the shrink and the matrix
    // in one pass, the table, then BT.709's matrix.
    AppendArgs(filters,
               frames::TableToneMap(vod.tone_table,
                                    fmt::format("zscale=w=-2:h={}:m=gbr:r=full", v.encode.height)));
    return filters;
  }
  if (tone && !enc.tone_map.simd) {
    // zscale and tonemap. BT.2020 colours beyond BT.709's gamut come out of the primaries with
    // negative components, which no display shows: BT.709's transfer ends in 16-bit RGB, which
    // clips them to 0 as the table does, before the matrix. In one zscale with the matrix, the
    // vectorised transfer of some processors (AVX-512) keeps their sign and makes luma and chroma
    // beyond the legal codes (a darker, shifted colour on a television), while the others clip.
    std::string curve =
        vod.tone_map.empty() || vod.tone_map == "bt2390" ? std::string("mobius") : vod.tone_map;
    AppendArgs(filters, {fmt::format("zscale=w=-2:h={}:t=linear:npl=100:p=bt709", v.encode.height),
                         "format=gbrpf32le", "tonemap=tonemap=" + curve + ":desat=0",
                         "zscale=t=bt709", "format=gbrp16le", "zscale=m=bt709:r=tv"});
    return filters;
  }
  filters.push_back(fmt::format("scale=-2:{}", v.encode.height));
  if (tone) {
    // The vectorised filter, HDR to BT.709 in one.
    std::string curve = vod.tone_map.empty() ? "bt2390" : vod.tone_map;
    filters.push_back("tonemapx=tonemap=" + curve +
                      ":peak=100:t=bt709:m=bt709:p=bt709:r=tv:format=yuv420p");
  }
  return filters;
}

// Scaling and the conversion to BT.709 happen on the GPU.
bool VideoToolboxHDR(const VOD& vod, const Encoder& enc, bool ten_bit) {
  const Video& v = *vod.video;
  return enc.hw == "videotoolbox" && v.is_hdr && !v.reshape_dolby_vision && !vod.skip_tone_map &&
         !ten_bit && enc.CanDecode(v.codec);
}

std::vector<std::string> ColourTags(const Video& v, bool tone_map, bool ten_bit) {
  if (ten_bit) return v.is_hdr ? kHDR10Tags : std::vector<std::string>{};
  if (v.is_hdr && !tone_map && !v.reshape_dolby_vision) return kBT709Tags;
  return {};
}

}  // namespace

std::vector<std::string> CopyArgs(const Video& v) {
  std::vector<std::string> args = {"-c:v", "copy"};
  if (v.codec == "hevc") {
    bool dvh1 = v.keep_dolby_vision && v.dolby_vision_profile != 8;
    AppendArgs(args, {"-tag:v", dvh1 ? "dvh1" : "hvc1"});
  }
  if (v.keep_dolby_vision) {
    AppendArgs(args, {"-strict", "unofficial"});
  } else if (v.strip_dolby_vision) {
    AppendArgs(args, {"-bsf:v", "filter_units=remove_types=62"});
  }
  return args;
}

namespace {

std::vector<std::string> VAAPIArgs(const std::string& keyframes, bool tone_map, bool ten_bit,
                                   bool software_decode, const VOD& vod, const Encoder& enc) {
  const Video& v = *vod.video;
  const VideoEncode& e = v.encode;
  std::string format = ten_bit ? "p010" : "nv12";
  std::vector<std::string> filters;
  if (OpenCLToneMap(vod, enc)) {
    filters.push_back(fmt::format("scale_vaapi=w=-2:h={}:format=p010", e.height));
    filters.push_back(
        "hwmap=derive_device=opencl:mode=read,tonemap_opencl=format=" + format +
        ":p=bt709:t=bt709:m=bt709:tonemap=" + (vod.tone_map.empty() ? "bt2390" : vod.tone_map) +
        ":peak=100:desat=0:apply_dovi=1,hwmap=derive_device=vaapi:mode=write:reverse=1,"
        "format=vaapi");
  } else if (tone_map) {
    filters.emplace_back("tonemap_vaapi=format=nv12:t=bt709:m=bt709:p=bt709");
    filters.push_back(fmt::format("scale_vaapi=w=-2:h={}:format=nv12", e.height));
  } else {
    if (v.is_hdr && !v.reshape_dolby_vision && !ten_bit) filters.emplace_back(kRelabel);
    filters.push_back(fmt::format("scale_vaapi=w=-2:h={}:format={}", e.height, format));
  }
  std::string chain = Join(filters, ",");
  if (software_decode) {
    bool wide = v.is_hdr || v.reshape_dolby_vision || ten_bit;
    chain = std::string("format=") + (wide ? "p010" : "nv12") + ",hwupload," + chain;
  }
  std::vector<std::string> args = {"-vf", chain};
  if (e.codec == "av1") {
    AppendArgs(args, {"-c:v", "av1_vaapi", "-profile:v", "main"});
  } else if (ten_bit) {
    AppendArgs(args, {"-c:v", "hevc_vaapi", "-profile:v", "main10", "-tag:v", "hvc1"});
  } else if (e.codec == "hevc") {
    AppendArgs(args, {"-c:v", "hevc_vaapi", "-profile:v", "main", "-tag:v", "hvc1"});
  } else {
    AppendArgs(args, {"-c:v", "h264_vaapi", "-profile:v", "high"});
  }
  AppendArgs(args, {"-g", "1200", "-force_key_frames", keyframes});
  AppendArgs(args, RateArgsFor("vaapi", e.bitrate_kbps, vod.target_vmaf, enc.qvbr, e.codec));
  AppendArgs(args, ColourTags(v, tone_map, ten_bit));
  return args;
}

std::vector<std::string> SoftwareArgs(const std::string& keyframes, bool tone_map, const VOD& vod,
                                      const Encoder& enc) {
  const Video& v = *vod.video;
  const VideoEncode& e = v.encode;
  std::vector<std::string> filters = ScaledFilters(vod, enc, tone_map, /*ten_bit=*/false);
  filters.emplace_back("format=yuv420p");
  std::vector<std::string> args = {
      "-vf",  Join(filters, ","), "-c:v", "libx264", "-preset", "veryfast",          "-profile:v",
      "high", "-sc_threshold",    "0",    "-g",      "1200",    "-force_key_frames", keyframes};
  AppendArgs(args, RateArgsFor("", e.bitrate_kbps, vod.target_vmaf, enc.qvbr, e.codec));
  AppendArgs(args, ColourTags(v, tone_map, /*ten_bit=*/false));
  // The software tone mapper's last conversion (scale to YUV) leaves the colour space unset:
  // say BT.709 so players do not guess.
  if (v.reshape_dolby_vision || tone_map) AppendArgs(args, kBT709Tags);
  return args;
}

}  // namespace

std::string_view QSVDecoder(std::string_view codec) {
  static const std::map<std::string_view, std::string_view> kTable = {
      {"h264", "h264_qsv"},        {"hevc", "hevc_qsv"}, {"av1", "av1_qsv"},
      {"mpeg2video", "mpeg2_qsv"}, {"vp9", "vp9_qsv"},   {"vc1", "vc1_qsv"},
  };
  auto it = kTable.find(codec);
  return it == kTable.end() ? std::string_view() : it->second;
}

std::vector<std::string> VideoArgs(int start, bool on_device, bool software_decode, const VOD& vod,
                                   const Encoder& enc) {
  const Video& v = *vod.video;
  if (v.encode.copy) return CopyArgs(v);

  std::vector<double> rest;
  for (size_t i = start < 0 ? 0 : static_cast<size_t>(start); i < vod.boundaries.size(); ++i) {
    rest.push_back(vod.boundaries[i]);
  }
  std::string keyframes = ForcedKeyframes(rest);
  // Software runs always encode 8-bit H.264, so TenBitOutput is false for them and HDR sources
  // are tone-mapped rather than relabelled.
  bool ten_bit = on_device && TenBitOutput(vod, enc);
  bool tone_map = v.is_hdr && !ten_bit && !vod.skip_tone_map;

  if (on_device && enc.hw != "vaapi") return HWVideoArgs(keyframes, tone_map, ten_bit, vod, enc);
  if (on_device) return VAAPIArgs(keyframes, tone_map, ten_bit, software_decode, vod, enc);
  return SoftwareArgs(keyframes, tone_map, vod, enc);
}

std::vector<std::string> HWVideoArgs(const std::string& keyframes, bool tone_map, bool ten_bit,
                                     const VOD& vod, const Encoder& enc) {
  const Video& v = *vod.video;
  const VideoEncode& e = v.encode;
  const std::string& hw = enc.hw;
  std::vector<std::string> filters;
  bool gpu_hdr = VideoToolboxHDR(vod, enc, ten_bit);
  if (gpu_hdr) {
    filters.push_back(fmt::format(
        "scale_vt=w=-2:h={}:color_matrix=bt709:color_primaries=bt709:color_transfer=bt709",
        e.height));
  } else {
    filters = ScaledFilters(vod, enc, tone_map, ten_bit);
    filters.push_back(std::string("format=") + (ten_bit ? "p010le" : "nv12"));
  }
  if (hw == "qsv") filters.emplace_back("hwupload=extra_hw_frames=64");

  std::vector<std::string> args = {"-vf", Join(filters, ","), "-c:v", HWEncoder(e.codec, hw)};
  if (hw == "nvenc") AppendArgs(args, {"-preset", "p4"});
  if (e.codec == "av1") {
    if (hw != "nvenc") AppendArgs(args, {"-profile:v", "main"});
  } else if (ten_bit) {
    AppendArgs(args, {"-profile:v", "main10", "-tag:v", "hvc1"});
  } else if (e.codec == "hevc") {
    AppendArgs(args, {"-profile:v", "main", "-tag:v", "hvc1"});
  } else {
    AppendArgs(args, {"-profile:v", "high"});
  }
  AppendArgs(args, {"-g", "1200"});
  if (hw == "qsv") AppendArgs(args, {"-forced_idr", "1"});
  if (hw == "nvenc") AppendArgs(args, {"-forced-idr", "1", "-no-scenecut", "1"});
  AppendArgs(args, {"-force_key_frames", keyframes});
  AppendArgs(args, RateArgsFor(hw, e.bitrate_kbps, vod.target_vmaf, false, e.codec));
  AppendArgs(args, ColourTags(v, tone_map, ten_bit));
  if (!gpu_hdr && (v.reshape_dolby_vision || tone_map)) AppendArgs(args, kBT709Tags);
  return args;
}

std::vector<std::string> HWInputArgs(const VOD& vod, const Encoder& enc) {
  if (!vod.video) return {};
  const Video& v = *vod.video;
  bool can_decode = enc.CanDecode(v.codec);
  if (enc.hw == "qsv") {
    std::vector<std::string> args = {"-init_hw_device",
                                     enc.device.empty() ? "qsv=hw" : "qsv=hw:" + enc.device,
                                     "-filter_hw_device", "hw"};
    if (auto dec = QSVDecoder(v.codec); can_decode && !dec.empty()) {
      AppendArgs(args, {"-c:v", std::string(dec)});
    }
    return args;
  }
  if (enc.hw == "nvenc") {
    if (can_decode) return {"-hwaccel", "cuda"};
    return {};
  }
  if (enc.hw == "videotoolbox") {
    if (!can_decode) return {};
    if (VideoToolboxHDR(vod, enc, TenBitOutput(vod, enc))) {
      return {"-hwaccel", "videotoolbox", "-hwaccel_output_format", "videotoolbox_vld"};
    }
    return {"-hwaccel", "videotoolbox"};
  }
  return {};
}

}  // namespace salverin::media::stream
