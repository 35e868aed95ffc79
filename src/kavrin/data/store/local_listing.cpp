/*
 * Selects matched files whose film or series came from the local agent, one page at a time, and
 * stores a thumbnail path for a file that has none. Both functions pass ids through NormalID
 * before binding them.
 */
#include "kavrin/data/store/local_listing.h"

#include <fmt/format.h>

#include "kavrin/data/store/helpers.h"

namespace kavrin::store {

base::Result<std::vector<MediaFile>> FilesOfLocalTitles(const base::Context& ctx, DB& db,
                                                        std::string_view library_id,
                                                        std::string_view asked,
                                                        std::string_view after_id, int64_t limit) {
  // The note is compared by substr and length, so % or _ in the prefix has no special meaning. An
  // empty prefix equals the start of every note and therefore yields no files. Ids are compared
  // and sorted as text alike; otherwise paging by the last id could skip or repeat rows.
  static const std::string kSql = fmt::format(
      "select {} from media_files f where f.retired_at is null and f.library_id = $1 and "
      "f.match_status = 'matched' and f.kind <> 'extra' and substr(coalesce(f.match_note, ''), 1, "
      "length($2)) <> $2 and f.id::text > $3 and (exists (select 1 from movies m where m.id = "
      "f.movie_id and m.agent = 'local' and substr(m.source_key, 1, 6) = 'local:') or exists "
      "(select 1 from shows s where s.id = f.show_id and s.agent = 'local' and "
      "substr(s.source_key, 1, 6) = 'local:')) order by f.id::text limit $4",
      kPrefixedFileColumns);
  return QueryFiles(ctx, db, kSql,
                    {NormalID(library_id), std::string(asked), std::string(after_id), limit});
}

base::Status KeepFileThumb(const base::Context& ctx, DB& db, std::string_view file_id,
                           std::string_view path) {
  // The test sits in the update itself, so an existing thumbnail is never overwritten. Changing no
  // row still returns Ok.
  auto r = db.Exec(ctx,
                   "update media_files set thumb_path = $2 where id = $1 and (thumb_path is null "
                   "or thumb_path = '')",
                   {NormalID(file_id), std::string(path)});
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

}  // namespace kavrin::store
