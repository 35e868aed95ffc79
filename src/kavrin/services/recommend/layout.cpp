// The sections of Home and a profile's arrangement of them.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "kavrin/services/recommend/feed.h"

namespace kavrin::recommend {

namespace {

// The order here is the default order on Home. The ids have to equal what SectionOf returns for
// the rows, or ApplyLayout cannot match a row to its section.
const std::vector<Section> kLeading = {
    {"spotlight", "Spotlight", "Featured titles across the top of Home"},
    {"continue", "Continue Watching", "Shows and movies you're part-way through"},
    {"latest", "New Episodes", "Episodes added to shows you watch"},
};

const std::vector<Section> kTrailing = {
    {"liked", "Because You Liked", "Titles like ones you rated highly"},
    {"because", "Because You Watched", "Titles like ones you finished"},
    {"picks", "Top Picks", "Picked for you from everything on the server"},
    {"genres", "Genres", "A row for each of your favourite genres"},
    {"top-rated", "Top Rated", "The best-reviewed titles you haven't seen"},
    {"recent", "Recently Added", "The newest titles across every library"},
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Section& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["description"] = v.description;
}

void to_json(nlohmann::ordered_json& j, const LayoutSection& v) {
  // Writes the section's fields first, because that call replaces j with a new object.
  to_json(j, v.section);
  j["visible"] = v.visible;
}

// Libraries and filters stand between the leading and the trailing sections. Their prefixes keep a
// library whose id is "recent" apart from the fixed section of that id.
std::vector<Section> Sections(const std::vector<LibrarySection>& libraries,
                              const std::vector<FilterSection>& filters) {
  std::vector<Section> out = kLeading;
  for (const LibrarySection& l : libraries) {
    out.push_back(
        {"library:" + l.id, "Recently added in " + l.name, "The newest titles in this library"});
  }
  for (const FilterSection& f : filters) {
    out.push_back({"filter:" + f.id, f.name, f.description});
  }
  out.insert(out.end(), kTrailing.begin(), kTrailing.end());
  return out;
}

// Maps a row id to its section id: "library-7" gives "library:7", while every "genre-" row falls
// into the one section "genres". An id without a known prefix, such as "continue", is its own
// section.
std::string SectionOf(std::string_view id) {
  if (id.starts_with("library-")) return "library:" + std::string(id.substr(8));
  if (id.starts_with("filter-")) return "filter:" + std::string(id.substr(7));
  if (id.starts_with("because-")) return "because";
  if (id.starts_with("liked-")) return "liked";
  if (id.starts_with("genre-")) return "genres";
  return std::string(id);
}

// Saved sections come first in their saved order, then each catalogue section missing from them is
// inserted, visible, behind its catalogue predecessor. With the catalogue A, B, C and C, A saved,
// B goes behind A and the result is C, A, B.
std::vector<LayoutSection> MergeLayout(const std::vector<Section>& catalogue,
                                       const std::vector<SectionLayout>& saved) {
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < catalogue.size(); ++i) index.try_emplace(catalogue[i].id, i);
  std::set<std::string> taken;
  std::vector<LayoutSection> out;
  for (const SectionLayout& s : saved) {
    auto it = index.find(s.id);
    // Drops saved ids that the catalogue no longer has, and repeats of an id, of which the first
    // one counts.
    if (it == index.end() || !taken.insert(s.id).second) continue;
    out.push_back({catalogue[it->second], s.visible});
  }
  auto position = [&](const std::string& id) {
    for (size_t k = 0; k < out.size(); ++k) {
      if (out[k].section.id == id) return static_cast<std::ptrdiff_t>(k);
    }
    return std::ptrdiff_t{-1};
  };
  for (size_t i = 0; i < catalogue.size(); ++i) {
    if (!taken.insert(catalogue[i].id).second) continue;
    // Stays 0 only for the first catalogue entry; for a later one, the entry before it is already
    // in out.
    std::ptrdiff_t at = 0;
    for (size_t j = i; j-- > 0;) {
      if (std::ptrdiff_t p = position(catalogue[j].id); p >= 0) {
        at = p + 1;
        break;
      }
    }
    out.insert(out.begin() + at, LayoutSection{catalogue[i], true});
  }
  return out;
}

// Regroups the rows by section in layout order, keeping the order of rows within a section. Rows
// of hidden sections are dropped, and rows whose section the layout does not name go to the end.
// The spotlight and the browse chips pass through unchanged.
Home ApplyLayout(Home home, const std::vector<LayoutSection>& layout) {
  std::unordered_map<std::string, size_t> bucket_of;
  std::set<std::string> hidden;
  std::vector<std::vector<Row>> buckets;
  for (const LayoutSection& s : layout) {
    if (!s.visible) {
      hidden.insert(s.section.id);
      continue;
    }
    // A bucket is added only when the id is new, which keeps the stored indexes in step with the
    // buckets.
    if (bucket_of.try_emplace(s.section.id, buckets.size()).second) buckets.emplace_back();
  }
  std::vector<Row> extras;
  for (Row& r : home.rows) {
    std::string section = SectionOf(r.id);
    if (auto it = bucket_of.find(section); it != bucket_of.end()) {
      buckets[it->second].push_back(std::move(r));
    } else if (!hidden.contains(section)) {
      extras.push_back(std::move(r));
    }
  }
  home.rows.clear();
  for (auto& b : buckets) {
    for (Row& r : b) home.rows.push_back(std::move(r));
  }
  for (Row& r : extras) home.rows.push_back(std::move(r));
  return home;
}

}  // namespace kavrin::recommend
