// Media paths between the coordinator's view and a worker's view. The coordinator keeps media
// paths under its own media root; a worker may see the same folders under other paths. All paths
// are slash-separated POSIX paths; nothing here touches the file system.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace salverin::api::pathmap {

// One pair of folders: `from` in the coordinator's view, `to` in the worker's (JSON "from",
// "to").
struct Mapping {
  std::string from;
  std::string to;
  bool operator==(const Mapping&) const = default;
};
void to_json(nlohmann::json& j, const Mapping& m);
void from_json(const nlohmann::json& j, Mapping& m);

// An ordered list of mappings, longest `from` first. A mapper without mappings maps every path to
// itself.
class Mapper {
 public:
  Mapper() = default;
  // Drops mappings with an empty side, cleans both sides and orders them by the length of
  // `from`, longest first (equal lengths keep their order).
  explicit Mapper(std::vector<Mapping> mappings);

  // The worker's path of a coordinator path: the first mapping whose `from` holds it decides;
  // a path no mapping holds comes back unchanged.
  std::string Map(std::string_view path) const;
  // The coordinator's path of a worker path, and whether one was found: the longest `to` that
  // holds the path; else, when the path is an ancestor of worker folders, the `from` of the
  // shortest such `to`.
  std::pair<std::string, bool> Unmap(std::string_view path) const;

  const std::vector<Mapping>& Mappings() const { return rules_; }
  bool Empty() const { return rules_.empty(); }

 private:
  std::vector<Mapping> rules_;
};

// The lexical clean form of a path: repeated slashes collapsed, "." removed, ".." resolved (at
// the root of an absolute path it stays at the root), no trailing slash except for "/"; an empty
// path is ".".
std::string Clean(std::string_view path);

// The path relative to the root and whether it lies inside it (the root itself is "."); a path
// outside comes back as it is. Trailing slashes of the root do not count, "/" holds every absolute
// path and an empty root holds nothing: the rule Map, Unmap and Below follow too. Below "/" a path
// inside comes back absolute, as it stands (the form libraries under "/" are stored in).
std::pair<std::string, bool> Relativize(std::string_view root, std::string_view path);

// A root-relative path put back under the root and cleaned; an empty or "." path is the root, an
// absolute path stays as it is.
std::string Join(std::string_view root, std::string_view rel);

// Whether path lies inside root (or is root), by the rule of Relativize; neither is cleaned.
bool Below(std::string_view root, std::string_view path);

}  // namespace salverin::api::pathmap
