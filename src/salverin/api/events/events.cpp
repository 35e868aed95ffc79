#include "salverin/api/events/events.h"

#include <nlohmann/json.hpp>

#include "base/time.h"

namespace salverin::api::events {

nlohmann::ordered_json LogLineJSON(const store::LogLine& l) {
  return nlohmann::ordered_json{
      {"id", l.id},       {"job_id", l.job_id}, {"ts", base::FormatRFC3339(l.ts)},
      {"level", l.level}, {"source", l.source}, {"message", l.message}};
}

void to_json(nlohmann::ordered_json& j, const TaskEvent& e) {
  j = nlohmann::ordered_json{{"type", e.type}, {"job_id", e.task_id}, {"state", e.state}};
  if (!e.progress.empty()) {
    auto p = nlohmann::ordered_json::parse(e.progress, nullptr, false);
    // A progress text that is not JSON is passed on as a text rather than breaking the stream.
    j["progress"] = p.is_discarded() ? nlohmann::ordered_json(e.progress) : std::move(p);
  }
  if (!e.error.empty()) j["error"] = e.error;
  if (!e.log_lines.empty()) {
    auto lines = nlohmann::ordered_json::array();
    for (const store::LogLine& l : e.log_lines) lines.push_back(LogLineJSON(l));
    j["log_lines"] = std::move(lines);
  }
}

std::string Encode(const TaskEvent& e) { return nlohmann::ordered_json(e).dump(); }

}  // namespace salverin::api::events
