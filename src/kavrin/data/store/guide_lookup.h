// The guide programmes recording matching looks up: the programme of a title that started near a
// moment, and the latest programme of a title. Titles are compared on their key (see
// tv_programs.h); the queries are the programme guide's own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/tv_programs.h"

namespace kavrin::store {

class GuideLookup {
 public:
  explicit GuideLookup(DB* db) : programs_(db) {}
  DB& Db() const { return programs_.Db(); }

  // The programme whose title key is key and whose start lies within `within` of moment (both
  // ends included), the nearest start first; none when there is no such row.
  base::Result<std::optional<TVProgram>> ProgramNear(const base::Context& ctx, std::string_view key,
                                                     base::Time moment, base::Duration within) {
    return programs_.ProgramAiring(ctx, key, moment, within);
  }
  // The latest programme whose title key is key, programmes with a series id first.
  base::Result<std::optional<TVProgram>> LatestProgram(const base::Context& ctx,
                                                       std::string_view key) {
    return programs_.LatestProgramTitled(ctx, key);
  }

 private:
  TVPrograms programs_;
};

}  // namespace kavrin::store
