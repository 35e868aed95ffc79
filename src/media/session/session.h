// The streaming-session contract: the records a client, the coordinator and a worker exchange
// about a session, the rules an open request must keep, the grant's signed payload, the errors
// that cross HTTP as status codes, the paths a client builds and the cleaning of a worker's load
// report. It holds no state and does no input or output.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace salverin::media::session {

// The longest name: session keys, readers, tracks and recordings.
inline constexpr size_t kMaxName = 128;
// The most rungs of a live ladder and the tallest rung.
inline constexpr size_t kMaxRungs = 6;
inline constexpr int kMaxRungHeight = 2160;
// The most cached keys a cleaned report keeps, and the longest tuner address.
inline constexpr size_t kMaxCached = 1024;
inline constexpr size_t kMaxTunerURL = 128;
// The first member of a grant's payload.
inline constexpr std::string_view kGrantFormat = "salverin-grant/2";

// The session kinds.
inline constexpr std::string_view kKindVOD = "vod";
inline constexpr std::string_view kKindLive = "live";
inline constexpr std::string_view kKindRecord = "record";
inline constexpr std::string_view kKindFile = "file";

// The errors that cross HTTP as status codes, in the order StatusCode searches them.
inline const base::Sentinel ErrNotReady{"the segment was not ready in time"};
inline const base::Sentinel ErrBusy{"the worker has no room for another transcode"};
inline const base::Sentinel ErrSuperseded{
    "a newer request restarted this transcode elsewhere in the file"};
inline const base::Sentinel ErrNotPlaced{"this session is not placed on this worker"};
inline const base::Sentinel ErrNotFound{"no such session, track or segment"};

// 1 to 128 bytes of letters, digits, ".", "_" and "-", not beginning with ".".
bool IsName(std::string_view s);

struct Encode {
  bool copy = false;
  std::string codec;
  bool ten_bit = false;
  int height = 0;
  int channels = 0;
  int bitrate_kbps = 0;
  std::string reason;
  bool operator==(const Encode&) const = default;
};

// The video stream of a track: the source stream, its Dolby Vision handling and how it is
// produced. The media server's session description holds the same record with the encoding of
// its own planner, so the encoding's type is a parameter.
template <typename E>
struct VideoOf {
  int index = 0;
  std::string codec;
  int height = 0;
  bool is_hdr = false;
  // A PQ source's peak from its HDR10 metadata, in units of 100 cd/m²; 0: not known.
  double tone_map_peak = 0;
  bool strip_dolby_vision = false;
  bool reshape_dolby_vision = false;
  bool keep_dolby_vision = false;
  int dolby_vision_profile = 0;
  E encode;
  bool operator==(const VideoOf&) const = default;
};
using Video = VideoOf<Encode>;

struct Audio {
  int index = 0;
  session::Encode encode;
  bool operator==(const Audio&) const = default;
};

struct Transcode {
  int target_vmaf = 0;
  std::string tone_map;
  bool skip_tone_map = false;
  int throttle_seconds = 0;
  bool operator==(const Transcode&) const = default;
};

struct Track {
  std::string id;
  std::string path;
  std::vector<double> boundaries;
  double segment_seconds = 0;
  double duration_s = 0;
  std::string container;
  std::optional<session::Video> video;
  std::optional<session::Audio> audio;
  session::Transcode transcode;
  bool operator==(const Track&) const = default;
};

struct VOD {
  std::vector<Track> tracks;
  bool operator==(const VOD&) const = default;
};

struct Rung {
  int height = 0;
  std::string bitrate;
  std::string max;
  std::string buffer;
  bool operator==(const Rung&) const = default;
};
// "{Height:720 Bitrate:3M Max:4M Buffer:6M}".
std::string FormatRung(const Rung& r);

struct Live {
  std::string channel;
  std::vector<Rung> rungs;
  bool operator==(const Live&) const = default;
};

struct Record {
  std::string id;
  std::string channel;
  std::string path;
  // When the recording ends; the zero time point stands for none.
  base::Time until{};
  bool operator==(const Record&) const = default;
};

struct File {
  std::string path;
  bool operator==(const File&) const = default;
};

