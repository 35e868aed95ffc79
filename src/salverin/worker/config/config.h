// The farm worker's settled configuration: command-line options over environment variables over
// built-in defaults, read once at start and read-only afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace base::net {
class TLSConfig;
}

namespace salverin::worker::config {

// The coordinator's address when neither the option nor API_URL names one.
inline constexpr std::string_view kDefaultAPIURL = "http://127.0.0.1:8080";

// The option parser's answer to -h, -help and --help.
inline const base::Sentinel ErrHelp{"flag: help requested"};

struct Config {
  std::string api_url;
  std::string ffmpeg_bin;
  std::string ffprobe_bin;
  std::string vmaf_ffmpeg_bin;
  std::string tesseract_bin;
  std::string playback_signal;
  std::string slots_dir;
  std::string slots_config;
  std::string session_dir;
  std::string log_level;
  std::string log_file;
  bool debug = false;
  std::string work_dir;
  std::string staged_dir;
  bool self_update_disabled = false;
  std::string vaapi_device;
  std::string qsv_device;
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_server_name;
  std::string pki_dir;

  // The TLS client settings towards the coordinator, or null without TLS_CA_FILE: trust only the
  // certificates of that file ("no certificate in <file>" when it holds none), expect
  // TLS_SERVER_NAME (empty: the address's host), TLS 1.2 or newer, and present the key pair of
  // TLS_CERT_FILE and TLS_KEY_FILE when a certificate file is named. Read errors come back as
  // they are.
  base::Result<std::shared_ptr<const base::net::TLSConfig>> TLS() const;
};

// Builds the configuration from the arguments after the mode word and the environment. Help
// requests and parse errors come back as errors after the option summary was appended to
// diagnostics; so do the retired-variable warnings. An explicitly empty api-url fails with
// "API_URL is required".
base::Result<Config> Load(const std::vector<std::string>& args, const base::Env& env,
                          std::string* diagnostics);

// The first path when it exists or the second does not; else the second.
std::string FirstExisting(const std::string& first, const std::string& second);

// "1", "t", "T", "true", "TRUE", "True" are true; anything else is false.
bool EnvBool(std::string_view value);

}  // namespace salverin::worker::config
