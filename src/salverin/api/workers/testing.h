// Test support: the repositories of the workers services out of a test's whole store.
#pragma once

#include "salverin/api/store/store.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::workers {

inline Repos TestRepos(const store::Store& s) {
  return Repos{.workers = s.workers,
               .libraries = s.libraries,
               .releases = s.releases,
               .step_limits = s.step_limits};
}

inline ShareRepos TestShareRepos(const store::Store& s) {
  return ShareRepos{.libraries = s.libraries, .step_limits = s.step_limits};
}

}  // namespace salverin::api::workers
