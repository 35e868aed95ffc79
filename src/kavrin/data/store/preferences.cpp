/*
 * Reads and merges a profile's preferences and empties the stored recommendation snapshots, each
 * with one statement on the DB handed in, and turns a malformed or unknown profile id into
 * ErrNotFound.
 */
#include "kavrin/data/store/preferences.h"

#include "database/db/db.h"
#include "kavrin/data/store/errors.h"
#include "kavrin/data/store/helpers.h"
#include "kavrin/data/store/rewrites.h"

namespace kavrin::store {
base::Result<std::string> UserPreferencesText(const base::Context& ctx, DB& db,
                                              std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  std::string prefs;
  auto st =
      db.QueryRow(ctx, "select preferences::text from users where id = $1", {id})->Scan({&prefs});
  if (!st) {
    // A missing row and an id the database can't accept look the same to the caller; other errors
    // pass through unchanged.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error())) {
      return std::unexpected(ErrNotFound.ToError());
    }
    return std::unexpected(st.error());
  }
  return prefs;
}

base::Status MergeUserPreferences(const base::Context& ctx, DB& db, std::string_view raw_id,
                                  std::string_view object_json) {
  const std::string id = NormalID(raw_id);
  auto tag = db.Exec(ctx, kPreferencesMerge, {id, db::Json{std::string(object_json)}});
  if (!tag) {
    if (IsBadID(tag.error())) return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(tag.error());
  }
  // An id that is well formed but matches no profile raises no SQL error; only the row count
  // tells.
  if (tag->RowsAffected() == 0) return std::unexpected(ErrNotFound.ToError());
  return base::Ok();
}

base::Status ClearRecommendationSnapshots(const base::Context& ctx, DB& db) {
  // The row count is ignored, so clearing an empty table succeeds too.
  auto tag = db.Exec(ctx, "delete from recommendation_snapshots", {});
  if (!tag) return std::unexpected(tag.error());
  return base::Ok();
}

}  // namespace kavrin::store
