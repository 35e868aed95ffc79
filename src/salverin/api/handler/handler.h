// The coordinator's HTTP API: the server core that serves the route modules' tables under
// "/salverin/v1" (and the health route at the root), checks each route's access class, keeps the
// middleware chain in front of them (CORS, request id, request log, recovery) and serves with a
// graceful stop; and the composition of the modules over the coordinator's services.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/time.h"
#include "salverin/api/config/config.h"
#include "salverin/api/handler/module.h"
#include "salverin/api/handler/services.h"

namespace salverin::api::handler {

struct Options {
  // Serves the paths the API does not route; may be empty.
  base::http::Handler fallback;
  // Origins whose pages may call the API from a browser; none by default ("*" never matches).
  std::vector<std::string> allowed_origins;
  // Request bodies beyond this many bytes are refused with 413 (routes may set their own cap).
  int64_t body_cap = int64_t{1} << 20;
  // Peer addresses (IP, no port) whose X-Forwarded-* headers are believed; none by default.
  std::vector<std::string> trusted_proxies;
  // The admin whose calls to a worker's own routes act for the worker that X-Salverin-On-Behalf-Of
  // names (the server's node proxy); empty: nobody acts for a worker.
  std::string worker_proxy;
  // The clock of the routes that reckon with the time (the Now summary, the join attempts' rate
  // limit, the jobs, the trash); tests move it.
  std::function<base::Time()> now = base::Now;
  // How often the file-event, client event and fleet streams write their keep-alive comments
  // (tests shorten them).
  base::Duration file_events_keepalive = std::chrono::seconds(15);
  base::Duration client_events_keepalive = std::chrono::seconds(15);
  base::Duration fleet_keepalive = std::chrono::seconds(15);
};

// The header with which the worker proxy names the worker a call is made for.
inline constexpr std::string_view kOnBehalfOfHeader = "X-Salverin-On-Behalf-Of";

// The route modules over the services, each with the services it needs (compose.cpp). Every
// module is there; the routes whose services are missing have no handler.
std::vector<std::unique_ptr<Module>> Modules(const Services& svc, const config::Config& cfg,
                                             const Options& opts);

class Server {
 public:
  // Serves the modules composed over svc; fails when a route has no access class.
  static base::Result<std::unique_ptr<Server>> New(Services svc, config::Config cfg, Options opts);
  // Serves the routes of the given modules, in order; of svc it uses the credential service
  // (who the callers are) and the database gate alone.
  static base::Result<std::unique_ptr<Server>> NewWithModules(
      const Services& svc, config::Config cfg, Options opts,
      std::vector<std::unique_ptr<Module>> modules);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The whole chain, for any HTTP server.
  base::http::Handler Handler() const;
  // The routes served, in table order.
  const std::vector<Route>& Routes() const { return routes_; }

  // Serves on l until ctx ends (then waits up to 10 s for requests in flight: "shutdown: ..."
  // when they outlast it) or serving fails.
  base::Status Serve(const base::Context& ctx, base::net::Listener& l);
  // Listens on the configured address, then Serve.
  base::Status Run(const base::Context& ctx);

  // The route table of this version, with every route's class, whatever services are there;
  // its rows carry no handlers.
  static std::vector<Route> Table();

 private:
  Server(config::Config cfg, Options opts, std::vector<std::unique_ptr<Module>> modules);
  base::http::Handler Guard(const Route& rt, base::http::Handler h) const;

  const config::Config cfg_;
  const Options opts_;
  std::shared_ptr<identity::CredentialService> credentials_;
  std::shared_ptr<db::Gate> database_gate_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<Route> routes_;
  std::unique_ptr<base::http::Router> router_;
  base::http::Handler chain_;
};

}  // namespace salverin::api::handler
