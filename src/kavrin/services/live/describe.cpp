/*
 * Puts playback into words and counts: what a session plays and why, which device plays it, and
 * how each library's plays were delivered. The Describe functions fill a session's view from its
 * probed file and manifest, passing each stream's source, target and reason through Decided. User
 * agents are matched against ordered tables, and SummarizeDeliveries uses the same matching for
 * rows that carry no device kind. The to_json overloads at the end write those summaries.
 */
#include "kavrin/services/live/describe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/text.h"
#include "kavrin/data/media/labels.h"
#include "kavrin/data/media/language.h"

namespace kavrin::live {

namespace {

// A case-sensitive piece of text to look for and the name it stands for. FirstMatch takes the
// first hit, so the order within each table matters.
struct Pattern {
  std::string_view pattern;
  std::string_view name;
};

// Edge and Opera also send "Chrome/" and "Safari/", and Chrome sends "Safari/", so the more
// specific marks come first.
constexpr std::array<Pattern, 7> kBrowsers = {{{"Edg/", "Edge"},
                                               {"OPR/", "Opera"},
                                               {"Firefox/", "Firefox"},
                                               {"FxiOS/", "Firefox"},
                                               {"CriOS/", "Chrome"},
                                               {"Chrome/", "Chrome"},
                                               {"Safari/", "Safari"}}};

// iPhone and iPad agents contain "Mac OS X", and Android ones contain "Linux", so both general
// names must stay behind them.
constexpr std::array<Pattern, 8> kPlatforms = {{{"iPhone", "iPhone"},
                                                {"iPad", "iPad"},
                                                {"Android", "Android"},
                                                {"CrOS", "ChromeOS"},
                                                {"Windows", "Windows"},
                                                {"Macintosh", "Mac"},
                                                {"Mac OS X", "Mac"},
                                                {"Linux", "Linux"}}};

// Words for people. "Mozilla/" is last because browsers on an iPhone send it too, and there the
// device name should win.
constexpr std::array<Pattern, 7> kDeviceNames = {{{"Roku", "Roku"},
                                                  {"AppleTV", "Apple TV"},
                                                  {"Apple TV", "Apple TV"},
                                                  {"tvOS", "Apple TV"},
                                                  {"iPad", "iPad"},
                                                  {"iPhone", "iPhone"},
                                                  {"Mozilla/", "browser"}}};

// Compared whole against a lowercased device name, so these patterns must be lowercase.
constexpr std::array<Pattern, 6> kKnownDevices = {{{"web browser", "browser"},
                                                   {"browser", "browser"},
                                                   {"apple tv", "Apple TV"},
                                                   {"iphone", "iPhone"},
                                                   {"ipad", "iPad"},
                                                   {"roku", "Roku"}}};

// Keys for statistics. Here "Mozilla/" comes before the Apple names, so Safari on an iPhone counts
// as "browser", while an agent with "iPhone" but no "Mozilla/" counts as "iphone".
constexpr std::array<Pattern, 10> kDeviceKinds = {{{"Roku", "roku"},
                                                   {"Mozilla/", "browser"},
                                                   {"AppleTV", "apple_tv"},
                                                   {"Apple TV", "apple_tv"},
                                                   {"tvOS", "apple_tv"},
                                                   {"iPad", "ipad"},
                                                   {"iPhone", "iphone"},
                                                   {"Macintosh", "mac"},
                                                   {"Mac OS X", "mac"},
                                                   {"macOS", "mac"}}};

// The order of devices in a summary. A kind missing here would count in a library's total but get
// no entry of its own, so every kind in kDeviceKinds has to appear.
constexpr std::array<std::string_view, 7> kSummaryKinds = {"apple_tv", "iphone",  "ipad",   "mac",
                                                           "roku",     "browser", "unknown"};

template <size_t N>
std::string_view FirstMatch(const std::array<Pattern, N>& table, std::string_view text) {
  for (const auto& p : table) {
    if (text.find(p.pattern) != std::string_view::npos) return p.name;
  }
  return {};
}

// Empty parts are skipped, so callers can pass optional pieces without causing double spaces.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// The target is dropped for a copy, since nothing is converted. A reason is kept both as text and
// in its structured form.
Decision Decided(bool copy, std::string source, std::string target,
                 const std::optional<media::Reason>& why) {
  Decision d{.mode = copy ? "copy" : "transcode", .source = std::move(source)};
  if (!copy) d.target = std::move(target);
  if (why) {
    d.reason = why->text;
    d.why = why;
  }
  return d;
}

// Prefers the first audio stream marked default, then the first audio stream of any sort; null
// when the file has no sound.
const media::Stream* FirstAudio(const media::Info& info) {
  const media::Stream* first = nullptr;
  for (const auto& s : info.streams) {
    if (s.kind != "audio") continue;
    if (s.is_default) return &s;
    if (!first) first = &s;
  }
  return first;
}

// A class outside these four raises only plays, so the parts would no longer add up to it.
void Add(DeliveryCounts& c, std::string_view cls, int64_t plays) {
  c.plays += plays;
  if (cls == "as_is") c.as_is += plays;
  if (cls == "repackaged") c.repackaged += plays;
  if (cls == "sound_converted") c.sound_converted += plays;
  if (cls == "picture_converted") c.picture_converted += plays;
}

}  // namespace

// Below 1000 stays in kbps; above that one decimal is kept unless it is zero: 999 gives "999
// kbps", 4500 "4.5 Mbps" and 8000 "8 Mbps". Zero or less means unknown and gives nothing.
std::string KbpsLabel(int64_t kbps) {
  if (kbps <= 0) return "";
  if (kbps < 1000) return fmt::format("{} kbps", kbps);
  std::string m = fmt::format("{:.1f}", static_cast<double>(kbps) / 1000);
  if (m.ends_with(".0")) m.resize(m.size() - 2);
  return m + " Mbps";
}

std::string VideoSource(const media::Stream& s) {
  std::string codec = media::VideoCodecLabel(s);
  std::string range;
  // Dolby Vision is tested first because such a stream may also carry an HDR transfer, and only
  // one range is named.
  if (s.dolby_vision) {
    range = "Dolby Vision";
  } else if (s.color_transfer == "smpte2084" || s.color_transfer == "arib-std-b67") {
    range = "HDR";
  }
  return Join({codec.empty() ? "video" : codec,
               s.bit_depth > 8 ? fmt::format("{}-bit", s.bit_depth) : "",
               media::ResolutionLabel(0, s.height), range});
}

std::string VideoTarget(const hls::Encode& e) {
  if (e.copy) return "";
  std::string codec = media::VideoCodecLabel(e.codec);
  return Join({codec.empty() ? "video" : codec, e.ten_bit ? "10-bit" : "",
               media::ResolutionLabel(0, static_cast<int>(e.height)), KbpsLabel(e.bitrate_kbps)});
}

std::string AudioTarget(const hls::Encode& e) {
  if (e.copy) return "";
  media::Stream s{.kind = "audio", .codec = e.codec};
  s.channels = static_cast<int>(e.channels);
  // Without a bitrate KbpsLabel is empty, and the trim removes the space left behind.
  return std::string(
      base::text::TrimSpace(media::AudioFormat(s) + " " + KbpsLabel(e.bitrate_kbps)));
}

// For a file played as it is: both streams count as copies, yet may still carry a reason. The
// reasons are worded for v.device, so that must be set beforehand.
void DescribeDirect(SessionRecord& s) {
  if (!s.file.probe) return;
  const media::Info& info = *s.file.probe;
  Session& v = s.view;
  v.variant = "original";
  v.variant_label = "Original";
  auto [video_reason, audio_reason] = hls::DirectReasons(info);
  if (const media::Stream* vs = info.Video()) {
    v.video = Decided(true, VideoSource(*vs), "", media::For(video_reason, v.device));
  }
  const media::Stream* as = FirstAudio(info);
  if (!as) return;
  v.audio = Decided(true, media::AudioFormat(*as), "", media::For(audio_reason, v.device));
}

// Does nothing when the variant is unknown or the file was not probed, so the view keeps its
// earlier description.
void DescribeVariant(SessionRecord& s, std::string_view variant_id) {
  auto var = s.manifest.Variant(variant_id);
  if (!var || !s.file.probe) return;
  const media::Info& info = *s.file.probe;
  Session& v = s.view;
  v.variant = var->id;
  v.variant_label = var->label;
  v.bandwidth = var->bandwidth;
  if (const media::Stream* vs = info.Video()) {
    v.video = Decided(var->video.copy, VideoSource(*vs), VideoTarget(var->video),
                      media::For(hls::VideoReason(var->video, *vs), v.device));
  }
  // Variants can use different audio groups. If the shown track is not in this variant's group,
  // the track there with the same source stream replaces it, so the language stays but the
  // encoding described is the one now played. With no such track the audio stays as it was.
  if (v.audio_track.empty()) return;
  auto shown = s.manifest.Track(v.audio_track);
  if (!shown || shown->group == var->audio_group) return;
  for (const auto& t : s.manifest.audio) {
    if (t.group != var->audio_group || t.stream_index != shown->stream_index) continue;
    DescribeAudio(s, t.id);
    return;
  }
}

void DescribeAudio(SessionRecord& s, std::string_view track_id) {
  auto track = s.manifest.Track(track_id);
  if (!track || !s.file.probe) return;
  Session& v = s.view;
  v.audio_track = track->id;
  const media::Stream* src = nullptr;
  for (const auto& st : s.file.probe->streams) {
    if (st.index == track->stream_index) src = &st;
  }
  if (!src) return;
  std::optional<media::Reason> reason = track->encode.reason;
  // A copied track has no encoding reason to give, so one naming the source codec takes its place.
  if (track->encode.copy) {
    reason = media::Reason{.code = "copy", .stream = "audio", .from = media::AudioCodecLabel(*src)};
  }
  v.audio = Decided(track->encode.copy, media::AudioFormat(*src), AudioTarget(track->encode),
                    media::For(reason, v.device));
}

// The heaviest work decides: with both streams transcoded the result is "picture_converted", and
// only copies give "repackaged". Without either mode, a play that is not direct has no class.
std::string DeliveryClass(std::string_view mode, std::string_view video_mode,
                          std::string_view audio_mode) {
  if (mode == "direct") return "as_is";
  if (video_mode == "transcode") return "picture_converted";
  if (audio_mode == "transcode") return "sound_converted";
  if (!video_mode.empty() || !audio_mode.empty()) return "repackaged";
  return "";
}

std::string ClientName(std::string_view ua) {
  if (ua.empty()) return "";
  std::string_view browser = FirstMatch(kBrowsers, ua);
  std::string_view platform = FirstMatch(kPlatforms, ua);
  if (!browser.empty() && !platform.empty()) {
    return fmt::format("{} on {}", browser, platform);
  }
  if (!browser.empty()) return std::string(browser);
  if (!platform.empty()) return std::string(platform);
  // Unknown clients are named by their product token: "Player/2.1 (x)" gives "Player". Without a
  // slash the whole text is used.
  return std::string(ua.substr(0, ua.find('/')));
}

std::string DeviceKind(std::string_view ua) { return std::string(FirstMatch(kDeviceNames, ua)); }

// A generic name becomes "this ...", so "Web Browser" gives "this browser", while a name someone
// chose is returned as it is, only trimmed. The user agent counts only when the device name is
// blank.
std::string DevicePhrase(std::string_view device, std::string_view ua) {
  device = base::text::TrimSpace(device);
  std::string lower(device);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& k : kKnownDevices) {
    if (lower == k.pattern) return fmt::format("this {}", k.name);
  }
  if (!device.empty()) return std::string(device);
  std::string kind = DeviceKind(ua);
  if (!kind.empty()) return "this " + kind;
  return "";
}

