// The records of the now-playing tracker: the public view of a play session, the load view of a
// media worker with its pressure, the fleet's transcode headroom, and the samples stored from
// them. Their JSON keys and order are what the activity page and the stored samples read.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/hls/player.h"
#include "kavrin/data/media/reasons.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::live {

// How the picture or the sound of a session is delivered.
struct Decision {
  std::string mode;  // "copy" or "transcode"
  std::string source;
  std::string target;
  std::string reason;
  std::optional<media::Reason> why;
};

struct FragmentStats {
  int64_t count = 0;
  int64_t bytes = 0;
  double ms = 0;
  double ttfb_ms = 0;
  double max_ms = 0;
  double max_ttfb_ms = 0;
};

struct SpatialReport {
  std::optional<double> input_db, input_peak_db, heights_db, encoded_db, encoded_peak_db;
  std::string encoded_check;
  std::string route;
  int64_t route_channels = 0, output_channels = 0, max_output_channels = 0;
  std::string audio_option, playing_codec, activator;
  double speed = 0;
  std::string fallback;
};

// The player's heartbeat report.
struct Client {
  std::string player;
  std::string state;
  double position_s = 0;
  double duration_s = 0;
  std::string quality;
  std::string level;
  double bandwidth_kbps = 0;
  double buffer_s = 0;
  int64_t dropped_frames = 0;
  int64_t decoded_frames = 0;
  int64_t stalls = 0;
  double stall_ms = 0;
  double first_frame_ms = 0;
  double seek_ms = 0;
  int64_t level_switches = 0;
  double rtt_ms = 0;
  double download_kbps = 0;
  double fragment_ttfb = 0;
  double fragment_ttfb_max = 0;
  double fragment_max_ms = 0;
  std::map<std::string, int64_t> errors;
  std::optional<FragmentStats> fragments;
  std::optional<SpatialReport> spatial;
};

// Transfer rates measured by the server.
struct Link {
  double worker_to_api_kbps = 0;
  double worker_ttfb_ms = 0;
  double worker_ttfb_max_ms = 0;
  double api_to_client_kbps = 0;
  int64_t segments = 0;
  int64_t bytes = 0;
};

// The worker's report on a session's encoder.
struct Transcode {
  bool running = false;
  double speed = 0;
  double fps = 0;
  double out_time_s = 0;
  double disk_read_mbps = 0;
  double disk_latency_ms = 0;
  bool hardware = false;
  std::string encoder;
};

// The public view of one play session.
struct Session {
  std::string id;
  std::string user_id;
  std::string user_name;
  std::string file_id;
  std::string kind;
  std::optional<store::ItemRef> item;
  std::string title;
  std::string subtitle;
  std::string poster_path;
  std::string mode;
  std::string container;
  base::Time started_at{};
  base::Time last_seen_at{};
  std::string remote_addr;
  std::string user_agent;
  std::string device;
  std::string device_kind;
  std::string delivery;
  std::string variant;
  std::string variant_label;
  int64_t bandwidth = 0;
  std::string audio_track;
  Decision video;
  Decision audio;
  std::string worker;
  bool warming = false;
  live::Client client;
  live::Link link;
  live::Transcode transcode;
  std::optional<hls::Description> capabilities;  // what the player declared it can play
};

// One worker's load, smoothed, with the hysteresis flag and the free capacity.
struct Pressure {
  double cpu = 0;
  double iowait = 0;
  double load_ratio = 0;
  double slots = 0;
  double reserved = 0;
  double capacity = 0;
  double free = 0;
  double score = 0;
  double instant = 0;
  bool pressured = false;
  double viewers = 0;
  int64_t preemptible = 0;
  double viewer_score = 0;
};

// The worker's report on its transcoder settings.
struct WorkerTranscoder {
  bool applied = false;
  bool software = false;
  std::string work_dir;
  std::string error;
  std::string device;
  std::string default_device;
  std::vector<workers::Device> devices;
  int64_t gpu_transcodes = 0;
};

// One worker as the activity page shows it.
struct WorkerView {
  std::string name;
  bool online = false;
  std::string encoder;
  double load_1 = 0;
  int64_t cpus = 0;
  int64_t sessions = 0;
  int64_t active = 0;
  int64_t paused = 0;
  live::Pressure pressure;
  std::optional<WorkerTranscoder> transcoder;
};

// One stored load sample of a worker.
struct WorkerSample {
  base::Time at{};
  double load_1 = 0;
  int64_t cpus = 0;
  int64_t sessions = 0, active = 0, paused = 0;
  double cpu = 0, iowait = 0, slots = 0, reserved = 0, capacity = 0, score = 0, instant = 0;
};
WorkerSample SampleOf(const WorkerView& v, base::Time at);

// The fleet's transcode headroom for background work.
struct Headroom {
  double free = 0;
  double capacity = 0;
  int64_t reserve = 0;
  bool background = false;
  std::string reason;
};

// The limits of background work (the settings' "background" section).
struct Limits {
  int64_t reserve_transcodes = 2;
  double max_pressure = 0.75;
};

// One stream sample, stored per accepted heartbeat.
struct Sample {
  base::Time at{};
  std::string state;
  std::string variant;
  std::string worker;
  live::Client client;
  live::Link link;
  live::Transcode transcode;
};

// The activity view.
struct Snapshot {
  base::Time at{};
  std::vector<Session> sessions;
  std::vector<WorkerView> workers;
  live::Headroom headroom;
};

// A heartbeat body; "invalid heartbeat: ..." when it is not JSON, not an object, or has a member
// of the wrong type.
base::Result<Client> DecodeHeartbeat(std::string_view body);

void to_json(nlohmann::ordered_json& j, const Decision& v);
void to_json(nlohmann::ordered_json& j, const Sample& v);
void to_json(nlohmann::ordered_json& j, const Snapshot& v);
void to_json(nlohmann::ordered_json& j, const FragmentStats& v);
void to_json(nlohmann::ordered_json& j, const SpatialReport& v);
void to_json(nlohmann::ordered_json& j, const Client& v);
void to_json(nlohmann::ordered_json& j, const Link& v);
void to_json(nlohmann::ordered_json& j, const Transcode& v);
void to_json(nlohmann::ordered_json& j, const Session& v);
void to_json(nlohmann::ordered_json& j, const Pressure& v);
void to_json(nlohmann::ordered_json& j, const WorkerTranscoder& v);
void to_json(nlohmann::ordered_json& j, const WorkerView& v);
void to_json(nlohmann::ordered_json& j, const WorkerSample& v);
void to_json(nlohmann::ordered_json& j, const Headroom& v);

}  // namespace kavrin::live
