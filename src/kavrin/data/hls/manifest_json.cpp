/*
 * Converts the manifest and the records inside it to and from JSON through to_json and from_json
 * pairs that nlohmann finds by argument type. A Manifest converts its vectors element by element,
 * so variants and audio tracks reach the Encode pair nested inside them. Writers leave out some
 * fields that hold zero, false or empty text. Readers reset the target to its defaults before Read
 * fills in what is present, so an omitted field comes back as its default. Encode reasons are not
 * written and are lost on a round trip.
 */
#include <nlohmann/json.hpp>

#include "kavrin/data/hls/manifest.h"

namespace kavrin::hls {
namespace {

template <typename T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  // On an absent key, and also when j is not an object, find returns end(), so out keeps the value
  // it had. An explicit null is treated the same way, but a value of the wrong type makes get_to
  // throw.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace

void to_json(nlohmann::json& j, const Encode& v) {
  j = nlohmann::json::object();
  j["copy"] = v.copy;
  if (!v.codec.empty()) j["codec"] = v.codec;
  if (v.ten_bit) j["ten_bit"] = true;
  if (v.height != 0) j["height"] = v.height;
  if (v.channels != 0) j["channels"] = v.channels;
  if (v.bitrate_kbps != 0) j["bitrate_kbps"] = v.bitrate_kbps;
  if (v.dolby_vision) j["dolby_vision"] = true;
}

void from_json(const nlohmann::json& j, Encode& v) {
  // Read leaves absent fields alone, so without this reset an object that was used before would
  // keep its old values.
  v = Encode{};
  Read(j, "copy", v.copy);
  Read(j, "codec", v.codec);
  Read(j, "ten_bit", v.ten_bit);
  Read(j, "height", v.height);
  Read(j, "channels", v.channels);
  Read(j, "bitrate_kbps", v.bitrate_kbps);
  Read(j, "dolby_vision", v.dolby_vision);
}

void to_json(nlohmann::json& j, const Variant& v) {
  j = nlohmann::json::object();
  j["id"] = v.id;
  j["label"] = v.label;
  j["width"] = v.width;
  j["height"] = v.height;
  j["bandwidth"] = v.bandwidth;
  j["codecs"] = v.codecs;
  if (v.frame_rate != 0) j["frame_rate"] = v.frame_rate;
  j["video_range"] = v.video_range;
  j["video"] = v.video;
  if (!v.audio_group.empty()) j["audio_group"] = v.audio_group;
  if (!v.supplemental_codecs.empty()) j["supplemental_codecs"] = v.supplemental_codecs;
  if (!v.dolby_vision.empty()) j["dolby_vision"] = v.dolby_vision;
}

void from_json(const nlohmann::json& j, Variant& v) {
  v = Variant{};
  Read(j, "id", v.id);
  Read(j, "label", v.label);
  Read(j, "width", v.width);
  Read(j, "height", v.height);
  Read(j, "bandwidth", v.bandwidth);
  Read(j, "codecs", v.codecs);
  Read(j, "frame_rate", v.frame_rate);
  Read(j, "video_range", v.video_range);
  Read(j, "video", v.video);
  Read(j, "audio_group", v.audio_group);
  Read(j, "supplemental_codecs", v.supplemental_codecs);
  Read(j, "dolby_vision", v.dolby_vision);
}

void to_json(nlohmann::json& j, const AudioTrack& v) {
  j = nlohmann::json::object();
  j["id"] = v.id;
  j["group"] = v.group;
  j["name"] = v.name;
  if (!v.language.empty()) j["language"] = v.language;
  j["channels"] = v.channels;
  j["default"] = v.is_default;
  j["stream_index"] = v.stream_index;
  j["codecs"] = v.codecs;
  j["bandwidth"] = v.bandwidth;
  j["encode"] = v.encode;
  j["purpose"] = v.purpose.Str();
  if (v.original) j["original"] = true;
}

void from_json(const nlohmann::json& j, AudioTrack& v) {
  v = AudioTrack{};
  Read(j, "id", v.id);
  Read(j, "group", v.group);
  Read(j, "name", v.name);
  Read(j, "language", v.language);
  Read(j, "channels", v.channels);
  Read(j, "default", v.is_default);
  Read(j, "stream_index", v.stream_index);
  Read(j, "codecs", v.codecs);
  Read(j, "bandwidth", v.bandwidth);
  Read(j, "encode", v.encode);
  // The text passes through a local string because the member is a type of its own, written with
  // Str(). With the key absent, the empty string is assigned.
  std::string purpose;
  Read(j, "purpose", purpose);
  v.purpose = purpose;
  Read(j, "original", v.original);
}

void to_json(nlohmann::json& j, const SubtitleTrack& v) {
  j = nlohmann::json::object();
  j["id"] = v.id;
  j["name"] = v.name;
  if (!v.language.empty()) j["language"] = v.language;
  j["forced"] = v.forced;
  j["sdh"] = v.sdh;
  j["stream_index"] = v.stream_index;
  j["codec"] = v.codec;
}

void from_json(const nlohmann::json& j, SubtitleTrack& v) {
  v = SubtitleTrack{};
  Read(j, "id", v.id);
  Read(j, "name", v.name);
  Read(j, "language", v.language);
  Read(j, "forced", v.forced);
  Read(j, "sdh", v.sdh);
  Read(j, "stream_index", v.stream_index);
  Read(j, "codec", v.codec);
}

void to_json(nlohmann::json& j, const Manifest& v) {
  j = nlohmann::json::object();
  // An empty vector becomes an empty array, so the three keys are present even when nothing was
  // planned.
  j["variants"] = v.variants;
  j["audio"] = v.audio;
  j["subtitles"] = v.subtitles;
}

void from_json(const nlohmann::json& j, Manifest& v) {
  v = Manifest{};
  Read(j, "variants", v.variants);
  Read(j, "audio", v.audio);
  Read(j, "subtitles", v.subtitles);
}

void to_json(nlohmann::json& j, const Rendition& v) {
  // A braced list of pairs that start with strings becomes an object, not an array. Both keys are
  // written even at 0.
  j = nlohmann::json{{"height", v.height}, {"bitrate_kbps", v.bitrate_kbps}};
}

void from_json(const nlohmann::json& j, Rendition& v) {
  v = Rendition{};
  Read(j, "height", v.height);
  Read(j, "bitrate_kbps", v.bitrate_kbps);
}

}  // namespace kavrin::hls
