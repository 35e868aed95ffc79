// Subtitle files beside a video (sidecars), the text and picture subtitle codecs, and the ffmpeg
// command that writes several subtitle streams of one file in a single read.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace salverin::media::subtitle {

// One subtitle file beside a video.
struct Sidecar {
  std::string name;   // the file name
  int64_t size = 0;   // bytes
  int64_t mtime = 0;  // modification time, seconds since 1970

  bool operator==(const Sidecar&) const = default;
};
void to_json(nlohmann::json& j, const Sidecar& s);
void from_json(const nlohmann::json& j, Sidecar& s);

// The ffmpeg codec names of text subtitles and of picture subtitles. A subtitle codec in neither
// set is neither extracted nor recognised.
const std::vector<std::string>& TextCodecs();
const std::vector<std::string>& ImageCodecs();
bool IsTextCodec(std::string_view codec);
bool IsImageCodec(std::string_view codec);

// True when the name's extension (of its last element, in any case) is ".srt", ".vtt", ".ass"
// or ".ssa", and the name is not a "._" resource-fork file.
bool IsSidecarName(std::string_view name);

// True when the file named name is a sidecar of the video: its stem equals the video's stem, or
// begins with it followed by "." ("Film.en.forced.ass" belongs to "Film.mkv"; "Film2.srt" and
// "Film-en.srt" do not). Stems are compared in lower case.
bool SidecarOf(std::string_view video_path, std::string_view name);

// The entries of the video's folder that are its sidecars, in their order.
std::vector<Sidecar> SidecarsOf(std::string_view video_path, const std::vector<Sidecar>& entries);

// The ffmpeg arguments (without the program) that write stream indexes[i] of input to
// outputs[i], each with the codec and format given: ("srt", "srt"), ("webvtt", "webvtt") or
// ("copy", "matroska"). The input is read as a local file only. The command does not overwrite,
// so the outputs must be new paths. indexes and outputs must have the same length.
std::vector<std::string> ExtractBatchArgs(std::string_view input, const std::vector<int>& indexes,
                                          const std::vector<std::string>& outputs,
                                          std::string_view codec, std::string_view format);

}  // namespace salverin::media::subtitle
