// The segment run's input, hardware, seeking, stream selection, audio and HLS muxer arguments.
#include "media/stream/vod.h"

#include <fmt/format.h>

#include "base/path.h"
#include "media/ffexec/ffexec.h"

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
  if (s < 0 || static_cast<size_t>(s) >= vod.boundaries.size()) return 0;
  return vod.boundaries[s];
}

bool Copied(const VOD& vod) { return vod.video && vod.video->encode.copy; }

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
  if (!vod.video || vod.video->encode.copy || vod.video->encode.codec != "av1" ||
      HasEncoder("av1", enc.hw)) {
    return vod;
  }
  VOD out = vod;
  out.video->encode.codec = "h264";
  out.video->encode.ten_bit = false;
  return out;
}

bool OnDevice(const VOD& vod, const Encoder& enc) {
  if (!vod.video || enc.hw.empty() || vod.video->encode.copy) return false;
  if (vod.video->reshape_dolby_vision && enc.hw == "vaapi") {
    return enc.tone_map.open_cl && enc.CanDecode(vod.video->codec);
  }
  return true;
}

bool SoftwareDecode(const VOD& vod, const Encoder& enc) {
  return OnDevice(vod, enc) && !enc.CanDecode(vod.video->codec);
}

bool TenBitOutput(const VOD& vod, const Encoder& enc) {
  if (!vod.video) return false;
  const VideoEncode& e = vod.video->encode;
  if (!e.ten_bit || (e.codec != "hevc" && e.codec != "av1")) return false;
  if (!OnDevice(vod, enc)) return false;  // software runs encode with libx264
  if (enc.hw == "vaapi") return true;     // VAAPI has its own HEVC and AV1 encoders
  return HasEncoder(e.codec, enc.hw);
}

bool OpenCLToneMap(const VOD& vod, const Encoder& enc) {
  // Only a run encoded on the device can use it: frames handed to the software encoder must
  // stay in main memory.
  if (enc.hw != "vaapi" || !enc.tone_map.open_cl || !OnDevice(vod, enc)) return false;
  if (vod.video->reshape_dolby_vision) return true;
  return vod.video->is_hdr && !TenBitOutput(vod, enc) && !vod.skip_tone_map &&
         !vod.tone_map.empty();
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
  // AAC copied out of a transport stream (a recording) comes in ADTS frames, which the MP4
  // segments cannot hold: the muxer refuses the first packet and leaves the segment empty. The
  // filter passes AAC that is already raw (from MP4 or Matroska) through unchanged.
  if (copy && codec == "aac") return {"-c:a", "copy", "-bsf:a", "aac_adtstoasc"};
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
  if (on_device && enc.hw != "vaapi") {
    Append(args, HWInputArgs(vod, enc));
  } else if (enc.hw == "vaapi" && OpenCLToneMap(vod, enc)) {
    Append(args, {"-init_hw_device", "vaapi=va:" + enc.device, "-init_hw_device", "opencl=ocl@va",
                  "-filter_hw_device", "ocl"});
    if (!software_decode) {
      Append(args,
             {"-hwaccel", "vaapi", "-hwaccel_device", "va", "-hwaccel_output_format", "vaapi"});
    }
  } else if (enc.hw == "vaapi" && software_decode) {
    Append(args, {"-init_hw_device", "vaapi=va:" + enc.device, "-filter_hw_device", "va"});
  } else if (enc.hw == "vaapi" && on_device) {
    Append(args,
           {"-hwaccel", "vaapi", "-hwaccel_device", enc.device, "-hwaccel_output_format", "vaapi"});
  }

  double t = Boundary(vod, start);
  if (start > 0) {
    if (Copied(vod)) {
      Append(args, {"-noaccurate_seek", "-ss",
                    FormatSeconds(vod.container == "mp4" ? t : t + kCopySeekOffset)});
    } else {
      Append(args, {"-ss", FormatSeconds(t)});
    }
  }
  // The source is read as a plain file only, whatever its name looks like.
  Append(args, {"-copyts", "-start_at_zero", "-protocol_whitelist", "file,pipe", "-i",
                ffexec::InputPath(vod.path)});

  if (vod.video) {
    Append(args, {"-map", fmt::format("0:{}", vod.video->index)});
  } else {
    args.emplace_back("-vn");
  }
  if (vod.audio) {
    Append(args, {"-map", fmt::format("0:{}", vod.audio->index)});
  } else {
    args.emplace_back("-an");
  }
  Append(args, {"-sn", "-dn", "-map_chapters", "-1"});
  if (!vod.video && start > 0) {
    Append(args, {"-ss", FormatSeconds(t), "-output_ts_offset", FormatSeconds(t)});
  }
  if (vod.video) Append(args, VideoArgs(start, on_device, software_decode, vod, enc));
  if (vod.audio) {
    const AudioEncode& a = vod.audio->encode;
    Append(args, AudioArgs(a.copy, a.codec, a.bitrate_kbps, a.channels));
  }
  Append(args, {"-avoid_negative_ts", vod.video ? "disabled" : "make_non_negative"});

  double seconds = vod.segment_seconds > 0 ? vod.segment_seconds : kDefaultSegmentSeconds;
  if (vod.video && !vod.video->encode.copy) seconds = kReencodeSegmentSeconds;
  Append(args, HLSArgs(start, folder, seconds));
  return args;
}

std::string EncoderLabel(const VOD& vod, const Encoder& enc) {
  if (!vod.video) return "audio";
  if (vod.video->encode.copy) return "copy";
  if (!OnDevice(vod, enc)) return "libx264";
  return HWEncoder(vod.video->encode.codec, enc.hw);
}

}  // namespace salverin::media::stream
