// The update preferences: which release channel the updater follows and whether it installs
// updates by itself, with what fixed either of them from the environment.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace kavrin::updates {

struct Prefs {
  std::string channel;             // "channel"
  bool auto_install = false;       // "auto_install"
  std::string channel_fixed;       // "channel_fixed", left out when empty: the variable's name
  std::string auto_install_fixed;  // "auto_install_fixed", left out when empty

  friend bool operator==(const Prefs&, const Prefs&) = default;
};

void to_json(nlohmann::ordered_json& j, const Prefs& p);
void from_json(const nlohmann::ordered_json& j, Prefs& p);

}  // namespace kavrin::updates
