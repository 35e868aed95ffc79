// The Home: a profile's rows of titles, made from the catalogue, its watch history and its
// ratings. Everything here is pure computation on its inputs (the current time is one of them):
// no database, no settings and no clock, so concurrent Home requests share nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "kavrin/data/store/home_records.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/match_features.h"
#include "kavrin/data/store/progress.h"

namespace kavrin::recommend {

// A film or series as the recommendations see it. Features holds "keyword:", "cast:",
// "director:" and "collection:" tokens; the "genre:" tokens come from Genres.
struct Entry {
  std::string id;
  std::string kind;  // "movie" or "show"
  std::string title;
  std::string sort_title;
  std::optional<int> year;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> landscape_path;
  std::optional<double> vote_average;
  std::vector<std::string> genres;
  base::Time added_at{};
  int64_t tmdb_id = 0;  // always 0 for a series
  std::vector<std::string> features;
  std::vector<int64_t> similar;  // film-database ids the film database recommends
  std::string rating;            // age certification, empty when unknown

  // A copy whose Features and Similar come from the film's stored features.
  Entry WithFeatures(const store::MovieFeatures& f) const;
};

Entry MovieEntry(const store::CatalogEntry& m);
Entry ShowEntry(const store::ShowCatalogEntry& s);

// The numbers that shape the rows. A zero field means zero.
struct Tuning {
  int row_limit = 0;
  int similar_rows = 0;
  int genre_rows = 0;
  double top_rated_threshold = 0;
  base::Duration affinity_half_life{};
  double thumb_weight = 0;
};
Tuning DefaultTuning();

// Where a profile stands in a title.
struct Progress {
  std::optional<std::string> file_id;
  double position_s = 0;
  double duration_s = 0;
  double fraction = 0;
  std::string edition;  // filled by the media API
};

// One tile of a row.
struct Card {
  std::string id;
  std::string kind;  // "movie", "show" or "episode"
  std::string show_id;
  std::string subtitle;
  std::string title;
  std::string sort_title;
  std::optional<int> year;
  std::optional<std::string> poster_path;
  std::optional<std::string> backdrop_path;
  std::optional<std::string> landscape_path;
  std::optional<double> vote_average;
  std::optional<recommend::Progress> progress;
  bool watched = false;
  bool watchlisted = false;
  std::string rating;               // "certification"
  std::vector<std::string> genres;  // at most two
  std::string clip_url;
  std::string clip_hevc_url;
};

struct Row {
  std::string id;
  std::string title;
  std::vector<Card> items;
};

struct Home {
  std::vector<Row> rows;

  // Inserts rows after the leading run of "continue" and "latest" rows.
  void InsertAfterLeading(const std::vector<Row>& extra);
};

void to_json(nlohmann::ordered_json& j, const Progress& v);
void to_json(nlohmann::ordered_json& j, const Card& v);
void to_json(nlohmann::ordered_json& j, const Row& v);
void to_json(nlohmann::ordered_json& j, const Home& v);

// A row of one card per entry, in the given order.
Row LibraryRow(std::string id, std::string title, const std::vector<Entry>& entries);

// The series whose most recently updated started episode is finished, newest first: the caller
// loads their episodes (the Lineup of Build).
std::vector<std::string> FinishedShows(const std::vector<store::WatchProgress>& history,
                                       const std::vector<store::EpisodeCard>& episodes);

struct BuildInputs {
  std::vector<store::EpisodeCard> episodes;    // the episodes named in the history
  std::vector<store::EpisodeCard> latest;      // recently added episodes, newest first
  std::vector<store::ShowEpisodeCard> lineup;  // every episode of the FinishedShows series
  std::vector<store::WatchProgress> lineup_progress;
  std::vector<store::ContinueHide> hidden;
  base::Time now{};
  recommend::Tuning tuning;
};

// The profile's Home rows. history is newest first, ratings newest first.
Home Build(const std::vector<Entry>& catalog, const std::vector<store::WatchProgress>& history,
           const std::vector<store::Rating>& ratings, const BuildInputs& in);

}  // namespace kavrin::recommend
