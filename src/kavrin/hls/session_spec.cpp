/*
 * Turns a chosen rendition id into a session spec that says which streams to use, how to encode
 * them and where to cut segments, and converts that spec to and from JSON. BuildSessionSpec tries
 * the id as a variant, then as a spatial id, then as an audio track. The to_json functions write
 * members in a fixed order and leave out several that are zero, false or empty, and the from_json
 * functions fill those gaps with the struct defaults. The readers report a wrong type by throwing,
 * and DecodeSessionSpec turns the exception into an error result.
 */
#include "kavrin/hls/session_spec.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json.h"
#include "kavrin/hls/timing.h"
#include "kavrin/media/language.h"

namespace kavrin::hls {
namespace {

using ordered = nlohmann::ordered_json;

// The members of an encoding in their fixed order, with the omission rules of its own writer.
constexpr const char* kEncodeMembers[] = {"copy",     "codec",        "ten_bit",     "height",
                                          "channels", "bitrate_kbps", "dolby_vision"};

// A plain json object sorts its keys, so the members are copied one by one into an ordered object.
// A member that is not in kEncodeMembers is dropped without notice, so a new one has to be listed
// there as well.
ordered EncodeJSON(const Encode& e) {
  nlohmann::json plain = e;
  ordered out = ordered::object();
  for (const char* key : kEncodeMembers) {
    auto it = plain.find(key);
    if (it != plain.end()) out[key] = *it;
  }
  return out;
}

// Throws because from_json has no return value to carry an error. DecodeSessionSpec catches it.
[[noreturn]] void WrongType(const char* key, const char* want) {
  throw std::invalid_argument(fmt::format("member {} is not {}", base::Quote(key), want));
}

// Looks a member up; null when it is absent or null.
const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  // The pointer refers into j and is valid only as long as j is alive and unchanged.
  return &*it;
}

// Like the other readers, this leaves out untouched when the member is absent or null, so the
// caller's default stands.
void ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return;
  if (!m->is_string()) WrongType(key, "a string");
  out = m->get<std::string>();
}

void ReadBool(const nlohmann::json& j, const char* key, bool& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return;
  if (!m->is_boolean()) WrongType(key, "a boolean");
  out = m->get<bool>();
}

void ReadInt(const nlohmann::json& j, const char* key, int64_t& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return;
  if (m->is_number_unsigned()) {
    // The parser stores non-negative integers as unsigned. Without this check 9223372036854775808
    // would turn into a negative number in the conversion below.
    if (m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) WrongType(key, "an integer");
  } else if (!m->is_number_integer()) {
    WrongType(key, "an integer");
  }
  out = m->get<int64_t>();
}

void ReadNumber(const nlohmann::json& j, const char* key, double& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return;
  // Integers pass too, so 6 is read as 6.0.
  if (!m->is_number()) WrongType(key, "a number");
  out = m->get<double>();
}

template <typename T>
void ReadObject(const nlohmann::json& j, const char* key, T& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return;
  if (!m->is_object()) WrongType(key, "an object");
  m->get_to(out);
}

template <typename T>
void ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return;
  if (!m->is_object()) WrongType(key, "an object");
  // The value has to exist before get_to can fill it. An empty object therefore gives a present
  // value with defaults, while null or a missing member leaves the optional empty.
  out.emplace();
  m->get_to(*out);
}

base::Error UnknownQuality(std::string_view id) {
  return base::WithDetail(ErrUnknownQuality, base::Quote(id));
}

