// The streaming-session routes: a client opens, replaces and closes its sessions, and the
// administrators list the placements.
#pragma once

#include <memory>

#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct SessionDeps {
  std::shared_ptr<placements::SessionService> sessions;  // none: the routes are not served
};

std::unique_ptr<Module> SessionRoutes(SessionDeps deps);

}  // namespace salverin::api::handler
