// The server's local media worker child, started once the HTTP port listens.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "kavrin/data/config/config.h"

namespace kavrin::cli {

// The server's own loopback address for a listener address ("[::]:34200" gives
// "http://127.0.0.1:34200").
std::string LoopbackURL(const std::string& listen_addr);

// Starts the supervision of the local children (the media worker when media_worker is set);
// returns the function that waits until they have stopped once ctx ended. A failure is logged
// ("local workers") and the server runs on without children.
std::function<void()> StartLocalWorkers(const base::Context& ctx, const config::API& cfg,
                                        const std::string& listen_addr, bool media_worker);

}  // namespace kavrin::cli
