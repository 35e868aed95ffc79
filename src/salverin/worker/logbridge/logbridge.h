// Hands the worker's logger to the media packages and the job runner, which log through the
// media toolkit's logger function.
#pragma once

#include "media/ffexec/ffexec.h"
#include "salverin/worker/logger/logger.h"

namespace salverin::worker::logbridge {

// A media-toolkit logger whose records go into l's core (same level, output, layout and
// sampling); records of level error carry a stack trace there. Without a logger: the process's
// default media-toolkit logger.
media::ffexec::Logger Bridge(const logger::Logger* l);

}  // namespace salverin::worker::logbridge
