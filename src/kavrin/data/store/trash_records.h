// Trash records with the caller's clock: an entry recorded with its own deletion time, and the
// removal of missing files that have been missing for a while.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/trash.h"

namespace kavrin::store {

// Trash::TrashFile in one transaction with the entry's deleted_at kept as given, so that its
// purge time lies exactly the retention after it.
base::Status RecordTrash(const base::Context& ctx, DB& db,
                         const std::optional<std::string>& season_id, const TrashEntry& entry);

// Deletes the retired file rows without an active trash entry that were retired at or before
// the moment; the ids of the deleted rows, in no particular order.
base::Result<std::vector<std::string>> DeleteMissingFilesBefore(const base::Context& ctx, DB& db,
                                                                base::Time moment);

}  // namespace kavrin::store
