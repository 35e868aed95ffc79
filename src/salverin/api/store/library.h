// A library of the coordinator as its records carry it: a folder of media (relative to the
// coordinator's media root, or absolute) with its scan settings and output roots.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace salverin::api::store {

struct Library {
  std::string id;
  std::string name;
  std::string path;
  std::vector<std::string> excludes;
  bool auto_scan_enabled = false;
  int64_t scan_interval_s = 0;
  std::optional<base::Time> last_scanned_at;
  bool client_workflows_opt_out = false;
  std::string output_root;          // chosen by an operator; empty when none
  std::string default_output_root;  // resolved from the workers' mounts; empty when none
  base::Time created_at;
  base::Time updated_at;

  // The operator's output root, else the default one.
  const std::string& EffectiveOutputRoot() const {
    return output_root.empty() ? default_output_root : output_root;
  }
};
// The library's own keys in their order, then "effective_output_root" (always present).
void to_json(nlohmann::ordered_json& j, const Library& l);

class LibraryStore {
 public:
  virtual ~LibraryStore() = default;
  // Deletes the library with its files, their steps and its scans, and supersedes the generated
  // outputs of its files, in one transaction. Fails, deleting nothing, while runs refer to its
  // files or jobs to its scans. An unknown id succeeds.
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Result<std::optional<Library>> GetByID(const base::Context& ctx,
                                                       std::string_view id) = 0;
  // Stores a new library with the record's own times; no last scan, no output roots.
  virtual base::Status Insert(const base::Context& ctx, const Library& l) = 0;
  // Every library by name.
  virtual base::Result<std::vector<Library>> List(const base::Context& ctx) = 0;
  // The libraries, by name, whose automatic scan is due at `now`: on, with an interval above 0,
  // and never scanned or last scanned at least the interval before `now`.
  virtual base::Result<std::vector<Library>> ListDueForAutoScan(const base::Context& ctx,
                                                                base::Time now) = 0;
  // False when there is no such library.
  virtual base::Result<bool> SetClientWorkflowsOptOut(const base::Context& ctx, std::string_view id,
                                                      bool opt_out) = 0;
  // Sets the default output root only while none is set; whether it was set.
  virtual base::Result<bool> SetDefaultOutputRoot(const base::Context& ctx, std::string_view id,
                                                  std::string_view root) = 0;
  virtual base::Status SetLastScannedAt(const base::Context& ctx, std::string_view id,
                                        base::Time at) = 0;
  // The operator's output root (empty clears it); false when there is no such library.
  virtual base::Result<bool> SetOutputRoot(const base::Context& ctx, std::string_view id,
                                           std::string_view root) = 0;
  // Rewrites name, path, excludes and the automatic-scan settings.
  virtual base::Status Update(const base::Context& ctx, const Library& l) = 0;
};

}  // namespace salverin::api::store
