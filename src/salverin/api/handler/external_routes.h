// The external-task routes: a registered client submits its own steps, looks them up, cancels
// them and approves or rejects the ones that wait for approval.
#pragma once

#include <memory>

#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct ExternalDeps {
  std::shared_ptr<ExternalTasks> tasks;  // none: the routes are not served
};

std::unique_ptr<Module> ExternalRoutes(ExternalDeps deps);

}  // namespace salverin::api::handler
