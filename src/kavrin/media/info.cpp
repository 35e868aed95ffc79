/*
 * Builds the Info model of a media file from ffprobe output, answers questions about its streams,
 * and converts the model and the audio label types to and from JSON. ParseFFprobe has the probe
 * library parse the text, and FromProbe then picks and cleans the streams. Apart from
 * AudioPurpose, which is a plain string, each JSON type has one Put and one Get template, used by
 * the overloads for both json and ordered_json. The key names in a Put and its Get must stay the
 * same, or a value is lost between writing and reading.
 */
#include "kavrin/media/info.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "base/json.h"
#include "kavrin/media/labels.h"
#include "kavrin/media/text.h"
#include "salverin/media/probe/probe.h"

namespace kavrin::media {
namespace {

using base::ReadMember;

// Writes only the flags that are set. Starting from an object makes a disposition without flags
// come out as {} and not as null.
template <typename J>
void PutDisposition(J& j, const Disposition& d) {
  j = J::object();
  if (d.VisualImpaired) j["visual_impaired"] = true;
  if (d.Descriptions) j["descriptions"] = true;
  if (d.Commentary) j["commentary"] = true;
  if (d.CleanEffects) j["clean_effects"] = true;
  if (d.Dub) j["dub"] = true;
  if (d.Original) j["original"] = true;
  if (d.Karaoke) j["karaoke"] = true;
}

template <typename J>
void GetDisposition(const J& j, Disposition& d) {
  // Resetting first keeps old flags in `d` from surviving when their keys are absent.
  d = Disposition{};
  ReadMember(j, "visual_impaired", d.VisualImpaired);
  ReadMember(j, "descriptions", d.Descriptions);
  ReadMember(j, "commentary", d.Commentary);
  ReadMember(j, "clean_effects", d.CleanEffects);
  ReadMember(j, "dub", d.Dub);
  ReadMember(j, "original", d.Original);
  ReadMember(j, "karaoke", d.Karaoke);
}

// Leaves out empty, zero and false values to keep the object small, so after reading, a level of 0
// and a level that was never known look the same.
template <typename J>
void PutStream(J& j, const Stream& s) {
  j = J::object();
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  // Only zero is dropped: a negative value, such as a level of -99, is written. The `auto`
  // parameter lets one helper take both whole numbers and the frame rate.
  auto num = [&](const char* k, auto v) {
    if (v != 0) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  // Written without the helpers, because 0 is a valid stream index that `num` would drop.
  j["index"] = s.Index;
  j["kind"] = s.Kind;
  j["codec"] = s.Codec;
  str("codec_tag", s.CodecTag);
  str("profile", s.Profile);
  num("level", s.Level);
  num("width", s.Width);
  num("height", s.Height);
  num("frame_rate", s.FrameRate);
  str("pix_fmt", s.PixFmt);
  num("bit_depth", s.BitDepth);
  str("color_transfer", s.ColorTransfer);
  flag("dolby_vision", s.DolbyVision);
  num("dv_profile", s.DVProfile);
  flag("hdr10_plus", s.HDR10Plus);
  num("bit_rate", s.BitRate);
  num("channels", s.Channels);
  str("channel_layout", s.ChannelLayout);
  num("sample_rate", s.SampleRate);
  str("language", s.Language);
  str("title", s.Title);
  j["default"] = s.Default;
  flag("forced", s.Forced);
  flag("sdh", s.SDH);
  // The key appears only when at least one flag is set; GetStream treats a missing key as no
  // flags.
  if (s.Disposition.Any()) {
    J d;
    PutDisposition(d, s.Disposition);
    j["disposition"] = std::move(d);
  }
}

template <typename J>
void GetStream(const J& j, Stream& s) {
  s = Stream{};
  ReadMember(j, "index", s.Index);
  ReadMember(j, "kind", s.Kind);
  ReadMember(j, "codec", s.Codec);
  ReadMember(j, "codec_tag", s.CodecTag);
  ReadMember(j, "profile", s.Profile);
  ReadMember(j, "level", s.Level);
  ReadMember(j, "width", s.Width);
  ReadMember(j, "height", s.Height);
  ReadMember(j, "frame_rate", s.FrameRate);
  ReadMember(j, "pix_fmt", s.PixFmt);
  ReadMember(j, "bit_depth", s.BitDepth);
  ReadMember(j, "color_transfer", s.ColorTransfer);
  ReadMember(j, "dolby_vision", s.DolbyVision);
  ReadMember(j, "dv_profile", s.DVProfile);
  ReadMember(j, "hdr10_plus", s.HDR10Plus);
  ReadMember(j, "bit_rate", s.BitRate);
  ReadMember(j, "channels", s.Channels);
  ReadMember(j, "channel_layout", s.ChannelLayout);
  ReadMember(j, "sample_rate", s.SampleRate);
  ReadMember(j, "language", s.Language);
  ReadMember(j, "title", s.Title);
  ReadMember(j, "default", s.Default);
  ReadMember(j, "forced", s.Forced);
  ReadMember(j, "sdh", s.SDH);
  // A missing or null disposition keeps the defaults from the reset above.
  if (auto it = j.find("disposition"); it != j.end() && !it->is_null()) {
    GetDisposition(*it, s.Disposition);
  }
}

// `Labels` is not part of the JSON, so labels set on an Info do not survive a round trip through
// PutInfo and GetInfo.
template <typename J>
void PutInfo(J& j, const Info& m) {
  j = J::object();
  j["container"] = m.Container;
  j["duration_s"] = m.DurationS;
  j["size_bytes"] = m.SizeBytes;
  j["bit_rate"] = m.BitRate;
  // No streams are written as null, not as []. GetInfo reads null, [] and a missing key alike as
  // an empty list, but other readers of this JSON must expect the null.
  if (m.Streams.empty()) {
    j["streams"] = nullptr;
    return;
  }
  J arr = J::array();
  for (const Stream& s : m.Streams) {
    J e;
    PutStream(e, s);
    arr.push_back(std::move(e));
  }
  j["streams"] = std::move(arr);
}

template <typename J>
void GetInfo(const J& j, Info& m) {
  // The reset also empties `Streams`, so the loop below does not append to older entries.
  m = Info{};
  ReadMember(j, "container", m.Container);
  ReadMember(j, "duration_s", m.DurationS);
  ReadMember(j, "size_bytes", m.SizeBytes);
  ReadMember(j, "bit_rate", m.BitRate);
  if (auto it = j.find("streams"); it != j.end() && !it->is_null()) {
    for (const auto& e : *it) {
      Stream s;
      GetStream(e, s);
      m.Streams.push_back(std::move(s));
    }
  }
}

// The stream index, purpose and source are written even when empty or zero; the other members
// appear only when they hold something.
template <typename J>
void PutLabel(J& j, const AudioLabel& l) {
  j = J::object();
  j["stream_index"] = l.StreamIndex;
  if (!l.Language.empty()) j["language"] = l.Language;
  j["purpose"] = l.Purpose.str();
  if (l.Original) j["original"] = true;
  if (!l.Detail.empty()) j["detail"] = l.Detail;
  if (!l.Name.empty()) j["name"] = l.Name;
  j["source"] = l.Source;
}

template <typename J>
void GetLabel(const J& j, AudioLabel& l) {
  l = AudioLabel{};
  ReadMember(j, "stream_index", l.StreamIndex);
  ReadMember(j, "language", l.Language);
  // The purpose is read as plain text and then assigned. Nothing here checks it against the known
  // purposes; Valid() is the separate check for that.
  std::string purpose;
  ReadMember(j, "purpose", purpose);
  l.Purpose = std::move(purpose);
  ReadMember(j, "original", l.Original);
  ReadMember(j, "detail", l.Detail);
  ReadMember(j, "name", l.Name);
  ReadMember(j, "source", l.Source);
}

// All three settings are written, including false ones, so a setting that was turned off stays
// distinct from one that is absent.
template <typename J>
void PutDetection(J& j, const AudioDetection& d) {
  j = J::object();
  j["titles"] = d.Titles;
  j["guess_commentary"] = d.GuessCommentary;
  j["keep_titles"] = d.KeepTitles;
}

// Unlike the other Get templates this one does not reset its target, so values that `d` already
// holds are not cleared before the keys are read.
template <typename J>
void GetDetection(const J& j, AudioDetection& d) {
  ReadMember(j, "titles", d.Titles);
  ReadMember(j, "guess_commentary", d.GuessCommentary);
  ReadMember(j, "keep_titles", d.KeepTitles);
}

// Cleans a codec tag: bracketed byte values (a stream without a tag) become empty.
std::string CleanFourCC(std::string_view tag) {
  // One bracket of either kind is enough: "[0][0][0][0]" gives "", while " dvh1 " is only trimmed
  // to "dvh1".
  if (Contains(tag, "[") || Contains(tag, "]")) return {};
  return std::string(TrimSpace(tag));
}

// Exact, case-sensitive match. The array length is deduced, so lists of different sizes can share
// it.
template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 7> kTextSubtitles = {"subrip", "srt",      "ass", "ssa",
                                                            "webvtt", "mov_text", "text"};
constexpr std::array<std::string_view, 3> kImageSubtitles = {"hdmv_pgs_subtitle", "dvd_subtitle",
                                                             "dvb_subtitle"};

}  // namespace

// These are the names of the PQ and HLG transfer curves. A stream without a recorded transfer
// counts as not HDR.
bool Stream::IsHDR() const {
  return ColorTransfer == "smpte2084" || ColorTransfer == "arib-std-b67";
}

// Dolby Vision is tested separately because such a stream can lack an HDR transfer: with an empty
// transfer IsHDR() is false, yet tone mapping is still needed.
bool Stream::NeedsToneMap() const { return IsHDR() || DolbyVision; }

std::string Stream::FourCC() const { return CleanFourCC(CodecTag); }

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
  // Any other purpose has no label of its own, so callers must be ready for an empty text.
  return "";
}

// Returns the first video stream, or null when there is none. The pointer leads into `Streams`, so
// it is valid only while this Info lives and its list is not changed.
const Stream* Info::Video() const {
  for (const Stream& s : Streams) {
    if (s.Kind == "video") return &s;
  }
  return nullptr;
}

// A default track wins wherever it stands; the first audio track is only the fallback. With aac
// followed by a default dts, the result is dts. The loop therefore cannot stop at the first audio
// track. The pointer has the same lifetime as the one from Video().
const Stream* Info::PrimaryAudio() const {
  const Stream* first = nullptr;
  for (const Stream& s : Streams) {
    if (s.Kind != "audio") continue;
    if (s.Default) return &s;
    if (first == nullptr) first = &s;
  }
  return first;
}

// Returns copies, which stay valid after this Info is gone, unlike the pointers from Video() and
// PrimaryAudio().
std::vector<Stream> Info::AudioStreams() const {
  std::vector<Stream> out;
  for (const Stream& s : Streams) {
    if (s.Kind == "audio") out.push_back(s);
  }
  return out;
}

std::vector<Stream> Info::Subtitles() const {
  std::vector<Stream> out;
  for (const Stream& s : Streams) {
    if (s.Kind == "subtitle") out.push_back(s);
  }
  return out;
}

// Classifies the audio streams with default detection settings, then lets the entries in `Labels`
// replace the results. A stored label replaces the whole computed one; the two are not merged.
std::map<int, AudioLabel> Info::AudioLabels() const {
  std::map<int, AudioLabel> out;
  for (AudioLabel& l : ClassifyAudio(Streams, AudioDetection{})) {
    // Copied before the move, so that the map key does not depend on a label that has been moved
    // from.
    int index = l.StreamIndex;
    out[index] = std::move(l);
  }
  for (const AudioLabel& l : Labels) {
    // find() and not [] is used here, so a stored label whose stream has no computed entry is
    // ignored instead of adding one.
    auto it = out.find(l.StreamIndex);
    if (it != out.end()) it->second = l;
  }
  return out;
}

// The JSON library finds these overloads by argument-dependent lookup, so they must keep their
// names and stay in the namespace of their types. json and ordered_json are separate types and
// each needs its own pair; ordered_json keeps the key order of the Put templates, while json sorts
// the keys.
void to_json(nlohmann::json& j, const Disposition& v) { PutDisposition(j, v); }
void to_json(nlohmann::ordered_json& j, const Disposition& v) { PutDisposition(j, v); }
void from_json(const nlohmann::json& j, Disposition& v) { GetDisposition(j, v); }
void from_json(const nlohmann::ordered_json& j, Disposition& v) { GetDisposition(j, v); }
void to_json(nlohmann::json& j, const Stream& v) { PutStream(j, v); }
void to_json(nlohmann::ordered_json& j, const Stream& v) { PutStream(j, v); }
void from_json(const nlohmann::json& j, Stream& v) { GetStream(j, v); }
void from_json(const nlohmann::ordered_json& j, Stream& v) { GetStream(j, v); }
void to_json(nlohmann::json& j, const Info& v) { PutInfo(j, v); }
void to_json(nlohmann::ordered_json& j, const Info& v) { PutInfo(j, v); }
void from_json(const nlohmann::json& j, Info& v) { GetInfo(j, v); }
void from_json(const nlohmann::ordered_json& j, Info& v) { GetInfo(j, v); }
void to_json(nlohmann::json& j, const AudioPurpose& v) { j = v.str(); }
void to_json(nlohmann::ordered_json& j, const AudioPurpose& v) { j = v.str(); }
// get<std::string>() throws when the value is not a string, so a null purpose is an error here.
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

// ffprobe may report a list of names for one format: "mov,mp4,m4a,3gp,3g2,mj2" becomes "mp4" and
// "matroska,webm" becomes "mkv". A list with no known name is cut to its first entry, and a single
// unknown name is returned as it is.
std::string ContainerName(std::string_view name) {
  if (Contains(name, "matroska")) return "mkv";
  if (Contains(name, "mp4") || Contains(name, "mov")) return "mp4";
  if (Contains(name, "avi")) return "avi";
  if (Contains(name, "mpegts")) return "ts";
  size_t comma = name.find(',');
  if (comma != std::string_view::npos && comma > 0) return std::string(name.substr(0, comma));
  return std::string(name);
}

Info FromProbe(const salverin::media::probe::MediaInfo* model) {
  Info info;
  // No model gives an empty Info, not an error.
  if (model == nullptr) return info;
  info.Container = ContainerName(model->Container);
  info.DurationS = model->DurationS;
  info.SizeBytes = model->SizeBytes;
  info.BitRate = model->BitRate;
  for (const auto& m : model->Streams) {
    // Data and attachment streams are dropped. `Index` keeps the number from the probe, so indexes
    // can have gaps and must not be used as positions in `Streams`.
    if (m.CodecType != "video" && m.CodecType != "audio" && m.CodecType != "subtitle") continue;
    // Cover art is reported as a video stream; if it were kept, Video() could return the picture
    // instead of the film.
    if (m.CodecType == "video" && m.AttachedPic) continue;
    Stream s;
    s.Index = m.Index;
    s.Kind = m.CodecType;
    s.Codec = m.CodecName;
    s.CodecTag = CleanFourCC(m.CodecTag);
    s.Profile = m.Profile;
    s.Level = m.Level;
    s.Width = m.Width;
    s.Height = m.Height;
    s.FrameRate = m.FrameRate;
    s.PixFmt = m.PixFmt;
    s.BitDepth = m.BitDepth;
    s.ColorTransfer = m.ColorTransfer;
    s.DolbyVision = m.DolbyVision;
    s.DVProfile = m.DVProfile;
    s.BitRate = m.BitRate;
    s.Channels = m.Channels;
    s.ChannelLayout = m.ChannelLayout;
    s.SampleRate = m.SampleRate;
    s.Language = m.Language;
    s.Title = m.Title;
    s.Default = m.Default;
    s.Forced = m.Forced;
    s.SDH = m.SDH;
    s.Disposition = Disposition{.VisualImpaired = m.VisualImpaired,
                                .Descriptions = m.Descriptions,
                                .Commentary = m.Commentary,
                                .CleanEffects = m.CleanEffects,
                                .Dub = m.Dub,
                                .Original = m.Original,
                                .Karaoke = m.Karaoke};
    info.Streams.push_back(std::move(s));
  }
  return info;
}

base::Result<Info> ParseFFprobe(std::string_view output) {
  auto model = salverin::media::probe::Parse(output);
  if (!model) return base::Wrap(model.error(), "decode ffprobe output");
  // The pointer is only needed during the call, since FromProbe returns an Info of its own.
  return FromProbe(&*model);
}

// ContainerName gives WebM the name "mkv" and QuickTime the name "mp4"; the file extension is used
// here to tell them apart again.
std::string FileFormat(std::string_view container, std::string_view path) {
  std::string ext;
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot counts only after the last slash, so "/a.b/film" has no extension. Lower-casing lets
  // "Clip.MOV" match ".mov".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = ToLowerASCII(path.substr(dot));
  }
  if (container == "mkv" && ext == ".webm") return "webm";
  if (container == "mp4" && (ext == ".mov" || ext == ".qt")) return "mov";
  return std::string(container);
}

// A codec in neither list is false for both functions, so a false here does not mean that the
// subtitle is an image.
bool TextSubtitle(std::string_view codec) { return In(kTextSubtitles, codec); }
bool ImageSubtitle(std::string_view codec) { return In(kImageSubtitles, codec); }

}  // namespace kavrin::media
