// The farm's probe model: what ffprobe says about one media file, with the colour and HDR detail
// the farm's operations need, and the fixed ffprobe argument lists other packages run.
//
// Every file name handed to ffprobe goes through InputPath, so a name from outside is never read
// as an option or a protocol.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace salverin::media::probe {

// Static HDR10 metadata of a video stream.
struct HDR10Static {
  std::string MasterDisplay;  // "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)"
  int64_t MaxCLL = 0;
  int64_t MaxFALL = 0;

  bool operator==(const HDR10Static&) const = default;
};

struct Stream {
  int Index = 0;
  std::string CodecType;  // "video", "audio", "subtitle", "data", "attachment", ...
  std::string CodecName;
  int Width = 0;
  int Height = 0;
  int64_t BitRate = 0;
  int Channels = 0;
  std::string ChannelLayout;
  std::string Language;
  bool Default = false;
  double StartS = 0;
  std::string PixFmt;                // video only
  std::string ColorPrimaries;        // video only
  std::string ColorTransfer;         // video only
  std::string ColorSpace;            // video only
  std::optional<HDR10Static> HDR10;  // video only
  std::string CodecTag;              // ffprobe's tag text, unchanged
  std::string Profile;
  int Level = 0;
  double FrameRate = 0;      // video only
  int BitDepth = 0;          // 0 when unknown
  bool DolbyVision = false;  // video only
  int DVProfile = 0;         // video only
  int SampleRate = 0;
  std::string Title;
  bool Forced = false;
  bool SDH = false;
  bool AttachedPic = false;
  bool VisualImpaired = false;
  bool Descriptions = false;
  bool Commentary = false;
  bool CleanEffects = false;
  bool Dub = false;
  bool Original = false;
  bool Karaoke = false;

  bool operator==(const Stream&) const = default;
};

struct MediaInfo {
  std::string Container;  // ffprobe's format name cut at its first comma
  double DurationS = 0;
  double StartS = 0;
  int64_t SizeBytes = 0;
  int64_t BitRate = 0;
  std::vector<Stream> Streams;

  bool operator==(const MediaInfo&) const = default;
};

void to_json(nlohmann::json& j, const HDR10Static& v);
void to_json(nlohmann::ordered_json& j, const HDR10Static& v);
void from_json(const nlohmann::json& j, HDR10Static& v);
void from_json(const nlohmann::ordered_json& j, HDR10Static& v);
void to_json(nlohmann::json& j, const Stream& v);
void to_json(nlohmann::ordered_json& j, const Stream& v);
void from_json(const nlohmann::json& j, Stream& v);
void from_json(const nlohmann::ordered_json& j, Stream& v);
void to_json(nlohmann::json& j, const MediaInfo& v);
void to_json(nlohmann::ordered_json& j, const MediaInfo& v);
void from_json(const nlohmann::json& j, MediaInfo& v);
void from_json(const nlohmann::ordered_json& j, MediaInfo& v);

// The argument that names a file for ffprobe or ffmpeg: "file:" and the absolute, cleaned path.
std::string InputPath(std::string_view path);

// Runs ffprobe once on the file and parses its output. Cancelling ctx kills ffprobe.
base::Result<MediaInfo> Probe(const base::Context& ctx, const std::string& ffprobe,
                              std::string_view path);

// ffprobe's JSON output ("-show_format" and "-show_streams") to the model.
base::Result<MediaInfo> Parse(std::string_view output);

// The number of streams of exactly this codec type; 0 for an absent model.
int CountStreams(const MediaInfo* info, std::string_view codec_type);
// The first video stream, or null.
const Stream* FirstVideo(const MediaInfo* info);

// Argument lists for other packages' ffprobe runs; the file comes last.
std::vector<std::string> JSONArgs(std::string_view path);
std::vector<std::string> ChaptersArgs(std::string_view path);
std::vector<std::string> PlayableEndArgs(std::string_view path);
std::vector<std::string> HDR10PlusArgs(std::string_view path, int stream_index);

// Whether the output of an HDR10PlusArgs run shows HDR10+ dynamic metadata.
base::Result<bool> ParseHDR10Plus(std::string_view output);

// The error of a failed ffprobe run: the last line ffprobe wrote to its error output (without
// the file argument in front of it, at most 300 bytes) and the run's error, which stays wrapped.
// `arg` is the exact file argument that was passed to ffprobe.
base::Error RunError(std::string_view path, std::string_view arg, const base::Error& run_err,
                     std::string_view stderr_text);

}  // namespace salverin::media::probe
