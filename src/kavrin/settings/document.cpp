// The default document, the values derived from it, and its JSON form.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "kavrin/settings/settings.h"

namespace kavrin::settings {

namespace {

// The cast to unsigned char is needed: passing tolower a negative char, as in UTF-8 text where
// char is signed, is undefined.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

// ---- derived values ----

base::Duration Library::IndexInterval() const { return std::chrono::minutes(IndexIntervalMinutes); }

// Returns a copy without the film-database key and the OpenSubtitles password and API key; the
// username stays. The writer leaves empty secrets out, so an encoded copy does not even show their
// names, and decoding it over a stored document keeps the secrets stored there.
Metadata Metadata::Redacted() const {
  Metadata m = *this;
  m.TMDBKey.clear();
  m.OpenSubtitles.Password.clear();
  m.OpenSubtitles.APIKey.clear();
  return m;
}

// True if either of two codes for the same track is listed, for example "en" or "ENG". The
// arguments are lowered but the list is compared as stored, so its entries must be lower case
// already. An empty list wants nothing.
bool Subtitles::Wants(std::string_view a, std::string_view b) const {
  std::string la = Lower(a), lb = Lower(b);
  return std::ranges::any_of(Languages, [&](const std::string& l) { return l == la || l == lb; });
}

// Fills in only what the transcoding section holds. The codecs and tone mapping sit in the
// transcoder section and are added by Settings::HLSOptions, so callers needing the full set go
// through that.
hls::Options Transcoding::Options() const {
  hls::Options o;
  o.Renditions = Renditions;
  o.MaxEncodeHeight = MaxEncodeHeight;
  o.PreserveHDR = PreserveHDR;
  o.Audio.Surround = SurroundBitrateKbps;
  o.Audio.SurroundLite = SurroundLiteBitrateKbps;
  o.Audio.Stereo = StereoBitrateKbps;
  o.Audio.StereoLite = StereoLiteBitrateKbps;
  return o;
}

hls::Options Settings::HLSOptions() const {
  hls::Options o = Transcoding.Options();
  o.VideoCodec = Transcoder.VideoCodec;
  // The setting says whether to tone map, the option whether to skip it, hence the negation here
  // and in Session.
  o.SkipToneMap = !Transcoder.ToneMapping;
  o.Audio.SurroundCodec = Transcoder.SurroundCodec;
  return o;
}

Transcode Transcoder::Session() const {
  Transcode t;
  // A target of 0 stands for constant quality being off, whatever number the settings still hold,
  // so switching it back on restores the old target.
  t.TargetVMAF = ConstantQuality ? TargetVMAF : 0;
  // "auto" is a choice in the settings, not an algorithm, so it is not passed on as a name.
  t.ToneMap = ToneMapAlgorithm == "auto" ? "" : ToneMapAlgorithm;
  t.SkipToneMap = !ToneMapping;
  t.ThrottleSeconds = ThrottleSeconds;
  return t;
}

// The map is keyed by std::string, so the view is copied for the lookup. A worker with no entry of
// its own gets the default device.
std::string Transcoder::Device(std::string_view worker) const {
  if (auto it = Devices.find(std::string(worker)); it != Devices.end()) return it->second;
  return DefaultDevice;
}

// Only the device depends on the worker; the limits and the work directory are the same for each
// one.
WorkerConfig Transcoder::Worker(std::string_view worker) const {
  return WorkerConfig{Device(worker), MaxGPUTranscodes, MaxCPUTranscodes, WorkDir};
}

base::Duration Playback::CacheMissDeadline() const {
  return std::chrono::milliseconds(CacheMissDeadlineMs);
}

base::Duration Recommendations::RefreshPeriod() const {
  // Days are counted as 24 hours, so 7 gives 168 hours, whatever clock changes fall in between.
  return std::chrono::hours(24 * RefreshDays);
}

// The return type is qualified because inside the class the plain name Tuning means this method.
// The half-life becomes hours, 30 days giving 720, and the whole-number thumb weight a double.
settings::Tuning Recommendations::Tuning() const {
  settings::Tuning t;
  t.RowLimit = RowLimit;
  t.SimilarRows = SimilarRows;
  t.GenreRows = GenreRows;
  t.TopRatedThreshold = TopRatedMinimum;
  t.AffinityHalfLife = std::chrono::hours(24 * AffinityHalfLifeDays);
  t.ThumbWeight = static_cast<double>(ThumbWeight);
  return t;
}

// All three must be set; the country and the device play no part in this check.
bool Guide::Configured() const {
  return !PostalCode.empty() && !LineupID.empty() && !HeadendID.empty();
}

// Joins the values in a fixed order with bars, so two guides with the same values give the same
// text. Going from 7 to 14 days changes it; a new lineup name, lineup type or refresh interval
// does not. Reordering the parts would make every fingerprint kept from before differ.
std::string Guide::Fingerprint() const {
  return Country + "|" + PostalCode + "|" + LineupID + "|" + HeadendID + "|" + Device + "|" +
         std::to_string(Days);
}

// ---- defaults ----

std::string DefaultServerName(const base::Env& env, const std::optional<std::string>& hostname) {
  // Kubernetes sets this variable in its pods, where the host name is normally the pod's and says
  // little to a user. An unknown host name gets the same fallback.
  if (env.IsSet("KUBERNETES_SERVICE_HOST") || !hostname) return "Kavrin";
  std::string name = *hostname;
  // The dot goes first, or the suffix test would miss it: "den.local." becomes "den.local" and
  // then "den". A host called just ".local" ends up empty and gets the fallback name.
  if (name.ends_with('.')) name.pop_back();
  if (name.ends_with(".local")) name.resize(name.size() - 6);
  return name.empty() ? "Kavrin" : name;
}

std::string DefaultServerName() {
  std::optional<std::string> host;
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer is zeroed and gethostname is told one byte less than its size, so the text ends in
  // a null even if the name was cut. A failed call leaves host empty, which the other overload
  // turns into "Kavrin".
  if (gethostname(buf, sizeof buf - 1) == 0) host = std::string(buf);
  return DefaultServerName(base::ProcessEnv(), host);
}

// Sets what has to be computed or listed; the other members keep the values a new Settings starts
// with. The server name depends on the machine and environment this runs in.
Settings Defaults(base::Duration index_interval) {
  Settings s;
  s.Server.Name = DefaultServerName();
  // The cast drops the remainder: 6 hours give 360, 90 seconds give 1, and anything under a minute
  // gives 0.
  s.Library.IndexIntervalMinutes =
      std::chrono::duration_cast<std::chrono::minutes>(index_interval).count();
  s.Subtitles.Languages = {"en"};
  // Pairs of height and bitrate in kbps, from the tallest down.
  s.Transcoding.Renditions = {{1080, 8000}, {720, 4000}, {480, 1500}, {360, 800}};
  s.Transcoder.Devices = {};
  s.LiveTV.Tuners = {};
  return s;
}

// ---- JSON: writing ----

namespace {

using OJ = nlohmann::ordered_json;

// Empty times are left out, so an "always" window without times is written as its mode alone. When
// that is decoded over another window, the other's start and end therefore stay.
OJ WindowJSON(const Window& w) {
  OJ j = OJ::object();
  j["mode"] = w.Mode;
  if (!w.Start.empty()) j["start"] = w.Start;
  if (!w.End.empty()) j["end"] = w.End;
  return j;
}

}  // namespace

// The ordered JSON type keeps members in the order they are added, so the order of these
// statements is the order in the text. It stores them in a vector, so adding a section to j can
// move the earlier ones: a reference such as server must not be used after the next j[...] is
// added. Key names must match those in DocumentFields, or a written value is ignored when read.
void to_json(OJ& j, const Settings& s) {
  j = OJ::object();
  OJ& server = j["server"];
  server["name"] = s.Server.Name;
  server["public_url"] = s.Server.PublicURL;
  server["language"] = s.Server.Language;
  server["check_for_updates"] = s.Server.CheckForUpdates;
  server["trusted_networks"] = s.Server.TrustedNetworks;

  OJ& lib = j["library"];
  lib["index_interval_minutes"] = s.Library.IndexIntervalMinutes;
  lib["probe_concurrency"] = s.Library.ProbeConcurrency;
  lib["trash_days"] = s.Library.TrashDays;
  lib["audio_names"] = OJ{{"titles", s.Library.AudioNames.Titles},
                          {"guess_commentary", s.Library.AudioNames.GuessCommentary},
                          {"keep_titles", s.Library.AudioNames.KeepTitles}};

  OJ& meta = j["metadata"];
  meta["cache_artwork"] = s.Metadata.CacheArtwork;
  meta["agent"] = s.Metadata.Agent;
  meta["local_assets"] = s.Metadata.LocalAssets;
  // Written in clear when set; the writer does no redacting, so a document meant for display needs
  // Metadata::Redacted first.
  if (!s.Metadata.TMDBKey.empty()) meta["tmdb_key"] = s.Metadata.TMDBKey;
  OJ os = OJ::object();
  os["username"] = s.Metadata.OpenSubtitles.Username;
  if (!s.Metadata.OpenSubtitles.Password.empty())
    os["password"] = s.Metadata.OpenSubtitles.Password;
  if (!s.Metadata.OpenSubtitles.APIKey.empty()) os["api_key"] = s.Metadata.OpenSubtitles.APIKey;
  meta["opensubtitles"] = std::move(os);

  OJ& subs = j["subtitles"];
  subs["pre_extract"] = s.Subtitles.PreExtract;
  // Made an array up front, so an empty list is written as [] and not as null.
  subs["languages"] = OJ::array();
  for (const auto& l : s.Subtitles.Languages) subs["languages"].push_back(l);
  subs["concurrency"] = s.Subtitles.Concurrency;

  OJ& tc = j["transcoding"];
  tc["renditions"] = OJ::array();
  for (const auto& r : s.Transcoding.Renditions) {
    tc["renditions"].push_back(OJ{{"height", r.Height}, {"bitrate_kbps", r.BitrateKbps}});
  }
  tc["max_encode_height"] = s.Transcoding.MaxEncodeHeight;
  tc["preserve_hdr"] = s.Transcoding.PreserveHDR;
  tc["surround_bitrate_kbps"] = s.Transcoding.SurroundBitrateKbps;
  tc["surround_lite_bitrate_kbps"] = s.Transcoding.SurroundLiteBitrateKbps;
  tc["stereo_bitrate_kbps"] = s.Transcoding.StereoBitrateKbps;
  tc["stereo_lite_bitrate_kbps"] = s.Transcoding.StereoLiteBitrateKbps;

  OJ& tr = j["transcoder"];
  // Made an object up front for the same reason: without devices this is {} and not null.
  tr["devices"] = OJ::object();
  for (const auto& [k, v] : s.Transcoder.Devices) tr["devices"][k] = v;  // std::map: sorted
  tr["default_device"] = s.Transcoder.DefaultDevice;
  tr["max_gpu_transcodes"] = s.Transcoder.MaxGPUTranscodes;
  tr["max_cpu_transcodes"] = s.Transcoder.MaxCPUTranscodes;
  tr["video_codec"] = s.Transcoder.VideoCodec;
  tr["surround_codec"] = s.Transcoder.SurroundCodec;
  tr["tone_mapping"] = s.Transcoder.ToneMapping;
  tr["tone_map_algorithm"] = s.Transcoder.ToneMapAlgorithm;
  tr["constant_quality"] = s.Transcoder.ConstantQuality;
  tr["target_vmaf"] = s.Transcoder.TargetVMAF;
  tr["throttle_seconds"] = s.Transcoder.ThrottleSeconds;
  tr["work_dir"] = s.Transcoder.WorkDir;
  tr["spatial_audio"] = s.Transcoder.SpatialAudio;

  OJ& pv = j["previews"];
  pv["enabled"] = s.Previews.Enabled;
  pv["clip_seconds"] = s.Previews.ClipSeconds;
  pv["height"] = s.Previews.Height;
  pv["hover_clips"] = s.Previews.HoverClips;
  pv["episode_clips"] = s.Previews.EpisodeClips;

  OJ& in = j["intros"];
  in["detect"] = s.Intros.Detect;
  in["show_button"] = s.Intros.ShowButton;
  in["auto_skip"] = s.Intros.AutoSkip;
  in["auto_skip_delay_s"] = s.Intros.AutoSkipDelayS;
  in["button_timeout_s"] = s.Intros.ButtonTimeoutS;
  in["max_scan_minutes"] = s.Intros.MaxScanMinutes;
  in["min_intro_seconds"] = s.Intros.MinIntroSeconds;
  in["max_intro_seconds"] = s.Intros.MaxIntroSeconds;

  j["up_next"] = OJ{{"autoplay", s.UpNext.Autoplay}, {"countdown_s", s.UpNext.CountdownS}};
  // A plain count of bytes and a time in milliseconds; the units are in the key names, here as
  // elsewhere.
  j["playback"] = OJ{{"cache_budget_bytes", s.Playback.CacheBudgetBytes},
                     {"cache_miss_deadline_ms", s.Playback.CacheMissDeadlineMs}};
  j["analysis"] = OJ{{"thumbnails", s.Analysis.Thumbnails},
                     {"chapters", s.Analysis.Chapters},
                     {"credits", s.Analysis.Credits}};

  OJ& rec = j["recommendations"];
  rec["row_limit"] = s.Recommendations.RowLimit;
  rec["similar_rows"] = s.Recommendations.SimilarRows;
  rec["genre_rows"] = s.Recommendations.GenreRows;
  rec["top_rated_minimum"] = s.Recommendations.TopRatedMinimum;
  rec["affinity_half_life_days"] = s.Recommendations.AffinityHalfLifeDays;
  rec["thumb_weight"] = s.Recommendations.ThumbWeight;
  rec["refresh_days"] = s.Recommendations.RefreshDays;

  j["background"] = OJ{{"reserve_transcodes", s.Background.ReserveTranscodes},
                       {"max_pressure", s.Background.MaxPressure}};

  OJ& sc = j["schedule"];
  sc["timezone"] = s.Schedule.Timezone;
  // The windows follow the keys of WindowF in DocumentFields; a new one has to be added in both
  // places.
  sc["scan"] = WindowJSON(s.Schedule.Scan);
  sc["previews"] = WindowJSON(s.Schedule.Previews);
  sc["intros"] = WindowJSON(s.Schedule.Intros);
  sc["subtitles"] = WindowJSON(s.Schedule.Subtitles);
  sc["thumbnails"] = WindowJSON(s.Schedule.Thumbnails);
  sc["chapters"] = WindowJSON(s.Schedule.Chapters);
  sc["credits"] = WindowJSON(s.Schedule.Credits);

  OJ& tv = j["live_tv"];
  tv["enabled"] = s.LiveTV.Enabled;
  tv["tuners"] = OJ::array();
  for (const auto& t : s.LiveTV.Tuners) tv["tuners"].push_back(t);
  const Guide& g = s.LiveTV.Guide;
  // Built on its own and moved in at the end, since it nests below live_tv.
  OJ guide = OJ::object();
  guide["country"] = g.Country;
  guide["postal_code"] = g.PostalCode;
  guide["lineup_type"] = g.LineupType;
  guide["lineup_id"] = g.LineupID;
  guide["headend_id"] = g.HeadendID;
  guide["device"] = g.Device;
  guide["lineup_name"] = g.LineupName;
  guide["days"] = g.Days;
  guide["refresh_hours"] = g.RefreshHours;
  tv["guide"] = std::move(guide);
  tv["dvr"] = OJ{{"library_id", s.LiveTV.DVR.LibraryID},
                 {"start_early_minutes", s.LiveTV.DVR.StartEarlyMinutes},
                 {"end_late_minutes", s.LiveTV.DVR.EndLateMinutes}};
}

// Gives compact text in the writer's fixed order, secrets included, so equal settings encode to
// equal text.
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
  // Names the found type, the member and the expected type, for example "json: cannot unmarshal
  // string into settings field previews.enabled of type bool". The value itself is left out, which
  // keeps a secret in the wrong place out of the message.
  base::Status Fail(const OJ& v, std::string_view path, std::string_view type) {
    return base::Errorf("json: cannot unmarshal {} into settings field {} of type {}",
                        v.type_name(), path, type);
  }

