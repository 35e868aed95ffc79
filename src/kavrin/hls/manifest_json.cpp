/*
 * Converts the manifest types to and from JSON through the to_json and from_json pairs that
 * nlohmann::json finds by argument-dependent lookup, which is why they sit in the namespace of the
 * types. Writers leave out some members at their empty, zero or false value. Readers reset the
 * target first and then fill in the keys that are present, so an omitted key comes back as the
 * member's default. A member's default and the value its writer omits therefore have to agree.
 */
#include <nlohmann/json.hpp>

#include "kavrin/hls/manifest.h"

namespace kavrin::hls {
namespace {

// Copies one key into a member and leaves the member alone when the key is absent or null. On a
// value that is not an object, find returns end(), so nothing is read. A present value of the
// wrong type makes get_to throw, with the target already reset and perhaps partly filled.
template <typename T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace

// Reason has no key here, so it does not survive a round trip through JSON.
void to_json(nlohmann::json& j, const Encode& v) {
  j = nlohmann::json::object();
  j["copy"] = v.Copy;
  if (!v.Codec.empty()) j["codec"] = v.Codec;
  if (v.TenBit) j["ten_bit"] = true;
  if (v.Height != 0) j["height"] = v.Height;
  if (v.Channels != 0) j["channels"] = v.Channels;
  if (v.BitrateKbps != 0) j["bitrate_kbps"] = v.BitrateKbps;
  if (v.DolbyVision) j["dolby_vision"] = true;
}

void from_json(const nlohmann::json& j, Encode& v) {
  v = Encode{};
  Read(j, "copy", v.Copy);
  Read(j, "codec", v.Codec);
  Read(j, "ten_bit", v.TenBit);
  Read(j, "height", v.Height);
  Read(j, "channels", v.Channels);
  Read(j, "bitrate_kbps", v.BitrateKbps);
  Read(j, "dolby_vision", v.DolbyVision);
}

void to_json(nlohmann::json& j, const Variant& v) {
  j = nlohmann::json::object();
  j["id"] = v.ID;
  j["label"] = v.Label;
  j["width"] = v.Width;
  j["height"] = v.Height;
  j["bandwidth"] = v.Bandwidth;
  j["codecs"] = v.Codecs;
  if (v.FrameRate != 0) j["frame_rate"] = v.FrameRate;
  j["video_range"] = v.VideoRange;
  j["video"] = v.Video;
  if (!v.AudioGroup.empty()) j["audio_group"] = v.AudioGroup;
  if (!v.SupplementalCodecs.empty()) j["supplemental_codecs"] = v.SupplementalCodecs;
  if (!v.DolbyVision.empty()) j["dolby_vision"] = v.DolbyVision;
}

void from_json(const nlohmann::json& j, Variant& v) {
  v = Variant{};
  Read(j, "id", v.ID);
  Read(j, "label", v.Label);
  Read(j, "width", v.Width);
  Read(j, "height", v.Height);
  Read(j, "bandwidth", v.Bandwidth);
  Read(j, "codecs", v.Codecs);
  Read(j, "frame_rate", v.FrameRate);
  Read(j, "video_range", v.VideoRange);
  Read(j, "video", v.Video);
  Read(j, "audio_group", v.AudioGroup);
  Read(j, "supplemental_codecs", v.SupplementalCodecs);
  Read(j, "dolby_vision", v.DolbyVision);
}

void to_json(nlohmann::json& j, const AudioTrack& v) {
  j = nlohmann::json::object();
  j["id"] = v.ID;
  j["group"] = v.Group;
  j["name"] = v.Name;
  if (!v.Language.empty()) j["language"] = v.Language;
  j["channels"] = v.Channels;
  j["default"] = v.Default;
  j["stream_index"] = v.StreamIndex;
  j["codecs"] = v.Codecs;
  j["bandwidth"] = v.Bandwidth;
  j["encode"] = v.Encode;
  j["purpose"] = v.Purpose.str();
  if (v.Original) j["original"] = true;
}

void from_json(const nlohmann::json& j, AudioTrack& v) {
  v = AudioTrack{};
  Read(j, "id", v.ID);
  Read(j, "group", v.Group);
  Read(j, "name", v.Name);
  Read(j, "language", v.Language);
  Read(j, "channels", v.Channels);
  Read(j, "default", v.Default);
  Read(j, "stream_index", v.StreamIndex);
  Read(j, "codecs", v.Codecs);
  Read(j, "bandwidth", v.Bandwidth);
  Read(j, "encode", v.Encode);
  // Purpose is written as plain text through str(), so it is read into a local string and then
  // assigned. A missing key assigns the empty string.
  std::string purpose;
  Read(j, "purpose", purpose);
  v.Purpose = purpose;
  Read(j, "original", v.Original);
}

void to_json(nlohmann::json& j, const SubtitleTrack& v) {
  j = nlohmann::json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  if (!v.Language.empty()) j["language"] = v.Language;
  j["forced"] = v.Forced;
  j["sdh"] = v.SDH;
  j["stream_index"] = v.StreamIndex;
  j["codec"] = v.Codec;
}

void from_json(const nlohmann::json& j, SubtitleTrack& v) {
  v = SubtitleTrack{};
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "language", v.Language);
  Read(j, "forced", v.Forced);
  Read(j, "sdh", v.SDH);
  Read(j, "stream_index", v.StreamIndex);
  Read(j, "codec", v.Codec);
}

void to_json(nlohmann::json& j, const Manifest& v) {
  j = nlohmann::json::object();
  j["variants"] = v.Variants;
  j["audio"] = v.Audio;
  j["subtitles"] = v.Subtitles;
}

void from_json(const nlohmann::json& j, Manifest& v) {
  v = Manifest{};
  // The list elements are converted by the overloads above, each starting from a fresh default.
  Read(j, "variants", v.Variants);
  Read(j, "audio", v.Audio);
  Read(j, "subtitles", v.Subtitles);
}

void to_json(nlohmann::json& j, const Rendition& v) {
  // An initializer list of pairs that each begin with a string becomes a JSON object, not an
  // array.
  j = nlohmann::json{{"height", v.Height}, {"bitrate_kbps", v.BitrateKbps}};
}

void from_json(const nlohmann::json& j, Rendition& v) {
  v = Rendition{};
  Read(j, "height", v.Height);
  Read(j, "bitrate_kbps", v.BitrateKbps);
}

}  // namespace kavrin::hls
