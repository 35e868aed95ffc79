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
#include "kavrin/hls/manifest.h"
#include "kavrin/media/info.h"
#include "kavrin/workers/config.h"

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
  int64_t TargetVMAF = 0;
  std::string ToneMap;
  bool SkipToneMap = false;
  int64_t ThrottleSeconds = 0;
  bool operator==(const Transcode&) const = default;
};

// The configuration pushed to one media worker.
using WorkerConfig = workers::Config;

// The tuning of the Home recommendation rows.
struct Tuning {
  int64_t RowLimit = 0;
  int64_t SimilarRows = 0;
  int64_t GenreRows = 0;
  double TopRatedThreshold = 0;
  base::Duration AffinityHalfLife{};
  double ThumbWeight = 0;
  bool operator==(const Tuning&) const = default;
};

struct Server {
  std::string Name;
  std::string PublicURL;
  std::string Language = "en";
  bool CheckForUpdates = true;
  std::string TrustedNetworks;
  bool operator==(const Server&) const = default;
};

struct Library {
  int64_t IndexIntervalMinutes = 360;
  int64_t ProbeConcurrency = 2;
  int64_t TrashDays = 30;
  media::AudioDetection AudioNames;

  base::Duration IndexInterval() const;
  bool operator==(const Library&) const = default;
};

struct OpenSubtitles {
  std::string Username;
  std::string Password;
  std::string APIKey;
  bool operator==(const OpenSubtitles&) const = default;
};

struct Metadata {
  bool CacheArtwork = true;
  std::string Agent = "kavrin";
  bool LocalAssets = true;
  std::string TMDBKey;
  settings::OpenSubtitles OpenSubtitles;

  // A copy without the secrets (the film-database key, the subtitle account's password and key).
  Metadata Redacted() const;
  bool operator==(const Metadata&) const = default;
};

struct Subtitles {
  bool PreExtract = true;
  std::vector<std::string> Languages = {"en"};
  int64_t Concurrency = 1;

  // True when either code, lower-cased, is one of the wanted languages.
  bool Wants(std::string_view a, std::string_view b) const;
  bool operator==(const Subtitles&) const = default;
};

struct Transcoding {
  std::vector<hls::Rendition> Renditions;
  int64_t MaxEncodeHeight = 1080;
  bool PreserveHDR = true;
  int64_t SurroundBitrateKbps = 640;
  int64_t SurroundLiteBitrateKbps = 448;
  int64_t StereoBitrateKbps = 192;
  int64_t StereoLiteBitrateKbps = 128;

  hls::Options Options() const;
  bool operator==(const Transcoding&) const = default;
};

struct Transcoder {
  std::map<std::string, std::string> Devices;
  std::string DefaultDevice;
  int64_t MaxGPUTranscodes = 0;
  int64_t MaxCPUTranscodes = 0;
  std::string VideoCodec = "h264";
  std::string SurroundCodec = "eac3";
  bool ToneMapping = true;
  std::string ToneMapAlgorithm = "auto";
  bool ConstantQuality = false;
  int64_t TargetVMAF = 93;
  int64_t ThrottleSeconds = 30;
  std::string WorkDir;
  bool SpatialAudio = false;

  Transcode Session() const;
  // The device of the named worker: its own entry, else the default device.
  std::string Device(std::string_view worker) const;
  WorkerConfig Worker(std::string_view worker) const;
  bool operator==(const Transcoder&) const = default;
};

struct Previews {
  bool Enabled = true;
  int64_t ClipSeconds = 4;
  int64_t Height = 540;
  bool HoverClips = true;
  bool EpisodeClips = true;
  bool operator==(const Previews&) const = default;
};

struct Intros {
  bool Detect = true;
  bool ShowButton = true;
  bool AutoSkip = false;
  int64_t AutoSkipDelayS = 5;
  int64_t ButtonTimeoutS = 0;
  int64_t MaxScanMinutes = 12;
  int64_t MinIntroSeconds = 10;
  int64_t MaxIntroSeconds = 240;
  bool operator==(const Intros&) const = default;
};

