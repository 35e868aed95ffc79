// The client workflow definition: strict reading, the checks and normalisation of a
// registration, the canonical text, and weekly windows.
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/text.h"
#include "salverin/api/clientworkflows/clientworkflows.h"
#include "salverin/api/pathmap/pathmap.h"

namespace salverin::api::clientworkflows {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The members of the transcode rules' match block.
constexpr std::string_view kRuleMatchKeys[] = {
    "library_id",        "containers",       "video_codecs", "glob",
    "skip_target_codec", "min_bitrate_kbps", "min_height",   "max_height",
    "dynamic_range",     "include_globs",    "exclude_globs"};

// Plain error without a prefix. DecodeClientWorkflow, DecodeWindows and NormalizeClientWorkflow
// turn it into a validation error with a "definition: " or "windows: " prefix, while
// DecodeRegistration passes it on bare.
base::Error Problem(std::string message) { return base::Error(std::move(message)); }

// Refuses members of obj not in known, naming the first by its path.
base::Status OnlyKnown(const Json& obj, std::string_view path,
                       std::initializer_list<std::string_view> known) {
  // The caller must already know that obj is an object, since key() throws on iterators of other
  // JSON types. Json keeps keys sorted, so the first unknown member named is the first in key
  // order, not in the order of the text.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) == known.end()) {
      std::string where = path.empty() ? it.key() : std::string(path) + "." + it.key();
      return Problem(fmt::format("unknown member {}", base::Quote(where)));
    }
  }
  return base::Ok();
}

// An absent or null member leaves out untouched, so the field keeps its default; only a wrong type
// is an error. Whether a text is required is decided later, in NormalizeClientWorkflow and
// CheckWindows.
base::Status ReadText(const Json& obj, const char* key, std::string_view path, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return Problem(fmt::format("{}.{} must be a string", path, key));
  out = it->get<std::string>();
  return base::Ok();
}

// Appends to out, so callers pass an empty list. After an error out may hold the strings read so
// far; the callers drop the whole object then.
base::Status ReadTexts(const Json& obj, const char* key, std::string_view path,
                       std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return Problem(fmt::format("{}.{} must be a list of strings", path, key));
  for (const Json& v : *it) {
    if (!v.is_string()) return Problem(fmt::format("{}.{} must be a list of strings", path, key));
    out.push_back(v.get<std::string>());
  }
  return base::Ok();
}

// Floats are refused even when they are whole, so 2 passes and 2.0 does not. The parser stores
// non-negative integers as unsigned, hence the separate test: a value above INT64_MAX would turn
// negative in the conversion to int64_t.
base::Status ReadInt(const Json& v, std::string_view what, int64_t& out) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Problem(fmt::format("{} is out of range", what));
    }
    out = v.get<int64_t>();
    return base::Ok();
  }
  return Problem(fmt::format("{} must be a whole number", what));
}

// Evaluates expr once and returns its error from the enclosing function, which may return a Status
// or a Result. The do-while makes it a single statement, so it also works as the body of an if
// without braces, as DecodeRegistration uses it.
#define CW_TRY(expr)               \
  do {                             \
    if (auto st_ = (expr); !st_) { \
      return st_.error();          \
    }                              \
  } while (0)

// Checks types and member names only. That days lie in 0 to 6, that times read as HH:MM and that
// the zone exists is left to CheckWindows.
base::Result<Windows> ReadWindows(const Json& j, std::string_view path) {
  if (!j.is_object()) return Problem(fmt::format("{} must be an object", path));
  CW_TRY(OnlyKnown(j, path, {"time_zone", "weekly"}));
  Windows w;
  CW_TRY(ReadText(j, "time_zone", path, w.time_zone));
  auto it = j.find("weekly");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Problem(fmt::format("{}.weekly must be a list", path));
    for (size_t i = 0; i < it->size(); ++i) {
      const Json& e = (*it)[i];
      const std::string p = fmt::format("{}.weekly[{}]", path, i);
      if (!e.is_object()) return Problem(fmt::format("{} must be an object", p));
      CW_TRY(OnlyKnown(e, p, {"days", "start", "end"}));
      Window win;
      if (auto d = e.find("days"); d != e.end() && !d->is_null()) {
        if (!d->is_array()) return Problem(fmt::format("{}.days must be a list of days", p));
        for (const Json& v : *d) {
          int64_t day = 0;
          // A bad entry is reported under the list's path, without its index, for example
          // windows.weekly[0].days must be a whole number.
          CW_TRY(ReadInt(v, p + ".days", day));
          win.days.push_back(day);
        }
      }
      CW_TRY(ReadText(e, "start", p, win.start));
      CW_TRY(ReadText(e, "end", p, win.end));
      w.weekly.push_back(std::move(win));
    }
  }
  return w;
}

