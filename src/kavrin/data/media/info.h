// The media description of a file: container, duration, size, bit rate and the video, audio and
// subtitle streams it holds, over the media model the farm keeps too. Made once per file from
// ffprobe's output or from the farm's probe, stored as JSON with the file, and read back by the HLS
// planner, playback, indexing, subtitles and the media API.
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
#include "media/probe/model.h"

namespace kavrin::media {

// The media model both the server and the farm keep; the server stores it in its own JSON form
// (the to_json and from_json functions of Info below).
using Disposition = salverin::media::probe::Disposition;
using Stream = salverin::media::probe::Stream;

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

// A file's media description with what a play adds to it.
struct Info : salverin::media::probe::MediaInfo {
  std::string format;              // container refined by the file name; never stored
  std::vector<AudioLabel> labels;  // resolved labels handed in by the caller; never stored

  // Audio labels by stream index: automatic labels, replaced by the handed-in Labels.
  std::map<int, AudioLabel> AudioLabels() const;

  bool operator==(const Info&) const = default;
};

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
// The server's description of a probed file (possibly null): video, audio and subtitle streams
// only, no attached pictures, the container's short name, and only the members it stores.
Info FromProbe(const salverin::media::probe::MediaInfo* model);
// The container refined by the file name: "webm" and "mov" besides the container names.
std::string FileFormat(std::string_view container, std::string_view path);
// The normalised container name of a format name.
std::string ContainerName(std::string_view format_name);

bool TextSubtitle(std::string_view codec);
bool ImageSubtitle(std::string_view codec);

}  // namespace kavrin::media
