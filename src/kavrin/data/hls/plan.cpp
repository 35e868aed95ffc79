#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "kavrin/data/hls/ladder.h"
#include "kavrin/data/hls/manifest.h"
#include "kavrin/data/hls/renditions.h"
#include "kavrin/data/media/codecs.h"
#include "kavrin/data/media/language.h"
#include "kavrin/data/media/reasons.h"

namespace kavrin::hls {
namespace {

// One row of the level table. A picture must fit both limits, and the level number is the row's
// index plus 1.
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
  // Profile "8.1" has the suffix "1" and gets db1p, "8.4" gets db4h. An empty result makes
  // KeepsDolbyVision turn down profiles 8 and 10.
  if (suffix == "1") return "db1p";
  if (suffix == "4") return "db4h";
  return "";
}

bool Has(const Capabilities& caps, std::string_view word) { return caps.contains(word); }

// Scales the source width to a rung's height and rounds down to an even number, as 4:2:0 encoding
// needs. For 3840x2160 at 480 lines: 480 * 3840 / 2160 = 853, which becomes 852. An unknown source
// height gives 0 instead of a division by zero.
int64_t RungWidth(const media::Stream& source, int64_t height) {
  if (source.height == 0) return 0;
  int64_t w = height * source.width / source.height;
  return w - w % 2;
}

// The H.264 codec string of an encode: High profile, level 4.0 up to 1080 lines, 5.1 above (5.2
// above 30 frames per second).
std::string AVCCodecString(int64_t height, double frame_rate) {
  if (height <= 1080) return "avc1.640028";
  return frame_rate > 30 ? "avc1.640034" : "avc1.640033";
}

// The choice of encoder shared by the original and the rungs. Plan sets encode_hevc whenever
// keep_hdr is set; a default Decisions means 8-bit H.264, which the fallbacks rely on.
struct Decisions {
  bool keep_hdr = false;
  bool encode_hevc = false;
};

// Builds the settings of one encode. The reason's target label is filled in here, once codec and
// bit depth are known, so callers leave it unset.
Encode RenditionVideo(int64_t height, int64_t kbps, Decisions d, std::optional<media::Reason> r) {
  Encode e;
  if (d.keep_hdr) {
    e.codec = "hevc";
    e.ten_bit = true;
  } else if (d.encode_hevc) {
    e.codec = "hevc";
  } else {
    e.codec = "h264";
  }
  e.height = height;
  e.bitrate_kbps = kbps;
  if (r) r->to = media::EncodeLabel("video", e.codec, e.ten_bit);
  e.reason = std::move(r);
  return e;
}

// Peak rate in bits per second: video plus the largest audio rate of the group. 8000 kbps with 128
// kbps audio gives 8,128,000. The group's tracks must already be in the audio list.
int64_t RungBandwidth(int64_t kbps, const std::vector<AudioTrack>& audio, std::string_view group) {
  return (kbps + MaxAudioKbps(audio, group)) * 1000;
}

// A copy has no target bit rate, so its bandwidth is the file's average rate plus 10 percent:
// 40,000,000 becomes 44,000,000. Without a stated rate the average comes from size and duration.
// Encodes, and copies with neither figure, use the rung formula. The variant's video and
// audio_group must be set before the call.
int64_t OriginalBandwidth(const Variant& v, const media::Info& info,
                          const std::vector<AudioTrack>& audio) {
  if (v.video.copy) {
    if (info.bit_rate > 0) return static_cast<int64_t>(static_cast<double>(info.bit_rate) * 1.1);
    if (info.duration_s > 0) {
      return static_cast<int64_t>(static_cast<double>(info.size_bytes) * 8 / info.duration_s * 1.1);
    }
  }
  return RungBandwidth(v.video.bitrate_kbps, audio, v.audio_group);
}

// What a Dolby Vision copy signals. For profile 5 the codecs string itself names Dolby Vision and
// supplemental is empty; for 8 and 10 codecs describes the base picture and supplemental adds
// Dolby Vision on top.
struct DolbyVisionKeep {
  std::string profile;
  std::string codecs;
  std::string supplemental;
  std::string range;
};

// Decides whether the source's Dolby Vision can be offered as a copy, and how it is signalled. It
// needs a 10-bit 4:2:0 picture (an empty pix_fmt passes), a level that fits, and profile 5, 8 or
// 10 in the matching codec; otherwise it gives nullopt.
std::optional<DolbyVisionKeep> KeepsDolbyVision(const media::Stream& s) {
  if (!s.dolby_vision || media::VideoBitDepth(s) != 10) return std::nullopt;
  if (!s.pix_fmt.empty() && !s.pix_fmt.starts_with("yuv420p")) return std::nullopt;
  // An unknown frame rate counts as 30, so 3840x2160 gives 248,832,000 pixels per second, exactly
  // the limit of level 7.
  double fps = s.frame_rate > 0 ? s.frame_rate : 30;
  double pixel_rate = static_cast<double>(s.width) * s.height * fps;
  int64_t dimension = std::max(s.width, s.height);
  int level = 0;
  // The limits never fall from one row to the next, so the first row that fits is the lowest
  // level. The factor 1.001 forgives a rounded frame rate: 3840x2160 at 24.02 is 199,231,488, a
  // little over level 6, and still gets level 6.
  for (size_t i = 0; i < kDVLevels.size(); ++i) {
    if (kDVLevels[i].max_dimension >= dimension &&
        static_cast<double>(kDVLevels[i].max_pixel_rate) * 1.001 >= pixel_rate) {
      level = static_cast<int>(i) + 1;
      break;
    }
  }
  if (level == 0) return std::nullopt;
  std::string profile = DolbyVisionProfile(s);
  // These views point into profile, which must stay unchanged while they are used. Calling substr
  // on the string itself would give a temporary and leave them dangling.
  std::string_view major = profile;
  std::string_view suffix;
  if (size_t dot = profile.find('.'); dot != std::string::npos) {
    major = std::string_view(profile).substr(0, dot);
    suffix = std::string_view(profile).substr(dot + 1);
  }
  std::string_view brand = CompatibilityBrand(suffix);
  // Profile 5 has no base picture for ordinary players, so its own string goes into codecs. The
  // range is fixed at PQ because the stream's transfer may be empty.
  if (profile == "5" && s.codec == "hevc") {
    return DolbyVisionKeep{profile, fmt::format("dvh1.05.{:02}", level), "", "PQ"};
  }
  // The base picture is also played without Dolby Vision, so it must pass through as it is.
  // Profile "8.2" has no brand and is refused here.
  if (major == "8" && !brand.empty() && s.codec == "hevc" && media::VideoPassthrough(s)) {
    return DolbyVisionKeep{profile, media::VideoCodecString(s),
                           fmt::format("dvh1.08.{:02}/{}", level, brand), RangeByTransfer(s)};
  }
  if (major == "10" && !brand.empty() && s.codec == "av1" &&
      (s.profile.empty() || s.profile == "Main")) {
    return DolbyVisionKeep{profile, media::VideoCodecString(s),
                           fmt::format("dav1.10.{:02}/{}", level, brand), RangeByTransfer(s)};
  }
  return std::nullopt;
}

// Copies the picture when it can pass through, otherwise encodes it at the source height or at
// max_encode_height if that is lower. A cap of 0 means no cap. The reason carries a height only
// when the cap lowered it.
Encode OriginalVideo(const media::Stream& source, const Options& opts, Decisions d) {
  if (media::VideoPassthrough(source)) {
    Encode e;
    e.copy = true;
    e.codec = source.codec;
    return e;
  }
  media::Reason reason = media::VideoTranscodeReason(source);
  int64_t target = source.height;
  if (opts.max_encode_height > 0 && opts.max_encode_height < target) {
    target = opts.max_encode_height;
    reason.height = static_cast<int>(target);
  }
  // Takes the bit rate of the first rendition no taller than the target, which relies on the list
  // running from tall to short. With the default list a target of 576 skips 1080 and 720 and gets
  // 1500; 240 is below every rung and gets the last one's 800. An empty list gives 8000.
  int64_t kbps = 8000;
  if (!opts.renditions.empty()) {
    kbps = opts.renditions.back().bitrate_kbps;
    for (const Rendition& r : opts.renditions) {
      if (r.height <= target) {
        kbps = r.bitrate_kbps;
        break;
      }
    }
  }
  return RenditionVideo(target, kbps, d, reason);
}

// Adds 8-bit H.264 SDR rungs beside an HDR or HEVC ladder, up to 1080 lines. A rung as tall as the
// source is allowed here, unlike in the main ladder, since no H.264 encode of that height need
// exist yet.
void Fallbacks(Manifest& m, const media::Stream& source, const Options& opts,
               std::string_view lower, std::string_view suffix, std::string_view label_suffix) {
  for (const Rendition& r : opts.renditions) {
    if (r.height > 1080 || r.height > source.height) continue;
    media::Reason reason;
    reason.code = "codec";
    reason.stream = "video";
    reason.from = media::VideoCodecLabel(source);
    reason.height = static_cast<int>(r.height);
    Variant v;
    v.id = fmt::format("{}p{}", r.height, suffix);
    v.label = media::ResolutionLabel(0, static_cast<int>(r.height)) + std::string(label_suffix);
    v.width = RungWidth(source, r.height);
    v.height = r.height;
    v.frame_rate = source.frame_rate;
    v.video_range = "SDR";
    v.video = RenditionVideo(r.height, r.bitrate_kbps, Decisions{}, reason);
    v.audio_group = std::string(lower);
    v.bandwidth = RungBandwidth(r.bitrate_kbps, m.audio, v.audio_group);
    v.codecs = VariantCodecs(v, m.audio, source);
    m.variants.push_back(std::move(v));
  }
}

// Adds a copy next to an encoded original when the source does not pass through in general but can
// still be copied for some players. There is one for each "original", so audio twins get theirs
// too.
void WithCopiedVideo(Manifest& m, const media::Info& info, const media::Stream& source) {
  if (media::VideoPassthrough(source) || !media::VideoCopyable(source)) return;
  // The count is taken before the loop because push_back grows the same vector. The variant is
  // copied out for the same reason: a reference would dangle once the vector reallocates.
  size_t n = m.variants.size();
  for (size_t i = 0; i < n; ++i) {
    if (m.variants[i].id != "original") continue;
    Variant v = m.variants[i];
    v.id = "original-copy";
    // The original may have been downscaled or tone mapped, so size and range go back to the
    // source's. A fresh Encode drops the encode's height, bit rate and reason.
    v.width = source.width;
    v.height = source.height;
    v.video_range = RangeByTransfer(source);
    v.video = Encode{};
    v.video.copy = true;
    v.video.codec = source.codec;
    v.bandwidth = OriginalBandwidth(v, info, m.audio);
    v.codecs = VariantCodecs(v, m.audio, source);
    m.variants.push_back(std::move(v));
  }
}

// An H.264 encode at the source's height (capped like "original") for every "original" that
// copies a picture other than H.264, for a player that cannot show the copy: unless an H.264
// rung of that height is already planned.
void WithEncodedOriginal(Manifest& m, const media::Stream& source, const Options& opts) {
  if (source.codec == "h264") return;
  int64_t target = source.height;
  if (opts.max_encode_height > 0 && opts.max_encode_height < target) {
    target = opts.max_encode_height;
  }
  if (target <= 0) return;
  for (const Variant& v : m.variants) {
    if (!v.video.copy && v.video.codec == "h264" && v.height == target) return;
  }
  int64_t kbps = 8000;
  if (!opts.renditions.empty()) {
    kbps = opts.renditions.back().bitrate_kbps;
    for (const Rendition& r : opts.renditions) {
      if (r.height <= target) {
        kbps = r.bitrate_kbps;
        break;
      }
    }
  }
  size_t n = m.variants.size();
  for (size_t i = 0; i < n; ++i) {
    if (m.variants[i].id != "original" || !m.variants[i].video.copy) continue;
    media::Reason reason;
    reason.code = "codec";
    reason.stream = "video";
    reason.from = media::VideoCodecLabel(source);
    if (target < source.height) reason.height = static_cast<int>(target);
    Variant v = m.variants[i];
    v.id = std::string(kEncodedOriginal);
    // At full height the source width is kept exactly; RungWidth would make an odd width even.
    v.width = target == source.height ? source.width : RungWidth(source, target);
    v.height = target;
    v.label = media::ResolutionLabel(static_cast<int>(v.width), static_cast<int>(target));
    v.video_range = "SDR";
    v.video = RenditionVideo(target, kbps, Decisions{}, reason);
    v.bandwidth = RungBandwidth(kbps, m.audio, v.audio_group);
    v.codecs = VariantCodecs(v, m.audio, source);
    v.supplemental_codecs.clear();
    v.dolby_vision.clear();
    m.variants.push_back(std::move(v));
  }
}

// Adds a Dolby Vision copy for each "original", whether that one is a copy or an encode. It joins
// the codecs itself, because VariantCodecs would describe a copy by its plain stream and lose the
// profile 5 string.
void WithDolbyVision(Manifest& m, const media::Info& info, const media::Stream& source) {
  std::optional<DolbyVisionKeep> dv = KeepsDolbyVision(source);
  if (!dv) return;
  size_t n = m.variants.size();
  for (size_t i = 0; i < n; ++i) {
    if (m.variants[i].id != "original") continue;
    Variant v = m.variants[i];
    v.id = "original-dv";
    v.width = source.width;
    v.height = source.height;
    v.video_range = dv->range;
    v.dolby_vision = dv->profile;
    v.supplemental_codecs = dv->supplemental;
    v.video = Encode{};
    v.video.copy = true;
    v.video.codec = source.codec;
    v.video.dolby_vision = true;
    v.bandwidth = OriginalBandwidth(v, info, m.audio);
    v.codecs = JoinCodecs(dv->codecs, m.audio, v.audio_group);
    m.variants.push_back(std::move(v));
  }
}

// A twin of an encoded variant with another video codec and bit rate.
Variant CodecTwin(const Variant& v, std::string_view suffix, std::string_view codec, int64_t kbps,
                  const std::vector<AudioTrack>& audio, const media::Stream& source) {
  Variant twin = v;
  twin.id += suffix;
  // The codec and bit rate must be set before the bandwidth and codec strings are worked out from
  // them. Bit depth is carried over, so a 10-bit HEVC rung gets a 10-bit AV1 twin.
  twin.video.codec = std::string(codec);
  twin.video.bitrate_kbps = kbps;
  if (twin.video.reason) {
    twin.video.reason->to = media::EncodeLabel("video", codec, twin.video.ten_bit);
  }
  twin.bandwidth = RungBandwidth(kbps, audio, twin.audio_group);
  twin.codecs = VariantCodecs(twin, audio, source);
  return twin;
}

// Keeps the selected variants and rebuilds the audio list from the groups they name.
Manifest Keep(const Manifest& m, std::vector<Variant> kept) {
  Manifest out;
  std::vector<std::string> groups;
  for (const Variant& v : kept) {
    // Several variants can name one group; its tracks are added once, in the order the groups are
    // first named.
    if (std::find(groups.begin(), groups.end(), v.audio_group) != groups.end()) continue;
    groups.push_back(v.audio_group);
    for (const AudioTrack& t : m.audio) {
      if (t.group == v.audio_group) out.audio.push_back(t);
    }
  }
  out.variants = std::move(kept);
  out.subtitles = m.subtitles;
  return out;
}

}  // namespace