// Picks at most one treatment for Dolby Vision: keep, strip or reshape.
VideoSource VideoSourceFor(const Encode& encode, const media::Stream& s) {
  VideoSource v;
  v.Index = s.Index;
  v.Codec = s.Codec;
  v.Height = s.Height;
  v.IsHDR = s.IsHDR();
  v.Encode = encode;
  if (encode.DolbyVision) {
    v.KeepDolbyVision = true;
    v.DolbyVisionProfile = s.DVProfile;
    // Returning here leaves strip and reshape unset, as they would contradict keeping the
    // metadata.
    return v;
  }
  if (s.DolbyVision) {
    // Profiles 7 and 8 are stripped. Another profile is reshaped only if the stream does not count
    // as HDR; for example, profile 5 with IsHDR false gives reshape, and with IsHDR true gives
    // neither.
    bool profile_7_or_8 = s.DVProfile == 7 || s.DVProfile == 8;
    v.StripDolbyVision = profile_7_or_8;
    v.ReshapeDolbyVision = !profile_7_or_8 && !s.IsHDR();
  }
  return v;
}

}  // namespace

// Members are written in the order they are assigned. The conditional ones are left out at zero or
// false, and the matching from_json then leaves them at the struct's default.
void to_json(ordered& j, const VideoSource& v) {
  j = ordered::object();
  j["index"] = v.Index;
  j["codec"] = v.Codec;
  if (v.Height != 0) j["height"] = v.Height;
  j["is_hdr"] = v.IsHDR;
  j["strip_dolby_vision"] = v.StripDolbyVision;
  if (v.ReshapeDolbyVision) j["reshape_dolby_vision"] = true;
  if (v.KeepDolbyVision) j["keep_dolby_vision"] = true;
  if (v.DolbyVisionProfile != 0) j["dolby_vision_profile"] = v.DolbyVisionProfile;
  j["encode"] = EncodeJSON(v.Encode);
}

void to_json(ordered& j, const AudioSource& v) {
  j = ordered::object();
  j["index"] = v.Index;
  j["encode"] = EncodeJSON(v.Encode);
}

void to_json(ordered& j, const SpatialSource& v) {
  j = ordered::object();
  j["audio_index"] = v.AudioIndex;
}

void to_json(ordered& j, const Transcode& v) {
  j = ordered::object();
  if (v.TargetVMAF != 0) j["target_vmaf"] = v.TargetVMAF;
  if (!v.ToneMap.empty()) j["tone_map"] = v.ToneMap;
  if (v.SkipToneMap) j["skip_tone_map"] = true;
  if (v.ThrottleSeconds != 0) j["throttle_seconds"] = v.ThrottleSeconds;
}

// Which of video, audio and spatial is present tells the kind of session. The transcode member is
// written even when it is an empty object.
void to_json(ordered& j, const SessionSpec& v) {
  j = ordered::object();
  j["id"] = v.ID;
  j["path"] = v.Path;
  j["boundaries"] = v.Boundaries;
  if (v.SegmentSeconds != 0) j["segment_seconds"] = v.SegmentSeconds;
  j["duration_s"] = v.DurationS;
  j["container"] = v.Container;
  if (v.Video) j["video"] = *v.Video;
  if (v.Audio) j["audio"] = *v.Audio;
  if (v.Spatial) j["spatial"] = *v.Spatial;
  j["transcode"] = v.Transcode;
}

void from_json(const nlohmann::json& j, VideoSource& v) {
  // Starts from defaults, so nothing that v held before can survive for a member missing from the
  // JSON.
  v = VideoSource{};
  ReadInt(j, "index", v.Index);
  ReadString(j, "codec", v.Codec);
  ReadInt(j, "height", v.Height);
  ReadBool(j, "is_hdr", v.IsHDR);
  ReadBool(j, "strip_dolby_vision", v.StripDolbyVision);
  ReadBool(j, "reshape_dolby_vision", v.ReshapeDolbyVision);
  ReadBool(j, "keep_dolby_vision", v.KeepDolbyVision);
  ReadInt(j, "dolby_vision_profile", v.DolbyVisionProfile);
  ReadObject(j, "encode", v.Encode);
}

void from_json(const nlohmann::json& j, AudioSource& v) {
  v = AudioSource{};
  ReadInt(j, "index", v.Index);
  ReadObject(j, "encode", v.Encode);
}

