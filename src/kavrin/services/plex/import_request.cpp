// The body of an admin's import request, read apart from the importer that runs it.
#include <nlohmann/json.hpp>

#include "kavrin/services/plex/importer.h"

namespace kavrin::plex {

// Stops at the first field of a wrong type and returns the error, so a caller gets a whole request
// or none. An absent key leaves the default that ImportRequest gives the field.
base::Result<ImportRequest> DecodeImportRequest(std::string_view body) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line tests.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("decode import: not a JSON object");
  ImportRequest req;
  // A null server_id is an error, unlike a null overwrite or users, which count as absent.
  if (auto it = j.find("server_id"); it != j.end()) {
    if (!it->is_string()) return base::Errorf("decode import: server_id is not a string");
    req.server_id = it->get<std::string>();
  }
  if (auto it = j.find("overwrite"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Errorf("decode import: overwrite is not a boolean");
    req.overwrite = it->get<bool>();
  }
  if (auto it = j.find("users"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Errorf("decode import: users is not a list");
    for (const auto& u : *it) {
      if (!u.is_object()) return base::Errorf("decode import: a user is not an object");
      UserChoice c;
      auto id = u.find("plex_id");
      if (id != u.end() && id->is_string()) {
        c.plex_id = id->get<std::string>();
      } else if (id != u.end() && id->is_number_integer()) {
        // A whole number is kept as its decimal text: 123 and "123" name the same user, while 1.5
        // is refused below.
        c.plex_id = std::to_string(id->get<int64_t>());
      } else if (id != u.end() && !id->is_null()) {
        return base::Errorf("decode import: plex_id is not a string");
      }
      // A pin of another type is ignored without an error.
      if (auto pin = u.find("pin"); pin != u.end() && pin->is_string()) {
        c.pin = pin->get<std::string>();
      }
      req.users.push_back(std::move(c));
    }
  }
  return req;
}

}  // namespace kavrin::plex
