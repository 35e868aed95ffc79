// The status the menu-bar application polls and the client configuration the web application
// reads at start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavrin/api/handler/hub.h"
#include "kavrin/data/contract/sessions.h"
#include "kavrin/data/wire/worker.h"

namespace kavrin::settings {
class Service;
}
namespace kavrin::metadata {
class Registry;
}

namespace kavrin::handler {

using SessionTracker = contract::SessionTracker;
using WorkerHub = wire::WorkerHub;

// The update checker, as far as the status asks it.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // Whether a release newer than the running one is known.
  virtual bool Available() = 0;
};

// Every member may be absent; the answers then show an empty or zero value.
struct StatusDeps {
  kavrin::settings::Service* settings = nullptr;  // the server's name; must outlive the hub
  std::shared_ptr<UpdateChecker> updates;
  std::shared_ptr<SessionTracker> live;            // how many watch now
  std::shared_ptr<WorkerHub> workers;              // how many media workers are connected
  std::function<std::vector<std::string>()> urls;  // the server's addresses
  metadata::Registry* agents = nullptr;  // the default metadata agent; must outlive the hub
  std::string version;
  std::string notice;  // the demo notice
  bool open_join = false;
};

ModuleFactory StatusRoutes(StatusDeps deps);

}  // namespace kavrin::handler
