// A profile's preferences and the stored Home rows, for the administration endpoints.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// The profile's stored preferences object as JSON text ("{}" when it holds nothing);
// ErrNotFound for an unknown profile.
base::Result<std::string> UserPreferencesText(const base::Context& ctx, DB& db,
                                              std::string_view id);
// Merges the members of a JSON object into the profile's preferences, member by member;
// ErrNotFound for an unknown profile.
base::Status MergeUserPreferences(const base::Context& ctx, DB& db, std::string_view id,
                                  std::string_view object_json);
// Deletes every profile's stored Home rows.
base::Status ClearRecommendationSnapshots(const base::Context& ctx, DB& db);

}  // namespace kavrin::store
