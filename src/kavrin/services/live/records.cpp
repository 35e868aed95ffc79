/*
 * Writes the tracker's live records as JSON and reads the heartbeats that players send. Writing is
 * a set of to_json overloads that nlohmann finds by argument type, so a Snapshot pulls in its
 * sessions and workers, and those their own parts. Many empty or zero members are left out, and a
 * reader has to take a missing key as that default. Reading starts at DecodeHeartbeat, which
 * parses the body and hands each member to Read, where the type of the field picks the conversion.
 * The keys of Client, FragmentStats and SpatialReport are spelled out once for each direction and
 * must stay the same in both.
 */
#include "kavrin/services/live/records.h"

#include <nlohmann/json.hpp>

namespace kavrin::live {

using J = nlohmann::ordered_json;

namespace {

// Members omitted when empty.
template <typename T>
void Opt(J& j, const char* key, const T& v) {
  // Compares with the type's default value, "" for a string or 0 for a number, so the output does
  // not tell "zero" from "not known".
  if (v != T{}) j[key] = v;
}

void OptNum(J& j, const char* key, double v) {
  // Only exact zero is dropped; negative values are written.
  if (v != 0) j[key] = v;
}

}  // namespace

// Mode and source are written even when empty, so a reader can count on both keys.
void to_json(J& j, const Decision& v) {
  j = J::object();
  j["mode"] = v.mode;
  j["source"] = v.source;
  Opt(j, "target", v.target);
  Opt(j, "reason", v.reason);
  if (v.why) j["why"] = *v.why;
}

void to_json(J& j, const FragmentStats& v) {
  j = J::object();
  j["count"] = v.count;
  j["bytes"] = v.bytes;
  j["ms"] = v.ms;
  OptNum(j, "ttfb_ms", v.ttfb_ms);
  OptNum(j, "max_ms", v.max_ms);
  OptNum(j, "max_ttfb_ms", v.max_ttfb_ms);
}

void to_json(J& j, const SpatialReport& v) {
  // Every member below is conditional. Without this line a report with nothing set would be
  // written as null and not as {}.
  j = J::object();
  // The level readings are tested for presence, not for zero, because 0 dB is a real measurement
  // and has to be written.
  if (v.input_db) j["input_db"] = *v.input_db;
  if (v.input_peak_db) j["input_peak_db"] = *v.input_peak_db;
  if (v.heights_db) j["heights_db"] = *v.heights_db;
  if (v.encoded_db) j["encoded_db"] = *v.encoded_db;
  if (v.encoded_peak_db) j["encoded_peak_db"] = *v.encoded_peak_db;
  Opt(j, "encoded_check", v.encoded_check);
  Opt(j, "route", v.route);
  Opt(j, "route_channels", v.route_channels);
  Opt(j, "output_channels", v.output_channels);
  Opt(j, "max_output_channels", v.max_output_channels);
  Opt(j, "audio_option", v.audio_option);
  Opt(j, "playing_codec", v.playing_codec);
  Opt(j, "activator", v.activator);
  OptNum(j, "speed", v.speed);
  Opt(j, "fallback", v.fallback);
}

void to_json(J& j, const Client& v) {
  j = J::object();
  Opt(j, "player", v.player);
  // State, position and duration are always present, so a play at second 0 still shows its
  // position.
  j["state"] = v.state;
  j["position_s"] = v.position_s;
  j["duration_s"] = v.duration_s;
  Opt(j, "quality", v.quality);
  Opt(j, "level", v.level);
  OptNum(j, "bandwidth_kbps", v.bandwidth_kbps);
  OptNum(j, "buffer_s", v.buffer_s);
  Opt(j, "dropped_frames", v.dropped_frames);
  Opt(j, "decoded_frames", v.decoded_frames);
  Opt(j, "stalls", v.stalls);
  OptNum(j, "stall_ms", v.stall_ms);
  OptNum(j, "first_frame_ms", v.first_frame_ms);
  OptNum(j, "seek_ms", v.seek_ms);
  Opt(j, "level_switches", v.level_switches);
  OptNum(j, "rtt_ms", v.rtt_ms);
  OptNum(j, "download_kbps", v.download_kbps);
  // The key ends in "_ms" although the field does not; DecodeHeartbeat uses the same pair of
  // names.
  OptNum(j, "fragment_ttfb_ms", v.fragment_ttfb);
  OptNum(j, "fragment_ttfb_max_ms", v.fragment_ttfb_max);
  OptNum(j, "fragment_max_ms", v.fragment_max_ms);
  if (!v.errors.empty()) j["errors"] = v.errors;
  if (v.fragments) j["fragments"] = *v.fragments;
  if (v.spatial) j["spatial"] = *v.spatial;
}

void to_json(J& j, const Link& v) {
  j = J::object();
  OptNum(j, "worker_to_api_kbps", v.worker_to_api_kbps);
  OptNum(j, "worker_ttfb_ms", v.worker_ttfb_ms);
  OptNum(j, "worker_ttfb_max_ms", v.worker_ttfb_max_ms);
  OptNum(j, "api_to_client_kbps", v.api_to_client_kbps);
  j["segments"] = v.segments;
  j["bytes"] = v.bytes;
}

void to_json(J& j, const Transcode& v) {
  j = J::object();
  j["running"] = v.running;
  OptNum(j, "speed", v.speed);
  OptNum(j, "fps", v.fps);
  OptNum(j, "out_time_s", v.out_time_s);
  OptNum(j, "disk_read_mbps", v.disk_read_mbps);
  OptNum(j, "disk_latency_ms", v.disk_latency_ms);
  j["hardware"] = v.hardware;
  Opt(j, "encoder", v.encoder);
}

// Identity, times and the nested records are written every time, while descriptive texts appear
// only once they are filled in. The output keeps the order of these assignments because J is the
// ordered JSON type.
void to_json(J& j, const Session& v) {
  j = J::object();
  j["id"] = v.id;
  j["user_id"] = v.user_id;
  j["user"] = v.user_name;
  j["file_id"] = v.file_id;
  j["kind"] = v.kind;
  if (v.item) j["item"] = *v.item;
  j["title"] = v.title;
  Opt(j, "subtitle", v.subtitle);
  Opt(j, "poster_path", v.poster_path);
  j["mode"] = v.mode;
  j["container"] = v.container;
  j["started_at"] = base::FormatRFC3339(v.started_at);
  j["last_seen_at"] = base::FormatRFC3339(v.last_seen_at);
  Opt(j, "remote_addr", v.remote_addr);
  Opt(j, "user_agent", v.user_agent);
  Opt(j, "device", v.device);
  Opt(j, "device_kind", v.device_kind);
  Opt(j, "delivery", v.delivery);
  Opt(j, "variant", v.variant);
  Opt(j, "variant_label", v.variant_label);
  Opt(j, "bandwidth", v.bandwidth);
  Opt(j, "audio_track", v.audio_track);
  j["video"] = v.video;
  j["audio"] = v.audio;
  Opt(j, "worker", v.worker);
  // Written only as true; a missing key means false.
  if (v.warming) j["warming"] = true;
  j["client"] = v.client;
  j["link"] = v.link;
  j["transcode"] = v.transcode;
  if (v.capabilities) {
    // Goes through the plain JSON type, which sorts its keys, so the members of "capabilities"
    // come out alphabetically and not in the order used elsewhere here.
    nlohmann::json caps = *v.capabilities;
    j["capabilities"] = caps;
  }
}

void to_json(J& j, const Pressure& v) {
  // A braced list made up only of pairs that start with a string becomes a JSON object. Unlike the
  // records built with Opt, this one writes its zeros too.
  j = J{{"cpu", v.cpu},
        {"iowait", v.iowait},
        {"load_ratio", v.load_ratio},
        {"slots", v.slots},
        {"reserved", v.reserved},
        {"capacity", v.capacity},
        {"free", v.free},
        {"score", v.score},
        {"instant", v.instant},
        {"pressured", v.pressured},
        {"viewers", v.viewers},
        {"preemptible", v.preemptible},
        {"viewer_score", v.viewer_score}};
}

void to_json(J& j, const WorkerTranscoder& v) {
  j = J::object();
  j["applied"] = v.applied;
  j["software"] = v.software;
  Opt(j, "work_dir", v.work_dir);
  Opt(j, "error", v.error);
  Opt(j, "device", v.device);
  Opt(j, "default_device", v.default_device);
  // No empty list is written: a missing "devices" key stands for none.
  if (!v.devices.empty()) j["devices"] = v.devices;
  j["gpu_transcodes"] = v.gpu_transcodes;
}

void to_json(J& j, const WorkerView& v) {
  j = J::object();
  j["name"] = v.name;
  j["online"] = v.online;
  Opt(j, "encoder", v.encoder);
  OptNum(j, "load_1", v.load_1);
  Opt(j, "cpus", v.cpus);
  j["sessions"] = v.sessions;
  j["active"] = v.active;
  j["paused"] = v.paused;
  j["pressure"] = v.pressure;
  if (v.transcoder) j["transcoder"] = *v.transcoder;
}

// Flattens a worker's view into one point in time, taking the load and session counts from the
// view and the rest from its pressure. The time is the caller's.
WorkerSample SampleOf(const WorkerView& v, base::Time at) {
  const auto& p = v.pressure;
  // Filled by position, so this order must follow the member order of WorkerSample. Exchanging two
  // values of the same type would still compile and put each under the other's name.
  return WorkerSample{at,       v.load_1, v.cpus,     v.sessions, v.active, v.paused, p.cpu,
                      p.iowait, p.slots,  p.reserved, p.capacity, p.score,  p.instant};
}

void to_json(J& j, const WorkerSample& v) {
  // All members are written, zeros included, so every sample has the same keys.
  j = J{{"at", base::FormatRFC3339(v.at)},
        {"load_1", v.load_1},
        {"cpus", v.cpus},
        {"sessions", v.sessions},
        {"active", v.active},
        {"paused", v.paused},
        {"cpu", v.cpu},
        {"iowait", v.iowait},
        {"slots", v.slots},
        {"reserved", v.reserved},
        {"capacity", v.capacity},
        {"score", v.score},
        {"instant", v.instant}};
}

void to_json(J& j, const Headroom& v) {
  j = J{{"free", v.free},
        {"capacity", v.capacity},
        {"reserve", v.reserve},
        {"background", v.background}};
  // Added after the list because it is the one member that may be left out.
  Opt(j, "reason", v.reason);
}

void to_json(J& j, const Sample& v) {
  j = J::object();
  j["at"] = base::FormatRFC3339(v.at);
  j["state"] = v.state;
  Opt(j, "variant", v.variant);
  Opt(j, "worker", v.worker);
  j["client"] = v.client;
  j["link"] = v.link;
  j["transcode"] = v.transcode;
}

void to_json(J& j, const Snapshot& v) {
  j = J::object();
  j["at"] = base::FormatRFC3339(v.at);
  // Set to an array before the loop so that no sessions gives [] and not a missing key; the same
  // holds for the workers below.
  j["sessions"] = J::array();
  for (const auto& s : v.sessions) j["sessions"].push_back(s);
  j["workers"] = J::array();
  for (const auto& w : v.workers) j["workers"].push_back(w);
  j["headroom"] = v.headroom;
}

namespace {

using JS = nlohmann::json;

// Names only the member itself, without its parent: a bad count inside "fragments" is reported as
// "count".
base::Error WrongType(const char* key) {
  return base::Errorf("invalid heartbeat: member {} has the wrong type", base::Quote(key));
}

// Takes one member's value; false when it is of another kind. Numbers take any JSON number or a
// boolean (as 1 or 0), as the players have always been free to send.
bool Take(const JS& m, std::string& out) {
  if (!m.is_string()) return false;
  out = m.get<std::string>();
  return true;
}

bool Take(const JS& m, double& out) {
  if (m.is_boolean()) {
    out = m.get<bool>() ? 1 : 0;
  } else if (m.is_number()) {
    out = m.get<double>();
  } else {
    return false;
  }
  return true;
}

bool Take(const JS& m, int64_t& out) {
  // Must come before the signed test, because nlohmann's is_number_integer is also true for
  // unsigned values. Without it 18446744073709551615 would pass through the signed branch and wrap
  // to -1.
  if (m.is_number_unsigned()) {
    if (m.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = m.get<int64_t>();
  } else if (m.is_number_integer()) {
    // Parsed integers that get here are negative, since the parser stores the others as unsigned.
    out = m.get<int64_t>();
  } else if (m.is_number_float()) {
    double d = m.get<double>();
    // The bounds are -2^63, which fits, and 2^63, which is the first value that does not; casting
    // a double outside them is undefined. Written as a negated test, it refuses NaN as well.
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)) return false;
    // Drops the fraction toward zero: 3.0 gives 3 and 12.9 gives 12.
    out = static_cast<int64_t>(d);
  } else if (m.is_boolean()) {
    out = m.get<bool>() ? 1 : 0;
  } else {
    return false;
  }
  return true;
}

// The optional gets its value only after a successful read, so a 0 that was sent stays distinct
// from nothing sent.
bool Take(const JS& m, std::optional<double>& out) {
  double d = 0;
  if (!Take(m, d)) return false;
  out = d;
  return true;
}

bool Take(const JS& m, std::map<std::string, int64_t>& out) {
  if (!m.is_object()) return false;
  // Collected aside so that one bad entry leaves `out` as it was.
  std::map<std::string, int64_t> taken;
  for (const auto& [key, value] : m.items()) {
    // A null entry is refused here, although a null member is skipped by Read: {"errors":null}
    // passes and {"errors":{"a":null}} fails.
    if (!Take(value, taken[key])) return false;
  }
  out = std::move(taken);
  return true;
}

// One member into `out`, left as it is when the member is absent or null.
template <typename T>
base::Status Read(const JS& j, const char* key, T& out) {
  auto it = j.find(key);
  // The tests run in this order because the iterator may only be followed once it is known not to
  // be the end. The field must have exactly one of the types Take is written for, since a
  // non-const reference does not bind through a conversion.
  if (it == j.end() || it->is_null() || Take(*it, out)) return base::Ok();
  return WrongType(key);
}

// The first failure of reads made in order, or success.
base::Status First(std::initializer_list<base::Status> reads) {
  // All reads have already run when this loop starts, as the list is built first. A failure
  // therefore does not stop the later reads; it only decides which error is reported, the earliest
  // in the list.
  for (const base::Status& st : reads) {
    if (!st) return st;
  }
  return base::Ok();
}

base::Status Decode(const JS& j, FragmentStats& v) {
  return First({Read(j, "count", v.count), Read(j, "bytes", v.bytes), Read(j, "ms", v.ms),
                Read(j, "ttfb_ms", v.ttfb_ms), Read(j, "max_ms", v.max_ms),
                Read(j, "max_ttfb_ms", v.max_ttfb_ms)});
}

base::Status Decode(const JS& j, SpatialReport& v) {
  return First({Read(j, "input_db", v.input_db), Read(j, "input_peak_db", v.input_peak_db),
                Read(j, "heights_db", v.heights_db), Read(j, "encoded_db", v.encoded_db),
                Read(j, "encoded_peak_db", v.encoded_peak_db),
                Read(j, "encoded_check", v.encoded_check), Read(j, "route", v.route),
                Read(j, "route_channels", v.route_channels),
                Read(j, "output_channels", v.output_channels),
                Read(j, "max_output_channels", v.max_output_channels),
                Read(j, "audio_option", v.audio_option), Read(j, "playing_codec", v.playing_codec),
                Read(j, "activator", v.activator), Read(j, "speed", v.speed),
                Read(j, "fallback", v.fallback)});
}

// An object member decoded into `out`, left empty when the member is absent or null.
template <typename T>
base::Status ReadObject(const JS& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  // Checked here because find on a value that is not an object finds nothing, and an array would
  // then pass as an object without members.
  if (!it->is_object()) return WrongType(key);
  // The value is created before its members are read, so {} gives a present record with defaults.
  // After a failure it may be partly filled, and the caller has to drop it.
  return Decode(*it, out.emplace());
}

}  // namespace

