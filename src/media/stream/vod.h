// The on-demand segment command: one ffmpeg run that starts at a planned segment, copies or
// re-encodes one video and one audio stream, and writes fragmented-MP4 HLS into a run folder:
// "init.mp4", "seg<n>.m4s" numbered by the plan from the start segment (each written under a
// temporary name and renamed when complete), and the VOD playlist "index.m3u8".
//
// The builders only build argument lists (without the program name); they never fail and never
// run anything. The caller creates the run folder before starting ffmpeg (the HLS muxer does
// not), and only asks for segments of the plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/stream/encoder.h"

namespace salverin::media::stream {

struct VideoEncode {
  bool copy = false;
  std::string codec;  // output codec: "h264", "hevc" or "av1"
  int height = 0;
  int bitrate_kbps = 0;  // bit rate, or ceiling with a VMAF target
  bool ten_bit = false;
};

struct Video {
  int index = 0;      // absolute stream index in the source
  std::string codec;  // the source stream's codec
  bool is_hdr = false;
  // The brightest light of a PQ source's HDR10 metadata in units of 100 cd/m², as the tone
  // mapper finds it in the frames (probe::Stream::HDR10Peak); 0: not known.
  double tone_map_peak = 0;
  bool strip_dolby_vision = false;
  bool reshape_dolby_vision = false;
  bool keep_dolby_vision = false;
  int dolby_vision_profile = 0;
  VideoEncode encode;
};

struct AudioEncode {
  bool copy = false;
  std::string codec;  // ffmpeg audio encoder: "aac", "flac", ...
  int bitrate_kbps = 0;
  int channels = 0;
};

struct Audio {
  int index = 0;  // absolute stream index in the source
  AudioEncode encode;
};

// The input of one segment run.
struct VOD {
  std::string path;
  std::string container;               // only "mp4" seeks differently
  std::vector<double> boundaries;      // start of every planned segment, in seconds
  double segment_seconds = 0;          // segment length of runs that copy video; 0 means 3 s
  std::optional<stream::Video> video;  // absent: audio only
  std::optional<stream::Audio> audio;  // absent: no audio
  int target_vmaf = 0;                 // 0: the bit rate alone
  std::string tone_map;                // tone-mapping curve; empty for the default
  bool skip_tone_map = false;
  // The file of the tone mapping's table (tonetable.h) when the caller made it; empty: the
  // software filters compute the tone mapping of every pixel.
  std::string tone_table;
};

// The complete argument list of the run that starts at segment start (0 <= start <
// Boundaries.size()) and writes into folder.
std::vector<std::string> VODArgs(int start, const std::string& folder, const VOD& vod,
                                 const Encoder& enc);

// The encoder a run uses, for status and logs: "audio", "copy", "libx264" or a hardware encoder.
std::string EncoderLabel(const VOD& vod, const Encoder& enc);

// The pieces of VODArgs, shared with the other commands of this package.
std::vector<std::string> HLSArgs(int start, const std::string& folder, double segment_seconds);
std::vector<std::string> AudioArgs(bool copy, std::string_view codec, int bitrate_kbps,
                                   int channels);
// The Quick Sync decoder of a codec ("h264" -> "h264_qsv"); empty when it has none.
std::string_view QSVDecoder(std::string_view codec);
// "12.500": seconds with three decimals.
std::string FormatSeconds(double s);
// The times joined by ",".
std::string ForcedKeyframes(const std::vector<double>& times);
// The VOD with AV1 output turned into H.264 when the accelerator has no AV1 encoder.
VOD Encodable(const VOD& vod, const Encoder& enc);

// The video is re-encoded on the accelerator.
bool OnDevice(const VOD& vod, const Encoder& enc);
// Re-encoded on the accelerator, but the device cannot decode the source.
bool SoftwareDecode(const VOD& vod, const Encoder& enc);
// HDR or Dolby Vision is tone-mapped with OpenCL on the VAAPI device (only when the video is
// encoded there).
bool OpenCLToneMap(const VOD& vod, const Encoder& enc);
// 10-bit output: asked for, of a codec that has it, and made by an encoder that is not H.264 (a
// software run, or an accelerator without that codec's encoder, makes 8-bit H.264, so HDR
// sources are then tone-mapped).
bool TenBitOutput(const VOD& vod, const Encoder& enc);

// The arguments of a copied video: "-c:v" "copy", the HEVC tag and the Dolby Vision handling.
std::vector<std::string> CopyArgs(const Video& v);
// Every output-side video argument of a run.
std::vector<std::string> VideoArgs(int start, bool on_device, bool software_decode, const VOD& vod,
                                   const Encoder& enc);
// The encode arguments for VideoToolbox, Quick Sync and NVENC.
std::vector<std::string> HWVideoArgs(const std::string& keyframes, bool tone_map, bool ten_bit,
                                     const VOD& vod, const Encoder& enc);
// Input-side arguments for VideoToolbox, Quick Sync and NVENC, placed before "-i".
std::vector<std::string> HWInputArgs(const VOD& vod, const Encoder& enc);

}  // namespace salverin::media::stream
