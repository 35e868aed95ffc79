// Test support: the repositories of the clientworkflows services out of a test's whole store.
#pragma once

#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/store/store.h"

namespace salverin::api::clientworkflows {

// Fills each repository bundle field by field from the same-named members of one Store, so that a
// test sets up a single store and passes on the narrower set a call takes.
inline FiringRepos TestFiringRepos(const store::Store& s) {
  // Designated initializers must keep the order in which the struct declares its fields, or this
  // does not compile.
  return FiringRepos{.tasks = s.tasks,
                     .clients = s.clients,
                     .client_workflows = s.client_workflows,
                     .libraries = s.libraries,
                     .files = s.files,
                     .client_libraries = s.client_libraries,
                     .file_outputs = s.file_outputs,
                     .file_listings = s.file_listings};
}

inline ResultRepos TestResultRepos(const store::Store& s) {
  return ResultRepos{
      .client_workflows = s.client_workflows, .files = s.files, .file_events = s.file_events};
}

inline WithdrawRepos TestWithdrawRepos(const store::Store& s) {
  return WithdrawRepos{.tasks = s.tasks, .client_workflows = s.client_workflows};
}

}  // namespace salverin::api::clientworkflows
