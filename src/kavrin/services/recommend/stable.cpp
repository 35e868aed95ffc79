// The stable Home (stored recommendation rows merged with the fresh live rows) and the choice
// of spotlight cards.
#include <set>
#include <unordered_map>

#include "kavrin/services/recommend/engine.h"
#include "kavrin/services/recommend/feed.h"

namespace kavrin::recommend {

namespace {

// The title a card stands for: an episode stands for its series.
std::string TitleKey(const Card& c) {
  // An episode without a show_id falls through and is keyed by its own id. The kind in front keeps
  // equal ids apart: a movie with id 7 gives "movie:7", while an episode of show 7 gives "show:7",
  // the same key as the card of the show itself.
  if (c.kind == "episode" && !c.show_id.empty()) return "show:" + c.show_id;
  return c.kind + ":" + c.id;
}

bool HasArt(const Card& c) { return c.backdrop_path || c.landscape_path; }

std::string GenreOf(const Card& c) { return c.genres.empty() ? std::string() : c.genres.front(); }

}  // namespace

// Stable leaves these rows out, Merge takes them from the fresh Home alone, and Refresh passes
// over them.
bool Live(std::string_view id) { return id == "continue" || id == "latest"; }

bool Personal(std::string_view id) {
  return id == "picks" || id == "top-rated" || id.starts_with("liked-") ||
         id.starts_with("because-") || id.starts_with("genre-");
}

std::vector<Row> Stable(const std::vector<Row>& rows) {
  std::vector<Row> out;
  for (const Row& r : rows) {
    if (Live(r.id)) continue;
    // The row is copied first, so wiping the viewer's state below leaves the caller's cards as
    // they were.
    Row s{.id = r.id, .title = r.title, .items = r.items};
    for (Card& c : s.items) {
      c.progress.reset();
      c.watched = false;
      c.watchlisted = false;
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Live rows come first, in their fresh order, then the stored rows in theirs. A stored row is
// dropped when its section is not among those Sections gives for empty arguments, or when keep
// refuses all of its cards.
Home Merge(const Home& fresh, const std::vector<Row>& stored,
           const std::function<bool(const Card&)>& keep) {
  Home out;
  for (const Row& r : fresh.rows) {
    if (Live(r.id)) out.rows.push_back(r);
  }
  std::set<std::string> fixed;
  for (const Section& s : Sections({}, {})) fixed.insert(s.id);
  for (const Row& r : stored) {
    if (!fixed.contains(SectionOf(r.id))) continue;
    Row kept{.id = r.id, .title = r.title};
    for (const Card& c : r.items) {
      if (keep(c)) kept.items.push_back(c);
    }
    if (!kept.items.empty()) out.rows.push_back(std::move(kept));
  }
  return out;
}

// When an id is repeated the last entry wins here, while IndexCatalog keeps the first. Both hold
// pointers into catalog, which must outlive the index and must not be resized meanwhile.
CatalogIndex EngineIndex(const std::vector<Entry>& catalog) {
  CatalogIndex index;
  index.reserve(catalog.size());
  for (const Entry& e : catalog) index.insert_or_assign(e.id, &e);
  return index;
}

CatalogIndex IndexCatalog(const std::vector<Entry>& catalog) {
  CatalogIndex index;
  index.reserve(catalog.size());
  for (const Entry& e : catalog) index.try_emplace(e.id, &e);
  return index;
}

Home& Refresh(Home& home, const std::vector<Entry>& catalog) {
  return Refresh(home, IndexCatalog(catalog));
}

Home& Refresh(Home& home, const CatalogIndex& index) {
  for (Row& r : home.rows) {
    if (Live(r.id)) continue;
    for (Card& c : r.items) {
      auto it = index.find(c.id);
      // A card whose title has left the catalog, or whose id now belongs to another kind, keeps
      // its stored text and art.
      if (it == index.end() || it->second->kind != c.kind) continue;
      Card fresh = ToCard(*it->second);
      c.title = std::move(fresh.title);
      c.sort_title = std::move(fresh.sort_title);
      c.year = fresh.year;
      c.poster_path = std::move(fresh.poster_path);
      c.backdrop_path = std::move(fresh.backdrop_path);
      c.landscape_path = std::move(fresh.landscape_path);
      c.vote_average = fresh.vote_average;
      c.rating = std::move(fresh.rating);
      c.genres = std::move(fresh.genres);
    }
  }
  return home;
}

// At most one card comes from "continue", the first with art. The rest are gathered from three
// rows in order of preference, then placed in two passes so that different genres come first.
std::vector<Card> SpotlightCards(const std::vector<Row>& rows, size_t limit) {
  std::unordered_map<std::string_view, const Row*> by_id;
  for (const Row& r : rows) by_id.try_emplace(r.id, &r);
  auto row = [&](std::string_view id) -> const std::vector<Card>& {
    static const std::vector<Card> kNone;
    auto it = by_id.find(id);
    return it == by_id.end() ? kNone : it->second->items;
  };
  std::vector<Card> out;
  std::set<std::string> seen, used;
  for (const Card& c : row("continue")) {
    if (!HasArt(c)) continue;
    out.push_back(c);
    seen.insert(TitleKey(c));
    used.insert(GenreOf(c));
    break;
  }
  std::vector<const Card*> candidates;
  for (std::string_view id : {"picks", "recent", "top-rated"}) {
    for (const Card& c : row(id)) {
      if ((c.kind != "movie" && c.kind != "show") || c.watched || !HasArt(c)) continue;
      // The insert both tests and marks, so a title found in two rows, or already leading from
      // "continue", is taken once.
      if (!seen.insert(TitleKey(c)).second) continue;
      candidates.push_back(&c);
    }
  }
  std::vector<const Card*> aside;
  for (const Card* c : candidates) {
    if (out.size() >= limit) return out;
    // Only the first genre counts, and having none counts as a genre too. Candidates of Drama,
    // Drama, Comedy therefore come out as Drama, Comedy and then the second Drama, if the limit
    // leaves room.
    if (!used.insert(GenreOf(*c)).second) {
      aside.push_back(c);
      continue;
    }
    out.push_back(*c);
  }
  for (const Card* c : aside) {
    if (out.size() >= limit) break;
    out.push_back(*c);
  }
  return out;
}

bool SpotlightHidden(const std::vector<LayoutSection>& layout, bool found) {
  // Without a stored layout the spotlight shows, as it does when the layout has no entry for it.
  if (!found) return false;
  for (const LayoutSection& s : layout) {
    if (s.section.id == "spotlight") return !s.visible;
  }
  return false;
}

std::optional<std::string> SpotlightArt(const Card& c) {
  if (c.landscape_path) return c.landscape_path;
  return c.backdrop_path;
}

}  // namespace kavrin::recommend
