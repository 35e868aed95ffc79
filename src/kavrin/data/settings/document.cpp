// The default document, the values derived from it, and its JSON form.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "kavrin/data/settings/settings.h"

namespace kavrin::settings {

// ---- derived values ----

base::Duration Library::IndexInterval() const {
  return std::chrono::minutes(index_interval_minutes);
}

// Clears the three secrets on a copy and leaves the username. MetadataJSON omits empty secrets, so
// the redacted form has no member for them, and decoding that form over a full document keeps the
// stored values.
Metadata Metadata::Redacted() const {
  Metadata m = *this;
  m.tmdb_key.clear();
  m.open_subtitles.password.clear();
  m.open_subtitles.api_key.clear();
  return m;
}

// True if either code is in the list. Only the arguments are lowered, so list entries must be in
// lower case to match: with {"en"}, Wants("EN", "eng") is true. An empty list wants nothing.
bool Subtitles::Wants(std::string_view a, std::string_view b) const {
  std::string la = base::text::ToLowerASCII(a), lb = base::text::ToLowerASCII(b);
  return std::ranges::any_of(languages, [&](const std::string& l) { return l == la || l == lb; });
}

hls::Options Transcoding::Options() const {
  hls::Options o;
  o.renditions = renditions;
  o.max_encode_height = max_encode_height;
  o.preserve_hdr = preserve_hdr;
  o.audio.surround = surround_bitrate_kbps;
  o.audio.surround_lite = surround_lite_bitrate_kbps;
  o.audio.stereo = stereo_bitrate_kbps;
  o.audio.stereo_lite = stereo_lite_bitrate_kbps;
  return o;
}

// Starts from the options of the transcoding section and adds the three that live in the
// transcoder section. Code that needs the codecs must call this and not Transcoding::Options,
// which leaves them at their defaults.
hls::Options Settings::HLSOptions() const {
  hls::Options o = transcoding.Options();
  o.video_codec = transcoder.video_codec;
  // The setting says whether to tone map and the option says whether to skip it, hence the
  // negation.
  o.skip_tone_map = !transcoder.tone_mapping;
  o.audio.surround_codec = transcoder.surround_codec;
  return o;
}

Transcode Transcoder::Session() const {
  Transcode t;
  // With constant quality off the target is passed as 0, whatever target_vmaf holds.
  t.target_vmaf = constant_quality ? target_vmaf : 0;
  // The settings word "auto" is passed on as an empty string; other names go through unchanged.
  t.tone_map = tone_map_algorithm == "auto" ? "" : tone_map_algorithm;
  t.skip_tone_map = !tone_mapping;
  t.throttle_seconds = throttle_seconds;
  return t;
}

std::string Transcoder::Device(std::string_view worker) const {
  // An entry for the worker wins even if its text is empty, so an empty entry does not fall back
  // to default_device.
  if (auto it = devices.find(std::string(worker)); it != devices.end()) return it->second;
  return default_device;
}

WorkerConfig Transcoder::Worker(std::string_view worker) const {
  // Only the device depends on the worker; the limits and the work directory are the same for
  // each.
  return WorkerConfig{Device(worker), max_gpu_transcodes, max_cpu_transcodes, work_dir};
}

base::Duration Playback::CacheMissDeadline() const {
  return std::chrono::milliseconds(cache_miss_deadline_ms);
}

base::Duration Recommendations::RefreshPeriod() const {
  return std::chrono::hours(24 * refresh_days);
}

settings::Tuning Recommendations::Tuning() const {
  settings::Tuning t;
  t.row_limit = row_limit;
  t.similar_rows = similar_rows;
  t.genre_rows = genre_rows;
  t.top_rated_threshold = top_rated_minimum;
  // The setting counts days, and the conversion to hours takes a day as 24 hours: 30 days become
  // 720 hours.
  t.affinity_half_life = std::chrono::hours(24 * affinity_half_life_days);
  t.thumb_weight = static_cast<double>(thumb_weight);
  return t;
}

bool Guide::Configured() const {
  // All three are needed; country, device and the lineup's name and type do not count.
  return !postal_code.empty() && !lineup_id.empty() && !headend_id.empty();
}

// Joins the values that identify a guide source, so two guides can be compared as one string. The
// separator keeps neighbouring fields apart: "ab" and "c" differ from "a" and "bc". Lineup type,
// lineup name and refresh_hours are not part of it, so changing one of those leaves the
// fingerprint the same.
std::string Guide::Fingerprint() const {
  return country + "|" + postal_code + "|" + lineup_id + "|" + headend_id + "|" + device + "|" +
         std::to_string(days);
}

// ---- defaults ----

std::string DefaultServerName(const base::Env& env, const std::optional<std::string>& hostname) {
  // Kubernetes sets this variable in its containers, where the host name is usually a pod name and
  // means little to a person, so the fixed name is used.
  if (env.IsSet("KUBERNETES_SERVICE_HOST") || !hostname) return "Kavrin";
  std::string name = *hostname;
  // The dot must go first, or the suffix test below would miss: "nas.local." becomes "nas.local"
  // and then "nas".
  if (name.ends_with('.')) name.pop_back();
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  // A host name of just ".local" or "." is empty by now.
  return name.empty() ? "Kavrin" : name;
}

std::string DefaultServerName() {
  std::optional<std::string> host;
  // Zero-filled, and gethostname is told of one byte less, so the text is terminated even if the
  // name was cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  // On failure host stays unset, which gives the fixed name.
  if (gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  return DefaultServerName(base::ProcessEnv(), host);
}

// Sets only what depends on the caller or the machine and the lists; other members keep the
// initial values of their types.
Settings Defaults(base::Duration index_interval) {
  Settings s;
  s.server.name = DefaultServerName();
  // duration_cast drops the part below a minute: 90 seconds become 1, and 30 seconds become 0.
  s.library.index_interval_minutes =
      std::chrono::duration_cast<std::chrono::minutes>(index_interval).count();
  s.subtitles.languages = {"en"};
  s.transcoding.renditions = {{1080, 8000}, {720, 4000}, {480, 1500}, {360, 800}};
  s.transcoder.devices = {};
  s.live_tv.tuners = {};
  return s;
}

// ---- JSON: writing ----

namespace {

using OJ = nlohmann::ordered_json;

// Empty times are left out, so a window without them is written as its mode alone.
OJ WindowJSON(const Window& w) {
  OJ j = OJ::object();
  j["mode"] = w.mode;
  if (!w.start.empty()) j["start"] = w.start;
  if (!w.end.empty()) j["end"] = w.end;
  return j;
}

// The sections of the settings document, each in its fixed member order.
OJ ServerJSON(const Settings& s) {
  // ordered_json keeps keys in the order they are first assigned, so moving one of these lines
  // changes the encoded text.
  OJ server = OJ::object();
  server["name"] = s.server.name;
  server["public_url"] = s.server.public_url;
  server["language"] = s.server.language;
  server["check_for_updates"] = s.server.check_for_updates;
  server["trusted_networks"] = s.server.trusted_networks;
  return server;
}

OJ LibraryJSON(const Settings& s) {
  OJ lib = OJ::object();
  lib["index_interval_minutes"] = s.library.index_interval_minutes;
  lib["probe_concurrency"] = s.library.probe_concurrency;
  lib["trash_days"] = s.library.trash_days;
  // The library turns a braced list into an object only if each element is a pair that starts with
  // a string. An element of another shape would make the whole list an array.
  lib["audio_names"] = OJ{{"titles", s.library.audio_names.titles},
                          {"guess_commentary", s.library.audio_names.guess_commentary},
                          {"keep_titles", s.library.audio_names.keep_titles}};
  return lib;
}

OJ MetadataJSON(const Settings& s) {
  OJ meta = OJ::object();
  meta["cache_artwork"] = s.metadata.cache_artwork;
  meta["agent"] = s.metadata.agent;
  meta["local_assets"] = s.metadata.local_assets;
  // Left out when empty, as are the password and API key below. A reader can then tell a withheld
  // secret from one set to an empty text: decoding skips an absent member but stores an empty one.
  if (!s.metadata.tmdb_key.empty()) meta["tmdb_key"] = s.metadata.tmdb_key;
  OJ os = OJ::object();
  os["username"] = s.metadata.open_subtitles.username;
  if (!s.metadata.open_subtitles.password.empty())
    os["password"] = s.metadata.open_subtitles.password;
  if (!s.metadata.open_subtitles.api_key.empty()) os["api_key"] = s.metadata.open_subtitles.api_key;
  meta["opensubtitles"] = std::move(os);
  return meta;
}

OJ SubtitlesJSON(const Settings& s) {
  OJ subs = OJ::object();
  subs["pre_extract"] = s.subtitles.pre_extract;
  // Made an array before the loop so that an empty list is written as [] and not as null.
  subs["languages"] = OJ::array();
  for (const auto& l : s.subtitles.languages) subs["languages"].push_back(l);
  subs["concurrency"] = s.subtitles.concurrency;
  return subs;
}

OJ TranscodingJSON(const Settings& s) {
  OJ tc = OJ::object();
  tc["renditions"] = OJ::array();
  for (const auto& r : s.transcoding.renditions) {
    tc["renditions"].push_back(OJ{{"height", r.height}, {"bitrate_kbps", r.bitrate_kbps}});
  }
  tc["max_encode_height"] = s.transcoding.max_encode_height;
  tc["preserve_hdr"] = s.transcoding.preserve_hdr;
  tc["surround_bitrate_kbps"] = s.transcoding.surround_bitrate_kbps;
  tc["surround_lite_bitrate_kbps"] = s.transcoding.surround_lite_bitrate_kbps;
  tc["stereo_bitrate_kbps"] = s.transcoding.stereo_bitrate_kbps;
  tc["stereo_lite_bitrate_kbps"] = s.transcoding.stereo_lite_bitrate_kbps;
  return tc;
}

OJ TranscoderJSON(const Settings& s) {
  OJ tr = OJ::object();
  // Made an object first, so that having no devices is written as {} and not as null.
  tr["devices"] = OJ::object();
  for (const auto& [k, v] : s.transcoder.devices) tr["devices"][k] = v;  // std::map: sorted
  tr["default_device"] = s.transcoder.default_device;
  tr["max_gpu_transcodes"] = s.transcoder.max_gpu_transcodes;
  tr["max_cpu_transcodes"] = s.transcoder.max_cpu_transcodes;
  tr["video_codec"] = s.transcoder.video_codec;
  tr["surround_codec"] = s.transcoder.surround_codec;
  tr["tone_mapping"] = s.transcoder.tone_mapping;
  tr["tone_map_algorithm"] = s.transcoder.tone_map_algorithm;
  tr["constant_quality"] = s.transcoder.constant_quality;
  tr["target_vmaf"] = s.transcoder.target_vmaf;
  tr["throttle_seconds"] = s.transcoder.throttle_seconds;
  tr["work_dir"] = s.transcoder.work_dir;
  tr["spatial_audio"] = s.transcoder.spatial_audio;
  return tr;
}

OJ PreviewsJSON(const Settings& s) {
  OJ pv = OJ::object();
  pv["enabled"] = s.previews.enabled;
  pv["clip_seconds"] = s.previews.clip_seconds;
  pv["height"] = s.previews.height;
  pv["hover_clips"] = s.previews.hover_clips;
  pv["episode_clips"] = s.previews.episode_clips;
  return pv;
}

OJ IntrosJSON(const Settings& s) {
  OJ in = OJ::object();
  in["detect"] = s.intros.detect;
  in["show_button"] = s.intros.show_button;
  in["auto_skip"] = s.intros.auto_skip;
  in["auto_skip_delay_s"] = s.intros.auto_skip_delay_s;
  in["button_timeout_s"] = s.intros.button_timeout_s;
  in["max_scan_minutes"] = s.intros.max_scan_minutes;
  in["min_intro_seconds"] = s.intros.min_intro_seconds;
  in["max_intro_seconds"] = s.intros.max_intro_seconds;
  return in;
}

OJ RecommendationsJSON(const Settings& s) {
  OJ rec = OJ::object();
  rec["row_limit"] = s.recommendations.row_limit;
  rec["similar_rows"] = s.recommendations.similar_rows;
  rec["genre_rows"] = s.recommendations.genre_rows;
  rec["top_rated_minimum"] = s.recommendations.top_rated_minimum;
  rec["affinity_half_life_days"] = s.recommendations.affinity_half_life_days;
  rec["thumb_weight"] = s.recommendations.thumb_weight;
  rec["refresh_days"] = s.recommendations.refresh_days;
  return rec;
}

OJ ScheduleJSON(const Settings& s) {
  OJ sc = OJ::object();
  sc["timezone"] = s.schedule.timezone;
  sc["scan"] = WindowJSON(s.schedule.scan);
  sc["previews"] = WindowJSON(s.schedule.previews);
  sc["intros"] = WindowJSON(s.schedule.intros);
  sc["subtitles"] = WindowJSON(s.schedule.subtitles);
  sc["thumbnails"] = WindowJSON(s.schedule.thumbnails);
  sc["chapters"] = WindowJSON(s.schedule.chapters);
  sc["credits"] = WindowJSON(s.schedule.credits);
  return sc;
}

OJ LiveTVJSON(const Settings& s) {
  OJ tv = OJ::object();
  tv["enabled"] = s.live_tv.enabled;
  tv["tuners"] = OJ::array();
  for (const auto& t : s.live_tv.tuners) tv["tuners"].push_back(t);
  // lineup_type, lineup_name and refresh_hours are written here although Guide::Fingerprint
  // ignores them.
  const Guide& g = s.live_tv.guide;
  OJ guide = OJ::object();
  guide["country"] = g.country;
  guide["postal_code"] = g.postal_code;
  guide["lineup_type"] = g.lineup_type;
  guide["lineup_id"] = g.lineup_id;
  guide["headend_id"] = g.headend_id;
  guide["device"] = g.device;
  guide["lineup_name"] = g.lineup_name;
  guide["days"] = g.days;
  guide["refresh_hours"] = g.refresh_hours;
  tv["guide"] = std::move(guide);
  tv["dvr"] = OJ{{"library_id", s.live_tv.dvr.library_id},
                 {"start_early_minutes", s.live_tv.dvr.start_early_minutes},
                 {"end_late_minutes", s.live_tv.dvr.end_late_minutes}};
  return tv;
}

}  // namespace

// Writes the sections in a fixed order. The key names must agree with those in DocumentFields: a
// member found only here is written but ignored on reading, and one found only there is lost when
// the document is encoded.
void to_json(OJ& j, const Settings& s) {
  j = OJ::object();
  j["server"] = ServerJSON(s);
  j["library"] = LibraryJSON(s);
  j["metadata"] = MetadataJSON(s);
  j["subtitles"] = SubtitlesJSON(s);
  j["transcoding"] = TranscodingJSON(s);
  j["transcoder"] = TranscoderJSON(s);
  j["previews"] = PreviewsJSON(s);
  j["intros"] = IntrosJSON(s);
  j["up_next"] = OJ{{"autoplay", s.up_next.autoplay}, {"countdown_s", s.up_next.countdown_s}};
  j["playback"] = OJ{{"cache_budget_bytes", s.playback.cache_budget_bytes},
                     {"cache_miss_deadline_ms", s.playback.cache_miss_deadline_ms}};
  j["analysis"] = OJ{{"thumbnails", s.analysis.thumbnails},
                     {"chapters", s.analysis.chapters},
                     {"credits", s.analysis.credits}};
  j["recommendations"] = RecommendationsJSON(s);
  j["background"] = OJ{{"reserve_transcodes", s.background.reserve_transcodes},
                       {"max_pressure", s.background.max_pressure}};
  j["schedule"] = ScheduleJSON(s);
  j["live_tv"] = LiveTVJSON(s);
}

std::string Encode(const Settings& s) {
  OJ j;
  to_json(j, s);
  return base::JsonCompact(j);
}

// ---- JSON: reading ----

namespace {

// Decodes one JSON value into one member; `path` names the member for messages.
class Decoder {
 public:
  // Names the JSON type that was found, for example: settings field server.name holds number where
  // text belongs.
  base::Status Fail(const OJ& v, std::string_view path, std::string_view type) {
    return base::Errorf("settings field {} holds {} where {} belongs", path, v.type_name(), type);
  }

  base::Status Text(const OJ& v, std::string_view path, std::string* out) {
    // Null leaves the member as it was. The other single-value decoders do the same, while the
    // list decoders take null as empty.
    if (v.is_null()) return base::Ok();
    if (!v.is_string()) return Fail(v, path, "text");
    *out = v.get<std::string>();
    return base::Ok();
  }
  base::Status Switch(const OJ& v, std::string_view path, bool* out) {
    if (v.is_null()) return base::Ok();
    if (!v.is_boolean()) return Fail(v, path, "true or false");
    *out = v.get<bool>();
    return base::Ok();
  }
  base::Status Int(const OJ& v, std::string_view path, int64_t* out) {
    if (v.is_null()) return base::Ok();
    // The library also reports unsigned values as integers, and its parser stores whole numbers
    // without a minus sign as unsigned, so this branch takes the negative ones.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
      return base::Ok();
    }
    // Values above INT64_MAX would not survive the cast. 9223372036854775807 is accepted and
    // 9223372036854775808 is refused.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
      return base::Ok();
    }
    // Numbers written with a fraction or exponent end up here as well, so 3.0 is refused.
    return Fail(v, path, "a whole number");
  }
  base::Status Number(const OJ& v, std::string_view path, double* out) {
    if (v.is_null()) return base::Ok();
    // Whole numbers pass too, so 7 is read as 7.0.
    if (!v.is_number()) return Fail(v, path, "a number");
    *out = v.get<double>();
    return base::Ok();
  }
  base::Status Texts(const OJ& v, std::string_view path, std::vector<std::string>* out) {
    if (v.is_null()) {
      out->clear();
      return base::Ok();
    }
    if (!v.is_array()) return Fail(v, path, "a list of texts");
    // Collected aside, so a bad element leaves the old list untouched.
    std::vector<std::string> list;
    for (const OJ& e : v) {
      // A null element leaves this text empty and is still added: ["en", null] gives "en" and "".
      std::string s;
      if (auto st = Text(e, path, &s); !st) return st;
      list.push_back(std::move(s));
    }
    *out = std::move(list);
    return base::Ok();
  }
};

// Visits the members of an object, matching each JSON key to a field name without regard to
// ASCII case. `fields` maps field names to decoders.
using FieldFn = std::function<base::Status(const OJ&)>;
// The name is a view and is not copied, so it must outlive the table; string literals do.
struct Field {
  std::string_view name;
  FieldFn fn;
};

bool FoldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, and a char above 127 may be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Applies the members in the order of the document and stops at the first failure, leaving what
// was already stored. Null counts as an object without members. If two keys differ only in case,
// both reach the same field and the later one wins.
base::Status Object(const OJ& v, std::string_view path, const std::vector<Field>& fields) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) {
    return base::Errorf("settings field {} holds {} where an object belongs",
                        path.empty() ? "settings" : path, v.type_name());
  }
  for (const auto& [key, value] : v.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
      // Remembers the first match that ignores case but keeps looking, because an exact match
      // further down takes precedence.
      if (match == nullptr && FoldEq(f.name, key)) match = &f;
    }
    // Unknown keys are skipped without an error, so a document with extra members still loads.
    if (match == nullptr) continue;
    if (auto st = match->fn(value); !st) return st;
  }
  return base::Ok();
}

