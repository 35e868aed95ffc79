// A profile's own state behind the Home and the player: ratings, hidden continue-watching titles,
// the small preferences (up-next, last channel, home layout) and the Home rows last built, and
// the reset that clears what a visitor did in a profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/home_records.h"

namespace kavrin::store {

struct UpNextPreference {
  bool autoplay = false;
  int64_t countdown_s = 0;
  bool operator==(const UpNextPreference&) const = default;
};

struct UserPreferences {
  std::optional<UpNextPreference> up_next;  // written as null when absent
};

struct HomeSection {
  std::string id;  // a home row's id; saved-filter rows are "filter:" and the filter's id
  bool visible = false;
  bool operator==(const HomeSection&) const = default;
};

// The Home rows last built for a profile and page, as the stored JSON text.
struct RecommendationSnapshot {
  std::string rows;
  base::Time built_at{};
};

// A profile's ratings, hidden titles, preferences and stored Home rows.
class ProfileState {
 public:
  explicit ProfileState(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Ratings: 2, 1 or -1; any other value fails the table's check.
  base::Status SetRating(const base::Context& ctx, std::string_view user_id, std::string_view kind,
                         std::string_view item_id, int value);
  base::Status ClearRating(const base::Context& ctx, std::string_view user_id,
                           std::string_view kind, std::string_view item_id);
  // The stored value, 0 when there is none.
  base::Result<int> RatingFor(const base::Context& ctx, std::string_view user_id,
                              std::string_view kind, std::string_view item_id);
  // Newest first.
  base::Result<std::vector<Rating>> Ratings(const base::Context& ctx, std::string_view user_id);

  base::Status HideFromContinue(const base::Context& ctx, std::string_view user_id,
                                std::string_view kind, std::string_view item_id, base::Time at);
  base::Status UnhideFromContinue(const base::Context& ctx, std::string_view user_id,
                                  std::string_view kind, std::string_view item_id);
  // Newest first.
  base::Result<std::vector<ContinueHide>> ContinueHides(const base::Context& ctx,
                                                        std::string_view user_id);

  // Each preference write replaces only its own key of the profile's preferences; a missing
  // profile gives ErrNotFound.
  base::Result<store::UserPreferences> UserPreferences(const base::Context& ctx,
                                                       std::string_view user_id);
  base::Status SaveUserPreferences(const base::Context& ctx, std::string_view user_id,
                                   const store::UserPreferences& p);
  // Empty when unset.
  base::Result<std::string> LastChannel(const base::Context& ctx, std::string_view user_id);
  base::Status SetLastChannel(const base::Context& ctx, std::string_view user_id,
                              std::string_view channel);
  // Empty when unset or unreadable: the Home then keeps its default order.
  base::Result<std::vector<HomeSection>> HomeLayout(const base::Context& ctx,
                                                    std::string_view user_id);
  base::Status SaveHomeLayout(const base::Context& ctx, std::string_view user_id,
                              const std::optional<std::vector<HomeSection>>& layout);

  // The rows last built for the profile and kind of page; none when there are none.
  base::Result<std::optional<store::RecommendationSnapshot>> RecommendationSnapshot(
      const base::Context& ctx, std::string_view user_id, std::string_view kind);
  // Stores (or replaces) the rows built for the profile and kind of page; rows is JSON text.
  base::Status SaveRecommendationSnapshot(const base::Context& ctx, std::string_view user_id,
                                          std::string_view kind, std::string_view rows,
                                          base::Time built_at);
  // Drops every profile's stored rows, so the Home builds them afresh.
  base::Status ClearRecommendationSnapshots(const base::Context& ctx);

  // Deletes the profile's watch progress, plays, play sessions (with their stream samples),
  // watchlist, hidden continue-watching entries and ratings, then empties its preferences. Each
  // statement stands alone and the first failure stops the rest; a missing profile is not an
  // error. The profile row, its devices, admin marks and Plex links stay.
  base::Status ResetProfileState(const base::Context& ctx, std::string_view user_id);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store
