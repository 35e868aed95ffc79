/*
 * Judges whether a player can show a source file or a planned variant, and names the first
 * obstacle found as a media::Reason. Codec strings become a Picture in ParsePicture, and
 * DecodesPicture compares its profile, bit depth and level with the matching codec entry of the
 * player's description. A description of version 2 or later leads to the detailed checks; older
 * players are judged by single capability words, and a null player has its own fallback.
 * DirectReason chooses between these paths for whole files, while PlaysVariant and PlaysGroup do
 * it for planned variants and audio groups. Nothing is kept between calls except constant tables.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "kavrin/data/hls/ladder.h"
#include "kavrin/data/hls/numbers.h"
#include "kavrin/data/hls/player.h"
#include "kavrin/data/media/codecs.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/data/media/language.h"
#include "kavrin/data/media/text.h"

namespace kavrin::hls {
namespace {

// Profiles stand in rising order, because DecodesProfile compares positions: a player listing a
// later profile is taken to decode the earlier ones. A null result means the codec has no such
// order and its profiles are matched by name.
const std::vector<std::string_view>* Ladder(std::string_view codec) {
  static const std::vector<std::string_view> kH264 = {"baseline", "main", "high", "high10"};
  static const std::vector<std::string_view> kHEVC = {"main", "main10"};
  if (codec == "h264") return &kH264;
  if (codec == "hevc") return &kHEVC;
  return nullptr;
}

bool TenBitProfile(std::string_view p) { return p == "high10" || p == "main10"; }

// Empty fields are kept and the result has at least one element, so ParsePicture can read the
// first part even of an empty string. The parts are views into s and must not outlive its text.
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

// Without a comma, find gives npos and substr returns the whole string. "avc1.640028,mp4a.40.2"
// gives "avc1.640028".
std::string_view FirstCodec(std::string_view codecs) { return codecs.substr(0, codecs.find(',')); }

// Reads hexadecimal digits of either case, so "28" gives 2 * 16 + 8 = 40. The length is not
// checked here and empty input gives 0; ParsePicture passes exactly two characters.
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

// The letters are a set, not a prefix: any leading run of them is removed, and text without them
// comes back unchanged.
std::string_view TrimLeft(std::string_view s, std::string_view letters) {
  while (!s.empty() && letters.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view letters) {
  while (!s.empty() && letters.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Returns the first entry for the codec as a pointer into the description, so it is valid no
// longer than that description's list.
const VideoCodec* Entry(const Description& d, std::string_view codec) {
  for (const VideoCodec& v : d.video) {
    if (v.codec == codec) return &v;
  }
  return nullptr;
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The null test comes first, so a true result also tells the caller that p may be dereferenced.
// StreamsInFMP4 passes on the same guarantee.
bool Described(const Player* p) { return p != nullptr && p->Desc().version >= 2; }

bool StreamsInFMP4(const Player* p) {
  return Described(p) && Contains(p->Desc().containers, "fmp4");
}

bool DecodesProfile(const VideoCodec& e, const Picture& pic) {
  if (const auto* ladder = Ladder(pic.codec); ladder != nullptr) {
    auto at = std::find(ladder->begin(), ladder->end(), pic.profile);
    // A profile outside the ladder is refused even if the player's entry lists it, since it has no
    // position to compare.
    if (at == ladder->end()) return false;
    // More than 8 bits needs either a sufficient max_bit_depth or a listed ten-bit profile. An
    // entry with no profiles and a depth of 8 therefore fails for main10 here, before the empty
    // list is accepted below.
    if (pic.bit_depth > 8 && e.max_bit_depth < pic.bit_depth &&
        std::none_of(e.profiles.begin(), e.profiles.end(), TenBitProfile)) {
      return false;
    }
    if (e.profiles.empty()) return true;
    // One listed profile at or above the wanted one is enough: "high" covers "main", but "main"
    // does not cover "high". Listed names missing from the ladder are ignored.
    return std::any_of(e.profiles.begin(), e.profiles.end(), [&](const std::string& p) {
      auto own = std::find(ladder->begin(), ladder->end(), p);
      return own != ladder->end() && own >= at;
    });
  }
  // Codecs without a ladder, such as av1 and vp9, need the exact profile name unless the entry
  // lists none, and the bit depth must then be covered by max_bit_depth alone.
  if (!e.profiles.empty() && !Contains(e.profiles, pic.profile)) return false;
  return pic.bit_depth <= 8 || e.max_bit_depth >= pic.bit_depth;
}

// Unparsable codec strings and codecs missing from the description are refused. With check_fps
// false, fps is not read, which is how ShowsVariant judges encodes.
bool DecodesPicture(const Player& p, std::string_view codecs, int64_t height, bool check_fps,
                    double fps) {
  std::optional<Picture> pic = ParsePicture(codecs);
  if (!pic) return false;
  const Description& d = p.Desc();
  const VideoCodec* e = Entry(d, pic->codec);
  if (e == nullptr || !DecodesProfile(*e, *pic)) return false;
  // The small margin absorbs floating-point error when equal levels come from a division and from
  // text, such as 153 / 30 against "5.1". A max_level that yields no number sets no limit.
  if (auto level = ParseNumber(e->max_level); level && pic->level > *level + 0.001) return false;
  // 1088 is 1080 rounded up to whole 16-line macroblocks, so coded 1080p passes. Taller H.264
  // needs an entry whose max_height reaches it, and an unset max_height of 0 refuses it.
  if (pic->codec == "h264" && height > 1088 && e->max_height < height) return false;
  if (!check_fps) return true;
  // A max_fps of zero or less means no limit. The half frame of slack lets a limit of 60 accept
  // 60.5 but not 61.
  return d.max_fps <= 0 || fps <= d.max_fps + 0.5;
}

// Height is passed as 0 because DecodesPicture reads it for H.264 alone, and the callers bring AV1
// or VP9.
bool DecodesCopied(const Player& p, std::string_view codecs, double fps) {
  return StreamsInFMP4(&p) && DecodesPicture(p, codecs, 0, true, fps);
}

bool DecodesSound(const Player& p, std::string_view name, int64_t channels) {
  if (name.empty()) return false;
  const Description& d = p.Desc();
  bool dts = name == "dts";
  bool listed = std::any_of(d.audio.begin(), d.audio.end(), [&](const AudioCodec& a) {
    // Any member of the DTS family in the description satisfies plain "dts", while "dtshd" and
    // "dtsx" sources need their own entry.
    if (dts) return a.codec == "dts" || a.codec == "dtshd" || a.codec == "dtsx";
    return a.codec == name;
  });
  if (!listed) return false;
  // These four are accepted with any channel count. For the others max_channels applies: with a
  // limit of 6, eight-channel flac fails while eight-channel eac3 passes.
  if (name == "aac" || name == "mp3" || name == "ac3" || name == "eac3") return true;
  return d.max_channels <= 0 || channels <= d.max_channels;
}

bool ShowsRange(const Player& p, std::string_view range) {
  const auto& hdr = p.Desc().hdr;
  // Either HDR10 form is enough for PQ. Ranges other than PQ and HLG, including an empty one, need
  // no listing.
  if (range == "PQ") return Contains(hdr, "hdr10") || Contains(hdr, "hdr10plus");
  if (range == "HLG") return Contains(hdr, "hlg");
  return true;
}

bool ListsDolbyVision(const Player& p, std::string_view profile) {
  if (profile.empty()) return false;
  const auto& dv = p.Desc().dolby_vision;
  // A description may list an exact profile or the bare number. "8.4" matches an entry "8.4" or
  // "8", but not "8.1".
  return Contains(dv, profile) || Contains(dv, profile.substr(0, profile.find('.')));
}

bool ShowsDolbyVision(const Player& p, const media::Stream& s) {
  return s.dolby_vision && ListsDolbyVision(p, DolbyVisionProfile(s));
}

// The size a player is asked to show for an encoded variant.
std::pair<int64_t, int64_t> ShownSize(const Variant& v) {
  if (v.video.height <= 0 || v.video.height == v.height) return {v.width, v.height};
  // An unknown height cannot be scaled from and would divide by zero. The width of 0 tells FitsBox
  // to compare heights alone.
  if (v.height == 0) return {0, v.video.height};
  int64_t w = v.width * v.video.height / v.height;
  // The width is rounded down to an even number. A 1920x1040 variant encoded at 720 lines gives
  // 1920 * 720 / 1040 = 1329, then 1328.
  return {w - w % 2, v.video.height};
}

bool FitsBox(const Description& d, const Variant& v) {
  if (d.max_height <= 0) return true;
  auto [w, h] = ShownSize(v);
  if (d.max_width <= 0 || w <= 0) return h <= d.max_height;
  // Long side is compared with long side and short with short, so a 1080x1920 portrait picture
  // fits a 1920x1080 player.
  return std::max(w, h) <= std::max(d.max_width, d.max_height) &&
         std::min(w, h) <= std::min(d.max_width, d.max_height);
}

bool ShowsVariant(const Player& p, const Variant& v) {
  // The box limits encodes; a copied variant skips it and has met just the MaxHeight test in
  // PlaysVariant.
  if (!v.video.copy && !FitsBox(p.Desc(), v)) return false;
  if (!ShowsRange(p, v.video_range)) return false;
  std::string_view first = FirstCodec(v.codecs);
  // Encoded AV1 must be caught before the next test, which matches av01 too and would apply the
  // frame rate limit.
  if (first.starts_with("av01") && !v.video.copy) {
    return StreamsInFMP4(&p) && DecodesPicture(p, first, v.height, false, 0);
  }
  if (first.starts_with("av01") || first.starts_with("vp09")) {
    return DecodesCopied(p, first, v.frame_rate);
  }
  if (first.starts_with("avc1") || first.starts_with("hvc1") || first.starts_with("dvh1")) {
    // The frame rate is checked for copies alone, because v.video.copy is passed as check_fps.
    return DecodesPicture(p, first, v.height, v.video.copy, v.frame_rate);
  }
  return false;
}

bool ShowsKeptDolbyVision(const Player& p, const Variant& v) {
  if (!StreamsInFMP4(&p) || !ListsDolbyVision(p, v.dolby_vision)) return false;
  // When supplemental codecs are named, the main codec string describes a base picture, so the
  // player must show that range as well as the Dolby Vision profile.
  if (!v.supplemental_codecs.empty() && !ShowsRange(p, v.video_range)) return false;
  return DecodesPicture(p, FirstCodec(v.codecs), v.height, true, v.frame_rate);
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

std::string SoundName(const media::Stream& s) {
  // This comes before the table, which would accept "dts". The empty name makes DecodesSound
  // refuse the stream even for players that list DTS.
  if (s.codec == "dts" && s.profile == "DTS Express") return "";
  if (s.codec == "mlp") return "truehd";
  // All PCM sample layouts share one name, so "pcm_s16le" and "pcm_s24le" both match a player's
  // "pcm".
  if (s.codec.starts_with("pcm_")) return "pcm";
  static const std::set<std::string_view> kCodecs = {"aac",   "mp3",  "ac3",    "eac3",   "ac4",
                                                     "flac",  "alac", "truehd", "pcm",    "dts",
                                                     "dtshd", "dtsx", "opus",   "vorbis", "apac"};
  if (kCodecs.contains(s.codec)) return s.codec;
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
  const std::string& c = s.codec;
  if (c.empty()) return "an unknown kind of video";
  if (c == "av1") return "AV1 video";
  if (c == "vc1") return "VC-1 video";
  if (c == "vp9") return "VP9 video";
  if (c == "h264") {
    return s.bit_depth >= 9 ? fmt::format("{}-bit H.264 video", s.bit_depth) : "H.264 video";
  }
  if (c == "hevc") {
    // Profiles 7 and 8 keep the HEVC name; any other Dolby Vision profile is named as Dolby
    // Vision, which a reason then shows as the source format.
    if (s.dolby_vision && s.dv_profile != 7 && s.dv_profile != 8) return "Dolby Vision video";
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
  r.code = std::move(code);
  r.stream = std::move(stream);
  r.from = std::move(from);
  r.detail = std::move(detail);
  r.height = height;
  return r;
}

// The tests run from specific to general and the first hit is returned, so the order decides which
// explanation is given. "beyond_device" remains for whatever the earlier tests did not name.
std::optional<media::Reason> PictureReasonOf(const Player& p, const media::Stream& s,
                                             bool for_copy) {
  if (p.MaxHeight() > 0 && p.MaxHeight() < s.height) {
    return Make("too_sharp", "video", "", "", s.height);
  }
  // A player that lists the stream's Dolby Vision profile skips the range tests. Otherwise
  // profiles 0, 4 and 5 are refused outright, and the rest are judged by their PQ or HLG transfer.
  if (!ShowsDolbyVision(p, s)) {
    if (s.dolby_vision && (s.dv_profile == 0 || s.dv_profile == 4 || s.dv_profile == 5)) {
      return Make("dolby_vision", "video", VideoName(s), DolbyVisionProfile(s));
    }
    std::string range = RangeByTransfer(s);
    if (range == "PQ" && !ShowsRange(p, "PQ")) return Make("hdr", "video");
    if (range == "HLG" && !ShowsRange(p, "HLG")) return Make("hlg", "video");
  }
  // Copied AV1 and VP9 segments need fMP4 support. Direct play opens the file itself, so it passes
  // for_copy as false.
  if (for_copy && (s.codec == "av1" || s.codec == "vp9") && !StreamsInFMP4(&p)) {
    return Make("not_playable", "video", VideoName(s));
  }
  if (DecodesPicture(p, media::VideoCodecString(s), s.height, true, s.frame_rate)) {
    return std::nullopt;
  }
  return Make("beyond_device", "video", VideoName(s));
}

std::string OpenedContainers(const Description& d) {
  std::vector<std::string> names;
  for (auto [c, name] : std::array<std::pair<const char*, const char*>, 4>{
           {{"mp4", "MP4"}, {"mov", "MOV"}, {"mkv", "MKV"}, {"webm", "WebM"}}}) {
    if (Contains(d.containers, c)) names.emplace_back(name);
  }
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with "and", earlier ones with commas: three names give "MP4, MOV and
    // MKV files".
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out + " files";
}

bool OpensFile(const Description& d, std::string_view kind) {
  if (kind == "mp4" || kind == "mov" || kind == "mkv") return Contains(d.containers, kind);
  // WebM is a subset of Matroska, so an MKV player opens it too; the reverse is not assumed.
  if (kind == "webm") return Contains(d.containers, "webm") || Contains(d.containers, "mkv");
  return false;
}

std::optional<media::Reason> DescribedDirectReason(const Player& p, const media::Info& info) {
  const Description& d = p.Desc();
  // The more specific format is preferred, and the container name stands in when it is empty.
  std::string kind = info.format.empty() ? info.container : info.format;
  if (!OpensFile(d, kind)) {
    return Make("container", "file", ContainerName(kind), OpenedContainers(d));
  }
  const media::Stream* v = info.Video();
  if (v == nullptr) return Make("no_picture", "video");
  // Limits direct play to four codecs with 4:2:0 colour and at most 10 bits. The prefix test also
  // admits ten-bit names such as "yuv420p10le", and an empty pix_fmt is not held against the file.
  bool direct =
      (v->codec == "h264" || v->codec == "hevc" || v->codec == "av1" || v->codec == "vp9") &&
      media::VideoBitDepth(*v) <= 10 && !media::Contains(v->profile, "4:2:2") &&
      !media::Contains(v->profile, "4:4:4") &&
      (v->pix_fmt.empty() || v->pix_fmt.starts_with("yuv420p"));
  if (!direct) return Make("not_playable", "video", VideoName(*v));
  bool mp4_kind = kind == "mp4" || kind == "mov";
  if (mp4_kind && media::NeedsHEVCRetag(*v))
    return Make("unreadable_label", "video", VideoName(*v));
  if (auto r = PictureReasonOf(p, *v, false)) return r;
  const media::Stream* a = info.PrimaryAudio();
  if (a == nullptr) return std::nullopt;
  // In MP4 and MOV, PlaysSource falls back to the HLS codec id for players without fMP4. Other
  // containers are judged by the described audio list alone.
  bool plays = mp4_kind ? PlaysSource(&p, *a) : DecodesSound(p, SoundName(*a), a->channels);
  if (!plays) return Make("not_playable", "audio", AudioLabelOf(*a));
  return std::nullopt;
}

std::optional<media::Reason> LegacyDirectReason(const Player& p, const media::Info& info) {
  bool mkv = p.Has("mkv");
  if (info.container != "mp4" && !(mkv && info.container == "mkv")) {
    return Make("container", "file", ContainerName(info.container),
                mkv ? "MP4 and MKV files" : "MP4 files");
  }
  const media::Stream* v = info.Video();
  if (v == nullptr) return Make("no_picture", "video");
  if (!media::VideoPassthrough(*v)) return Make("not_playable", "video", VideoName(*v));
  if (info.container == "mp4" && media::NeedsHEVCRetag(*v)) {
    return Make("unreadable_label", "video", VideoName(*v));
  }
  if (p.MaxHeight() > 0 && p.MaxHeight() < v->height) {
    return Make("too_sharp", "video", "", "", v->height);
  }
  std::string range = RangeByTransfer(*v);
  // PlaysVariant would refuse these ranges as well, but then the reason would be the vague
  // "beyond_device".
  if (range == "PQ" && !p.Has("hdr10")) return Make("hdr", "video");
  if (range == "HLG" && !p.Has("hlg")) return Make("hlg", "video");
  // The source is dressed as a variant to reuse the capability-word rules of PlaysVariant. Its
  // Dolby Vision flag stays false, as that branch refuses every player without a description.
  Variant probe;
  probe.height = v->height;
  probe.frame_rate = v->frame_rate;
  probe.video_range = range;
  probe.codecs = media::VideoCodecString(*v);
  if (!PlaysVariant(p, probe)) return Make("beyond_device", "video", VideoName(*v));
  const media::Stream* a = info.PrimaryAudio();
  if (a == nullptr) return std::nullopt;
  if (!PlaysSource(&p, *a)) return Make("not_playable", "audio", AudioLabelOf(*a));
  return std::nullopt;
}

}  // namespace

std::optional<Picture> ParsePicture(std::string_view codecs) {
  std::vector<std::string_view> parts = Split(FirstCodec(codecs), '.');
  std::string_view p0 = parts[0];
  if (p0 == "avc1" || p0 == "avc3") {
    // The second part must be six hex digits: profile, constraint flags and level, two each.
    // "avc1.640028" gives 0x64 = 100, high, and 0x28 = 40, level 4.0. The flags must be valid hex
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
  // The three-part Dolby Vision form, such as "dvh1.05.06", carries no HEVC level. It is taken as
  // ten-bit main10 at level 0, which passes any non-negative level limit. Longer forms are read as
  // HEVC below.
  if ((p0 == "dvh1" || p0 == "dvhe") && parts.size() == 3) {
    return Picture{"hevc", "main10", 10, 0};
  }
  if (p0 == "hvc1" || p0 == "hev1" || p0 == "dvh1" || p0 == "dvhe") {
    if (parts.size() < 4) return std::nullopt;
    // An optional profile space letter and the tier letter are dropped before parsing.
    // "hvc1.2.4.L153.B0" gives main10 at 153 / 30 = 5.1.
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
    // The range test must precede the lookup, since the profile indexes kNames.
    if (!profile || !index || !depth || *profile < 0 || *profile > 2) return std::nullopt;
    static constexpr std::array<const char*, 3> kNames = {"main", "high", "professional"};
    // Four level indexes make up one major level, starting at 2. Index 13 gives 13 / 4 + 2 = 5 and
    // 13 % 4 = 1, so 5.1.
    return Picture{"av1", kNames[*profile], *depth,
                   static_cast<double>(*index / 4 + 2) + static_cast<double>(*index % 4) / 10};
  }
  if (p0 == "vp09") {
    if (parts.size() < 4) return std::nullopt;
    auto profile = ParseInteger(parts[1]);
    auto n = ParseInteger(parts[2]);
    auto depth = ParseInteger(parts[3]);
    if (!profile || !n || !depth || *profile < 0 || *profile > 3) return std::nullopt;
    // VP9 writes its level times ten, so 51 gives 5.1. Profile names take the form "p2", which the
    // player's entry must use too.
    return Picture{"vp9", fmt::format("p{}", *profile), *depth,
                   static_cast<double>(*n / 10) + static_cast<double>(*n % 10) / 10};
  }
  return std::nullopt;
}

bool PlaysAudio(const Player* p, std::string_view id) {
  if (id.starts_with("mp4a.")) return true;
  if (id == "ac-3") return Has(p, "ac3");
  if (id == "ec-3") return Has(p, "eac3");
  if (id == "fLaC") return Has(p, "flac");
  if (id == "alac") return Has(p, "alac");
  return false;
}

// Without described fMP4 support the track is judged by its codec id and the channel count is
// ignored. Otherwise the id is translated to a codec name, and an unknown id gives "", which
// DecodesSound refuses.
bool PlaysTrack(const Player* p, const AudioTrack& t) {
  if (!StreamsInFMP4(p)) return PlaysAudio(p, t.codecs);
  return DecodesSound(*p, SoundOfHLSCodec(t.codecs), t.channels);
}

bool PlaysSource(const Player* p, const media::Stream& s) {
  if (!StreamsInFMP4(p)) return PlaysAudio(p, media::AudioCodecString(s));
  return DecodesSound(*p, SoundName(s), s.channels);
}

// One unplayable track rules out the whole group. A group with no tracks in the manifest counts as
// playable.
bool PlaysGroup(const Player* p, std::string_view group, const Manifest& m) {
  for (const AudioTrack& t : m.audio) {
    if (t.group == group && !PlaysTrack(p, t)) return false;
  }
  return true;
}

bool PlaysVariant(const Player& p, const Variant& v) {
  if (p.MaxHeight() > 0 && p.MaxHeight() < v.height) return false;
  bool described = Described(&p);
  // Kept Dolby Vision needs a description; capability words never admit it.
  if (v.video.dolby_vision) return described && ShowsKeptDolbyVision(p, v);
  if (described) return ShowsVariant(p, v);
  if (v.video_range == "PQ" && !p.Has("hdr10")) return false;
  if (v.video_range == "HLG" && !p.Has("hlg")) return false;
  std::string_view first = FirstCodec(v.codecs);
  if (first.starts_with("hvc1") || first.starts_with("dvh1")) return p.Has("hevc");
  // Beyond 1088 lines the player must claim "avc4k". AV1 and VP9 match neither prefix test and are
  // refused for players without a description.
  if (first.starts_with("avc1")) return v.height <= 1088 || p.Has("avc4k");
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

std::string DirectBlocker(const Player* p, const media::Info& info) {
  std::optional<media::Reason> r = DirectReason(p, info);
  return r ? r->Sentence() : "";
}

bool DirectPlayable(const Player* p, const media::Info& info) {
  if (p == nullptr) return media::DirectPlayable(info);
  // The answer rests on the sentence, so a reason whose Sentence() is empty would count as
  // playable.
  return DirectBlocker(p, info).empty();
}

// Explains why an encode is offered where the full manifest holds a copy. It yields nothing when
// the first offered variant is itself a copy, or when no copy without Dolby Vision was planned.
std::optional<media::Reason> PictureReason(const Player* p, const Manifest& full,
                                           const Manifest& offered, const media::Info& info) {
  if (!Described(p) || offered.variants.empty() || offered.variants[0].video.copy) {
    return std::nullopt;
  }
  const media::Stream* v = info.Video();
  if (v == nullptr) return std::nullopt;
  bool copies = std::any_of(full.variants.begin(), full.variants.end(),
                            [](const Variant& x) { return x.video.copy && !x.video.dolby_vision; });
  if (!copies) return std::nullopt;
  std::optional<media::Reason> r = PictureReasonOf(*p, *v, true);
  if (!r) return std::nullopt;
  const Variant& first = offered.variants[0];
  r->to = media::EncodeLabel("video", first.video.codec, first.video.ten_bit);
  if (v->height > first.height) {
    if (r->code == "too_sharp") {
      // The sentence states the source's own height; the offered one goes with the target.
      r->to = media::ResolutionLabel(0, static_cast<int>(first.height)) + " " + r->to;
    } else {
      // For other codes the height carries the reduced size: a 2160-line HDR source offered at
      // 1080 reports 1080. If the offer is not smaller, the height stays as PictureReasonOf left
      // it.
      r->height = static_cast<int>(first.height);
    }
  }
  return r;
}

std::optional<media::Reason> VideoReason(const Encode& video, const media::Stream& stream) {
  // An encode brings the reason stored in its plan, which may be absent. The cases below describe
  // copies, with Dolby Vision taking precedence over a retag.
  if (!video.copy) return video.reason;
  if (video.dolby_vision) {
    return Make("copy", "video", "Dolby Vision profile " + DolbyVisionProfile(stream));
  }
  if (media::NeedsHEVCRetag(stream)) {
    return Make("retag", "video", media::VideoCodecLabel(stream), stream.FourCC());
  }
  return Make("copy", "video", media::VideoCodecLabel(stream));
}

// The first half is for video, the second for audio. A missing stream leaves its half empty, and
// playability is not tested here.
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
