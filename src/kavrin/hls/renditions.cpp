/*
 * Decides how each audio stream is delivered, builds the audio and subtitle track lists, and adds
 * variants that play with other audio groups. AudioEncode picks copy or encode, and MakeTrack
 * derives codec string and bandwidth from that choice. The With... functions take a manifest by
 * value, append a group of tracks, and then append twins of existing variants that name it. The
 * group has to be in the list first, because a twin's bandwidth and codecs are read from it.
 */
#include "kavrin/hls/renditions.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "kavrin/media/codecs.h"
#include "kavrin/media/labels.h"
#include "kavrin/media/language.h"
#include "kavrin/media/reasons.h"
#include "kavrin/media/text.h"

namespace kavrin::hls {
namespace {

bool CopyableAudio(std::string_view codec) { return media::AudioPassthrough(codec); }

// A stream without an entry gets an empty label, so callers need no separate case.
media::AudioLabel LabelOf(const LabelMap& labels, int index) {
  auto it = labels.find(index);
  if (it == labels.end()) return media::AudioLabel{};
  return it->second;
}

// A language in the label takes precedence over the one stored in the stream.
std::string TrackLanguage(const media::Stream& s, const media::AudioLabel& label) {
  if (!label.Language.empty()) return media::LanguageTag(label.Language);
  return media::LanguageTag(s.Language);
}

media::Reason AudioReason(std::string_view codec, const media::Stream& s) {
  media::Reason r = media::AudioTranscodeReason(s);
  r.To = media::EncodeLabel("audio", codec, false);
  return r;
}

// Becomes the end of a track ID, for example "copy" or "aac-192". Plan compares those IDs to tell
// whether two groups are the same, so codec and rate must stay in it.
std::string EncodeSuffix(const Encode& e) {
  if (e.Copy) return "copy";
  return fmt::format("{}-{}", e.Codec, e.BitrateKbps);
}

// Every n-th repeat of a name (n >= 2) gets " n"; names are counted as they were before renaming.
template <typename T>
void Disambiguate(std::vector<T>& items) {
  std::map<std::string, int> seen;
  for (T& item : items) {
    int n = ++seen[item.Name];
    if (n >= 2) item.Name = fmt::format("{} {}", item.Name, n);
  }
}

// Leaves exactly one default in a list that is not empty: the first stream flagged as default, or
// the first track if none is flagged. Both vectors must run in parallel.
void MarkDefault(std::vector<AudioTrack>& tracks, const std::vector<bool>& stream_default) {
  bool any = false;
  for (size_t i = 0; i < tracks.size(); ++i) {
    tracks[i].Default = stream_default[i] && !any;
    any = any || tracks[i].Default;
  }
  if (!any && !tracks.empty()) tracks[0].Default = true;
}

// Default is not set here, since it depends on the whole list; MarkDefault does that afterwards.
// The encode is moved in last because channels, codecs and bandwidth are read from it before.
AudioTrack MakeTrack(const media::Stream& s, const media::AudioLabel& label, Encode e,
                     std::string id, std::string_view group) {
  AudioTrack t;
  t.ID = std::move(id);
  t.Group = std::string(group);
  t.Name = media::AudioName(s, label);
  t.Language = TrackLanguage(s, label);
  t.Purpose = label.Purpose;
  t.Original = label.Original;
  t.Channels = e.Channels;
  t.StreamIndex = s.Index;
  t.Codecs = AudioCodecs(e, s);
  t.Bandwidth = AudioKbps(e, s) * 1000;
  t.Encode = std::move(e);
  return t;
}

// Builds one track per stream that is AAC-style "mp4a" audio or is encoded to it. Three or more
// channels are mixed down to 2, mono stays 1, and an unknown count of 0 becomes 1.
std::vector<AudioTrack> CompatTracks(const std::vector<media::Stream>& streams,
                                     const LabelMap& labels, const AudioBitrates& rates) {
  std::vector<AudioTrack> out;
  std::vector<bool> defaults;
  for (const media::Stream& s : streams) {
    Encode e;
    e.Codec = "aac";
    e.Channels = s.Channels >= 3 ? 2 : std::max(s.Channels, 1);
    e.BitrateKbps = rates.Stereo;
    e.Reason = AudioReason("aac", s);
    // A stream that is already "mp4a" and can pass through is copied with its own channel count,
    // so the encode prepared above is thrown away whole, including its reason.
    if (media::AudioCodecString(s).starts_with("mp4a.") && CopyableAudio(s.Codec)) {
      e = Encode{};
      e.Copy = true;
      e.Codec = s.Codec;
      e.Channels = s.Channels;
    }
    media::AudioLabel label = LabelOf(labels, s.Index);
    std::string id = fmt::format("a{}-compat-{}", s.Index, EncodeSuffix(e));
    // Saved now because e is moved into the track below, while the name suffix is still to be
    // decided.
    bool copy = e.Copy;
    media::Stream target;
    target.Codec = e.Codec;
    target.Channels = static_cast<int>(e.Channels);
    AudioTrack t = MakeTrack(s, label, std::move(e), std::move(id), kGroupCompat);
    if (!copy) t.Name += " \u2192 " + media::AudioFormat(target);
    out.push_back(std::move(t));
    defaults.push_back(s.Default);
  }
  MarkDefault(out, defaults);
  Disambiguate(out);
  return out;
}

// The twin of v that plays with another group: same video, bandwidth moved by the difference of
// the two groups' largest audio rates.
Variant AudioTwin(const Variant& v, std::string_view group, const std::vector<AudioTrack>& audio,
                  const media::Stream& video) {
  // The twin keeps the ID of its base. Moving 8640000 from a 640 kbps group to a 192 kbps one
  // gives (8640 + 192 - 640) * 1000 = 8192000. The difference is used because a copied original's
  // bandwidth comes from the file, not from a video rate.
  Variant twin = v;
  twin.AudioGroup = std::string(group);
  twin.Bandwidth =
      (v.Bandwidth / 1000 + MaxAudioKbps(audio, group) - MaxAudioKbps(audio, v.AudioGroup)) * 1000;
  twin.Codecs = VariantCodecs(twin, audio, video);
  return twin;
}

// Matches the stream's own Index, which is not its position in the list.
const media::Stream* AudioStream(const media::Info& info, int64_t index) {
  for (const media::Stream& s : info.Streams) {
    if (s.Kind == "audio" && s.Index == index) return &s;
  }
  return nullptr;
}

// The full renditions copied into another group, changed where `change` says so; the group and
// the twin of the first "original" are added when something changed and "original" plays the
// full group.
template <typename Change>
Manifest WithFullTwin(Manifest m, const media::Info& info, const media::Stream& video,
                      std::string_view group, Change change) {
  std::vector<AudioTrack> copies;
  bool changed = false;
  for (const AudioTrack& t : m.Audio) {
    if (t.Group != kGroupFull) continue;
    AudioTrack c = t;
    c.Group = std::string(group);
    if (const media::Stream* s = AudioStream(info, t.StreamIndex); s != nullptr) {
      // change stands on the left so that it runs for each track; the other order would stop
      // calling it after the first success. Tracks it leaves alone still go into the new group,
      // which thus offers the same choice of tracks as the full one.
      changed = change(c, *s) || changed;
    }
    copies.push_back(std::move(c));
  }
  if (!changed) return m;
  auto original = std::find_if(m.Variants.begin(), m.Variants.end(),
                               [](const Variant& v) { return v.ID == "original"; });
  if (original == m.Variants.end() || original->AudioGroup != kGroupFull) return m;
  // Copied out because the push below may reallocate the vector and invalidate the iterator. The
  // tracks are added before AudioTwin, which reads them.
  Variant base = *original;
  m.Audio.insert(m.Audio.end(), copies.begin(), copies.end());
  m.Variants.push_back(AudioTwin(base, group, m.Audio, video));
  return m;
}

}  // namespace

// Copies a stream that can pass through, except that the lite group does not copy lossless audio.
// Otherwise up to 2 channels become AAC and more become E-AC-3, or AAC if the options say so, with
// at most 6 channels: an 8-channel source gives 6.
Encode AudioEncode(bool lite, const AudioBitrates& rates, const media::Stream& s) {
  Encode e;
  if (CopyableAudio(s.Codec) && !(lite && media::AudioLossless(s))) {
    e.Copy = true;
    e.Codec = s.Codec;
    e.Channels = s.Channels;
    return e;
  }
  media::Reason r = media::AudioTranscodeReason(s);
  // Such a stream could have been copied, so the reason is the lower rate and not the codec.
  if (lite && CopyableAudio(s.Codec)) r.Code = "lower_quality";
  if (s.Channels <= 2) {
    e.Codec = "aac";
    e.Channels = std::max(s.Channels, 1);
    e.BitrateKbps = lite ? rates.StereoLite : rates.Stereo;
  } else {
    e.Codec = rates.SurroundCodec == "aac" ? "aac" : "eac3";
    e.Channels = std::min(s.Channels, 6);
    e.BitrateKbps = lite ? rates.SurroundLite : rates.Surround;
  }
  r.To = media::EncodeLabel("audio", e.Codec, false);
  e.Reason = std::move(r);
  return e;
}

// FLAC is tested first because its encodes carry no bit rate; 6 channels are estimated at 5400
// kbps. A copy uses the stream's known rate, and failing that 640 for lossy audio or 900 per
// channel for lossless.
int64_t AudioKbps(const Encode& e, const media::Stream& s) {
  if (e.Codec == "flac") return std::max<int64_t>(e.Channels, 1) * 900;
  if (!e.Copy) return e.BitrateKbps;
  if (s.BitRate > 0) return s.BitRate / 1000;
  if (!media::AudioLossless(s)) return 640;
  return std::max(s.Channels, 1) * 900;
}

std::string AudioCodecs(const Encode& e, const media::Stream& s) {
  if (e.Copy) return media::AudioCodecString(s);
  if (e.Codec == "eac3") return "ec-3";
  if (e.Codec == "flac") return "fLaC";
  // The remaining encodes are AAC, and this is the string for AAC-LC.
  return "mp4a.40.2";
}

// Returns 0 for a group without tracks, so a variant without audio is counted as video alone.
int64_t MaxAudioKbps(const std::vector<AudioTrack>& audio, std::string_view group) {
  int64_t best = 0;
  for (const AudioTrack& t : audio) {
    if (t.Group == group) best = std::max(best, t.Bandwidth / 1000);
  }
  return best;
}

// Lists the video string first and then each distinct audio string of the group in track order.
// Tracks of "ec-3", "mp4a.40.2" and "ec-3" after "avc1.640028" give "avc1.640028,ec-3,mp4a.40.2".
// The views point into the arguments, which outlive the join.
std::string JoinCodecs(std::string_view video_codecs, const std::vector<AudioTrack>& audio,
                       std::string_view group) {
  std::vector<std::string_view> parts;
  auto add = [&parts](std::string_view c) {
    if (c.empty() || std::find(parts.begin(), parts.end(), c) != parts.end()) return;
    parts.push_back(c);
  };
  add(video_codecs);
  for (const AudioTrack& t : audio) {
    if (t.Group == group) add(t.Codecs);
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
    // Built in a statement of its own because it reads e, which the next line moves away.
    std::string id = fmt::format("a{}-{}", s.Index, EncodeSuffix(e));
    out.push_back(MakeTrack(s, LabelOf(labels, s.Index), std::move(e), std::move(id), group));
    defaults.push_back(s.Default);
  }
  MarkDefault(out, defaults);
  Disambiguate(out);
  return out;
}

Manifest WithCompatAudio(Manifest m, const media::Info& info, const media::Stream& video,
                         const Options& opts) {
  // The group is worth adding only if some track is not "mp4a"; a manifest without audio is
  // returned unchanged too.
  auto not_mp4a = [](const AudioTrack& t) { return !t.Codecs.starts_with("mp4a."); };
  if (std::none_of(m.Audio.begin(), m.Audio.end(), not_mp4a)) return m;
  std::vector<AudioTrack> compat =
      CompatTracks(info.AudioStreams(), info.AudioLabels(), opts.Audio);
  if (compat.empty()) return m;
  std::vector<AudioTrack> before = m.Audio;
  m.Audio.insert(m.Audio.end(), compat.begin(), compat.end());
  size_t n = m.Variants.size();
  for (size_t i = 0; i < n; ++i) {
    // This reference is used only before the push, which may reallocate the variants. The count n
    // keeps the new twins from being visited.
    const std::string& group = m.Variants[i].AudioGroup;
    bool needs = std::any_of(before.begin(), before.end(),
                             [&](const AudioTrack& t) { return t.Group == group && not_mp4a(t); });
    if (!needs) continue;
    Variant twin = AudioTwin(m.Variants[i], kGroupCompat, m.Audio, video);
    m.Variants.push_back(std::move(twin));
  }
  return m;
}

// Re-encodes TrueHD, MLP, DTS and PCM streams to FLAC for an extra twin of the original. Other
// tracks return false and go into the group as they are.
Manifest WithLosslessAudio(Manifest m, const media::Info& info, const media::Stream& video) {
  return WithFullTwin(std::move(m), info, video, kGroupLossless,
                      [](AudioTrack& c, const media::Stream& s) {
                        const std::string& codec = s.Codec;
                        if (codec != "truehd" && codec != "mlp" && codec != "dts" &&
                            codec != "pcm" && !codec.starts_with("pcm_")) {
                          return false;
                        }
                        Encode e;
                        e.Codec = "flac";
                        // FLAC carries at most 8 channels, and an unknown count of 0 becomes 1.
                        e.Channels = std::clamp(s.Channels, 1, 8);
                        media::Reason r = media::AudioTranscodeReason(s);
                        r.Code = "lossless";
                        r.From = media::AudioCodecLabel(s);
                        r.To = media::EncodeLabel("audio", "flac", false);
                        e.Reason = std::move(r);
                        c.ID = fmt::format("a{}-lossless", s.Index);
                        c.Channels = e.Channels;
                        c.Codecs = "fLaC";
                        // Uses the same 900 kbps per channel as AudioKbps does for FLAC, so 6
                        // channels give 5400000; the two must stay in step.
                        c.Bandwidth = e.Channels * 900 * 1000;
                        c.Encode = std::move(e);
                        return true;
                      });
}

Manifest WithCopiedAudio(Manifest m, const media::Info& info, const media::Stream& video) {
  return WithFullTwin(std::move(m), info, video, kGroupCopy,
                      [](AudioTrack& c, const media::Stream& s) {
                        // Only Opus that the full group encodes is of interest. If it is copied
                        // there already, a second group would add nothing.
                        if (c.Encode.Copy || s.Codec != "opus") return false;
                        Encode e;
                        e.Copy = true;
                        e.Codec = s.Codec;
                        e.Channels = s.Channels;
                        c.ID = fmt::format("a{}-copy", s.Index);
                        c.Channels = s.Channels;
                        c.Codecs = media::AudioCodecString(s);
                        c.Bandwidth = AudioKbps(e, s) * 1000;
                        c.Encode = std::move(e);
                        return true;
                      });
}

std::vector<SubtitleTrack> SubtitleTracks(const std::vector<media::Stream>& streams) {
  std::vector<SubtitleTrack> out;
  // Runs parallel to out, so it is filled only for streams that were kept; a stream that is
  // neither text nor image has no entry in either.
  std::vector<bool> picture;
  for (const media::Stream& s : streams) {
    bool text = media::TextSubtitle(s.Codec);
    bool image = media::ImageSubtitle(s.Codec);
    if (!text && !image) continue;
    SubtitleTrack t;
    t.ID = fmt::format("s{}", s.Index);
    t.Name = SubtitleName(s);
    t.Language = media::LanguageTag(s.Language);
    t.Forced = s.Forced;
    t.SDH = s.SDH;
    t.StreamIndex = s.Index;
    t.Codec = s.Codec;
    out.push_back(std::move(t));
    picture.push_back(!text);
  }
  // A picture track that shares its name with a text track is marked, so "English" twice becomes
  // "English" and "English (OCR)". This must come before Disambiguate, which would otherwise
  // number the second one.
  std::set<std::string> text_names;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!picture[i]) text_names.insert(out[i].Name);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (picture[i] && text_names.contains(out[i].Name)) out[i].Name += " (OCR)";
  }
  Disambiguate(out);
  return out;
}

