// Test support: the repositories of the health services out of a test's whole store.
#pragma once

#include "salverin/api/health/health.h"
#include "salverin/api/store/store.h"

namespace salverin::api::health {

inline Repos TestRepos(const store::Store& s) {
  return Repos{.workers = s.workers, .libraries = s.libraries, .file_health = s.file_health};
}

}  // namespace salverin::api::health
