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

void to_json(nlohmann::ordered_json& j, const Row& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["title"] = v.title;
  j["items"] = nlohmann::ordered_json::array();
  for (const Card& c : v.items) j["items"].push_back(c);
}

void to_json(nlohmann::ordered_json& j, const Home& v) {
  j = nlohmann::ordered_json::object();
  j["rows"] = nlohmann::ordered_json::array();
  for (const Row& r : v.rows) j["rows"].push_back(r);
}

Home Build(const std::vector<Entry>& catalog, const std::vector<store::WatchProgress>& history,
           const std::vector<store::Rating>& ratings, const BuildInputs& in) {
  Engine e(catalog, history, ratings, in.episodes, in.latest, in.now, in.tuning);
  e.Follow(in.lineup, in.lineup_progress);
  for (const store::ContinueHide& h : in.hidden) e.Hide(h);

  std::vector<Row> rows;
  rows.push_back(e.ContinueWatching());
  rows.push_back(e.LatestEpisodes());
  for (Row& r : e.BecauseYouLiked()) rows.push_back(std::move(r));
  for (Row& r : e.BecauseYouWatched()) rows.push_back(std::move(r));
  rows.push_back(e.TopPicks());
  for (Row& r : e.GenreRows()) rows.push_back(std::move(r));
  rows.push_back(e.TopRated());
  rows.push_back(e.RecentlyAdded());

  Home home;
  for (Row& r : rows) {
    if (r.items.empty()) continue;
    for (Card& c : r.items) {
      if (c.kind != "movie") continue;
      if (auto w = e.Watched().find(c.id); w != e.Watched().end()) c.watched = w->second.completed;
    }
    home.rows.push_back(std::move(r));
  }
  return home;
}

}  // namespace kavrin::recommend
