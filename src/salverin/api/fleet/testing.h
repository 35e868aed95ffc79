// Test support: the repositories of the fleet services out of a test's whole store.
#pragma once

#include "salverin/api/fleet/fleet.h"
#include "salverin/api/store/store.h"

namespace salverin::api::fleet {

inline Repos TestRepos(const store::Store& s) {
  return Repos{.clients = s.clients, .runs = s.runs};
}

}  // namespace salverin::api::fleet
