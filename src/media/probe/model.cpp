/*
 * Converts the probe records to JSON and back and answers questions about a file's streams. One
 * set of templates serves both nlohmann::json and nlohmann::ordered_json, and the to_json and
 * from_json overloads just choose the instantiation. Writing goes from PutInfo through PutStream
 * to PutHDR10, and the Get functions follow the same nesting with the same key names, so a renamed
 * key has to change on both sides. Writers drop many members that hold their default, which is why
 * readers reset the target before filling it.
 */
#include "media/probe/model.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace salverin::media::probe {
namespace {

template <typename J>
void PutHDR10(J& j, const HDR10Static& v) {
  // A fresh J is null. Making it an object first means a record with nothing set is written as {},
  // which GetStream reads back as present but empty metadata rather than as none.
  j = J::object();
  if (!v.master_display.empty()) j["master_display"] = v.master_display;
  if (v.max_cll != 0) j["max_cll"] = v.max_cll;
  if (v.max_fall != 0) j["max_fall"] = v.max_fall;
}

using base::ReadMember;

template <typename J>
void GetHDR10(const J& j, HDR10Static& v) {
  // Clears what the target held before, so a value from an earlier read can't survive when its key
  // is missing.
  v = HDR10Static{};
  ReadMember(j, "master_display", v.master_display);
  ReadMember(j, "max_cll", v.max_cll);
  ReadMember(j, "max_fall", v.max_fall);
}

// Writes index, codec_type, codec_name and default whatever they hold, and the rest when they are
// not empty, 0, false or unset. The order of the calls is the order in ordered_json output;
// nlohmann::json sorts by key instead.
template <typename J>
void PutStream(J& j, const Stream& s) {
  j = J::object();
  j["index"] = s.index;
  j["codec_type"] = s.kind;
  j["codec_name"] = s.codec;
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  // The auto parameter lets one lambda take int, int64_t and double without converting between
  // them. A negative value differs from 0 and is written.
  auto num = [&](const char* k, auto v) {
    if (v != 0) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  num("width", s.width);
  num("height", s.height);
  num("bit_rate", s.bit_rate);
  num("channels", s.channels);
  str("channel_layout", s.channel_layout);
  str("language", s.language);
  j["default"] = s.is_default;
  num("start_s", s.start_s);
  str("pix_fmt", s.pix_fmt);
  str("color_primaries", s.color_primaries);
  str("color_transfer", s.color_transfer);
  str("color_space", s.color_space);
  if (s.hdr10) {
    J h;
    PutHDR10(h, *s.hdr10);
    j["hdr10"] = std::move(h);
  }
  str("codec_tag", s.codec_tag);
  str("profile", s.profile);
  num("level", s.level);
  num("frame_rate", s.frame_rate);
  num("bit_depth", s.bit_depth);
  flag("dolby_vision", s.dolby_vision);
  num("dv_profile", s.dv_profile);
  num("sample_rate", s.sample_rate);
  str("title", s.title);
  flag("forced", s.forced);
  flag("sdh", s.sdh);
  flag("attached_pic", s.attached_pic);
  // The disposition flags sit flat beside the stream's own keys, not in an object of their own;
  // GetStream reads them from the same level.
  flag("visual_impaired", s.disposition.visual_impaired);
  flag("descriptions", s.disposition.descriptions);
  flag("commentary", s.disposition.commentary);
  flag("clean_effects", s.disposition.clean_effects);
  flag("dub", s.disposition.dub);
  flag("original", s.disposition.original);
  flag("karaoke", s.disposition.karaoke);
}

template <typename J>
void GetStream(const J& j, Stream& s) {
  s = Stream{};
  ReadMember(j, "index", s.index);
  ReadMember(j, "codec_type", s.kind);
  ReadMember(j, "codec_name", s.codec);
  ReadMember(j, "width", s.width);
  ReadMember(j, "height", s.height);
  ReadMember(j, "bit_rate", s.bit_rate);
  ReadMember(j, "channels", s.channels);
  ReadMember(j, "channel_layout", s.channel_layout);
  ReadMember(j, "language", s.language);
  ReadMember(j, "default", s.is_default);
  ReadMember(j, "start_s", s.start_s);
  ReadMember(j, "pix_fmt", s.pix_fmt);
  ReadMember(j, "color_primaries", s.color_primaries);
  ReadMember(j, "color_transfer", s.color_transfer);
  ReadMember(j, "color_space", s.color_space);
  // A null hdr10 counts as a missing one and leaves the optional empty. An object sets it, even
  // when none of its keys are there.
  if (auto it = j.find("hdr10"); it != j.end() && !it->is_null()) {
    HDR10Static h;
    GetHDR10(*it, h);
    s.hdr10 = std::move(h);
  }
  ReadMember(j, "codec_tag", s.codec_tag);
  ReadMember(j, "profile", s.profile);
  ReadMember(j, "level", s.level);
  ReadMember(j, "frame_rate", s.frame_rate);
  ReadMember(j, "bit_depth", s.bit_depth);
  ReadMember(j, "dolby_vision", s.dolby_vision);
  ReadMember(j, "dv_profile", s.dv_profile);
  ReadMember(j, "sample_rate", s.sample_rate);
  ReadMember(j, "title", s.title);
  ReadMember(j, "forced", s.forced);
  ReadMember(j, "sdh", s.sdh);
  ReadMember(j, "attached_pic", s.attached_pic);
  ReadMember(j, "visual_impaired", s.disposition.visual_impaired);
  ReadMember(j, "descriptions", s.disposition.descriptions);
  ReadMember(j, "commentary", s.disposition.commentary);
  ReadMember(j, "clean_effects", s.disposition.clean_effects);
  ReadMember(j, "dub", s.disposition.dub);
  ReadMember(j, "original", s.disposition.original);
  ReadMember(j, "karaoke", s.disposition.karaoke);
}

template <typename J>
void PutInfo(J& j, const MediaInfo& m) {
  j = J::object();
  j["container"] = m.container;
  j["duration_s"] = m.duration_s;
  if (m.start_s != 0) j["start_s"] = m.start_s;
  j["size_bytes"] = m.size_bytes;
  if (m.bit_rate != 0) j["bit_rate"] = m.bit_rate;
  if (m.streams.empty()) {
    // An empty list is written as null, not as []. GetInfo takes null, a missing key and an empty
    // array alike as no streams.
    j["streams"] = nullptr;
    return;
  }
  J arr = J::array();
  for (const Stream& s : m.streams) {
    J e;
    PutStream(e, s);
    arr.push_back(std::move(e));
  }
  j["streams"] = std::move(arr);
}

template <typename J>
void GetInfo(const J& j, MediaInfo& m) {
  m = MediaInfo{};
  ReadMember(j, "container", m.container);
  ReadMember(j, "duration_s", m.duration_s);
  ReadMember(j, "start_s", m.start_s);
  ReadMember(j, "size_bytes", m.size_bytes);
  ReadMember(j, "bit_rate", m.bit_rate);
  if (auto it = j.find("streams"); it != j.end() && !it->is_null()) {
    for (const auto& e : *it) {
      Stream s;
      GetStream(e, s);
      m.streams.push_back(std::move(s));
    }
  }
}

}  // namespace

// Exact match on the transfer names ffprobe prints: smpte2084 is PQ and arib-std-b67 is HLG. An
// empty transfer is therefore not HDR.
bool Stream::IsHDR() const {
  return color_transfer == "smpte2084" || color_transfer == "arib-std-b67";
}

// Dolby Vision is asked for separately because such a stream may carry no PQ or HLG transfer name.
bool Stream::NeedsToneMap() const { return IsHDR() || dolby_vision; }

double Stream::HDR10Peak() const {
  if (color_transfer != "smpte2084" || !hdr10) return 0;
  // The content light level is in cd/m², so 1000 gives 10. It wins over the mastering display when
  // it is above 0.
  if (hdr10->max_cll > 0) return static_cast<double>(hdr10->max_cll) / 100;
  // "L(max,min)", in units of 0.0001 cd/m².
  const std::string& md = hdr10->master_display;
  // None of the other labels, G, B, R and WP, ends in L, so this finds the luminance pair wherever
  // it stands in the text.
  auto at = md.find("L(");
  if (at == std::string::npos) return 0;
  char* end = nullptr;
  // strtod stops at the comma, so just the maximum is read. For "L(10000000,1)" it gives 10000000,
  // which becomes 1000 cd/m² and then 10.
  double max = std::strtod(md.c_str() + at + 2, &end);
  // end stays at the start when no number follows the bracket. Writing the test as !(max > 0) also
  // turns away NaN.
  if (end == md.c_str() + at + 2 || !(max > 0)) return 0;
  return max / 10000 / 100;
}

std::string Stream::FourCC() const {
  // ffprobe prints bytes it can't show as characters in brackets, as in "[0][0][0][0]". One
  // bracket is enough to give an empty result, while "hvc1" passes through.
  if (codec_tag.find_first_of("[]") != std::string::npos) return {};
  return std::string(base::text::TrimSpace(codec_tag));
}

// The pointer refers to an element of streams, so it is valid only while this object lives and the
// vector isn't changed.
const Stream* MediaInfo::Video() const {
  for (const Stream& s : streams) {
    if (s.kind == "video") return &s;
  }
  return nullptr;
}

// A default stream ends the search at once, while the first audio stream is merely remembered.
// With a plain track at index 1 and a default one at index 2, the result is index 2.
const Stream* MediaInfo::PrimaryAudio() const {
  const Stream* first = nullptr;
  for (const Stream& s : streams) {
    if (s.kind != "audio") continue;
    if (s.is_default) return &s;
    if (first == nullptr) first = &s;
  }
  return first;
}

// Returns copies in file order, so the result stays usable after the MediaInfo is gone.
std::vector<Stream> MediaInfo::AudioStreams() const {
  std::vector<Stream> out;
  for (const Stream& s : streams) {
    if (s.kind == "audio") out.push_back(s);
  }
  return out;
}

std::vector<Stream> MediaInfo::Subtitles() const {
  std::vector<Stream> out;
  for (const Stream& s : streams) {
    if (s.kind == "subtitle") out.push_back(s);
  }
  return out;
}

// These overloads have to stay in the namespace of the record types, because nlohmann finds them
// by argument-dependent lookup.
void to_json(nlohmann::json& j, const HDR10Static& v) { PutHDR10(j, v); }
void to_json(nlohmann::ordered_json& j, const HDR10Static& v) { PutHDR10(j, v); }
void from_json(const nlohmann::json& j, HDR10Static& v) { GetHDR10(j, v); }
void from_json(const nlohmann::ordered_json& j, HDR10Static& v) { GetHDR10(j, v); }
void to_json(nlohmann::json& j, const Stream& v) { PutStream(j, v); }
void to_json(nlohmann::ordered_json& j, const Stream& v) { PutStream(j, v); }
void from_json(const nlohmann::json& j, Stream& v) { GetStream(j, v); }
void from_json(const nlohmann::ordered_json& j, Stream& v) { GetStream(j, v); }
void to_json(nlohmann::json& j, const MediaInfo& v) { PutInfo(j, v); }
void to_json(nlohmann::ordered_json& j, const MediaInfo& v) { PutInfo(j, v); }
void from_json(const nlohmann::json& j, MediaInfo& v) { GetInfo(j, v); }
void from_json(const nlohmann::ordered_json& j, MediaInfo& v) { GetInfo(j, v); }

int CountStreams(const MediaInfo* info, std::string_view kind) {
  if (info == nullptr) return 0;
  int n = 0;
  for (const Stream& s : info->streams) {
    if (s.kind == kind) ++n;
  }
  return n;
}

// The same search as MediaInfo::Video, for callers whose model may be null.
const Stream* FirstVideo(const MediaInfo* info) {
  if (info == nullptr) return nullptr;
  for (const Stream& s : info->streams) {
    if (s.kind == "video") return &s;
  }
  return nullptr;
}

}  // namespace salverin::media::probe
