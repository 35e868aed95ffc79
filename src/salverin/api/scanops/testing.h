// Test support: the repositories of the scanops services out of a test's whole store.
#pragma once

#include "salverin/api/scanops/scanops.h"
#include "salverin/api/store/store.h"

namespace salverin::api::scanops {

inline Repos TestRepos(const store::Store& s) {
  return Repos{.libraries = s.libraries, .scans = s.scans};
}

}  // namespace salverin::api::scanops
