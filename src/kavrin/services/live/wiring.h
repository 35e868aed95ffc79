// The tracker as the playback service and the media API see it.
#pragma once

#include <memory>

#include "kavrin/data/contract/sessions.h"
#include "kavrin/services/live/tracker.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::live {

// The tracker must outlive both views.
std::unique_ptr<playback::Tracker> ForPlayback(Tracker* t);
std::shared_ptr<contract::SessionTracker> ForAPI(Tracker* t);

}  // namespace kavrin::live
