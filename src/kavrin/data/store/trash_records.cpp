/*
 * Records the entry through a Trash bound to an open transaction, then overwrites the deletion
 * time the database set with the caller's, so that both writes become visible with the one commit.
 */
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

}  // namespace kavrin::store
