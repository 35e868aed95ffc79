/*
 * Turns a file's audio and subtitle streams into HLS renditions and adds further audio groups to a
 * finished manifest. AudioTracks picks an Encode for each stream, builds a track from it, and then
 * settles default flags and repeated names over the whole group. The functions that extend a
 * Manifest append the group's tracks before the variants that play it, because a variant's
 * bandwidth and codecs are worked out from the tracks already present. Subtitle tracks are built
 * apart from this, and ParseSpatialID reads a stream index back out of a rendition id.
 */
#include "kavrin/data/hls/renditions.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "kavrin/data/media/codecs.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/data/media/language.h"
#include "kavrin/data/media/reasons.h"
#include "kavrin/data/media/text.h"

namespace kavrin::hls {
namespace {

bool CopyableAudio(std::string_view codec) { return media::AudioPassthrough(codec); }

media::AudioLabel LabelOf(const LabelMap& labels, int index) {
  auto it = labels.find(index);
  if (it == labels.end()) return media::AudioLabel{};
  return it->second;
}

// The label's language wins over the stream's own tag; either one goes through LanguageTag, which
// turns "eng" into "en".
std::string TrackLanguage(const media::Stream& s, const media::AudioLabel& label) {
  if (!label.language.empty()) return media::LanguageTag(label.language);
  return media::LanguageTag(s.language);
}

media::Reason AudioReason(std::string_view codec, const media::Stream& s) {
  media::Reason r = media::AudioTranscodeReason(s);
  r.to = media::EncodeLabel("audio", codec, false);
  return r;
}

// The tail of a rendition id. The rate is part of it, so one stream encoded as eac3-640 and
// eac3-448 gets two ids, while its copies in two groups share one.
std::string EncodeSuffix(const Encode& e) {
  if (e.copy) return "copy";
  return fmt::format("{}-{}", e.codec, e.bitrate_kbps);
}

// Every n-th repeat of a name (n >= 2) gets " n"; names are counted as they were before renaming.
template <typename T>
void Disambiguate(std::vector<T>& items) {
  std::map<std::string, int> seen;
  for (T& item : items) {
    int n = ++seen[item.name];
    if (n >= 2) item.name = fmt::format("{} {}", item.name, n);
  }
}

// stream_default must hold one entry per track, in the same order. The first flagged track wins:
// {false, true, true} marks track 1 alone. If none is flagged the first track is marked, so a
// group that isn't empty ends with exactly one default.
void MarkDefault(std::vector<AudioTrack>& tracks, const std::vector<bool>& stream_default) {
  bool any = false;
  for (size_t i = 0; i < tracks.size(); ++i) {
    tracks[i].is_default = stream_default[i] && !any;
    any = any || tracks[i].is_default;
  }
  if (!any && !tracks.empty()) tracks[0].is_default = true;
}

AudioTrack MakeTrack(const media::Stream& s, const media::AudioLabel& label, Encode e,
                     std::string id, std::string_view group) {
  AudioTrack t;
  t.id = std::move(id);
  t.group = std::string(group);
  t.name = media::AudioName(s, label);
  t.language = TrackLanguage(s, label);
  t.purpose = label.purpose;
  t.original = label.original;
  t.channels = e.channels;
  t.stream_index = s.index;
  t.codecs = AudioCodecs(e, s);
  t.bandwidth = AudioKbps(e, s) * 1000;
  t.encode = std::move(e);
  return t;
}

std::vector<AudioTrack> CompatTracks(const std::vector<media::Stream>& streams,
                                     const LabelMap& labels, const AudioBitrates& rates) {
  std::vector<AudioTrack> out;
  std::vector<bool> defaults;
  for (const media::Stream& s : streams) {
    Encode e;
    e.codec = "aac";
    // Three or more channels are mixed down to stereo; a count of 0 becomes mono.
    e.channels = s.channels >= 3 ? 2 : std::max(s.channels, 1);
    e.bitrate_kbps = rates.stereo;
    e.reason = AudioReason("aac", s);
    if (media::AudioCodecString(s).starts_with("mp4a.") && CopyableAudio(s.codec)) {
      // Start over from an empty Encode, so that the AAC bitrate and the reason set above don't
      // stay on a copy. The copy keeps the source's channel count, even above 2.
      e = Encode{};
      e.copy = true;
      e.codec = s.codec;
      e.channels = s.channels;
    }
    media::AudioLabel label = LabelOf(labels, s.index);
    // The word compat keeps this id apart from the same stream's id elsewhere: a stereo encode is
    // a1-aac-192 in the full group and a1-compat-aac-192 here.
    std::string id = fmt::format("a{}-compat-{}", s.index, EncodeSuffix(e));
    bool copy = e.copy;
    media::Stream target;
    target.codec = e.codec;
    target.channels = static_cast<int>(e.channels);
    AudioTrack t = MakeTrack(s, label, std::move(e), std::move(id), kGroupCompat);
    if (!copy) t.name += " \u2192 " + media::AudioFormat(target);
    out.push_back(std::move(t));
    defaults.push_back(s.is_default);
  }
  MarkDefault(out, defaults);
  Disambiguate(out);
  return out;
}

// The twin of v that plays with another group: same video, bandwidth moved by the difference of
// the two groups' largest audio rates.
Variant AudioTwin(const Variant& v, std::string_view group, const std::vector<AudioTrack>& audio,
                  const media::Stream& video) {
  Variant twin = v;
  twin.audio_group = std::string(group);
  // Worked out in whole kbit/s. If the old group peaks at 640 and the new one at 192, the twin
  // gets 448 kbit/s less; with a new peak of 7200 it gets 6560 more.
  twin.bandwidth =
      (v.bandwidth / 1000 + MaxAudioKbps(audio, group) - MaxAudioKbps(audio, v.audio_group)) * 1000;
  twin.codecs = VariantCodecs(twin, audio, video);
  return twin;
}

const media::Stream* AudioStream(const media::Info& info, int64_t index) {
  for (const media::Stream& s : info.streams) {
    if (s.kind == "audio" && s.index == index) return &s;
  }
  return nullptr;
}

// The full renditions copied into another group, changed where `change` says so; the group and
// the twin of the first "original" are added when something changed and "original" plays the
// full group.
template <typename Change>
Manifest WithFullTwin(Manifest m, const media::Info& info, const media::Stream& video,
                      std::string_view group, Change change) {
  // The copies keep the default flags and the numbered names that the full group already has, so
  // neither is worked out again.
  std::vector<AudioTrack> copies;
  bool changed = false;
  for (const AudioTrack& t : m.audio) {
    if (t.group != kGroupFull) continue;
    AudioTrack c = t;
    c.group = std::string(group);
    if (const media::Stream* s = AudioStream(info, t.stream_index); s != nullptr) {
      // The call stands on the left of || so that it runs for each track; the other way round, the
      // first change would end the calls.
      changed = change(c, *s) || changed;
    }
    copies.push_back(std::move(c));
  }
  if (!changed) return m;
  auto original = std::find_if(m.variants.begin(), m.variants.end(),
                               [](const Variant& v) { return v.id == "original"; });
  if (original == m.variants.end() || original->audio_group != kGroupFull) return m;
  Variant base = *original;
  m.audio.insert(m.audio.end(), copies.begin(), copies.end());
  m.variants.push_back(AudioTwin(base, group, m.audio, video));
  return m;
}

}  // namespace

// Copies the stream when its codec can be passed through, except that lite re-encodes a lossless
// one. What isn't copied becomes AAC up to two channels, and above that the configured surround
// codec with at most 6 channels.
Encode AudioEncode(bool lite, const AudioBitrates& rates, const media::Stream& s) {
  Encode e;
  if (CopyableAudio(s.codec) && !(lite && media::AudioLossless(s))) {
    e.copy = true;
    e.codec = s.codec;
    e.channels = s.channels;
    return e;
  }
  media::Reason r = media::AudioTranscodeReason(s);
  // The codec could have been copied and lite alone led to the encode, so the reason names the
  // quality and not the codec.
  if (lite && CopyableAudio(s.codec)) r.code = "lower_quality";
  if (s.channels <= 2) {
    e.codec = "aac";
    e.channels = std::max(s.channels, 1);
    e.bitrate_kbps = lite ? rates.stereo_lite : rates.stereo;
  } else {
    // An exact match: "aac" selects AAC and any other value, "AAC" included, selects eac3.
    e.codec = rates.surround_codec == "aac" ? "aac" : "eac3";
    e.channels = std::min(s.channels, 6);
    e.bitrate_kbps = lite ? rates.surround_lite : rates.surround;
  }
  r.to = media::EncodeLabel("audio", e.codec, false);
  e.reason = std::move(r);
  return e;
}

// FLAC counts as 900 kbit/s a channel whether copied or encoded, ahead of the stream's own rate,
// so stereo gives 1800. Other encodes report their target rate. Other copies use the source's
// rate, and without one fall back to 640 if lossy or 900 a channel if lossless.
int64_t AudioKbps(const Encode& e, const media::Stream& s) {
  if (e.codec == "flac") return std::max<int64_t>(e.channels, 1) * 900;
  if (!e.copy) return e.bitrate_kbps;
  if (s.bit_rate > 0) return s.bit_rate / 1000;
  if (!media::AudioLossless(s)) return 640;
  return std::max(s.channels, 1) * 900;
}

std::string AudioCodecs(const Encode& e, const media::Stream& s) {
  if (e.copy) return media::AudioCodecString(s);
  if (e.codec == "eac3") return "ec-3";
  if (e.codec == "flac") return "fLaC";
  return "mp4a.40.2";
}

int64_t MaxAudioKbps(const std::vector<AudioTrack>& audio, std::string_view group) {
  int64_t best = 0;
  for (const AudioTrack& t : audio) {
    if (t.group == group) best = std::max(best, t.bandwidth / 1000);
  }
  return best;
}

std::string JoinCodecs(std::string_view video_codecs, const std::vector<AudioTrack>& audio,
                       std::string_view group) {
  std::vector<std::string_view> parts;
  auto add = [&parts](std::string_view c) {
    // First-seen order is kept, so ec-3, ac-3 and ac-3 after avc1.640028 give
    // "avc1.640028,ec-3,ac-3". Skipping empty strings avoids stray commas.
    if (c.empty() || std::find(parts.begin(), parts.end(), c) != parts.end()) return;
    parts.push_back(c);
  };
  add(video_codecs);
  for (const AudioTrack& t : audio) {
    if (t.group == group) add(t.codecs);
  }
  return fmt::format("{}", fmt::join(parts, ","));
}

std::vector<AudioTrack> AudioTracks(const std::vector<media::Stream>& streams,
                                    const LabelMap& labels, std::string_view group, bool lite,
                                    const AudioBitrates& rates) {
  std::vector<AudioTrack> out;
  std::vector<bool> defaults;
  for (const media::Stream& s : streams) {
    Encode e = AudioEncode(lite, rates, s);
    std::string id = fmt::format("a{}-{}", s.index, EncodeSuffix(e));
    out.push_back(MakeTrack(s, LabelOf(labels, s.index), std::move(e), std::move(id), group));
    defaults.push_back(s.is_default);
  }
  MarkDefault(out, defaults);
  Disambiguate(out);
  return out;
}

Manifest WithCompatAudio(Manifest m, const media::Info& info, const media::Stream& video,
                         const Options& opts) {
  auto not_mp4a = [](const AudioTrack& t) { return !t.codecs.starts_with("mp4a."); };
  // True for an empty list too, so a manifest without audio comes back unchanged.
  if (std::none_of(m.audio.begin(), m.audio.end(), not_mp4a)) return m;
  std::vector<AudioTrack> compat =
      CompatTracks(info.AudioStreams(), info.AudioLabels(), opts.audio);
  if (compat.empty()) return m;
  std::vector<AudioTrack> before = m.audio;
  m.audio.insert(m.audio.end(), compat.begin(), compat.end());
  // Taken before the loop appends to the same vector, so the twins don't get twins themselves.
  size_t n = m.variants.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& group = m.variants[i].audio_group;
    bool needs = std::any_of(before.begin(), before.end(),
                             [&](const AudioTrack& t) { return t.group == group && not_mp4a(t); });
    if (!needs) continue;
    // Built before the push_back, which may move the variants and leave `group` dangling.
    Variant twin = AudioTwin(m.variants[i], kGroupCompat, m.audio, video);
    m.variants.push_back(std::move(twin));
  }
  return m;
}

