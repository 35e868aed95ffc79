// The subtitle search cache: one row of results per file, provider and language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

struct SubtitleSearch {
  std::string results;  // JSON text of the provider's results
  base::Time fetched_at{};
};

// The cached search, or none (also for a file id that is not a UUID).
base::Result<std::optional<SubtitleSearch>> GetSubtitleSearch(const base::Context& ctx, DB& db,
                                                              std::string_view file_id,
                                                              std::string_view provider,
                                                              std::string_view language);
// Inserts or replaces the row, stamped with the database's current time.
base::Status SaveSubtitleSearch(const base::Context& ctx, DB& db, std::string_view file_id,
                                std::string_view provider, std::string_view language,
                                std::string_view results);

}  // namespace kavrin::store
