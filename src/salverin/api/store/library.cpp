#include "salverin/api/store/library.h"

#include <nlohmann/json.hpp>

namespace salverin::api::store {

void to_json(nlohmann::ordered_json& j, const Library& l) {
  j = nlohmann::ordered_json::object();
  j["id"] = l.id;
  j["name"] = l.name;
  j["path"] = l.path;
  j["excludes"] = l.excludes;
  j["auto_scan_enabled"] = l.auto_scan_enabled;
  j["scan_interval_s"] = l.scan_interval_s;
  if (l.last_scanned_at) j["last_scanned_at"] = base::FormatRFC3339(*l.last_scanned_at);
  j["client_workflows_opt_out"] = l.client_workflows_opt_out;
  j["output_root"] = l.output_root;
  j["default_output_root"] = l.default_output_root;
  j["created_at"] = base::FormatRFC3339(l.created_at);
  j["updated_at"] = base::FormatRFC3339(l.updated_at);
  j["effective_output_root"] = l.EffectiveOutputRoot();
}

}  // namespace salverin::api::store
