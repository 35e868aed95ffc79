// The changes to a profile's saved filters that read the stored list first: each runs in one
// transaction that locks the profile's row, so parallel changes of one profile never lose one
// another, and a filter and the Home layout that hides its row are stored together or not at
// all.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/browse.h"
#include "kavrin/data/store/profile_state.h"

namespace kavrin::store {

// The profile already keeps the most saved filters it may.
inline const base::Sentinel ErrSavedFilterLimit{"a profile can keep at most 50 saved filters"};

// The most saved filters a profile keeps.
inline constexpr size_t kMaxSavedFilters = 50;

class HomePrefs {
 public:
  explicit HomePrefs(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Computes the whole Home layout to store from the profile's filters (the new one included)
  // and its stored layout.
  using LayoutFunc = std::function<base::Result<std::vector<HomeSection>>(
      const std::vector<SavedFilter>& filters, const std::vector<HomeSection>& stored)>;

  // Appends the filter; ErrSavedFilterLimit when the profile already keeps kMaxSavedFilters.
  // When layout is given, the layout it computes is stored in the same transaction; its failure
  // stores nothing.
  // ErrNotFound for an unknown profile.
  base::Status AddSavedFilter(const base::Context& ctx, std::string_view user_id,
                              const SavedFilter& filter, const LayoutFunc& layout = nullptr);
  // Applies change to the first filter with the id and stores the list; the changed filter.
  // ErrNotFound for an unknown profile or filter; a failed change stores nothing.
  base::Result<SavedFilter> UpdateSavedFilter(
      const base::Context& ctx, std::string_view user_id, std::string_view filter_id,
      const std::function<base::Status(SavedFilter&)>& change);
  // Removes every filter with the id and its section from the stored layout (the layout is left
  // as it was when that would empty it). ErrNotFound for an unknown profile or filter.
  base::Status DeleteSavedFilter(const base::Context& ctx, std::string_view user_id,
                                 std::string_view filter_id);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store
