/*
 * Builds the ffmpeg argument list for transcoding a film with a hardware encoder, and hands the
 * job to encode::BuildArgs when the hardware cannot take it. One check decides between the two,
 * and the hardware path then settles codec, scale height and bit depth before it adds an argument.
 * Quick Sync and VAAPI keep frames in device memory: whether decoding happens there is found while
 * the input arguments are built and decides the filter chain near the end. Order matters
 * throughout, since ffmpeg applies options to the next input or output named.
 */
#include "media/stream/transcode.h"

#include <fmt/format.h>

#include "media/ffexec/ffexec.h"
#include "media/hwaccel/hwaccel.h"
#include "media/stream/vod.h"

namespace salverin::media::stream {
namespace {

using Args = std::vector<std::string>;

void Add(Args& out, const Args& items) { out.insert(out.end(), items.begin(), items.end()); }

// The output codec: the spec's when the software table knows it, else H.264.
std::string Codec(const encode::TranscodeSpec& spec) {
  const std::string& c = spec.video_codec;
  if (c == "h264" || c == "hevc" || c == "av1") return c;
  return "h264";
}

// For these two the frames must reach the encoder in device memory, so they need a device set up
// before the input and a filter chain that scales or uploads there.
bool DeviceAccel(std::string_view hw) { return hw == "qsv" || hw == "vaapi"; }

// The scale height: the spec's limit when the first video stream is taller.
int ScaleHeight(const probe::MediaInfo* info, const encode::TranscodeSpec& spec) {
  const probe::Stream* v = probe::FirstVideo(info);
  // 0 means no scaling, so a picture is never enlarged: a limit of 1080 gives 1080 for a 2160-line
  // film and 0 for one of 1080 lines.
  if (!v || spec.max_height <= 0 || spec.max_height >= v->height) return 0;
  return spec.max_height;
}

}  // namespace

bool TranscodesOnHardware(const probe::MediaInfo* info, const encode::TranscodeSpec& spec,
                          const Encoder& enc) {
  if (enc.hw.empty() || encode::CopiesVideo(spec)) return false;
  std::string codec = Codec(spec);
  std::string hw_encoder = hwaccel::SelectEncoder(codec, enc.hw);
  // Getting the software encoder's own name back means this hardware has none for the codec.
  if (hw_encoder == encode::VideoEncoder(codec)) return false;
  if (!enc.CanEncode(codec)) return false;
  // 10-bit HEVC on VAAPI needs a capability of its own, beyond encoding HEVC at all.
  if (enc.hw == "vaapi" && codec == "hevc" && encode::OutputDepth(info, spec, hw_encoder) == 10 &&
      !enc.hevc10) {
    return false;
  }
  return true;
}

Args TranscodeArgs(const probe::MediaInfo* info, const encode::Logger& logger,
                   const encode::TranscodeSpec& spec, const Encoder& enc,
                   encode::FFmpegVersion ffmpeg) {
  if (!TranscodesOnHardware(info, spec, enc)) return encode::BuildArgs(info, logger, spec, ffmpeg);
  std::string codec = Codec(spec);
  std::string hw_encoder = hwaccel::SelectEncoder(codec, enc.hw);
  bool device = DeviceAccel(enc.hw);
  int height = ScaleHeight(info, spec);
  int depth = encode::OutputDepth(info, spec, hw_encoder);

  Args args = {"-y", "-hide_banner", "-max_error_rate", "1"};
  Add(args, ffexec::MaxPixelsArgs());
  Add(args, encode::DropChangedArgs(ffmpeg));
  bool on_device = false;
  if (device) {
    auto [input, decodes] = DeviceInputArgs(info, enc.hw, enc.device, enc.decode);
    Add(args, input);
    on_device = decodes;
  }
  // "0:V" leaves out attached pictures such as cover art, which "0:v" would map as video.
  Add(args, {"-reinit_filter:v", "0", "-i", "", "-map", "0:V", "-c:v", hw_encoder});

  // Rate control. Quick Sync and VAAPI take their quality after the stream mapping; NVENC and
  // VideoToolbox ignore "-crf" and take a constant quality and presets of their own.
  Args held;
  // A crf of 0 or less counts as unset, so the rate then comes from QualityArgs even in another
  // quality mode.
  if (spec.quality_mode == "bitrate" || spec.crf <= 0) {
    encode::TranscodeSpec rate = spec;
    if (enc.hw == "nvenc") rate.preset = hwaccel::NVENCPreset(spec.preset);
    if (enc.hw == "videotoolbox") rate.preset.clear();
    Add(args, encode::QualityArgs(rate));
  } else {
    std::string crf = std::to_string(spec.crf);
    if (enc.hw == "vaapi") {
      held = {"-rc_mode", "ICQ", "-global_quality", crf};
    } else if (enc.hw == "qsv") {
      held = {"-global_quality", crf};
    } else if (enc.hw == "nvenc") {
      // The zero bitrate lets "-cq" govern; otherwise the encoder's default target bitrate would
      // hold the quality down.
      Add(args, {"-rc", "vbr", "-cq", crf, "-b:v", "0"});
      if (std::string p = hwaccel::NVENCPreset(spec.preset); !p.empty()) {
        Add(args, {"-preset", p});
      }
    } else {
      Add(args, {"-q:v", std::to_string(hwaccel::VideoToolboxQuality(spec.crf))});
    }
  }

  if (!device) {
    // The width of -2 keeps the aspect ratio and rounds to an even number, which 4:2:0 video
    // needs.
    if (height > 0) Add(args, {"-vf", fmt::format("scale=-2:{}:flags=lanczos", height)});
    if (depth == 8) Add(args, {"-pix_fmt", "yuv420p"});
    if (depth == 10) Add(args, {"-pix_fmt", "yuv420p10le"});
  }
  if (spec.video_codec == "hevc" && depth == 10) Add(args, {"-profile:v", "main10"});
  Add(args, encode::ColorArgs(info));
  Add(args, encode::AudioArgs(info, spec));
  Add(args, encode::SubtitleArgs(info, logger, spec));
  if (spec.container == "mkv" && probe::CountStreams(info, "attachment") > 0) {
    Add(args, {"-map", "0:t?"});
  }
  Add(args, held);
  if (device) {
    if (std::string f = DeviceFilter(enc.hw, on_device, height, depth); !f.empty()) {
      Add(args, {"-vf", f});
    }
  }
  Add(args, {"-progress", "pipe:1", "-nostats"});
  return args;
}

std::pair<Args, bool> DeviceInputArgs(const probe::MediaInfo* info, std::string_view accel,
                                      const std::string& device, const CodecSet& decode) {
  const probe::Stream* v = probe::FirstVideo(info);
  // An unset codec set counts as able to decode, as does a film with no video stream found.
  bool decodes = !v || !decode || decode->contains(v->codec);
  Args args;
  if (accel == "qsv") {
    args = {"-init_hw_device", device.empty() ? "qsv=hw" : "qsv=hw:" + device, "-filter_hw_device",
            "hw"};
    if (decodes) {
      Add(args, {"-hwaccel", "qsv", "-hwaccel_output_format", "qsv"});
      if (auto dec = QSVDecoder(v ? v->codec : ""); !dec.empty()) {
        // Before "-i" this "-c:v" picks the decoder; the one after it picks the encoder.
        Add(args, {"-c:v", std::string(dec)});
      }
    }
    return {args, decodes};
  }
  args = {"-init_hw_device",
          "vaapi=hw:" + (device.empty() ? std::string(hwaccel::kDefaultVAAPIDevice) : device),
          "-filter_hw_device", "hw"};
  if (decodes) Add(args, {"-hwaccel", "vaapi", "-hwaccel_output_format", "vaapi"});
  return {args, decodes};
}

// on_device must be the flag DeviceInputArgs returned, as it tells which memory the frames arrive
// in. VAAPI at height 1080 and depth 10 gives "scale_vaapi=w=-2:h=1080:format=p010" on the device.
std::string DeviceFilter(std::string_view accel, bool on_device, int height, int depth) {
  std::string format = depth == 10 ? "p010" : "nv12";
  std::vector<std::string> parts;
  if (on_device) {
    if (height > 0) {
      parts.push_back(accel == "qsv" ? "w=-1" : "w=-2");
      parts.push_back(fmt::format("h={}", height));
    }
    if (depth == 8 || depth == 10) parts.push_back("format=" + format);
    // Frames already on the device with nothing to change need no filter, and the caller then
    // omits "-vf".
    if (parts.empty()) return {};
    return fmt::format("{}={}", accel == "qsv" ? "scale_qsv" : "scale_vaapi",
                       fmt::join(parts, ":"));
  }
  if (height > 0) parts.push_back(fmt::format("scale=-2:{}:flags=lanczos", height));
  // Uploading needs a definite format, so a depth other than 10 becomes 8-bit nv12 here, while the
  // device branch leaves an unknown depth alone.
  parts.push_back(depth == 10 ? "format=p010le" : "format=nv12");
  parts.emplace_back(accel == "qsv" ? "hwupload=extra_hw_frames=64" : "hwupload");
  return fmt::format("{}", fmt::join(parts, ","));
}

}  // namespace salverin::media::stream
