// Files the coordinator moved, or is moving, into a library's trash folder: one row per file.
// Every state change after the insert is a compare-and-set (Transition), so two callers cannot
// both move one item on. All times are integer milliseconds since the Unix epoch.
//
// States: an item is inserted "trashing"; "trashing" -> "trashed" or "failed"; "trashed" ->
// "restoring" or "purging"; "restoring" -> "restored" or back to "trashed"; "purging" ->
// "purged" or back to "trashed". "restored", "purged" and "failed" are final.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/db/db.h"

namespace salverin::api::store {

inline constexpr char kTrashTrashing[] = "trashing";
inline constexpr char kTrashTrashed[] = "trashed";
inline constexpr char kTrashFailed[] = "failed";
inline constexpr char kTrashRestoring[] = "restoring";
inline constexpr char kTrashRestored[] = "restored";
inline constexpr char kTrashPurging[] = "purging";
inline constexpr char kTrashPurged[] = "purged";

struct TrashItem {
  std::string id;
  std::string library_id;
  std::string file_id;  // empty when no library file row was moved
  std::string rel_path;
  std::string trash_rel_path;
  int64_t size = 0;
  std::string reason;
  std::string state;
  std::string error;
  int64_t created_ms = 0;
  int64_t trashed_ms = 0;
  int64_t purge_after_ms = 0;  // 0: never purged
  int64_t updated_ms = 0;
  bool operator==(const TrashItem&) const = default;
};
// Keys in the record's order; file_id, reason, error, trashed_ms and purge_after_ms are left out
// when empty or 0.
void to_json(nlohmann::ordered_json& j, const TrashItem& t);

class TrashStore {
 public:
  virtual ~TrashStore() = default;
  virtual base::Status Insert(const base::Context& ctx, const TrashItem& t) = 0;
  virtual base::Result<std::optional<TrashItem>> Get(const base::Context& ctx,
                                                     std::string_view id) = 0;
  // The library's items, newest first, then by id; at most limit.
  virtual base::Result<std::vector<TrashItem>> ListByLibrary(const base::Context& ctx,
                                                             std::string_view library_id,
                                                             int64_t limit) = 0;
  // Trashed items whose purge time is set and at most now_ms, earliest due first, then by id;
  // at most limit.
  virtual base::Result<std::vector<TrashItem>> ListPurgeDue(const base::Context& ctx,
                                                            int64_t now_ms, int64_t limit) = 0;
  // Sets state, error, trashed_ms, purge_after_ms and updated_ms from the item where the row
  // has the id and is in one of from_states (at least one); whether a row changed.
  virtual base::Result<bool> Transition(const base::Context& ctx, std::string_view id,
                                        const std::vector<std::string>& from_states,
                                        const TrashItem& t) = 0;
};

std::shared_ptr<TrashStore> NewTrashStore(std::shared_ptr<kavrin::db::Pool> pool);

}  // namespace salverin::api::store