// An empty first part adds no dot: "" and "server" give "server", then "server" and "name" give
// "server.name".
std::string Join(std::string_view a, std::string_view b) {
  return a.empty() ? std::string(b) : std::string(a) + "." + std::string(b);
}

// The decoder has no state, so the field functions share this one. At namespace scope they can use
// it without capturing it.
Decoder d;

// Builds a table entry that writes through p when its key turns up. The pointer is not owned, so
// its target must stay in place as long as the entry is used. The path is built now and kept
// inside the lambda, so the section text may be temporary. The four functions below work the same
// way for other types.
Field TextF(std::string_view sec, std::string_view name, std::string* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return d.Text(v, path, p); }};
}
Field SwitchF(std::string_view sec, std::string_view name, bool* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return d.Switch(v, path, p); }};
}
Field IntF(std::string_view sec, std::string_view name, int64_t* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return d.Int(v, path, p); }};
}
Field NumberF(std::string_view sec, std::string_view name, double* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return d.Number(v, path, p); }};
}
Field TextsF(std::string_view sec, std::string_view name, std::vector<std::string>* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return d.Texts(v, path, p); }};
}
// Nests a table inside an entry. The inner fields move into the lambda, so the outer entry owns
// the whole subtree.
Field ObjectF(std::string_view sec, std::string_view name, std::vector<Field> fields) {
  return {name, [fields = std::move(fields), path = Join(sec, name)](const OJ& v) {
            return Object(v, path, fields);
          }};
}

