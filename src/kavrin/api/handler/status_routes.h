// The status the menu-bar application polls and the client configuration the web application
// reads at start.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/contract/sessions.h"
#include "kavrin/data/updates/status.h"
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

// The update checker, as the status and the update endpoints ask it.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  // Whether a release newer than the running one is known.
  virtual bool Available() = 0;
  // The status from what the checker knows, without network access.
  virtual updates::Status Status() = 0;
  // Reads the release index now (a failed read is told in the status's error) and starts
  // staging the newest release; gives the status afterwards.
  virtual updates::Status Check(const base::Context& ctx) = 0;
  // Stores the preferences; refusals wrap updates::ErrInvalid.
  virtual base::Result<updates::Prefs> SetPrefs(std::string_view channel, bool auto_install) = 0;
  // Starts installing the staged release; refusals wrap updates::ErrNotReady. The install goes
  // on after the call returns, so ctx must live as long as the server, never a request's.
  virtual base::Status Install(const base::Context& ctx) = 0;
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
