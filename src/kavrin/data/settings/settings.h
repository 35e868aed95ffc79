// The settings document: every setting of the media server that an administrator changes while
// the server runs, kept as one JSON object in the single row of the table "settings".
//
// A document is a plain value. Readers take a copy from the settings service and treat it as
// read-only; the operations below derive values from a copy without side effects.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/wire/config.h"

namespace date {
class time_zone;
}

namespace kavrin::settings {

// Wraps every refusal of a settings document.
inline const base::Sentinel ErrRejectedSettings{"invalid settings"};

// A background job kind ("scan", "previews", ...).
using Job = std::string;

// The seven job kinds that have a schedule window and a switch, in document order.
inline constexpr std::array<std::string_view, 7> kScheduledJobs = {
    "scan", "previews", "intros", "subtitles", "thumbnails", "chapters", "credits"};

// The interface languages the web application has.
inline constexpr std::array<std::string_view, 1> kLanguages = {"en"};

// The transcode options of an HLS session: what a session description carries.
struct Transcode {
  int64_t target_vmaf = 0;
  std::string tone_map;
  bool skip_tone_map = false;
  int64_t throttle_seconds = 0;
  bool operator==(const Transcode&) const = default;
};

// The configuration pushed to one media worker.
using WorkerConfig = wire::Config;

// The tuning of the Home recommendation rows.
struct Tuning {
  int64_t row_limit = 0;
  int64_t similar_rows = 0;
  int64_t genre_rows = 0;
  double top_rated_threshold = 0;
  base::Duration affinity_half_life{};
  double thumb_weight = 0;
  bool operator==(const Tuning&) const = default;
};

struct Server {
  std::string name;
  std::string public_url;
  std::string language = "en";
  bool check_for_updates = true;
  std::string trusted_networks;
  bool operator==(const Server&) const = default;
};

struct Library {
  int64_t index_interval_minutes = 360;
  int64_t probe_concurrency = 2;
  int64_t trash_days = 30;
  media::AudioDetection audio_names;

  base::Duration IndexInterval() const;
  bool operator==(const Library&) const = default;
};

struct OpenSubtitles {
  std::string username;
  std::string password;
  std::string api_key;
  bool operator==(const OpenSubtitles&) const = default;
};

struct Metadata {
  bool cache_artwork = true;
  std::string agent = "kavrin";
  bool local_assets = true;
  std::string tmdb_key;
  settings::OpenSubtitles open_subtitles;

  // A copy without the secrets (the film-database key, the subtitle account's password and key).
  Metadata Redacted() const;
  bool operator==(const Metadata&) const = default;
};

struct Subtitles {
  bool pre_extract = true;
  std::vector<std::string> languages = {"en"};
  int64_t concurrency = 1;

  // True when either code, lower-cased, is one of the wanted languages.
  bool Wants(std::string_view a, std::string_view b) const;
  bool operator==(const Subtitles&) const = default;
};

struct Transcoding {
  std::vector<hls::Rendition> renditions;
  int64_t max_encode_height = 1080;
  bool preserve_hdr = true;
  int64_t surround_bitrate_kbps = 640;
  int64_t surround_lite_bitrate_kbps = 448;
  int64_t stereo_bitrate_kbps = 192;
  int64_t stereo_lite_bitrate_kbps = 128;

  hls::Options Options() const;
  bool operator==(const Transcoding&) const = default;
};

struct Transcoder {
  std::map<std::string, std::string> devices;
  std::string default_device;
  int64_t max_gpu_transcodes = 0;
  int64_t max_cpu_transcodes = 0;
  std::string video_codec = "h264";
  std::string surround_codec = "eac3";
  bool tone_mapping = true;
  std::string tone_map_algorithm = "auto";
  bool constant_quality = false;
  int64_t target_vmaf = 93;
  int64_t throttle_seconds = 30;
  std::string work_dir;
  bool spatial_audio = false;

  Transcode Session() const;
  // The device of the named worker: its own entry, else the default device.
  std::string Device(std::string_view worker) const;
  WorkerConfig Worker(std::string_view worker) const;
  bool operator==(const Transcoder&) const = default;
};

struct Previews {
  bool enabled = true;
  int64_t clip_seconds = 4;
  int64_t height = 540;
  bool hover_clips = true;
  bool episode_clips = true;
  bool operator==(const Previews&) const = default;
};

struct Intros {
  bool detect = true;
  bool show_button = true;
  bool auto_skip = false;
  int64_t auto_skip_delay_s = 5;
  int64_t button_timeout_s = 0;
  int64_t max_scan_minutes = 12;
  int64_t min_intro_seconds = 10;
  int64_t max_intro_seconds = 240;
  bool operator==(const Intros&) const = default;
};

struct UpNext {
  bool autoplay = true;
  int64_t countdown_s = 10;
  bool operator==(const UpNext&) const = default;
};

struct Playback {
  int64_t cache_budget_bytes = int64_t{20} << 30;
  int64_t cache_miss_deadline_ms = 3000;

  base::Duration CacheMissDeadline() const;
  bool operator==(const Playback&) const = default;
};

struct Analysis {
  bool thumbnails = true;
  bool chapters = true;
  bool credits = true;
  bool operator==(const Analysis&) const = default;
};

struct Recommendations {
  int64_t row_limit = 20;
  int64_t similar_rows = 2;
  int64_t genre_rows = 2;
  double top_rated_minimum = 7.5;
  int64_t affinity_half_life_days = 30;
  int64_t thumb_weight = 3;
  int64_t refresh_days = 7;

