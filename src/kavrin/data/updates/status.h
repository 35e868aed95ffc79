// The update status the media API serves: what the update checker knows of newer releases, how
// this copy installs them, its preferences, the staging of the newest release and the outcome of
// the last install; with the two refusals callers tell apart.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/updates/prefs.h"

namespace kavrin::updates {

// Every refused preference wraps it ("invalid: unknown update channel \"weekly\"").
inline const base::Sentinel ErrInvalid{"invalid"};
// Nothing can be installed now: nothing staged, the installer is not ready, or an install began
// less than 5 minutes ago.
inline const base::Sentinel ErrNotReady{"no update is ready to install"};

// Whether the text names a release channel: exactly "stable", "beta" or "nightly".
bool ValidChannel(std::string_view channel);

struct Note {
  std::string ticket;  // left out when empty
  std::string title;
};

struct Notes {
  std::vector<Note> features;
  std::vector<Note> improvements;
  std::vector<Note> fixes;
};

// One release of the index, carried to the status as published.
struct Release {
  std::string version;
  std::string channel;
  std::string published;
  std::string manifest;        // the address of the release's "release.json"
  std::string commit;          // left out when empty
  std::optional<Notes> notes;  // null when none
};

// How this copy is installed: "app", "service", "manual", "docker" or "ansible", and the address
// of the newest release's file for that kind (left out when empty).
struct Install {
  std::string method;
  std::string download;
};

// The staging of a release: "downloading", "ready" or "failed".
struct Progress {
  std::string version;
  std::string state;
  int64_t bytes = 0;  // left out when 0
  int64_t total = 0;  // left out when 0; -1 when the server announced no length
  std::string error;  // left out when empty
};

// The recorded outcome of the last install.
struct Result {
  std::string version;
  std::string from;
  bool ok = false;
  std::string message;
  base::Time at{};
};

struct Status {
  bool enabled = false;
  std::string current;
  std::string latest;  // left out when empty
  bool available = false;
  std::optional<base::Time> checked_at;
  std::string error;              // left out when empty
  std::vector<Release> releases;  // newest first; [] when none
  updates::Install install;
  std::string channel;
  bool auto_install = false;
  std::string channel_fixed;       // left out when empty
  std::string auto_install_fixed;  // left out when empty
  std::optional<Progress> download;
  bool can_install = false;
  std::string install_blocked;  // left out when empty
  bool installing = false;
  // Someone watching, or a recording running or about to start: an install now interrupts them.
  bool in_use = false;  // left out when false
  std::optional<Result> last_result;
};

// The status of a server without an update checker: nothing enabled, installed by hand.
Status Disabled(std::string_view current);

void to_json(nlohmann::ordered_json& j, const Note& n);
void to_json(nlohmann::ordered_json& j, const Notes& n);
void to_json(nlohmann::ordered_json& j, const Release& r);
void to_json(nlohmann::ordered_json& j, const Install& i);
void to_json(nlohmann::ordered_json& j, const Progress& p);
void to_json(nlohmann::ordered_json& j, const Result& r);
void to_json(nlohmann::ordered_json& j, const Status& s);

}  // namespace kavrin::updates