  // For single values null counts as not given: the member keeps what it had. Any other type is an
  // error and is not converted, so the number 5 is refused as a text.
  base::Status Text(const OJ& v, std::string_view path, std::string* out) {
    if (v.is_null()) return base::Ok();
    if (!v.is_string()) return Fail(v, path, "string");
    *out = v.get<std::string>();
    return base::Ok();
  }
  base::Status Switch(const OJ& v, std::string_view path, bool* out) {
    if (v.is_null()) return base::Ok();
    if (!v.is_boolean()) return Fail(v, path, "bool");
    *out = v.get<bool>();
    return base::Ok();
  }
  // The parser stores whole numbers from 0 up as unsigned and negative ones as signed, so both
  // forms have to be handled. Anything with a fraction or exponent is a float and refused, 5.0
  // included.
  base::Status Int(const OJ& v, std::string_view path, int64_t* out) {
    if (v.is_null()) return base::Ok();
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
      return base::Ok();
    }
    // An unsigned value above INT64_MAX would turn negative in the cast: 9223372036854775808 is
    // refused here instead.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t{INT64_MAX}) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
      return base::Ok();
    }
    return Fail(v, path, "int");
  }
  // Whole numbers are fine too: 8 is read as 8.0.
  base::Status Number(const OJ& v, std::string_view path, double* out) {
    if (v.is_null()) return base::Ok();
    if (!v.is_number()) return Fail(v, path, "float64");
    *out = v.get<double>();
    return base::Ok();
  }
  // Unlike a single value, a list is emptied by null. An array replaces the old list rather than
  // adding to it, and is built aside, so a wrong element leaves the old list as it was.
  base::Status Texts(const OJ& v, std::string_view path, std::vector<std::string>* out) {
    if (v.is_null()) {
      out->clear();
      return base::Ok();
    }
    if (!v.is_array()) return Fail(v, path, "[]string");
    std::vector<std::string> list;
    for (const OJ& e : v) {
      std::string s;
      // A null element leaves s as it was made, so it is kept in the list as an empty text.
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
// Ties a member name to the code that reads it. The name is only a view, so it must outlive the
// field; the callers here pass string literals.
struct Field {
  std::string_view name;
  FieldFn fn;
};

// Compares byte by byte with the case folded, so "TMDB_Key" equals "tmdb_key".
bool FoldEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Walks the document's keys, not the fields, so a member the text does not mention is never
// touched. Null changes nothing. The first failing member ends the walk, and the ones read before
// it have already been written.
base::Status Object(const OJ& v, std::string_view path, const std::vector<Field>& fields) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) {
    return base::Errorf("json: cannot unmarshal {} into settings field {} of type object",
                        v.type_name(), path.empty() ? "settings" : path);
  }
  for (const auto& [key, value] : v.items()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
      // Remembers the first field that fits apart from case but goes on looking, as an exact name
      // found later takes precedence.
      if (match == nullptr && FoldEq(f.name, key)) match = &f;
    }
    // Unknown keys are skipped without an error, so a document with members this code does not
    // know still loads.
    if (match == nullptr) continue;
    if (auto st = match->fn(value); !st) return st;
  }
  return base::Ok();
}

