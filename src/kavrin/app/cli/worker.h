// `kavrin worker`: one media worker process, configured from the environment, serving its routes
// over the tunnel it keeps open to the server.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/env.h"

namespace kavrin::cli {

// Runs the worker until SIGINT or SIGTERM; returns the exit status.
int Worker(std::string_view version);

// The same until ctx ends, with the given environment, logging where the log is set up.
int RunWorker(const base::Context& ctx, const base::Env& env, std::string_view version);

}  // namespace kavrin::cli