// The request to open a session.
struct Open {
  std::string kind;
  std::string key;
  std::string reader;
  double start_s = 0;
  std::vector<std::string> needs;
  std::vector<std::string> prefer;
  std::vector<std::string> tuners;
  std::optional<session::VOD> vod;
  std::optional<session::Live> live;
  std::optional<session::Record> record;
  std::optional<session::File> file;
  bool operator==(const Open&) const = default;

  // Nothing when the request is acceptable, else the first problem.
  base::Status Validate() const;
  // A copy with every file path (vod tracks, the recording, the file) passed through map.
  Open MapPaths(const std::function<std::string(const std::string&)>& map) const;
};

// The canonical JSON text of an open (the compact form of its JSON record), and the lower-case
// hexadecimal SHA-256 of that text: what a grant names to cover exactly this open.
std::string CanonicalOpen(const Open& open);
std::string OpenDigest(const Open& open);

// The coordinator's signed permission for one worker to serve one open for one client.
struct Grant {
  std::string key;
  std::string worker;
  std::string client;
  base::Time expires{};
  // The kind and OpenDigest of the open as placed.
  std::string kind;
  std::string open_sha256;
  std::string signature;  // raw bytes; base64 in JSON
  bool operator==(const Grant&) const = default;

  // The exact bytes that are signed: ["salverin-grant/2",key,worker,client,expires,kind,
  // open_sha256], the expiry in UTC.
  std::string Payload() const;
  // True when key and worker are the grant's and now is before the expiry.
  bool Covers(std::string_view key, std::string_view worker, base::Time now) const;
  // True when the grant names this open: its kind and its digest.
  bool CoversOpen(const Open& open) const;
};

// Fills the grant's kind and open digest from the open as placed.
void BindOpen(Grant& grant, const Open& open);

// The body that opens a session on a worker.
struct Prepare {
  session::Open open;
  session::Grant grant;
  bool operator==(const Prepare&) const = default;
};

// The coordinator's answer to an open request.
struct Placement {
  std::string key;
  std::string worker;
  session::Grant grant;
  std::optional<session::Open> open;
  bool operator==(const Placement&) const = default;
};

// The body that moves a reader.
struct Move {
  double start_s = 0;
  bool operator==(const Move&) const = default;
};

// A client's session-link address as the coordinator lists it to workers.
struct Endpoint {
  std::string client;
  std::string url;
  bool operator==(const Endpoint&) const = default;
};

// A worker's session load, sent with every heartbeat.
struct Report {
  std::vector<std::string> kinds;
  std::vector<std::string> tuners;
  std::vector<std::string> cached;
  std::vector<std::string> linked;
  int running = 0;
  int readers = 0;
  int recordings = 0;
  int hardware_transcodes = 0;
  int software_transcodes = 0;
  int64_t cache_bytes = 0;
  bool operator==(const Report&) const = default;

  // A sanitised copy: known kinds once each, normalised tuners, names only in cached (at most
  // 1024) and linked, no negative counter.
  Report Clean() const;
};

struct SessionStatus {
  std::string key;
  std::string kind;
  int readers = 0;
  bool running = false;
  int64_t bytes = 0;
  base::Time last_access{};
  bool operator==(const SessionStatus&) const = default;
};

struct RecordStatus {
  std::string id;
  std::string state;
  std::string error;
  int64_t bytes = 0;
  base::Time started{};
  std::string path;
  bool operator==(const RecordStatus&) const = default;
};

// A worker's list of sessions.
struct Status {
  std::vector<SessionStatus> sessions;
  std::vector<RecordStatus> recordings;
  bool operator==(const Status&) const = default;
};

// One tuner's channel scan: its address beside the device's scan status.
struct TunerScan {
  std::string tuner;
  bool scanning = false;
  bool possible = false;
  int progress = 0;
  int found = 0;
  std::string source;
  bool operator==(const TunerScan&) const = default;
};

struct ScanReport {
  std::vector<TunerScan> tuners;
  bool operator==(const ScanReport&) const = default;
};

