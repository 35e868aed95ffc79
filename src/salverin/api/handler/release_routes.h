// The worker release routes: the coordinator's registry of farm-worker releases and the moves of
// workers to a release.
#pragma once

#include <memory>

#include "salverin/api/handler/module.h"
#include "salverin/api/releases/releases.h"
#include "salverin/api/workers/workers.h"

namespace salverin::api::handler {

struct ReleaseDeps {
  // The release sync; none: the release routes are not served.
  std::shared_ptr<releases::ReleaseService> releases;
  // The worker registry; none: the update routes are not served.
  std::shared_ptr<workers::WorkerService> workers;
};

std::unique_ptr<Module> ReleaseRoutes(ReleaseDeps deps);

}  // namespace salverin::api::handler
