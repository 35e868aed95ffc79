// Test support: the repositories of the limits services out of a test's whole store.
#pragma once

#include "salverin/api/limits/limits.h"
#include "salverin/api/store/store.h"

namespace salverin::api::limits {

inline Repos TestRepos(const store::Store& s) {
  return Repos{.libraries = s.libraries, .step_limits = s.step_limits};
}

}  // namespace salverin::api::limits
