// The server's local media worker child, started once the HTTP port listens.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/tasks.h"
#include "kavrin/app/startup/config.h"

namespace kavrin::startup {

// The server's own loopback address for a listener address ("[::]:34200" gives
// "http://127.0.0.1:34200").
std::string LoopbackURL(const std::string& listen_addr);

// Starts the supervision of the local children (the media worker when media_worker is set, the
// farm worker, enabled with the server's admin credential, when the built-in coordinator runs);
// returns the supervising threads, which end once ctx ended and the children have stopped. A
// failure is logged ("local workers") and the server runs on without children.
std::unique_ptr<base::Tasks> StartLocalWorkers(const base::Context& ctx, const Config& cfg,
                                               const std::string& listen_addr, bool media_worker);

}  // namespace kavrin::startup