// The match object mixes three members of this module with those of the transcode rules. They are
// split here: the three are read directly and the others are gathered for rules::DecodeMatch.
base::Result<Match> ReadMatch(const Json& j) {
  if (!j.is_object()) return Problem("match must be an object");
  Match m;
  Json rest = Json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k == "path_prefix" || k == "exclude_path_prefixes" || k == "followed_libraries") continue;
    // A rule member reaches rules::DecodeMatch only if kRuleMatchKeys lists it, so a new one must
    // be added there too or it is refused here as unknown.
    if (std::find(std::begin(kRuleMatchKeys), std::end(kRuleMatchKeys), k) ==
        std::end(kRuleMatchKeys)) {
      return Problem(fmt::format("unknown member {}", base::Quote("match." + k)));
    }
    rest[k] = it.value();
  }
  CW_TRY(ReadText(j, "path_prefix", "match", m.path_prefix));
  CW_TRY(ReadTexts(j, "exclude_path_prefixes", "match", m.exclude_path_prefixes));
  if (auto it = j.find("followed_libraries"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Problem("match.followed_libraries must be true or false");
    m.followed_libraries = it->get<bool>();
  }
  auto rule = rules::DecodeMatch(rest);
  if (!rule) return rule.error();
  m.rule = std::move(*rule);
  return m;
}

// The index i serves only the error paths, such as steps[2].op. An op_version that is absent or
// null keeps the field's default.
base::Result<Step> ReadStep(const Json& j, size_t i) {
  const std::string p = fmt::format("steps[{}]", i);
  if (!j.is_object()) return Problem(fmt::format("{} must be an object", p));
  CW_TRY(OnlyKnown(j, p, {"id", "op", "op_version", "params", "after", "output"}));
  Step s;
  CW_TRY(ReadText(j, "id", p, s.id));
  CW_TRY(ReadText(j, "op", p, s.op));
  if (auto it = j.find("op_version"); it != j.end() && !it->is_null()) {
    CW_TRY(ReadInt(*it, p + ".op_version", s.op_version));
  }
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Problem(fmt::format("{}.params must be an object", p));
    // nlohmann::json keeps object keys sorted at every depth: its text is the canonical one.
    s.params = Json(*it).dump();
  }
  CW_TRY(ReadTexts(j, "after", p, s.after));
  CW_TRY(ReadText(j, "output", p, s.output));
  return s;
}