// Joins language and title, but uses the title alone if it already contains the language, ignoring
// case. Flags are added only where the name lacks them: English, "Commentary" and SDH give
// "English · Commentary (SDH)".
std::string SubtitleName(const media::Stream& s) {
  std::string language = media::LanguageName(s.Language);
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
  if (s.Forced && !media::Contains(media::ToLowerASCII(name), "forced")) flags.push_back("Forced");
  if (s.SDH && !media::Contains(media::ToUpperASCII(name), "SDH")) flags.push_back("SDH");
  if (flags.empty()) return name;
  return fmt::format("{} ({})", name, fmt::join(flags, ", "));
}

// Accepts only the exact form "a3-spatial" and returns 3. Empty digits, trailing characters,
// overflow and negative numbers fail the parse checks.
std::optional<int64_t> ParseSpatialID(std::string_view id) {
  std::string_view rest = id;
  if (rest.starts_with('a')) rest.remove_prefix(1);
  constexpr std::string_view kSuffix = "-spatial";
  if (!rest.ends_with(kSuffix)) return std::nullopt;
  rest.remove_suffix(kSuffix.size());
  int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc{} || end != rest.data() + rest.size() || n < 0) return std::nullopt;
  // Formatting the number again and comparing rejects other spellings of it, such as "a03-spatial"
  // or "3-spatial" without the leading letter.
  if (fmt::format("a{}-spatial", n) != id) return std::nullopt;
  return n;
}

}  // namespace kavrin::hls
