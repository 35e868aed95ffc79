// The pair of folders that relates the server's view of the media to the farm's view.
//
// A path under the server's folder corresponds to the same relative path under the farm's
// folder. The empty map means both sides see the media at the same paths.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavrin::sharepath {

inline const base::Sentinel ErrInvalidMapping{"invalid share mapping"};
inline const base::Sentinel ErrOutside{"the path is outside the shared media folder"};

struct Map {
  std::string kavrin;    // the folder as the server sees it
  std::string salverin;  // the same folder as the farm sees it

  bool IsZero() const { return kavrin.empty() && salverin.empty(); }
  // "KAVRIN=SALVERIN"; empty for the empty map. Parse of the text gives the map back.
  std::string String() const;
  // The checked and cleaned map: both folders empty, or both absolute.
  base::Result<Map> Normalize() const;
  // Translates a server path to the farm's path (ErrOutside for a path outside the server's
  // folder), and back ("<path> is not under <folder>" for a path outside the farm's folder).
  base::Result<std::string> ToSalverin(std::string_view kavrin_path) const;
  base::Result<std::string> ToKavrin(std::string_view salverin_path) const;

  friend bool operator==(const Map&, const Map&) = default;
};

// Reads "KAVRIN_PATH=SALVERIN_PATH"; blanks only give the empty map.
base::Result<Map> Parse(std::string_view text);

// The map that relates a server folder and a farm folder holding the same media, found from
// their common trailing folders; the empty map when they already agree.
base::Result<Map> Derive(std::string_view kavrin_dir, std::string_view salverin_dir);

// JSON: {"kavrin": ..., "salverin": ...}, both keys always written.
void to_json(nlohmann::json& j, const Map& m);
void from_json(const nlohmann::json& j, Map& m);
void to_json(nlohmann::ordered_json& j, const Map& m);
void from_json(const nlohmann::ordered_json& j, Map& m);

}  // namespace kavrin::sharepath
