// A film-database stand-in on loopback for tests: answers set per path, every request recorded.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"

namespace kavrin::tmdb::testing {

struct Seen {
  std::string path;         // decoded, without the "/3" prefix
  std::string request_uri;  // as sent
  std::string query;
  std::string authorization;
  std::string remote_addr;
  // Taken from the steady clock, so a test can measure the gap between two requests even if the
  // system time changes.
  std::chrono::steady_clock::time_point at;
};

// The server answers on its own thread while the test calls Answer and Requests, so the answers
// and the record share one mutex.
class FakeTMDB {
 public:
  FakeTMDB()
      : server_([this](base::http::ResponseWriter& w, base::http::Request& r) { Serve(w, r); }) {
    // Port 0 lets the system pick a free port, which Addr() then reports. The thread starts last,
    // once the listener and address are set.
    auto l = base::net::Listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().Message());
    listener_ = std::move(*l);
    url_ = "http://" + listener_->Addr() + "/3";
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~FakeTMDB() {
    // Close comes first because it ends Serve; join would otherwise wait forever.
    server_.Close();
    thread_.join();
  }
  FakeTMDB(const FakeTMDB&) = delete;
  FakeTMDB& operator=(const FakeTMDB&) = delete;

  // The base address to give the client.
  const std::string& Url() const { return url_; }

  // Answers GET path (decoded, without "/3") with this status and body.
  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    // A second answer for the same path replaces the first.
    answers_[path] = {status, std::move(body)};
  }

  std::vector<Seen> Requests() const {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void Serve(base::http::ResponseWriter& w, base::http::Request& r) {
    Seen s;
    // Skipping two characters keeps the slash: "/3/movie/7" becomes "/movie/7".
    s.path = r.url.path.starts_with("/3/") ? r.url.path.substr(2) : r.url.path;
    s.request_uri = r.url.RequestURI();
    s.query = r.url.raw_query;
    s.authorization = r.header.Get("Authorization");
    s.remote_addr = r.remote_addr;
    s.at = std::chrono::steady_clock::now();
    // The answer for a path nobody has set.
    std::pair<int, std::string> answer{404, R"({"status_code":34})"};
    {
      // The lock is released before the answer is written, so a slow reader does not block the
      // test.
      std::lock_guard l(mu_);
      seen_.push_back(s);
      if (auto it = answers_.find(s.path); it != answers_.end()) answer = it->second;
    }
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(answer.first);
    (void)w.Write(answer.second);
  }

  base::http::Server server_;
  base::net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;  // guarded by mu_
  std::vector<Seen> seen_;                                      // guarded by mu_
};

}  // namespace kavrin::tmdb::testing
