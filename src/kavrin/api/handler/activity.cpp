// The playback history routes: past sessions, one session's samples (JSON or CSV), the workers'
// load history and the delivery statistics per library.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "kavrin/api/handler/activity_routes.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/api/handler/reply.h"
#include "kavrin/services/live/describe.h"

namespace kavrin::handler {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

namespace {

// Caps the JSON answers, per session or per worker; the CSV download is not thinned. With 4500
// samples the step is (4500 + 1999) / 2000 = 3, which keeps 1500.
constexpr size_t kMaxSamples = 2000;
// A threshold, not a maximum: the line that crosses it still goes out whole in the same block.
constexpr size_t kCSVBlock = 4096;

// The integer of a query value, or nothing when it is absent or not a whole number.
std::optional<int64_t> IntParam(const Request& r, std::string_view name) {
  std::string v = r.url.Query().Get(name);
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The parse must use up the whole text: "12h" stops at the h and counts as absent, as does a
  // number too large for 64 bits. A leading minus is accepted, so callers check the range
  // themselves.
  if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// A value outside the range is replaced by the default, not moved to the nearest bound: with 1 to
// 2160 and a default of 24, 5000 gives 24.
int64_t InRange(std::optional<int64_t> v, int64_t lo, int64_t hi, int64_t otherwise) {
  return v && *v >= lo && *v <= hi ? *v : otherwise;
}

// The stored metrics as JSON values; those that do not decode are left out.
json Metrics(const std::vector<std::string>& texts) {
  json out = json::array();
  for (const auto& t : texts) {
    // With exceptions off, a bad text yields a discarded value, so one damaged sample costs only
    // itself and not the whole answer.
    json v = json::parse(t, nullptr, /*allow_exceptions=*/false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

class ActivityModule final : public Module {
 public:
  explicit ActivityModule(ActivityDeps deps) : deps_(std::move(deps)) {
    // Settled once here, so the handlers can call the clock without testing it.
    if (!deps_.now) deps_.now = base::Now;
  }

  void Mount(Routes& routes) override {
    using M = ActivityModule;
    using G = Gate;
    routes.Add<M>(this, {
                            {"GET", "/activity/history", {}, &M::HandleHistory},
                            {"GET", "/activity/sessions/{id}", {}, &M::HandleSession},
                            {"GET", "/activity/workers/history", {}, &M::HandleWorkerHistory},
                            {"GET", "/activity/playback", {&G::RequireAdmin}, &M::HandlePlayback},
                        });
  }

 private:
  void HandleHistory(ResponseWriter& w, Request& r);
  void HandleSession(ResponseWriter& w, Request& r);
  void HandleWorkerHistory(ResponseWriter& w, Request& r);
  void HandlePlayback(ResponseWriter& w, Request& r);
  void WriteCSV(ResponseWriter& w, std::string_view id,
                const std::vector<store::StreamSampleRow>& rows);

  ActivityDeps deps_;
};

void ActivityModule::HandleHistory(ResponseWriter& w, Request& r) {
  // Up to 2160 hours, which is 90 days.
  int64_t hours = InRange(IntParam(r, "hours"), 1, 2160, 24);
  int64_t limit = InRange(IntParam(r, "limit"), 1, 500, 100);
  auto items = deps_.sessions.RecentPlaySessions(r.Ctx(), deps_.now() - std::chrono::hours(hours),
                                                 static_cast<int>(limit));
  if (!items) return WriteError(w, items.error());
  // Sends back the hours really used, so a client can see when its own value was replaced. The
  // items start as an array, so an empty history reads [] and not null.
  json j = {{"items", json::array()}, {"hours", hours}};
  for (const auto& s : *items) j["items"].push_back(s);
  ReplyJSON(w, 200, j);
}

void ActivityModule::HandleSession(ResponseWriter& w, Request& r) {
  std::string id = r.PathValue("id");
  // Looked up before the samples, so an unknown id is answered with an error and not with an empty
  // list.
  auto session = deps_.sessions.GetPlaySession(r.Ctx(), id);
  if (!session) return WriteError(w, session.error());  // "not found", 404
  auto rows = deps_.sessions.StreamSamples(r.Ctx(), id);
  if (!rows) return WriteError(w, rows.error());
  if (r.url.Query().Get("format") == "csv") return WriteCSV(w, id, *rows);
  std::vector<std::string> texts;
  texts.reserve(rows->size());
  // Moves the metrics out of the rows, so it has to stay below the CSV branch, which still needs
  // them. Thinning then works on raw texts, and the samples it drops are never parsed.
  for (auto& row : *rows) texts.push_back(std::move(row.metrics));
  ReplyJSON(
      w, 200,
      json{{"session", *session}, {"samples", Metrics(Thinned(std::move(texts), kMaxSamples))}});
}

void ActivityModule::WriteCSV(ResponseWriter& w, std::string_view id,
                              const std::vector<store::StreamSampleRow>& rows) {
  w.Headers().Set("Content-Type", "text/csv; charset=utf-8");
  w.Headers().Set("Content-Disposition",
                  "attachment; filename=" + base::Quote("session-" + std::string(id) + ".csv"));
  // The headers must be set before this. From here on the status is sent, and a later failure can
  // only cut the download short.
  w.WriteHeader(200);
  std::string buf = SamplesCSVHeader();
  for (const auto& row : rows) {
    // A sample that does not decode adds an empty string, so it leaves no blank line.
    buf += SampleCSVLine(row);
    if (buf.size() >= kCSVBlock) {
      if (!w.Write(buf)) return;
      buf.clear();
    }
  }
  // Sends what is left below the threshold. For a session without samples that is the header line
  // alone.
  if (!buf.empty()) (void)w.Write(buf);
  (void)w.Flush();
}

void ActivityModule::HandleWorkerHistory(ResponseWriter& w, Request& r) {
  int64_t hours = 6;
  // Here a large value is capped and not replaced: 100 gives 24, while 0, a negative or an
  // unreadable value leaves 6.
  if (auto h = IntParam(r, "hours"); h && *h > 0) hours = std::min<int64_t>(*h, 24);
  auto rows = deps_.sessions.WorkerSamples(r.Ctx(), deps_.now() - std::chrono::hours(hours));
  if (!rows) return WriteError(w, rows.error());
  // Rows come by worker name, then time.
  std::map<std::string, std::vector<std::string>> by_worker;
  // Appending keeps the time order within each worker, which the thinning relies on to spread its
  // picks over the period.
  for (auto& row : *rows) by_worker[row.worker].push_back(std::move(row.metrics));
  json workers = json::object();
  // Thinned worker by worker, so one with many samples does not use up the share of another.
  for (auto& [name, texts] : by_worker)
    workers[name] = Metrics(Thinned(std::move(texts), kMaxSamples));
  ReplyJSON(w, 200, json{{"hours", hours}, {"workers", std::move(workers)}});
}

void ActivityModule::HandlePlayback(ResponseWriter& w, Request& r) {
  int64_t days = 30;
  // Only these three windows are accepted; 14, for instance, falls back to 30.
  if (auto d = IntParam(r, "days"); d && (*d == 7 || *d == 30 || *d == 90)) days = *d;
  base::Time since = deps_.now() - std::chrono::hours(24 * days);
  auto rows = deps_.sessions.PlaybackDeliveries(r.Ctx(), since);
  if (!rows) return WriteError(w, rows.error());
  // The ordered variant keeps the keys as inserted, where plain json would sort them by name.
  nlohmann::ordered_json j;
  j["days"] = days;
  j["since"] = base::FormatRFC3339(since);
  j["libraries"] = live::SummarizeDeliveries(*rows);
  ReplyJSON(w, 200, j);
}

// The shortest decimal text that reads back to v, without an exponent; "" for 0.
std::string Number(double v) {
  // A missing figure arrives here as 0 from Num, so a cell is left empty both for a measured zero
  // and for no measurement.
  if (v == 0 || !std::isfinite(v)) return "";
  // Fixed notation can be long: the largest double takes 309 digits, and the tiniest ones need
  // more than 320 characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return "";
  return std::string(buf, end);
}

// A field quoted when it holds a comma, a double quote or a line break, quotes doubled.
std::string Field(std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// An absent key or a value of another type counts as 0, so incomplete metrics still give a full
// line.
double Num(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}
int64_t Int(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  // A fractional number is cut towards zero, so 3.9 becomes 3.
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}
std::string Text(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}
bool Flag(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}
const json& Member(const json& obj, const char* key) {
  // Static, because a reference to it is returned and must stay valid after the call. The other
  // result points into obj, which therefore has to outlive it.
  static const json kEmpty = json::object();
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmpty;
}

}  // namespace

ModuleFactory ActivityRoutes(ActivityDeps deps) {
  return [deps = std::move(deps)](Gate&) -> std::unique_ptr<Module> {
    return std::make_unique<ActivityModule>(deps);
  };
}

// The 34 names must stay in the order in which SampleCSVLine pushes its fields; a column added or
// moved in one place needs the same change in the other.
std::string SamplesCSVHeader() {
  return "at,state,variant,worker,position_s,bandwidth_kbps,download_kbps,buffer_s,"
         "dropped_frames,decoded_frames,stalls,stall_ms,first_frame_ms,seek_ms,level_switches,"
         "rtt_ms,fragment_ttfb_ms,fragment_ttfb_max_ms,fragment_max_ms,api_to_client_kbps,"
         "worker_to_api_kbps,worker_ttfb_ms,worker_ttfb_max_ms,segments,bytes,transcode_running,"
         "speed,fps,out_time_s,disk_read_mbps,disk_latency_ms,hardware,encoder,errors\n";
}

std::string SampleCSVLine(const store::StreamSampleRow& row) {
  json m = json::parse(row.metrics, nullptr, /*allow_exceptions=*/false);
  if (m.is_discarded() || !m.is_object()) return "";
  // These three refer into m, so m must stay alive and unchanged while the fields are gathered. A
  // missing part reads as an empty object, and its cells take their defaults.
  const json& c = Member(m, "client");
  const json& l = Member(m, "link");
  const json& t = Member(m, "transcode");
  std::vector<std::string> f;
  f.reserve(34);
  f.push_back(base::FormatRFC3339(row.at));
  f.push_back(Field(Text(m, "state")));
  f.push_back(Field(Text(m, "variant")));
  f.push_back(Field(Text(m, "worker")));
  for (const char* k : {"position_s", "bandwidth_kbps", "download_kbps", "buffer_s"}) {
    f.push_back(Number(Num(c, k)));
  }
  // Counts are printed even when zero, unlike the figures that go through Number.
  f.push_back(std::to_string(Int(c, "dropped_frames")));
  f.push_back(std::to_string(Int(c, "decoded_frames")));
  f.push_back(std::to_string(Int(c, "stalls")));
  for (const char* k : {"stall_ms", "first_frame_ms", "seek_ms"}) f.push_back(Number(Num(c, k)));
  f.push_back(std::to_string(Int(c, "level_switches")));
  for (const char* k : {"rtt_ms", "fragment_ttfb_ms", "fragment_ttfb_max_ms", "fragment_max_ms"}) {
    f.push_back(Number(Num(c, k)));
  }
  for (const char* k :
       {"api_to_client_kbps", "worker_to_api_kbps", "worker_ttfb_ms", "worker_ttfb_max_ms"}) {
    f.push_back(Number(Num(l, k)));
  }
  f.push_back(std::to_string(Int(l, "segments")));
  f.push_back(std::to_string(Int(l, "bytes")));
  f.push_back(Flag(t, "running") ? "true" : "false");
  for (const char* k : {"speed", "fps", "out_time_s", "disk_read_mbps", "disk_latency_ms"}) {
    f.push_back(Number(Num(t, k)));
  }
  f.push_back(Flag(t, "hardware") ? "true" : "false");
  f.push_back(Field(Text(t, "encoder")));
  std::string errors;
  // Folds the error counts into one cell, sorted by name: {"net": 2, "decode": 1} becomes
  // "decode=1 net=2". A count that is not a number is shown as 0.
  if (auto it = c.find("errors"); it != c.end() && it->is_object()) {
    std::map<std::string, int64_t> sorted;
    for (auto& [k, v] : it->items()) sorted[k] = v.is_number() ? v.get<int64_t>() : 0;
    for (const auto& [k, v] : sorted) {
      if (!errors.empty()) errors += ' ';
      errors += k + "=" + std::to_string(v);
    }
  }
  f.push_back(Field(errors));
  // Joins without any quoting, so a free text must have gone through Field before it was pushed,
  // or a comma in it would shift the columns after it.
  std::string line;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) line += ',';
    line += f[i];
  }
  return line + "\n";
}

}  // namespace kavrin::handler
