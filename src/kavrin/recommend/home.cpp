/*
 * Assembles the Home rows from an Engine and writes them as JSON. Build creates one Engine, gives
 * it the series lineup and the hidden entries, then asks it for the rows in display order. That
 * order also has effects, because the engine remembers the titles its personal rows have used.
 * Rows left empty are dropped at the end. The to_json functions write ordered_json, so the keys
 * come out in the order set here, and they leave out absent optional values.
 */
#include <nlohmann/json.hpp>

#include "kavrin/recommend/engine.h"

namespace kavrin::recommend {

void to_json(nlohmann::ordered_json& j, const Progress& v) {
  j = nlohmann::ordered_json::object();
  if (v.FileID) j["file_id"] = *v.FileID;
  j["position_s"] = v.PositionS;
  j["duration_s"] = v.DurationS;
  j["fraction"] = v.Fraction;
  if (!v.Edition.empty()) j["edition"] = v.Edition;
}

void to_json(nlohmann::ordered_json& j, const Card& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["kind"] = v.Kind;
  if (!v.ShowID.empty()) j["show_id"] = v.ShowID;
  if (!v.Subtitle.empty()) j["subtitle"] = v.Subtitle;
  j["title"] = v.Title;
  j["sort_title"] = v.SortTitle;
  if (v.Year) j["year"] = *v.Year;
  if (v.PosterPath) j["poster_path"] = *v.PosterPath;
  if (v.BackdropPath) j["backdrop_path"] = *v.BackdropPath;
  if (v.LandscapePath) j["landscape_path"] = *v.LandscapePath;
  if (v.VoteAverage) j["vote_average"] = *v.VoteAverage;
  if (v.Progress) j["progress"] = *v.Progress;
  if (v.Watched) j["watched"] = true;
  if (v.Watchlisted) j["watchlisted"] = true;
  if (!v.Rating.empty()) j["certification"] = v.Rating;
  if (!v.Genres.empty()) j["genres"] = v.Genres;
  if (!v.ClipURL.empty()) j["clip_url"] = v.ClipURL;
  if (!v.ClipHEVCURL.empty()) j["clip_hevc_url"] = v.ClipHEVCURL;
}

void to_json(nlohmann::ordered_json& j, const Row& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["items"] = nlohmann::ordered_json::array();
  for (const Card& c : v.Items) j["items"].push_back(c);
}

void to_json(nlohmann::ordered_json& j, const Home& v) {
  j = nlohmann::ordered_json::object();
  j["rows"] = nlohmann::ordered_json::array();
  for (const Row& r : v.Rows) j["rows"].push_back(r);
}

Home Build(const std::vector<Entry>& catalog, const std::vector<store::WatchProgress>& history,
           const std::vector<store::Rating>& ratings, const BuildInputs& in) {
  Engine e(catalog, history, ratings, in.Episodes, in.Latest, in.Now, in.Tuning);
  e.Follow(in.Lineup, in.LineupProgress);
  for (const store::ContinueHide& h : in.Hidden) e.Hide(h);

  std::vector<Row> rows;
  rows.push_back(e.ContinueWatching());
  rows.push_back(e.LatestEpisodes());
  // The liked rows come before the watched ones: both use the same marker per title, so a title
  // that is both rated up and watched gets the liked row only.
  for (Row& r : e.BecauseYouLiked()) rows.push_back(std::move(r));
  for (Row& r : e.BecauseYouWatched()) rows.push_back(std::move(r));
  rows.push_back(e.TopPicks());
  for (Row& r : e.GenreRows()) rows.push_back(std::move(r));
  rows.push_back(e.TopRated());
  rows.push_back(e.RecentlyAdded());

  Home home;
  for (Row& r : rows) {
    if (r.Items.empty()) continue;
    for (Card& c : r.Items) {
      // For a series the engine keeps the record of a single episode, so its Completed says
      // nothing about the whole series.
      if (c.Kind != "movie") continue;
      if (auto w = e.Watched().find(c.ID); w != e.Watched().end()) c.Watched = w->second.Completed;
    }
    home.Rows.push_back(std::move(r));
  }
  return home;
}

}  // namespace kavrin::recommend