void from_json(const nlohmann::json& j, SpatialSource& v) {
  v = SpatialSource{};
  ReadInt(j, "audio_index", v.AudioIndex);
}

void from_json(const nlohmann::json& j, Transcode& v) {
  v = Transcode{};
  ReadInt(j, "target_vmaf", v.TargetVMAF);
  ReadString(j, "tone_map", v.ToneMap);
  ReadBool(j, "skip_tone_map", v.SkipToneMap);
  ReadInt(j, "throttle_seconds", v.ThrottleSeconds);
}

void from_json(const nlohmann::json& j, SessionSpec& v) {
  v = SessionSpec{};
  // Member finds nothing in a value that is not an object, so without this check an input such as
  // [] would decode to a spec full of defaults.
  if (!j.is_object()) throw std::invalid_argument("not a JSON object");
  ReadString(j, "id", v.ID);
  ReadString(j, "path", v.Path);
  if (const nlohmann::json* b = Member(j, "boundaries")) {
    if (!b->is_array()) WrongType("boundaries", "a list of numbers");
    v.Boundaries.reserve(b->size());
    for (const nlohmann::json& e : *b) {
      if (!e.is_number()) WrongType("boundaries", "a list of numbers");
      v.Boundaries.push_back(e.get<double>());
    }
  }
  ReadNumber(j, "segment_seconds", v.SegmentSeconds);
  ReadNumber(j, "duration_s", v.DurationS);
  ReadString(j, "container", v.Container);
  ReadOptional(j, "video", v.Video);
  ReadOptional(j, "audio", v.Audio);
  ReadOptional(j, "spatial", v.Spatial);
  ReadObject(j, "transcode", v.Transcode);
}

std::string EncodeSessionSpec(const SessionSpec& spec) {
  ordered j = spec;
  return base::JsonCompact(j);
}

base::Result<SessionSpec> DecodeSessionSpec(std::string_view text) {
  // With exceptions turned off, a syntax error yields a discarded value, which is tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded())
    return std::unexpected(base::Error("decode session: malformed JSON"));
  try {
    return j.get<SessionSpec>();
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("decode session: {}", e.what()));
  }
}

// Maps settings to the values that to_json omits: target 0 when constant quality is off, and an
// empty tone map for "auto".
Transcode TranscodeFor(const TranscoderSettings& s) {
  Transcode t;
  t.TargetVMAF = s.ConstantQuality ? s.TargetVMAF : 0;
  t.ToneMap = s.ToneMapAlgorithm == "auto" ? "" : s.ToneMapAlgorithm;
  t.SkipToneMap = !s.ToneMapping;
  t.ThrottleSeconds = s.ThrottleSeconds;
  return t;
}

// Adds up to two early cuts, 1 and 3 seconds after the start, so the first segments are short and
// ready sooner. {0, 6, 12} becomes {0, 1, 3, 6, 12}.
std::vector<double> QuickStartBoundaries(const std::vector<double>& boundaries, double duration_s) {
  if (boundaries.empty()) return {};
  double first = boundaries[0];
  // With a single boundary the first segment runs to the end of the file.
  double next = boundaries.size() >= 2 ? boundaries[1] : duration_s;
  std::vector<double> out;
  out.reserve(boundaries.size() + 2);
  out.push_back(first);
  for (double offset : {1.0, 3.0}) {
    double cut = first + offset;
    // A cut must leave at least one second before the next boundary. For {0, 3.5} the cut at 1
    // stays and the one at 3 is refused, which gives {0, 1, 3.5}.
    if (next - cut < 1.0) break;
    out.push_back(cut);
  }
  out.insert(out.end(), boundaries.begin() + 1, boundaries.end());
  return out;
}

