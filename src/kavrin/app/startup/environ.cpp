/*
 * Filters an environment down to the variables that may be handed on. AllowedEnviron cuts each
 * entry at its first equals sign and asks AllowedVariable about the name, which passes on an exact
 * match in one table or on a listed prefix in the other. Anything matching neither is dropped
 * without a message, so a newly read variable has to be added to a table to reach a restarted
 * server or a child process.
 */
#include "kavrin/app/startup/environ.h"

#include <algorithm>
#include <array>

namespace kavrin::startup {

namespace {

constexpr std::string_view kNames[] = {
    // The system and the user's session.
    "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "LANGUAGE", "TZ", "TMPDIR", "TERM",
    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "SSL_CERT_FILE",
    "SSL_CERT_DIR", "NO_COLOR",
    // The server's and the workers' configuration.
    "ADDR", "DATA_DIR", "DATABASE_URL", "TMDB_API_KEY", "TMDB_BASE_URL", "TMDB_IMAGE_BASE_URL",
    "OPENSUBTITLES_API_KEY", "WORKER_TOKEN", "WORKER_NAME", "INDEX_INTERVAL", "IMAGE_CACHE_DIR",
    "SUBTITLE_CACHE_DIR", "PREVIEW_CACHE_DIR", "MEDIA_ROOT", "WORK_DIR", "LOCAL_WORKER",
    "PLAYBACK_ENGINE", "PLAYBACK_SIGNAL", "SERVER_CERT_FILE", "SERVER_KEY_FILE", "LOG_LEVEL",
    "LOG_DIR", "METRICS_ADDR", "API_URL", "FFMPEG_BIN", "FFPROBE_BIN", "SPATIAL_BIN",
    "VIDEO_ENCODER", "VAAPI_DEVICE", "HDHOMERUN_URLS", "TUNER_HOSTS", "SLOTS_DIR", "SLOTS_CONFIG",
    "TLS_CA_FILE", "TLS_CERT_FILE", "TLS_KEY_FILE", "TLS_SERVER_NAME", "SALVERIN",
    "SELFUPDATE_DISABLED", "WORKER_REGISTRY_URL", "WORKER_HOSTED", "KAVRIN_DISCOVERY",
    "KAVRIN_SERVICE", "KAVRIN_UPDATE_CHECK", "KAVRIN_UPDATE_URL", "KAVRIN_UPDATE_CHANNEL",
    "KAVRIN_AUTO_UPDATE", "KAVRIN_MEDIA_MIRROR", "KAVRIN_REQUIRE_DEVICES", "KAVRIN_OPEN_JOIN",
    "KAVRIN_DEMO_NOTICE", "KAVRIN_GEOCODER_URL", "KAVRIN_INSTALL", "KAVRIN_UPDATE_INSECURE",
    "KAVRIN_UPDATE_TEST_KEY", "KAVRIN_TEST_SYSTEM_ROOT"};

// Whole families pass by prefix: LC_ALL passes through "LC_", while a new KAVRIN_ name outside
// these families needs its own entry in kNames.
constexpr std::string_view kPrefixes[] = {"KAVRIN_WEB_", "KAVRIN_GUIDE_", "KAVRIN_PLEX_",
                                          "SALVERIN_",   "OTEL_",         "LC_"};

}  // namespace

bool AllowedVariable(std::string_view name) {
  if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) return true;
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [name](std::string_view p) { return name.starts_with(p); });
}

std::vector<std::string> AllowedEnviron(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& e : env) {
    // Only the first equals sign splits, so a value may hold more of them: "TZ=a=b" has the name
    // TZ and is copied whole. An entry without one has no name and is dropped.
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    if (AllowedVariable(std::string_view(e).substr(0, eq))) out.push_back(e);
  }
  return out;
}

}  // namespace kavrin::startup
