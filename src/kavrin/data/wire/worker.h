// The worker link as the server's side sees it: a connected media worker and the registry of
// connected workers.
#pragma once

#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/time.h"

namespace kavrin::wire {

// One media worker connected through the tunnel.
struct WorkerInfo {
  std::string name;
  base::Time connected_at{};
  std::vector<std::string> capabilities;
  std::string version;  // left out when empty
};

// The registry of media workers connected through the tunnel.
class WorkerHub {
 public:
  virtual ~WorkerHub() = default;
  virtual std::vector<WorkerInfo> Workers() = 0;
  // Admits a request carrying the worker token; 401 "unauthorized" otherwise.
  virtual void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) = 0;
};

}  // namespace kavrin::wire