Manifest WithLosslessAudio(Manifest m, const media::Info& info, const media::Stream& video) {
  return WithFullTwin(std::move(m), info, video, kGroupLossless,
                      [](AudioTrack& c, const media::Stream& s) {
                        const std::string& codec = s.codec;
                        // FLAC and ALAC are not listed: the full group already copies them without
                        // loss.
                        if (codec != "truehd" && codec != "mlp" && codec != "dts" &&
                            codec != "pcm" && !codec.starts_with("pcm_")) {
                          return false;
                        }
                        Encode e;
                        e.codec = "flac";
                        e.channels = std::clamp(s.channels, 1, 8);
                        media::Reason r = media::AudioTranscodeReason(s);
                        r.code = "lossless";
                        r.from = media::AudioCodecLabel(s);
                        r.to = media::EncodeLabel("audio", "flac", false);
                        e.reason = std::move(r);
                        c.id = fmt::format("a{}-lossless", s.index);
                        c.channels = e.channels;
                        c.codecs = "fLaC";
                        c.bandwidth = e.channels * 900 * 1000;
                        c.encode = std::move(e);
                        return true;
                      });
}

Manifest WithCopiedAudio(Manifest m, const media::Info& info, const media::Stream& video) {
  return WithFullTwin(std::move(m), info, video, kGroupCopy,
                      [](AudioTrack& c, const media::Stream& s) {
                        // An Opus stream already copied in the full group needs no second copy, so
                        // this group appears just when Opus had to be encoded there.
                        if (c.encode.copy || s.codec != "opus") return false;
                        Encode e;
                        e.copy = true;
                        e.codec = s.codec;
                        e.channels = s.channels;
                        c.id = fmt::format("a{}-copy", s.index);
                        c.channels = s.channels;
                        c.codecs = media::AudioCodecString(s);
                        c.bandwidth = AudioKbps(e, s) * 1000;
                        c.encode = std::move(e);
                        return true;
                      });
}