struct UpNext {
  bool Autoplay = true;
  int64_t CountdownS = 10;
  bool operator==(const UpNext&) const = default;
};

struct Playback {
  int64_t CacheBudgetBytes = int64_t{20} << 30;
  int64_t CacheMissDeadlineMs = 3000;

  base::Duration CacheMissDeadline() const;
  bool operator==(const Playback&) const = default;
};

struct Analysis {
  bool Thumbnails = true;
  bool Chapters = true;
  bool Credits = true;
  bool operator==(const Analysis&) const = default;
};

struct Recommendations {
  int64_t RowLimit = 20;
  int64_t SimilarRows = 2;
  int64_t GenreRows = 2;
  double TopRatedMinimum = 7.5;
  int64_t AffinityHalfLifeDays = 30;
  int64_t ThumbWeight = 3;
  int64_t RefreshDays = 7;

  base::Duration RefreshPeriod() const;
  settings::Tuning Tuning() const;
  bool operator==(const Recommendations&) const = default;
};

struct Background {
  int64_t ReserveTranscodes = 2;
  double MaxPressure = 0.75;
  bool operator==(const Background&) const = default;
};

// A daily window of one job kind: mode "always", "window" or "off"; ends as "HH:MM".
struct Window {
  std::string Mode = "always";
  std::string Start;
  std::string End;

  // Whether the window is open at t on the clock of zone (null: UTC).
  bool Open(base::Time t, const date::time_zone* zone) const;
  // "turned off", "scheduled for 22:00–06:00" or "always on".
  std::string Describe() const;
  // The window's check with empty modes allowed.
  base::Status Validate(std::string_view name) const;
  // The window's check under a name; an empty mode passes only when allowed.
  base::Status validate(std::string_view name, bool allow_empty) const;
  bool operator==(const Window&) const = default;
};

struct Schedule {
  std::string Timezone = "UTC";
  settings::Window Scan, Previews, Intros, Subtitles, Thumbnails, Chapters, Credits;

  // The window of a job kind; "always" for a kind without one.
  settings::Window Window(std::string_view job) const;
  // The zone named by Timezone; UTC when it cannot be loaded. Never null.
  const date::time_zone* Location() const;
  // The zone and every window, all failures joined.
  base::Status validate() const;
  bool operator==(const Schedule&) const = default;
};

struct Guide {
  std::string Country = "USA";
  std::string PostalCode;
  std::string LineupType = "ota";
  std::string LineupID;
  std::string HeadendID;
  std::string Device;
  std::string LineupName;
  int64_t Days = 3;
  int64_t RefreshHours = 12;

  bool Configured() const;
  // The key that tells the guide service the lineup changed.
  std::string Fingerprint() const;
  bool operator==(const Guide&) const = default;
};

struct DVR {
  std::string LibraryID;
  int64_t StartEarlyMinutes = 1;
  int64_t EndLateMinutes = 2;
  bool operator==(const DVR&) const = default;
};

struct LiveTV {
  bool Enabled = true;
  std::vector<std::string> Tuners;
  settings::Guide Guide;
  settings::DVR DVR;

  // Normalises the tuners and the guide and recorder values; all failures joined.
  base::Status normalize();
  bool operator==(const LiveTV&) const = default;
};

struct Settings {
  settings::Server Server;
  settings::Library Library;
  settings::Metadata Metadata;
  settings::Subtitles Subtitles;
  settings::Transcoding Transcoding;
  settings::Transcoder Transcoder;
  settings::Previews Previews;
  settings::Intros Intros;
  settings::UpNext UpNext;
  settings::Playback Playback;
  settings::Analysis Analysis;
  settings::Recommendations Recommendations;
  settings::Background Background;
  settings::Schedule Schedule;
  settings::LiveTV LiveTV;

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
base::Result<int> clock(std::string_view text);

// Fails with "<name> must be between <lo> and <hi>" when v is outside the inclusive limits.
std::optional<base::Error> within(std::string_view name, int64_t v, int64_t lo, int64_t hi);

}  // namespace kavrin::settings
