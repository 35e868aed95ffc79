/*
 * Writes a worker node as JSON through one template, so both JSON types carry the same members;
 * key_id and last_seen get no key when absent, and times become RFC 3339 text.
 */
#include "kavrin/data/wire/node.h"

#include <nlohmann/json.hpp>

namespace kavrin::wire {
namespace {

template <typename J>
void NodeJSON(J& j, const Node& v) {
  j = J::object();
  j["id"] = v.id;
  j["name"] = v.name;
  j["hostname"] = v.hostname;
  j["ip"] = v.ip;
  if (v.key_id) j["key_id"] = *v.key_id;
  j["joined_at"] = base::FormatRFC3339(v.joined_at);
  if (v.last_seen) j["last_seen"] = base::FormatRFC3339(*v.last_seen);
}

}  // namespace

void to_json(nlohmann::json& j, const Node& v) { NodeJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const Node& v) { NodeJSON(j, v); }

}  // namespace kavrin::wire
