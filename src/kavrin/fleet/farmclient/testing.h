// For tests: a loopback stand-in of the farm coordinator that records every request, checks its
// token when given an authority, and answers through the test's function. It stops with the
// object, also when the test fails.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/http/testing.h"
#include "base/net/net.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "salverin/media/credential/token.h"

namespace kavrin::farmclient::testing {

namespace http = base::http;

// One request as the stand-in coordinator received it.
struct Seen {
  std::string method;
  std::string path;  // decoded
  std::string raw_uri;
  std::string raw_query;
  std::string body;
  std::string content_type;
  std::string accept;
  std::string authorization;
  // "role/name" of a token the verifier accepted, else empty; verify_error says why not.
  std::string caller;
  std::string verify_error;
};

// A loopback stand-in of the coordinator: records every request, checks its token when it has
// an authority, and answers through the test's function (200 "{}" by default). Closed at the end
// of the test.
class Coordinator {
 public:
  using Answer = std::function<void(http::ResponseWriter&, const Seen&)>;

  explicit Coordinator(std::shared_ptr<const base::net::TLSConfig> tls = nullptr)
      : server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    url_ = std::string(tls ? "https://" : "http://") + listener_->Addr();
    if (tls) {
      listener_ = std::make_unique<http::testing_tls::TLSListener>(std::move(listener_), tls);
    }
    thread_ = std::jthread([this] { (void)server_.Serve(*listener_); });
  }
  ~Coordinator() { server_.Close(); }

  // The coordinator's address, without the API prefix.
  const std::string& Root() const { return url_; }
  std::string API() const { return url_ + std::string(kAPIPrefix); }

  void SetAnswer(Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  // Checks every token against the authority at the clock's time.
  void Verify(const std::string& ca_pem, base::NowFunc now) {
    auto pool = credential::Pool(ca_pem);
    ASSERT_TRUE(pool);
    std::lock_guard l(mu_);
    verifier_ = std::make_unique<credential::Verifier>(*pool);
    now_ = std::move(now);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Seen s;
    s.method = r.method;
    s.path = r.url.path;
    s.raw_uri = r.url.RequestURI();
    s.raw_query = r.url.raw_query;
    auto body = http::ReadAll(*r.body, 1 << 20);
    s.body = body ? *body : "<unreadable>";
    s.content_type = r.header.Get("Content-Type");
    s.accept = r.header.Get("Accept");
    s.authorization = r.header.Get("Authorization");
    Answer answer;
    {
      std::lock_guard l(mu_);
      if (verifier_ && !s.authorization.empty()) {
        auto token = credential::FromHeader(s.authorization);
        auto who = token ? verifier_->Verify(
                               *token, credential::Call{s.method, s.path, s.raw_query, s.body},
                               now_ ? now_() : base::Now())
                         : base::Result<credential::Identity>(token.error());
        if (who) {
          s.caller = who->role + "/" + who->name;
        } else {
          s.verify_error = who.error().Message();
        }
      }
      seen_.push_back(s);
      answer = answer_;
    }
    if (answer) {
      answer(w, s);
    } else {
      http::WriteJSON(w, 200, nlohmann::json::object());
    }
  }

  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  Answer answer_;
  std::unique_ptr<credential::Verifier> verifier_;
  base::NowFunc now_;
  http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::jthread thread_;  // declared last: joined before the server goes
};

// Answers status with a JSON body.
inline void Reply(http::ResponseWriter& w, int status, std::string_view body) {
  w.Headers().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace kavrin::farmclient::testing
