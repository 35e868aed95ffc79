// What recording matching asks of the TV-listings service: a series record by its guide id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kavrin::match {

// A series as the listings service describes it.
struct GuideSeries {
  std::string title;
  std::string description;
  std::string image;     // full image address
  std::string backdrop;  // full image address
  std::vector<std::string> genres;
};

class GuideSource {
 public:
  virtual ~GuideSource() = default;
  virtual base::Result<GuideSeries> Series(const base::Context& ctx,
                                           std::string_view series_id) = 0;
};

}  // namespace kavrin::match
