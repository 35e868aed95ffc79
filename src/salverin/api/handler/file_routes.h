// The single-file routes: one file's record, deleting files, the duplicate report and its trash,
// browsing the media root, and the sweeping worker's listing of an output store.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/time.h"
#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct FileDeps {
  std::string media_root;
  // The file read and deletion routes; none: not served.
  std::shared_ptr<libraries::FileService> files;
  // The duplicate report; none: not served.
  std::shared_ptr<store::FileStore> file_rows;
  // The trash routes; none: not served.
  std::shared_ptr<storage::TrashService> trash;
  // The sweeping worker's listing; none: not served.
  std::shared_ptr<storage::SweepService> sweeps;
  // The clock of the trash.
  std::function<base::Time()> clock = base::Now;
};

std::unique_ptr<Module> FileRoutes(FileDeps deps);

}  // namespace salverin::api::handler