// Texts are tried in the order given, so an earlier one wins even if a later one matches a higher
// table entry.
std::string PlaybackDevice(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string_view kind = FirstMatch(kDeviceKinds, t);
    if (!kind.empty()) return std::string(kind);
  }
  return "";
}

std::vector<LibraryDeliveries> SummarizeDeliveries(const std::vector<store::DeliveryRow>& rows) {
  struct Entry {
    LibraryDeliveries lib;
    std::map<std::string, DeliveryCounts, std::less<>> kinds;
  };
  std::vector<Entry> libs;
  for (const auto& row : rows) {
    std::string cls = row.delivery;
    // The class stored with the row wins; the modes are used only when it is blank. Rows that
    // still have none are left out of the totals too.
    if (cls.empty()) cls = DeliveryClass(row.mode, row.video_mode, row.audio_mode);
    if (cls.empty()) continue;
    std::string kind = row.device_kind;
    if (kind.empty()) kind = PlaybackDevice({row.user_agent});
    if (kind.empty()) kind = "unknown";
    auto it = std::find_if(libs.begin(), libs.end(),
                           [&](const Entry& e) { return e.lib.id == row.library_id; });
    if (it == libs.end()) {
      libs.push_back(Entry{.lib = {.id = row.library_id, .name = row.library_name}});
      // push_back may move the entries, so the iterator has to be taken anew.
      it = std::prev(libs.end());
    }
    Add(it->lib.total, cls, row.plays);
    Add(it->kinds[kind], cls, row.plays);
  }
  std::vector<LibraryDeliveries> out;
  for (auto& e : libs) {
    for (std::string_view kind : kSummaryKinds) {
      auto k = e.kinds.find(kind);
      if (k != e.kinds.end()) e.lib.devices.push_back({std::string(kind), k->second});
    }
    out.push_back(std::move(e.lib));
  }
  // Most played first, then by name; libraries equal in both keep the order in which the rows
  // first named them.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.total.plays != b.total.plays) return a.total.plays > b.total.plays;
    return a.name < b.name;
  });
  return out;
}

void to_json(nlohmann::ordered_json& j, const DeliveryCounts& v) {
  j = {{"plays", v.plays},
       {"as_is", v.as_is},
       {"repackaged", v.repackaged},
       {"sound_converted", v.sound_converted},
       {"picture_converted", v.picture_converted}};
}

void to_json(nlohmann::ordered_json& j, const DeviceDeliveries& v) {
  j = {{"kind", v.kind}};
  nlohmann::ordered_json c = v.counts;
  // The counts are written beside "kind" rather than nested, unlike a library's "total".
  for (auto& [k, val] : c.items()) j[k] = val;
}

void to_json(nlohmann::ordered_json& j, const LibraryDeliveries& v) {
  j = {{"id", v.id}, {"name", v.name}, {"total", v.total}};
  j["devices"] = nlohmann::ordered_json::array();
  for (const auto& d : v.devices) j["devices"].push_back(d);
}

}  // namespace kavrin::live
