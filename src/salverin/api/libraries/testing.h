// Test support: the repositories of the libraries services out of a test's whole store.
#pragma once

#include "salverin/api/libraries/libraries.h"
#include "salverin/api/store/store.h"

namespace salverin::api::libraries {

inline LibraryRepos TestLibraryRepos(const store::Store& s) {
  return LibraryRepos{.libraries = s.libraries,
                      .step_limits = s.step_limits,
                      .file_listings = s.file_listings,
                      .library_queues = s.library_queues};
}

inline FileRepos TestFileRepos(const store::Store& s) {
  return FileRepos{.libraries = s.libraries,
                   .files = s.files,
                   .file_health = s.file_health,
                   .file_outputs = s.file_outputs};
}

}  // namespace salverin::api::libraries
