// "server.json": the few server settings that must be known before the database is opened,
// resolved against the environment and the --port argument.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "kavrin/data/sharepath/sharepath.h"
#include "kavrin/data/updates/prefs.h"

namespace kavrin::config {

inline constexpr int kDefaultPort = 34200;

// The content of "server.json". Every key is left out when it holds its zero value.
struct ServerFile {
  int port = 0;                             // "port"
  std::string salverin;                     // "salverin": "builtin", "off" or an address
  std::optional<bool> local_worker;         // "local_worker"
  std::string tmdb_key;                     // "tmdb_key"
  std::optional<sharepath::Map> share_map;  // "share_map"
  std::string update_channel;               // "update_channel"
  std::optional<bool> auto_update;          // "auto_update"
  std::string playback_engine;              // "playback_engine": "salverin"; empty: Kavrin's own

  friend bool operator==(const ServerFile&, const ServerFile&) = default;
};

// The resolved server settings. Fixed maps a key of the file ("port", "salverin",
// "local_worker", "tmdb_key", "share_map", "playback_engine") to a short text naming what fixed
// it; secrets are named by their variable only.
struct Server {
  int port = kDefaultPort;
  std::string salverin = "builtin";
  bool local_worker = true;
  std::string tmdb_key;
  sharepath::Map share_map;
  // Who serves playback that needs a conversion: "kavrin" (its own workers) or "salverin" (the
  // farm's workers, with the local worker when no farm worker can).
  std::string playback_engine = "kavrin";
  std::map<std::string, std::string> fixed;

  // The record to store for this server, starting from the stored one: keys in Fixed keep the
  // stored value, so a save never writes what the environment set.
  ServerFile File(const ServerFile& base) const;
};

// Reads "server.json" of the data folder; a missing file gives the empty record.
base::Result<ServerFile> LoadServerFile(const std::string& data_dir);
// Writes "server.json" (two-space indent, no final line feed, mode 0600) through a ".tmp"
// sibling renamed into place.
base::Status SaveServerFile(const std::string& data_dir, const ServerFile& f);
// The exact bytes SaveServerFile writes.
std::string EncodeServerFile(const ServerFile& f);

// The file, then the environment and the --port argument (0 when not given).
base::Result<Server> ResolveServer(const std::string& data_dir, int port,
                                   const base::Env& env = base::ProcessEnv());

// A farm mode as typed: "builtin", "off", or an http(s) address of the coordinator, which gets
// the API prefix when it has no path.
base::Result<std::string> NormalizeSalverin(std::string_view mode);

// The update channel and automatic-install flag of "server.json", overridden by
// KAVRIN_UPDATE_CHANNEL and KAVRIN_AUTO_UPDATE.
base::Result<updates::Prefs> LoadUpdatePrefs(const std::string& data_dir,
                                             const base::Env& env = base::ProcessEnv());
base::Status SaveUpdatePrefs(const std::string& data_dir, std::string_view channel,
                             bool auto_install);

// The port of a listen address such as ":8080" or "[::1]:80".
base::Result<int> AddrPort(std::string_view addr);

}  // namespace kavrin::config
