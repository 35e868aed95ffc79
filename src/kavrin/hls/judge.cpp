/*
 * Decides whether a player can take a picture, a sound or a whole file, and words the reason when
 * it can't. Codec strings are parsed into a Picture and compared with what the player reports.
 * Players of version 2 and up are judged by their detailed description, older ones by simple
 * feature flags, and a null player by general rules. PlaysVariant and PlaysGroup serve the choice
 * of streams, while DirectReason serves playing the file as it is. The checks run in a fixed order
 * and the first failure becomes the reason.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kavrin/hls/ladder.h"
#include "kavrin/hls/numbers.h"
#include "kavrin/hls/player.h"
#include "kavrin/media/codecs.h"
#include "kavrin/media/labels.h"
#include "kavrin/media/language.h"
#include "kavrin/media/text.h"

namespace kavrin::hls {
namespace {

// Profiles run from least to most demanding, so a later entry covers those before it. Codecs
// without a ladder give null and need their profile matched by name.
const std::vector<std::string_view>* Ladder(std::string_view codec) {
  static const std::vector<std::string_view> kH264 = {"baseline", "main", "high", "high10"};
  static const std::vector<std::string_view> kHEVC = {"main", "main10"};
  if (codec == "h264") return &kH264;
  if (codec == "hevc") return &kHEVC;
  return nullptr;
}

bool TenBitProfile(std::string_view p) { return p == "high10" || p == "main10"; }

// Empty pieces are kept and at least one piece is always returned, so parts[0] is valid even for
// empty text. The pieces are views into s and must not outlive it.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string_view FirstCodec(std::string_view codecs) { return codecs.substr(0, codecs.find(',')); }

// Reads either letter case, so "28" gives 2 * 16 + 8 = 40. Empty text gives 0 and not nullopt, so
// callers check the length first.
std::optional<int> Hex2(std::string_view s) {
  int n = 0;
  for (char c : s) {
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    n = n * 16 + v;
  }
  return n;
}

std::string_view TrimLeft(std::string_view s, std::string_view letters) {
  while (!s.empty() && letters.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view letters) {
  while (!s.empty() && letters.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

const VideoCodec* Entry(const Description& d, std::string_view codec) {
  for (const VideoCodec& v : d.Video) {
    if (v.Codec == codec) return &v;
  }
  return nullptr;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool Described(const Player* p) { return p != nullptr && p->Desc().Version >= 2; }

bool StreamsInFMP4(const Player* p) {
  return Described(p) && Contains(p->Desc().Containers, "fmp4");
}

// For H.264 and HEVC a listed profile also covers the lower ones: a player listing "high" takes
// "main" but not "high10". An empty profile list accepts any profile on the ladder, subject to the
// bit depth check. Other codecs need an exact match if profiles are listed, and enough bit depth
// above 8.
bool DecodesProfile(const VideoCodec& e, const Picture& pic) {
  if (const auto* ladder = Ladder(pic.Codec); ladder != nullptr) {
    auto at = std::find(ladder->begin(), ladder->end(), pic.Profile);
    if (at == ladder->end()) return false;
    // A depth above 8 is accepted on either sign of support: a large enough MaxBitDepth or a
    // listed 10-bit profile.
    if (pic.BitDepth > 8 && e.MaxBitDepth < pic.BitDepth &&
        std::none_of(e.Profiles.begin(), e.Profiles.end(), TenBitProfile)) {
      return false;
    }
    if (e.Profiles.empty()) return true;
    return std::any_of(e.Profiles.begin(), e.Profiles.end(), [&](const std::string& p) {
      auto own = std::find(ladder->begin(), ladder->end(), p);
      return own != ladder->end() && own >= at;
    });
  }
  if (!e.Profiles.empty() && !Contains(e.Profiles, pic.Profile)) return false;
  return pic.BitDepth <= 8 || e.MaxBitDepth >= pic.BitDepth;
}

bool DecodesPicture(const Player& p, std::string_view codecs, int64_t height, bool check_fps,
                    double fps) {
  std::optional<Picture> pic = ParsePicture(codecs);
  if (!pic) return false;
  const Description& d = p.Desc();
  const VideoCodec* e = Entry(d, pic->Codec);
  if (e == nullptr || !DecodesProfile(*e, *pic)) return false;
  // The margin absorbs rounding, since levels are computed as doubles: 153 / 30.0 must still pass
  // a limit of 5.1. A MaxLevel that doesn't parse sets no limit.
  if (auto level = ParseNumber(e->MaxLevel); level && pic->Level > *level + 0.001) return false;
  // H.264 above 1088 lines needs an explicit MaxHeight on the codec entry; an unset, zero limit
  // refuses it. A caller that passes height 0 skips this test.
  if (pic->Codec == "h264" && height > 1088 && e->MaxHeight < height) return false;
  if (!check_fps) return true;
  // The half frame of slack lets small deviations through: a limit of 30 takes 30.3 but not 50.
  // Zero or less means no limit.
  return d.MaxFPS <= 0 || fps <= d.MaxFPS + 0.5;
}

bool DecodesCopied(const Player& p, std::string_view codecs, double fps) {
  return StreamsInFMP4(&p) && DecodesPicture(p, codecs, 0, true, fps);
}

// An empty name marks a sound that couldn't be identified and is refused.
bool DecodesSound(const Player& p, std::string_view name, int64_t channels) {
  if (name.empty()) return false;
  const Description& d = p.Desc();
  bool dts = name == "dts";
  bool listed = std::any_of(d.Audio.begin(), d.Audio.end(), [&](const AudioCodec& a) {
    // Plain DTS is accepted from a player that lists any of the three DTS kinds. It doesn't work
    // the other way: "dtshd" must be listed itself.
    if (dts) return a.Codec == "dts" || a.Codec == "dtshd" || a.Codec == "dtsx";
    return a.Codec == name;
  });
  if (!listed) return false;
  // For these four the channel count isn't held against the player; the others must fit
  // MaxChannels when it is set.
  if (name == "aac" || name == "mp3" || name == "ac3" || name == "eac3") return true;
  return d.MaxChannels <= 0 || channels <= d.MaxChannels;
}

// Ranges other than PQ and HLG, the empty one included, pass for every player.
bool ShowsRange(const Player& p, std::string_view range) {
  const auto& hdr = p.Desc().HDR;
  if (range == "PQ") return Contains(hdr, "hdr10") || Contains(hdr, "hdr10plus");
  if (range == "HLG") return Contains(hdr, "hlg");
  return true;
}

bool ListsDolbyVision(const Player& p, std::string_view profile) {
  if (profile.empty()) return false;
  const auto& dv = p.Desc().DolbyVision;
  // A player may list the full profile or just its main number, so "8.1" is matched by "8.1" or by
  // "8".
  return Contains(dv, profile) || Contains(dv, profile.substr(0, profile.find('.')));
}

bool ShowsDolbyVision(const Player& p, const media::Stream& s) {
  return s.DolbyVision && ListsDolbyVision(p, DolbyVisionProfile(s));
}

// The size a player is asked to show for an encoded variant.
std::pair<int64_t, int64_t> ShownSize(const Variant& v) {
  // Video.Height, when set and different, is the height encoded to, and the width follows in
  // proportion, rounded down to an even number. A 1920x804 variant encoded at 720 gives 1920 * 720
  // / 804 = 1719, then 1718. A zero source height would divide by zero, so it returns early with
  // an unknown width.
  if (v.Video.Height <= 0 || v.Video.Height == v.Height) return {v.Width, v.Height};
  if (v.Height == 0) return {0, v.Video.Height};
  int64_t w = v.Width * v.Video.Height / v.Height;
  return {w - w % 2, v.Video.Height};
}

// The longer sides and the shorter sides are compared separately, so a 1080x1920 portrait picture
// fits a 1920x1080 limit. Without a known width on either side only the height counts, and without
// MaxHeight there is no limit.
bool FitsBox(const Description& d, const Variant& v) {
  if (d.MaxHeight <= 0) return true;
  auto [w, h] = ShownSize(v);
  if (d.MaxWidth <= 0 || w <= 0) return h <= d.MaxHeight;
  return std::max(w, h) <= std::max(d.MaxWidth, d.MaxHeight) &&
         std::min(w, h) <= std::min(d.MaxWidth, d.MaxHeight);
}

// The size limit applies to encoded pictures only. Copied ones also have their frame rate checked,
// which the encoded branches leave out.
bool ShowsVariant(const Player& p, const Variant& v) {
  if (!v.Video.Copy && !FitsBox(p.Desc(), v)) return false;
  if (!ShowsRange(p, v.VideoRange)) return false;
  std::string_view first = FirstCodec(v.Codecs);
  if (first.starts_with("av01") && !v.Video.Copy) {
    return StreamsInFMP4(&p) && DecodesPicture(p, first, v.Height, false, 0);
  }
  // Encoded AV1 has returned by now, so this handles copied AV1 and VP9 of either sort. They need
  // fMP4 support, as segments in that form carry them.
  if (first.starts_with("av01") || first.starts_with("vp09")) {
    return DecodesCopied(p, first, v.FrameRate);
  }
  if (first.starts_with("avc1") || first.starts_with("hvc1") || first.starts_with("dvh1")) {
    return DecodesPicture(p, first, v.Height, v.Video.Copy, v.FrameRate);
  }
  return false;
}

bool ShowsKeptDolbyVision(const Player& p, const Variant& v) {
  if (!StreamsInFMP4(&p) || !ListsDolbyVision(p, v.DolbyVision)) return false;
  // Supplemental codecs mean the main codec string describes a picture with its own range, so the
  // player must handle that range as well as the Dolby Vision profile.
  if (!v.SupplementalCodecs.empty() && !ShowsRange(p, v.VideoRange)) return false;
  return DecodesPicture(p, FirstCodec(v.Codecs), v.Height, true, v.FrameRate);
}

// The codec name of an HLS audio codec id, "" for ids outside the table.
std::string_view SoundOfHLSCodec(std::string_view id) {
  if (id.starts_with("mp4a.")) return "aac";
  if (id == "ac-3") return "ac3";
  if (id == "ec-3") return "eac3";
  if (id == "fLaC") return "flac";
  if (id == "alac") return "alac";
  if (id == "Opus") return "opus";
  return "";
}

// Maps a stream to the names used in player descriptions. DTS Express and codecs outside the set
// become empty, which DecodesSound refuses; every "pcm_" variety counts as "pcm".
std::string SoundName(const media::Stream& s) {
  if (s.Codec == "dts" && s.Profile == "DTS Express") return "";
  if (s.Codec == "mlp") return "truehd";
  if (s.Codec.starts_with("pcm_")) return "pcm";
  static const std::set<std::string_view> kCodecs = {"aac",   "mp3",  "ac3",    "eac3",   "ac4",
                                                     "flac",  "alac", "truehd", "pcm",    "dts",
                                                     "dtshd", "dtsx", "opus",   "vorbis", "apac"};
  if (kCodecs.contains(s.Codec)) return s.Codec;
  return "";
}

std::string ContainerName(std::string_view c) {
  if (c.empty()) return "an unknown";
  if (c == "webm") return "WebM";
  if (c == "mpegts") return "MPEG-TS";
  if (c == "matroska") return "MKV";
  return media::ToUpperASCII(c);
}

std::string VideoName(const media::Stream& s) {
  const std::string& c = s.Codec;
  if (c.empty()) return "an unknown kind of video";
  if (c == "av1") return "AV1 video";
  if (c == "vc1") return "VC-1 video";
  if (c == "vp9") return "VP9 video";
  if (c == "h264") {
    return s.BitDepth >= 9 ? fmt::format("{}-bit H.264 video", s.BitDepth) : "H.264 video";
  }
  if (c == "hevc") {
    // Profiles 7 and 8 keep the HEVC name; other Dolby Vision profiles are named as Dolby Vision.
    if (s.DolbyVision && s.DVProfile != 7 && s.DVProfile != 8) return "Dolby Vision video";
    return "HEVC (H.265) video";
  }
  if (c == "mpeg4") return "MPEG-4 video";
  if (c == "mpeg2video") return "MPEG-2 video";
  return media::ToUpperASCII(c) + " video";
}

std::string AudioLabelOf(const media::Stream& s) {
  std::string label = media::AudioCodecLabel(s);
  return label.empty() ? "in an unknown format" : label;
}

media::Reason Make(std::string code, std::string stream, std::string from = "",
                   std::string detail = "", int height = 0) {
  media::Reason r;
  r.Code = std::move(code);
  r.Stream = std::move(stream);
  r.From = std::move(from);
  r.Detail = std::move(detail);
  r.Height = height;
  return r;
}

// Gives the first obstacle to showing the source picture, or nullopt. Specific causes such as size
// and range are tested before the general decoding check, so "beyond_device" is left for what they
// don't explain.
std::optional<media::Reason> PictureReasonOf(const Player& p, const media::Stream& s,
                                             bool for_copy) {
  if (p.MaxHeight() > 0 && p.MaxHeight() < s.Height) {
    return Make("too_sharp", "video", "", "", s.Height);
  }
  // Once the player shows this Dolby Vision profile, the HDR10 and HLG tests are skipped.
  // Otherwise profiles 0, 4 and 5 are reported as Dolby Vision trouble, while the rest are judged
  // by their transfer range.
  if (!ShowsDolbyVision(p, s)) {
    if (s.DolbyVision && (s.DVProfile == 0 || s.DVProfile == 4 || s.DVProfile == 5)) {
      return Make("dolby_vision", "video", VideoName(s), DolbyVisionProfile(s));
    }
    std::string range = RangeByTransfer(s);
    if (range == "PQ" && !ShowsRange(p, "PQ")) return Make("hdr", "video");
    if (range == "HLG" && !ShowsRange(p, "HLG")) return Make("hlg", "video");
  }
  // Matters only when the picture would be copied into a stream; playing the file itself doesn't
  // need fMP4 support.
  if (for_copy && (s.Codec == "av1" || s.Codec == "vp9") && !StreamsInFMP4(&p)) {
    return Make("not_playable", "video", VideoName(s));
  }
  if (DecodesPicture(p, media::VideoCodecString(s), s.Height, true, s.FrameRate)) {
    return std::nullopt;
  }
  return Make("beyond_device", "video", VideoName(s));
}

std::string OpenedContainers(const Description& d) {
  std::vector<std::string> names;
  for (auto [c, name] : std::array<std::pair<const char*, const char*>, 4>{
           {{"mp4", "MP4"}, {"mov", "MOV"}, {"mkv", "MKV"}, {"webm", "WebM"}}}) {
    if (Contains(d.Containers, c)) names.emplace_back(name);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with "and", the earlier ones with commas: mp4, mkv and webm give
    // "MP4, MKV and WebM files".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out + " files";
}

bool OpensFile(const Description& d, std::string_view kind) {
  if (kind == "mp4" || kind == "mov" || kind == "mkv") return Contains(d.Containers, kind);
  // WebM is a subset of Matroska, so a player that opens MKV files is taken to open WebM as well.
  if (kind == "webm") return Contains(d.Containers, "webm") || Contains(d.Containers, "mkv");
  return false;
}

std::optional<media::Reason> DescribedDirectReason(const Player& p, const media::Info& info) {
  const Description& d = p.Desc();
  // The more specific Format is preferred, with Container as the fallback when it is empty.
  std::string kind = info.Format.empty() ? info.Container : info.Format;
  if (!OpensFile(d, kind)) {
    return Make("container", "file", ContainerName(kind), OpenedContainers(d));
  }
  const media::Stream* v = info.Video();
  if (v == nullptr) return Make("no_picture", "video");
  // Limits direct play to four codecs, at most 10 bits and 4:2:0 sampling. An empty pixel format
  // passes, leaving the profile name to reveal 4:2:2 or 4:4:4.
  bool direct =
      (v->Codec == "h264" || v->Codec == "hevc" || v->Codec == "av1" || v->Codec == "vp9") &&
      media::VideoBitDepth(*v) <= 10 && !media::Contains(v->Profile, "4:2:2") &&
      !media::Contains(v->Profile, "4:4:4") &&
      (v->PixFmt.empty() || v->PixFmt.starts_with("yuv420p"));
  if (!direct) return Make("not_playable", "video", VideoName(*v));
  bool mp4_kind = kind == "mp4" || kind == "mov";
  // The HEVC label matters only in MP4 and MOV, so other containers skip this test.
  if (mp4_kind && media::NeedsHEVCRetag(*v))
    return Make("unreadable_label", "video", VideoName(*v));
  if (auto r = PictureReasonOf(p, *v, false)) return r;
  const media::Stream* a = info.PrimaryAudio();
  if (a == nullptr) return std::nullopt;
  // In MP4 and MOV the sound goes through PlaysSource, which falls back to feature flags if the
  // player lacks fMP4. Other containers always use the described codec list.
  bool plays = mp4_kind ? PlaysSource(&p, *a) : DecodesSound(p, SoundName(*a), a->Channels);
  if (!plays) return Make("not_playable", "audio", AudioLabelOf(*a));
  return std::nullopt;
}

// The counterpart for players below version 2: MP4, plus MKV if flagged, with HDR judged by flags.
std::optional<media::Reason> LegacyDirectReason(const Player& p, const media::Info& info) {
  bool mkv = p.Has("mkv");
  if (info.Container != "mp4" && !(mkv && info.Container == "mkv")) {
    return Make("container", "file", ContainerName(info.Container),
                mkv ? "MP4 and MKV files" : "MP4 files");
  }
  const media::Stream* v = info.Video();
  if (v == nullptr) return Make("no_picture", "video");
  if (!media::VideoPassthrough(*v)) return Make("not_playable", "video", VideoName(*v));
  if (info.Container == "mp4" && media::NeedsHEVCRetag(*v)) {
    return Make("unreadable_label", "video", VideoName(*v));
  }
  if (p.MaxHeight() > 0 && p.MaxHeight() < v->Height) {
    return Make("too_sharp", "video", "", "", v->Height);
  }
  std::string range = RangeByTransfer(*v);
  if (range == "PQ" && !p.Has("hdr10")) return Make("hdr", "video");
  if (range == "HLG" && !p.Has("hlg")) return Make("hlg", "video");
  Variant probe;
  probe.Height = v->Height;
  probe.FrameRate = v->FrameRate;
  probe.VideoRange = range;
  probe.Codecs = media::VideoCodecString(*v);
  if (!PlaysVariant(p, probe)) return Make("beyond_device", "video", VideoName(*v));
  const media::Stream* a = info.PrimaryAudio();
  if (a == nullptr) return std::nullopt;
  if (!PlaysSource(&p, *a)) return Make("not_playable", "audio", AudioLabelOf(*a));
  return std::nullopt;
}

}  // namespace

// Reads the first codec of a comma-separated list; an unknown or malformed one gives nullopt,
// which callers treat as not playable. The level is put on a common scale so it can be compared
// with MaxLevel.
std::optional<Picture> ParsePicture(std::string_view codecs) {
  std::vector<std::string_view> parts = Split(FirstCodec(codecs), '.');
  std::string_view p0 = parts[0];
  if (p0 == "avc1" || p0 == "avc3") {
    // Six hex digits hold the profile, constraint flags and level in two digits each:
    // "avc1.640028" has 0x64 = 100, high, and 0x28 = 40, level 4.0. The flags must be valid hex
    // but are otherwise unused.
    if (parts.size() < 2 || parts[1].size() != 6) return std::nullopt;
    auto profile = Hex2(parts[1].substr(0, 2));
    auto level = Hex2(parts[1].substr(4, 2));
    if (!profile || !level || !Hex2(parts[1].substr(2, 2))) return std::nullopt;
    std::string name;
    switch (*profile) {
      case 66:
        name = "baseline";
        break;
      case 77:
      case 88:
        name = "main";
        break;
      case 100:
        name = "high";
        break;
      case 110:
        name = "high10";
        break;
      default:
        return std::nullopt;
    }
    return Picture{"h264", name, name == "high10" ? 10 : 8, *level / 10.0};
  }
  // The short Dolby Vision form has three parts and no HEVC level, so 0 is used and passes any
  // limit that isn't negative.
  if ((p0 == "dvh1" || p0 == "dvhe") && parts.size() == 3) {
    return Picture{"hevc", "main10", 10, 0};
  }
  if (p0 == "hvc1" || p0 == "hev1" || p0 == "dvh1" || p0 == "dvhe") {
    if (parts.size() < 4) return std::nullopt;
    // The letters are the optional profile space and the tier, dropped before the number is read.
    // In "hvc1.2.4.L153.B0" the profile is 2, main10, and the level is 153 / 30.0 = 5.1.
    auto profile = ParseInteger(TrimLeft(parts[1], "ABC"));
    auto level = ParseInteger(TrimLeft(parts[3], "LH"));
    if (!profile || !level) return std::nullopt;
    if (*profile == 1) return Picture{"hevc", "main", 8, *level / 30.0};
    if (*profile == 2) return Picture{"hevc", "main10", 10, *level / 30.0};
    return std::nullopt;
  }
  if (p0 == "av01") {
    if (parts.size() < 4) return std::nullopt;
    auto profile = ParseInteger(parts[1]);
    auto index = ParseInteger(TrimRight(parts[2], "MH"));
    auto depth = ParseInteger(parts[3]);
    // The range test must come before kNames is indexed, which has exactly three entries.
    if (!profile || !index || !depth || *profile < 0 || *profile > 2) return std::nullopt;
    static constexpr std::array<const char*, 3> kNames = {"main", "high", "professional"};
    // AV1 numbers its levels four to a major step, starting at 2.0: index 13 gives 13 / 4 + 2 = 5
    // and 13 % 4 = 1, so 5.1.
    return Picture{"av1", kNames[*profile], *depth,
                   static_cast<double>(*index / 4 + 2) + static_cast<double>(*index % 4) / 10};
  }
  if (p0 == "vp09") {
    if (parts.size() < 4) return std::nullopt;
    auto profile = ParseInteger(parts[1]);
    auto n = ParseInteger(parts[2]);
    auto depth = ParseInteger(parts[3]);
    if (!profile || !n || !depth || *profile < 0 || *profile > 3) return std::nullopt;
    // The level is written as two digits, so 51 becomes 5.1, and profile 2 is named "p2".
    return Picture{"vp9", fmt::format("p{}", *profile), *depth,
                   static_cast<double>(*n / 10) + static_cast<double>(*n % 10) / 10};
  }
  return std::nullopt;
}

// AAC needs no flag and is accepted even for a null player. The others need their feature flag,
// and ids outside this list are refused.
bool PlaysAudio(const Player* p, std::string_view id) {
  if (id.starts_with("mp4a.")) return true;
  if (id == "ac-3") return Has(p, "ac3");
  if (id == "ec-3") return Has(p, "eac3");
  if (id == "fLaC") return Has(p, "flac");
  if (id == "alac") return Has(p, "alac");
  return false;
}

// Players that describe fMP4 support are judged on codec and channels; the rest, null included, go
// by the codec id alone.
bool PlaysTrack(const Player* p, const AudioTrack& t) {
  if (!StreamsInFMP4(p)) return PlaysAudio(p, t.Codecs);
  return DecodesSound(*p, SoundOfHLSCodec(t.Codecs), t.Channels);
}

bool PlaysSource(const Player* p, const media::Stream& s) {
  if (!StreamsInFMP4(p)) return PlaysAudio(p, media::AudioCodecString(s));
  return DecodesSound(*p, SoundName(s), s.Channels);
}

// One unplayable track rules out the whole group. A group without tracks counts as playable, so a
// caller that needs it to exist must check that separately.
bool PlaysGroup(const Player* p, std::string_view group, const Manifest& m) {
  for (const AudioTrack& t : m.Audio) {
    if (t.Group == group && !PlaysTrack(p, t)) return false;
  }
  return true;
}

// The height limit comes first for every player, with 0 meaning none. Kept Dolby Vision is refused
// to undescribed players outright; other pictures go to ShowsVariant or, for older players, to the
// feature flags.
bool PlaysVariant(const Player& p, const Variant& v) {
  if (p.MaxHeight() > 0 && p.MaxHeight() < v.Height) return false;
  bool described = Described(&p);
  if (v.Video.DolbyVision) return described && ShowsKeptDolbyVision(p, v);
  if (described) return ShowsVariant(p, v);
  if (v.VideoRange == "PQ" && !p.Has("hdr10")) return false;
  if (v.VideoRange == "HLG" && !p.Has("hlg")) return false;
  std::string_view first = FirstCodec(v.Codecs);
  if (first.starts_with("hvc1") || first.starts_with("dvh1")) return p.Has("hevc");
  // Older players get H.264 up to 1088 lines without a flag, which admits 1080p coded with padding
  // to full macroblocks.
  if (first.starts_with("avc1")) return v.Height <= 1088 || p.Has("avc4k");
  return false;
}

std::optional<media::Reason> DirectReason(const Player* p, const media::Info& info) {
  if (p == nullptr) {
    if (media::DirectPlayable(info)) return std::nullopt;
    return Make("needs_conversion", "file");
  }
  if (Described(p)) return DescribedDirectReason(*p, info);
  return LegacyDirectReason(*p, info);
}

// Empty text means nothing blocks direct play, and DirectPlayable relies on that for a given
// player.
std::string DirectBlocker(const Player* p, const media::Info& info) {
  std::optional<media::Reason> r = DirectReason(p, info);
  return r ? r->Sentence() : "";
}

bool DirectPlayable(const Player* p, const media::Info& info) {
  if (p == nullptr) return media::DirectPlayable(info);
  return DirectBlocker(p, info).empty();
}

// Explains why the first offered variant is encoded although the full manifest had a copied
// picture for others. It stays silent for older players, for a copied first choice, and when no
// copy other than Dolby Vision existed.
std::optional<media::Reason> PictureReason(const Player* p, const Manifest& full,
                                           const Manifest& offered, const media::Info& info) {
  if (!Described(p) || offered.Variants.empty() || offered.Variants[0].Video.Copy) {
    return std::nullopt;
  }
  const media::Stream* v = info.Video();
  if (v == nullptr) return std::nullopt;
  bool copies = std::any_of(full.Variants.begin(), full.Variants.end(),
                            [](const Variant& x) { return x.Video.Copy && !x.Video.DolbyVision; });
  if (!copies) return std::nullopt;
  // Copying is what was ruled out, so the fMP4 test for AV1 and VP9 is included.
  std::optional<media::Reason> r = PictureReasonOf(*p, *v, true);
  if (!r) return std::nullopt;
  const Variant& first = offered.Variants[0];
  r->To = media::EncodeLabel("video", first.Video.Codec, first.Video.TenBit);
  // A smaller result is mentioned too. For a 2160-line source offered at 1080, a range or decoding
  // reason gets Height 1080, while "too_sharp" keeps 2160 and gains the new size in To.
  if (v->Height > first.Height) {
    if (r->Code == "too_sharp") {
      // The sentence states the source's own height; the offered one goes with the target.
      r->To = media::ResolutionLabel(0, static_cast<int>(first.Height)) + " " + r->To;
    } else {
      r->Height = static_cast<int>(first.Height);
    }
  }
  return r;
}

// An encode carries its own reason. For copies, Dolby Vision is tested before the label change, so
// a kept Dolby Vision picture is reported as such.
std::optional<media::Reason> VideoReason(const Encode& video, const media::Stream& stream) {
  if (!video.Copy) return video.Reason;
  if (video.DolbyVision) {
    return Make("copy", "video", "Dolby Vision profile " + DolbyVisionProfile(stream));
  }
  if (media::NeedsHEVCRetag(stream)) {
    return Make("retag", "video", media::VideoCodecLabel(stream), stream.FourCC());
  }
  return Make("copy", "video", media::VideoCodecLabel(stream));
}

// Used when the file plays as it is. Either half stays empty if the file has no such stream.
std::pair<std::optional<media::Reason>, std::optional<media::Reason>> DirectReasons(
    const media::Info& info) {
  std::optional<media::Reason> video, audio;
  if (const media::Stream* v = info.Video()) {
    video = Make("direct", "video", media::VideoCodecLabel(*v));
  }
  if (const media::Stream* a = info.PrimaryAudio()) {
    audio = Make("direct", "audio", media::AudioCodecLabel(*a));
  }
  return {video, audio};
}

}  // namespace kavrin::hls
