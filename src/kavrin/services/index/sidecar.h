// Files that lie beside a video: subtitle files named after it (Movie.en.forced.srt beside
// Movie.mkv) and thumbnail images. Pure name analysis; nothing is opened here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/store/local_subtitles.h"

namespace kavrin::index {

// A subtitle file seen in a video's folder.
struct Sidecar {
  std::string name;   // bare file name
  int64_t size = 0;   // bytes
  int64_t mtime = 0;  // whole Unix seconds, 0 when unknown
  bool operator==(const Sidecar&) const = default;
};

// ".jpg", ".jpeg", ".png" or ".webp", in any case.
bool IsImagePath(std::string_view path);
// A subtitle file name: ".srt", ".vtt", ".ass" or ".ssa" in any case, not an "._" resource file.
bool IsSidecarName(std::string_view name);
// The sidecars among list whose stem equals the video's stem or begins with it and a "."
// (without regard to case).
std::vector<Sidecar> SidecarsOf(std::string_view video_path, const std::vector<Sidecar>& list);

// What a sidecar's name says about it.
struct SidecarInfo {
  std::string language;
  bool forced = false;
  bool hearing_impaired = false;
  std::string label;
  std::string format;  // "srt" or "vtt"
  bool accepted = false;
  bool operator==(const SidecarInfo&) const = default;
};

// Reads a sidecar name of the video at media_path. Only bare names are accepted (no "/", "\",
// NUL, "." or ".."), only ".srt" and ".vtt" files, and only sidecars of that video.
SidecarInfo ParseSidecar(std::string_view media_path, std::string_view name);
// The language tag of one name part (trimmed, lower case), or empty.
std::string SidecarLanguage(std::string_view word);
// The "local" subtitle records of the accepted entries no larger than the server reads, in
// input order.
std::vector<store::ExternalSubtitle> LocalSubtitles(std::string_view media_path,
                                                    const std::vector<Sidecar>& entries);

}  // namespace kavrin::index
