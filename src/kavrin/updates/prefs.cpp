/*
 * Converts update preferences to and from JSON; empty fixed strings are left out on writing and
 * read back as empty.
 */
#include "kavrin/updates/prefs.h"

#include <nlohmann/json.hpp>

namespace kavrin::updates {

void to_json(nlohmann::ordered_json& j, const Prefs& p) {
  j = nlohmann::ordered_json::object();
  j["channel"] = p.Channel;
  j["auto_install"] = p.AutoInstall;
  if (!p.ChannelFixed.empty()) j["channel_fixed"] = p.ChannelFixed;
  if (!p.AutoInstallFixed.empty()) j["auto_install_fixed"] = p.AutoInstallFixed;
}

void from_json(const nlohmann::ordered_json& j, Prefs& p) {
  p = Prefs{};
  // value() covers only a missing key: one holding the wrong type, null included, throws.
  p.Channel = j.value("channel", std::string());
  p.AutoInstall = j.value("auto_install", false);
  p.ChannelFixed = j.value("channel_fixed", std::string());
  p.AutoInstallFixed = j.value("auto_install_fixed", std::string());
}

}  // namespace kavrin::updates
