// The worker's session engine behind the interface the links use.
#pragma once

#include <memory>

#include "base/error.h"
#include "media/credential/credential.h"
#include "media/engine/engine.h"
#include "salverin/worker/sessions/sessions.h"

namespace salverin::worker::sessions {

// The engine made from cfg (errors: "session directory: ..."). Its handlers keep it alive, so
// a link that outlives the links' owner still answers from a live engine; Janitor closes it.
base::Result<std::shared_ptr<Engine>> NewEngine(salverin::media::engine::Config cfg);

// The grant check of a worker whose certificate the holder keeps: built from the authority of
// the certificate held when a grant comes, again after each change, so that a renewal under a
// new authority is followed. While the holder is empty every grant is refused; with no holder at
// all there is no check, and the engine then accepts no grant.
salverin::media::engine::GrantCheck HolderGrantCheck(
    std::shared_ptr<const salverin::media::credential::Holder> holder,
    salverin::media::engine::Logger log);

// The same over a manager already made.
std::shared_ptr<Engine> Adapt(std::unique_ptr<salverin::media::engine::Manager> m);

}  // namespace salverin::worker::sessions
