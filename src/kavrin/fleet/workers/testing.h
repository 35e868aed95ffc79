// For tests: stand-in media workers served through the real worker tunnel. A Fleet runs a hub
// behind an HTTP server on loopback; each Add (AddNode: as a joined node) dials it with the
// worker side of the tunnel and serves the given handler, as the worker process would. Everything
// stops with the Fleet. The hub's own health checks are answered by the Fleet, as the worker
// process answers them: they come at any time, also after a test's stand-in handler is gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "kavrin/fleet/tunnel/tunnel.h"

namespace kavrin::workers::testing {

class Fleet {
 public:
  Fleet() {
    hub_ = std::make_shared<tunnel::Hub>(tunnel::HubOptions{.token = "T"});
    router_.Handle(tunnel::kConnectPath,
                   [this, hub = hub_](base::http::ResponseWriter& w, base::http::Request& r) {
                     std::string name = r.header.Get("X-Worker-Name");
                     bool node = false;
                     {
                       std::lock_guard l(mu_);
                       node = nodes_.contains(name);
                     }
                     // What a joined node's certificate proves, without the certificate.
                     if (node) return hub->Accept(w, r, name, "node:" + name);
                     hub->ServeHTTP(w, r);
                   });
    server_ = std::make_unique<base::http::Server>(router_.AsHandler());
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) return;
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~Fleet() {
    for (auto& stop : stops_) stop();
    hub_->Close();
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  bool Ok() const { return listener_ != nullptr; }
  const std::string& Url() const { return url_; }
  tunnel::Hub& Hub() { return *hub_; }
  std::shared_ptr<tunnel::Hub> SharedHub() { return hub_; }

  // Connects a stand-in joined node named name, which answers everything with h (the hub's
  // health checks too), and waits until the hub lists it (null after 15 s).
  std::shared_ptr<const tunnel::Worker> AddNode(const std::string& name, base::http::Handler h) {
    {
      std::lock_guard l(mu_);
      nodes_.insert(name);
    }
    return Connect(name, std::move(h), {});
  }

  // Connects a stand-in worker and waits until the hub lists it (null after 15 s).
  std::shared_ptr<const tunnel::Worker> Add(const std::string& name, base::http::Handler h,
                                            std::vector<std::string> caps = {}) {
    base::http::Handler served = [h = std::move(h)](base::http::ResponseWriter& w,
                                                    base::http::Request& r) {
      if (r.url.path == "/healthz") {
        w.WriteHeader(204);
        return;
      }
      h(w, r);
    };
    return Connect(name, std::move(served), std::move(caps));
  }

 private:
  std::shared_ptr<const tunnel::Worker> Connect(const std::string& name, base::http::Handler served,
                                                std::vector<std::string> caps) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    tunnel::Options opts;
    opts.name = name;
    opts.capabilities = std::move(caps);
    auto t = std::make_shared<std::thread>(
        [ctx = ctx, url = url_, served, opts] { tunnel::Serve(ctx, url, "T", served, opts); });
    stops_.push_back([t, cancel = cancel] {
      cancel();
      if (t->joinable()) t->join();
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& w : hub_->All()) {
        if (w->name == name) return w;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  std::shared_ptr<tunnel::Hub> hub_;
  std::mutex mu_;
  std::set<std::string> nodes_;
  base::http::Router router_;
  std::unique_ptr<base::http::Server> server_;
  base::net::ListenerPtr listener_;
  std::thread thread_;
  std::string url_;
  std::vector<std::function<void()>> stops_;
};

}  // namespace kavrin::workers::testing
