// The trash and missing files.
#include "kavrin/store/trash.h"

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "kavrin/db/db.h"
#include "kavrin/store/errors.h"
#include "kavrin/store/helpers.h"

namespace kavrin::store {
namespace {

// An id that is not a UUID names no row.
bool IsBadID(const base::Error& err) { return db::HasCode(err, "22P02"); }

// Runs a guarded update that returns the entry's file id; ErrNotFound when it changed no row.
base::Result<std::string> UpdateEntry(const base::Context& ctx, db::Tx& tx, std::string_view sql,
                                      std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  std::string file_id;
  // The state check sits in the where clause of the update, so testing and changing the entry are
  // one statement.
  auto st = tx.QueryRow(ctx, sql, {id})->Scan({&file_id});
  if (!st) {
    // An unknown id, an entry in the wrong state and a malformed id such as "nope" all end as
    // ErrNotFound, so callers cannot tell them apart. Other database errors pass through
    // unchanged.
    if (base::Is(st.error(), db::ErrNoRows) || IsBadID(st.error()))
      return std::unexpected(ErrNotFound.ToError());
    return std::unexpected(st.error());
  }
  return file_id;
}

}  // namespace

// nlohmann::json finds this by argument-dependent lookup, so assigning a TrashEntry to a json
// value calls it. Unset optionals leave their key out instead of writing null.
void to_json(nlohmann::json& j, const TrashEntry& e) {
  j = nlohmann::json::object();
  j["id"] = e.id;
  j["file_id"] = e.file_id;
  if (e.library_id) j["library_id"] = *e.library_id;
  j["path"] = e.path;
  j["trash_path"] = e.trash_path;
  j["sidecars"] = e.sidecars;
  j["title"] = e.title;
  j["kind"] = e.kind;
  j["size"] = e.size_bytes;
  if (e.deleted_by) j["deleted_by"] = *e.deleted_by;
  j["deleted_at"] = base::FormatRFC3339(e.deleted_at);
  j["purge_after"] = base::FormatRFC3339(e.purge_after);
  if (e.restored_at) j["restored_at"] = base::FormatRFC3339(*e.restored_at);
  if (e.purged_at) j["purged_at"] = base::FormatRFC3339(*e.purged_at);
}

// The steps share one transaction that is committed only at the end. Each failure returns before
// the commit, so a file is not retired without its entry.
base::Status TrashOps::TrashFile(const base::Context& ctx,
                                 const std::optional<std::string>& season_id,
                                 const TrashEntry& entry) {
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  db::Tx& q = **tx;
  // deleted_at is not in the column list: the database sets it and entry.deleted_at is ignored.
  // Leaving out restored_at and purged_at makes the new entry start active.
  auto rec = q.Exec(ctx,
                    "insert into media_trash (id, file_id, library_id, path, trash_path, "
                    "sidecars, title, kind, size_bytes, deleted_by, purge_after) values ($1, $2, "
                    "$3, $4, $5, $6, $7, $8, $9, $10, $11)",
                    {entry.id, entry.file_id, db::Value(entry.library_id), entry.path,
                     entry.trash_path, db::Value(entry.sidecars), entry.title, entry.kind,
                     entry.size_bytes, db::Value(entry.deleted_by), entry.purge_after});
  if (!rec) return std::unexpected(base::Wrap(rec.error(), "record trash"));
  // This has to come before the season check below, which counts files that are not retired;
  // otherwise the file being trashed would still count as live.
  if (auto r =
          q.Exec(ctx, "update media_files set retired_at = now() where id = $1", {entry.file_id});
      !r)
    return std::unexpected(r.error());
  if (auto r = q.Exec(ctx, "delete from jobs where target = $1", {entry.file_id}); !r)
    return std::unexpected(r.error());
  if (auto r = q.Exec(ctx, "delete from job_state where target = $1", {entry.file_id}); !r)
    return std::unexpected(r.error());
  // An empty season id is treated like an absent one.
  if (season_id && !season_id->empty()) {
    // Season jobs share the target column with file jobs, under "season:" plus the id. With
    // episode files a and b, trashing a keeps the season's jobs because b is live; trashing b then
    // removes them.
    auto r = q.Exec(ctx,
                    "delete from jobs where target = $1 and not exists (select 1 from "
                    "media_files f join episodes e on e.id = f.episode_id where e.season_id = $2 "
                    "and f.retired_at is null)",
                    {"season:" + *season_id, *season_id});
    if (!r) return std::unexpected(r.error());
  }
  return q.Commit(ctx);
}

base::Status TrashOps::RestoreTrash(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto file_id = UpdateEntry(ctx, **tx,
                             "update media_trash set restored_at = now() where id = $1 and "
                             "restored_at is null and purged_at is null returning file_id::text",
                             id);
  if (!file_id) return std::unexpected(file_id.error());
  // The file id comes from the updated entry, so the caller needs to know only the entry's id.
  if (auto r =
          (*tx)->Exec(ctx, "update media_files set retired_at = null where id = $1", {*file_id});
      !r)
    return std::unexpected(r.error());
  return (*tx)->Commit(ctx);
}

// The guard looks at purged_at alone, so a restored entry can be purged as well as an active one.
base::Status TrashOps::PurgeTrash(const base::Context& ctx, std::string_view raw_id) {
  const std::string id = NormalID(raw_id);
  auto tx = Db().Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  auto file_id = UpdateEntry(ctx, **tx,
                             "update media_trash set purged_at = now() where id = $1 and "
                             "purged_at is null returning file_id::text",
                             id);
  if (!file_id) return std::unexpected(file_id.error());
  // After a restore the file has retired_at null, so this matches no row, which is not an error:
  // the entry becomes purged and the live file stays.
  if (auto r = (*tx)->Exec(ctx, "delete from media_files where id = $1 and retired_at is not null",
                           {*file_id});
      !r)
    return std::unexpected(r.error());
  return (*tx)->Commit(ctx);
}

base::Result<std::vector<std::string>> TrashOps::DeleteMissingFiles(const base::Context& ctx) {
  auto rows = Db().Query(ctx,
                         "delete from media_files where retired_at is not null and not exists "
                         "(select 1 from media_trash t where t.file_id = media_files.id and "
                         "t.restored_at is null and t.purged_at is null) returning id::text");
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  while ((*rows)->Next()) {
    std::string id;
    // The cursor is closed before leaving early, as rows may remain unread.
    if (auto st = (*rows)->Scan({&id}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    ids.push_back(std::move(id));
  }
  // Next() also stops on a failure, so the error is checked before the ids are returned; a cut-off
  // list would otherwise look complete.
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return ids;
}

}  // namespace kavrin::store
