// The worker's session engine behind the interface the links use.
#pragma once

#include <memory>

#include "base/error.h"
#include "salverin/media/engine/engine.h"
#include "salverin/worker/sessions/sessions.h"

namespace salverin::worker::sessions {

// The engine made from cfg (errors: "session directory: ..."). Its handlers keep it alive, so
// a link that outlives the links' owner still answers from a live engine; Janitor closes it.
base::Result<std::shared_ptr<Engine>> NewEngine(media::engine::Config cfg);

// The same over a manager already made.
std::shared_ptr<Engine> Adapt(std::unique_ptr<media::engine::Manager> m);

}  // namespace salverin::worker::sessions
