// The farm relay of the administration pages: a fixed set of the farm coordinator's admin routes
// (transcode rules with their previews, runs, the steps it holds, and switching a worker on or
// off) reached through the media API under "/salverin/...", for administrator profiles only, each
// call signed with the server's own farm admin credential.
#pragma once

#include <memory>

#include "kavrin/api/handler/hub.h"

namespace kavrin::farmclient {
class Client;
}

namespace kavrin::handler {

struct FarmAdminDeps {
  // The farm client whose calls carry the server's admin credential; absent: no farm, and every
  // relay route answers that this server has no Salverin.
  std::shared_ptr<farmclient::Client> farm;
};

// The largest request body passed on.
inline constexpr int64_t kFarmRelayBodyLimit = 1 << 20;

ModuleFactory FarmAdminRoutes(FarmAdminDeps deps);

}  // namespace kavrin::handler
