/*
 * Reads and writes cached subtitle search results keyed by file, provider and language; the age of
 * an entry is left for the caller to judge from fetched_at.
 */
#include "kavrin/data/store/subtitle_searches.h"

#include "base/uuid.h"
#include "database/db/db.h"

namespace kavrin::store {

base::Result<std::optional<SubtitleSearch>> GetSubtitleSearch(const base::Context& ctx, DB& db,
                                                              std::string_view file_id,
                                                              std::string_view provider,
                                                              std::string_view language) {
  auto id = base::ParseUUID(file_id);
  if (!id) return std::optional<SubtitleSearch>();
  SubtitleSearch s;
  auto st = db.QueryRow(ctx,
                        "select results, fetched_at from subtitle_searches where file_id = $1 "
                        "and provider = $2 and language = $3",
                        {*id, provider, language})
                ->Scan({&s.results, &s.fetched_at});
  if (!st) {
    // A missing row is an ordinary cache miss and becomes an empty optional; other database errors
    // reach the caller, so a failure is not mistaken for a miss.
    if (base::Is(st.error(), db::ErrNoRows)) return std::optional<SubtitleSearch>();
    return std::unexpected(st.error());
  }
  return std::optional<SubtitleSearch>(std::move(s));
}

base::Status SaveSubtitleSearch(const base::Context& ctx, DB& db, std::string_view file_id,
                                std::string_view provider, std::string_view language,
                                std::string_view results) {
  auto id = base::ParseUUID(file_id);
  // Unlike the lookup, which treats a malformed id as a miss, saving reports it, since the results
  // would otherwise be lost unnoticed.
  if (!id) return base::Errorf("save subtitle search: bad file id {}", base::Quote(file_id));
  // Results and fetched_at are replaced together, so the time always belongs to the stored
  // results.
  auto r = db.Exec(ctx,
                   "insert into subtitle_searches (file_id, provider, language, results, "
                   "fetched_at) values ($1, $2, $3, $4, now()) on conflict (file_id, provider, "
                   "language) do update set results = excluded.results, fetched_at = "
                   "excluded.fetched_at",
                   {*id, provider, language, results});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace kavrin::store
