// How many files of each library went missing (retired rows that no active trash entry holds)
// and how many wait for identification.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// The SQL condition that the file row named table is missing: retired, held by no active trash
// entry, and not live again under another name (a live row of its library with the same size and
// modification time).
std::string MissingCondition(std::string_view table);

// Library id to its count of missing files; libraries without any are left out.
base::Result<std::map<std::string, int64_t>> MissingCounts(const base::Context& ctx, DB& db);

// The live files of a library that wait for identification, and the note of the latest of them
// that has one (why the last attempt left it waiting; empty when none has).
struct PendingMatches {
  int64_t count = 0;
  std::string note;
};
// Library id to its waiting files; libraries without any are left out.
base::Result<std::map<std::string, PendingMatches>> PendingMatchCounts(const base::Context& ctx,
                                                                       DB& db);

}  // namespace kavrin::store
