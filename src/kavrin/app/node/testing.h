// For tests of the node and its commands: a server's join routes on loopback with a real
// authority. Include only from tests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "kavrin/fleet/pki/pki.h"
#include "kavrin/fleet/tlsmux/tlsmux.h"

namespace kavrin::node::nodetest {

namespace http = base::http;
namespace net = base::net;

// A server's join routes on one port for TLS and plain HTTP, with a real authority.
class FakeServer {
 public:
  // Port 0 lets the system pick a free port, so the address is read back before the listener is
  // moved into the mux. If the TLS setup or the bind fails, Addr() stays empty and no thread
  // starts.
  explicit FakeServer(std::shared_ptr<const pki::Authority> authority)
      : authority_(std::move(authority)) {
    auto cfg = authority_->ServerTLSFor(std::nullopt);
    auto l = net::Listen("127.0.0.1:0");
    if (!cfg || !l) return;
    addr_ = "http://" + (*l)->Addr();
    mux_ = tlsmux::Listener::New(std::move(*l), *cfg);
    server_ = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); });
    serve_ = std::thread([this] { (void)server_->Serve(*mux_); });
  }
  // The thread sits in Serve until the server is closed, so Close comes before join. Both checks
  // cover a constructor that returned early.
  ~FakeServer() {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }

  const std::string& Addr() const { return addr_; }

  // What the routes answer.
  int ca_status = 200;
  // The handler reads the plain fields here without a lock, so set them before the first request.
  // A value other than 200 is sent with join_refusal as its text.
  int join_status = 200;
  std::string join_refusal;
  bool foreign_cert = false;  // answers a certificate for another key
  // Atomic, so a test can flip it while the server runs; /join/settings then answers 403.
  std::atomic<bool> removed{false};
  void SetSettingsURL(std::string url) {
    std::lock_guard lock(mu_);
    settings_url_ = std::move(url);
  }

  std::atomic<int> requests{0};
  // Counted before the body is parsed, so malformed and refused joins count too.
  std::atomic<int> joins{0};
  std::atomic<int> settings{0};
  // Returns a copy, which is null until a join with readable JSON has arrived.
  nlohmann::json JoinBody() {
    std::lock_guard lock(mu_);
    return join_body_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    ++requests;
    if (r.method == "GET" && r.url.path == "/join/ca.pem") {
      if (ca_status != 200) return http::WriteText(w, ca_status, "no");
      w.Headers().Set("Content-Type", "application/x-pem-file");
      w.WriteHeader(200);
      (void)w.Write(authority_->ca_pem);
      return;
    }
    // A join over plain HTTP fails the r.tls test and falls through to the 404.
    if (r.method == "POST" && r.url.path == "/join" && r.tls) {
      ++joins;
      nlohmann::json body;
      if (!http::ReadJSON(r, body)) return http::WriteText(w, 400, "bad");
      {
        // Stored ahead of the status check, so a test can inspect the body of a refused join.
        std::lock_guard lock(mu_);
        join_body_ = body;
      }
      if (join_status != 200) return http::WriteText(w, join_status, join_refusal);
      std::string csr = body["csr"];
      // Signs a request made with a fresh key, so the certificate comes from the right authority
      // but doesn't fit the caller's key.
      if (foreign_cert) csr = *pki::CSR(*pki::NewKey(), "other");
      auto cert = authority_->Sign(csr, "aabbccddeeff");
      if (!cert) return http::WriteText(w, 400, cert.error().Message());
      return http::WriteJSON(w, 200,
                             {{"id", "aabbccddeeff"},
                              {"name", "den"},
                              {"cert", cert->cert_pem},
                              {"server_url", "http://ignored:1"}});
    }
    if (r.method == "GET" && r.url.path == "/join/settings") {
      ++settings;
      // A chain shorter than two has no client certificate together with its issuer.
      if (!r.tls || r.tls->verified_chain.size() < 2) return http::WriteText(w, 401, "who");
      if (removed) return http::WriteText(w, 403, "removed");
      std::lock_guard lock(mu_);
      return http::WriteJSON(w, 200, {{"id", "aabbccddeeff"}, {"server_url", settings_url_}});
    }
    http::WriteText(w, 404, "404 page not found");
  }

  std::shared_ptr<const pki::Authority> authority_;
  std::string addr_;
  std::unique_ptr<tlsmux::Listener> mux_;
  // Declared after mux_, so it is destroyed before the listener it serves.
  std::unique_ptr<http::Server> server_;
  std::thread serve_;
  std::mutex mu_;
  std::string settings_url_;  // guarded by mu_
  nlohmann::json join_body_;  // guarded by mu_
};

}  // namespace kavrin::node::nodetest
