/*
 * Reads and upserts rows of metadata_cache, one per key, and leaves the age check on fetched_at to
 * Cached.
 */
#include "kavrin/data/store/cache.h"

#include "database/db/db.h"

namespace kavrin::store {

base::Result<std::optional<CacheEntry>> ReadCacheEntry(const base::Context& ctx, DB& db,
                                                       std::string_view key) {
  CacheEntry e;
  auto st =
      db.QueryRow(ctx, "select body::text, fetched_at from metadata_cache where key = $1", {key})
          ->Scan({&e.body, &e.fetched_at});
  if (!st) {
    // A missing row is an ordinary miss, not a failure: an error here would make Cached return
    // before it ever calls fetch.
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<CacheEntry>();
    return std::unexpected(st.error());
  }
  return std::optional<CacheEntry>(std::move(e));
}

base::Status WriteCacheEntry(const base::Context& ctx, DB& db, std::string_view key,
                             std::string_view body) {
  // On a key conflict, excluded is the row this insert proposed, so a rewrite replaces the body
  // and restarts its age.
  auto r = db.Exec(ctx,
                   "insert into metadata_cache (key, body, fetched_at) values ($1, $2, now()) on "
                   "conflict (key) do update set body = excluded.body, fetched_at = "
                   "excluded.fetched_at",
                   {key, db::Json{std::string(body)}});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace kavrin::store
