// The Home: a profile's rows of titles, made from the catalogue, its watch history and its
// ratings. Everything here is pure computation on its inputs (the current time is one of them):
// no database, no settings and no clock, so concurrent Home requests share nothing.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/browse.h"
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

// The catalogue page that continues a row: the page (a library kind) and its browse query.
struct RowBrowse {
  std::string page;
  store::Browse browse;

  bool Filtered() const { return store::Filtered(browse); }
  base::Status Validate() const { return store::Validate(browse); }
  bool operator==(const RowBrowse&) const = default;
};

struct Row {
  std::string id;
  std::string title;
  std::vector<Card> items;
  std::optional<RowBrowse> browse;
};

// A shortcut served with the Home: a library page, or a genre.
struct BrowseChip {
  std::string id;
  std::string label;
  std::string page;   // left out when empty
  std::string genre;  // left out when empty
  bool operator==(const BrowseChip&) const = default;
};

// One large card across the top of Home: the card with its artwork and texts.
struct SpotlightItem {
  Card card;
  std::optional<std::string> logo_path;
  std::string overview;
  std::string tagline;
  double runtime_s = 0;
  std::optional<std::string> portrait_path;
  std::optional<double> focus_x;
  std::optional<std::string> textless_poster;  // never written
};

struct Home {
  std::vector<Row> rows;
  std::vector<SpotlightItem> spotlight;  // left out of the JSON when empty
  std::vector<BrowseChip> browse;        // left out of the JSON when empty

  // Inserts rows after the leading run of "continue" and "latest" rows.
  void InsertAfterLeading(const std::vector<Row>& extra);
  // Gives every row without a browse link the one its id implies on the page (BrowseFor).
  void LinkBrowse(std::string_view page);
};

void to_json(nlohmann::ordered_json& j, const Progress& v);
void to_json(nlohmann::ordered_json& j, const Card& v);
void to_json(nlohmann::ordered_json& j, const RowBrowse& v);
void to_json(nlohmann::ordered_json& j, const Row& v);
void to_json(nlohmann::ordered_json& j, const BrowseChip& v);
void to_json(nlohmann::ordered_json& j, const SpotlightItem& v);
void to_json(nlohmann::ordered_json& j, const Home& v);
// The decoders of stored rows; they throw nlohmann::json exceptions on a wrong shape.
void from_json(const nlohmann::ordered_json& j, Progress& v);
void from_json(const nlohmann::ordered_json& j, Card& v);
void from_json(const nlohmann::ordered_json& j, Row& v);

// A row of one card per entry, in the given order.
Row LibraryRow(std::string id, std::string title, const std::vector<Entry>& entries);

// The series whose most recently updated started episode is finished, newest first: the caller
// loads their episodes (the Lineup of Build).
std::vector<std::string> FinishedShows(const std::vector<store::WatchProgress>& history,
                                       const std::vector<store::EpisodeCard>& episodes);

// Entries by id, pointing into a catalogue.
using CatalogIndex = std::unordered_map<std::string_view, const Entry*>;
// The catalogue's entries by id as the engine looks them up: the last entry of each id.
CatalogIndex EngineIndex(const std::vector<Entry>& catalog);

struct BuildInputs {
  std::vector<store::EpisodeCard> episodes;    // the episodes named in the history
  std::vector<store::EpisodeCard> latest;      // recently added episodes, newest first
  std::vector<store::ShowEpisodeCard> lineup;  // every episode of the FinishedShows series
  std::vector<store::WatchProgress> lineup_progress;
  std::vector<store::ContinueHide> hidden;
  base::Time now{};
  recommend::Tuning tuning;
  // Only the live rows (continue watching, latest episodes): what a Home whose stored rows are
  // in force takes of a fresh build.
  bool live_only = false;
  // EngineIndex of the catalogue, when the caller keeps one; else it is made for the build.
  const CatalogIndex* index = nullptr;
};

// The profile's Home rows. history is newest first, ratings newest first.
Home Build(const std::vector<Entry>& catalog, const std::vector<store::WatchProgress>& history,
           const std::vector<store::Rating>& ratings, const BuildInputs& in);

}  // namespace kavrin::recommend