// Names the range from the transfer function. An empty or unknown transfer counts as SDR.
std::string RangeByTransfer(const media::Stream& s) {
  if (s.color_transfer == "smpte2084") return "PQ";
  if (s.color_transfer == "arib-std-b67") return "HLG";
  return "SDR";
}

// Profiles 8 and 10 get their compatibility number from the transfer: PQ gives "8.1", HLG "8.4"
// and the rest "8.2". Other profiles are just the number, as in "5".
std::string DolbyVisionProfile(const media::Stream& s) {
  int p = s.dv_profile;
  if (p != 8 && p != 10) return fmt::format("{}", p);
  std::string range = RangeByTransfer(s);
  if (range == "PQ") return fmt::format("{}.1", p);
  if (range == "HLG") return fmt::format("{}.4", p);
  return p == 8 ? "8.2" : "10.0";
}

std::vector<Rendition> DefaultRenditions() {
  // Tallest first. The bit rate lookups take the first rendition that fits and use the last one as
  // the lowest.
  return {{1080, 8000}, {720, 4000}, {480, 1500}, {360, 800}};
}

// Describes the video by the source stream for a copy and by the planned encode otherwise, then
// joins the audio codecs of the variant's group. Height, frame rate, video and audio_group must be
// set before; a codec other than HEVC or AV1 is described as H.264.
std::string VariantCodecs(const Variant& v, const std::vector<AudioTrack>& audio,
                          const media::Stream& video) {
  std::string vc;
  if (v.video.copy) {
    vc = media::VideoCodecString(video);
  } else if (v.video.codec == "hevc") {
    vc = media::HEVCCodecString(v.video.ten_bit,
                                media::HEVCLevelForHeight(static_cast<int>(v.height)));
  } else if (v.video.codec == "av1") {
    vc = media::AV1CodecString(static_cast<int>(v.height), v.frame_rate, v.video.ten_bit);
  } else {
    vc = AVCCodecString(v.height, v.frame_rate);
  }
  return JoinCodecs(vc, audio, v.audio_group);
}

