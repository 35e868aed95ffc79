// Test support: the repositories of the scans services out of a test's whole store.
#pragma once

#include "salverin/api/scans/scans.h"
#include "salverin/api/store/store.h"

namespace salverin::api::scans {

inline Repos TestRepos(const store::Store& s) {
  return Repos{.tasks = s.tasks,
               .libraries = s.libraries,
               .scans = s.scans,
               .files = s.files,
               .file_outputs = s.file_outputs,
               .file_listings = s.file_listings,
               .scan_writes = s.scan_writes};
}

}  // namespace salverin::api::scans
