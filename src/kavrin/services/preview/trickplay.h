// What the preview service offers players of a file's analysis: its chapters and the geometry
// of its trick-play and chapter-card sprite sheets.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "media/sheet/sheet.h"

namespace kavrin::preview {

// A file's analysis as offered to players; a sheet is left out when it cannot be served.
struct StoredAnalysis {
  std::vector<salverin::media::sheet::Chapter> chapters;
  std::optional<salverin::media::sheet::Sprite> trickplay;  // left out when absent
  std::optional<salverin::media::sheet::Sprite> cards;      // left out when absent
};
void to_json(nlohmann::json& j, const StoredAnalysis& a);

// The interval a trick-play build uses: the sheet's own, or 10 s when it has none.
double TrickplayInterval(const salverin::media::sheet::Sprite& s);

}  // namespace kavrin::preview