Manifest Plan(const Capabilities& caps, const media::Info& info, const Options& opts) {
  Manifest m;
  const media::Stream* found = info.Video();
  if (found == nullptr) return m;
  const media::Stream& source = *found;

  std::string range = RangeByTransfer(source);
  Decisions d;
  // HDR is kept only through 10-bit HEVC, so it needs the capability as well as the option.
  // Keeping HDR then forces HEVC whatever video_codec says.
  d.keep_hdr = range != "SDR" && opts.preserve_hdr && Has(caps, kCapHEVC10);
  d.encode_hevc = d.keep_hdr || (opts.video_codec == "hevc" && Has(caps, kCapHEVC10));

  LabelMap labels = info.AudioLabels();
  std::vector<media::Stream> audio = info.AudioStreams();
  std::vector<AudioTrack> full = AudioTracks(audio, labels, kGroupFull, false, opts.audio);
  std::vector<AudioTrack> lite = AudioTracks(audio, labels, kGroupLite, true, opts.audio);
  m.subtitles = SubtitleTracks(info.Subtitles());

  m.audio = full;
  std::string primary = full.empty() ? "" : full.front().group;
  std::string lower = primary;
  // When both lists hold the same track ids, a second group would only repeat the first, so the
  // lower rungs share the full group. The size check comes first, which keeps std::equal from
  // reading past full.
  bool same = lite.size() == full.size() &&
              std::equal(lite.begin(), lite.end(), full.begin(),
                         [](const AudioTrack& a, const AudioTrack& b) { return a.id == b.id; });
  if (!same) {
    m.audio.insert(m.audio.end(), lite.begin(), lite.end());
    lower = lite.front().group;
  }

  Variant original;
  original.id = "original";
  original.label = media::ResolutionLabel(source.width, source.height);
  original.width = source.width;
  original.height = source.height;
  original.frame_rate = source.frame_rate;
  original.video_range = range;
  original.video = OriginalVideo(source, opts, d);
  original.audio_group = primary;
  // An encode that does not keep HDR comes out as SDR, so the source's range no longer holds.
  if (!original.video.copy && !d.keep_hdr) original.video_range = "SDR";
  // A downscaled encode advertises the size it is encoded at; the label stays the source's.
  if (!original.video.copy && original.video.height < source.height) {
    original.width = RungWidth(source, original.video.height);
    original.height = original.video.height;
  }
  original.bandwidth = OriginalBandwidth(original, info, m.audio);
  original.codecs = VariantCodecs(original, m.audio, source);
  m.variants.push_back(std::move(original));

  for (const Rendition& r : opts.renditions) {
    // A rung of the source's own height would repeat the original: a 1080-line source starts at
    // 720.
    if (r.height >= source.height) continue;
    media::Reason reason;
    reason.code = "lower_quality";
    reason.stream = "video";
    reason.from = media::VideoCodecLabel(source);
    reason.height = static_cast<int>(r.height);
    reason.detail = media::ResolutionLabel(0, source.height);
    Variant v;
    v.id = fmt::format("{}p", r.height);
    v.label = media::ResolutionLabel(0, static_cast<int>(r.height));
    v.width = RungWidth(source, r.height);
    v.height = r.height;
    v.frame_rate = source.frame_rate;
    v.video_range = d.keep_hdr ? range : "SDR";
    v.video = RenditionVideo(r.height, r.bitrate_kbps, d, reason);
    v.audio_group = lower;
    v.bandwidth = RungBandwidth(r.bitrate_kbps, m.audio, v.audio_group);
    v.codecs = VariantCodecs(v, m.audio, source);
    m.variants.push_back(std::move(v));
  }

  if (d.keep_hdr && !opts.skip_tone_map) {
    Fallbacks(m, source, opts, lower, "-sdr", " SDR");
  } else if (d.encode_hevc && !d.keep_hdr) {
    Fallbacks(m, source, opts, lower, "-avc", " H.264");
  }

  // Audio twins come first so that the video passes below see each "original", including those
  // with another audio group.
  m = WithCompatAudio(std::move(m), info, source, opts);
  m = WithLosslessAudio(std::move(m), info, source);
  m = WithCopiedAudio(std::move(m), info, source);
  WithCopiedVideo(m, info, source);
  WithEncodedOriginal(m, source, opts);
  if (Has(caps, kCapDolbyVision)) WithDolbyVision(m, info, source);
  // Taken before the HEVC twins are added, so AV1 twins are made from the planned variants and
  // there is no "720p-hevc-av1".
  std::vector<Variant> snapshot = m.variants;

  if (Has(caps, kCapHEVC10)) {
    size_t n = m.variants.size();
    for (size_t i = 0; i < n; ++i) {
      const Variant& v = m.variants[i];
      // A "-avc" variant exists for players without HEVC, so it gets no twins.
      if (v.video.copy || v.video.codec != "h264" || v.id.ends_with("-avc")) continue;
      // The twin is finished before push_back, which may move the vector and leave v dangling.
      // HEVC gets three quarters of the H.264 rate: 4000 becomes 3000.
      Variant twin = CodecTwin(v, "-hevc", "hevc", v.video.bitrate_kbps * 3 / 4, m.audio, source);
      m.variants.push_back(std::move(twin));
    }
  }
  if (Has(caps, kCapAV1)) {
    for (const Variant& v : snapshot) {
      if (v.video.copy || v.video.dolby_vision || v.id.ends_with("-avc")) continue;
      int64_t kbps = 0;
      if (v.video.codec == "hevc") {
        // AV1 gets four fifths of an HEVC rate or three fifths of an H.264 rate: 4000 becomes 3200
        // or 2400.
        kbps = v.video.bitrate_kbps * 4 / 5;
      } else if (v.video.codec == "h264") {
        kbps = v.video.bitrate_kbps * 3 / 5;
      } else {
        continue;
      }
      m.variants.push_back(CodecTwin(v, "-av1", "av1", kbps, m.audio, source));
    }
  }
  return m;
}

