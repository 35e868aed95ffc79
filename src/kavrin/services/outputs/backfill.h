// The artifact-size backfill: a one-time maintenance step that seeds the catalogue's artifact
// rows of files made before those rows were kept, from the sizes the artifact-producing services
// find on disk, and then records itself as done so that it never runs again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/artifacts.h"

namespace kavrin::outputs {

// The maintenance run's name.
inline constexpr std::string_view kArtifactSizesRun = "artifact-sizes";

// The sizes by artifact kind that one service finds on disk for a file; never fails, an unknown
// file gives none.
using SizeSource = std::function<std::map<std::string, int64_t>(std::string_view file_id)>;

// Seeds the rows of every file that has none, in pages of 500 by file id, and records the run.
// Returns the number of files some source reported sizes for; 0 when the run is already done.
// A store error or the end of ctx stops the run without recording it, with the count so far.
struct BackfillResult {
  int64_t files = 0;
  base::Status status;
};
BackfillResult Backfill(const base::Context& ctx, store::Artifacts& artifacts,
                        const std::vector<SizeSource>& sources);

}  // namespace kavrin::outputs
