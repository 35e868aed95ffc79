// The description of one media file both the media server and the farm keep: container,
// duration, size, bit rate and every stream with its codec, picture, colour, HDR, audio and
// disposition detail. Made from ffprobe's output (probe.h); the farm writes and reads it with the
// JSON functions below, the media server with its own stored form over the same record.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace salverin::media::probe {

// Static HDR10 metadata of a video stream.
struct HDR10Static {
  std::string master_display;  // "G(x,y)B(x,y)R(x,y)WP(x,y)L(max,min)"
  int64_t max_cll = 0;
  int64_t max_fall = 0;

  bool operator==(const HDR10Static&) const = default;
};

// The disposition flags besides default, forced, hearing-impaired and attached picture.
struct Disposition {
  bool visual_impaired = false;
  bool descriptions = false;
  bool commentary = false;
  bool clean_effects = false;
  bool dub = false;
  bool original = false;
  bool karaoke = false;

  bool Any() const {
    return visual_impaired || descriptions || commentary || clean_effects || dub || original ||
           karaoke;
  }
  bool operator==(const Disposition&) const = default;
};

struct Stream {
  int index = 0;      // absolute index in the file as the probe numbers it
  std::string kind;   // ffprobe's codec type: "video", "audio", "subtitle", "data", ...
  std::string codec;  // as ffprobe spells it
  std::string codec_tag;
  std::string profile;
  int level = 0;
  int width = 0;
  int height = 0;
  double frame_rate = 0;             // video only
  std::string pix_fmt;               // video only
  int bit_depth = 0;                 // 0 when unknown
  std::string color_primaries;       // video only
  std::string color_transfer;        // video only
  std::string color_space;           // video only
  std::optional<HDR10Static> hdr10;  // video only
  bool dolby_vision = false;         // video only
  int dv_profile = 0;                // video only
  bool hdr10_plus = false;           // video only; found by a frame probe, not by Parse
  int64_t bit_rate = 0;
  int channels = 0;
  std::string channel_layout;
  int sample_rate = 0;
  double start_s = 0;
  std::string language;
  std::string title;
  bool is_default = false;
  bool forced = false;
  bool sdh = false;
  bool attached_pic = false;
  Disposition disposition;

  // A PQ or HLG transfer.
  bool IsHDR() const;
  // HDR or Dolby Vision: the picture needs tone mapping to show as SDR.
  bool NeedsToneMap() const;
  // The brightest light a PQ stream's HDR10 metadata states, in units of 100 cd/m² (1 is
  // SDR's white), as a tone mapper reads it from the frames: the maximum content light level,
  // else the mastering display's maximum luminance; 0 for another transfer or without either.
  double HDR10Peak() const;
  // The codec tag without the bracketed byte values ffprobe writes for a stream without one.
  std::string FourCC() const;

  bool operator==(const Stream&) const = default;
};

struct MediaInfo {
  std::string container;  // ffprobe's format name cut at its first comma
  double duration_s = 0;
  double start_s = 0;
  int64_t size_bytes = 0;
  int64_t bit_rate = 0;
  std::vector<Stream> streams;

  // The first video stream, or null.
  const Stream* Video() const;
  // The first default audio stream, else the first audio stream, or null.
  const Stream* PrimaryAudio() const;
  std::vector<Stream> AudioStreams() const;
  std::vector<Stream> Subtitles() const;

  bool operator==(const MediaInfo&) const = default;
};

// The farm's JSON form: ffprobe's codec type and name, flat disposition flags.
void to_json(nlohmann::json& j, const HDR10Static& v);
void to_json(nlohmann::ordered_json& j, const HDR10Static& v);
void from_json(const nlohmann::json& j, HDR10Static& v);
void from_json(const nlohmann::ordered_json& j, HDR10Static& v);
void to_json(nlohmann::json& j, const Stream& v);
void to_json(nlohmann::ordered_json& j, const Stream& v);
void from_json(const nlohmann::json& j, Stream& v);
void from_json(const nlohmann::ordered_json& j, Stream& v);
void to_json(nlohmann::json& j, const MediaInfo& v);
void to_json(nlohmann::ordered_json& j, const MediaInfo& v);
void from_json(const nlohmann::json& j, MediaInfo& v);
void from_json(const nlohmann::ordered_json& j, MediaInfo& v);

// The number of streams of exactly this kind; 0 for an absent model.
int CountStreams(const MediaInfo* info, std::string_view kind);
// The first video stream, or null.
const Stream* FirstVideo(const MediaInfo* info);

}  // namespace salverin::media::probe
