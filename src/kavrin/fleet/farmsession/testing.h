// For tests: stand-ins of farm workers' session routes on loopback, and Workers that reach them
// directly in place of session links. Each stand-in stops with its object, also when the test
// fails.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"
#include "kavrin/fleet/farmsession/farmsession.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"

namespace kavrin::farmsession::testing {

namespace http = base::http;

// One request as a stand-in worker received it.
struct Got {
  std::string method;
  std::string uri;
  std::string body;
  std::string content_type;
  std::string range;
};

// A farm worker's session routes on loopback: records every request and answers through the
// test's function (204 for commands, 200 with a short body for reads, by default).
class StandInWorker {
 public:
  using Answer = std::function<void(http::ResponseWriter&, const Got&)>;

  explicit StandInWorker(std::string name)
      : name_(std::move(name)),
        server_([this](http::ResponseWriter& w, http::Request& r) { Serve(w, r); }) {
    auto l = base::net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    thread_ = std::jthread([this] { (void)server_.Serve(*listener_); });
  }
  ~StandInWorker() { server_.Close(); }

  std::string Addr() const { return listener_->Addr(); }
  void SetAnswer(Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  std::vector<Got> Requests() const {
    std::lock_guard l(mu_);
    return got_;
  }
  // The requests with this method, as "METHOD uri".
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Got& g : Requests()) out.push_back(g.method + " " + g.uri);
    return out;
  }

 private:
  void Serve(http::ResponseWriter& w, http::Request& r) {
    Got g{r.method, r.url.RequestURI(), "", r.header.Get("Content-Type"), r.header.Get("Range")};
    auto body = http::ReadAll(*r.body, 1 << 20);
    g.body = body ? *body : "<unreadable>";
    Answer answer;
    {
      std::lock_guard l(mu_);
      got_.push_back(g);
      answer = answer_;
    }
    if (answer) return answer(w, g);
    if (g.method == "GET") return http::WriteText(w, 200, "from " + name_);
    w.WriteHeader(204);
  }

  std::string name_;
  mutable std::mutex mu_;
  std::vector<Got> got_;
  Answer answer_;
  http::Server server_;
  base::net::ListenerPtr listener_;
  std::jthread thread_;  // declared last: joined before the server goes
};

// Workers reached straight on loopback in place of session links; a name without a stand-in
// has no link. Add every worker before the client is used.
class LoopbackWorkers : public Workers {
 public:
  void Add(const std::string& name, const StandInWorker& w) { addrs_[name] = w.Addr(); }
  base::Result<http::Response> Do(const base::Context& ctx, const std::string& worker,
                                  http::Request& req) override {
    auto it = addrs_.find(worker);
    if (it == addrs_.end()) return sessionhub::ErrNoLink.ToError();
    req.url.scheme = "http";
    req.url.host = it->second;
    return client_.Do(ctx, req);
  }

 private:
  std::map<std::string, std::string> addrs_;
  http::Client client_;
};

}  // namespace kavrin::farmsession::testing
