/*
 * Turns media information, client capabilities and options into a manifest of variants, audio
 * groups and subtitles, and offers lookups and filters on the result. Plan settles HDR and HEVC
 * first, then builds the audio groups, the original and the lower rungs, and finally adds twins
 * that differ in audio group, copied video or codec. Later stages find their bases by ID, so
 * "original" and endings such as "-avc" steer the control flow. Bandwidths and codec strings are
 * computed from the audio list, which must hold a variant's group before that variant is finished.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "kavrin/hls/ladder.h"
#include "kavrin/hls/manifest.h"
#include "kavrin/hls/renditions.h"
#include "kavrin/media/codecs.h"
#include "kavrin/media/language.h"
#include "kavrin/media/reasons.h"

namespace kavrin::hls {
namespace {

struct DVLevel {
  int64_t max_dimension;
  int64_t max_pixel_rate;
};

// The Dolby Vision levels 1 to 13: the largest picture side and pixel rate of each.
constexpr std::array<DVLevel, 13> kDVLevels = {{
    {1280, 22'118'400},
    {1280, 27'648'000},
    {1920, 49'766'400},
    {2560, 62'208'000},
    {3840, 124'416'000},
    {3840, 199'065'600},
    {3840, 248'832'000},
    {3840, 398'131'200},
    {3840, 497'664'000},
    {3840, 995'328'000},
    {7680, 995'328'000},
    {7680, 1'990'656'000},
    {7680, 3'981'312'000},
}};

// The compatibility brand of the part of a profile name after its point.
std::string_view CompatibilityBrand(std::string_view suffix) {
  if (suffix == "1") return "db1p";
  if (suffix == "4") return "db4h";
  return "";
}

bool Has(const Capabilities& caps, std::string_view word) { return caps.contains(word); }

// Scales the width to keep the source's aspect ratio and rounds it down to an even number, as
// 4:2:0 video needs. A 1920x804 source at height 720 gives 1719, then 1718. An unknown source
// height gives 0 instead of a division by zero.
int64_t RungWidth(const media::Stream& source, int64_t height) {
  if (source.Height == 0) return 0;
  int64_t w = height * source.Width / source.Height;
  return w - w % 2;
}

// The H.264 codec string of an encode: High profile, level 4.0 up to 1080 lines, 5.1 above (5.2
// above 30 frames per second).
std::string AVCCodecString(int64_t height, double frame_rate) {
  if (height <= 1080) return "avc1.640028";
  return frame_rate > 30 ? "avc1.640034" : "avc1.640033";
}

// keep_hdr implies encode_hevc as Plan sets them. The default value, both false, means an 8-bit
// H.264 encode.
struct Decisions {
  bool keep_hdr = false;
  bool encode_hevc = false;
};

// Tests keep_hdr before encode_hevc, since only the HDR case asks for ten bits. The reason arrives
// without its target label, which can be filled in only once the codec is chosen.
Encode RenditionVideo(int64_t height, int64_t kbps, Decisions d, std::optional<media::Reason> r) {
  Encode e;
  if (d.keep_hdr) {
    e.Codec = "hevc";
    e.TenBit = true;
  } else if (d.encode_hevc) {
    e.Codec = "hevc";
  } else {
    e.Codec = "h264";
  }
  e.Height = height;
  e.BitrateKbps = kbps;
  if (r) r->To = media::EncodeLabel("video", e.Codec, e.TenBit);
  e.Reason = std::move(r);
  return e;
}

// Adds the largest audio rate of the group, not the sum, because a player plays one track of a
// group at a time. With 4000 kbps video and a 640 kbps track the result is 4640000 bits per
// second.
int64_t RungBandwidth(int64_t kbps, const std::vector<AudioTrack>& audio, std::string_view group) {
  return (kbps + MaxAudioKbps(audio, group)) * 1000;
}

// For copied video the file's own rate is the base, raised by a tenth as headroom for peaks:
// 10000000 becomes 11000000. Without a known rate it is derived from size and duration, so
// 1000000000 bytes over 1000 seconds give 8800000. Encoded video uses its target rate plus audio.
int64_t OriginalBandwidth(const Variant& v, const media::Info& info,
                          const std::vector<AudioTrack>& audio) {
  if (v.Video.Copy) {
    if (info.BitRate > 0) return static_cast<int64_t>(static_cast<double>(info.BitRate) * 1.1);
    if (info.DurationS > 0) {
      return static_cast<int64_t>(static_cast<double>(info.SizeBytes) * 8 / info.DurationS * 1.1);
    }
  }
  return RungBandwidth(v.Video.BitrateKbps, audio, v.AudioGroup);
}

struct DolbyVisionKeep {
  std::string profile;
  std::string codecs;
  std::string supplemental;
  std::string range;
};

// Decides whether the stream can be copied with its Dolby Vision data and, if so, which codec
// strings and range to advertise. It needs 10-bit video, a pixel format that is unknown or starts
// with yuv420p, a size and rate within the level table, and one of the three profile cases below.
std::optional<DolbyVisionKeep> KeepsDolbyVision(const media::Stream& s) {
  if (!s.DolbyVision || media::VideoBitDepth(s) != 10) return std::nullopt;
  if (!s.PixFmt.empty() && !s.PixFmt.starts_with("yuv420p")) return std::nullopt;
  // A missing frame rate counts as 30, so that the level can still be worked out.
  double fps = s.FrameRate > 0 ? s.FrameRate : 30;
  double pixel_rate = static_cast<double>(s.Width) * s.Height * fps;
  int64_t dimension = std::max(s.Width, s.Height);
  int level = 0;
  for (size_t i = 0; i < kDVLevels.size(); ++i) {
    // The rows rise in both columns, so the first that fits is the lowest sufficient level.
    // 3840x2160 at 24 frames per second is 199065600 pixels per second and gives level 6. The
    // factor 1.001 absorbs small errors in the frame rate: 24.01 still gives level 6.
    if (kDVLevels[i].max_dimension >= dimension &&
        static_cast<double>(kDVLevels[i].max_pixel_rate) * 1.001 >= pixel_rate) {
      level = static_cast<int>(i) + 1;
      break;
    }
  }
  if (level == 0) return std::nullopt;
  std::string profile = DolbyVisionProfile(s);
  std::string_view major = profile;
  std::string_view suffix;
  if (size_t dot = profile.find('.'); dot != std::string::npos) {
    major = std::string_view(profile).substr(0, dot);
    suffix = std::string_view(profile).substr(dot + 1);
  }
  std::string_view brand = CompatibilityBrand(suffix);
  // Profile 5 has no compatible base layer, so the Dolby Vision string is the main codec string
  // and nothing is supplemental. It does not depend on VideoPassthrough either.
  if (profile == "5" && s.Codec == "hevc") {
    return DolbyVisionKeep{profile, fmt::format("dvh1.05.{:02}", level), "", "PQ"};
  }
  // Here the base layer plays on its own, so its ordinary string is the main one and Dolby Vision
  // goes into the supplemental string. Profile 8.1 at level 6 gives "dvh1.08.06/db1p". Profile 8.2
  // has no brand and ends at nullopt.
  if (major == "8" && !brand.empty() && s.Codec == "hevc" && media::VideoPassthrough(s)) {
    return DolbyVisionKeep{profile, media::VideoCodecString(s),
                           fmt::format("dvh1.08.{:02}/{}", level, brand), RangeByTransfer(s)};
  }
  if (major == "10" && !brand.empty() && s.Codec == "av1" &&
      (s.Profile.empty() || s.Profile == "Main")) {
    return DolbyVisionKeep{profile, media::VideoCodecString(s),
                           fmt::format("dav1.10.{:02}/{}", level, brand), RangeByTransfer(s)};
  }
  return std::nullopt;
}

// Copies the source video when it can pass through, and otherwise encodes it at the source height
// or at MaxEncodeHeight if that is set and lower. A MaxEncodeHeight of 0 means no limit.
Encode OriginalVideo(const media::Stream& source, const Options& opts, Decisions d) {
  if (media::VideoPassthrough(source)) {
    Encode e;
    e.Copy = true;
    e.Codec = source.Codec;
    return e;
  }
  media::Reason reason = media::VideoTranscodeReason(source);
  int64_t target = source.Height;
  if (opts.MaxEncodeHeight > 0 && opts.MaxEncodeHeight < target) {
    target = opts.MaxEncodeHeight;
    reason.Height = static_cast<int>(target);
  }
  int64_t kbps = 8000;
  if (!opts.Renditions.empty()) {
    kbps = opts.Renditions.back().BitrateKbps;
    // Takes the rate of the first rendition not taller than the target, which relies on the list
    // running from tallest to shortest. With the default list a target of 2160 gets 8000 and 600
    // gets 1500. A target of 240 is below them all and keeps the last rate, 800.
    for (const Rendition& r : opts.Renditions) {
      if (r.Height <= target) {
        kbps = r.BitrateKbps;
        break;
      }
    }
  }
  return RenditionVideo(target, kbps, d, reason);
}

// Adds H.264 SDR rungs beside an HDR or HEVC ladder. Unlike the main ladder in Plan it also keeps
// a rung of exactly the source's height, so a 1080-line source gets "1080p-sdr" or "1080p-avc".
// Rungs above 1080 lines are left out.
void Fallbacks(Manifest& m, const media::Stream& source, const Options& opts,
               std::string_view lower, std::string_view suffix, std::string_view label_suffix) {
  for (const Rendition& r : opts.Renditions) {
    if (r.Height > 1080 || r.Height > source.Height) continue;
    media::Reason reason;
    reason.Code = "codec";
    reason.Stream = "video";
    reason.From = media::VideoCodecLabel(source);
    reason.Height = static_cast<int>(r.Height);
    Variant v;
    v.ID = fmt::format("{}p{}", r.Height, suffix);
    v.Label = media::ResolutionLabel(0, static_cast<int>(r.Height)) + std::string(label_suffix);
    v.Width = RungWidth(source, r.Height);
    v.Height = r.Height;
    v.FrameRate = source.FrameRate;
    v.VideoRange = "SDR";
    v.Video = RenditionVideo(r.Height, r.BitrateKbps, Decisions{}, reason);
    v.AudioGroup = std::string(lower);
    v.Bandwidth = RungBandwidth(r.BitrateKbps, m.Audio, v.AudioGroup);
    v.Codecs = VariantCodecs(v, m.Audio, source);
    m.Variants.push_back(std::move(v));
  }
}

// Offers the untouched video beside its encode when the source can be copied but does not pass
// through. Size and range are taken from the source again, because the original may have been
// downscaled or reduced to SDR.
void WithCopiedVideo(Manifest& m, const media::Info& info, const media::Stream& source) {
  if (media::VideoPassthrough(source) || !media::VideoCopyable(source)) return;
  size_t n = m.Variants.size();
  // Several variants can be called "original", one for each audio group it plays with, and each
  // gets its own copy. The count is fixed before the loop because the pushes grow the vector.
  for (size_t i = 0; i < n; ++i) {
    if (m.Variants[i].ID != "original") continue;
    Variant v = m.Variants[i];
    v.ID = "original-copy";
    v.Width = source.Width;
    v.Height = source.Height;
    v.VideoRange = RangeByTransfer(source);
    v.Video = Encode{};
    v.Video.Copy = true;
    v.Video.Codec = source.Codec;
    v.Bandwidth = OriginalBandwidth(v, info, m.Audio);
    v.Codecs = VariantCodecs(v, m.Audio, source);
    m.Variants.push_back(std::move(v));
  }
}

void WithDolbyVision(Manifest& m, const media::Info& info, const media::Stream& source) {
  std::optional<DolbyVisionKeep> dv = KeepsDolbyVision(source);
  if (!dv) return;
  size_t n = m.Variants.size();
  for (size_t i = 0; i < n; ++i) {
    if (m.Variants[i].ID != "original") continue;
    Variant v = m.Variants[i];
    v.ID = "original-dv";
    v.Width = source.Width;
    v.Height = source.Height;
    v.VideoRange = dv->range;
    v.DolbyVision = dv->profile;
    v.SupplementalCodecs = dv->supplemental;
    v.Video = Encode{};
    v.Video.Copy = true;
    v.Video.Codec = source.Codec;
    v.Video.DolbyVision = true;
    v.Bandwidth = OriginalBandwidth(v, info, m.Audio);
    // Uses the string chosen by KeepsDolbyVision; VariantCodecs would advertise the plain string
    // of the copied stream.
    v.Codecs = JoinCodecs(dv->codecs, m.Audio, v.AudioGroup);
    m.Variants.push_back(std::move(v));
  }
}

// A twin of an encoded variant with another video codec and bit rate.
Variant CodecTwin(const Variant& v, std::string_view suffix, std::string_view codec, int64_t kbps,
                  const std::vector<AudioTrack>& audio, const media::Stream& source) {
  // Everything not reassigned below stays as in the base, including label, size, range and audio
  // group. Bandwidth and codecs depend on the new rate and codec, so they are recomputed last.
  Variant twin = v;
  twin.ID += suffix;
  twin.Video.Codec = std::string(codec);
  twin.Video.BitrateKbps = kbps;
  if (twin.Video.Reason) {
    twin.Video.Reason->To = media::EncodeLabel("video", codec, twin.Video.TenBit);
  }
  twin.Bandwidth = RungBandwidth(kbps, audio, twin.AudioGroup);
  twin.Codecs = VariantCodecs(twin, audio, source);
  return twin;
}

// Keeps the selected variants and rebuilds the audio list from the groups they name.
Manifest Keep(const Manifest& m, std::vector<Variant> kept) {
  Manifest out;
  std::vector<std::string> groups;
  for (const Variant& v : kept) {
    // Audio twins share groups with other variants, so a group already taken is skipped; otherwise
    // its tracks would be listed twice. Groups that no kept variant names drop out.
    if (std::find(groups.begin(), groups.end(), v.AudioGroup) != groups.end()) continue;
    groups.push_back(v.AudioGroup);
    for (const AudioTrack& t : m.Audio) {
      if (t.Group == v.AudioGroup) out.Audio.push_back(t);
    }
  }
  out.Variants = std::move(kept);
  out.Subtitles = m.Subtitles;
  return out;
}

}  // namespace

std::string RangeByTransfer(const media::Stream& s) {
  if (s.ColorTransfer == "smpte2084") return "PQ";
  if (s.ColorTransfer == "arib-std-b67") return "HLG";
  return "SDR";
}

std::string DolbyVisionProfile(const media::Stream& s) {
  int p = s.DVProfile;
  if (p != 8 && p != 10) return fmt::format("{}", p);
  std::string range = RangeByTransfer(s);
  if (range == "PQ") return fmt::format("{}.1", p);
  if (range == "HLG") return fmt::format("{}.4", p);
  return p == 8 ? "8.2" : "10.0";
}

std::vector<Rendition> DefaultRenditions() {
  return {{1080, 8000}, {720, 4000}, {480, 1500}, {360, 800}};
}

// Builds the codec list of a variant from its video decision and its audio group. Video, Height,
// FrameRate and AudioGroup must be set before the call. The video stream matters only for a copy.
std::string VariantCodecs(const Variant& v, const std::vector<AudioTrack>& audio,
                          const media::Stream& video) {
  std::string vc;
  if (v.Video.Copy) {
    vc = media::VideoCodecString(video);
  } else if (v.Video.Codec == "hevc") {
    vc = media::HEVCCodecString(v.Video.TenBit,
                                media::HEVCLevelForHeight(static_cast<int>(v.Height)));
  } else if (v.Video.Codec == "av1") {
    vc = media::AV1CodecString(static_cast<int>(v.Height), v.FrameRate, v.Video.TenBit);
  } else {
    vc = AVCCodecString(v.Height, v.FrameRate);
  }
  return JoinCodecs(vc, audio, v.AudioGroup);
}

// Without a video stream the result is an empty manifest, with no audio or subtitles either.
// Otherwise "original" is the first variant.
Manifest Plan(const Capabilities& caps, const media::Info& info, const Options& opts) {
  Manifest m;
  const media::Stream* found = info.Video();
  if (found == nullptr) return m;
  const media::Stream& source = *found;

  std::string range = RangeByTransfer(source);
  Decisions d;
  // HDR survives an encode only as 10-bit HEVC, so the client must report that capability even
  // when the option asks for HDR.
  d.keep_hdr = range != "SDR" && opts.PreserveHDR && Has(caps, kCapHEVC10);
  d.encode_hevc = d.keep_hdr || (opts.VideoCodec == "hevc" && Has(caps, kCapHEVC10));

  LabelMap labels = info.AudioLabels();
  std::vector<media::Stream> audio = info.AudioStreams();
  std::vector<AudioTrack> full = AudioTracks(audio, labels, kGroupFull, false, opts.Audio);
  std::vector<AudioTrack> lite = AudioTracks(audio, labels, kGroupLite, true, opts.Audio);
  m.Subtitles = SubtitleTracks(info.Subtitles());

  m.Audio = full;
  std::string primary = full.empty() ? "" : full.front().Group;
  std::string lower = primary;
  // Both lists hold one track for each audio stream, and the IDs encode codec and rate. Equal IDs
  // therefore mean that the lite group would repeat the full one, and the lower rungs then share
  // the full group. When the lists differ they cannot be empty, so front() below is valid.
  bool same = lite.size() == full.size() &&
              std::equal(lite.begin(), lite.end(), full.begin(),
                         [](const AudioTrack& a, const AudioTrack& b) { return a.ID == b.ID; });
  if (!same) {
    m.Audio.insert(m.Audio.end(), lite.begin(), lite.end());
    lower = lite.front().Group;
  }

  Variant original;
  original.ID = "original";
  original.Label = media::ResolutionLabel(source.Width, source.Height);
  original.Width = source.Width;
  original.Height = source.Height;
  original.FrameRate = source.FrameRate;
  original.VideoRange = range;
  original.Video = OriginalVideo(source, opts, d);
  original.AudioGroup = primary;
  if (!original.Video.Copy && !d.keep_hdr) original.VideoRange = "SDR";
  // A downscaled encode advertises the size it is encoded at; the label stays the source's.
  if (!original.Video.Copy && original.Video.Height < source.Height) {
    original.Width = RungWidth(source, original.Video.Height);
    original.Height = original.Video.Height;
  }
  original.Bandwidth = OriginalBandwidth(original, info, m.Audio);
  original.Codecs = VariantCodecs(original, m.Audio, source);
  m.Variants.push_back(std::move(original));

  for (const Rendition& r : opts.Renditions) {
    // A rung of the source's own height is skipped because "original" already covers it.
    if (r.Height >= source.Height) continue;
    media::Reason reason;
    reason.Code = "lower_quality";
    reason.Stream = "video";
    reason.From = media::VideoCodecLabel(source);
    reason.Height = static_cast<int>(r.Height);
    reason.Detail = media::ResolutionLabel(0, source.Height);
    Variant v;
    v.ID = fmt::format("{}p", r.Height);
    v.Label = media::ResolutionLabel(0, static_cast<int>(r.Height));
    v.Width = RungWidth(source, r.Height);
    v.Height = r.Height;
    v.FrameRate = source.FrameRate;
    v.VideoRange = d.keep_hdr ? range : "SDR";
    v.Video = RenditionVideo(r.Height, r.BitrateKbps, d, reason);
    v.AudioGroup = lower;
    v.Bandwidth = RungBandwidth(r.BitrateKbps, m.Audio, v.AudioGroup);
    v.Codecs = VariantCodecs(v, m.Audio, source);
    m.Variants.push_back(std::move(v));
  }

  // The H.264 fallbacks for SDR sources are needed only if the ladder itself is HEVC. The two
  // cases exclude each other.
  if (d.keep_hdr && !opts.SkipToneMap) {
    Fallbacks(m, source, opts, lower, "-sdr", " SDR");
  } else if (d.encode_hevc && !d.keep_hdr) {
    Fallbacks(m, source, opts, lower, "-avc", " H.264");
  }

  // The order matters. Compat twins come first, so the lossless and copied-audio groups get none.
  // Copied video and Dolby Vision follow the audio steps, so they cover each audio twin of the
  // original as well.
  m = WithCompatAudio(std::move(m), info, source, opts);
  m = WithLosslessAudio(std::move(m), info, source);
  m = WithCopiedAudio(std::move(m), info, source);
  WithCopiedVideo(m, info, source);
  if (Has(caps, kCapDolbyVision)) WithDolbyVision(m, info, source);
  // Taken before the HEVC twins are added, so that no AV1 twin is made from an HEVC twin.
  std::vector<Variant> snapshot = m.Variants;

  if (Has(caps, kCapHEVC10)) {
    size_t n = m.Variants.size();
    for (size_t i = 0; i < n; ++i) {
      const Variant& v = m.Variants[i];
      if (v.Video.Copy || v.Video.Codec != "h264" || v.ID.ends_with("-avc")) continue;
      // The twin is finished before the push, because growing the vector may invalidate the
      // reference v. A rate of 8000 becomes 6000.
      Variant twin = CodecTwin(v, "-hevc", "hevc", v.Video.BitrateKbps * 3 / 4, m.Audio, source);
      m.Variants.push_back(std::move(twin));
    }
  }
  if (Has(caps, kCapAV1)) {
    for (const Variant& v : snapshot) {
      if (v.Video.Copy || v.Video.DolbyVision || v.ID.ends_with("-avc")) continue;
      int64_t kbps = 0;
      if (v.Video.Codec == "hevc") {
        // The AV1 rate depends on the codec it replaces: 8000 of HEVC becomes 6400, while 8000 of
        // H.264 becomes 4800.
        kbps = v.Video.BitrateKbps * 4 / 5;
      } else if (v.Video.Codec == "h264") {
        kbps = v.Video.BitrateKbps * 3 / 5;
      } else {
        continue;
      }
      m.Variants.push_back(CodecTwin(v, "-av1", "av1", kbps, m.Audio, source));
    }
  }
  return m;
}

// Strips one trailing codec suffix, so "720p-sdr-hevc" becomes "720p-sdr". The endings "-sdr",
// "-avc", "-copy" and "-dv" stay, since they name different qualities.
std::string QualityID(std::string_view id) {
  if (id.ends_with("-av1"))
    id.remove_suffix(4);
  else if (id.ends_with("-hevc"))
    id.remove_suffix(5);
  return std::string(id);
}

// Variants that differ only in audio group share an ID, and the first in list order is returned.
// Inside the class the name Variant means this method, hence hls::Variant for the type.
std::optional<Variant> Manifest::Variant(std::string_view id) const {
  for (const hls::Variant& v : Variants) {
    if (v.ID == id) return v;
  }
  return std::nullopt;
}

std::optional<AudioTrack> Manifest::Track(std::string_view id) const {
  for (const AudioTrack& t : Audio) {
    if (t.ID == id) return t;
  }
  return std::nullopt;
}

std::optional<SubtitleTrack> Manifest::Subtitle(std::string_view id) const {
  for (const SubtitleTrack& t : Subtitles) {
    if (t.ID == id) return t;
  }
  return std::nullopt;
}

std::vector<AudioTrack> Manifest::Group(std::string_view group) const {
  std::vector<AudioTrack> out;
  for (const AudioTrack& t : Audio) {
    if (t.Group == group) out.push_back(t);
  }
  return out;
}

// A base quality such as "720p" keeps its HEVC and AV1 twins too, while "720p-av1" keeps just that
// codec. An unknown quality gives nullopt, not an empty manifest.
std::optional<Manifest> Manifest::Only(std::string_view quality) const {
  std::vector<hls::Variant> kept;
  for (const hls::Variant& v : Variants) {
    if (v.ID == quality || QualityID(v.ID) == quality) kept.push_back(v);
  }
  if (kept.empty()) return std::nullopt;
  return Keep(*this, std::move(kept));
}

// Drops the SDR variants of a mixed manifest except for one fallback, the SDR variant of least
// height and, at equal height, least bandwidth. A manifest that is all SDR, or empty, is returned
// unchanged.
Manifest Manifest::OneRange() const {
  const hls::Variant* chosen = nullptr;
  for (const hls::Variant& v : Variants) {
    if (v.VideoRange != "SDR") continue;
    if (chosen == nullptr || v.Height < chosen->Height ||
        (v.Height == chosen->Height && v.Bandwidth < chosen->Bandwidth)) {
      chosen = &v;
    }
  }
  bool all_sdr = std::all_of(Variants.begin(), Variants.end(),
                             [](const hls::Variant& v) { return v.VideoRange == "SDR"; });
  if (all_sdr) return *this;
  std::vector<hls::Variant> kept;
  for (const hls::Variant& v : Variants) {
    // Compares IDs, not addresses, so the audio twins of the chosen SDR variant are kept with it.
    if (v.VideoRange != "SDR" || (chosen != nullptr && v.ID == chosen->ID)) kept.push_back(v);
  }
  return Keep(*this, std::move(kept));
}

}  // namespace kavrin::hls
