// The server's session hub: farm workers dial it, upgrade their connection to a session link
// and then answer HTTP/2 requests over it. The hub keeps every link of every worker and sends
// each request over the least busy live link of the chosen worker.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/h2/h2.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "base/time.h"

namespace kavrin::sessionhub {

// A request for a worker that has no live link.
inline const base::Sentinel ErrNoLink{"worker has no open session link"};

// A linked worker as listed.
struct Worker {
  std::string name;
  int links = 0;
  base::Time connected_at{};
};
// {"name", "links", "connected_at"}.
void to_json(nlohmann::json& j, const Worker& w);

// Decides who may link, and under which name.
using Authorizer = std::function<base::Result<std::string>(const base::http::Request& req)>;

struct HubState;

// Sends requests to one worker over its links. It has no time limit of its own: callers bound
// requests with their context.
class LinkClient {
 public:
  // The request goes over the worker's least busy live link. A request without a body whose
  // link failed under it is sent again on another link; one with a body never is.
  base::Result<base::http::Response> Do(const base::Context& ctx, base::http::Request& req);
  base::Result<base::http::Response> Get(const base::Context& ctx, std::string_view url);

 private:
  friend class Hub;
  LinkClient(std::shared_ptr<HubState> hub, std::string worker)
      : hub_(std::move(hub)), worker_(std::move(worker)) {}
  std::shared_ptr<HubState> hub_;
  std::string worker_;
};

class Hub {
 public:
  // authorize null refuses every upgrade. http2 bounds each link and sets its keep-alive.
  explicit Hub(Authorizer authorize, base::h2::Options http2 = {});
  // Closes every link and waits for their threads. The endpoint's server must have stopped
  // calling ServeHTTP.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // The handler of the session-link endpoint: it takes link upgrades and refuses everything else.
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // ServeHTTP as a handler (the hub must outlive it).
  base::http::Handler Handler();

  // A client whose requests go to the named worker.
  LinkClient Client(std::string worker) const;
  // Returns once the worker has at least one link, or ctx's error.
  base::Status Wait(const base::Context& ctx, const std::string& worker) const;
  // The linked workers, in no particular order.
  std::vector<Worker> Workers() const;
  // Closes every link of the worker; it may link again.
  void CloseWorker(std::string_view worker);
  // Closes every link.
  void Close();

 private:
  std::shared_ptr<HubState> s_;
  base::Tasks link_threads_;  // the reader and writer of every link
};

}  // namespace kavrin::sessionhub
