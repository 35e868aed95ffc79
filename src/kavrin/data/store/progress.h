// Per-profile watch progress and watched flags of films and episodes.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/files.h"

namespace kavrin::store {

// A profile's place in one film or episode.
struct WatchProgress {
  std::string user_id;
  std::optional<std::string> movie_id;
  std::optional<std::string> episode_id;
  std::optional<std::string> file_id;
  double position_s = 0;
  double duration_s = 0;
  bool completed = false;
  base::Time updated_at{};
};

// Whether a position counts as watched to the end: 95 % of a positive duration or more.
bool IsCompleted(double position_s, double duration_s);

// Where each profile stopped in each title, and what it watched.
class Progress {
 public:
  explicit Progress(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Saves where the profile stopped in the file's title, completed by the 95 % rule. Files of no
  // film or episode (extras, unmatched files) write nothing and succeed.
  base::Status SaveProgress(const base::Context& ctx, std::string_view user_id, double position_s,
                            double duration_s, const MediaFile& f);
  // Writes imported history as given, unless the profile already has a row for the title and
  // overwrite is off. Gives whether it wrote.
  base::Result<bool> ImportProgress(const base::Context& ctx, std::string_view user_id,
                                    bool completed, base::Time at, double position_s,
                                    double duration_s, const MediaFile& f, bool overwrite);
  // The profile's row for the file's title; none when there is none.
  base::Result<std::optional<WatchProgress>> FileProgress(const base::Context& ctx,
                                                          std::string_view user_id,
                                                          const MediaFile& f);
  // The profile's rows, newest first, at most limit.
  base::Result<std::vector<WatchProgress>> WatchHistory(const base::Context& ctx,
                                                        std::string_view user_id, int limit);
  // The profile's rows on the series' episodes, by episode id.
  base::Result<std::map<std::string, WatchProgress>> ShowProgress(const base::Context& ctx,
                                                                  std::string_view user_id,
                                                                  std::string_view show_id);
  // The profile's rows on the episodes of any of the series, in no defined order.
  base::Result<std::vector<WatchProgress>> ShowsProgress(const base::Context& ctx,
                                                         std::string_view user_id,
                                                         const std::vector<std::string>& show_ids);

  // Watched writes completed rows at the main file's duration; unwatched deletes the rows.
  base::Status SetMovieWatched(const base::Context& ctx, std::string_view user_id,
                               std::string_view movie_id, bool watched);
  base::Status SetEpisodeWatched(const base::Context& ctx, std::string_view user_id,
                                 std::string_view episode_id, bool watched);
  base::Status SetShowWatched(const base::Context& ctx, std::string_view user_id,
                              std::string_view show_id, bool watched);
  // Marks the episode and every episode of the series before it watched (regular seasons come
  // before specials). ErrNotFound when the episode is not one of the series'.
  base::Status SetShowWatchedThrough(const base::Context& ctx, std::string_view user_id,
                                     std::string_view show_id, std::string_view episode_id);

  // Forget resume points that are not completed; watched titles stay watched.
  base::Status ClearMovieProgress(const base::Context& ctx, std::string_view user_id,
                                  std::string_view movie_id);
  base::Status ClearEpisodeProgress(const base::Context& ctx, std::string_view user_id,
                                    std::string_view episode_id);
  base::Status ClearShowProgress(const base::Context& ctx, std::string_view user_id,
                                 std::string_view show_id);

 private:
  base::Status WriteProgress(const base::Context& ctx, std::string_view user_id, const MediaFile& f,
                             bool completed, base::Time at, double position_s, double duration_s);
  base::Status Run(const base::Context& ctx, std::string_view sql, const db::Args& args);

  DB* db_ = nullptr;
};

void to_json(nlohmann::json& j, const WatchProgress& v);
void to_json(nlohmann::ordered_json& j, const WatchProgress& v);

}  // namespace kavrin::store
