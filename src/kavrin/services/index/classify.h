// Which files of a library become file rows, and as what: a film, an episode or an extra.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kavrin::index {

struct Classification {
  std::string kind;      // "movie", "episode" or "extra"; empty when refused
  std::string category;  // the extra's category label, else empty
  std::string parent;    // library-relative folder of the title the file belongs to, or empty
  bool ok = false;       // false when the file is refused

  bool operator==(const Classification&) const = default;
};

// Classifies a path relative to the library folder ("/"-separated, no leading "/") for a library
// of the given kind ("movies", "shows", "youtube" or "videos"; anything else is "movies"). It
// reads nothing but its arguments, so walks and farm events classify a path alike.
Classification Classify(std::string_view path, std::string_view library_kind);

// What matching reads from a file's path for a file of the kind ("movie", "episode" or
// "extra"): a rename that changes it sends the file back to matching.
std::string MatchIdentity(std::string_view path, std::string_view kind);

// The folder of a title from the folder elements above a file: trailing season and extras
// folders are dropped (never the first element) and the rest joined with "/".
std::string ParentFolder(std::span<const std::string_view> elements);

// A category label from a folder name: "making_of.rough" gives "Making Of Rough".
std::string TitleCase(std::string_view name);

}  // namespace kavrin::index