// Strips one twin suffix, so the codec twins of a rung count as one quality. "-avc" stays, because
// those fallbacks are qualities of their own.
std::string QualityID(std::string_view id) {
  if (id.ends_with("-av1"))
    id.remove_suffix(4);
  else if (id.ends_with("-hevc"))
    id.remove_suffix(5);
  return std::string(id);
}

// Gives a copy of the first variant with this id; audio twins that share the id come later and are
// not reached. Inside Manifest the name Variant means this method, so the type is written
// hls::Variant.
std::optional<Variant> Manifest::Variant(std::string_view id) const {
  for (const hls::Variant& v : variants) {
    if (v.id == id) return v;
  }
  return std::nullopt;
}

// Ids may repeat between groups; the first match wins.
std::optional<AudioTrack> Manifest::Track(std::string_view id) const {
  for (const AudioTrack& t : audio) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

std::optional<SubtitleTrack> Manifest::Subtitle(std::string_view id) const {
  for (const SubtitleTrack& t : subtitles) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

std::vector<AudioTrack> Manifest::Group(std::string_view group) const {
  std::vector<AudioTrack> out;
  for (const AudioTrack& t : audio) {
    if (t.group == group) out.push_back(t);
  }
  return out;
}

// Naming a base quality keeps its codec twins too, while naming a twin keeps that twin alone:
// "720p" also matches "720p-hevc", but not the other way round. No match gives nullopt.
std::optional<Manifest> Manifest::Only(std::string_view quality) const {
  std::vector<hls::Variant> kept;
  for (const hls::Variant& v : variants) {
    if (v.id == quality || QualityID(v.id) == quality) kept.push_back(v);
  }
  if (kept.empty()) return std::nullopt;
  return Keep(*this, std::move(kept));
}

// Reduces a mixed manifest to its HDR variants plus the smallest SDR one, by height and then by
// bandwidth. A manifest that is wholly SDR, or empty, is returned unchanged.
Manifest Manifest::OneRange() const {
  const hls::Variant* chosen = nullptr;
  for (const hls::Variant& v : variants) {
    if (v.video_range != "SDR") continue;
    if (chosen == nullptr || v.height < chosen->height ||
        (v.height == chosen->height && v.bandwidth < chosen->bandwidth)) {
      chosen = &v;
    }
  }
  bool all_sdr = std::all_of(variants.begin(), variants.end(),
                             [](const hls::Variant& v) { return v.video_range == "SDR"; });
  if (all_sdr) return *this;
  std::vector<hls::Variant> kept;
  for (const hls::Variant& v : variants) {
    // Matching by id rather than by address keeps SDR variants that share the chosen one's id.
    if (v.video_range != "SDR" || (chosen != nullptr && v.id == chosen->id)) kept.push_back(v);
  }
  return Keep(*this, std::move(kept));
}

}  // namespace kavrin::hls
