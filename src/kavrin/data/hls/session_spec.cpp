/*
 * Builds the description of one streaming session and converts it to and from JSON.
 * BuildSessionSpec looks a rendition id up in the ladder and fills in the segment boundaries and
 * the source and encode settings that the session needs. Writing goes through to_json on an
 * ordered object, so the members come out in a fixed order. Reading goes through the Decode
 * overloads, which reset a record before filling it, so a member that was left out reads as the
 * record's default; they return errors, and from_json turns these into exceptions.
 */
#include "kavrin/data/hls/session_spec.h"

#include <fmt/format.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/json.h"
#include "kavrin/data/hls/timing.h"
#include "kavrin/data/media/language.h"

namespace kavrin::hls {
namespace {

using ordered = nlohmann::ordered_json;

// The members of an encoding in their fixed order, with the omission rules of its own writer.
constexpr const char* kEncodeMembers[] = {"copy",     "codec",        "ten_bit",     "height",
                                          "channels", "bitrate_kbps", "dolby_vision"};

// The plain json type sorts its keys, so the members are copied one by one in list order. A member
// outside the list isn't written, so a new one has to be added there and to the Encode decoder.
ordered EncodeJSON(const Encode& e) {
  nlohmann::json plain = e;
  ordered out = ordered::object();
  for (const char* key : kEncodeMembers) {
    auto it = plain.find(key);
    if (it != plain.end()) out[key] = *it;
  }
  return out;
}

base::Error WrongType(const char* key, const char* want) {
  return base::Errorf("member {} is not {}", base::Quote(key), want);
}

// The first failure of reads made in order, or success.
base::Status First(std::initializer_list<base::Status> reads) {
  // The reads in the braced list have all run by now, left to right, so members after a failed one
  // may already be stored.
  for (const base::Status& st : reads) {
    if (!st) return st;
  }
  return base::Ok();
}

// Looks a member up; null when it is absent or null.
const nlohmann::json* Member(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Each Read leaves `out` as it is when the member is absent or null, and fails naming the member
// when it holds another kind of value.
base::Status ReadString(const nlohmann::json& j, const char* key, std::string& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_string()) return WrongType(key, "a string");
  out = m->get<std::string>();
  return base::Ok();
}

base::Status ReadBool(const nlohmann::json& j, const char* key, bool& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_boolean()) return WrongType(key, "a boolean");
  out = m->get<bool>();
  return base::Ok();
}

base::Status ReadInt(const nlohmann::json& j, const char* key, int64_t& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return base::Ok();
  // The unsigned check comes first because is_number_integer is also true for unsigned values.
  // Without it 9223372036854775808 would come out of get<int64_t> as a negative number. Values
  // written as fractions, 3.0 included, are refused.
  if (m->is_number_unsigned()) {
    if (m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return WrongType(key, "an integer");
  } else if (!m->is_number_integer()) {
    return WrongType(key, "an integer");
  }
  out = m->get<int64_t>();
  return base::Ok();
}

// The same for a member whose record holds an int: a larger value is not taken as a smaller one.
base::Status ReadInt(const nlohmann::json& j, const char* key, int& out) {
  // Starts from the present value, so an absent member writes the same value back. For 3000000000
  // the range check fails and out stays as it was.
  int64_t wide = out;
  if (auto st = ReadInt(j, key, wide); !st) return st;
  if (wide < INT_MIN || wide > INT_MAX) return WrongType(key, "an integer");
  out = static_cast<int>(wide);
  return base::Ok();
}

base::Status ReadNumber(const nlohmann::json& j, const char* key, double& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_number()) return WrongType(key, "a number");
  out = m->get<double>();
  return base::Ok();
}

base::Status ReadBoundaries(const nlohmann::json& j, std::vector<double>& out) {
  const nlohmann::json* b = Member(j, "boundaries");
  if (b == nullptr) return base::Ok();
  if (!b->is_array()) return WrongType("boundaries", "a list of numbers");
  out.reserve(b->size());
  for (const nlohmann::json& e : *b) {
    if (!e.is_number()) return WrongType("boundaries", "a list of numbers");
    // Appends, so out has to be empty on entry; the session decoder resets its record first. A bad
    // element leaves the earlier ones in place.
    out.push_back(e.get<double>());
  }
  return base::Ok();
}

// The decoders of the records inside a session description.

base::Status Decode(const nlohmann::json& j, Encode& v) {
  v = Encode{};
  return First({ReadBool(j, "copy", v.copy), ReadString(j, "codec", v.codec),
                ReadBool(j, "ten_bit", v.ten_bit), ReadInt(j, "height", v.height),
                ReadInt(j, "channels", v.channels), ReadInt(j, "bitrate_kbps", v.bitrate_kbps),
                ReadBool(j, "dolby_vision", v.dolby_vision)});
}

// Declared here because ReadObject and ReadOptional call Decode from templates: argument-dependent
// lookup doesn't find functions of an unnamed namespace, so the overloads must be visible before
// the templates.
base::Status Decode(const nlohmann::json& j, VideoSource& v);
base::Status Decode(const nlohmann::json& j, AudioSource& v);
base::Status Decode(const nlohmann::json& j, SpatialSource& v);
base::Status Decode(const nlohmann::json& j, Transcode& v);

template <typename T>
base::Status ReadObject(const nlohmann::json& j, const char* key, T& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_object()) return WrongType(key, "an object");
  return Decode(*m, out);
}

