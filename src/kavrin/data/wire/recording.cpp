/*
 * Converts recording requests and statuses to and from JSON, reading the two with different
 * strictness. A request fails with an error on the first bad member, while a status keeps defaults
 * for what it can't read. Both read texts through a helper that hides wrong types, so the request
 * checks types before using it.
 */
#include "kavrin/data/wire/recording.h"

#include <nlohmann/json.hpp>

namespace kavrin::wire {
namespace {

using json = nlohmann::json;

// A missing key, null and a value that is not text all give an empty string.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename J>
void StatusJSON(J& j, const RecordStatus& v) {
  j = J::object();
  j["id"] = v.id;
  j["state"] = v.state;
  if (!v.error.empty()) j["error"] = v.error;
  j["bytes"] = v.bytes;
  j["started"] = base::FormatRFC3339(v.started);
  j["path"] = v.path;
}

}  // namespace

void to_json(json& j, const RecordRequest& v) {
  j = json{{"id", v.id},
           {"channel", v.channel},
           {"tuners", v.tuners},
           {"path", v.path},
           {"until", base::FormatRFC3339(v.until)}};
}

base::Result<RecordRequest> DecodeRecordRequest(const json& j) {
  if (!j.is_object()) return base::Errorf("recording request: not a JSON object");
  RecordRequest r;
  for (const char* key : {"id", "channel", "path", "until"}) {
    auto it = j.find(key);
    // Null passes and later reads as empty, so {"id":null} and {} decode alike.
    if (it != j.end() && !it->is_string() && !it->is_null()) {
      return base::Errorf("recording request: {} must be text", key);
    }
  }
  r.id = Text(j, "id");
  r.channel = Text(j, "channel");
  r.path = Text(j, "path");
  if (auto it = j.find("tuners"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Errorf("recording request: tuners must be a list");
    for (const auto& t : *it) {
      if (!t.is_string()) return base::Errorf("recording request: tuners must be texts");
      r.tuners.push_back(t.get<std::string>());
    }
  }
  std::string until = Text(j, "until");
  // A missing, null or empty until is accepted and leaves the default time; only other text has to
  // parse.
  if (!until.empty()) {
    auto t = base::ParseRFC3339(until);
    if (!t) return base::Errorf("recording request: until is not an RFC 3339 time");
    r.until = *t;
  }
  return r;
}

void to_json(json& j, const RecordStatus& v) { StatusJSON(j, v); }
void to_json(nlohmann::ordered_json& j, const RecordStatus& v) { StatusJSON(j, v); }

RecordStatus DecodeRecordStatus(const json& j) {
  RecordStatus s;
  if (!j.is_object()) return s;
  s.id = Text(j, "id");
  s.state = Text(j, "state");
  s.error = Text(j, "error");
  // Any JSON number is taken, and a fraction is cut off: 10.9 reads as 10.
  if (auto it = j.find("bytes"); it != j.end() && it->is_number()) s.bytes = it->get<int64_t>();
  if (auto t = base::ParseRFC3339(Text(j, "started"))) s.started = *t;
  s.path = Text(j, "path");
  return s;
}

}  // namespace kavrin::wire