Field WindowF(std::string_view name, Window* w) {
  // Gives the times their full path in messages, such as schedule.scan.start. The string may be
  // local because each entry keeps its own path.
  std::string sec = Join("schedule", name);
  return ObjectF(
      "schedule", name,
      {TextF(sec, "mode", &w->mode), TextF(sec, "start", &w->start), TextF(sec, "end", &w->end)});
}

// The new list replaces the old one as a whole, and only after each entry has decoded. An entry
// starts from a default Rendition, not from the old one at that position, so a member it omits
// gets the type's default.
base::Status Renditions(const OJ& v, std::vector<hls::Rendition>* out) {
  constexpr std::string_view kPath = "transcoding.renditions";
  if (v.is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!v.is_array()) return d.Fail(v, kPath, "a list of renditions");
  std::vector<hls::Rendition> list;
  for (const OJ& e : v) {
    hls::Rendition r;
    // A null entry passes Object untouched and is added as a default rendition.
    auto st = Object(
        e, kPath, {IntF(kPath, "height", &r.height), IntF(kPath, "bitrate_kbps", &r.bitrate_kbps)});
    if (!st) return st;
    list.push_back(r);
  }
  *out = std::move(list);
  return base::Ok();
}

// Merges, unlike Renditions: decoding {"a": "x"} over {"b": "y"} leaves both entries. Only null
// for the whole member removes devices. Entries are stored one by one, so those before a bad value
// stay in place when it fails.
base::Status Devices(const OJ& v, std::map<std::string, std::string>* out) {
  constexpr std::string_view kPath = "transcoder.devices";
  if (v.is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!v.is_object()) return d.Fail(v, kPath, "an object of texts");
  for (const auto& [k, e] : v.items()) {
    std::string s;
    // A null value is accepted and stores an empty text under its key, which Transcoder::Device
    // then returns instead of the default device.
    if (!e.is_null() && !e.is_string()) return d.Fail(e, kPath, "text");
    if (e.is_string()) s = e.get<std::string>();
    (*out)[k] = std::move(s);
  }
  return base::Ok();
}

