// The players' session routes (heartbeats and the end of a play session) and the activity view
// of the sessions, once or as a stream of snapshots.
#pragma once

#include <memory>

#include "kavrin/api/handler/hub.h"
#include "kavrin/data/contract/sessions.h"

namespace kavrin::handler {

using SessionTracker = contract::SessionTracker;

struct SessionDeps {
  std::shared_ptr<SessionTracker> live;  // the now-playing tracker; required
};

ModuleFactory SessionRoutes(SessionDeps deps);

}  // namespace kavrin::handler