template <typename T>
base::Status ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  const nlohmann::json* m = Member(j, key);
  if (m == nullptr) return base::Ok();
  if (!m->is_object()) return WrongType(key, "an object");
  // The value exists as soon as the member is an object, even {}, while an absent member leaves
  // the optional as it was. Presence therefore survives writing and reading back.
  return Decode(*m, out.emplace());
}

base::Status Decode(const nlohmann::json& j, VideoSource& v) {
  v = VideoSource{};
  return First({ReadInt(j, "index", v.index), ReadString(j, "codec", v.codec),
                ReadInt(j, "height", v.height), ReadBool(j, "is_hdr", v.is_hdr),
                ReadNumber(j, "tone_map_peak", v.tone_map_peak),
                ReadBool(j, "strip_dolby_vision", v.strip_dolby_vision),
                ReadBool(j, "reshape_dolby_vision", v.reshape_dolby_vision),
                ReadBool(j, "keep_dolby_vision", v.keep_dolby_vision),
                ReadInt(j, "dolby_vision_profile", v.dolby_vision_profile),
                ReadObject(j, "encode", v.encode)});
}

base::Status Decode(const nlohmann::json& j, AudioSource& v) {
  v = AudioSource{};
  return First({ReadInt(j, "index", v.index), ReadObject(j, "encode", v.encode)});
}

base::Status Decode(const nlohmann::json& j, SpatialSource& v) {
  v = SpatialSource{};
  return ReadInt(j, "audio_index", v.audio_index);
}

base::Status Decode(const nlohmann::json& j, Transcode& v) {
  v = Transcode{};
  return First({ReadInt(j, "target_vmaf", v.target_vmaf), ReadString(j, "tone_map", v.tone_map),
                ReadBool(j, "skip_tone_map", v.skip_tone_map),
                ReadInt(j, "throttle_seconds", v.throttle_seconds)});
}

base::Status Decode(const nlohmann::json& j, SessionSpec& v) {
  v = SessionSpec{};
  // A lookup in an array or a number finds no member, so without this check such input would
  // decode as an all-default session.
  if (!j.is_object()) return base::Error("not a JSON object");
  return First({ReadString(j, "id", v.id), ReadString(j, "path", v.path),
                ReadBoundaries(j, v.boundaries),
                ReadNumber(j, "segment_seconds", v.segment_seconds),
                ReadNumber(j, "duration_s", v.duration_s), ReadString(j, "container", v.container),
                ReadOptional(j, "video", v.video), ReadOptional(j, "audio", v.audio),
                ReadOptional(j, "spatial", v.spatial), ReadObject(j, "transcode", v.transcode)});
}

// nlohmann's decoding interface can only report a failure by throwing.
template <typename T>
void DecodeOrThrow(const nlohmann::json& j, T& v) {
  if (auto st = Decode(j, v); !st) throw std::invalid_argument(st.error().Message());
}

base::Error UnknownQuality(std::string_view id) {
  return base::WithDetail(ErrUnknownQuality, base::Quote(id));
}

VideoSource VideoSourceFor(const Encode& encode, const media::Stream& s) {
  VideoSource v;
  v.index = s.index;
  v.codec = s.codec;
  v.height = s.height;
  v.is_hdr = s.IsHDR();
  v.tone_map_peak = s.HDR10Peak();
  v.encode = encode;
  // Dolby Vision kept in the output rules out both strip and reshape, so return before they are
  // considered.
  if (encode.dolby_vision) {
    v.keep_dolby_vision = true;
    v.dolby_vision_profile = s.dv_profile;
    return v;
  }
  if (s.dolby_vision) {
    // At most one of the two gets set. Profile 8 is stripped; profile 5 on a stream for which
    // IsHDR is false is reshaped; profile 5 with IsHDR true gets neither.
    bool profile_7_or_8 = s.dv_profile == 7 || s.dv_profile == 8;
    v.strip_dolby_vision = profile_7_or_8;
    v.reshape_dolby_vision = !profile_7_or_8 && !s.IsHDR();
  }
  return v;
}

}  // namespace

