/*
 * Matches subtitle files to the video they lie beside and builds the ffmpeg arguments that extract
 * several subtitle streams at once. SidecarsOf filters a folder's entries through SidecarOf, which
 * first asks IsSidecarName about the extension and then compares stems in lower case. The codec
 * sets and the JSON conversions stand apart from that path. Nothing here reads the disk or starts
 * a process.
 */
#include "media/subtitle/subtitle.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/text.h"
#include "media/ffexec/ffexec.h"

namespace salverin::media::subtitle {
namespace {

constexpr std::string_view kSidecarExts[] = {".srt", ".vtt", ".ass", ".ssa"};

// The last element of a path, trailing slashes ignored.
std::string_view LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "/m/Film.mkv/" has lost its last slash by now and gives "Film.mkv"; a lone "/" stays as it is.
  if (auto slash = p.rfind('/'); slash != std::string_view::npos && p.size() > 1) {
    p.remove_prefix(slash + 1);
  }
  return p;
}

// The element without the extension from its last ".", in lower case.
std::string Stem(std::string_view element) {
  if (auto dot = element.rfind('.'); dot != std::string_view::npos)
    element = element.substr(0, dot);
  return base::text::ToLowerASCII(element);
}

bool Contains(const std::vector<std::string>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

void to_json(nlohmann::json& j, const Sidecar& s) {
  j = nlohmann::json{{"name", s.name}, {"size", s.size}, {"mtime", s.mtime}};
}

void from_json(const nlohmann::json& j, Sidecar& s) {
  // Starts from the defaults, so a key that is absent or of the wrong type leaves "" or 0 and not
  // what s held before.
  s = Sidecar{};
  if (auto it = j.find("name"); it != j.end() && it->is_string()) s.name = it->get<std::string>();
  if (auto it = j.find("size"); it != j.end() && it->is_number_integer()) {
    s.size = it->get<int64_t>();
  }
  if (auto it = j.find("mtime"); it != j.end() && it->is_number_integer()) {
    s.mtime = it->get<int64_t>();
  }
}

const std::vector<std::string>& TextCodecs() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Names match exactly, in lower case.
  static const std::vector<std::string> kCodecs = {"subrip", "srt",      "ass", "ssa",
                                                   "webvtt", "mov_text", "text"};
  return kCodecs;
}

const std::vector<std::string>& ImageCodecs() {
  static const std::vector<std::string> kCodecs = {"hdmv_pgs_subtitle", "dvd_subtitle",
                                                   "dvb_subtitle"};
  return kCodecs;
}

bool IsTextCodec(std::string_view codec) { return Contains(TextCodecs(), codec); }
bool IsImageCodec(std::string_view codec) { return Contains(ImageCodecs(), codec); }

bool IsSidecarName(std::string_view name) {
  std::string_view element = LastElement(name);
  if (element.starts_with("._") || name.starts_with("._")) return false;
  auto dot = element.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::text::ToLowerASCII(element.substr(dot));
  return std::find(std::begin(kSidecarExts), std::end(kSidecarExts), ext) != std::end(kSidecarExts);
}

bool SidecarOf(std::string_view video_path, std::string_view name) {
  if (!IsSidecarName(name)) return false;
  std::string video = Stem(LastElement(video_path));
  // Only the video path is cut to its last element; name must already be a bare file name, or its
  // folder would count as part of the stem.
  std::string own = Stem(name);
  // For the video stem "film", "film.en" has "." at position 4 and belongs, while "film2" has "2"
  // there and does not. The size test comes first, so that position exists.
  return own == video ||
         (own.size() > video.size() && own.starts_with(video) && own[video.size()] == '.');
}

std::vector<Sidecar> SidecarsOf(std::string_view video_path, const std::vector<Sidecar>& entries) {
  std::vector<Sidecar> out;
  for (const Sidecar& e : entries) {
    if (SidecarOf(video_path, e.name)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> ExtractBatchArgs(std::string_view input, const std::vector<int>& indexes,
                                          const std::vector<std::string>& outputs,
                                          std::string_view codec, std::string_view format) {
  std::vector<std::string> args = {
      "-hide_banner",        "-loglevel", "error", "-nostdin",
      "-protocol_whitelist", "file",      "-i",    ffexec::InputPath(input)};
  // With lists of unequal length the surplus entries are dropped.
  size_t n = std::min(indexes.size(), outputs.size());
  for (size_t i = 0; i < n; ++i) {
    // ffmpeg applies output options to the next output file only, so the codec and format are
    // repeated for each stream.
    args.insert(args.end(), {"-map", fmt::format("0:{}", indexes[i]), "-c:s", std::string(codec),
                             "-f", std::string(format), outputs[i]});
  }
  return args;
}

}  // namespace salverin::media::subtitle
