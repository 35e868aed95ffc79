// The segment run's input, hardware, seeking, stream selection, audio and HLS muxer arguments.
#include "salverin/media/stream/vod.h"

#include <fmt/format.h>

#include "base/path.h"
#include "salverin/media/ffexec/ffexec.h"

namespace salverin::media::stream {
namespace {

// Copied video can only start at a keyframe at or before the asked time; starting a little
// later keeps ffmpeg from stepping back into the previous segment.
constexpr double kCopySeekOffset = 3.0 / 23.0;
// Re-encoded video is cut at the forced keyframes, so the muxer's own target is tiny.
constexpr double kReencodeSegmentSeconds = 0.1;
constexpr double kDefaultSegmentSeconds = 3;

void Append(std::vector<std::string>& out, std::initializer_list<std::string> items) {
  out.insert(out.end(), items.begin(), items.end());
}

void Append(std::vector<std::string>& out, const std::vector<std::string>& items) {
  out.insert(out.end(), items.begin(), items.end());
}

// The start of a planned segment; a number outside the plan (which callers must never pass)
// reads as 0 rather than past the list.
double Boundary(const VOD& vod, int s) {
  if (s < 0 || static_cast<size_t>(s) >= vod.Boundaries.size()) return 0;
  return vod.Boundaries[s];
}

bool Copied(const VOD& vod) { return vod.Video && vod.Video->Encode.Copy; }

}  // namespace

std::string FormatSeconds(double s) { return fmt::format("{:.3f}", s); }

std::string ForcedKeyframes(const std::vector<double>& times) {
  std::string out;
  for (double t : times) {
    if (!out.empty()) out += ',';
    out += FormatSeconds(t);
  }
  return out;
}

VOD Encodable(const VOD& vod, const Encoder& enc) {
  if (!vod.Video || vod.Video->Encode.Copy || vod.Video->Encode.Codec != "av1" ||
      HasEncoder("av1", enc.HW)) {
    return vod;
  }
  VOD out = vod;
  out.Video->Encode.Codec = "h264";
  out.Video->Encode.TenBit = false;
  return out;
}

bool OnDevice(const VOD& vod, const Encoder& enc) {
  if (!vod.Video || enc.HW.empty() || vod.Video->Encode.Copy) return false;
  if (vod.Video->ReshapeDolbyVision && enc.HW == "vaapi") {
    return enc.ToneMap.OpenCL && enc.CanDecode(vod.Video->Codec);
  }
  return true;
}

bool SoftwareDecode(const VOD& vod, const Encoder& enc) {
  return OnDevice(vod, enc) && !enc.CanDecode(vod.Video->Codec);
}

bool TenBitOutput(const VOD& vod, const Encoder& enc) {
  if (!vod.Video) return false;
  const VideoEncode& e = vod.Video->Encode;
  if (!e.TenBit || (e.Codec != "hevc" && e.Codec != "av1")) return false;
  if (!OnDevice(vod, enc)) return false;  // software runs encode with libx264
  if (enc.HW == "vaapi") return true;     // VAAPI has its own HEVC and AV1 encoders
  return HasEncoder(e.Codec, enc.HW);
}

bool OpenCLToneMap(const VOD& vod, const Encoder& enc) {
  // Only a run encoded on the device can use it: frames handed to the software encoder must
  // stay in main memory.
  if (enc.HW != "vaapi" || !enc.ToneMap.OpenCL || !OnDevice(vod, enc)) return false;
  if (vod.Video->ReshapeDolbyVision) return true;
  return vod.Video->IsHDR && !TenBitOutput(vod, enc) && !vod.SkipToneMap && !vod.ToneMap.empty();
}

std::vector<std::string> HLSArgs(int start, const std::string& folder, double segment_seconds) {
  return {"-f",
          "hls",
          "-hls_segment_type",
          "fmp4",
          "-hls_time",
          FormatSeconds(segment_seconds),
          "-hls_playlist_type",
          "vod",
          "-hls_list_size",
          "0",
          "-hls_flags",
          "temp_file",
          "-start_number",
          std::to_string(start),
          "-hls_fmp4_init_filename",
          "init.mp4",
          "-hls_segment_options",
          "movflags=+frag_discont+write_colr+skip_sidx",
          "-hls_segment_filename",
          base::path::Join({folder, "seg%d.m4s"}),
          base::path::Join({folder, "index.m3u8"})};
}

std::vector<std::string> AudioArgs(bool copy, std::string_view codec, int bitrate_kbps,
                                   int channels) {
  if (copy) return {"-c:a", "copy"};
  if (codec == "flac") return {"-c:a", "flac", "-ac", std::to_string(channels)};
  return {"-c:a", std::string(codec),      "-b:a", std::to_string(bitrate_kbps) + "k",
          "-ac",  std::to_string(channels)};
}

std::vector<std::string> VODArgs(int start, const std::string& folder, const VOD& vod_in,
                                 const Encoder& enc) {
  VOD vod = Encodable(vod_in, enc);
  bool on_device = OnDevice(vod, enc);
  bool software_decode = SoftwareDecode(vod, enc);

  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning",       "-nostdin", "-y",
                                   "-progress",    "pipe:1",    "-stats_period", "1"};
  if (on_device && enc.HW != "vaapi") {
    Append(args, HWInputArgs(vod, enc));
  } else if (enc.HW == "vaapi" && OpenCLToneMap(vod, enc)) {
    Append(args, {"-init_hw_device", "vaapi=va:" + enc.Device, "-init_hw_device", "opencl=ocl@va",
                  "-filter_hw_device", "ocl"});
    if (!software_decode) {
      Append(args,
             {"-hwaccel", "vaapi", "-hwaccel_device", "va", "-hwaccel_output_format", "vaapi"});
    }
  } else if (enc.HW == "vaapi" && software_decode) {
    Append(args, {"-init_hw_device", "vaapi=va:" + enc.Device, "-filter_hw_device", "va"});
  } else if (enc.HW == "vaapi" && on_device) {
    Append(args,
           {"-hwaccel", "vaapi", "-hwaccel_device", enc.Device, "-hwaccel_output_format", "vaapi"});
  }

