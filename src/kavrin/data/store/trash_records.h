// Trash records with the caller's clock: an entry recorded with its own deletion time.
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

}  // namespace kavrin::store
