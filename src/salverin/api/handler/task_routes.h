// The task routes: the worker task protocol (claims and the owned steps' leases, progress, logs
// and ends) and the administrators' task list, records, logs, approvals and streams.
#pragma once

#include <memory>

#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct TaskDeps {
  // The worker task protocol; none: its routes are not served.
  std::shared_ptr<workers::TaskProtocol> task_protocol;
  // The administration side; none: its routes are not served.
  std::shared_ptr<tasks::TaskService> task_admin;
};

std::unique_ptr<Module> TaskRoutes(TaskDeps deps);

}  // namespace salverin::api::handler
