// The demo-reset tool: returns a public demonstration server to a clean state by clearing what
// visitors did in member profiles and forgetting devices that joined without approval.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/profiles.h"

namespace kavrin::cli {

// The flags of `demo-reset`.
struct DemoResetFlags {
  base::Duration keep_devices = std::chrono::hours(168);
};
// Parses the flags; a malformed flag prints its message and the flag list on standard error.
base::Result<DemoResetFlags> ParseDemoResetFlags(const std::vector<std::string>& args);

// Clears every profile of users (in their order) whose role is not "admin", then removes the
// devices that joined without approval before now - keep; the sentence to print. The first
// failure stops it ("reset <name>: <cause>"); profiles cleared before it stay cleared.
base::Result<std::string> ResetDemo(const base::Context& ctx, store::Profiles& profiles,
                                    store::ProfileState& state,
                                    const std::vector<store::User>& users, base::Duration keep,
                                    base::Time now);

// The `demo-reset` command: opens the server's database and resets it; out collects what is
// printed.
base::Status DemoReset(std::string* out, const std::vector<std::string>& args);

}  // namespace kavrin::cli
