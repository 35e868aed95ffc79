// The access routes: joining, refreshing and managing devices, pairing codes, choosing and
// unlocking profiles, profile administration and preferences, and API keys.
#pragma once

#include <memory>
#include <string>

#include "kavrin/api/handler/hub.h"

namespace kavrin::settings {
class Service;
}

namespace kavrin::handler {

class Accounts;

struct AccessDeps {
  std::shared_ptr<Accounts> accounts;  // required
  // The server's name beside the administrators a device may join with, and the up-next
  // defaults beside a profile's preferences. May be absent; must outlive the hub.
  kavrin::settings::Service* settings = nullptr;
  // A device may join without an administrator's password.
  bool open_join = false;
  // The web application's address, whose "/link" page approves pairing codes; empty: the
  // address the request came to.
  std::string web_url;
};

ModuleFactory AccessRoutes(AccessDeps deps);

}  // namespace kavrin::handler