// Builds the dotted path for messages: "library" and "trash_days" give "library.trash_days", while
// a top-level name, with nothing before it, gets no leading dot.
std::string Join(std::string_view a, std::string_view b) {
  return a.empty() ? std::string(b) : std::string(a) + "." + std::string(b);
}

// Holds no state, so all fields can share this one.
Decoder D;

// The lambda keeps its own copy of the joined path, as sec may be a local of the caller, as in
// WindowF. It keeps p as a bare pointer, though, so the target must outlive the field. The four
// helpers for the other value types work the same way.
Field TextF(std::string_view sec, std::string_view name, std::string* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return D.Text(v, path, p); }};
}
Field SwitchF(std::string_view sec, std::string_view name, bool* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return D.Switch(v, path, p); }};
}
Field IntF(std::string_view sec, std::string_view name, int64_t* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return D.Int(v, path, p); }};
}
Field NumberF(std::string_view sec, std::string_view name, double* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return D.Number(v, path, p); }};
}
Field TextsF(std::string_view sec, std::string_view name, std::vector<std::string>* p) {
  return {name, [p, path = Join(sec, name)](const OJ& v) { return D.Texts(v, path, p); }};
}
// Takes over the list of inner fields and reads them with Object when its key turns up, which is
// how sections nest to any depth.
Field ObjectF(std::string_view sec, std::string_view name, std::vector<Field> fields) {
  return {name, [fields = std::move(fields), path = Join(sec, name)](const OJ& v) {
            return Object(v, path, fields);
          }};
}

