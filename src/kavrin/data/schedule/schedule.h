// Whether background work may run now for a library: the chosen window (the library's override
// or the server-wide one), the master switches of the settings document and the library's scan
// interval. Everything here is pure: it reads what it is given and changes nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/libraries.h"

namespace kavrin::schedule {

// A decision for one job kind and library, also sent to the web application.
struct Decision {
  bool allowed = false;
  std::string source;  // "library" or "global"
  std::string mode;
  std::string start;
  std::string end;
  std::string reason;
  bool operator==(const Decision&) const = default;
};

void to_json(nlohmann::json& j, const Decision& d);

// Whether a job kind may run for a library at time t.
Decision Decide(std::string_view job, base::Time t, const settings::Settings& s,
                const store::Library& lib);
// Whether a job kind is off for a library whatever the time.
bool Excluded(std::string_view job, const settings::Settings& s, const store::Library& lib);
// Whether the library's folder should be scanned at time t.
bool ScanDue(base::Time t, const settings::Settings& s, const store::Library& lib);
// Checks a library's schedule options; the first failure is returned.
base::Status Validate(const store::LibraryOptions& opts);

}  // namespace kavrin::schedule
