// The self-contained description of one on-demand HLS rendition of one file, sent as JSON to the
// media worker that makes its segments: the file, where each segment starts, which source
// streams go in, how each is produced, and the transcoding knobs. The media playlist of the same
// rendition is written from its Boundaries and DurationS, so segment N of the playlist is the
// segment that starts at Boundaries[N].
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/media/info.h"
#include "media/session/session.h"

namespace kavrin::hls {

// A rendition id that names no variant, spatial rendition or audio track of the file.
inline const base::Sentinel ErrUnknownQuality{"unknown quality"};

// The farm's video record of a track, with this planner's encoding.
using VideoSource = salverin::media::session::VideoOf<hls::Encode>;

struct AudioSource {
  int64_t index = 0;
  hls::Encode encode;

  bool operator==(const AudioSource&) const = default;
};

struct SpatialSource {
  int64_t audio_index = 0;

  bool operator==(const SpatialSource&) const = default;
};

// Transcoding knobs from the server settings.
struct Transcode {
  int64_t target_vmaf = 0;
  std::string tone_map;
  bool skip_tone_map = false;
  int64_t throttle_seconds = 0;

  bool operator==(const Transcode&) const = default;
};

struct SessionSpec {
  std::string id;
  std::string path;
  std::vector<double> boundaries;
  double segment_seconds = 0;
  double duration_s = 0;
  std::string container;
  std::optional<VideoSource> video;
  std::optional<AudioSource> audio;
  std::optional<SpatialSource> spatial;
  hls::Transcode transcode;

  bool operator==(const SessionSpec&) const = default;
};

// Members in their fixed order; empty optional members left out.
void to_json(nlohmann::ordered_json& j, const VideoSource& v);
void to_json(nlohmann::ordered_json& j, const AudioSource& v);
void to_json(nlohmann::ordered_json& j, const SpatialSource& v);
void to_json(nlohmann::ordered_json& j, const Transcode& v);
void to_json(nlohmann::ordered_json& j, const SessionSpec& v);
// Unknown members are ignored, null reads as absent; a member of the wrong type throws.
void from_json(const nlohmann::json& j, VideoSource& v);
void from_json(const nlohmann::json& j, AudioSource& v);
void from_json(const nlohmann::json& j, SpatialSource& v);
void from_json(const nlohmann::json& j, Transcode& v);
void from_json(const nlohmann::json& j, SessionSpec& v);

// The compact JSON text of a record; two records are the same exactly when these are equal.
std::string EncodeSessionSpec(const SessionSpec& spec);
// A record from JSON text; fails on malformed JSON or a member of the wrong type.
base::Result<SessionSpec> DecodeSessionSpec(std::string_view text);

// The "transcoder" settings that a record reads.
struct TranscoderSettings {
  bool constant_quality = false;
  int64_t target_vmaf = 0;
  std::string tone_map_algorithm;  // "auto" leaves the choice to the worker
  bool tone_mapping = true;
  int64_t throttle_seconds = 0;
  bool spatial_audio = false;
};

Transcode TranscodeFor(const TranscoderSettings& s);

// The file a record describes.
struct SpecFile {
  std::string id;
  std::string path;  // as the server stores it
  media::Info info;
};

// The file's keyframe times; called only for renditions that need them (video and spatial).
using KeyframeSource = std::function<base::Result<std::vector<double>>()>;

// The record of one rendition of a file whose full ladder is `ladder`. A non-empty `fresh` gives
// the player a separate session. An id that names nothing in the ladder fails with
// ErrUnknownQuality; a failure of `keyframes` is returned as it is.
base::Result<SessionSpec> BuildSessionSpec(const SpecFile& file, const Manifest& ladder,
                                           const TranscoderSettings& settings,
                                           std::string_view rendition_id, std::string_view fresh,
                                           const KeyframeSource& keyframes);

// The boundaries of a re-encoded video: the first segment split at 1 s and 3 s after its start
// for a quick start, as long as each cut lies at least 1 s before the next boundary (or the end
// of the file when there is only one).
std::vector<double> QuickStartBoundaries(const std::vector<double>& boundaries, double duration_s);

// The boundaries of an audio rendition: every 3 s from 0 while below the duration, but for a
// last one less than a second before the end, which the segment before it takes in.
std::vector<double> AudioBoundaries(double duration_s);

}  // namespace kavrin::hls
