// The worker routes: the worker heartbeat, worker administration and the fleet stream.
#pragma once

#include <chrono>
#include <memory>

#include "base/time.h"
#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct WorkerDeps {
  // The worker registry; none: neither the heartbeat nor the administration routes are served.
  std::shared_ptr<workers::WorkerService> workers;
  // The client registry's fleet views fill the heartbeat answer; may be absent.
  std::shared_ptr<clients::ClientService> clients;
  // The worker records the pause and error routes change; none: those are not served.
  std::shared_ptr<store::WorkerStore> worker_store;
  // The dashboard's live feed; none: the fleet stream is not served.
  std::shared_ptr<fleet::FleetFeed> fleet;
  // How often the fleet stream writes its keep-alive comment.
  base::Duration keepalive = std::chrono::seconds(15);
};

std::unique_ptr<Module> WorkerRoutes(WorkerDeps deps);

}  // namespace salverin::api::handler
