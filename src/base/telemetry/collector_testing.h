// A stand-in OpenTelemetry collector on loopback for tests: it takes OTLP/HTTP JSON on
// "/v1/traces", "/v1/metrics" and "/v1/logs", decodes each request, and can answer with chosen
// statuses or hold every request until released (a collector that hangs).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/net/net.h"

namespace base::telemetry::testing {

// A status other than 200 is sent back without looking at the body; with 200 the request must
// still pass the JSON check, or it gets 400.
struct Answer {
  int status = 200;
  std::string retry_after;  // the Retry-After header, when not empty
};

// Handlers write the recorded requests while the test reads them, so both sides take mu_ and the
// accessors return copies. A test can therefore walk a result while more requests come in.
class Collector {
 public:
  Collector() {
    server_ = std::make_unique<http::Server>([this](http::ResponseWriter& w, http::Request& r) {
      // Read before taking mu_, so a slow body does not hold up the accessors. The limit is 16 <<
      // 20 bytes, 16 MiB.
      auto body = http::ReadAll(*r.body, 16 << 20);
      Answer a;
      {
        std::unique_lock l(mu_);
        // Counted before the wait and before the body is checked, so held and refused requests
        // show in Attempts though not in Got.
        ++attempts_[r.url.path];
        // The wait gives up mu_ while it sleeps; otherwise Release could not clear hold_ and the
        // accessors would block for as long as requests are held.
        cv_.wait(l, [this] { return !hold_; });
        // One queue is shared by the paths. Answers are handed out as requests pass the wait,
        // which after a Hold need not be the order they arrived in.
        if (!answers_.empty()) {
          a = answers_.front();
          answers_.pop_front();
        }
        if (a.status == 200) {
          // The false argument turns a parse error into a discarded value instead of an exception.
          // A body that fails to parse ends in 400 and is not recorded.
          auto j = nlohmann::json::parse(body.value_or(""), nullptr, false);
          if (j.is_discarded() || r.header.Get("Content-Type") != "application/json") {
            a.status = 400;
          } else {
            got_[r.url.path].push_back(std::move(j));
            headers_[r.url.path] = r.header;
          }
        }
      }
      cv_.notify_all();
      if (!a.retry_after.empty()) w.Headers().Set("Retry-After", a.retry_after);
      w.Headers().Set("Content-Type", "application/json");
      w.WriteHeader(a.status);
      (void)w.Write("{}");
    });
    // Port 0 lets the system choose a free port, so collectors can run side by side; Addr is read
    // for URL before the listener is moved away. If Listen fails, no thread starts and addr_ stays
    // empty.
    auto l = net::Listen("127.0.0.1:0");
    if (l) {
      addr_ = (*l)->Addr();
      listener_ = std::move(*l);
      serving_ = std::thread([this] { (void)server_->Serve(*listener_); });
    }
  }
  // Release comes first, because a handler still waiting on cv_ would never finish. The join
  // relies on Close making Serve return, and must be over before listener_ and server_ are
  // destroyed, since the thread uses both.
  ~Collector() {
    Release();
    server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  std::string URL() const { return "http://" + addr_; }

  // The next requests get these answers, in order; then 200 again.
  void AnswerWith(std::vector<Answer> answers) {
    std::lock_guard l(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  // Every request waits until Release.
  void Hold() {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  void Release() {
    {
      std::lock_guard l(mu_);
      // Changed under mu_, so a handler cannot test hold_ and then miss the notification before it
      // sleeps.
      hold_ = false;
    }
    cv_.notify_all();
  }

  // The requests accepted on path so far.
  std::vector<nlohmann::json> Got(const std::string& path) {
    std::lock_guard l(mu_);
    // For a path not seen yet, operator[] adds an empty entry and returns that, which is why the
    // method is not const.
    return got_[path];
  }
  int Attempts(const std::string& path) {
    std::lock_guard l(mu_);
    return attempts_[path];
  }
  http::Header Headers(const std::string& path) {
    std::lock_guard l(mu_);
    return headers_[path];
  }

  // Every span of the accepted trace requests, with its resource's "service.name".
  struct SpanSeen {
    std::string service, name, trace_id, span_id, parent;
    nlohmann::json span;
  };
  std::vector<SpanSeen> Spans() {
    std::vector<SpanSeen> out;
    for (const auto& req : Got("/v1/traces")) {
      for (const auto& rs : req["resourceSpans"]) {
        std::string service = Attribute(rs["resource"]["attributes"], "service.name");
        for (const auto& ss : rs["scopeSpans"]) {
          for (const auto& s : ss["spans"]) {
            // value() gives a missing field as an empty string, so a root span sent without
            // parentSpanId has an empty parent.
            out.push_back({service, s.value("name", ""), s.value("traceId", ""),
                           s.value("spanId", ""), s.value("parentSpanId", ""), s});
          }
        }
      }
    }
    return out;
  }
  // Every log record, with its resource's "service.name".
  std::vector<std::pair<std::string, nlohmann::json>> Logs() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& req : Got("/v1/logs")) {
      for (const auto& rl : req["resourceLogs"]) {
        std::string service = Attribute(rl["resource"]["attributes"], "service.name");
        for (const auto& sl : rl["scopeLogs"]) {
          for (const auto& rec : sl["logRecords"]) out.emplace_back(service, rec);
        }
      }
    }
    return out;
  }
  // The metrics of the last accepted metrics request, by name.
  std::map<std::string, nlohmann::json> Metrics() {
    std::map<std::string, nlohmann::json> out;
    auto all = Got("/v1/metrics");
    if (all.empty()) return out;
    for (const auto& rm : all.back()["resourceMetrics"]) {
      for (const auto& sm : rm["scopeMetrics"]) {
        for (const auto& m : sm["metrics"]) out[m.value("name", "")] = m;
      }
    }
    return out;
  }

  // The string value of the attribute key in an OTLP attribute list; "" when absent.
  static std::string Attribute(const nlohmann::json& attrs, const std::string& key) {
    if (!attrs.is_array()) return "";
    for (const auto& a : attrs) {
      if (a.value("key", "") == key) {
        const auto& v = a["value"];
        if (v.contains("stringValue")) return v["stringValue"];
        if (v.contains("intValue")) return v["intValue"].dump();
        return v.dump();
      }
    }
    return "";
  }

 private:
  // Guards hold_ and the four containers after it; the members from server_ on are set in the
  // constructor.
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::deque<Answer> answers_;
  std::map<std::string, std::vector<nlohmann::json>> got_;
  std::map<std::string, int> attempts_;
  std::map<std::string, http::Header> headers_;
  std::unique_ptr<http::Server> server_;
  net::ListenerPtr listener_;
  std::string addr_;
  std::thread serving_;
};

// A reader of the Prometheus text exposition format, strict the way a scraper's check is: every
// line a comment, a HELP or TYPE line, or a sample; names and label names well formed; label
// values quoted with only \\, \" and \n escapes; values numbers; a family's HELP and TYPE before
// its samples, once each; no sample line twice; a histogram's buckets rising to "+Inf" with its
// _count equal to that bucket. Problems come back as text, none when the exposition is sound.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  // An infinite value is kept as 1e308 or -1e308, and NaN as 0.
  double value = 0;
};
struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types, help;
  std::vector<std::string> problems;
};

// A colon is accepted in metric names but not in label names, and a digit not as the first
// character: "a:b" passes only with label false, "2xx" never.
inline bool PromNameOK(const std::string& n, bool label) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (!label && c == ':') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Reads the text line by line in one pass, then checks histograms on the collected samples. A
// problem does not stop the reading: a sample with a bad name or value is noted and kept, while
// one whose labels never close or that has no value is noted and dropped.
inline Exposition ParseExposition(const std::string& text) {
  Exposition e;
  std::set<std::string> seen_lines, sampled;
  // Maps a sample name to its family, but strips a suffix only when the shorter name already has a
  // TYPE line: with "# TYPE x histogram" seen, x_bucket belongs to x, while a gauge named y_count
  // stays y_count.
  auto family = [&e](const std::string& name) {
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string s = suffix;
      if (name.size() > s.size() && name.ends_with(s)) {
        std::string base = name.substr(0, name.size() - s.size());
        if (e.types.contains(base)) return base;
      }
    }
    return name;
  };
  size_t at = 0;
  int lineno = 0;
  if (!text.empty() && text.back() != '\n') e.problems.push_back("no newline at the end");
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    ++lineno;
    std::string where = "line " + std::to_string(lineno) + ": ";
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      bool help = line[2] == 'H';
      std::string rest = line.substr(7);
      std::string name = rest.substr(0, rest.find(' '));
      std::string arg = rest.find(' ') == std::string::npos ? "" : rest.substr(rest.find(' ') + 1);
      if (!PromNameOK(name, false)) e.problems.push_back(where + "bad metric name " + name);
      auto& into = help ? e.help : e.types;
      if (into.contains(name)) e.problems.push_back(where + "second " + (help ? "HELP" : "TYPE"));
      if (sampled.contains(name)) e.problems.push_back(where + "HELP or TYPE after samples");
      if (!help && arg != "counter" && arg != "gauge" && arg != "histogram" && arg != "summary" &&
          arg != "untyped") {
        e.problems.push_back(where + "unknown type " + arg);
      }
      into[name] = arg;
      continue;
    }
    if (line[0] == '#') continue;
    // The key is the text before the last space, so x{a="1"} 1 and x{a="1"} 2 count as a repeat
    // although their values differ.
    if (!seen_lines.insert(line.substr(0, line.rfind(' '))).second) {
      e.problems.push_back(where + "sample repeated");
    }
    Sample s;
    size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    s.name = line.substr(0, i);
    if (!PromNameOK(s.name, false)) e.problems.push_back(where + "bad metric name " + s.name);
    if (i < line.size() && line[i] == '{') {
      ++i;
      // Each turn reads one key="value" pair. A break leaves i inside the braces, so one broken
      // label can add a second problem: x{ab} 1 gives "label without =" and then "no value".
      while (i < line.size() && line[i] != '}') {
        size_t eq = line.find('=', i);
        if (eq == std::string::npos) {
          e.problems.push_back(where + "label without =");
          break;
        }
        std::string key = line.substr(i, eq - i);
        if (!PromNameOK(key, true)) e.problems.push_back(where + "bad label name " + key);
        if (eq + 1 >= line.size() || line[eq + 1] != '"') {
          e.problems.push_back(where + "label value not quoted");
          break;
        }
        std::string value;
        size_t j = eq + 2;
        for (; j < line.size() && line[j] != '"'; ++j) {
          if (line[j] == '\\') {
            ++j;
            if (j >= line.size() || (line[j] != '\\' && line[j] != '"' && line[j] != 'n')) {
              e.problems.push_back(where + "bad escape in a label value");
            }
            value += j < line.size() && line[j] == 'n' ? '\n' : line[j];
          } else {
            value += line[j];
          }
        }
        if (j >= line.size()) {
          e.problems.push_back(where + "label value not closed");
          break;
        }
        if (s.labels.contains(key)) e.problems.push_back(where + "label twice: " + key);
        s.labels[key] = value;
        i = j + 1;
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) {
        e.problems.push_back(where + "labels not closed");
        continue;
      }
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') {
      e.problems.push_back(where + "no value");
      continue;
    }
    std::string value = line.substr(i + 1);
    value = value.substr(0, value.find(' '));  // a timestamp may follow
    if (value == "+Inf" || value == "-Inf" || value == "NaN") {
      s.value = value == "NaN" ? 0 : (value[0] == '+' ? 1e308 : -1e308);
    } else {
      char* end = nullptr;
      s.value = std::strtod(value.c_str(), &end);
      // strtod takes an empty string without complaint and leaves end on its terminator, so
      // emptiness is tested apart; *end catches trailing text such as 1x.
      if (value.empty() || *end != '\0') e.problems.push_back(where + "bad value " + value);
    }
    std::string fam = family(s.name);
    sampled.insert(fam);
    if (!e.types.contains(fam)) e.problems.push_back(where + "sample without TYPE: " + fam);
    e.samples.push_back(std::move(s));
  }
  // Histograms: per label set, buckets that never fall and end at +Inf with _count.
  for (const auto& [name, type] : e.types) {
    if (type != "histogram") continue;
    // Keyed by the labels without le, so each series is checked by itself, with its buckets in the
    // order of their lines.
    std::map<std::map<std::string, std::string>, std::vector<std::pair<std::string, double>>>
        buckets;
    std::map<std::map<std::string, std::string>, double> counts;
    for (const auto& s : e.samples) {
      auto labels = s.labels;
      if (s.name == name + "_bucket") {
        std::string le = labels["le"];
        labels.erase("le");
        buckets[labels].emplace_back(le, s.value);
      } else if (s.name == name + "_count") {
        counts[labels] = s.value;
      }
    }
    for (const auto& [labels, bs] : buckets) {
      for (size_t k = 1; k < bs.size(); ++k) {
        // Bucket counts are cumulative: 1, 3, 3 passes and 1, 3, 2 is reported.
        if (bs[k].second < bs[k - 1].second) e.problems.push_back(name + ": buckets fall");
      }
      if (bs.empty() || bs.back().first != "+Inf") e.problems.push_back(name + ": no +Inf bucket");
      if (!counts.contains(labels) || counts[labels] != bs.back().second) {
        e.problems.push_back(name + ": _count differs from the +Inf bucket");
      }
    }
  }
  return e;
}

}  // namespace base::telemetry::testing
