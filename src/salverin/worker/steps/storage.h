// The farm worker's storage steps: moving library files into and out of a library's trash
// folder and emptying it ("trash_file", "restore_file", "purge_trash"), and sweeping an output
// store ("outputs.sweep"): the store is listed to the coordinator batch by batch and only the
// paths it names from the batch just sent are removed.
//
// Every path is reached through descriptors beneath its root: no symbolic link below the root is
// followed and nothing outside it is touched.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "salverin/worker/client/client.h"

namespace salverin::worker::steps {

inline constexpr char kTrashFolder[] = ".salverin-trash";

// Whether an element of the cleaned path is exactly the trash folder's name.
bool InTrash(std::string_view path);

// One path a trash step checks, and whether it must lie in the trash.
struct TrashPath {
  std::string path;
  bool in_trash = false;
};
// "<label>: empty path", "<label>: path unsafe: ...", "<label>: "p" is [not] inside a
// .salverin-trash folder".
base::Status CheckTrashPaths(std::string_view label, const std::vector<std::string>& roots,
                             const std::vector<TrashPath>& paths);

// The steps; each returns its result object ("moved" or "purged").
base::Result<nlohmann::json> TrashFile(const std::vector<std::string>& roots,
                                       const client::Job& job);
base::Result<nlohmann::json> RestoreFile(const std::vector<std::string>& roots,
                                         const client::Job& job);
base::Result<nlohmann::json> PurgeTrash(const std::vector<std::string>& roots,
                                        const client::Job& job);

// Where a sweep sends its progress and its listing.
class SweepReporter {
 public:
  virtual ~SweepReporter() = default;
  virtual base::Status ReportProgress(const base::Context& ctx, const std::string& id,
                                      const nlohmann::json& progress) = 0;
  // The store-relative paths to remove for this batch of entries.
  virtual base::Result<std::vector<std::string>> ReportSweepEntries(
      const base::Context& ctx, const std::string& id, const nlohmann::json& entries) = 0;
};

// Identities per listed batch.
inline constexpr size_t kSweepBatch = 500;

// The step: {"listed", "deleted", "freed_bytes", "errors"}.
base::Result<nlohmann::json> SweepStep(const base::Context& ctx, SweepReporter& reporter,
                                       const std::vector<std::string>& output_roots,
                                       const client::Job& job);

}  // namespace salverin::worker::steps
