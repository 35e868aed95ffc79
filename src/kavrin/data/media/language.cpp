/*
 * Turns raw stream facts into what a user reads: language codes into tags and names, picture sizes
 * into labels, and a whole file into a list of feature badges. The language functions search one
 * constant table. Badges looks at the video stream, then the audio streams, then the file name,
 * and collects into one list without duplicates; its later steps test that list to decide whether
 * a badge is still wanted, so their order matters. No call leaves state behind for the next.
 */
#include "kavrin/data/media/language.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "kavrin/data/media/codecs.h"
#include "kavrin/data/media/text.h"

namespace kavrin::media {
namespace {

// The code has three letters and the tag two, both lower-case. The views point at string literals
// and so stay valid for the whole run.
struct Language {
  std::string_view code;
  std::string_view tag;
  std::string_view name;
};

// A language with two three-letter codes has a row for each, such as fre and fra. The size must
// match the number of rows: a larger one would add empty entries, which an empty name or code
// would match.
constexpr std::array<Language, 39> kLanguages = {{
    {"eng", "en", "English"},   {"fre", "fr", "French"},     {"fra", "fr", "French"},
    {"ger", "de", "German"},    {"deu", "de", "German"},     {"spa", "es", "Spanish"},
    {"ita", "it", "Italian"},   {"por", "pt", "Portuguese"}, {"dut", "nl", "Dutch"},
    {"nld", "nl", "Dutch"},     {"jpn", "ja", "Japanese"},   {"kor", "ko", "Korean"},
    {"chi", "zh", "Chinese"},   {"zho", "zh", "Chinese"},    {"rus", "ru", "Russian"},
    {"swe", "sv", "Swedish"},   {"nor", "no", "Norwegian"},  {"dan", "da", "Danish"},
    {"fin", "fi", "Finnish"},   {"pol", "pl", "Polish"},     {"hun", "hu", "Hungarian"},
    {"cze", "cs", "Czech"},     {"ces", "cs", "Czech"},      {"tur", "tr", "Turkish"},
    {"ara", "ar", "Arabic"},    {"hin", "hi", "Hindi"},      {"tha", "th", "Thai"},
    {"heb", "he", "Hebrew"},    {"gre", "el", "Greek"},      {"ell", "el", "Greek"},
    {"ukr", "uk", "Ukrainian"}, {"vie", "vi", "Vietnamese"}, {"ind", "id", "Indonesian"},
    {"rum", "ro", "Romanian"},  {"ron", "ro", "Romanian"},   {"cat", "ca", "Catalan"},
    {"tam", "ta", "Tamil"},     {"tel", "te", "Telugu"},     {"lat", "la", "Latin"},
}};

// Compares exactly, so callers trim and lower-case first. The result points into the constant
// table, or is null for an unknown code.
const Language* ByCode(std::string_view code) {
  for (const Language& l : kLanguages) {
    if (l.code == code) return &l;
  }
  return nullptr;
}

// The word may not touch another letter: "Film.IMAX.Enhanced" matches, "Climax" does not. The
// static pattern is compiled once, on first use.
const RE2& ImaxName() {
  static const RE2 kRe("(?i)(^|[^a-z])imax([^a-z]|$)");
  return kRe;
}
const RE2& AtmosText() {
  static const RE2 kRe("(?i)atmos");
  return kRe;
}
// Takes at most one separator, as in "DTSX", "DTS-X" or "DTS:X", and no letter directly after the
// X.
const RE2& DTSXText() {
  static const RE2 kRe("(?i)dts[-:. ]?x([^a-z]|$)");
  return kRe;
}

bool Matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

// The first badge with an id stays, so two Atmos tracks give one badge and the list keeps the
// order of discovery.
void Add(std::vector<Badge>& list, std::string_view id, std::string_view label) {
  for (const Badge& b : list) {
    if (b.id == id) return;
  }
  list.push_back(Badge{std::string(id), std::string(label)});
}

bool Has(const std::vector<Badge>& list, std::string_view id) {
  for (const Badge& b : list) {
    if (b.id == id) return true;
  }
  return false;
}

template <typename J>
void PutBadge(J& j, const Badge& b) {
  j = J::object();
  j["id"] = b.id;
  j["label"] = b.label;
}

// Clears the target first, so a missing or null key leaves an empty string and not an older value.
// A value that is not a string makes get throw.
template <typename J>
void GetBadge(const J& j, Badge& b) {
  b = Badge{};
  if (auto it = j.find("id"); it != j.end() && !it->is_null())
    b.id = it->template get<std::string>();
  if (auto it = j.find("label"); it != j.end() && !it->is_null()) {
    b.label = it->template get<std::string>();
  }
}

// The audio badges a text names, Atmos first.
void AudioBadgeOf(std::vector<Badge>& list, std::string_view text) {
  // One text gives at most one badge; if it names both formats, only Atmos is added.
  if (Matches(AtmosText(), text)) {
    Add(list, "atmos", "Dolby Atmos");
  } else if (Matches(DTSXText(), text)) {
    Add(list, "dtsx", "DTS:X");
  }
}

}  // namespace

std::string LanguageTag(std::string_view code) {
  std::string c = ToLowerASCII(TrimSpace(code));
  if (c.empty() || c == "und") return "";
  if (const Language* l = ByCode(c)) return std::string(l->tag);
  return c;
}

std::string LanguageName(std::string_view code) {
  std::string c = ToLowerASCII(TrimSpace(code));
  if (const Language* l = ByCode(c)) return std::string(l->name);
  // Two letters are looked up as a tag. The first row wins, which is harmless because rows that
  // share a tag share the name: "de" stops at ger.
  if (c.size() == 2) {
    for (const Language& l : kLanguages) {
      if (l.tag == c) return std::string(l.name);
    }
  }
  return "";
}

bool IsLanguageName(std::string_view name) {
  for (const Language& l : kLanguages) {
    if (EqualFoldASCII(l.name, name)) return true;
  }
  return false;
}

// Tests run from large to small, and either side is enough, because cropped pictures lose height:
// 1920x800 misses the height limit of 1000 but is "1080p" by its width.
std::string ResolutionLabel(int width, int height) {
  if (width >= 7000 || height >= 4000) return "8K";
  if (width >= 3000 || height >= 2000) return "4K";
  if (width >= 2400 || height >= 1400) return "1440p";
  if (width >= 1800 || height >= 1000) return "1080p";
  if (width >= 1200 || height >= 700) return "720p";
  // Only the height is tested, as 720x576 and 720x480 have the same width.
  if (height >= 560) return "576p";
  if (height >= 440 || width >= 640) return "480p";
  if (height <= 0) return "";
  return fmt::format("{}p", height);
}

void to_json(nlohmann::json& j, const Badge& v) { PutBadge(j, v); }
void to_json(nlohmann::ordered_json& j, const Badge& v) { PutBadge(j, v); }
void from_json(const nlohmann::json& j, Badge& v) { GetBadge(j, v); }
void from_json(const nlohmann::ordered_json& j, Badge& v) { GetBadge(j, v); }

std::vector<Badge> Badges(std::string_view path, const Info& info) {
  std::vector<Badge> list;
  const std::string file_name = ::base::path::Base(path);
  std::string_view base = file_name;
  if (const Stream* v = info.Video()) {
    if (v->dolby_vision) Add(list, "dolby_vision", "Dolby Vision");
    if (v->hdr10_plus) {
      Add(list, "hdr10plus", "HDR10+");
    } else if (!v->dolby_vision) {
      // Dolby Vision and HDR10+ pictures can carry this transfer too, so the plain badges are
      // added only when neither is present.
      if (v->color_transfer == "smpte2084") Add(list, "hdr10", "HDR10");
      if (v->color_transfer == "arib-std-b67") Add(list, "hlg", "HLG");
    }
    bool imax = Matches(ImaxName(), base);
    // Without the name, the shape decides: 1920x1010 is about 1.901 and 1920x1340 about 1.433,
    // both within 0.03 of a target. The height test keeps zero out of the division.
    if (!imax && v->width >= 1800 && v->height > 0) {
      double ratio = static_cast<double>(v->width) / v->height;
      imax = std::abs(ratio - 1.9) <= 0.03 || std::abs(ratio - 1.43) <= 0.03;
    }
    if (imax) Add(list, "imax", "IMAX Enhanced");
  }
  bool any_audio = false;
  for (const Stream& s : info.streams) {
    if (s.kind != "audio") continue;
    any_audio = true;
    AudioBadgeOf(list, s.title + " " + s.profile);
  }
  // The file name is a fallback, read only if there is sound and no stream named either format.
  if (any_audio && !Has(list, "atmos") && !Has(list, "dtsx")) AudioBadgeOf(list, base);
  const Stream* primary = info.PrimaryAudio();
  // Only the primary track counts, and an object-audio badge from any track suppresses this one.
  if (primary != nullptr && AudioLossless(*primary) && !Has(list, "atmos") && !Has(list, "dtsx")) {
    Add(list, "lossless", "Lossless audio");
  }
  return list;
}

// Narrower than the Atmos badge: Dolby Digital Plus with Atmos earns the badge but returns false
// here.
bool ObjectAudio(const Stream& s) {
  std::string text = s.title + " " + s.profile;
  if (s.codec == "dts") return Matches(DTSXText(), text);
  if (s.codec == "truehd") return Matches(AtmosText(), text);
  return false;
}

}  // namespace kavrin::media
