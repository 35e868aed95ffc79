// The media description of a file: container, duration, size, bit rate and the video, audio and
// subtitle streams it holds. Made once per file from ffprobe's output or from the farm's probe
// model, stored as JSON with the file, and read back by the HLS planner, playback, indexing,
// subtitles and the media API.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace salverin::media::probe {
struct MediaInfo;
}

namespace kavrin::media {

// The disposition flags besides default, forced and hearing-impaired.
struct Disposition {
  bool visual_impaired = false;
  bool descriptions = false;
  bool commentary = false;
  bool clean_effects = false;
  bool dub = false;
  bool original = false;
  bool karaoke = false;

  bool Any() const {
    return visual_impaired || descriptions || commentary || clean_effects || dub || original ||
           karaoke;
  }
  bool operator==(const Disposition&) const = default;
};

struct Stream {
  int index = 0;      // absolute index in the file as the probe numbers it
  std::string kind;   // "video", "audio" or "subtitle"
  std::string codec;  // as ffprobe spells it
  std::string codec_tag;
  std::string profile;
  int level = 0;
  int width = 0;
  int height = 0;
  double frame_rate = 0;
  std::string pix_fmt;
  int bit_depth = 0;  // 0 when unknown
  std::string color_transfer;
  bool dolby_vision = false;
  int dv_profile = 0;
  bool hdr10_plus = false;
  int64_t bit_rate = 0;
  int channels = 0;
  std::string channel_layout;
  int sample_rate = 0;
  std::string language;
  std::string title;
  bool is_default = false;
  bool forced = false;
  bool sdh = false;
  media::Disposition disposition;

  // A PQ or HLG transfer.
  bool IsHDR() const;
  // HDR or Dolby Vision: the picture needs tone mapping to show as SDR.
  bool NeedsToneMap() const;
  // The cleaned codec tag.
  std::string FourCC() const;

  bool operator==(const Stream&) const = default;
};

// What an audio track is for. Exactly five values are valid.
class AudioPurpose {
 public:
  AudioPurpose() = default;
  AudioPurpose(std::string v) : v_(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  AudioPurpose(const char* v) : v_(v) {}             // NOLINT(google-explicit-constructor)

  const std::string& Str() const { return v_; }
  bool empty() const { return v_.empty(); }
  bool Valid() const;
  // The words shown to people; empty for "main" and for invalid values.
  std::string_view Label() const;

  friend bool operator==(const AudioPurpose&, const AudioPurpose&) = default;

 private:
  std::string v_;
};

inline const AudioPurpose kPurposeMain{"main"};
inline const AudioPurpose kPurposeDescription{"description"};
inline const AudioPurpose kPurposeCommentary{"commentary"};
inline const AudioPurpose kPurposeEffects{"effects"};
inline const AudioPurpose kPurposeScore{"score"};
// The valid purposes in the order the media API offers them.
inline constexpr std::array<std::string_view, 5> kAudioPurposes = {
    "main", "description", "commentary", "effects", "score"};

// What decided an audio track's purpose.
using LabelSource = std::string;
inline constexpr std::string_view kSourceDefault = "default";
inline constexpr std::string_view kSourceFile = "file";
inline constexpr std::string_view kSourceLanguage = "language";
inline constexpr std::string_view kSourceTitle = "title";
inline constexpr std::string_view kSourcePosition = "position";
inline constexpr std::string_view kSourceManual = "manual";

// The label of one audio stream.
struct AudioLabel {
  int stream_index = 0;
  std::string language;
  AudioPurpose purpose;
  bool original = false;
  std::string detail;
  std::string name;  // chosen by hand; when set it is the whole display name
  LabelSource source;

  bool operator==(const AudioLabel&) const = default;
};

// The switches that steer automatic audio labelling.
struct AudioDetection {
  bool titles = true;
  bool guess_commentary = false;
  bool keep_titles = true;

  bool operator==(const AudioDetection&) const = default;
};

struct Info {
  std::string container;
  std::string format;  // container refined by the file name; never stored
  double duration_s = 0;
  int64_t size_bytes = 0;
  int64_t bit_rate = 0;
  std::vector<Stream> streams;
  std::vector<AudioLabel> labels;  // resolved labels handed in by the caller; never stored

  // The first video stream, or null.
  const Stream* Video() const;
  // The first default audio stream, else the first audio stream, or null.
  const Stream* PrimaryAudio() const;
  std::vector<Stream> AudioStreams() const;
  std::vector<Stream> Subtitles() const;
  // Audio labels by stream index: automatic labels, replaced by the handed-in Labels.
  std::map<int, AudioLabel> AudioLabels() const;

  bool operator==(const Info&) const = default;
};

void to_json(nlohmann::json& j, const Disposition& v);
void to_json(nlohmann::ordered_json& j, const Disposition& v);
void from_json(const nlohmann::json& j, Disposition& v);
void from_json(const nlohmann::ordered_json& j, Disposition& v);
void to_json(nlohmann::json& j, const Stream& v);
void to_json(nlohmann::ordered_json& j, const Stream& v);
void from_json(const nlohmann::json& j, Stream& v);
void from_json(const nlohmann::ordered_json& j, Stream& v);
void to_json(nlohmann::json& j, const Info& v);
void to_json(nlohmann::ordered_json& j, const Info& v);
void from_json(const nlohmann::json& j, Info& v);
void from_json(const nlohmann::ordered_json& j, Info& v);
void to_json(nlohmann::json& j, const AudioPurpose& v);
void to_json(nlohmann::ordered_json& j, const AudioPurpose& v);
void from_json(const nlohmann::json& j, AudioPurpose& v);
void from_json(const nlohmann::ordered_json& j, AudioPurpose& v);
void to_json(nlohmann::json& j, const AudioLabel& v);
void to_json(nlohmann::ordered_json& j, const AudioLabel& v);
void from_json(const nlohmann::json& j, AudioLabel& v);
void from_json(const nlohmann::ordered_json& j, AudioLabel& v);
// Reading keeps the switches the target already holds for keys that are missing.
void to_json(nlohmann::json& j, const AudioDetection& v);
void to_json(nlohmann::ordered_json& j, const AudioDetection& v);
void from_json(const nlohmann::json& j, AudioDetection& v);
void from_json(const nlohmann::ordered_json& j, AudioDetection& v);

// ffprobe's JSON output to a description.
base::Result<Info> ParseFFprobe(std::string_view output);
// The farm's probe model (possibly null) to a description.
Info FromProbe(const salverin::media::probe::MediaInfo* model);
// The container refined by the file name: "webm" and "mov" besides the container names.
std::string FileFormat(std::string_view container, std::string_view path);
// The normalised container name of a format name.
std::string ContainerName(std::string_view format_name);

bool TextSubtitle(std::string_view codec);
bool ImageSubtitle(std::string_view codec);

}  // namespace kavrin::media
