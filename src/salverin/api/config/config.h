// The coordinator's settings: command-line flags (one dash, "-name value" or "-name=value"), each
// defaulting to an environment variable and then to a built-in value, and the database address a
// stand-alone coordinator recorded in its data folder after a move.
//
// Built into the media server, the coordinator is started with exactly "-addr" (its loopback
// listener), "-data-dir", "-db-url", "-media-root /" and "-min-disk-free 2147483648"; every other
// setting comes from the server's environment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/time.h"

namespace salverin::api::config {

// The file of the data folder that records the database a stand-alone coordinator moved to.
inline constexpr char kDatabaseFile[] = "database.json";

// The release server's folder of worker releases, the default of -worker-registry-url.
inline constexpr char kDefaultWorkerRegistryURL[] = "https://releases.kavrin.app/salverin-worker";

struct Config {
  std::string addr;
  std::string database_url;
  // The address came from -db-url or DATABASE_URL (not from the data folder or the default).
  bool database_fixed = false;
  std::string data_dir;
  std::string media_root;
  std::string worker_registry_url;
  // Tuner hosts lent to the farm although they are neither on this computer nor on the local
  // network (TUNER_HOSTS, comma separated; media::session::TunerHosts).
  std::vector<std::string> tuner_hosts;
  // Where record sessions of this coordinator's clients may write, in the farm's view
  // (RECORDINGS_FOLDER); empty refuses them. A coordinator built into the media server is told
  // the server's recordings library instead.
  std::string recordings_folder;
  base::Duration auto_scan_poll_interval{};
  int vmaf_sample_runs = 0;
  int64_t min_disk_free = 0;
  bool require_client_credentials = false;
  // Client credentials are always required: a setting that turns them off was given, and is
  // ignored.
  bool client_credentials_off_ignored = false;
  std::string metrics_addr;
  // A stand-alone coordinator serves plain HTTP on an address that is not loopback (else TLS).
  bool insecure_plain_http = false;
};

// Reads args (flags only, no program name) over env. An unknown flag or a bad value gives the
// parser's sentence ("flag provided but not defined: -x", "invalid value ... for flag -x: ...");
// -h or -help gives ErrHelp. The usage is never printed here: Usage gives it to the caller.
base::Result<Config> LoadArgs(const std::vector<std::string>& args, const base::Env& env);

inline const base::Sentinel ErrHelp{"flag: help requested"};

// Every flag with its help text and its default under env.
std::string Usage(const base::Env& env);

// A positive duration such as "30s", "5m" or "1h30m".
base::Result<base::Duration> ParseAutoScanPollInterval(std::string_view text);

// The database address recorded in data_dir (empty when there is no record).
base::Result<std::string> SavedDatabaseURL(const std::string& data_dir);
// Records url in data_dir (0600, written whole or not at all); the folder is not created here.
base::Status SaveDatabaseURL(const std::string& data_dir, const std::string& url);

}  // namespace salverin::api::config
