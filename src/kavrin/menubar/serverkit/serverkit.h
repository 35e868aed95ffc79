// The menu-bar application's model: where the server's files are for the logged-in user, which
// port the server listens on, what the server's status reply says, which of four states the
// server is in and how each is worded, and two small text questions of the controller (the
// state line of `launchctl print` and the address to copy). No user interface and no mutable
// state: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

struct passwd;

namespace kavrin::serverkit {

// The launchd label of the application's launch agent, also the subsystem of its log.
inline constexpr std::string_view kAgentLabel = "net.orchidvale.kavrin.server";
// The launch agent's property list inside the application bundle.
inline constexpr std::string_view kAgentPlistName = "net.orchidvale.kavrin.server.plist";
// The port assumed whenever "server.json" gives no usable one.
inline constexpr int kDefaultPort = 34200;
// The server's log file relative to the data folder, as passed to its --log-file option.
inline constexpr std::string_view kLogPath = "logs/kavrin.log";

// The part of the server's "server.json" the application reads.
struct SavedServer {
  std::optional<int64_t> port;  // "port": absent or null gives none
  bool operator==(const SavedServer&) const = default;
};
// Fails when the text is not JSON, its top level is not an object, or "port" holds anything but
// a whole number (or null). Other keys are ignored.
base::Result<SavedServer> DecodeSavedServer(std::string_view json);

// The user's home folder: the password-database entry of the real user id when it names one,
// else the HOME of the environment (the platform's idea of the current user's home).
std::string Home(const base::Env& env = base::ProcessEnv());
// Home from a password-database entry (or none) and the environment.
std::string HomeOf(const passwd* entry, const base::Env& env);

// home + "Library/Application Support/Kavrin", the server's data folder on macOS.
std::string DataDirectory(std::string_view home);
// home + "Library/Application Support/Morlane", the earlier product's data folder.
std::string PreviousDataDirectory(std::string_view home);
// Moves the earlier product's folder into place when nothing is at the data folder and the
// earlier one exists: true when it moved it, false when it did nothing; the move's failure
// otherwise. Nothing is retried, copied or created.
base::Result<bool> MigratePreviousData(std::string_view home);
// The server's log file in the data folder.
std::string LogFile(std::string_view home);
// The port in the data folder's "server.json", read afresh at every call: 34200 when the file
// cannot be read or decoded, or its port is missing or outside 1..65535. Never fails.
int SavedPort(std::string_view home);

// The decoded reply of the status route "/kavrin/v1/status".
struct ServerStatus {
  std::string name;
  std::string version;
  int64_t watching = 0;
  int64_t workers = 0;
  std::vector<std::string> urls;
  // "update_available": none, false or true; every reader takes none as false.
  std::optional<bool> update_available;
  bool operator==(const ServerStatus&) const = default;
};
// Fails as a whole when "name", "version", "watching", "workers" or "urls" is missing, null or of
// the wrong type (a count as a string or with a fraction); a missing or null "update_available"
// is none.
base::Result<ServerStatus> DecodeStatus(std::string_view json);

// Which of four states the server is in; running carries the last status received.
class ServerState {
 public:
  enum class Kind { kRunning, kStarting, kPaused, kStopped };

  static ServerState Running(ServerStatus status);
  static ServerState Starting();
  static ServerState Paused();
  static ServerState Stopped();

  Kind Which() const { return kind_; }
  // The status of a running server; none in the other states.
  const std::optional<ServerStatus>& Status() const { return status_; }
  bool IsRunning() const { return kind_ == Kind::kRunning; }
  // The state's status line ("Kavrin is running").
  std::string Title() const;
  // The second status line of a running server ("Den · 2 watching · 1 worker"); none otherwise.
  std::optional<std::string> Detail() const;

  bool operator==(const ServerState&) const = default;

 private:
  ServerState(Kind kind, std::optional<ServerStatus> status)
      : kind_(kind), status_(std::move(status)) {}
  Kind kind_;
  std::optional<ServerStatus> status_;
};

// The value of the first "state = …" line of the text `launchctl print` writes; none without one.
std::optional<std::string> LaunchctlState(std::string_view text);

// The address to copy: the status's first address as it stands, else the local machine's
// "http://127.0.0.1:<port>".
std::string Address(const std::optional<ServerStatus>& status, int port);

}  // namespace kavrin::serverkit
