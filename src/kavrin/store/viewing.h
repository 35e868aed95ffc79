// A profile's viewing records: the plays and the watch-statistics report built from them, and the
// watchlist with the watch counts that decorate catalogue lists.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/store/base.h"

namespace kavrin::store {

// One row of plays: a viewing session as the history keeps it.
struct Play {
  std::string ID;
  std::optional<std::string> UserID;
  std::optional<std::string> FileID;
  std::optional<std::string> MovieID;
  std::optional<std::string> EpisodeID;
  std::optional<std::string> ShowID;
  std::optional<std::string> LibraryID;
  std::string Kind;
  std::string Title;
  std::optional<std::string> Subtitle;
  std::optional<std::string> Client;
  base::Time StartedAt{};
  std::optional<base::Time> EndedAt;
  double WatchedS = 0;
  bool Completed = false;
};

struct StatTotals {
  double WatchedS = 0;
  int64_t Plays = 0;
  int64_t Movies = 0;
  int64_t Episodes = 0;
  int64_t Shows = 0;
  int64_t Days = 0;
  std::optional<base::Time> Since;
};

struct StatPeriod {
  int64_t Days = 0;
  double WatchedS = 0;
  int64_t Plays = 0;
};

struct StatMonth {
  std::string Month;  // YYYY-MM
  double MovieS = 0;
  double EpisodeS = 0;
  double OtherS = 0;
};

struct StatItem {
  std::string ID;
  std::string Title;
  std::optional<std::string> PosterPath;
  int64_t Plays = 0;
  double WatchedS = 0;
};

struct StatCount {
  std::string Name;
  int64_t Plays = 0;
  double WatchedS = 0;
};

struct StatProfile {
  std::string ID;
  std::string Name;
  double WatchedS = 0;
  int64_t Plays = 0;
  std::optional<base::Time> LastPlayed;
};

// The watch-statistics report of one profile or of the whole server. Profiles is set only for the
// whole server.
struct WatchStats {
  StatTotals Totals;
  std::vector<StatPeriod> Periods;
  std::vector<StatMonth> Months;
  std::array<std::array<double, 24>, 7> Hours{};  // seconds by weekday (Monday first) and hour
  std::vector<StatItem> TopMovies;
  std::vector<StatItem> TopShows;
  std::vector<StatCount> TopGenres;
  std::vector<StatCount> TopLibraries;
  std::vector<StatCount> TopClients;
  std::optional<std::vector<StatProfile>> Profiles;
};

nlohmann::json ToJSON(const WatchStats& s);

struct WatchlistEntry {
  std::string ItemKind;  // "movie" or "show"
  std::string ItemID;
  base::Time AddedAt{};
};

nlohmann::json ToJSON(const WatchlistEntry& e);

// Episodes of a series with at least one live file (Total) and how many of them a profile has
// completed (Done).
struct ShowWatchCount {
  int64_t Total = 0;
  int64_t Done = 0;
};

class ViewingOps : public virtual StoreBase {
 public:
  // Records a play, or merges a later write of the same play into it: completion never goes
  // back, the ids and the client keep their first known value, the end and watched time follow
  // the later write.
  base::Status UpsertPlay(const base::Context& ctx, const Play& p);
  // The report for one profile, or for the whole server when `profile_id` is absent. Days, months
  // and hours are counted in the zone `zone` (a zone database name).
  base::Result<store::WatchStats> WatchStats(const base::Context& ctx,
                                             std::optional<std::string_view> profile_id,
                                             std::string_view zone);

  base::Status AddToWatchlist(const base::Context& ctx, std::string_view user_id,
                              std::string_view kind, std::string_view item_id);
  base::Status RemoveFromWatchlist(const base::Context& ctx, std::string_view user_id,
                                   std::string_view kind, std::string_view item_id);
  // Most recently added first.
  base::Result<std::vector<WatchlistEntry>> Watchlist(const base::Context& ctx,
                                                      std::string_view user_id);
  base::Result<bool> InWatchlist(const base::Context& ctx, std::string_view user_id,
                                 std::string_view kind, std::string_view item_id);
  // Whether the series ("show") or film (any other kind) exists in the catalogue.
  base::Result<bool> WatchlistItemExists(const base::Context& ctx, std::string_view kind,
                                         std::string_view item_id);
  base::Result<std::map<std::string, ShowWatchCount>> ShowWatchCounts(const base::Context& ctx,
                                                                      std::string_view user_id);
  base::Result<std::set<std::string>> CompletedMovies(const base::Context& ctx,
                                                      std::string_view user_id);
};

}  // namespace kavrin::store
