// Test support: the repositories of the placements services out of a test's whole store.
#pragma once

#include "salverin/api/placements/service.h"
#include "salverin/api/store/store.h"

namespace salverin::api::placements {

inline Repos TestRepos(const store::Store& s) {
  return Repos{.clients = s.clients,
               .workers = s.workers,
               .libraries = s.libraries,
               .client_libraries = s.client_libraries};
}

}  // namespace salverin::api::placements
