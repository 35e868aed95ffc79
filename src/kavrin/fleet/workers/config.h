// The transcoder settings pushed to a media worker, under the name the server's packages use.
#pragma once

#include "kavrin/data/wire/config.h"

namespace kavrin::workers {

using Config = wire::Config;

}  // namespace kavrin::workers
