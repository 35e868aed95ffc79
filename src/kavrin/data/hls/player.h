// What one player can play: its capability string parsed into tokens and a structured
// description, the direct-play judge with its reasons, and the checks the per-player manifest
// filter uses. Every function that takes a `const Player*` also accepts null for a request that
// sent no capability string.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/media/info.h"
#include "kavrin/data/media/reasons.h"

namespace kavrin::hls {

struct VideoCodec {
  std::string codec;
  std::vector<std::string> profiles;
  std::string max_level;
  int64_t max_bit_depth = 0;
  int64_t max_height = 0;

  bool operator==(const VideoCodec&) const = default;
};

struct AudioCodec {
  std::string codec;
  bool atmos = false;

  bool operator==(const AudioCodec&) const = default;
};

// The structured reading of a capability string.
struct Description {
  int64_t version = 1;
  std::string raw;
  std::vector<VideoCodec> video;
  std::vector<std::string> containers;
  std::vector<std::string> hdr;
  std::vector<std::string> dolby_vision;
  std::vector<AudioCodec> audio;
  int64_t max_channels = 0;
  std::vector<std::string> subtitles;
  int64_t max_width = 0;
  int64_t max_height = 0;
  double max_fps = 0;
  std::vector<std::string> unknown;

  bool operator==(const Description&) const = default;
};

void to_json(nlohmann::json& j, const VideoCodec& v);
void to_json(nlohmann::json& j, const AudioCodec& v);
void to_json(nlohmann::json& j, const Description& v);

// A parsed capability string. It keeps its description once built, so it belongs to one request.
class Player {
 public:
  // The canonical form: the tokens sorted, then "max" and the height limit when there is one.
  std::string String() const;
  bool Has(std::string_view token) const { return caps_.contains(token); }
  // A freshly built description.
  Description Describe() const;
  // The description built on first use and kept.
  const Description& Desc() const;
  int64_t MaxHeight() const { return max_height_; }
  const std::set<std::string, std::less<>>& Caps() const { return caps_; }

  bool operator==(const Player& o) const {
    return caps_ == o.caps_ && max_height_ == o.max_height_;
  }

 private:
  friend std::optional<Player> ParsePlayer(std::string_view text);

  std::set<std::string, std::less<>> caps_;
  int64_t max_height_ = 0;
  mutable std::optional<Description> description_;
};

// Nothing for a blank string.
std::optional<Player> ParsePlayer(std::string_view text);
// Helpers for an optional player: "" / false / nothing for no player.
std::string String(const Player* p);
bool Has(const Player* p, std::string_view token);
std::optional<Description> Describe(const Player* p);

// Direct play.
bool DirectPlayable(const Player* p, const media::Info& info);
// The sentence of DirectReason for "this device", "" when the file plays as it is.
std::string DirectBlocker(const Player* p, const media::Info& info);
std::optional<media::Reason> DirectReason(const Player* p, const media::Info& info);
// Why the picture of an HLS play is converted although the source could be copied.
std::optional<media::Reason> PictureReason(const Player* p, const Manifest& full,
                                           const Manifest& offered, const media::Info& info);
// What happens to the picture of the chosen variant.
std::optional<media::Reason> VideoReason(const Encode& video, const media::Stream& stream);
// "direct" reasons for the video and the audio of a file played as it is.
std::pair<std::optional<media::Reason>, std::optional<media::Reason>> DirectReasons(
    const media::Info& info);

// Checks of renditions and variants.
bool PlaysAudio(const Player* p, std::string_view hls_codec);
bool PlaysTrack(const Player* p, const AudioTrack& t);
bool PlaysSource(const Player* p, const media::Stream& s);
bool PlaysGroup(const Player* p, std::string_view group, const Manifest& m);
bool PlaysVariant(const Player& p, const Variant& v);

// The facts read from a video codec string.
struct Picture {
  std::string codec;
  std::string profile;
  int64_t bit_depth = 0;
  double level = 0;

  bool operator==(const Picture&) const = default;
};
std::optional<Picture> ParsePicture(std::string_view codecs);

}  // namespace kavrin::hls
