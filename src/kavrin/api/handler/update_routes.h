// The update endpoints of the administrators: the update status, checking now, the preferences
// and installing now, over the server's update checker.
#pragma once

#include <memory>
#include <string>

#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/status_routes.h"

namespace kavrin::handler {

struct UpdateDeps {
  // Absent: the status is the fixed disabled one, and the preferences and install routes answer
  // 404.
  std::shared_ptr<UpdateChecker> updates;
  std::string version;  // the running version, for the disabled status
};

ModuleFactory UpdateRoutes(UpdateDeps deps);

}  // namespace kavrin::handler