// Builds the table that ties each JSON key to a member of *s. The entries hold pointers into *s,
// so it must neither move nor be destroyed while the table is in use. A new setting needs a
// member, an entry here and a line in the matching writer above, all with the same key.
std::vector<Field> DocumentFields(Settings* s) {
  auto& sv = s->server;
  auto& lb = s->library;
  auto& md = s->metadata;
  auto& st = s->subtitles;
  // The renditions and devices entries capture tc and tr by reference. These refer to members of
  // *s and not to this function's frame, so the entries stay valid after it returns.
  auto& tc = s->transcoding;
  auto& tr = s->transcoder;
  auto& pv = s->previews;
  auto& in = s->intros;
  auto& un = s->up_next;
  auto& pb = s->playback;
  auto& an = s->analysis;
  auto& rc = s->recommendations;
  auto& bg = s->background;
  auto& sc = s->schedule;
  auto& tv = s->live_tv;
  return {
      ObjectF("", "server",
              {TextF("server", "name", &sv.name), TextF("server", "public_url", &sv.public_url),
               TextF("server", "language", &sv.language),
               SwitchF("server", "check_for_updates", &sv.check_for_updates),
               TextF("server", "trusted_networks", &sv.trusted_networks)}),
      ObjectF(
          "", "library",
          {IntF("library", "index_interval_minutes", &lb.index_interval_minutes),
           IntF("library", "probe_concurrency", &lb.probe_concurrency),
           IntF("library", "trash_days", &lb.trash_days),
           ObjectF("library", "audio_names",
                   {SwitchF("library.audio_names", "titles", &lb.audio_names.titles),
                    SwitchF("library.audio_names", "guess_commentary",
                            &lb.audio_names.guess_commentary),
                    SwitchF("library.audio_names", "keep_titles", &lb.audio_names.keep_titles)})}),
      ObjectF("", "metadata",
              {SwitchF("metadata", "cache_artwork", &md.cache_artwork),
               TextF("metadata", "agent", &md.agent),
               SwitchF("metadata", "local_assets", &md.local_assets),
               TextF("metadata", "tmdb_key", &md.tmdb_key),
               ObjectF("metadata", "opensubtitles",
                       {TextF("metadata.opensubtitles", "username", &md.open_subtitles.username),
                        TextF("metadata.opensubtitles", "password", &md.open_subtitles.password),
                        TextF("metadata.opensubtitles", "api_key", &md.open_subtitles.api_key)})}),
      ObjectF("", "subtitles",
              {SwitchF("subtitles", "pre_extract", &st.pre_extract),
               TextsF("subtitles", "languages", &st.languages),
               IntF("subtitles", "concurrency", &st.concurrency)}),
      ObjectF("", "transcoding",
              {Field{"renditions", [&tc](const OJ& v) { return Renditions(v, &tc.renditions); }},
               IntF("transcoding", "max_encode_height", &tc.max_encode_height),
               SwitchF("transcoding", "preserve_hdr", &tc.preserve_hdr),
               IntF("transcoding", "surround_bitrate_kbps", &tc.surround_bitrate_kbps),
               IntF("transcoding", "surround_lite_bitrate_kbps", &tc.surround_lite_bitrate_kbps),
               IntF("transcoding", "stereo_bitrate_kbps", &tc.stereo_bitrate_kbps),
               IntF("transcoding", "stereo_lite_bitrate_kbps", &tc.stereo_lite_bitrate_kbps)}),
      ObjectF("", "transcoder",
              {Field{"devices", [&tr](const OJ& v) { return Devices(v, &tr.devices); }},
               TextF("transcoder", "default_device", &tr.default_device),
               IntF("transcoder", "max_gpu_transcodes", &tr.max_gpu_transcodes),
               IntF("transcoder", "max_cpu_transcodes", &tr.max_cpu_transcodes),
               TextF("transcoder", "video_codec", &tr.video_codec),
               TextF("transcoder", "surround_codec", &tr.surround_codec),
               SwitchF("transcoder", "tone_mapping", &tr.tone_mapping),
               TextF("transcoder", "tone_map_algorithm", &tr.tone_map_algorithm),
               SwitchF("transcoder", "constant_quality", &tr.constant_quality),
               IntF("transcoder", "target_vmaf", &tr.target_vmaf),
               IntF("transcoder", "throttle_seconds", &tr.throttle_seconds),
               TextF("transcoder", "work_dir", &tr.work_dir),
               SwitchF("transcoder", "spatial_audio", &tr.spatial_audio)}),
      ObjectF("", "previews",
              {SwitchF("previews", "enabled", &pv.enabled),
               IntF("previews", "clip_seconds", &pv.clip_seconds),
               IntF("previews", "height", &pv.height),
               SwitchF("previews", "hover_clips", &pv.hover_clips),
               SwitchF("previews", "episode_clips", &pv.episode_clips)}),
      ObjectF("", "intros",
              {SwitchF("intros", "detect", &in.detect),
               SwitchF("intros", "show_button", &in.show_button),
               SwitchF("intros", "auto_skip", &in.auto_skip),
               IntF("intros", "auto_skip_delay_s", &in.auto_skip_delay_s),
               IntF("intros", "button_timeout_s", &in.button_timeout_s),
               IntF("intros", "max_scan_minutes", &in.max_scan_minutes),
               IntF("intros", "min_intro_seconds", &in.min_intro_seconds),
               IntF("intros", "max_intro_seconds", &in.max_intro_seconds)}),
      ObjectF("", "up_next",
              {SwitchF("up_next", "autoplay", &un.autoplay),
               IntF("up_next", "countdown_s", &un.countdown_s)}),
      ObjectF("", "playback",
              {IntF("playback", "cache_budget_bytes", &pb.cache_budget_bytes),
               IntF("playback", "cache_miss_deadline_ms", &pb.cache_miss_deadline_ms)}),
      ObjectF("", "analysis",
              {SwitchF("analysis", "thumbnails", &an.thumbnails),
               SwitchF("analysis", "chapters", &an.chapters),
               SwitchF("analysis", "credits", &an.credits)}),
      ObjectF("", "recommendations",
              {IntF("recommendations", "row_limit", &rc.row_limit),
               IntF("recommendations", "similar_rows", &rc.similar_rows),
               IntF("recommendations", "genre_rows", &rc.genre_rows),
               NumberF("recommendations", "top_rated_minimum", &rc.top_rated_minimum),
               IntF("recommendations", "affinity_half_life_days", &rc.affinity_half_life_days),
               IntF("recommendations", "thumb_weight", &rc.thumb_weight),
               IntF("recommendations", "refresh_days", &rc.refresh_days)}),
      ObjectF("", "background",
              {IntF("background", "reserve_transcodes", &bg.reserve_transcodes),
               NumberF("background", "max_pressure", &bg.max_pressure)}),
      ObjectF("", "schedule",
              {TextF("schedule", "timezone", &sc.timezone), WindowF("scan", &sc.scan),
               WindowF("previews", &sc.previews), WindowF("intros", &sc.intros),
               WindowF("subtitles", &sc.subtitles), WindowF("thumbnails", &sc.thumbnails),
               WindowF("chapters", &sc.chapters), WindowF("credits", &sc.credits)}),
      ObjectF("", "live_tv",
              {SwitchF("live_tv", "enabled", &tv.enabled), TextsF("live_tv", "tuners", &tv.tuners),
               ObjectF("live_tv", "guide",
                       {TextF("live_tv.guide", "country", &tv.guide.country),
                        TextF("live_tv.guide", "postal_code", &tv.guide.postal_code),
                        TextF("live_tv.guide", "lineup_type", &tv.guide.lineup_type),
                        TextF("live_tv.guide", "lineup_id", &tv.guide.lineup_id),
                        TextF("live_tv.guide", "headend_id", &tv.guide.headend_id),
                        TextF("live_tv.guide", "device", &tv.guide.device),
                        TextF("live_tv.guide", "lineup_name", &tv.guide.lineup_name),
                        IntF("live_tv.guide", "days", &tv.guide.days),
                        IntF("live_tv.guide", "refresh_hours", &tv.guide.refresh_hours)}),
               ObjectF("live_tv", "dvr",
                       {TextF("live_tv.dvr", "library_id", &tv.dvr.library_id),
                        IntF("live_tv.dvr", "start_early_minutes", &tv.dvr.start_early_minutes),
                        IntF("live_tv.dvr", "end_late_minutes", &tv.dvr.end_late_minutes)})}),
  };
}

}  // namespace

// Lays the JSON over the values already in *s: absent members keep theirs, so defaults or a stored
// document can serve as the base. Only types are checked here, not ranges or names. A failure can
// leave *s partly changed, so a caller that needs all or nothing should decode into a copy.
base::Status DecodeOver(std::string_view json, Settings* s) {
  // With exceptions off, a syntax error gives a discarded value, which the next line turns into an
  // error.
  OJ j = OJ::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error("invalid character in JSON text");
  // The table is a temporary that lives until Object returns. A document of just null changes
  // nothing and succeeds.
  return Object(j, "", DocumentFields(s));
}

}  // namespace kavrin::settings
