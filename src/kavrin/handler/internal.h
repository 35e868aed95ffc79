// State records of the hub that only its own files see.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "kavrin/handler/handler.h"

namespace kavrin::handler {

struct Server::DeviceAuth {
  std::unique_ptr<profiles::Limiter> limiter;  // failed admin passwords, by profile id
  std::mutex attempt;                          // one admin-password check at a time
  std::mutex mu;                               // guards what follows
  std::shared_ptr<devices::Signer> signer;
  std::map<std::string, base::Time> known;  // device id -> last confirmed in the store
  bool owner = false;
  base::Time checked{};
};

struct Server::ProfileAuth {
  std::mutex mu;       // guards signer
  std::mutex attempt;  // one PIN check at a time
  std::shared_ptr<profiles::Signer> signer;
  std::unique_ptr<profiles::Limiter> limiter;  // wrong PINs, by profile id
};

struct Server::APIKeyAuth {
  std::mutex mu;
  struct KeyRoute {
    std::string method;
    std::string path;  // full path with the group prefix
  };
  std::vector<KeyRoute> routes;
  std::map<std::string, base::Time> touched;  // key id -> use last recorded
};

// Context values.
struct DeviceValue {
  std::string id;
};
struct ProfileValue {
  store::User user;
};
struct AdminValue {
  store::User user;
};
struct APIKeyValue {
  store::APIKey key;
};

}  // namespace kavrin::handler
