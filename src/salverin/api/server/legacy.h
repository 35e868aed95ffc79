// The one-time conversion of the per-worker media paths of older versions (a worker's own media
// root and its per-library paths) into worker path mappings, run while the schema is moved past
// the version that introduced the mappings.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "database/db/db.h"

namespace salverin::api::server {

// The schema version that introduced worker path mappings.
inline constexpr int64_t kPathMappingsVersion = 54;

// One worker's paths as older versions kept them.
struct LegacyWorkerPaths {
  std::string worker_id;
  std::string media_root;  // the worker's own media root; may be empty
  // A library's path on the coordinator to the worker's path for it.
  std::map<std::string, std::string> libraries;
};

// A coordinator-side folder and the worker's path for it.
struct PathMapping {
  std::string from;
  std::string to;
  bool operator==(const PathMapping&) const = default;
};

// The mappings that give one worker the paths it had: its media root first (when it differs
// from the coordinator's), then each library whose path the root mapping does not already give.
std::vector<PathMapping> LegacyMappings(const LegacyWorkerPaths& w, const std::string& media_root);

// Reads the old tables and stores every worker's mappings in one transaction (an existing
// mapping of a worker and folder is kept). A database without the old tables has nothing to
// convert.
base::Status ConvertLegacyWorkerPaths(const base::Context& ctx, kavrin::db::Pool& pool, bool sqlite,
                                      const std::string& media_root);

}  // namespace salverin::api::server
