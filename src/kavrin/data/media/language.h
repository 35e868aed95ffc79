// Language tags and names, resolution labels and the feature badges of a file.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/media/info.h"

namespace kavrin::media {

// A language code to its two-letter tag; empty for "" and "und"; unknown codes come back
// trimmed and lower-cased.
std::string LanguageTag(std::string_view code);
// A language code (three-letter, or a known two-letter tag) to its English name, or "".
std::string LanguageName(std::string_view code);
// True when the text equals the English name of a language of the table, ignoring case.
bool IsLanguageName(std::string_view name);

// "8K", "4K", "1440p", "1080p", "720p", "576p", "480p", "<height>p", or "" without a height.
std::string ResolutionLabel(int width, int height);

struct Badge {
  std::string id;
  std::string label;

  bool operator==(const Badge&) const = default;
};

void to_json(nlohmann::json& j, const Badge& v);
void to_json(nlohmann::ordered_json& j, const Badge& v);
void from_json(const nlohmann::json& j, Badge& v);
void from_json(const nlohmann::ordered_json& j, Badge& v);

// The feature badges of a file, in the order they were found.
std::vector<Badge> Badges(std::string_view path, const Info& info);
// The stream carries object-based audio (DTS:X, or Atmos on TrueHD).
bool ObjectAudio(const Stream& s);

}  // namespace kavrin::media
