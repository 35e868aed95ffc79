// The live steps the farm runs for this server, relayed to the web application's job pages as
// server-sent events.
#pragma once

#include <chrono>
#include <memory>

#include "base/time.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/services/jobs/farm_view.h"

namespace kavrin::handler {

struct FarmJobDeps {
  // The job service's view of the farm's steps; absent when the server has no farm.
  std::shared_ptr<jobs::View> view;
  // How long the stream may stay quiet before a keep-alive comment goes out.
  base::Duration keepalive = std::chrono::seconds(15);
};

ModuleFactory FarmJobRoutes(FarmJobDeps deps);

}  // namespace kavrin::handler