// Gives the members paths such as "schedule.scan.mode". Each is optional: {"mode": "off"} changes
// the mode and keeps the times, so they are still there when the window is turned on again.
Field WindowF(std::string_view name, Window* w) {
  std::string sec = Join("schedule", name);
  return ObjectF(
      "schedule", name,
      {TextF(sec, "mode", &w->Mode), TextF(sec, "start", &w->Start), TextF(sec, "end", &w->End)});
}

// An array replaces the whole list, null empties it. The list is built aside and moved in at the
// end, so a wrong entry leaves the old one in place.
base::Status Renditions(const OJ& v, std::vector<hls::Rendition>* out) {
  constexpr std::string_view kPath = "transcoding.renditions";
  if (v.is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!v.is_array()) return D.Fail(v, kPath, "[]hls.Rendition");
  std::vector<hls::Rendition> list;
  for (const OJ& e : v) {
    // Each entry starts fresh, so one without a bitrate does not take over that of the entry
    // before or of the old list.
    hls::Rendition r;
    auto st = Object(
        e, kPath, {IntF(kPath, "height", &r.Height), IntF(kPath, "bitrate_kbps", &r.BitrateKbps)});
    if (!st) return st;
    list.push_back(r);
  }
  *out = std::move(list);
  return base::Ok();
}

