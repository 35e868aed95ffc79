/*
 * Builds playlist texts by appending tags to one string, and reads segment indexes back out of
 * names. MediaPlaylist gets its durations from SegmentDuration, while MasterPlaylist first settles
 * the audio defaults and then writes audio renditions, subtitle renditions and variants in that
 * order. URIs come from callbacks supplied by the caller, so query strings can be added without
 * changes here. SegmentName and ParseSegmentName must agree on the "seg" prefix and ".m4s" suffix.
 * No state is kept between calls.
 */
#include "kavrin/data/hls/playlist.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

#include "kavrin/data/hls/timing.h"

namespace kavrin::hls {
namespace {

constexpr std::string_view kDescribesVideo = "public.accessibility.describes-video";
// Two characteristics in one value: the comma separates them inside the quoted attribute.
constexpr std::string_view kTranscribesDialog =
    "public.accessibility.transcribes-spoken-dialog,"
    "public.accessibility.describes-music-and-sound";

const char* YesNo(bool b) { return b ? "YES" : "NO"; }

// Appends Quote(s) without a temporary.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    if (c == '"') continue;
    // One blank per character, so "\r\n" becomes two blanks. A raw line break would end the tag in
    // the middle, since playlists are read line by line.
    out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  }
  out.push_back('"');
}

// Which audio tracks are DEFAULT=YES.
std::vector<bool> AudioDefaults(const std::vector<AudioTrack>& audio, std::string_view audio_id) {
  std::vector<bool> out(audio.size());
  const AudioTrack* chosen = nullptr;
  if (!audio_id.empty()) {
    auto it = std::find_if(audio.begin(), audio.end(),
                           [&](const AudioTrack& a) { return a.id == audio_id; });
    // An unknown id or a nameless track leaves chosen null, so the tracks' own flags decide.
    // Matching on an empty name would mark every nameless track as default.
    if (it != audio.end() && !it->name.empty()) chosen = &*it;
  }
  for (size_t i = 0; i < audio.size(); ++i) {
    // Matching by name rather than id carries the choice across groups: choosing "a1-lite" named
    // "English" also marks "a1" named "English" in another group. A chosen name overrides
    // is_default completely.
    out[i] = chosen != nullptr ? audio[i].name == chosen->name : audio[i].is_default;
  }
  return out;
}

}  // namespace

std::string SegmentName(int64_t i) { return fmt::format("seg{}.m4s", i); }

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string MediaPlaylist(const std::vector<double>& boundaries, std::string_view init_uri,
                          const SegmentURI& segment_uri, double duration_s) {
  // Computed before any text is written, because the target duration in the header needs the
  // longest segment.
  std::vector<double> durations(boundaries.size());
  double longest = 0;
  for (size_t i = 0; i < boundaries.size(); ++i) {
    durations[i] = SegmentDuration(boundaries, i, duration_s);
    longest = std::max(longest, durations[i]);
  }
  std::string out;
  out.reserve(256 + init_uri.size() + boundaries.size() * 40);
  // The iterator refers to the string itself, not to a position in it, so format_to and direct
  // appends can be mixed and stay in order.
  auto it = std::back_inserter(out);
  fmt::format_to(it,
                 "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
                 "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"{}\"\n",
                 static_cast<int64_t>(std::ceil(longest)), init_uri);
  for (size_t i = 0; i < boundaries.size(); ++i) {
    fmt::format_to(it, "#EXTINF:{:.3f},\n{}\n", durations[i], segment_uri(static_cast<int64_t>(i)));
  }
  out += "#EXT-X-ENDLIST\n";
  return out;
}

