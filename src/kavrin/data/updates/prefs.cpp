/*
 * Turns the update preferences into an ordered JSON object and back; empty fixed names get no key,
 * and a missing key reads as its default.
 */
#include "kavrin/data/updates/prefs.h"

#include <nlohmann/json.hpp>

namespace kavrin::updates {

void to_json(nlohmann::ordered_json& j, const Prefs& p) {
  j = nlohmann::ordered_json::object();
  j["channel"] = p.channel;
  j["auto_install"] = p.auto_install;
  if (!p.channel_fixed.empty()) j["channel_fixed"] = p.channel_fixed;
  if (!p.auto_install_fixed.empty()) j["auto_install_fixed"] = p.auto_install_fixed;
}

void from_json(const nlohmann::ordered_json& j, Prefs& p) {
  p = Prefs{};
  // A present value of the wrong type throws instead of falling back.
  p.channel = j.value("channel", std::string());
  p.auto_install = j.value("auto_install", false);
  p.channel_fixed = j.value("channel_fixed", std::string());
  p.auto_install_fixed = j.value("auto_install_fixed", std::string());
}

}  // namespace kavrin::updates