// Turns one request body into a Client or an error that can be shown as text. Members with unknown
// names are ignored, and missing ones keep the defaults of Client.
base::Result<Client> DecodeHeartbeat(std::string_view body) {
  // The last argument turns exceptions off: bad text, an empty body included, gives a discarded
  // value that the next line tests.
  JS j = JS::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Error("invalid heartbeat: malformed JSON");
  // Without this test "[]" would be taken as a heartbeat with nothing in it, because each lookup
  // would find no member and report success.
  if (!j.is_object()) return base::Error("invalid heartbeat: not a JSON object");
  Client v;
  auto st = First({
      Read(j, "player", v.player),
      Read(j, "state", v.state),
      Read(j, "position_s", v.position_s),
      Read(j, "duration_s", v.duration_s),
      Read(j, "quality", v.quality),
      Read(j, "level", v.level),
      Read(j, "bandwidth_kbps", v.bandwidth_kbps),
      Read(j, "buffer_s", v.buffer_s),
      Read(j, "dropped_frames", v.dropped_frames),
      Read(j, "decoded_frames", v.decoded_frames),
      Read(j, "stalls", v.stalls),
      Read(j, "stall_ms", v.stall_ms),
      Read(j, "first_frame_ms", v.first_frame_ms),
      Read(j, "seek_ms", v.seek_ms),
      Read(j, "level_switches", v.level_switches),
      Read(j, "rtt_ms", v.rtt_ms),
      Read(j, "download_kbps", v.download_kbps),
      Read(j, "fragment_ttfb_ms", v.fragment_ttfb),
      Read(j, "fragment_ttfb_max_ms", v.fragment_ttfb_max),
      Read(j, "fragment_max_ms", v.fragment_max_ms),
      Read(j, "errors", v.errors),
      ReadObject(j, "fragments", v.fragments),
      ReadObject(j, "spatial", v.spatial),
  });
  // One wrong member refuses the whole heartbeat; the fields already read are dropped with `v`.
  if (!st) return std::unexpected(st.error());
  return v;
}

}  // namespace kavrin::live
