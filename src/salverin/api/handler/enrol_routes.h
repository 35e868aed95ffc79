// The enrolment, certificate and join-key routes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct EnrolDeps {
  // None: the routes are not served.
  std::shared_ptr<identity::CredentialService> credentials;
  // Peer addresses whose X-Forwarded-* headers name the address a joining member should reach.
  std::vector<std::string> trusted_proxies;
  // The clock of the join attempts' rate limit.
  std::function<base::Time()> clock = base::Now;
};

std::unique_ptr<Module> EnrolRoutes(EnrolDeps deps);

}  // namespace salverin::api::handler
