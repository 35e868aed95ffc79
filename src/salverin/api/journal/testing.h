// Test support: the repositories of the journal services out of a test's whole store.
#pragma once

#include "salverin/api/journal/journal.h"
#include "salverin/api/store/store.h"

namespace salverin::api::journal {

inline Repos TestRepos(const store::Store& s) {
  return Repos{.clients = s.clients,
               .libraries = s.libraries,
               .files = s.files,
               .file_events = s.file_events,
               .client_libraries = s.client_libraries};
}

}  // namespace salverin::api::journal
