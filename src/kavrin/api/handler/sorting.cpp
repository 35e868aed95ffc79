/*
 * Sort settings are plain strings in which an empty value means not set. Resolve fills the empty
 * ones from Defaults, and ForKind does so for the first library of a kind. Neither checks what is
 * stored, so unknown words are caught only by Validate.
 */
#include "kavrin/api/handler/sorting.h"

#include <algorithm>
#include <array>
#include <string>

namespace kavrin::sorting {
namespace {

template <size_t N>
bool OneOf(const std::string& v, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

constexpr std::array<std::string_view, 4> kItems = {"title", "added", "released", "updated"};
constexpr std::array<std::string_view, 2> kDirections = {"asc", "desc"};
constexpr std::array<std::string_view, 3> kOpenSeasons = {"next", "first", "latest"};

std::string Or(const std::string& v, std::string_view fallback) {
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

store::LibrarySort Defaults(std::string_view kind) {
  // The values go in by position: items, items_order, seasons, open_season, episodes. All are
  // strings, so a swapped pair would compile unnoticed.
  if (kind == "youtube") return {"title", "asc", "desc", "latest", "desc"};
  return {"title", "asc", "asc", "next", "asc"};
}

store::LibrarySort Resolve(std::string_view kind, const store::LibrarySort& stored) {
  store::LibrarySort d = Defaults(kind);
  return {Or(stored.items, d.items), Or(stored.items_order, d.items_order),
          Or(stored.seasons, d.seasons), Or(stored.open_season, d.open_season),
          Or(stored.episodes, d.episodes)};
}

base::Status Validate(const store::LibrarySort& s) {
  struct Check {
    std::string_view label;
    const std::string& value;
    bool ok;
  };
  const Check checks[] = {
      {"item sort", s.items, OneOf(s.items, kItems)},
      {"item order", s.items_order, OneOf(s.items_order, kDirections)},
      {"season order", s.seasons, OneOf(s.seasons, kDirections)},
      {"opening season", s.open_season, OneOf(s.open_season, kOpenSeasons)},
      {"episode order", s.episodes, OneOf(s.episodes, kDirections)},
  };
  for (const auto& c : checks) {
    // Empty values pass because Resolve replaces them later. The checks run in table order, so
    // with a bad item sort and a bad episode order only the item sort is named.
    if (!c.value.empty() && !c.ok) {
      return base::Errorf("unknown {} {}", c.label, base::Quote(c.value));
    }
  }
  return base::Ok();
}

store::LibrarySort ForKind(const std::vector<store::Library>& libraries, std::string_view kind) {
  for (const auto& lib : libraries) {
    if (lib.kind == kind) return Resolve(kind, lib.sort);
  }
  return Defaults(kind);
}

}  // namespace kavrin::sorting
