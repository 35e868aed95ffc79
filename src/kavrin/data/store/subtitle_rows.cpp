/*
 * Writes and deletes the per-file artifact rows through the DB handle it is given, so a caller can
 * make these statements part of its own transaction.
 */
#include "kavrin/data/store/subtitle_rows.h"

#include "base/uuid.h"

namespace kavrin::store {

base::Status RecordFileArtifact(const base::Context& ctx, DB& db, std::string_view file_id,
                                std::string_view kind, const ArtifactRecord& rec) {
  auto id = base::ParseUUID(file_id);
  if (!id) return base::Ok();
  // Tested before the insert, so a stored row always has a positive size when written here.
  if (rec.bytes <= 0) {
    auto r = db.Exec(ctx, "delete from file_artifacts where file_id = $1::uuid and kind = $2",
                     {*id, kind});
    if (!r) return base::Wrap(r.error(), "delete file artifact");
    return base::Ok();
  }
  // The order must match $1 to $6 below; meta follows as $7, and a missing one is bound as null,
  // which also clears the meta of an earlier row.
  db::Args args = {*id, kind, rec.bytes, rec.remote_path, rec.content_version, rec.op_version};
  if (rec.meta) {
    args.push_back(*rec.meta);
  } else {
    args.push_back(nullptr);
  }
  // Selecting the id from media_files makes an unknown file insert no row and still return Ok. The
  // upsert relies on (file_id, kind) being unique.
  auto r = db.Exec(ctx,
                   "insert into file_artifacts (file_id, kind, bytes, updated_at, remote_path, "
                   "content_version, op_version, meta) select id, $2, $3, now(), $4, $5, $6, "
                   "$7::jsonb from media_files where id = $1::uuid on conflict (file_id, kind) do "
                   "update set bytes = excluded.bytes, updated_at = excluded.updated_at, "
                   "remote_path = excluded.remote_path, content_version = "
                   "excluded.content_version, op_version = excluded.op_version, meta = "
                   "excluded.meta",
                   args);
  if (!r) return base::Wrap(r.error(), "record file artifact");
  return base::Ok();
}

base::Status DeleteFileArtifacts(const base::Context& ctx, DB& db, std::string_view file_id) {
  auto id = base::ParseUUID(file_id);
  if (!id) return base::Ok();
  auto r = db.Exec(ctx, "delete from file_artifacts where file_id = $1::uuid", {*id});
  if (!r) return base::Wrap(r.error(), "delete file artifacts");
  return base::Ok();
}

}  // namespace kavrin::store
