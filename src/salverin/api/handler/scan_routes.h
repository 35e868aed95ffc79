// The scan routes: scans, their files, events and the walk step's entries, and scans as
// operations.
#pragma once

#include <memory>

#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct ScanDeps {
  std::shared_ptr<scans::ScanService> scans;         // none: the scan routes are not served
  std::shared_ptr<scanops::ScanOpService> scan_ops;  // none: the operation routes are not served
};

std::unique_ptr<Module> ScanRoutes(ScanDeps deps);

}  // namespace salverin::api::handler
