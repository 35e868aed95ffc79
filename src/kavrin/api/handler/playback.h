// What the media API needs of the playback service (see kavrin/data/contract/playback.h).
#pragma once

#include "kavrin/data/contract/playback.h"

namespace kavrin::handler {

using contract::ErrNotProbed;
using PlayViewer = contract::PlayViewer;
using Playback = contract::Playback;

}  // namespace kavrin::handler
