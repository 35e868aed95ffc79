// The farm's probe model: what ffprobe says about one media file, with the colour and HDR detail
// the farm's operations need, and the fixed ffprobe argument lists other packages run.
//
// Every file name handed to ffprobe goes through InputPath, so a name from outside is never read
// as an option or a protocol.
#pragma once

#include <cstdint>
#include <functional>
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
  std::string master_display;  // "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)"
  int64_t max_cll = 0;
  int64_t max_fall = 0;

  bool operator==(const HDR10Static&) const = default;
};

struct Stream {
  int index = 0;
  std::string codec_type;  // "video", "audio", "subtitle", "data", "attachment", ...
  std::string codec_name;
  int width = 0;
  int height = 0;
  int64_t bit_rate = 0;
  int channels = 0;
  std::string channel_layout;
  std::string language;
  bool is_default = false;
  double start_s = 0;
  std::string pix_fmt;               // video only
  std::string color_primaries;       // video only
  std::string color_transfer;        // video only
  std::string color_space;           // video only
  std::optional<HDR10Static> hdr10;  // video only
  std::string codec_tag;             // ffprobe's tag text, unchanged
  std::string profile;
  int level = 0;
  double frame_rate = 0;      // video only
  int bit_depth = 0;          // 0 when unknown
  bool dolby_vision = false;  // video only
  int dv_profile = 0;         // video only
  int sample_rate = 0;
  std::string title;
  bool forced = false;
  bool sdh = false;
  bool attached_pic = false;
  bool visual_impaired = false;
  bool descriptions = false;
  bool commentary = false;
  bool clean_effects = false;
  bool dub = false;
  bool original = false;
  bool karaoke = false;

  bool operator==(const Stream&) const = default;
};

struct MediaInfo {
  std::string container;  // ffprobe's format name cut at its first comma
  double duration_s = 0;
  double start_s = 0;
  int64_t size_bytes = 0;
  int64_t bit_rate = 0;
  std::vector<Stream> streams;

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

// Where Probe and ProbeWithChapters read a file's description, in place of an ffprobe run: the
// same JSON text ffprobe writes with "-show_streams -show_format" (and "-show_chapters" when
// asked) for the file argument (InputPath's form), or none when the source cannot serve now
// (ffprobe runs then).
using JSONSource = std::function<std::optional<base::Result<std::string>>(
    const base::Context& ctx, const std::string& arg, bool chapters)>;
// Installs the source for the whole process (null: run ffprobe again).
void SetJSONSource(JSONSource fn);
// The installed source's text for the file at path; none when no source is installed or it
// cannot serve now.
std::optional<base::Result<std::string>> SourceJSON(const base::Context& ctx, std::string_view path,
                                                    bool chapters);

// Runs ffprobe once on the file and parses its output. Cancelling ctx kills ffprobe.
base::Result<MediaInfo> Probe(const base::Context& ctx, const std::string& ffprobe,
                              std::string_view path);

// One ffprobe run that also lists the file's chapters ("-show_chapters"): the model and the JSON
// ffprobe wrote, for the callers that read the chapters from it. One run instead of two: most
// of a run's cost is starting ffprobe.
struct WithChapters {
  MediaInfo info;
  std::string output;
};
base::Result<WithChapters> ProbeWithChapters(const base::Context& ctx, const std::string& ffprobe,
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