// All four members may be absent, because this checks shape, not completeness;
// NormalizeClientWorkflow reports an empty trigger or an empty step list. Any fifth member is
// refused, so a caller with extra members in the same object must remove them first.
base::Result<Definition> ReadDefinition(const Json& j) {
  if (!j.is_object()) return Problem("a definition must be a JSON object");
  CW_TRY(OnlyKnown(j, "", {"match", "trigger", "steps", "windows"}));
  Definition d;
  if (auto it = j.find("match"); it != j.end() && !it->is_null()) {
    auto m = ReadMatch(*it);
    if (!m) return m.error();
    d.match = std::move(*m);
  }
  if (auto it = j.find("trigger"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Problem("trigger must be an object");
    CW_TRY(OnlyKnown(*it, "trigger", {"kind"}));
    CW_TRY(ReadText(*it, "kind", "trigger", d.trigger));
  }
  if (auto it = j.find("steps"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Problem("steps must be a list");
    for (size_t i = 0; i < it->size(); ++i) {
      auto s = ReadStep((*it)[i], i);
      if (!s) return s.error();
      d.steps.push_back(std::move(*s));
    }
  }
  // Without this member d.windows stays unset, which ScanTriggeredWorkflows takes as no limit on
  // the time of day.
  if (auto it = j.find("windows"); it != j.end() && !it->is_null()) {
    auto w = ReadWindows(*it, "windows");
    if (!w) return w.error();
    d.windows = std::move(*w);
  }
  return d;
}

// Accepts 1 to 63 characters from a-z, 0-9 and the hyphen, with no hyphen in first place: "a-1"
// and "a-" pass, "-a" and "A1" do not. It holds for workflow names and step ids. Neither can
// contain a colon, which ExternalID uses to separate its parts.
bool NameForm(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto ok = [](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (!first && c == '-');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (!ok(s[i], i == 0)) return false;
  }
  return true;
}

// "HH:MM" on a 24-hour clock, 00:00 to 23:59.
bool ClockTime(std::string_view s) {
  // The width is fixed, so "7:30" is refused and must be "07:30". "24:00" is refused as well; a
  // window that runs to midnight ends at "00:00", which Windows::OpenAt reads as the end of the
  // starting day.
  if (s.size() != 5 || s[2] != ':') return false;
  for (size_t i : {0, 1, 3, 4}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  return h <= 23 && m <= 59;
}

// Minutes after midnight of "H:M"; text that does not read that way is 0.
int Minutes(const std::string& s) {
  int h = 0;
  int m = 0;
  // %d reads decimal even with a leading zero, so "08:30" gives 8 * 60 + 30 = 510. This scan is
  // looser than ClockTime and does not check ranges.
  if (std::sscanf(s.c_str(), "%d:%d", &h, &m) != 2) return 0;
  return h * 60 + m;
}

// locate_zone throws for a name it does not know; null is returned instead, so that CheckWindows
// can report it and OpenAt can fall back. The zone belongs to the date library's database and must
// not be deleted.
const date::time_zone* LoadZone(const std::string& name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

void SortUnique(std::vector<std::string>& v) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first. It also gives
  // lists whose order carries no meaning a single form, so that two spellings of the same set end
  // in the same canonical text.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

OJson MatchJSON(const Match& m) {
  // The rule's members come first and the three of this module follow. OJson keeps insertion
  // order, so the order of these lines is part of the canonical text. Members at their default are
  // left out rather than written as empty or false.
  OJson j = m.rule;
  if (!m.path_prefix.empty()) j["path_prefix"] = m.path_prefix;
  if (!m.exclude_path_prefixes.empty()) j["exclude_path_prefixes"] = m.exclude_path_prefixes;
  if (m.followed_libraries) j["followed_libraries"] = true;
  return j;
}

}  // namespace

void to_json(OJson& j, const Windows& w) {
  j = OJson::object();
  j["time_zone"] = w.time_zone;
  OJson weekly = OJson::array();
  for (const Window& x : w.weekly) {
    weekly.push_back(OJson{{"days", x.days}, {"start", x.start}, {"end", x.end}});
  }
  j["weekly"] = std::move(weekly);
}

// Members are written in a fixed order and empty optional ones are left out, so equal definitions
// give equal text. Reordering these lines would change the text of definitions that did not
// change. Sorted lists and pinned versions are not made here; they come from
// NormalizeClientWorkflow.
std::string Canonical(const Definition& d) {
  OJson j = OJson::object();
  j["match"] = MatchJSON(d.match);
  j["trigger"] = OJson{{"kind", d.trigger}};
  OJson steps = OJson::array();
  for (const Step& s : d.steps) {
    OJson o = OJson::object();
    o["id"] = s.id;
    o["op"] = s.op;
    o["op_version"] = s.op_version;
    if (!s.params.empty()) {
      // The params text was dumped with sorted keys by ReadStep, and the ordered parse keeps that
      // order. Text that does not parse gives a discarded value, which is no object, so params is
      // then left out.
      OJson p = OJson::parse(s.params, nullptr, false);
      if (p.is_object() && !p.empty()) o["params"] = std::move(p);
    }
    if (!s.after.empty()) o["after"] = s.after;
    if (!s.output.empty()) o["output"] = s.output;
    steps.push_back(std::move(o));
  }
  j["steps"] = std::move(steps);
  // Windows without weekly entries restrict nothing, as OpenAt shows, so they are written the same
  // way as no windows at all.
  if (d.windows && !d.windows->weekly.empty()) j["windows"] = *d.windows;
  return j.dump();
}

// Reads a definition without repeating the checks of NormalizeClientWorkflow, so a step whose
// operation has left the catalogue still decodes. With exceptions switched off, bad JSON gives a
// discarded value instead of a throw.
base::Result<Definition> DecodeClientWorkflow(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return rules::MakeValidationError("definition: the text is not JSON");
  auto d = ReadDefinition(j);
  if (!d) return rules::MakeValidationError("definition: " + d.error().Message());
  return d;
}

// The body is a definition with version and enabled alongside it. Those two are read and erased
// first, because ReadDefinition refuses members it does not know; a null one keeps its default but
// must still be erased.
base::Result<Registration> DecodeRegistration(std::string_view body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return Problem("the body is not JSON");
  if (!j.is_object()) return Problem("the body must be a JSON object");
  Registration r;
  if (auto it = j.find("version"); it != j.end()) {
    if (!it->is_null()) CW_TRY(ReadInt(*it, "version", r.version));
    j.erase(it);
  }
  if (auto it = j.find("enabled"); it != j.end()) {
    if (!it->is_null()) {
      if (!it->is_boolean()) return Problem("enabled must be true or false");
      r.enabled = it->get<bool>();
    }
    j.erase(it);
  }
  // The definition's members are read strictly here so that a wrong key is a body error.
  auto d = ReadDefinition(j);
  if (!d) return d.error();
  // This is the client's definition as compact JSON with sorted keys, not yet the canonical text:
  // no defaults are filled in and no values are checked. NormalizeClientWorkflow does both.
  r.definition = j.dump();
  return r;
}

// Reports each problem and goes on, so a client sees them together. It also changes w: the days of
// each window are sorted and repeated ones dropped, so [5, 1, 5] becomes [1, 5].
void CheckWindows(Windows& w, std::string_view label,
                  const std::function<void(std::string)>& report) {
  // With no weekly entries the time zone is not looked at, not even a misspelt one;
  // NormalizeClientWorkflow then drops the windows altogether.
  if (w.weekly.empty()) return;
  if (w.time_zone.empty()) {
    report(fmt::format("{}.time_zone is required, an IANA zone such as America/Denver", label));
  } else if (LoadZone(w.time_zone) == nullptr) {
    report(
        fmt::format("{}.time_zone {} is not an IANA zone name", label, base::Quote(w.time_zone)));
  }
  for (size_t i = 0; i < w.weekly.size(); ++i) {
    Window& x = w.weekly[i];
    const std::string p = fmt::format("{}.weekly[{}]", label, i);
    if (x.days.empty()) {
      report(fmt::format("{}.days must name at least one day, 0 (Sunday) to 6 (Saturday)", p));
    }
    for (int64_t d : x.days) {
      if (d < 0 || d > 6) {
        report(fmt::format("{}.days: {} is not a day; use 0 (Sunday) to 6 (Saturday)", p, d));
      }
    }
    std::sort(x.days.begin(), x.days.end());
    x.days.erase(std::unique(x.days.begin(), x.days.end()), x.days.end());
    if (!ClockTime(x.start)) {
      report(fmt::format("{}.start must be a 24h HH:MM time, got {}", p, base::Quote(x.start)));
    }
    if (!ClockTime(x.end)) {
      report(fmt::format("{}.end must be a 24h HH:MM time, got {}", p, base::Quote(x.end)));
    }
  }
}

base::Result<Windows> DecodeWindows(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return rules::MakeValidationError("windows: the text is not JSON");
  auto w = ReadWindows(j, "windows");
  if (!w) return rules::MakeValidationError("windows: " + w.error().Message());
  return w;
}

// Windows stored on the workflow replace those of the definition as a whole; the two are not
// merged. An override with an empty weekly list still wins and means always open. If the stored
// text cannot be read, the definition's windows apply.
std::optional<Windows> EffectiveWindows(const store::ClientWorkflow& w, const Definition& d) {
  if (!w.windows.empty()) {
    if (auto o = DecodeWindows(w.windows)) return *o;
  }
  return d.windows;
}

bool Windows::OpenAt(base::Time t) const {
  if (weekly.empty()) return true;
  const date::time_zone* zone = LoadZone(time_zone);
  // A zone that is empty or unknown on this machine does not close the workflow; its times are
  // then read as UTC.
  if (zone == nullptr) zone = date::locate_zone("UTC");
  const auto local = zone->to_local(std::chrono::time_point_cast<std::chrono::seconds>(t));
  const auto day = date::floor<date::days>(local);
  // c_encoding counts from Sunday as 0 to Saturday as 6, the same numbers as Window::days.
  const int64_t d = date::weekday(day).c_encoding();
  // Yesterday's weekday. Adding 6 instead of subtracting 1 keeps the remainder from going
  // negative: Sunday 0 gives 6 % 7 = 6, Saturday.
  const int64_t y = (d + 6) % 7;
  // Both values are local wall-clock times, so m compares directly with the HH:MM of a window.
  // Seconds are cut off: 16:59:59 is minute 1019, still inside a window that ends at 17:00, minute
  // 1020.
  const auto since = std::chrono::duration_cast<std::chrono::minutes>(local - day);
  const int m = static_cast<int>(since.count());
  auto has = [](const Window& w, int64_t day_of_week) {
    return std::find(w.days.begin(), w.days.end(), day_of_week) != w.days.end();
  };
  for (const Window& w : weekly) {
    const int s = Minutes(w.start);
    const int e = Minutes(w.end);
    if (s < e) {
      // The start is included and the end is not, so 09:00 to 12:00 and 12:00 to 15:00 meet
      // without overlapping.
      if (has(w, d) && s <= m && m < e) return true;
    } else if ((has(w, d) && m >= s) || (has(w, y) && m < e)) {
      // The window runs past midnight and its days name the day it starts. Friday (5) 22:00 to
      // 06:00 gives s = 1320 and e = 360. On Saturday at 05:00, d = 6, y = 5 and m = 300, so the
      // second half matches; at 06:00 it is closed. Equal start and end give 24 hours from the
      // start.
      return true;
    }
  }
  return false;
}

// Reads the definition, checks it against the catalogue and returns its canonical text. A shape
// error ends the work at once; later problems are collected and returned together. The checks also
// rewrite d on the way (cleaned paths, sorted lists, pinned versions), and Canonical writes that
// changed d.
base::Result<std::string> NormalizeClientWorkflow(std::string_view name, int64_t version,
                                                  std::string_view definition,
                                                  const catalogue::Registry& catalogue) {
  Json j = Json::parse(definition, nullptr, false);
  // Text that is not JSON is passed on as null, so it gets the same answer as a JSON value of the
  // wrong type: a definition must be a JSON object.
  auto read = ReadDefinition(j.is_discarded() ? Json() : j);
  if (!read) return rules::MakeValidationError("definition: " + read.error().Message());
  Definition d = std::move(*read);

  std::vector<std::string> problems;
  auto report = [&](std::string p) { problems.push_back(std::move(p)); };
  if (!NameForm(name)) {
    report(fmt::format("name {} must be lower-case letters, digits and hyphens, at most 63 long",
                       base::Quote(name)));
  }
  if (version < 1) report("version must be 1 or more");
  rules::ValidateMatch(report, d.match.rule);
  // ReadMatch accepts this member because it shares its key list with the transcode rules. It is
  // refused here, so the client learns why instead of reading that the member is unknown.
  if (d.match.rule.skip_target_codec) {
    report("match.skip_target_codec applies only to transcode rules");
  }
  Match& m = d.match;
  if (!m.path_prefix.empty()) {
    if (m.path_prefix[0] != '/') {
      report(
          fmt::format("match.path_prefix {} must be an absolute path", base::Quote(m.path_prefix)));
    } else if (!m.rule.library_id.empty()) {
      report("match takes a library_id or a path_prefix, not both");
    } else if (pathmap::Clean(m.path_prefix) == "/") {
      // The root is refused because LiesIn strips the slash and an empty folder holds nothing, so
      // such a prefix would reach no library. To cover every followed library, a client leaves
      // path_prefix out.
      report("match.path_prefix must name a folder below /");
    }
    if (m.path_prefix[0] == '/') m.path_prefix = pathmap::Clean(m.path_prefix);
  }
  for (std::string& e : m.exclude_path_prefixes) {
    if (e.empty() || e[0] != '/') {
      report(
          fmt::format("match.exclude_path_prefixes {} must be an absolute path", base::Quote(e)));
      continue;
    }
    // Cleaned before SortUnique runs, so two spellings that Clean turns into the same path end up
    // as one entry.
    e = pathmap::Clean(e);
    if (e == "/") report("match.exclude_path_prefixes must name folders below /");
  }
  SortUnique(m.exclude_path_prefixes);

  if (d.trigger.empty()) {
    report(fmt::format("trigger.kind is required: {}, {} or {}", kTriggerNewFile, kTriggerProbed,
                       kTriggerOnRequest));
  } else if (d.trigger == "schedule" || d.trigger == "group-complete") {
    report(fmt::format("trigger.kind {} is not supported yet", base::Quote(d.trigger)));
  } else if (d.trigger != kTriggerNewFile && d.trigger != kTriggerProbed &&
             d.trigger != kTriggerOnRequest) {
    report(fmt::format("trigger.kind {} must be {}, {} or {}", base::Quote(d.trigger),
                       kTriggerNewFile, kTriggerProbed, kTriggerOnRequest));
  }
  if (d.windows) {
    CheckWindows(*d.windows, "windows", report);
    if (d.windows->weekly.empty()) d.windows.reset();
  }
  if (d.steps.empty()) report("steps must name at least one operation");
  if (d.steps.size() > kMaxSteps) {
    report(fmt::format("steps has {} operations, more than {}", d.steps.size(), kMaxSteps));
  }
  // Ids of the steps already passed. Since after may name only these, the steps cannot form a
  // cycle and the list order is always a possible running order.
  std::set<std::string> earlier;
  for (size_t i = 0; i < d.steps.size(); ++i) {
    Step& s = d.steps[i];
    const std::string label = fmt::format("steps[{}]", i);
    if (!NameForm(s.id)) {
      report(fmt::format("{}.id {} must be lower-case letters, digits and hyphens", label,
                         base::Quote(s.id)));
    } else if (earlier.contains(s.id)) {
      report(fmt::format("{}.id {} is used twice", label, base::Quote(s.id)));
    }
    for (const std::string& a : s.after) {
      if (!earlier.contains(a)) {
        report(fmt::format("{}.after {} must name an earlier step", label, base::Quote(a)));
      }
    }
    // Inserted after the check of s.after, so a step that names itself is refused. A malformed id
    // is inserted too, which spares later steps that refer to it a second, misleading report.
    earlier.insert(s.id);
    SortUnique(s.after);

    const std::vector<int> versions = catalogue.Versions(s.op);
    if (versions.empty()) {
      report(fmt::format("{}.op {} is not a catalogue operation", label, base::Quote(s.op)));
      continue;
    }
    // Zero means that the client gave no version. The last version in the catalogue's list is
    // written into the definition, so the canonical text names a fixed version and a later
    // catalogue entry does not change what the workflow runs.
    if (s.op_version == 0) s.op_version = versions.back();
    // The range is tested before the cast to int. Otherwise 4294967297 could be cut down to 1 and
    // find an operation that the client did not ask for.
    auto [op, found] = s.op_version > 0 && s.op_version <= INT32_MAX
                           ? catalogue.Lookup(s.op, static_cast<int>(s.op_version))
                           : std::pair<catalogue::Operation, bool>{catalogue::Operation{}, false};
    if (!found) {
      report(fmt::format("{}: the catalogue has no {}@{}", label, s.op, s.op_version));
      continue;
    }
    if (!op.client_submittable) {
      report(fmt::format("{}.op {} is Salverin's own and cannot be used by a client", label, s.op));
      continue;
    }
    // This parse has no error handling because s.params is either empty or text that ReadStep
    // dumped from a parsed object.
    Json params = s.params.empty() ? Json::object() : Json::parse(s.params);
    if (auto st = catalogue::ValidateSubmitted(op, params, {}); !st) {
      std::string msg = st.error().Message();
      std::string_view rest = msg;
      // The error text starts with the general invalid-params phrase. It is cut off, with the
      // colon after it, because the report already says which step's params are meant.
      if (rest.starts_with(catalogue::ErrInvalidParams.Text())) {
        rest.remove_prefix(catalogue::ErrInvalidParams.Text().size());
        if (rest.starts_with(": ")) rest.remove_prefix(2);
      }
      report(fmt::format("{}.params: {}", label, rest));
    }
    if (!s.output.empty()) {
      // ReadStep still accepts the member, so a definition that carries it can be decoded; only
      // registering one is refused.
      report(
          fmt::format("{}.output is no longer accepted; outputs go to the library's store", label));
    }
    if (!op.destination.empty()) {
      bool files = std::any_of(op.results.begin(), op.results.end(),
                               [](const catalogue::Field& f) { return f.name == "files"; });
      if (!files)
        report(fmt::format("{}.op {} has a destination but reports no files", label, s.op));
    }
    // A client may send an empty object or leave params out; both are stored as an empty text and
    // mean the same.
    if (params.empty()) s.params.clear();
  }
  if (!problems.empty()) {
    std::string all;
    for (const std::string& p : problems) {
      if (!all.empty()) all += "; ";
      all += p;
    }
    return rules::MakeValidationError(std::move(all));
  }
  return Canonical(d);
}

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kCreated:
      return "created";
    case Outcome::kUpdated:
      return "updated";
    case Outcome::kUnchanged:
      return "unchanged";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new outcome is not handled.
  return "";
}

}  // namespace salverin::api::clientworkflows
