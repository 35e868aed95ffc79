// The guide programmes recording matching looks up: the programme of a title that started near a
// moment, and the latest programme of a title. Titles are compared on their key: lower case with
// every run of characters other than a to z and 0 to 9 removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"

namespace kavrin::store {

// One row of the programme guide.
struct TVProgram {
  std::string channel;
  base::Time start{};
  base::Time end{};
  std::string title;
  std::optional<std::string> episode_title;
  std::optional<std::string> description;
  std::optional<std::string> series_id;
  std::optional<std::string> image;
};

class GuideLookup {
 public:
  explicit GuideLookup(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }

  // The programme whose title key is key and whose start lies within `within` of moment (both
  // ends included), the nearest start first; none when there is no such row.
  base::Result<std::optional<TVProgram>> ProgramNear(const base::Context& ctx, std::string_view key,
                                                     base::Time moment, base::Duration within);
  // The latest programme whose title key is key, programmes with a series id first.
  base::Result<std::optional<TVProgram>> LatestProgram(const base::Context& ctx,
                                                       std::string_view key);

 private:
  DB* db_ = nullptr;
};

}  // namespace kavrin::store