  double t = Boundary(vod, start);
  if (start > 0) {
    if (Copied(vod)) {
      Append(args, {"-noaccurate_seek", "-ss",
                    FormatSeconds(vod.Container == "mp4" ? t : t + kCopySeekOffset)});
    } else {
      Append(args, {"-ss", FormatSeconds(t)});
    }
  }
  // The source is read as a plain file only, whatever its name looks like.
  Append(args, {"-copyts", "-start_at_zero", "-protocol_whitelist", "file,pipe", "-i",
                ffexec::InputPath(vod.Path)});

  if (vod.Video) {
    Append(args, {"-map", fmt::format("0:{}", vod.Video->Index)});
  } else {
    args.emplace_back("-vn");
  }
  if (vod.Audio) {
    Append(args, {"-map", fmt::format("0:{}", vod.Audio->Index)});
  } else {
    args.emplace_back("-an");
  }
  Append(args, {"-sn", "-dn", "-map_chapters", "-1"});
  if (!vod.Video && start > 0) {
    Append(args, {"-ss", FormatSeconds(t), "-output_ts_offset", FormatSeconds(t)});
  }
  if (vod.Video) Append(args, VideoArgs(start, on_device, software_decode, vod, enc));
  if (vod.Audio) {
    const AudioEncode& a = vod.Audio->Encode;
    Append(args, AudioArgs(a.Copy, a.Codec, a.BitrateKbps, a.Channels));
  }
  Append(args, {"-avoid_negative_ts", vod.Video ? "disabled" : "make_non_negative"});

  double seconds = vod.SegmentSeconds > 0 ? vod.SegmentSeconds : kDefaultSegmentSeconds;
  if (vod.Video && !vod.Video->Encode.Copy) seconds = kReencodeSegmentSeconds;
  Append(args, HLSArgs(start, folder, seconds));
  return args;
}

std::string EncoderLabel(const VOD& vod, const Encoder& enc) {
  if (!vod.Video) return "audio";
  if (vod.Video->Encode.Copy) return "copy";
  if (!OnDevice(vod, enc)) return "libx264";
  return HWEncoder(vod.Video->Encode.Codec, enc.HW);
}

}  // namespace salverin::media::stream
