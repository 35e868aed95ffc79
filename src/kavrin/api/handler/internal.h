// State records of the hub that only its own files see.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "kavrin/api/handler/handler.h"

namespace kavrin::handler {

// One device waiting for an admin to approve its pairing code.
struct Pairing {
  std::string code;
  std::string poll;
  std::string name;
  base::Time expires{};
  std::optional<devices::Tokens> tokens;  // set once approved
  std::string device_id;
  std::string address;  // the remote host that started it
};

// The body of a device sign-in or pairing request.
struct Credentials {
  std::string admin, password, name, code;
};

// Reads the credentials body; answers 400 and gives nullopt when it is not JSON.
std::optional<Credentials> ReadCredentials(base::http::ResponseWriter& w, base::http::Request& r);

// A device name as given: trimmed and cut to its first 60 bytes, never inside a character.
std::string DeviceName(std::string_view raw);

struct Server::DeviceAuth {
  std::unique_ptr<profiles::Limiter> limiter;  // failed admin passwords, by profile id
  std::mutex attempt;                          // one admin-password check at a time
  std::mutex mu;                               // guards what follows
  std::shared_ptr<devices::Signer> signer;
  std::map<std::string, base::Time> known;  // device id -> last confirmed in the store
  bool owner = false;
  base::Time checked{};
  // Pending pairings, by code and by poll token.
  std::map<std::string, std::shared_ptr<Pairing>> codes;
  std::map<std::string, std::shared_ptr<Pairing>> polls;
  // Pairings started recently, by remote host: the times of the starts within the last minute.
  std::map<std::string, std::vector<base::Time>> starts;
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