  base::Duration RefreshPeriod() const;
  settings::Tuning Tuning() const;
  bool operator==(const Recommendations&) const = default;
};

struct Background {
  int64_t reserve_transcodes = 2;
  double max_pressure = 0.75;
  bool operator==(const Background&) const = default;
};

// A daily window of one job kind: mode "always", "window" or "off"; ends as "HH:MM".
struct Window {
  std::string mode = "always";
  std::string start;
  std::string end;

  // Whether the window is open at t on the clock of zone (null: UTC).
  bool Open(base::Time t, const date::time_zone* zone) const;
  // "turned off", "scheduled for 22:00–06:00" or "always on".
  std::string Describe() const;
  // The window's check with empty modes allowed.
  base::Status Validate(std::string_view name) const;
  // The window's check under a name; an empty mode passes only when allowed.
  base::Status Validate(std::string_view name, bool allow_empty) const;
  bool operator==(const Window&) const = default;
};

struct Schedule {
  std::string timezone = "UTC";
  settings::Window scan, previews, intros, subtitles, thumbnails, chapters, credits;

  // The window of a job kind; "always" for a kind without one.
  settings::Window Window(std::string_view job) const;
  // The zone named by Timezone; UTC when it cannot be loaded. Never null.
  const date::time_zone* Location() const;
  // The zone and every window, all failures joined.
  base::Status Validate() const;
  bool operator==(const Schedule&) const = default;
};

struct Guide {
  std::string country = "USA";
  std::string postal_code;
  std::string lineup_type = "ota";
  std::string lineup_id;
  std::string headend_id;
  std::string device;
  std::string lineup_name;
  int64_t days = 3;
  int64_t refresh_hours = 12;

  bool Configured() const;
  // The key that tells the guide service the lineup changed.
  std::string Fingerprint() const;
  bool operator==(const Guide&) const = default;
};

struct DVR {
  std::string library_id;
  int64_t start_early_minutes = 1;
  int64_t end_late_minutes = 2;
  bool operator==(const DVR&) const = default;
};

struct LiveTV {
  bool enabled = true;
  std::vector<std::string> tuners;
  settings::Guide guide;
  settings::DVR dvr;

  // Normalises the tuners and the guide and recorder values; all failures joined.
  base::Status Normalize();
  bool operator==(const LiveTV&) const = default;
};

struct Settings {
  settings::Server server;
  settings::Library library;
  settings::Metadata metadata;
  settings::Subtitles subtitles;
  settings::Transcoding transcoding;
  settings::Transcoder transcoder;
  settings::Previews previews;
  settings::Intros intros;
  settings::UpNext up_next;
  settings::Playback playback;
  settings::Analysis analysis;
  settings::Recommendations recommendations;
  settings::Background background;
  settings::Schedule schedule;
  settings::LiveTV live_tv;

  // Brings the document into canonical form in place, then checks every value; the failures
  // come back as one joined error, one message per line. The document is changed either way.
  base::Status Normalize();
  // The HLS planner options: the ladder with the codec choices of the transcoder section.
  hls::Options HLSOptions() const;
  bool operator==(const Settings&) const = default;
};

// The default document for the configured index interval (not normalised).
Settings Defaults(base::Duration index_interval);

// The host's name without a trailing "." and ".local"; "Kavrin" in a container or when the
// host has no usable name.
std::string DefaultServerName();
// The same with the environment and host name given (nullopt: the name cannot be read).
std::string DefaultServerName(const base::Env& env, const std::optional<std::string>& hostname);

// ---- JSON ----

// The document as JSON: sections and keys in their fixed order, secrets and empty window ends
// left out.
std::string Encode(const Settings& s);
void to_json(nlohmann::ordered_json& j, const Settings& s);

// Decodes JSON over a document: keys matched without regard to case, unknown keys ignored,
// absent keys kept, nested objects merged key by key, arrays replacing lists, null leaving a
// scalar unchanged and emptying a list or the device map. A malformed text or a value of the
// wrong JSON type fails and may leave the document partly changed.
base::Status DecodeOver(std::string_view json, Settings* s);

// ---- addresses ----

// An IPv4 or IPv6 network: the address cleared beyond its length.
struct Prefix {
  bool v4 = true;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes
  int bits = 0;

  // "192.168.1.0/24", "fd00::/8".
  std::string String() const;
  // Whether an address (text, IPv4, IPv6 or IPv4-mapped IPv6, zone ignored) lies in the network.
  bool Contains(std::string_view address) const;
  bool operator==(const Prefix&) const = default;
};

// Reads a comma-separated list of addresses, address/mask and prefixes.
base::Result<std::vector<Prefix>> ParseNetworks(std::string_view text);

// A tuner as scheme "://" host[:port]; empty for an empty text.
base::Result<std::string> NormalizeTunerURL(std::string_view text);

// "HH:MM" on a 24-hour clock as minutes after midnight.
base::Result<int> Clock(std::string_view text);

// Fails with "<name> must be between <lo> and <hi>" when v is outside the inclusive limits.
std::optional<base::Error> Within(std::string_view name, int64_t v, int64_t lo, int64_t hi);

}  // namespace kavrin::settings
