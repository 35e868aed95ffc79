// A worker node joined with a client certificate, as the catalogue store keeps it and the worker
// tunnel looks it up by certificate serial.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/time.h"

namespace kavrin::wire {

// A worker node joined with a client certificate.
struct Node {
  std::string id;
  std::string name;
  std::string hostname;
  std::string ip;
  std::string cert_serial;  // never sent
  std::optional<std::string> key_id;
  base::Time joined_at{};
  std::optional<base::Time> last_seen;
};
// The JSON form leaves the certificate serial out.
void to_json(nlohmann::json& j, const Node& v);
void to_json(nlohmann::ordered_json& j, const Node& v);

}  // namespace kavrin::wire
