// The trash: media a person deleted, moved aside by a worker and kept restorable until its purge
// time, and the retired file rows that no trash entry shelters (missing files).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/store/base.h"

namespace kavrin::store {

// One row of media_trash. An entry is active while neither restored_at nor purged_at is set; a
// restored entry may still be purged; purged is final.
struct TrashEntry {
  std::string id;  // made by the caller
  std::string file_id;
  std::optional<std::string> library_id;
  std::string path;        // where the file was
  std::string trash_path;  // where the worker put it
  std::vector<std::string> sidecars;
  std::string title;
  std::string kind;
  int64_t size_bytes = 0;
  std::optional<std::string> deleted_by;  // the deleting profile
  base::Time deleted_at{};                // set by the database when the entry is recorded
  base::Time purge_after{};
  std::optional<base::Time> restored_at;
  std::optional<base::Time> purged_at;
};
void to_json(nlohmann::json& j, const TrashEntry& e);

class TrashOps : public virtual StoreBase {
 public:
  // Records the entry, retires its file and drops the file's pending work, in one transaction.
  // With a season id, the season's own jobs go too once no live episode file of it is left.
  // A failed insert of the entry is reported as "record trash: <cause>"; nothing of it stays.
  base::Status TrashFile(const base::Context& ctx, const std::optional<std::string>& season_id,
                         const TrashEntry& entry);
  // Marks an active entry restored and makes its file live again; ErrNotFound when there is no
  // active entry with that id.
  base::Status RestoreTrash(const base::Context& ctx, std::string_view id);
  // Marks an entry that is not yet purged as purged and deletes its file row while that row is
  // still retired; ErrNotFound when there is no such entry.
  base::Status PurgeTrash(const base::Context& ctx, std::string_view id);
  // Deletes every retired file row without an active trash entry; the ids of the deleted rows,
  // in no particular order.
  base::Result<std::vector<std::string>> DeleteMissingFiles(const base::Context& ctx);
};

}  // namespace kavrin::store
