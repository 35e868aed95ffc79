/*
 * Builds the JSON of the update status and the status used when there is no checker. The overload
 * for Status writes its own members and leaves releases, install, download and last result to the
 * overloads above it, which the JSON library picks by argument type. Ordered JSON keeps members in
 * the order they are first assigned, so moving a line changes the output text.
 */
#include "kavrin/data/updates/status.h"

#include <nlohmann/json.hpp>

namespace kavrin::updates {

bool ValidChannel(std::string_view channel) {
  return channel == "stable" || channel == "beta" || channel == "nightly";
}

// What is not set here keeps its default, so every flag stays false and the channel is empty.
Status Disabled(std::string_view current) {
  Status s;
  s.current = std::string(current);
  s.install.method = "manual";
  return s;
}

void to_json(nlohmann::ordered_json& j, const Note& n) {
  j = nlohmann::ordered_json::object();
  if (!n.ticket.empty()) j["ticket"] = n.ticket;
  j["title"] = n.title;
}

void to_json(nlohmann::ordered_json& j, const Notes& n) {
  j = nlohmann::ordered_json{
      {"features", n.features}, {"improvements", n.improvements}, {"fixes", n.fixes}};
}

void to_json(nlohmann::ordered_json& j, const Release& r) {
  j = nlohmann::ordered_json{{"version", r.version},
                             {"channel", r.channel},
                             {"published", r.published},
                             {"manifest", r.manifest}};
  if (!r.commit.empty()) j["commit"] = r.commit;
  // The key is written even without notes, as null. Both branches are wrapped because the
  // conditional operator needs one common type.
  j["notes"] = r.notes ? nlohmann::ordered_json(*r.notes) : nlohmann::ordered_json(nullptr);
}

void to_json(nlohmann::ordered_json& j, const Install& i) {
  j = nlohmann::ordered_json{{"method", i.method}};
  if (!i.download.empty()) j["download"] = i.download;
}

void to_json(nlohmann::ordered_json& j, const Progress& p) {
  j = nlohmann::ordered_json{{"version", p.version}, {"state", p.state}};
  if (p.bytes != 0) j["bytes"] = p.bytes;
  // Only zero is dropped, so an unknown length of -1 is still written.
  if (p.total != 0) j["total"] = p.total;
  if (!p.error.empty()) j["error"] = p.error;
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  j = nlohmann::ordered_json{{"version", r.version},
                             {"from", r.from},
                             {"ok", r.ok},
                             {"message", r.message},
                             {"at", base::FormatRFC3339(r.at)}};
}

void to_json(nlohmann::ordered_json& j, const Status& s) {
  j = nlohmann::ordered_json::object();
  j["enabled"] = s.enabled;
  j["current"] = s.current;
  if (!s.latest.empty()) j["latest"] = s.latest;
  j["available"] = s.available;
  if (s.checked_at) j["checked_at"] = base::FormatRFC3339(*s.checked_at);
  if (!s.error.empty()) j["error"] = s.error;
  // Without this line an empty list would leave the key out, as the loop would never create it.
  j["releases"] = nlohmann::ordered_json::array();
  for (const auto& r : s.releases) j["releases"].push_back(r);
  j["install"] = s.install;
  j["channel"] = s.channel;
  j["auto_install"] = s.auto_install;
  if (!s.channel_fixed.empty()) j["channel_fixed"] = s.channel_fixed;
  if (!s.auto_install_fixed.empty()) j["auto_install_fixed"] = s.auto_install_fixed;
  if (s.download) j["download"] = *s.download;
  j["can_install"] = s.can_install;
  if (!s.install_blocked.empty()) j["install_blocked"] = s.install_blocked;
  j["installing"] = s.installing;
  if (s.in_use) j["in_use"] = true;
  if (s.last_result) j["last_result"] = *s.last_result;
}

}  // namespace kavrin::updates
