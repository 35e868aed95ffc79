// The media API's hub: the one handler of the whole port. It answers "/healthz", hands paths it
// does not know to the web application, and serves the "/kavrin/v1" group behind the gate (see
// gate.h). The group's routes come from route modules, each with its own collaborators and its
// part of the route table, so a route added to a module changes neither the hub nor the other
// modules.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "kavrin/api/handler/gate.h"

namespace kavrin::handler {

inline constexpr std::string_view kPrefix = "/kavrin/v1";

// The "/kavrin/v1" group as the modules add their routes to it.
class Routes {
 public:
  using Guard = base::http::Handler (Gate::*)(base::http::Handler);

  Routes(base::http::Router& group, Gate& gate) : group_(group), gate_(gate) {}

  // One row of a module's route table.
  template <class M>
  struct Row {
    std::string_view method;  // empty: any method
    std::string_view path;    // relative to the group
    std::vector<Guard> guards;
    void (M::*handler)(base::http::ResponseWriter&, base::http::Request&);
  };

  // Adds the rows of a module's table, in order; the module must outlive the router.
  template <class M>
  void Add(M* module, const std::vector<Row<M>>& table) {
    for (const auto& row : table) {
      auto fn = row.handler;
      Add(row.method, row.path, row.guards,
          [module, fn](base::http::ResponseWriter& w, base::http::Request& r) {
            (module->*fn)(w, r);
          });
    }
  }
  // Adds one route; the guards wrap the handler, the first outermost.
  void Add(std::string_view method, std::string_view path, const std::vector<Guard>& guards,
           base::http::Handler h);
  // Adds a route that API keys holding the scope may call as well as administrators.
  void AddForKeys(std::string_view method, std::string_view path, std::string scope,
                  base::http::Handler h);

 private:
  base::http::Router& group_;
  Gate& gate_;
};

// One group of routes of the API with the collaborators it needs.
class Module {
 public:
  virtual ~Module() = default;
  // Adds the module's routes; called once for every router the hub builds.
  virtual void Mount(Routes& routes) = 0;
  // Adds routes at the root of the port, outside the group and its device gate; called once for
  // every router the hub builds, after "/healthz" and before the group.
  virtual void MountRoot(base::http::Router& root) { (void)root; }
  // Reads ahead what the module's first requests would read, so that they find it kept; runs
  // once after the server starts, beside its requests, and ends early when ctx does.
  virtual void Warm(const base::Context& ctx) { (void)ctx; }
};

// Builds a module over the hub's gate, which outlives it.
using ModuleFactory = std::function<std::unique_ptr<Module>(Gate& gate)>;

// The hub's own collaborators.
struct HubDeps {
  GateDeps gate;
  base::http::Handler web;  // the web application; may be absent
  std::string version;
  // One line per request; null logs at debug level.
  std::function<void(const base::http::AccessEntry&)> access_log;
};

class Server {
 public:
  // Builds the gate, then the modules over it in order. Never fails and starts no concurrent
  // work.
  Server(HubDeps deps, std::vector<ModuleFactory> modules);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The HTTP handler of the whole port. The handler refers to this Server and must not outlive
  // it. Calling it again builds a second, independent handler.
  base::http::Handler Router();

  // Warms every module (Module::Warm), each on a thread of its own, and returns once all are
  // done; meant for a task of its own after the start.
  void Warm(const base::Context& ctx);

  // The client's address as the gate sees it.
  std::string RemoteAddr(const base::http::Request& r) const { return gate_->RemoteAddr(r); }
  // Whether the request carries the live token of a joined device: the HTTP server keeps room
  // for such requests past its caps for strangers.
  bool KnownClient(const base::http::Request& r) { return !gate_->KnownDevice(r).empty(); }

 private:
  void HandleHealth(base::http::ResponseWriter& w, base::http::Request& r);
  void Fallback(base::http::ResponseWriter& w, base::http::Request& r);

  base::http::Handler web_;
  std::string version_;
  std::function<void(const base::http::AccessEntry&)> access_log_;
  std::unique_ptr<Gate> gate_;
  std::vector<std::unique_ptr<Module>> modules_;  // after the gate: dropped before it
  std::mutex routers_mu_;
  std::vector<std::unique_ptr<base::http::Router>> routers_;
};

// Builds the hub over its collaborators and the modules, in the order of the route table; each
// area's modules come from the deps record of its *_routes.h. Never fails and starts no
// concurrent work.
std::unique_ptr<Server> New(HubDeps deps, std::vector<ModuleFactory> modules);

}  // namespace kavrin::handler