std::vector<SubtitleTrack> SubtitleTracks(const std::vector<media::Stream>& streams) {
  std::vector<SubtitleTrack> out;
  std::vector<bool> picture;
  for (const media::Stream& s : streams) {
    bool text = media::TextSubtitle(s.codec);
    bool image = media::ImageSubtitle(s.codec);
    if (!text && !image) continue;
    SubtitleTrack t;
    t.id = fmt::format("s{}", s.index);
    t.name = SubtitleName(s);
    t.language = media::LanguageTag(s.language);
    t.forced = s.forced;
    t.sdh = s.sdh;
    t.stream_index = s.index;
    t.codec = s.codec;
    out.push_back(std::move(t));
    picture.push_back(!text);
  }
  std::set<std::string> text_names;
  // All text names are gathered before a picture track is renamed, because a picture stream may
  // come ahead of the text stream it shares a name with.
  for (size_t i = 0; i < out.size(); ++i) {
    if (!picture[i]) text_names.insert(out[i].name);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (picture[i] && text_names.contains(out[i].name)) out[i].name += " (OCR)";
  }
  // Numbered after the suffix is added, so two picture tracks beside a text one become "English
  // (OCR)" and "English (OCR) 2".
  Disambiguate(out);
  return out;
}

// Joins language and title, but uses the title alone when it already contains the language, so
// "English SDH" isn't prefixed with "English".
std::string SubtitleName(const media::Stream& s) {
  std::string language = media::LanguageName(s.language);
  std::string title = media::StreamTitle(s);
  std::string name;
  if (language.empty()) {
    name = title;
  } else if (title.empty()) {
    name = language;
  } else if (media::Contains(media::ToLowerASCII(title), media::ToLowerASCII(language))) {
    name = title;
  } else {
    name = language + " \u00b7 " + title;
  }
  if (name.empty()) name = "Subtitles";
  std::vector<std::string_view> flags;
  if (s.forced && !media::Contains(media::ToLowerASCII(name), "forced")) flags.push_back("Forced");
  if (s.sdh && !media::Contains(media::ToUpperASCII(name), "SDH")) flags.push_back("SDH");
  if (flags.empty()) return name;
  return fmt::format("{} ({})", name, fmt::join(flags, ", "));
}

std::optional<int64_t> ParseSpatialID(std::string_view id) {
  std::string_view rest = id;
  if (rest.starts_with('a')) rest.remove_prefix(1);
  constexpr std::string_view kSuffix = "-spatial";
  if (!rest.ends_with(kSuffix)) return std::nullopt;
  rest.remove_suffix(kSuffix.size());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Stops an empty or overflowing number, trailing characters and a negative index.
  if (ec != std::errc{} || end != rest.data() + rest.size() || n < 0) return std::nullopt;
  // Writing the id again and comparing accepts one spelling per index: "a03-spatial" parses as 3
  // but would be written "a3-spatial". A missing 'a' is caught here as well.
  if (fmt::format("a{}-spatial", n) != id) return std::nullopt;
  return n;
}

}  // namespace kavrin::hls