// An object is merged in, unlike the lists: entries for workers it does not name stay. {"a": "x"}
// over {"b": "y"} leaves both, so only null empties the map.
base::Status Devices(const OJ& v, std::map<std::string, std::string>* out) {
  constexpr std::string_view kPath = "transcoder.devices";
  if (v.is_null()) {
    out->clear();
    return base::Ok();
  }
  if (!v.is_object()) return D.Fail(v, kPath, "map[string]string");
  for (const auto& [k, e] : v.items()) {
    // A null entry keeps its key and stores this empty text, so the worker is found in the map and
    // does not get the default device.
    std::string s;
    // Entries are written one by one, so those before a wrong one have been taken by the time this
    // returns.
    if (!e.is_null() && !e.is_string()) return D.Fail(e, kPath, "string");
    if (e.is_string()) s = e.get<std::string>();
    (*out)[k] = std::move(s);
  }
  return base::Ok();
}

// The table that reading works from: one field for each section, each with the fields of its
// members. They hold pointers into *s, so the table must not outlive it, and s must not be moved
// while the table is in use. A setting written by to_json but missing here would be dropped on
// reading without a word.
std::vector<Field> DocumentFields(Settings* s) {
  auto& sv = s->Server;
  auto& lb = s->Library;
  auto& md = s->Metadata;
  auto& st = s->Subtitles;
  auto& tc = s->Transcoding;
  auto& tr = s->Transcoder;
  auto& pv = s->Previews;
  auto& in = s->Intros;
  auto& un = s->UpNext;
  auto& pb = s->Playback;
  auto& an = s->Analysis;
  auto& rc = s->Recommendations;
  auto& bg = s->Background;
  auto& sc = s->Schedule;
  auto& tv = s->LiveTV;
  return {
      ObjectF("", "server",
              {TextF("server", "name", &sv.Name), TextF("server", "public_url", &sv.PublicURL),
               TextF("server", "language", &sv.Language),
               SwitchF("server", "check_for_updates", &sv.CheckForUpdates),
               TextF("server", "trusted_networks", &sv.TrustedNetworks)}),
      ObjectF(
          "", "library",
          {IntF("library", "index_interval_minutes", &lb.IndexIntervalMinutes),
           IntF("library", "probe_concurrency", &lb.ProbeConcurrency),
           IntF("library", "trash_days", &lb.TrashDays),
           ObjectF(
               "library", "audio_names",
               {SwitchF("library.audio_names", "titles", &lb.AudioNames.Titles),
                SwitchF("library.audio_names", "guess_commentary", &lb.AudioNames.GuessCommentary),
                SwitchF("library.audio_names", "keep_titles", &lb.AudioNames.KeepTitles)})}),
      ObjectF("", "metadata",
              {SwitchF("metadata", "cache_artwork", &md.CacheArtwork),
               TextF("metadata", "agent", &md.Agent),
               SwitchF("metadata", "local_assets", &md.LocalAssets),
               TextF("metadata", "tmdb_key", &md.TMDBKey),
               ObjectF("metadata", "opensubtitles",
                       {TextF("metadata.opensubtitles", "username", &md.OpenSubtitles.Username),
                        TextF("metadata.opensubtitles", "password", &md.OpenSubtitles.Password),
                        TextF("metadata.opensubtitles", "api_key", &md.OpenSubtitles.APIKey)})}),
      ObjectF("", "subtitles",
              {SwitchF("subtitles", "pre_extract", &st.PreExtract),
               TextsF("subtitles", "languages", &st.Languages),
               IntF("subtitles", "concurrency", &st.Concurrency)}),
      ObjectF("", "transcoding",
              {Field{"renditions", [&tc](const OJ& v) { return Renditions(v, &tc.Renditions); }},
               IntF("transcoding", "max_encode_height", &tc.MaxEncodeHeight),
               SwitchF("transcoding", "preserve_hdr", &tc.PreserveHDR),
               IntF("transcoding", "surround_bitrate_kbps", &tc.SurroundBitrateKbps),
               IntF("transcoding", "surround_lite_bitrate_kbps", &tc.SurroundLiteBitrateKbps),
               IntF("transcoding", "stereo_bitrate_kbps", &tc.StereoBitrateKbps),
               IntF("transcoding", "stereo_lite_bitrate_kbps", &tc.StereoLiteBitrateKbps)}),
      ObjectF("", "transcoder",
              {Field{"devices", [&tr](const OJ& v) { return Devices(v, &tr.Devices); }},
               TextF("transcoder", "default_device", &tr.DefaultDevice),
               IntF("transcoder", "max_gpu_transcodes", &tr.MaxGPUTranscodes),
               IntF("transcoder", "max_cpu_transcodes", &tr.MaxCPUTranscodes),
               TextF("transcoder", "video_codec", &tr.VideoCodec),
               TextF("transcoder", "surround_codec", &tr.SurroundCodec),
               SwitchF("transcoder", "tone_mapping", &tr.ToneMapping),
               TextF("transcoder", "tone_map_algorithm", &tr.ToneMapAlgorithm),
               SwitchF("transcoder", "constant_quality", &tr.ConstantQuality),
               IntF("transcoder", "target_vmaf", &tr.TargetVMAF),
               IntF("transcoder", "throttle_seconds", &tr.ThrottleSeconds),
               TextF("transcoder", "work_dir", &tr.WorkDir),
               SwitchF("transcoder", "spatial_audio", &tr.SpatialAudio)}),
      ObjectF("", "previews",
              {SwitchF("previews", "enabled", &pv.Enabled),
               IntF("previews", "clip_seconds", &pv.ClipSeconds),
               IntF("previews", "height", &pv.Height),
               SwitchF("previews", "hover_clips", &pv.HoverClips),
               SwitchF("previews", "episode_clips", &pv.EpisodeClips)}),
      ObjectF("", "intros",
              {SwitchF("intros", "detect", &in.Detect),
               SwitchF("intros", "show_button", &in.ShowButton),
               SwitchF("intros", "auto_skip", &in.AutoSkip),
               IntF("intros", "auto_skip_delay_s", &in.AutoSkipDelayS),
               IntF("intros", "button_timeout_s", &in.ButtonTimeoutS),
               IntF("intros", "max_scan_minutes", &in.MaxScanMinutes),
               IntF("intros", "min_intro_seconds", &in.MinIntroSeconds),
               IntF("intros", "max_intro_seconds", &in.MaxIntroSeconds)}),
      ObjectF("", "up_next",
              {SwitchF("up_next", "autoplay", &un.Autoplay),
               IntF("up_next", "countdown_s", &un.CountdownS)}),
      ObjectF("", "playback",
              {IntF("playback", "cache_budget_bytes", &pb.CacheBudgetBytes),
               IntF("playback", "cache_miss_deadline_ms", &pb.CacheMissDeadlineMs)}),
      ObjectF("", "analysis",
              {SwitchF("analysis", "thumbnails", &an.Thumbnails),
               SwitchF("analysis", "chapters", &an.Chapters),
               SwitchF("analysis", "credits", &an.Credits)}),
      ObjectF("", "recommendations",
              {IntF("recommendations", "row_limit", &rc.RowLimit),
               IntF("recommendations", "similar_rows", &rc.SimilarRows),
               IntF("recommendations", "genre_rows", &rc.GenreRows),
               NumberF("recommendations", "top_rated_minimum", &rc.TopRatedMinimum),
               IntF("recommendations", "affinity_half_life_days", &rc.AffinityHalfLifeDays),
               IntF("recommendations", "thumb_weight", &rc.ThumbWeight),
               IntF("recommendations", "refresh_days", &rc.RefreshDays)}),
      ObjectF("", "background",
              {IntF("background", "reserve_transcodes", &bg.ReserveTranscodes),
               NumberF("background", "max_pressure", &bg.MaxPressure)}),
      ObjectF("", "schedule",
              {TextF("schedule", "timezone", &sc.Timezone), WindowF("scan", &sc.Scan),
               WindowF("previews", &sc.Previews), WindowF("intros", &sc.Intros),
               WindowF("subtitles", &sc.Subtitles), WindowF("thumbnails", &sc.Thumbnails),
               WindowF("chapters", &sc.Chapters), WindowF("credits", &sc.Credits)}),
      ObjectF("", "live_tv",
              {SwitchF("live_tv", "enabled", &tv.Enabled), TextsF("live_tv", "tuners", &tv.Tuners),
               ObjectF("live_tv", "guide",
                       {TextF("live_tv.guide", "country", &tv.Guide.Country),
                        TextF("live_tv.guide", "postal_code", &tv.Guide.PostalCode),
                        TextF("live_tv.guide", "lineup_type", &tv.Guide.LineupType),
                        TextF("live_tv.guide", "lineup_id", &tv.Guide.LineupID),
                        TextF("live_tv.guide", "headend_id", &tv.Guide.HeadendID),
                        TextF("live_tv.guide", "device", &tv.Guide.Device),
                        TextF("live_tv.guide", "lineup_name", &tv.Guide.LineupName),
                        IntF("live_tv.guide", "days", &tv.Guide.Days),
                        IntF("live_tv.guide", "refresh_hours", &tv.Guide.RefreshHours)}),
               ObjectF("live_tv", "dvr",
                       {TextF("live_tv.dvr", "library_id", &tv.DVR.LibraryID),
                        IntF("live_tv.dvr", "start_early_minutes", &tv.DVR.StartEarlyMinutes),
                        IntF("live_tv.dvr", "end_late_minutes", &tv.DVR.EndLateMinutes)})}),
  };
}

}  // namespace

// Lays the text over what s already holds: {"intros": {"detect": false}} changes that one switch,
// and over Defaults it gives a full document. A failure can leave s changed in part, so a caller
// that wants all or nothing decodes into a copy. Only types are checked, not whether a value makes
// sense.
base::Status DecodeOver(std::string_view json, Settings* s) {
  // With exceptions off, broken text gives a discarded value instead of a throw, which the next
  // line turns into a status before s is touched.
  OJ j = OJ::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error("invalid character in JSON text");
  // The empty path marks the top level: an array here is reported as the field "settings", and a
  // bare null is accepted and changes nothing.
  return Object(j, "", DocumentFields(s));
}

}  // namespace kavrin::settings
