// The client of the HTTP interface of HDHomeRun network tuners: the tuners and channels behind a
// list of base addresses, a device's channel scan, and the signal of one channel measured by
// tuning it for a few seconds. The channel streams themselves are read by the sessions.
//
// A base address is a scheme and host without a trailing slash ("http://192.0.2.7"); paths are
// appended to it as it stands. The client keeps no state between calls, and every call may run
// concurrently with any other.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace salverin::media::hdhomerun {

// Every tuner of a device is in use (or the device refused a tune as such).
inline const base::Sentinel ErrTunersBusy{"hdhomerun: every tuner is busy"};

// How long one document request or a scan start may take.
inline constexpr base::Duration kRequestTimeout = std::chrono::seconds(10);
// How often a measurement reads the tuner status.
inline constexpr base::Duration kPollEvery = std::chrono::milliseconds(250);

// One device. `base_url` is the address the caller gave, not one the device reports.
struct Tuner {
  std::string id;
  std::string name;
  std::string model;
  int tuner_count = 0;
  std::string base_url;
  bool operator==(const Tuner&) const = default;
};

// One channel of a device's lineup; `number` (the guide number) is its identity.
struct Channel {
  std::string number;
  std::string name;
  bool hd = false;
  std::string video_codec;
  std::string audio_codec;
  bool playable = false;
  std::string reason;  // "Copy protected" or "Audio only" when not playable
  std::string tuner_id;
  std::string stream_url;  // the channel's MPEG-TS stream on the device; never written as JSON
  // The channel's audio is AC-4.
  bool AC4() const;
  bool operator==(const Channel&) const = default;
};

struct Lineup {
  std::vector<Tuner> tuners;
  std::vector<Channel> channels;
  bool operator==(const Lineup&) const = default;
};

struct ScanStatus {
  bool scanning = false;
  bool possible = false;
  int progress = 0;
  int found = 0;
  std::string source;
  bool operator==(const ScanStatus&) const = default;
};

struct Signal {
  int strength = 0;
  int quality = 0;
  int symbol = 0;
  std::string rating;  // "excellent", "good" or "poor"
  bool operator==(const Signal&) const = default;
};

// The JSON forms callers write ("channels" is null for a lineup without channels).
void to_json(nlohmann::json& j, const Tuner& v);
void to_json(nlohmann::json& j, const Channel& v);
void to_json(nlohmann::json& j, const Lineup& v);
void to_json(nlohmann::json& j, const ScanStatus& v);
void to_json(nlohmann::json& j, const Signal& v);

// ---- the device's documents ----
// Member names are matched without regard to case, unknown members are ignored and a missing
// or null member counts as empty or 0. A member of the wrong type, or a document that is not
// one JSON value of the expected shape, is an error.

// "/discover.json".
struct Discovery {
  std::string friendly_name;
  std::string model_number;
  std::string device_id;
  int tuner_count = 0;
  std::string lineup_url;
};

// One entry of the lineup document.
struct LineupEntry {
  std::string guide_number;
  std::string guide_name;
  std::string video_codec;
  std::string audio_codec;
  int hd = 0;
  int drm = 0;
  std::string url;
};

// One tuner of "/status.json"; `vct_number` is empty while the tuner is idle.
struct TunerStatus {
  std::string resource;
  std::string vct_number;
  int strength = 0;
  int quality = 0;
  int symbol = 0;
};

base::Result<Discovery> ParseDiscovery(std::string_view body);
base::Result<std::vector<LineupEntry>> ParseLineup(std::string_view body);
// "/lineup_status.json".
base::Result<ScanStatus> ParseScanStatus(std::string_view body);
base::Result<std::vector<TunerStatus>> ParseTunerStatus(std::string_view body);

// The channels of a device's lineup, in document order.
std::vector<Channel> ChannelsOf(const Discovery& d, const std::vector<LineupEntry>& entries);
// The rating of a measurement: by the symbol quality when it is above 0 and below the signal
// quality, else by the signal quality; 80 and up "excellent", 60 and up "good", else "poor".
std::string Rating(int quality, int symbol);
// Whether a device whose tuners report this can take one more tune for a measurement: at
// least one tuner free and no fewer free than the smaller of the tuner count and 2.
bool CanMeasure(const std::vector<TunerStatus>& tuners);

// ---- operations ----

// The tuners and channels behind the base addresses, visited in order. A guide number listed
// more than once keeps its first channel. Devices that fail are left out while any answers;
// when none does, the error names every failure.
base::Result<Lineup> Discover(const base::Context& ctx, const std::vector<std::string>& bases);
// The state of a device's channel scan.
base::Result<ScanStatus> Status(const base::Context& ctx, std::string_view base_url);
// Starts a channel scan of the device's source ("Antenna" when it names none) unless one runs.
base::Status StartScan(const base::Context& ctx, std::string_view base_url);
// Tunes the channel at stream_url for at most `limit` (plus one poll) and gives the signal of
// the tuner that reports the guide number.
base::Result<Signal> Measure(const base::Context& ctx, std::string_view base_url,
                             std::string_view stream_url, std::string_view channel,
                             base::Duration limit);

}  // namespace salverin::media::hdhomerun
