// The planned presentation of one media file: its video variants, audio and subtitle renditions
// and how each is produced, planned from the file's media description and the capabilities of
// the worker that will encode the segments. Everything here is pure computation.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/media/info.h"
#include "kavrin/data/media/reasons.h"

namespace kavrin::hls {

class Player;

// Capability words of the encoding worker that the planner reads.
inline constexpr std::string_view kCapHEVC10 = "hevc10";
inline constexpr std::string_view kCapDolbyVision = "dolbyvision";
inline constexpr std::string_view kCapAV1 = "av1";

// The capability words reported by the media worker that will encode.
using Capabilities = std::set<std::string, std::less<>>;

// Audio group names.
inline constexpr std::string_view kGroupFull = "audio-full";
inline constexpr std::string_view kGroupLite = "audio-lite";
inline constexpr std::string_view kGroupCompat = "audio-compat";
inline constexpr std::string_view kGroupLossless = "audio-lossless";
inline constexpr std::string_view kGroupCopy = "audio-copy";
// The one group of every subtitle rendition.
inline constexpr std::string_view kGroupSubs = "subs";

// The id of the H.264 encode that stands in for a copied "original" a player cannot show; like
// the other "-avc" variants it gets no HEVC or AV1 twin.
inline constexpr std::string_view kEncodedOriginal = "original-avc";

// How one video or audio rendition is produced.
struct Encode {
  bool copy = false;
  std::string codec;
  bool ten_bit = false;
  int64_t height = 0;
  int64_t channels = 0;
  int64_t bitrate_kbps = 0;
  bool dolby_vision = false;
  std::optional<media::Reason> reason;  // never serialised

  bool operator==(const Encode&) const = default;
};

struct Variant {
  std::string id;
  std::string label;
  int64_t width = 0;
  int64_t height = 0;
  int64_t bandwidth = 0;
  std::string codecs;
  double frame_rate = 0;
  std::string video_range;
  Encode video;
  std::string audio_group;
  std::string supplemental_codecs;
  std::string dolby_vision;

  bool operator==(const Variant&) const = default;
};

struct AudioTrack {
  std::string id;
  std::string group;
  std::string name;
  std::string language;
  int64_t channels = 0;
  bool is_default = false;
  int64_t stream_index = 0;
  std::string codecs;
  int64_t bandwidth = 0;
  hls::Encode encode;
  media::AudioPurpose purpose;
  bool original = false;

  bool operator==(const AudioTrack&) const = default;
};

struct SubtitleTrack {
  std::string id;
  std::string name;
  std::string language;
  bool forced = false;
  bool sdh = false;
  int64_t stream_index = 0;
  std::string codec;

  bool operator==(const SubtitleTrack&) const = default;
};

// One rung of the ladder as the settings keep it.
struct Rendition {
  int64_t height = 0;
  int64_t bitrate_kbps = 0;

  bool operator==(const Rendition&) const = default;
};

// Audio bit rates in kbit/s.
struct AudioBitrates {
  int64_t surround = 0;
  int64_t surround_lite = 0;
  int64_t stereo = 0;
  int64_t stereo_lite = 0;
  std::string surround_codec;
};

// Ladder options, filled from the server settings.
struct Options {
  std::vector<Rendition> renditions;  // tallest first
  int64_t max_encode_height = 0;
  bool preserve_hdr = false;
  std::string video_codec;  // only "hevc" changes the ladder
  bool skip_tone_map = false;
  AudioBitrates audio;
};

// The rung list the settings start with.
std::vector<Rendition> DefaultRenditions();

struct Manifest {
  std::vector<hls::Variant> variants;
  std::vector<AudioTrack> audio;
  std::vector<SubtitleTrack> subtitles;

  // Selectors compare ids exactly and return the first match.
  std::optional<hls::Variant> Variant(std::string_view id) const;
  std::optional<AudioTrack> Track(std::string_view id) const;
  std::optional<SubtitleTrack> Subtitle(std::string_view id) const;
  std::vector<AudioTrack> Group(std::string_view group) const;

  // The variants of one quality with the audio of their groups; nothing when no variant matches.
  std::optional<Manifest> Only(std::string_view quality) const;
  // The HDR variants and the one SDR variant a player needs least bandwidth for.
  Manifest OneRange() const;

  // Cut down to what one player (null: no capability string) can play, choosing the best twin
  // of each variant and an audio group the player plays.
  Manifest For(const Player* p) const;
  // As For, without HEVC and AV1 encodes, for a worker with no GPU transcode left.
  Manifest WithoutGPU(const Player* p) const;
  // The audio group of the first variant, "audio-full" without variants.
  std::string PrimaryAudioGroup() const;

  bool operator==(const Manifest&) const = default;
};

// Plans the presentation of a file. A file without video gives an empty manifest.
Manifest Plan(const Capabilities& caps, const media::Info& info, const Options& opts);

// The quality a variant id belongs to: the id without its "-av1" or "-hevc" suffix.
std::string QualityID(std::string_view id);

// The display name of a subtitle stream.
std::string SubtitleName(const media::Stream& s);
// The stream index of a spatial-audio rendition id such as "a3-spatial".
std::optional<int64_t> ParseSpatialID(std::string_view id);

void to_json(nlohmann::json& j, const Encode& v);
void from_json(const nlohmann::json& j, Encode& v);
void to_json(nlohmann::json& j, const Variant& v);
void from_json(const nlohmann::json& j, Variant& v);
void to_json(nlohmann::json& j, const AudioTrack& v);
void from_json(const nlohmann::json& j, AudioTrack& v);
void to_json(nlohmann::json& j, const SubtitleTrack& v);
void from_json(const nlohmann::json& j, SubtitleTrack& v);
void to_json(nlohmann::json& j, const Manifest& v);
void from_json(const nlohmann::json& j, Manifest& v);
void to_json(nlohmann::json& j, const Rendition& v);
void from_json(const nlohmann::json& j, Rendition& v);

}  // namespace kavrin::hls
