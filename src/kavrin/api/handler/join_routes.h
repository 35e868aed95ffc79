// Worker nodes: the routes at the root of the port that joining computers and joined nodes call
// ("/join", its authority, the program, enrolment and the node's settings), and the
// administrator's join keys and node list under the group.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/api/handler/hub.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/wire/worker.h"
#include "kavrin/fleet/pki/pki.h"
#include "kavrin/services/joinrelease/joinrelease.h"
#include "media/credential/credential.h"

namespace kavrin::settings {
class Service;
}

namespace kavrin::handler {

// A farm worker as the coordinator lists it.
struct FarmWorker {
  std::string id;
  std::string hw_accel;
  std::vector<std::string> capabilities;
  int concurrency = 0;
  std::optional<base::Time> last_seen;
};

// What the node routes ask of the farm coordinator's client.
class FarmWorkers {
 public:
  virtual ~FarmWorkers() = default;
  virtual base::Result<std::vector<FarmWorker>> Workers(const base::Context& ctx) = 0;
  // The farm's "not found" counts as done.
  virtual base::Status DeleteWorker(const base::Context& ctx, std::string_view id) = 0;
  // Lets the joined node's farm worker in (worker id = node id).
  virtual base::Status AdmitWorker(const base::Context& ctx, std::string_view id,
                                   std::string_view name) = 0;
};

// Worker-node enrolment state, built by the start-up. Absent: the server has no authority and
// none of the node routes exist.
struct JoinControl {
  std::shared_ptr<const pki::Authority> authority;  // required
  // Base address of the built-in farm coordinator; empty when it is not built in.
  std::string salverin;
  // Why no computer can be added now; empty when joining is possible.
  std::string unavailable;
  // Whether this computer runs workers itself (listed first among the nodes) and its identity
  // as a farm worker.
  bool local = false;
  std::string local_id;
  std::function<std::string()> lan_url;  // the server's first LAN address; may be absent
  base::NowFunc now;                     // the system clock when absent
  // Makes the farm client for the coordinator's API address; called at most once, and only
  // when salverin is set. May be absent (no farm facts, admissions or removals).
  std::function<std::shared_ptr<FarmWorkers>(const std::string& api)> farm;
  // Signs the calls the node proxy forwards to the built-in coordinator (the server's admin
  // credential there); may be absent.
  std::shared_ptr<const salverin::media::credential::Holder> proxy_credential;
  // The running program's file; absent: the process's own executable.
  std::function<base::Result<std::string>()> executable;
  // The release of this server's version, where the builds for other platforms are fetched
  // from; absent: only this program is handed out.
  std::optional<joinrelease::Source> release;
};

struct JoinDeps {
  std::shared_ptr<JoinControl> control;  // required
  store::Profiles profiles;              // join keys and nodes
  kavrin::settings::Service* settings = nullptr;
  std::shared_ptr<wire::WorkerHub> hub;  // the tunnel's workers; may be absent
  // Closes the tunnel registered for a node (tunnels are named by node id); may be absent.
  std::function<void(std::string_view name)> drop;
  std::string version;  // the server's
};

ModuleFactory JoinRoutes(JoinDeps deps);

// Whether the worker's version sorts before the server's (both read as "v"-prefixed semantic
// versions); a server version that is not one never makes a worker outdated, a worker version
// that is not one always is.
bool OlderThan(std::string_view worker, std::string_view server);

}  // namespace kavrin::handler
