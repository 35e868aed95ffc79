// Links from Home rows to the browse pages that continue them, and the browse chips.
#include <array>

#include "kavrin/services/recommend/feed.h"

namespace kavrin::recommend {

namespace {

struct KindLabel {
  std::string_view kind;
  std::string_view label;
};

constexpr std::array<KindLabel, 3> kKinds = {{
    {"movies", "Movies"},
    {"shows", "Shows"},
    {"youtube", "YouTube"},
}};

}  // namespace

// The match is exact and case-sensitive. An unlisted kind gets an empty view, which BrowseChips
// reads as "this kind gets no chip".
std::string_view PageLabel(std::string_view kind) {
  for (const KindLabel& k : kKinds) {
    if (k.kind == kind) return k.label;
  }
  return {};
}

std::optional<RowBrowse> BrowseFor(std::string_view id, std::string_view page) {
  RowBrowse b{.page = std::string(page)};
  b.browse.sort = "rating";
  b.browse.order = "desc";
  // Rating, descending, is the default for each linked row, so "recent" changes only the sort key
  // and keeps newest first.
  if (id == "recent") {
    b.browse.sort = "added";
  } else if (id == "top-rated") {
    b.browse.watched = "unwatched";
  } else if (id.starts_with("genre-")) {
    // Six is the length of "genre-", so "genre-Sci-Fi" gives "Sci-Fi" with its own hyphen kept.
    b.browse.genres = {std::string(id.substr(6))};
  } else {
    return std::nullopt;
  }
  return b;
}

void Home::LinkBrowse(std::string_view page) {
  for (Row& r : rows) {
    // A link the row already carries wins, so a library row can continue on its own page.
    if (!r.browse) r.browse = BrowseFor(r.id, page);
  }
}

std::vector<BrowseChip> BrowseChips(std::string_view page,
                                    const std::vector<store::Library>& libraries,
                                    const std::vector<std::string>& genres) {
  std::vector<std::pair<std::string, std::string>> kinds;  // kind, first library's name
  for (const store::Library& l : libraries) {
    // Skipped before the duplicate check, so a disabled library never lends its name to the chip
    // of its kind.
    if (!l.enabled || PageLabel(l.kind).empty()) continue;
    bool known = false;
    for (const auto& k : kinds) known = known || k.first == l.kind;
    if (!known) kinds.emplace_back(l.kind, l.name);
  }
  std::vector<BrowseChip> out;
  if (!page.empty()) {
    // The fixed label stands in when no enabled library of this kind exists: "All Movies" rather
    // than "All Films".
    std::string name(PageLabel(page));
    for (const auto& k : kinds) {
      if (k.first == page) name = k.second;
    }
    out.push_back({.id = "all", .label = "All " + name, .page = std::string(page)});
  } else {
    for (const auto& [kind, name] : kinds) {
      out.push_back({.id = "library-" + kind, .label = name, .page = kind});
    }
  }
  for (const std::string& g : genres) {
    out.push_back({.id = "genre-" + g, .label = g, .page = std::string(page), .genre = g});
  }
  return out;
}

}  // namespace kavrin::recommend
