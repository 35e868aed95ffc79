// How a built Home is shaped before it is served: the sections a profile can arrange and the
// arrangement applied to the rows, the stored recommendation rows merged with fresh ones, the
// spotlight, the titles related to one title, and the links and chips into the browse pages.
// Everything here is pure computation on its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/services/recommend/recommend.h"

namespace kavrin::recommend {

// ---- sections and layout ----

// One arrangeable section of Home.
struct Section {
  std::string id;
  std::string title;
  std::string description;
  bool operator==(const Section&) const = default;
};

// One entry of a profile's saved arrangement.
using SectionLayout = store::HomeSection;

// A section as the layout editor shows it.
struct LayoutSection {
  Section section;
  bool visible = true;
  bool operator==(const LayoutSection&) const = default;
};
void to_json(nlohmann::ordered_json& j, const Section& v);
void to_json(nlohmann::ordered_json& j, const LayoutSection& v);

struct LibrarySection {
  std::string id;
  std::string name;
};

struct FilterSection {
  std::string id;
  std::string name;
  std::string description;
};

// The catalogue: spotlight, continue, latest, the libraries, the saved filters, then liked,
// because, picks, genres, top-rated and recent.
std::vector<Section> Sections(const std::vector<LibrarySection>& libraries,
                              const std::vector<FilterSection>& filters);
// The section a Home row belongs to.
std::string SectionOf(std::string_view row_id);
// Every catalogue section once, in the saved order; sections the arrangement does not name are
// placed, visible, after their nearest earlier catalogue neighbour already placed.
std::vector<LayoutSection> MergeLayout(const std::vector<Section>& catalogue,
                                       const std::vector<SectionLayout>& saved);
// The rows grouped by visible section in layout order, rows of hidden sections dropped, rows of
// sections the layout does not know kept at the end. Spotlight and chips pass through.
Home ApplyLayout(Home home, const std::vector<LayoutSection>& layout);

// ---- the stable Home ----

// "continue" and "latest": built fresh on every request.
bool Live(std::string_view row_id);
// The rows built from the profile's own taste.
bool Personal(std::string_view row_id);
// The rows to store in a snapshot: the non-live rows without links and per-visit state.
std::vector<Row> Stable(const std::vector<Row>& rows);
// The fresh live rows, then the stored rows of fixed sections with the cards `keep` accepts;
// rows left empty and rows of library or filter sections are dropped.
Home Merge(const Home& fresh, const std::vector<Row>& stored,
           const std::function<bool(const Card&)>& keep);
// The catalogue's entries by id (the first of each id), pointing into the catalogue.
CatalogIndex IndexCatalog(const std::vector<Entry>& catalog);
// Brings the catalogue data of the stored cards (every row but the live ones) up to date.
Home& Refresh(Home& home, const std::vector<Entry>& catalog);
Home& Refresh(Home& home, const CatalogIndex& index);

// ---- the spotlight ----

// At most `limit` cards: the first continue card with art, then unwatched films and series of
// "picks", "recent" and "top-rated", spread over genres.
std::vector<Card> SpotlightCards(const std::vector<Row>& rows, size_t limit);
// True when a saved layout hides the spotlight.
bool SpotlightHidden(const std::vector<LayoutSection>& layout, bool found);
// The landscape picture, else the backdrop.
std::optional<std::string> SpotlightArt(const Card& c);

// ---- related titles ----

// The catalogue titles most like `title`, best first, at most `limit`. recommended holds the
// film-database ids recommended for the title, best first.
std::vector<Card> Related(const std::vector<Entry>& catalog,
                          const std::vector<int64_t>& recommended, size_t limit,
                          const Entry& title);

// ---- browse links and chips ----

// The browse page that continues a row on the page, or none.
std::optional<RowBrowse> BrowseFor(std::string_view row_id, std::string_view page);
// The chips of a page (empty on the main Home): the library kinds or the page's "all" chip,
// then one per genre.
std::vector<BrowseChip> BrowseChips(std::string_view page,
                                    const std::vector<store::Library>& libraries,
                                    const std::vector<std::string>& genres);
// The label of a library kind that gets chips ("Movies", "Shows", "YouTube"), empty otherwise.
std::string_view PageLabel(std::string_view kind);

}  // namespace kavrin::recommend
