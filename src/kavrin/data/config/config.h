// The configuration of the server and media worker processes from the environment, the database
// address with its "database.json", and the named data locations.
//
// The records hold secrets (the worker token, the film-database key, the database address with
// its password): they have no text or JSON form on purpose. Show a database address only
// through DatabaseLabel.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/net/net.h"
#include "base/time.h"
#include "kavrin/data/sharepath/sharepath.h"

namespace kavrin::config {

// The server process's configuration.
struct API {
  std::string addr;          // ADDR, ":8080"
  std::string data_dir;      // DATA_DIR, "."
  std::string database_url;  // DATABASE_URL, else "database.json", else the SQLite file
  bool database_fixed = false;
  std::string tmdb_api_key;        // TMDB_API_KEY
  std::string open_subtitles_key;  // OPENSUBTITLES_API_KEY
  std::string worker_token;        // WORKER_TOKEN, required
  base::Duration index_interval{};
  std::string image_cache_dir;
  std::string subtitle_cache_dir;
  std::string preview_cache_dir;
  std::string salverin_api_url;
  std::string salverin_web_url;
  bool salverin_builtin = false;
  sharepath::Map salverin_share;
  std::string media_root;
  std::string salverin_credential_dir;
  std::string salverin_link_addr;
  // Whether SALVERIN_LINK_ADDR chose the session hub's address; without it the hub takes another
  // free port when its usual one is taken.
  bool salverin_link_addr_set = false;
  std::string salverin_link_url;
  std::string playback_engine;
  std::string web_url;
  std::string server_cert_file;
  std::string server_key_file;
};

// The media worker process's configuration.
struct Worker {
  std::string api_url;
  std::string token;
  std::string name;
  std::string media_root;
  std::string work_dir;
  std::string ffmpeg_bin;
  std::string ffprobe_bin;
  std::string spatial_bin;
  std::string video_encoder;
  std::string vaapi_device;
  std::vector<std::string> hdhomerun;
  // Tuner hosts the worker may use although they are neither on this computer nor on the local
  // network (TUNER_HOSTS; salverin::media::session::TunerHosts), the farm's allow list too.
  std::vector<std::string> tuner_hosts;
  std::string playback_signal;
  std::string slots_dir;
  std::string slots_config;
  // TLS client settings toward the server; absent when TLS_CA_FILE is unset. The peer is always
  // verified, against TLS_SERVER_NAME or else the host of API_URL.
  std::optional<base::net::TLSOptions> tls;
};

base::Result<API> LoadAPI(const base::Env& env = base::ProcessEnv());

// The folders of the server's own farm credentials: the client's (SALVERIN_CREDENTIAL_DIR, else
// "salverin-client" of the data folder) and the admin's ("salverin-admin" of the data folder).
std::string FarmClientCredentialDir(const base::Env& env, const std::string& data_dir);
std::string FarmAdminCredentialDir(const std::string& data_dir);

// Paths that decide the defaults of the playback marker and the slot folder; tests replace the
// existence check.
using ExistsFunc = bool (*)(const std::string&);
base::Result<Worker> LoadWorker(const base::Env& env = base::ProcessEnv(),
                                ExistsFunc exists = nullptr);

base::Result<std::string> DatabaseURL(const std::string& data_dir,
                                      const base::Env& env = base::ProcessEnv());
base::Status SaveDatabaseURL(const std::string& data_dir, std::string_view url);

// Where a database address points, without credentials: the file of an SQLite address,
// "Postgres at host:port/db" for a URL, "a Postgres server" otherwise.
std::string DatabaseLabel(std::string_view url);

// One named data location.
struct StorePath {
  std::string kind;
  std::string label;
  std::string path;
  std::string variable;
  bool set = false;

  friend bool operator==(const StorePath&, const StorePath&) = default;
};
void to_json(nlohmann::json& j, const StorePath& p);
void to_json(nlohmann::ordered_json& j, const StorePath& p);

// The seven data locations: database, settings, images, previews, subtitles, work, logs.
base::Result<std::vector<StorePath>> StorePaths(const std::string& data_dir,
                                                const base::Env& env = base::ProcessEnv());

// The folders of the data locations: the variable's value when set, else the default below the
// data folder.
std::string ImageCacheDir(const std::string& data_dir, const base::Env& env = base::ProcessEnv());
std::string PreviewCacheDir(const std::string& data_dir, const base::Env& env = base::ProcessEnv());
std::string SubtitleCacheDir(const std::string& data_dir,
                             const base::Env& env = base::ProcessEnv());
std::string WorkDir(const std::string& data_dir, const base::Env& env = base::ProcessEnv());
std::string LogDir(const std::string& data_dir, const base::Env& env = base::ProcessEnv());

}  // namespace kavrin::config
