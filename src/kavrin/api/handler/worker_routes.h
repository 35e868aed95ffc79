// The media workers' routes: the list of connected workers and the tunnel a worker connects by.
#pragma once

#include <memory>

#include "kavrin/api/handler/hub.h"
#include "kavrin/data/wire/worker.h"

namespace kavrin::handler {

using WorkerHub = wire::WorkerHub;

struct WorkerDeps {
  std::shared_ptr<WorkerHub> hub;  // the registry of connected workers; required
};

ModuleFactory WorkerRoutes(WorkerDeps deps);

}  // namespace kavrin::handler
