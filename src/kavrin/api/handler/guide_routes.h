// The programme guide of live TV and its set-up: a window of the guide for some channels, the
// categories of a window, the other airings of one programme, the lineups of a location (by
// postal code or by position), a guide synchronisation on demand and its state.
#pragma once

#include <functional>
#include <memory>

#include "base/time.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/api/handler/item_routes.h"
#include "kavrin/data/store/base.h"

namespace kavrin::listings {
class Client;
}
namespace kavrin::settings {
class Service;
}

namespace kavrin::handler {

struct GuideDeps {
  // Required; they outlive the hub.
  store::DB* db = nullptr;
  settings::Service* settings = nullptr;
  // The TV-listings and geocoding client behind the lineup searches; outlives the hub.
  listings::Client* listings = nullptr;
  // Queues the guide job; absent: a sync request fails.
  std::shared_ptr<JobRequests> jobs;
  // Wakes the job planner among others; may be absent.
  std::function<void()> kick;
  base::NowFunc now = base::Now;
};

ModuleFactory GuideRoutes(GuideDeps deps);

}  // namespace kavrin::handler
