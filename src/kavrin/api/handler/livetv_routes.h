// Live TV for players and administrators: the channel lineup, the tuner set-up (configured and
// detected tuners, probing an address, channel scans, signal surveys), the per-channel flags, the
// profile's last channel, and each channel's live stream relayed from a media worker.
#pragma once

#include <memory>

#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/profile_state.h"
#include "kavrin/data/store/tv_channels.h"

namespace kavrin::livetv {
class Service;
}
namespace kavrin::settings {
class Service;
}

namespace kavrin::handler {

struct LiveTVDeps {
  // The live TV service; the routes exist only when given. Must outlive the hub.
  std::shared_ptr<livetv::Service> tv;
  // The catalogue's channel flags and the profiles' last channel; their database must outlive
  // the hub.
  store::TVChannels channels{nullptr};
  store::ProfileState profiles{nullptr};
  settings::Service* settings = nullptr;
};

ModuleFactory LiveTVRoutes(LiveTVDeps deps);

}  // namespace kavrin::handler
