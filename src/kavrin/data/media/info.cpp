/*
 * Turns ffprobe output into the server's own media description and moves that description to and
 * from its stored JSON form. ParseFFprobe parses the text and hands the model to FromProbe, which
 * keeps the picture, sound and subtitle streams and clears what the JSON does not carry. The Put
 * and Get templates write and read one type each and are called through the to_json and from_json
 * overloads at the end, for both sorted and ordered JSON. A key must be spelled the same in both
 * halves of a pair, or the value is lost on the way back.
 */
#include "kavrin/data/media/info.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/data/media/text.h"
#include "media/probe/probe.h"

namespace kavrin::media {
namespace {

using base::ReadMember;

// The Put templates take the JSON type as a parameter so that one body serves nlohmann::json and
// ordered_json. With the ordered type the sequence of assignments is the order of the keys in the
// output.
template <typename J>
void PutDisposition(J& j, const Disposition& d) {
  j = J::object();
  if (d.visual_impaired) j["visual_impaired"] = true;
  if (d.descriptions) j["descriptions"] = true;
  if (d.commentary) j["commentary"] = true;
  if (d.clean_effects) j["clean_effects"] = true;
  if (d.dub) j["dub"] = true;
  if (d.original) j["original"] = true;
  if (d.karaoke) j["karaoke"] = true;
}

template <typename J>
void GetDisposition(const J& j, Disposition& d) {
  // Starts from defaults because flags that are false were never written; without the reset, an
  // object used before would keep its old flags.
  d = Disposition{};
  ReadMember(j, "visual_impaired", d.visual_impaired);
  ReadMember(j, "descriptions", d.descriptions);
  ReadMember(j, "commentary", d.commentary);
  ReadMember(j, "clean_effects", d.clean_effects);
  ReadMember(j, "dub", d.dub);
  ReadMember(j, "original", d.original);
  ReadMember(j, "karaoke", d.karaoke);
}

template <typename J>
void PutStream(J& j, const Stream& s) {
  j = J::object();
  // These helpers leave out empty, zero and false values to keep the stored form small. This works
  // only while a fresh Stream has the same defaults, since GetStream gets a missing key back from
  // there.
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, auto v) {
    if (v != 0) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  // Index, kind and codec are written even when zero or empty, as is the default flag further
  // down.
  j["index"] = s.index;
  j["kind"] = s.kind;
  j["codec"] = s.codec;
  str("codec_tag", s.codec_tag);
  str("profile", s.profile);
  num("level", s.level);
  num("width", s.width);
  num("height", s.height);
  num("frame_rate", s.frame_rate);
  str("pix_fmt", s.pix_fmt);
  num("bit_depth", s.bit_depth);
  str("color_transfer", s.color_transfer);
  // A PQ film's tone mapping reads its light levels.
  if (s.hdr10) {
    // Presence itself is kept: light levels that are all unset are stored as an empty object,
    // which GetStream reads back as a present value.
    J h = J::object();
    if (!s.hdr10->master_display.empty()) h["master_display"] = s.hdr10->master_display;
    if (s.hdr10->max_cll != 0) h["max_cll"] = s.hdr10->max_cll;
    if (s.hdr10->max_fall != 0) h["max_fall"] = s.hdr10->max_fall;
    j["hdr10"] = std::move(h);
  }
  flag("dolby_vision", s.dolby_vision);
  num("dv_profile", s.dv_profile);
  flag("hdr10_plus", s.hdr10_plus);
  num("bit_rate", s.bit_rate);
  num("channels", s.channels);
  str("channel_layout", s.channel_layout);
  num("sample_rate", s.sample_rate);
  str("language", s.language);
  str("title", s.title);
  j["default"] = s.is_default;
  flag("forced", s.forced);
  flag("sdh", s.sdh);
  if (s.disposition.Any()) {
    J d;
    PutDisposition(d, s.disposition);
    j["disposition"] = std::move(d);
  }
}

template <typename J>
void GetStream(const J& j, Stream& s) {
  s = Stream{};
  ReadMember(j, "index", s.index);
  ReadMember(j, "kind", s.kind);
  ReadMember(j, "codec", s.codec);
  ReadMember(j, "codec_tag", s.codec_tag);
  ReadMember(j, "profile", s.profile);
  ReadMember(j, "level", s.level);
  ReadMember(j, "width", s.width);
  ReadMember(j, "height", s.height);
  ReadMember(j, "frame_rate", s.frame_rate);
  ReadMember(j, "pix_fmt", s.pix_fmt);
  ReadMember(j, "bit_depth", s.bit_depth);
  ReadMember(j, "color_transfer", s.color_transfer);
  // Only an object counts as light levels. Null or any other type leaves the field as the fresh
  // Stream has it.
  if (auto it = j.find("hdr10"); it != j.end() && it->is_object()) {
    salverin::media::probe::HDR10Static h;
    ReadMember(*it, "master_display", h.master_display);
    ReadMember(*it, "max_cll", h.max_cll);
    ReadMember(*it, "max_fall", h.max_fall);
    s.hdr10 = std::move(h);
  }
  ReadMember(j, "dolby_vision", s.dolby_vision);
  ReadMember(j, "dv_profile", s.dv_profile);
  ReadMember(j, "hdr10_plus", s.hdr10_plus);
  ReadMember(j, "bit_rate", s.bit_rate);
  ReadMember(j, "channels", s.channels);
  ReadMember(j, "channel_layout", s.channel_layout);
  ReadMember(j, "sample_rate", s.sample_rate);
  ReadMember(j, "language", s.language);
  ReadMember(j, "title", s.title);
  ReadMember(j, "default", s.is_default);
  ReadMember(j, "forced", s.forced);
  ReadMember(j, "sdh", s.sdh);
  // PutStream leaves the key out when no flag is set, so a missing or null disposition is normal
  // and means no flags.
  if (auto it = j.find("disposition"); it != j.end() && !it->is_null()) {
    GetDisposition(*it, s.disposition);
  }
}

// The labels that AudioLabels lays over its result are not written here, and GetInfo does not read
// them, so whoever stores a description has to keep them separately.
template <typename J>
void PutInfo(J& j, const Info& m) {
  j = J::object();
  j["container"] = m.container;
  j["duration_s"] = m.duration_s;
  j["size_bytes"] = m.size_bytes;
  j["bit_rate"] = m.bit_rate;
  // An empty list is stored as null rather than as an empty array; GetInfo takes null, a missing
  // key and an empty array alike as no streams.
  if (m.streams.empty()) {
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
void GetInfo(const J& j, Info& m) {
  // Clears the target first, so reading into a used description does not append to its old
  // streams.
  m = Info{};
  ReadMember(j, "container", m.container);
  ReadMember(j, "duration_s", m.duration_s);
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

template <typename J>
void PutLabel(J& j, const AudioLabel& l) {
  j = J::object();
  j["stream_index"] = l.stream_index;
  if (!l.language.empty()) j["language"] = l.language;
  // Purpose and source are written even when empty, unlike the optional texts around them.
  j["purpose"] = l.purpose.Str();
  if (l.original) j["original"] = true;
  if (!l.detail.empty()) j["detail"] = l.detail;
  if (!l.name.empty()) j["name"] = l.name;
  j["source"] = l.source;
}

template <typename J>
void GetLabel(const J& j, AudioLabel& l) {
  l = AudioLabel{};
  ReadMember(j, "stream_index", l.stream_index);
  ReadMember(j, "language", l.language);
  // The purpose goes through a plain string and is taken as it comes, without a check against the
  // known purposes; callers that need one use Valid.
  std::string purpose;
  ReadMember(j, "purpose", purpose);
  l.purpose = std::move(purpose);
  ReadMember(j, "original", l.original);
  ReadMember(j, "detail", l.detail);
  ReadMember(j, "name", l.name);
  ReadMember(j, "source", l.source);
}

template <typename J>
void PutDetection(J& j, const AudioDetection& d) {
  j = J::object();
  // All three switches are written even when false, so a switch turned off can be told from one
  // that was not stored.
  j["titles"] = d.titles;
  j["guess_commentary"] = d.guess_commentary;
  j["keep_titles"] = d.keep_titles;
}

// Does not reset d first, unlike the other readers here: a field that ReadMember leaves untouched
// keeps the value the caller put there.
template <typename J>
void GetDetection(const J& j, AudioDetection& d) {
  ReadMember(j, "titles", d.titles);
  ReadMember(j, "guess_commentary", d.guess_commentary);
  ReadMember(j, "keep_titles", d.keep_titles);
}

// An exact, case-sensitive match.
template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

// A codec in neither this table nor the next is reported as neither text nor image, so a false
// from TextSubtitle does not prove an image subtitle.
constexpr std::array<std::string_view, 7> kTextSubtitles = {"subrip", "srt",      "ass", "ssa",
                                                            "webvtt", "mov_text", "text"};
constexpr std::array<std::string_view, 3> kImageSubtitles = {"hdmv_pgs_subtitle", "dvd_subtitle",
                                                             "dvb_subtitle"};

}  // namespace

bool AudioPurpose::Valid() const {
  for (std::string_view p : kAudioPurposes) {
    if (p == v_) return true;
  }
  return false;
}

std::string_view AudioPurpose::Label() const {
  if (v_ == "description") return "Audio Description";
  if (v_ == "commentary") return "Commentary";
  if (v_ == "effects") return "Music & Effects";
  if (v_ == "score") return "Isolated Score";
  // A purpose without a text of its own gives an empty label, whether it is empty or unknown.
  return "";
}

// Classifies the streams with default detection settings, then lets the labels held in the
// description replace those results. If classification yields streams 1 and 2 and labels exist for
// 2 and 5, the result has the classified 1 and the held 2, and 5 is dropped. Should two held
// labels name one stream, the later one wins.
std::map<int, AudioLabel> Info::AudioLabels() const {
  std::map<int, AudioLabel> out;
  for (AudioLabel& l : ClassifyAudio(streams, AudioDetection{})) {
    int index = l.stream_index;
    out[index] = std::move(l);
  }
  for (const AudioLabel& l : labels) {
    auto it = out.find(l.stream_index);
    if (it != out.end()) it->second = l;
  }
  return out;
}

// The JSON library finds these overloads by argument-dependent lookup, so they have to stay in the
// namespace of their types. A new type needs both directions for both JSON types.
void to_json(nlohmann::json& j, const Info& v) { PutInfo(j, v); }
void to_json(nlohmann::ordered_json& j, const Info& v) { PutInfo(j, v); }
void from_json(const nlohmann::json& j, Info& v) { GetInfo(j, v); }
void from_json(const nlohmann::ordered_json& j, Info& v) { GetInfo(j, v); }
void to_json(nlohmann::json& j, const AudioPurpose& v) { j = v.Str(); }
void to_json(nlohmann::ordered_json& j, const AudioPurpose& v) { j = v.Str(); }
// A value that is not a string makes get throw a type error.
void from_json(const nlohmann::json& j, AudioPurpose& v) { v = j.get<std::string>(); }
void from_json(const nlohmann::ordered_json& j, AudioPurpose& v) { v = j.get<std::string>(); }
void to_json(nlohmann::json& j, const AudioLabel& v) { PutLabel(j, v); }
void to_json(nlohmann::ordered_json& j, const AudioLabel& v) { PutLabel(j, v); }
void from_json(const nlohmann::json& j, AudioLabel& v) { GetLabel(j, v); }
void from_json(const nlohmann::ordered_json& j, AudioLabel& v) { GetLabel(j, v); }
void to_json(nlohmann::json& j, const AudioDetection& v) { PutDetection(j, v); }
void to_json(nlohmann::ordered_json& j, const AudioDetection& v) { PutDetection(j, v); }
void from_json(const nlohmann::json& j, AudioDetection& v) { GetDetection(j, v); }
void from_json(const nlohmann::ordered_json& j, AudioDetection& v) { GetDetection(j, v); }

// The name may be a comma-separated list, as ffprobe gives it: "mov,mp4,m4a,3gp,3g2,mj2" becomes
// mp4 and "matroska,webm" becomes mkv. FileFormat later tells webm and mov apart by the path.
std::string ContainerName(std::string_view name) {
  if (Contains(name, "matroska")) return "mkv";
  if (Contains(name, "mp4") || Contains(name, "mov")) return "mp4";
  if (Contains(name, "avi")) return "avi";
  if (Contains(name, "mpegts")) return "ts";
  size_t comma = name.find(',');
  // An unlisted format keeps the text before its first comma. A name that starts with a comma is
  // returned whole rather than as an empty string.
  if (comma != std::string_view::npos && comma > 0) return std::string(name.substr(0, comma));
  return std::string(name);
}

Info FromProbe(const salverin::media::probe::MediaInfo* model) {
  Info info;
  if (model == nullptr) return info;
  info.container = ContainerName(model->container);
  info.duration_s = model->duration_s;
  info.size_bytes = model->size_bytes;
  info.bit_rate = model->bit_rate;
  for (const Stream& m : model->streams) {
    // Dropped streams leave gaps: the kept ones are not renumbered, so a stream's index can differ
    // from its position in the list.
    if (m.kind != "video" && m.kind != "audio" && m.kind != "subtitle") continue;
    // Cover art is reported as a video stream; kept, it could be taken for the film's picture.
    if (m.kind == "video" && m.attached_pic) continue;
    Stream s = m;
    // Stores the tidied tag, so that one made of zero bytes ends up empty and later checks see the
    // same tag before and after storing.
    s.codec_tag = m.FourCC();
    // What the stored form leaves out, so a description reads back as it was made.
    s.color_primaries.clear();
    // A new Stream field has to be cleared here or added to both PutStream and GetStream,
    // otherwise a fresh description differs from the one read back.
    s.color_space.clear();
    s.start_s = 0;
    s.attached_pic = false;
    info.streams.push_back(std::move(s));
  }
  return info;
}

base::Result<Info> ParseFFprobe(std::string_view output) {
  auto model = salverin::media::probe::Parse(output);
  // A parse failure is passed on as an error with context, not as an empty description.
  if (!model) return base::Wrap(model.error(), "decode ffprobe output");
  return FromProbe(&*model);
}

std::string FileFormat(std::string_view container, std::string_view path) {
  std::string ext;
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // The dot must come after the last slash, so a dot in a folder name such as "/films.old/film" is
  // not taken for an extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = ToLowerASCII(path.substr(dot));
  }
  // The extension only refines a container it fits: mkv with "Film.WEBM" gives webm, while avi
  // with the same name stays avi.
  if (container == "mkv" && ext == ".webm") return "webm";
  if (container == "mp4" && (ext == ".mov" || ext == ".qt")) return "mov";
  return std::string(container);
}

bool TextSubtitle(std::string_view codec) { return In(kTextSubtitles, codec); }
bool ImageSubtitle(std::string_view codec) { return In(kImageSubtitles, codec); }

}  // namespace kavrin::media
