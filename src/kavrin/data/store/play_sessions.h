// Playback activity: one row per playback session, the stream samples measured while it plays,
// samples of the media workers, the history built from them, delivery counts per library and the
// display title of a file being played.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/files.h"

namespace kavrin::store {

// One playback session. Video, Audio and Summary are JSON documents kept as their text. The id
// admits a player by itself: it is never logged.
struct PlaySession {
  std::string id;
  std::optional<std::string> user_id;
  std::optional<std::string> file_id;
  std::string title;
  std::optional<std::string> subtitle;
  std::string kind;
  std::string mode;
  std::optional<std::string> player;
  std::optional<std::string> remote_addr;
  std::optional<std::string> user_agent;
  base::Time started_at{};
  base::Time last_seen_at{};
  std::optional<base::Time> ended_at;
  double position_s = 0;
  double duration_s = 0;
  std::optional<std::string> variant;
  std::optional<std::string> worker;
  std::string video;
  std::string audio;
  std::string summary;
};
void to_json(nlohmann::json& j, const PlaySession& s);

// What a played file is: kind, id, and for an episode its series and season.
struct PlayedItem {
  std::string kind;
  std::string id;
  std::optional<std::string> show_id;
  std::optional<int64_t> season_number;
};

// A session with its profile's name, its poster and the figures of its stream samples.
struct PlaySessionHistory : PlaySession {
  std::optional<std::string> user_name;
  std::optional<std::string> poster_path;
  int64_t samples = 0;
  std::optional<double> avg_bandwidth_kbps;
  std::optional<double> avg_buffer_s;
  std::optional<double> avg_speed;
  std::optional<double> avg_api_to_client;
  std::optional<double> avg_worker_to_api;
  std::optional<int64_t> max_dropped;
  std::optional<int64_t> stalls;
  std::optional<double> stall_ms;
  std::optional<double> first_frame_ms;
  std::optional<double> max_worker_ttfb_ms;
  std::optional<double> avg_fragment_ttfb;
  std::optional<double> max_fragment_ttfb;
  std::optional<double> avg_rtt_ms;
  std::optional<PlayedItem> item;
};
void to_json(nlohmann::json& j, const PlaySessionHistory& h);

struct StreamSampleRow {
  base::Time at{};
  std::string metrics;
};
void to_json(nlohmann::json& j, const StreamSampleRow& r);

struct WorkerSampleRow {
  std::string worker;
  base::Time at{};
  std::string metrics;
};
void to_json(nlohmann::json& j, const WorkerSampleRow& r);

// Plays of one library by one way of delivering them.
struct DeliveryRow {
  std::string library_id;
  std::string library_name;
  std::string mode;
  std::string video_mode;
  std::string audio_mode;
  std::string delivery;
  std::string device_kind;
  std::string user_agent;
  int64_t plays = 0;
};

// How a file being played is shown; empty texts where there is none.
struct PlayableTitle {
  std::string title;
  std::string subtitle;
  std::string poster_path;
};

// The last element of a path: trailing slashes dropped, then what follows the last slash; "."
// for an empty path and "/" for slashes only.
std::string PathBase(std::string_view path);

// Play sessions with their stream and worker samples.
class PlaySessions {
 public:
  explicit PlaySessions(DB* db) : db_(db) {}
  DB& Db() const { return *db_; }
  // Makes the repository issue its SQL through db (a caller's transaction).
  void BindTo(DB* db) { db_ = db; }

  // Writes the session; a later write of the same id takes only the player, the times after the
  // start, the position, duration, variant, worker and the JSON documents. Empty documents are
  // stored as "{}".
  base::Status UpsertPlaySession(const base::Context& ctx, const PlaySession& s);
  // Records a sample of a session; the session must exist.
  base::Status InsertStreamSample(const base::Context& ctx, std::string_view session_id,
                                  base::Time at, std::string_view metrics);
  base::Status InsertWorkerSample(const base::Context& ctx, std::string_view worker, base::Time at,
                                  std::string_view metrics);
  // Deletes stream samples older than max_age, then the sessions started before it with their
  // remaining samples.
  base::Status PruneStreamSamples(const base::Context& ctx, base::Duration max_age);
  base::Status PruneWorkerSamples(const base::Context& ctx, base::Duration max_age);

  base::Result<std::vector<WorkerSampleRow>> WorkerSamples(const base::Context& ctx,
                                                           base::Time since);
  base::Result<std::vector<StreamSampleRow>> StreamSamples(const base::Context& ctx,
                                                           std::string_view session_id);
  // Sessions started at or after since that have at least one sample, newest first.
  base::Result<std::vector<PlaySessionHistory>> RecentPlaySessions(const base::Context& ctx,
                                                                   base::Time since, int limit);
  // One session, with or without samples; ErrNotFound when there is none.
  base::Result<PlaySessionHistory> GetPlaySession(const base::Context& ctx, std::string_view id);
  // Plays since the time of files in libraries, by library and delivery.
  base::Result<std::vector<DeliveryRow>> PlaybackDeliveries(const base::Context& ctx,
                                                            base::Time since);
  // The title, subtitle and poster to show for the file; never fails, falling back to the file
  // name.
  PlayableTitle TitleFor(const base::Context& ctx, const MediaFile& f);

 private:
  DB* db_ = nullptr;
};

// The interval text for a maximum age: whole seconds, fraction dropped ("7776000 seconds").
std::string AgeInterval(base::Duration max_age);

}  // namespace kavrin::store