std::string MasterPlaylist(const std::vector<Variant>& variants,
                           const std::vector<AudioTrack>& audio,
                           const std::vector<SubtitleTrack>& subtitles, std::string_view audio_id,
                           std::string_view subtitle_id, const PlaylistURI& uri) {
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  auto it = std::back_inserter(out);

  // Indexed in parallel with audio, so the loop below must keep the same order.
  std::vector<bool> defaults = AudioDefaults(audio, audio_id);
  for (size_t i = 0; i < audio.size(); ++i) {
    const AudioTrack& a = audio[i];
    out += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=";
    AppendQuoted(out, a.group);
    out += ",NAME=";
    AppendQuoted(out, a.name);
    if (!a.language.empty()) {
      out += ",LANGUAGE=";
      AppendQuoted(out, a.language);
    }
    fmt::format_to(it, ",DEFAULT={},AUTOSELECT=YES", YesNo(defaults[i]));
    if (a.purpose == media::kPurposeDescription) {
      fmt::format_to(it, ",CHARACTERISTICS=\"{}\"", kDescribesVideo);
    }
    // A count of zero means no CHANNELS attribute is written.
    if (a.channels > 0) fmt::format_to(it, ",CHANNELS=\"{}\"", a.channels);
    out += ",URI=";
    AppendQuoted(out, uri(a.id));
    out += '\n';
  }

  // Subtitle renditions share the single group kGroupSubs, which the variants below refer to.
  for (const SubtitleTrack& s : subtitles) {
    out += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=";
    AppendQuoted(out, kGroupSubs);
    out += ",NAME=";
    AppendQuoted(out, s.name);
    if (!s.language.empty()) {
      out += ",LANGUAGE=";
      AppendQuoted(out, s.language);
    }
    // The default follows the chosen id alone; unlike audio, there is no fallback to a flag of the
    // track.
    fmt::format_to(it, ",DEFAULT={},AUTOSELECT=YES,FORCED={}", YesNo(s.id == subtitle_id),
                   YesNo(s.forced));
    if (s.sdh) fmt::format_to(it, ",CHARACTERISTICS=\"{}\"", kTranscribesDialog);
    out += ",URI=";
    AppendQuoted(out, uri(s.id));
    out += '\n';
  }

  for (const Variant& v : variants) {
    fmt::format_to(it, "#EXT-X-STREAM-INF:BANDWIDTH={},AVERAGE-BANDWIDTH={}", v.bandwidth,
                   v.bandwidth);
    if (v.width > 0 && v.height > 0) fmt::format_to(it, ",RESOLUTION={}x{}", v.width, v.height);
    if (v.frame_rate > 0) fmt::format_to(it, ",FRAME-RATE={:.3f}", v.frame_rate);
    if (!v.codecs.empty()) {
      out += ",CODECS=";
      AppendQuoted(out, v.codecs);
    }
    if (!v.supplemental_codecs.empty()) {
      out += ",SUPPLEMENTAL-CODECS=";
      AppendQuoted(out, v.supplemental_codecs);
    }
    // Written without quotes, as HLS defines this value as an enumerated string.
    if (!v.video_range.empty()) fmt::format_to(it, ",VIDEO-RANGE={}", v.video_range);
    if (!v.audio_group.empty()) {
      out += ",AUDIO=";
      AppendQuoted(out, v.audio_group);
    }
    // The group is named only if a rendition above declared it; otherwise the variant would point
    // to a group that does not exist.
    if (!subtitles.empty()) {
      out += ",SUBTITLES=";
      AppendQuoted(out, kGroupSubs);
    }
    // The URI has to be the line right after its EXT-X-STREAM-INF tag, so attributes must be added
    // before this point.
    fmt::format_to(it, "\n{}\n", uri(v.id));
  }
  return out;
}

std::string SubtitlePlaylist(std::string_view uri, double duration_s) {
  // The lower bound keeps both the target duration and EXTINF at 1 or more for a zero or negative
  // duration.
  double length = std::max(duration_s, 1.0);
  return fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:{:.3f},\n{}\n#EXT-X-ENDLIST\n",
      static_cast<int64_t>(std::ceil(length)), length, uri);
}

std::optional<int64_t> ParseSegmentName(std::string_view name) {
  constexpr std::string_view kPrefix = "seg";
  constexpr std::string_view kSuffix = ".m4s";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  bool negative = false;
  if (!name.empty() && (name.front() == '+' || name.front() == '-')) {
    negative = name.front() == '-';
    name.remove_prefix(1);
  }
  // The digits alone, so that a second sign is refused.
  if (name.empty() || name.front() < '0' || name.front() > '9') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), n);
  // Digits too large for int64_t end here, such as 9223372036854775808.
  if (ec != std::errc{}) return std::nullopt;
  name.remove_prefix(static_cast<size_t>(end - name.data()));
  if (!name.starts_with(kSuffix)) return std::nullopt;
  // Checked after parsing so that "-0" is still accepted as 0 while "-1" is refused.
  if (negative && n != 0) return std::nullopt;
  return n;
}

}  // namespace kavrin::hls