std::vector<double> AudioBoundaries(double duration_s) {
  std::vector<double> out;
  // The end itself is not a boundary: 10 seconds give 0, 3, 6, 9 and 9 seconds give 0, 3, 6.
  for (int64_t i = 0; static_cast<double>(i) * 3 < duration_s; ++i) {
    out.push_back(static_cast<double>(i) * 3);
  }
  // A zero duration still gets one segment start.
  if (out.empty()) out.push_back(0);
  return out;
}

// Fills the shared fields first, then the part that depends on the kind of id. An id that matches
// nothing, or that these settings do not allow, gives ErrUnknownQuality, and a keyframe failure is
// passed on as it is.
base::Result<SessionSpec> BuildSessionSpec(const SpecFile& file, const Manifest& ladder,
                                           const TranscoderSettings& settings,
                                           std::string_view rendition_id, std::string_view fresh,
                                           const KeyframeSource& keyframes) {
  const media::Info& info = file.Info;
  SessionSpec spec;
  spec.ID = fmt::format("{}-{}", file.ID, rendition_id);
  if (!fresh.empty()) fmt::format_to(std::back_inserter(spec.ID), "-{}", fresh);
  spec.Path = file.Path;
  spec.DurationS = info.DurationS;
  spec.Container = info.Container;
  spec.Transcode = TranscodeFor(settings);
  double target = SegmentTarget(info.SizeBytes, info.DurationS);

  if (auto variant = ladder.Variant(rendition_id)) {
    const media::Stream* video = info.Video();
    if (video == nullptr) return std::unexpected(UnknownQuality(rendition_id));
    // Keyframes are fetched only after the id has been accepted, and not at all for audio tracks.
    auto times = keyframes();
    if (!times) return std::unexpected(times.error());
    // Copied video can only be cut at its own keyframes, so no quick start cuts are added. Encoded
    // video can start a segment at any time, which is what makes the extra cuts possible.
    if (variant->Video.Copy) {
      CopyCuts cuts = CopyBoundaries(*times, info.DurationS, target);
      spec.Boundaries = std::move(cuts.Boundaries);
      spec.SegmentSeconds = cuts.SegmentSeconds;
    } else {
      spec.Boundaries =
          QuickStartBoundaries(BoundariesFor(*times, info.DurationS, target), info.DurationS);
      spec.SegmentSeconds = 1.0;
    }
    spec.Video = VideoSourceFor(variant->Video, *video);
    return spec;
  }

  // A spatial session pairs the untouched original video with one object audio stream, given by
  // its stream index.
  if (auto index = ParseSpatialID(rendition_id)) {
    auto original = ladder.Variant("original");
    const media::Stream* source = nullptr;
    for (const media::Stream& s : info.Streams) {
      if (s.Kind == "audio" && s.Index == *index) {
        source = &s;
        break;
      }
    }
    const media::Stream* video = info.Video();
    // The order of the tests matters: original and source are checked for presence before they are
    // dereferenced.
    if (!settings.SpatialAudio || !original || !original->Video.Copy || source == nullptr ||
        !media::ObjectAudio(*source) || video == nullptr) {
      return std::unexpected(UnknownQuality(rendition_id));
    }
    auto times = keyframes();
    if (!times) return std::unexpected(times.error());
    CopyCuts cuts = CopyBoundaries(*times, info.DurationS, target);
    spec.Boundaries = std::move(cuts.Boundaries);
    spec.SegmentSeconds = cuts.SegmentSeconds;
    spec.Video = VideoSourceFor(original->Video, *video);
    spec.Spatial = SpatialSource{.AudioIndex = *index};
    return spec;
  }

  auto track = ladder.Track(rendition_id);
  if (!track) return std::unexpected(UnknownQuality(rendition_id));
  spec.Boundaries = AudioBoundaries(info.DurationS);
  // Has to match the step used in AudioBoundaries.
  spec.SegmentSeconds = 3;
  spec.Audio = AudioSource{.Index = track->StreamIndex, .Encode = track->Encode};
  return spec;
}

}  // namespace kavrin::hls
