// A library of the coordinator as its records carry it: a folder of media (relative to the
// coordinator's media root, or absolute) with its scan settings and output roots.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace salverin::api::store
