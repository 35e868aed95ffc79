// How many files of each library went missing: retired rows that no active trash entry holds.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// Library id to its count of missing files; libraries without any are left out.
base::Result<std::map<std::string, int64_t>> MissingCounts(const base::Context& ctx, DB& db);

}  // namespace kavrin::store
