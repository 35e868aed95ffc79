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
#include "kavrin/store/home_records.h"
#include "kavrin/store/libraries.h"
#include "kavrin/store/match_features.h"
#include "kavrin/store/progress.h"

namespace kavrin::recommend {

// A film or series as the recommendations see it. Features holds "keyword:", "cast:",
// "director:" and "collection:" tokens; the "genre:" tokens come from Genres.
struct Entry {
  std::string ID;
  std::string Kind;  // "movie" or "show"
  std::string Title;
  std::string SortTitle;
  std::optional<int> Year;
  std::optional<std::string> PosterPath;
  std::optional<std::string> BackdropPath;
  std::optional<std::string> LandscapePath;
  std::optional<double> VoteAverage;
  std::vector<std::string> Genres;
  base::Time AddedAt{};
  int64_t TMDBID = 0;  // always 0 for a series
  std::vector<std::string> Features;
  std::vector<int64_t> Similar;  // film-database ids the film database recommends
  std::string Rating;            // age certification, empty when unknown

  // A copy whose Features and Similar come from the film's stored features.
  Entry WithFeatures(const store::MovieFeatures& f) const;
};

Entry MovieEntry(const store::CatalogEntry& m);
Entry ShowEntry(const store::ShowCatalogEntry& s);

// The numbers that shape the rows. A zero field means zero.
struct Tuning {
  int RowLimit = 0;
  int SimilarRows = 0;
  int GenreRows = 0;
  double TopRatedThreshold = 0;
  base::Duration AffinityHalfLife{};
  double ThumbWeight = 0;
};
Tuning DefaultTuning();

// Where a profile stands in a title.
struct Progress {
  std::optional<std::string> FileID;
  double PositionS = 0;
  double DurationS = 0;
  double Fraction = 0;
  std::string Edition;  // filled by the media API
};

// One tile of a row.
struct Card {
  std::string ID;
  std::string Kind;  // "movie", "show" or "episode"
  std::string ShowID;
  std::string Subtitle;
  std::string Title;
  std::string SortTitle;
  std::optional<int> Year;
  std::optional<std::string> PosterPath;
  std::optional<std::string> BackdropPath;
  std::optional<std::string> LandscapePath;
  std::optional<double> VoteAverage;
  std::optional<recommend::Progress> Progress;
  bool Watched = false;
  bool Watchlisted = false;
  std::string Rating;               // "certification"
  std::vector<std::string> Genres;  // at most two
  std::string ClipURL;
  std::string ClipHEVCURL;
};

struct Row {
  std::string ID;
  std::string Title;
  std::vector<Card> Items;
};

struct Home {
  std::vector<Row> Rows;

  // Inserts rows after the leading run of "continue" and "latest" rows.
  void InsertAfterLeading(const std::vector<Row>& rows);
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
  std::vector<store::EpisodeCard> Episodes;    // the episodes named in the history
  std::vector<store::EpisodeCard> Latest;      // recently added episodes, newest first
  std::vector<store::ShowEpisodeCard> Lineup;  // every episode of the FinishedShows series
  std::vector<store::WatchProgress> LineupProgress;
  std::vector<store::ContinueHide> Hidden;
  base::Time Now{};
  recommend::Tuning Tuning;
};

// The profile's Home rows. history is newest first, ratings newest first.
Home Build(const std::vector<Entry>& catalog, const std::vector<store::WatchProgress>& history,
           const std::vector<store::Rating>& ratings, const BuildInputs& in);

}  // namespace kavrin::recommend
