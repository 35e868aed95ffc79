// Test support: the task service's repositories out of a test's whole store.
#pragma once

#include "salverin/api/store/store.h"
#include "salverin/api/tasks/tasks.h"

namespace salverin::api::tasks {

inline Repos TestRepos(const store::Store& s) {
  return {.tasks = s.tasks,
          .clients = s.clients,
          .workers = s.workers,
          .runs = s.runs,
          .libraries = s.libraries,
          .logs = s.logs,
          .files = s.files,
          .client_libraries = s.client_libraries,
          .file_outputs = s.file_outputs};
}

}  // namespace salverin::api::tasks
