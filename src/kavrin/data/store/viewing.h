// A profile's viewing records: the plays and the watch-statistics report built from them, and the
// watchlist with the watch counts that decorate catalogue lists.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// One row of plays: a viewing session as the history keeps it.
struct Play {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> file_id;
  std::optional<std::string> movie_id;
  std::optional<std::string> episode_id;
  std::optional<std::string> show_id;
  std::optional<std::string> library_id;
  std::string kind;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> client;
  base::Time started_at{};
  std::optional<base::Time> ended_at;
  double watched_s = 0;
  bool completed = false;
};

struct StatTotals {
  double watched_s = 0;
  int64_t plays = 0;
  int64_t movies = 0;
  int64_t episodes = 0;
  int64_t shows = 0;
  int64_t days = 0;
  std::optional<base::Time> since;
};

struct StatPeriod {
  int64_t days = 0;
  double watched_s = 0;
  int64_t plays = 0;
};

struct StatMonth {
  std::string month;  // YYYY-MM
  double movie_s = 0;
  double episode_s = 0;
  double other_s = 0;
};

struct StatItem {
  std::string id;
  std::string title;
  std::optional<std::string> poster_path;
  int64_t plays = 0;
  double watched_s = 0;
};

struct StatCount {
  std::string name;
  int64_t plays = 0;
  double watched_s = 0;
};

struct StatProfile {
  std::string id;
  std::string name;
  double watched_s = 0;
  int64_t plays = 0;
  std::optional<base::Time> last_played;
};

// The watch-statistics report of one profile or of the whole server. Profiles is set only for the
// whole server.
struct WatchStats {
  StatTotals totals;
  std::vector<StatPeriod> periods;
  std::vector<StatMonth> months;
  std::array<std::array<double, 24>, 7> hours{};  // seconds by weekday (Monday first) and hour
  std::vector<StatItem> top_movies;
  std::vector<StatItem> top_shows;
  std::vector<StatCount> top_genres;
  std::vector<StatCount> top_libraries;
  std::vector<StatCount> top_clients;
  std::optional<std::vector<StatProfile>> profiles;
};

nlohmann::json ToJSON(const WatchStats& s);

struct WatchlistEntry {
  std::string item_kind;  // "movie" or "show"
  std::string item_id;
  base::Time added_at{};
};

nlohmann::json ToJSON(const WatchlistEntry& e);

// Episodes of a series with at least one live file (Total) and how many of them a profile has
// completed (Done).
struct ShowWatchCount {
  int64_t total = 0;
  int64_t done = 0;
};

// Plays and their statistics, and the watchlists.
class Viewing {
 public:
  explicit Viewing(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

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
  // Per series with a live episode file, of every series or of those named by show_ids.
  base::Result<std::map<std::string, ShowWatchCount>> ShowWatchCounts(
      const base::Context& ctx, std::string_view user_id,
      const std::optional<std::vector<std::string>>& show_ids = std::nullopt);
  base::Result<std::set<std::string>> CompletedMovies(const base::Context& ctx,
                                                      std::string_view user_id);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store
