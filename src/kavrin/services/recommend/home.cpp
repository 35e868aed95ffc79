/*
 * Converts the Home types to JSON and stored rows back, and assembles a profile's Home. The
 * encoders leave out most unset values, and the decoders take a missing field as its default, so
 * the two sides have to change together. Build feeds the inputs to one Engine, collects its rows
 * in display order, then drops the empty ones and corrects the watched mark of films.
 */
#include <nlohmann/json.hpp>

#include "kavrin/services/recommend/engine.h"

namespace kavrin::recommend {

void to_json(nlohmann::ordered_json& j, const Progress& v) {
  j = nlohmann::ordered_json::object();
  if (v.file_id) j["file_id"] = *v.file_id;
  j["position_s"] = v.position_s;
  j["duration_s"] = v.duration_s;
  j["fraction"] = v.fraction;
  if (!v.edition.empty()) j["edition"] = v.edition;
}

// The two flags are written only when true, and the decoder reads their absence as false. The
// rating travels under the key "certification", a name that from_json for Card has to share.
void to_json(nlohmann::ordered_json& j, const Card& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  if (!v.show_id.empty()) j["show_id"] = v.show_id;
  if (!v.subtitle.empty()) j["subtitle"] = v.subtitle;
  j["title"] = v.title;
  j["sort_title"] = v.sort_title;
  if (v.year) j["year"] = *v.year;
  if (v.poster_path) j["poster_path"] = *v.poster_path;
  if (v.backdrop_path) j["backdrop_path"] = *v.backdrop_path;
  if (v.landscape_path) j["landscape_path"] = *v.landscape_path;
  if (v.vote_average) j["vote_average"] = *v.vote_average;
  if (v.progress) j["progress"] = *v.progress;
  if (v.watched) j["watched"] = true;
  if (v.watchlisted) j["watchlisted"] = true;
  if (!v.rating.empty()) j["certification"] = v.rating;
  if (!v.genres.empty()) j["genres"] = v.genres;
  if (!v.clip_url.empty()) j["clip_url"] = v.clip_url;
  if (!v.clip_hevc_url.empty()) j["clip_hevc_url"] = v.clip_hevc_url;
}

void to_json(nlohmann::ordered_json& j, const RowBrowse& v) {
  j = nlohmann::ordered_json::object();
  j["page"] = v.page;
  j["sort"] = v.browse.sort;
  j["order"] = v.browse.order;
  if (!v.browse.genres.empty()) j["genres"] = v.browse.genres;
  if (v.browse.decade) j["decade"] = *v.browse.decade;
  if (!v.browse.watched.empty()) j["watched"] = v.browse.watched;
  if (!v.browse.ratings.empty()) j["ratings"] = v.browse.ratings;
}

void to_json(nlohmann::ordered_json& j, const Row& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["title"] = v.title;
  // Set before the loop so that a row without cards gives an empty array and not null.
  j["items"] = nlohmann::ordered_json::array();
  for (const Card& c : v.items) j["items"].push_back(c);
  if (v.browse) j["browse"] = *v.browse;
}

void to_json(nlohmann::ordered_json& j, const BrowseChip& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["label"] = v.label;
  if (!v.page.empty()) j["page"] = v.page;
  if (!v.genre.empty()) j["genre"] = v.genre;
}

void to_json(nlohmann::ordered_json& j, const SpotlightItem& v) {
  // The card's encoder replaces j with a new object, so it has to run before the spotlight fields
  // are added. The result is one flat object, not a nested card.
  to_json(j, v.card);
  if (v.logo_path) j["logo_path"] = *v.logo_path;
  if (!v.overview.empty()) j["overview"] = v.overview;
  if (!v.tagline.empty()) j["tagline"] = v.tagline;
  if (v.runtime_s != 0) j["runtime_s"] = v.runtime_s;
  if (v.portrait_path) j["portrait_path"] = *v.portrait_path;
  // The optional is tested, not the number, so a focus of 0 is written, unlike a runtime of 0
  // above.
  if (v.focus_x) j["focus_x"] = *v.focus_x;
}

void to_json(nlohmann::ordered_json& j, const Home& v) {
  j = nlohmann::ordered_json::object();
  j["rows"] = nlohmann::ordered_json::array();
  for (const Row& r : v.rows) j["rows"].push_back(r);
  if (!v.spotlight.empty()) {
    j["spotlight"] = nlohmann::ordered_json::array();
    for (const SpotlightItem& s : v.spotlight) j["spotlight"].push_back(s);
  }
  if (!v.browse.empty()) {
    j["browse"] = nlohmann::ordered_json::array();
    for (const BrowseChip& c : v.browse) j["browse"].push_back(c);
  }
}

namespace {

// A missing or null key leaves out as it was, which is why the decoders reset their target first.
// A value of the wrong type throws.
template <typename T>
void Field(const nlohmann::ordered_json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
}

// Chosen over the general template for optional members: it reads a plain T and then engages the
// optional, which stays empty for a missing or null key.
template <typename T>
void Field(const nlohmann::ordered_json& j, const char* key, std::optional<T>& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, Progress& v) {
  v = Progress{};
  Field(j, "file_id", v.file_id);
  Field(j, "position_s", v.position_s);
  Field(j, "duration_s", v.duration_s);
  Field(j, "fraction", v.fraction);
  Field(j, "edition", v.edition);
}

void from_json(const nlohmann::ordered_json& j, Card& v) {
  v = Card{};
  // The id and kind are required: at() throws when the key is absent, whereas the fields below
  // fall back to their defaults.
  j.at("id").get_to(v.id);
  j.at("kind").get_to(v.kind);
  Field(j, "show_id", v.show_id);
  Field(j, "subtitle", v.subtitle);
  Field(j, "title", v.title);
  Field(j, "sort_title", v.sort_title);
  Field(j, "year", v.year);
  Field(j, "poster_path", v.poster_path);
  Field(j, "backdrop_path", v.backdrop_path);
  Field(j, "landscape_path", v.landscape_path);
  Field(j, "vote_average", v.vote_average);
  Field(j, "progress", v.progress);
  Field(j, "watched", v.watched);
  Field(j, "watchlisted", v.watchlisted);
  Field(j, "certification", v.rating);
  Field(j, "genres", v.genres);
  Field(j, "clip_url", v.clip_url);
  Field(j, "clip_hevc_url", v.clip_hevc_url);
}

// The browse link is not read back, so a decoded row has none, the state in which Home::LinkBrowse
// gives a row its link. A card that does not decode throws out of the whole row.
void from_json(const nlohmann::ordered_json& j, Row& v) {
  v = Row{};
  j.at("id").get_to(v.id);
  Field(j, "title", v.title);
  if (auto it = j.find("items"); it != j.end() && !it->is_null()) {
    for (const auto& c : *it) v.items.push_back(c.get<Card>());
  }
}

Home Build(const std::vector<Entry>& catalog, const std::vector<store::WatchProgress>& history,
           const std::vector<store::Rating>& ratings, const BuildInputs& in) {
  Engine e(catalog, history, ratings, in.episodes, in.latest, in.now, in.tuning, in.index,
           in.live_only);
  // The followed episodes and the hidden entries are handed over before the first row is
  // requested, so that each row is made with them known.
  e.Follow(in.lineup, in.lineup_progress);
  for (const store::ContinueHide& h : in.hidden) e.Hide(h);

  // The order of these calls is the order of the rows on Home. With live_only just the first two
  // are made.
  std::vector<Row> rows;
  rows.push_back(e.ContinueWatching());
  rows.push_back(e.LatestEpisodes());
  if (!in.live_only) {
    for (Row& r : e.BecauseYouLiked()) rows.push_back(std::move(r));
    for (Row& r : e.BecauseYouWatched()) rows.push_back(std::move(r));
    rows.push_back(e.TopPicks());
    for (Row& r : e.GenreRows()) rows.push_back(std::move(r));
    rows.push_back(e.TopRated());
    rows.push_back(e.RecentlyAdded());
  }

  Home home;
  for (Row& r : rows) {
    // A row without cards is left out entirely, so clients do not see its id.
    if (r.items.empty()) continue;
    for (Card& c : r.items) {
      // Only films take their mark from the engine's watched map, and its completed flag replaces
      // whatever the card held. Shows, episodes and films absent from the map keep the value they
      // came with.
      if (c.kind != "movie") continue;
      if (auto w = e.Watched().find(c.id); w != e.Watched().end()) c.watched = w->second.completed;
    }
    home.rows.push_back(std::move(r));
  }
  return home;
}

}  // namespace kavrin::recommend
