// The one follower of the client event stream that the server's parts share.
#include "kavrin/fleet/farmclient/farmclient.h"

namespace kavrin::farmclient {

void EventFollower::Run(const base::Context& ctx) {
  if (!client_ || handlers_.empty()) return;
  client_->Follow(ctx, [this](const Event& ev) {
    for (const EventHandler& h : handlers_) h(ev);
  });
}

}  // namespace kavrin::farmclient
