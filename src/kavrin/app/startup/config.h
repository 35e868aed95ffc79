// The media server's configuration: everything it takes from its environment, read once into one
// record before anything is built.
#pragma once

#include <string>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/settings/settings.h"

namespace kavrin::startup {

struct Config {
  // Addresses, folders, the database, the worker token and the farm's settings.
  config::API api;
  bool debug_log = false;  // LOG_LEVEL=debug
  // TMDB_API_KEY: fixes the film-database key, which the settings then cannot change.
  std::string tmdb_api_key;
  std::string tmdb_base_url;  // TMDB_BASE_URL: a stand-in for the film database
  // TMDB_IMAGE_BASE_URL: a stand-in for the film database's image service (before the size).
  std::string tmdb_image_base_url;
  // KAVRIN_GUIDE_URL, KAVRIN_GUIDE_IMAGES_URL and KAVRIN_GEOCODER_URL: stand-ins for the
  // TV-listings service, its picture service and the reverse geocoder; empty: the real ones.
  std::string guide_url;
  std::string guide_images_url;
  std::string geocoder_url;
  // KAVRIN_PLEX_URL and KAVRIN_PLEX_SIGNIN_URL: stand-ins for the Plex account service and
  // Plex's web sign-in page; empty: the real ones.
  std::string plex_url;
  std::string plex_sign_in_url;
  bool open_subtitles_key = false;  // OPENSUBTITLES_API_KEY is set
  bool update_check_off = false;    // KAVRIN_UPDATE_CHECK=0
  // LAN discovery, on unless KAVRIN_DISCOVERY=off (off in a record made by hand).
  bool discovery = false;
  // KAVRIN_REQUIRE_DEVICES (anything but "0" requires joined devices) and KAVRIN_OPEN_JOIN=1.
  bool require_devices = true;
  bool open_join = false;
  // KAVRIN_MEDIA_MIRROR: the direct-play mirror's base address, without trailing "/"; empty for
  // none.
  std::string media_mirror;
  // KAVRIN_TRUSTED_PROXIES: proxies whose forwarding headers name the client.
  std::vector<settings::Prefix> trusted_proxies;
  std::string demo_notice;  // KAVRIN_DEMO_NOTICE
  std::string web_url;      // KAVRIN_WEB_URL, without trailing "/"
  // The folders kept under the data folder unless a variable moves them.
  std::string preview_dir;  // PREVIEW_CACHE_DIR
  std::string log_dir;      // LOG_DIR
  std::string work_dir;     // WORK_DIR
  // The entries of the environment that the local media worker inherits.
  std::vector<std::string> inherited;
};

// Reads the configuration; fails on a missing or malformed required value, naming the variable.
base::Result<Config> LoadConfig(const base::Env& env);

}  // namespace kavrin::startup