// The HTTP status for an error: 504 for a passed deadline, else the first sentinel above that
// the error is or wraps, else 502.
int StatusCode(const base::Error& err);
// The error for an HTTP status: none below 400, the sentinel of the status, else a plain error
// with the status's reason phrase.
std::optional<base::Error> FromStatus(int status);

// "/sessions/v1/{key}/readers/{reader}", both escaped as one path segment.
std::string ReaderPath(std::string_view key, std::string_view reader);
// "/sessions/v1/{key}/{track}/{name}" and "?r={reader}" when a reader is given.
std::string SegmentPath(std::string_view key, std::string_view track, std::string_view name,
                        std::string_view reader);
// N for exactly "seg<N>.m4s" (decimal, no sign, no leading zero).
std::optional<int64_t> ParseSegmentName(std::string_view name);
// "scheme://host[:port]" of a tuner address, the one form the media worker, the farm and its
// workers compare: a bare host gets http, the scheme and host are in lower case, user, path and
// query go, and the scheme's own port (80, 443) is left out. Refused: another scheme, a host
// that is not a name or an address, a port that is not 1 to 65535.
base::Result<std::string> TunerURL(std::string_view address);

// JSON forms with exactly the contract's member names; the from_json functions throw
// nlohmann's exceptions on a wrong type and std::invalid_argument on a bad time or base64.
void to_json(nlohmann::json& j, const Encode& v);
void from_json(const nlohmann::json& j, Encode& v);
void to_json(nlohmann::json& j, const Video& v);
void from_json(const nlohmann::json& j, Video& v);
void to_json(nlohmann::json& j, const Audio& v);
void from_json(const nlohmann::json& j, Audio& v);
void to_json(nlohmann::json& j, const Transcode& v);
void from_json(const nlohmann::json& j, Transcode& v);
void to_json(nlohmann::json& j, const Track& v);
void from_json(const nlohmann::json& j, Track& v);
void to_json(nlohmann::json& j, const VOD& v);
void from_json(const nlohmann::json& j, VOD& v);
void to_json(nlohmann::json& j, const Rung& v);
void from_json(const nlohmann::json& j, Rung& v);
void to_json(nlohmann::json& j, const Live& v);
void from_json(const nlohmann::json& j, Live& v);
void to_json(nlohmann::json& j, const Record& v);
void from_json(const nlohmann::json& j, Record& v);
void to_json(nlohmann::json& j, const File& v);
void from_json(const nlohmann::json& j, File& v);
void to_json(nlohmann::json& j, const Open& v);
void from_json(const nlohmann::json& j, Open& v);
void to_json(nlohmann::json& j, const Grant& v);
void from_json(const nlohmann::json& j, Grant& v);
void to_json(nlohmann::json& j, const Prepare& v);
void from_json(const nlohmann::json& j, Prepare& v);
void to_json(nlohmann::json& j, const Placement& v);
void from_json(const nlohmann::json& j, Placement& v);
void to_json(nlohmann::json& j, const Move& v);
void from_json(const nlohmann::json& j, Move& v);
void to_json(nlohmann::json& j, const Endpoint& v);
void from_json(const nlohmann::json& j, Endpoint& v);
void to_json(nlohmann::json& j, const Report& v);
void from_json(const nlohmann::json& j, Report& v);
void to_json(nlohmann::json& j, const SessionStatus& v);
void from_json(const nlohmann::json& j, SessionStatus& v);
void to_json(nlohmann::json& j, const RecordStatus& v);
void from_json(const nlohmann::json& j, RecordStatus& v);
void to_json(nlohmann::json& j, const Status& v);
void from_json(const nlohmann::json& j, Status& v);
void to_json(nlohmann::json& j, const TunerScan& v);
void from_json(const nlohmann::json& j, TunerScan& v);
void to_json(nlohmann::json& j, const ScanReport& v);
void from_json(const nlohmann::json& j, ScanReport& v);

// The record in a JSON text, or "decode <what>: <cause>".
template <typename T>
base::Result<T> Decode(std::string_view text, std::string_view what);
// The compact JSON text of a record.
template <typename T>
std::string EncodeJSON(const T& v);

}  // namespace salverin::media::session
