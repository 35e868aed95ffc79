// Test support: the repositories of the storage services out of a test's whole store.
#pragma once

#include "salverin/api/storage/storage.h"
#include "salverin/api/storage/sweep.h"
#include "salverin/api/storage/trash.h"
#include "salverin/api/store/store.h"

namespace salverin::api::storage {

// Copies the repository handles, so the service and the test work on the same store.
inline ReportRepos TestReportRepos(const store::Store& s) {
  return ReportRepos{.tasks = s.tasks,
                     .libraries = s.libraries,
                     .file_outputs = s.file_outputs,
                     .run_stats = s.run_stats};
}

// The trash items have their own repository, which TrashService takes as a separate argument.
inline TrashRepos TestTrashRepos(const store::Store& s) {
  return TrashRepos{.libraries = s.libraries, .files = s.files, .file_outputs = s.file_outputs};
}

// Designated initialisers must keep the order in which SweepRepos declares its members, or this
// does not compile.
inline SweepRepos TestSweepRepos(const store::Store& s) {
  return SweepRepos{.tasks = s.tasks,
                    .libraries = s.libraries,
                    .scans = s.scans,
                    .files = s.files,
                    .file_outputs = s.file_outputs};
}

}  // namespace salverin::api::storage
