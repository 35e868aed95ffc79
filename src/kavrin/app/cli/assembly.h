// The media server's assembly: every component built in one fixed order and wired to its
// collaborators, then the HTTP port (TLS and plain HTTP on one port) served until the run ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/data/config/server.h"
#include "kavrin/fleet/pki/pki.h"

namespace kavrin::settings {
class Service;
}

namespace kavrin::cli {

// The media API's handle on the server's own settings and life.
using ServerControl = handler::ServerControl;

// Worker-node enrolment state; absent when the server has no certificate authority.
struct JoinControl {
  std::shared_ptr<const pki::Authority> authority;
  std::string unavailable;
  bool local = false;
  std::function<std::string()> lan_url;
  std::string release;
};

// Called once with the bound listener's address, before requests are served.
using ListenFunc = std::function<void(const std::string& addr)>;

// Builds the server and serves until ctx ends. Nothing after an orderly stop; otherwise the
// first start-up error or the serving error.
base::Status Serve(const std::string& version, const base::Context& ctx,
                   const ListenFunc& on_listen, ServerControl* control, const JoinControl* join);

// Moves a film-database key found in "server.json" into the settings document once.
base::Status AdoptTMDBKey(const base::Context& ctx, settings::Service& svc, ServerControl* control,
                          bool env_key_set);

// The "Unavailable" sentence of JoinControl for a farm mode.
std::string JoinUnavailable(const std::string& farm_mode);

}  // namespace kavrin::cli
