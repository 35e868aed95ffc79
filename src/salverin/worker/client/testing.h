// For tests: a loopback coordinator that records every request and answers through a function
// the test sets. Include only from tests.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"

namespace salverin::worker::client::testing {

// One request as the server saw it. The handler fills it completely before storing it, so a test
// reads finished records.
struct Recorded {
  std::string path;      // decoded
  std::string raw_path;  // as sent
  std::string worker_id;
  std::string content_type;
  std::string authorization;
  std::string body;
};

// What the handler sends back. A default one is 204 without a body, so a reply that carries JSON
// names its own status, as APIErrorReply does.
struct Reply {
  int status = 204;
  std::string body;
};

class FakeCoordinator {
 public:
  using Answer = std::function<Reply(const Recorded&)>;

  // The handler lambda captures this and uses mu_, requests_ and answer_, which are declared
  // before server_ and so exist before it and outlive it.
  FakeCoordinator()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) {
          Recorded rec;
          rec.path = r.url.path;
          rec.raw_path = r.url.raw_path.empty() ? r.url.path : r.url.raw_path;
          rec.worker_id = r.header.Get("X-Worker-ID");
          rec.content_type = r.header.Get("Content-Type");
          rec.authorization = r.header.Get("Authorization");
          auto body = base::http::ReadAll(*r.body, 1 << 20);
          // A body that cannot be read is recorded as empty; the request still counts and is still
          // answered.
          rec.body = body ? *body : "";
          Answer answer;
          {
            // The request is stored before the reply goes out, so a test that has its reply also
            // finds the record. The answer is copied under the lock and called outside it: mu_ is
            // not recursive, and an answer that calls Requests or SetAnswer would otherwise
            // deadlock.
            std::lock_guard lock(mu_);
            requests_.push_back(rec);
            answer = answer_;
          }
          Reply reply = answer ? answer(rec) : Reply{};
          if (!reply.body.empty()) w.Headers().Set("Content-Type", "application/json");
          w.WriteHeader(reply.status);
          if (!reply.body.empty()) (void)w.Write(reply.body);
        }) {
    auto l = base::net::Listen("127.0.0.1:0");
    // When listening fails, no thread starts and Url() stays empty.
    if (l) {
      listener_ = std::move(*l);
      url_ = "http://" + listener_->Addr();
      thread_ = std::jthread([this] { (void)server_.Serve(*listener_); });
    }
  }
  // This body runs before any member is destroyed, so the server is closed before the join of
  // thread_ waits for Serve to return.
  ~FakeCoordinator() { server_.Close(); }

  const std::string& Url() const { return url_; }
  void SetAnswer(Answer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Returns a copy, so the caller can walk it while the server thread goes on appending.
  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The requests whose path ends with suffix.
  std::vector<Recorded> With(std::string_view suffix) const {
    std::vector<Recorded> out;
    // Takes no lock here because Requests takes it. The match is on the decoded path, not on
    // raw_path.
    for (auto& r : Requests()) {
      if (r.path.ends_with(suffix)) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;  // guarded by mu_
  Answer answer_;                   // guarded by mu_
  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::jthread thread_;  // declared last: joined before the server goes
};

// Builds the error body: code "gone" with the default message gives
// {"error":{"code":"gone","message":"refused"}}.
inline Reply APIErrorReply(int status, std::string code, std::string message = "refused") {
  return Reply{status, nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump()};
}

}  // namespace salverin::worker::client::testing