// The writers stay outside the unnamed namespace so that nlohmann finds them by argument-dependent
// lookup. Members written under an if are absent at their zero or false value; the others, such as
// is_hdr, are written even when false.
void to_json(ordered& j, const VideoSource& v) {
  j = ordered::object();
  j["index"] = v.index;
  j["codec"] = v.codec;
  if (v.height != 0) j["height"] = v.height;
  j["is_hdr"] = v.is_hdr;
  if (v.tone_map_peak > 0) j["tone_map_peak"] = v.tone_map_peak;
  j["strip_dolby_vision"] = v.strip_dolby_vision;
  if (v.reshape_dolby_vision) j["reshape_dolby_vision"] = true;
  if (v.keep_dolby_vision) j["keep_dolby_vision"] = true;
  if (v.dolby_vision_profile != 0) j["dolby_vision_profile"] = v.dolby_vision_profile;
  j["encode"] = EncodeJSON(v.encode);
}

void to_json(ordered& j, const AudioSource& v) {
  j = ordered::object();
  j["index"] = v.index;
  j["encode"] = EncodeJSON(v.encode);
}

void to_json(ordered& j, const SpatialSource& v) {
  j = ordered::object();
  j["audio_index"] = v.audio_index;
}

void to_json(ordered& j, const Transcode& v) {
  j = ordered::object();
  if (v.target_vmaf != 0) j["target_vmaf"] = v.target_vmaf;
  if (!v.tone_map.empty()) j["tone_map"] = v.tone_map;
  if (v.skip_tone_map) j["skip_tone_map"] = true;
  if (v.throttle_seconds != 0) j["throttle_seconds"] = v.throttle_seconds;
}

void to_json(ordered& j, const SessionSpec& v) {
  j = ordered::object();
  j["id"] = v.id;
  j["path"] = v.path;
  j["boundaries"] = v.boundaries;
  if (v.segment_seconds != 0) j["segment_seconds"] = v.segment_seconds;
  j["duration_s"] = v.duration_s;
  j["container"] = v.container;
  if (v.video) j["video"] = *v.video;
  if (v.audio) j["audio"] = *v.audio;
  if (v.spatial) j["spatial"] = *v.spatial;
  j["transcode"] = v.transcode;
}

void from_json(const nlohmann::json& j, VideoSource& v) { DecodeOrThrow(j, v); }
void from_json(const nlohmann::json& j, AudioSource& v) { DecodeOrThrow(j, v); }
void from_json(const nlohmann::json& j, SpatialSource& v) { DecodeOrThrow(j, v); }
void from_json(const nlohmann::json& j, Transcode& v) { DecodeOrThrow(j, v); }
void from_json(const nlohmann::json& j, SessionSpec& v) { DecodeOrThrow(j, v); }

std::string EncodeSessionSpec(const SessionSpec& spec) {
  ordered j = spec;
  return base::JsonCompact(j);
}

base::Result<SessionSpec> DecodeSessionSpec(std::string_view text) {
  // With exceptions off, parse returns a discarded value for bad text. Calling Decode directly
  // below also avoids from_json, which throws.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(base::Error("decode session: malformed JSON"));
  SessionSpec spec;
  if (auto st = Decode(j, spec); !st) return base::Wrap(st.error(), "decode session");
  return spec;
}

Transcode TranscodeFor(const TranscoderSettings& s) {
  Transcode t;
  // 0, the empty string and false are what the writer leaves out, so constant quality off, "auto"
  // and tone mapping on add nothing to the JSON.
  t.target_vmaf = s.constant_quality ? s.target_vmaf : 0;
  t.tone_map = s.tone_map_algorithm == "auto" ? "" : s.tone_map_algorithm;
  t.skip_tone_map = !s.tone_mapping;
  t.throttle_seconds = s.throttle_seconds;
  return t;
}

// Adds up to two early cuts, 1 and 3 seconds after the first boundary, so that the first segments
// are short. A cut is kept if at least 1 second remains to the next boundary: {0, 6, 12} becomes
// {0, 1, 3, 6, 12}, and {0, 3.5} becomes {0, 1, 3.5}.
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
    if (next - cut < 1.0) break;
    out.push_back(cut);
  }
  out.insert(out.end(), boundaries.begin() + 1, boundaries.end());
  return out;
}

