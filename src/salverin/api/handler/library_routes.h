// The library routes: the libraries, their files, browsing, statistics and output sweeps, the
// storage report and the history of a file.
#pragma once

#include <memory>

#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct LibraryDeps {
  // None: the library routes and the storage report are not served.
  std::shared_ptr<libraries::LibraryService> libraries;
  // The storage report; none: the report is not available.
  std::shared_ptr<storage::StorageService> storage;
  // The manual sweep of a library's outputs.
  std::shared_ptr<storage::SweepService> sweeps;
  // File lists and file histories.
  std::shared_ptr<runs::LibraryFileService> library_files;
};

std::unique_ptr<Module> LibraryRoutes(LibraryDeps deps);

}  // namespace salverin::api::handler
