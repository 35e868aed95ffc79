#include "kavrin/data/store/trash_records.h"

namespace kavrin::store {

base::Status RecordTrash(const base::Context& ctx, DB& db,
                         const std::optional<std::string>& season_id, const TrashEntry& entry) {
  auto tx = db.Begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  Trash repo(tx->get());
  if (auto st = repo.TrashFile(ctx, season_id, entry); !st) return st;
  if (auto r = (*tx)->Exec(ctx, "update media_trash set deleted_at = $2 where id = $1",
                           {entry.id, entry.deleted_at});
      !r) {
    return std::unexpected(r.error());
  }
  return (*tx)->Commit(ctx);
}

base::Result<std::vector<std::string>> DeleteMissingFilesBefore(const base::Context& ctx, DB& db,
                                                                base::Time moment) {
  auto rows = db.Query(ctx,
                       "delete from media_files where retired_at is not null and retired_at <= $1 "
                       "and not exists (select 1 from media_trash t where t.file_id = "
                       "media_files.id and t.restored_at is null and t.purged_at is null) "
                       "returning id::text",
                       {moment});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> ids;
  while ((*rows)->Next()) {
    std::string id;
    if (auto st = (*rows)->Scan({&id}); !st) {
      (*rows)->Close();
      return std::unexpected(st.error());
    }
    ids.push_back(std::move(id));
  }
  if (auto err = (*rows)->Err()) return std::unexpected(*err);
  return ids;
}

}  // namespace kavrin::store