std::vector<double> AudioBoundaries(double duration_s) {
  // A file's sound may end a moment before its picture (a recording cut off mid-stream, a
  // transport stream's audio sent ahead of its video): a last segment of less than this would
  // hold no sound, and goes to the one before it.
  constexpr double kShortestLastAudioSegment = 1.0;
  std::vector<double> out = {0};
  // A duration of 10 gives {0, 3, 6, 9}, with 1 second left for the last segment; 9.5 gives {0, 3,
  // 6}, whose last segment is 3.5 seconds long. A duration of 0 gives {0}.
  for (int64_t i = 1; static_cast<double>(i) * 3 + kShortestLastAudioSegment <= duration_s; ++i) {
    out.push_back(static_cast<double>(i) * 3);
  }
  return out;
}

// Tries the id as a variant, then as a spatial id, then as an audio track, and the first match
// decides the session. Picture and sound are separate sessions: a variant's spec carries video
// without audio, a track's spec audio without video.
base::Result<SessionSpec> BuildSessionSpec(const SpecFile& file, const Manifest& ladder,
                                           const TranscoderSettings& settings,
                                           std::string_view rendition_id, std::string_view fresh,
                                           const KeyframeSource& keyframes) {
  const media::Info& info = file.info;
  SessionSpec spec;
  spec.id = fmt::format("{}-{}", file.id, rendition_id);
  if (!fresh.empty()) fmt::format_to(std::back_inserter(spec.id), "-{}", fresh);
  spec.path = file.path;
  spec.duration_s = info.duration_s;
  spec.container = info.container;
  spec.transcode = TranscodeFor(settings);
  double target = SegmentTarget(info.size_bytes, info.duration_s);

  if (auto variant = ladder.Variant(rendition_id)) {
    const media::Stream* video = info.Video();
    if (video == nullptr) return std::unexpected(UnknownQuality(rendition_id));
    // Asked for only once the variant and the video stream are found, and its failure is passed on
    // as it is. Audio tracks don't need keyframes.
    auto times = keyframes();
    if (!times) return std::unexpected(times.error());
    // A copied picture can't get new keyframes, so its cuts come from the existing ones, along
    // with the segment length to state. An encoded one can take the extra early cuts.
    if (variant->video.copy) {
      CopyCuts cuts = CopyBoundaries(*times, info.duration_s, target);
      spec.boundaries = std::move(cuts.boundaries);
      spec.segment_seconds = cuts.segment_seconds;
    } else {
      spec.boundaries =
          QuickStartBoundaries(BoundariesFor(*times, info.duration_s, target), info.duration_s);
      spec.segment_seconds = 1.0;
    }
    spec.video = VideoSourceFor(variant->video, *video);
    return spec;
  }

  if (auto index = ParseSpatialID(rendition_id)) {
    auto original = ladder.Variant("original");
    const media::Stream* source = nullptr;
    // The kind is compared too, so an index that belongs to the video or a subtitle is refused.
    for (const media::Stream& s : info.streams) {
      if (s.kind == "audio" && s.index == *index) {
        source = &s;
        break;
      }
    }
    const media::Stream* video = info.Video();
    // The session takes over the picture settings of "original", which must be a copy, and the
    // chosen stream must have object audio.
    if (!settings.spatial_audio || !original || !original->video.copy || source == nullptr ||
        !media::ObjectAudio(*source) || video == nullptr) {
      return std::unexpected(UnknownQuality(rendition_id));
    }
    auto times = keyframes();
    if (!times) return std::unexpected(times.error());
    // The same call as for a copied variant, so the cuts match those of the copied original.
    CopyCuts cuts = CopyBoundaries(*times, info.duration_s, target);
    spec.boundaries = std::move(cuts.boundaries);
    spec.segment_seconds = cuts.segment_seconds;
    spec.video = VideoSourceFor(original->video, *video);
    spec.spatial = SpatialSource{.audio_index = *index};
    return spec;
  }

  auto track = ladder.Track(rendition_id);
  if (!track) return std::unexpected(UnknownQuality(rendition_id));
  spec.boundaries = AudioBoundaries(info.duration_s);
  // Has to match the 3-second step in AudioBoundaries.
  spec.segment_seconds = 3;
  spec.audio = AudioSource{.index = track->stream_index, .encode = track->encode};
  return spec;
}

}  // namespace kavrin::hls
