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
#include "kavrin/store/base.h"
#include "kavrin/store/files.h"

namespace kavrin::store {

// One playback session. Video, Audio and Summary are JSON documents kept as their text. The id
// admits a player by itself: it is never logged.
struct PlaySession {
  std::string ID;
  std::optional<std::string> UserID;
  std::optional<std::string> FileID;
  std::string Title;
  std::optional<std::string> Subtitle;
  std::string Kind;
  std::string Mode;
  std::optional<std::string> Player;
  std::optional<std::string> RemoteAddr;
  std::optional<std::string> UserAgent;
  base::Time StartedAt{};
  base::Time LastSeenAt{};
  std::optional<base::Time> EndedAt;
  double PositionS = 0;
  double DurationS = 0;
  std::optional<std::string> Variant;
  std::optional<std::string> Worker;
  std::string Video;
  std::string Audio;
  std::string Summary;
};
void to_json(nlohmann::json& j, const PlaySession& s);

// What a played file is: kind, id, and for an episode its series and season.
struct PlayedItem {
  std::string Kind;
  std::string ID;
  std::optional<std::string> ShowID;
  std::optional<int64_t> SeasonNumber;
};

// A session with its profile's name, its poster and the figures of its stream samples.
struct PlaySessionHistory : PlaySession {
  std::optional<std::string> UserName;
  std::optional<std::string> PosterPath;
  int64_t Samples = 0;
  std::optional<double> AvgBandwidthKbps;
  std::optional<double> AvgBufferS;
  std::optional<double> AvgSpeed;
  std::optional<double> AvgAPIToClient;
  std::optional<double> AvgWorkerToAPI;
  std::optional<int64_t> MaxDropped;
  std::optional<int64_t> Stalls;
  std::optional<double> StallMs;
  std::optional<double> FirstFrameMs;
  std::optional<double> MaxWorkerTTFBMs;
  std::optional<double> AvgFragmentTTFB;
  std::optional<double> MaxFragmentTTFB;
  std::optional<double> AvgRTTMs;
  std::optional<PlayedItem> Item;
};
void to_json(nlohmann::json& j, const PlaySessionHistory& h);

struct StreamSampleRow {
  base::Time At{};
  std::string Metrics;
};
void to_json(nlohmann::json& j, const StreamSampleRow& r);

struct WorkerSampleRow {
  std::string Worker;
  base::Time At{};
  std::string Metrics;
};
void to_json(nlohmann::json& j, const WorkerSampleRow& r);

// Plays of one library by one way of delivering them.
struct DeliveryRow {
  std::string LibraryID;
  std::string LibraryName;
  std::string Mode;
  std::string VideoMode;
  std::string AudioMode;
  std::string Delivery;
  std::string DeviceKind;
  std::string UserAgent;
  int64_t Plays = 0;
};

// How a file being played is shown; empty texts where there is none.
struct PlayableTitle {
  std::string Title;
  std::string Subtitle;
  std::string PosterPath;
};

// The last element of a path: trailing slashes dropped, then what follows the last slash; "."
// for an empty path and "/" for slashes only.
std::string PathBase(std::string_view path);

class PlaySessionOps : public virtual StoreBase {
 public:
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
};

// The interval text for a maximum age: whole seconds, fraction dropped ("7776000 seconds").
std::string AgeInterval(base::Duration max_age);

}  // namespace kavrin::store
