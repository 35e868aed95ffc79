/*
 * Works out from names alone which subtitle files belong to a video and what the rest of each name
 * says. Remainder is the shared gate: it matches the sidecar's stem against the video's and hands
 * back what follows, which SidecarsOf takes as a yes or no and ParseSidecar splits at the dots
 * into words. LocalSubtitles runs ParseSidecar over a list and turns the accepted entries into
 * store records. SidecarsOf lets ".ass" and ".ssa" through while ParseSidecar does not, so a file
 * can count as a sidecar and still give no record.
 */
#include "kavrin/services/index/sidecar.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "base/text.h"
#include "kavrin/data/media/language.h"

namespace kavrin::index {

namespace {

// The extension of a name: from its last "." on, empty without one.
std::string_view NameExt(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// The extension of a path: from the last "." after the last "/".
std::string_view PathExt(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return NameExt(base);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Cuts the last extension and no more: "Movie.en.srt" gives "Movie.en", and a name without a dot
// comes back whole.
std::string_view Stem(std::string_view name) {
  return name.substr(0, name.size() - NameExt(name).size());
}

bool BareName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The sidecar's stem after the video's stem, or nullopt when it is not the video's sidecar. The
// stems compare in lower case, every letter and not only ASCII ones, character by character so
// that the remainder is cut where the video's stem ends in the sidecar's own spelling.
std::optional<std::string_view> Remainder(std::string_view media_path, std::string_view name) {
  if (!IsSidecarName(name)) return std::nullopt;
  std::string video = base::text::ToLower(Stem(BaseName(media_path)));
  std::string_view stem = Stem(name);
  std::string lower;
  size_t pos = 0;
  // The two positions advance separately because a letter and its lower case can differ in bytes:
  // for "İstanbul" against "istanbul", pos ends at 9 while lower holds 8. The width of at least 1
  // keeps the loop moving.
  while (lower.size() < video.size() && pos < stem.size()) {
    size_t width = std::max<size_t>(base::text::DecodeRune(stem.substr(pos)).width, 1);
    lower += base::text::ToLower(stem.substr(pos, width));
    pos += width;
  }
  if (lower != video) return std::nullopt;
  // Equal stems give an empty remainder, which still counts as a match, unlike nullopt. After a
  // longer stem a dot must follow, so "Movie2" is not taken for "Movie".
  if (pos == stem.size()) return stem.substr(pos);
  if (stem[pos] == '.') return stem.substr(pos + 1);
  return std::nullopt;
}

// Searched for spelled-out names such as "english"; codes are looked up directly in
// SidecarLanguage. The array size is fixed, so adding a tag means raising the 32.
constexpr std::array<std::string_view, 32> kCommonLanguages = {
    "en", "fr", "de", "es", "it", "pt", "nl", "ja", "ko", "zh", "ru", "sv", "no", "da", "fi", "pl",
    "hu", "cs", "tr", "ar", "hi", "th", "he", "el", "uk", "vi", "id", "ro", "ca", "ta", "te", "la"};

}  // namespace

bool IsImagePath(std::string_view path) {
  std::string ext = base::text::ToLowerASCII(PathExt(path));
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".webp";
}

bool IsSidecarName(std::string_view name) {
  if (name.starts_with("._")) return false;
  std::string ext = base::text::ToLowerASCII(NameExt(name));
  return ext == ".srt" || ext == ".vtt" || ext == ".ass" || ext == ".ssa";
}

std::vector<Sidecar> SidecarsOf(std::string_view video_path, const std::vector<Sidecar>& list) {
  std::vector<Sidecar> out;
  for (const auto& s : list) {
    if (Remainder(video_path, s.name)) out.push_back(s);
  }
  return out;
}

std::string SidecarLanguage(std::string_view word) {
  // Drops the region: "pt-br" and "pt_br" both become "pt". A word without either mark stays
  // whole, since substr accepts npos as a length.
  std::string_view code = word.substr(0, word.find('-'));
  code = code.substr(0, code.find('_'));
  if (code.empty()) return "";
  if (!media::LanguageName(code).empty()) return media::LanguageTag(code);
  std::string lower = base::text::ToLowerASCII(code);
  for (std::string_view tag : kCommonLanguages) {
    if (base::text::ToLowerASCII(media::LanguageName(tag)) == lower) return std::string(tag);
  }
  return "";
}

SidecarInfo ParseSidecar(std::string_view media_path, std::string_view name) {
  if (!BareName(name)) return {};
  std::string ext = base::text::ToLowerASCII(NameExt(name));
  std::string format;
  if (ext == ".srt") {
    format = "srt";
  } else if (ext == ".vtt") {
    format = "vtt";
  } else {
    return {};
  }
  auto rest = Remainder(media_path, name);
  if (!rest) return {};
  SidecarInfo info;
  info.format = format;
  info.accepted = true;
  std::vector<std::string_view> labels;
  std::string_view r = *rest;
  // Runs at least once, so an empty remainder yields one empty word and leaves every field but
  // format and accepted at its default.
  while (true) {
    auto dot = r.find('.');
    std::string_view part = r.substr(0, dot);
    std::string word = base::text::ToLowerASCII(base::text::TrimSpace(part));
    if (word.empty()) {
      // skipped
    } else if (word == "forced" || word == "foreign") {
      info.forced = true;
    } else if (word == "sdh" || word == "cc" || (word == "hi" && !info.language.empty())) {
      info.hearing_impaired = true;
    } else if (word == "default") {
      // skipped
    } else if (std::string tag = info.language.empty() ? SidecarLanguage(word) : ""; !tag.empty()) {
      info.language = tag;
    } else {
      // Keeps the untrimmed part instead of word, so the label retains its capitals and spaces.
      labels.push_back(part);
    }
    if (dot == std::string_view::npos) break;
    r = r.substr(dot + 1);
  }
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) info.label += " ";
    info.label += labels[i];
  }
  return info;
}

std::vector<store::ExternalSubtitle> LocalSubtitles(std::string_view media_path,
                                                    const std::vector<Sidecar>& entries) {
  std::vector<store::ExternalSubtitle> out;
  for (const auto& e : entries) {
    SidecarInfo info = ParseSidecar(media_path, e.name);
    // A file too large to read would be listed and never served.
    if (!info.accepted || e.size > store::kMaxSubtitleBytes) continue;
    store::ExternalSubtitle s;
    s.provider = "local";
    s.ref = e.name;
    s.language = info.language;
    s.name = info.label;
    s.hearing_impaired = info.hearing_impaired;
    s.forced = info.forced;
    s.format = info.format;
    s.source_size = e.size;
    s.source_mtime = e.mtime;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kavrin::index
