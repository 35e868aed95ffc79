/*
 * Keeps gauges and one request-duration histogram in a Registry and renders them on demand as
 * Prometheus text or as an OTLP JSON body. A gauge is a function called at each export, while the
 * histogram is filled by the HTTP middleware as requests end. The gauge list and the histogram's
 * series each have a mutex, and both are copied under it and rendered outside it. A Registration
 * owns the names it added and takes them out of the registry when it goes, so it has to be kept
 * for as long as the gauges should be reported.
 */
#include "base/telemetry/metrics.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/fs.h"
#include "base/log.h"
#include "base/net/net.h"
#include "base/text.h"

namespace base::telemetry {

namespace http = base::http;

namespace {

// Upper bounds of the request-duration buckets, in seconds.
const std::vector<double> kDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25,
                                             0.5,   0.75, 1,     2.5,  5,     7.5, 10};

std::string PromName(std::string name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') c = '_';
  }
  return name;
}

// Whole numbers print without a fraction or exponent: 3.0 gives 3, while 0.005 stays 0.005. The
// 1e15 limit keeps the cast within int64_t and within the integers a double holds exactly.
std::string PromValue(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<int64_t>(v));
  }
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", v);
}

std::string PromEscape(std::string_view s, bool help) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && !help) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

// The first add opens the brace, so without labels the result is empty and the sample is written
// with a bare name. The extra pair comes last and carries a bucket's le.
std::string PromLabels(const Labels& labels, const std::string& extra_key = "",
                       const std::string& extra_value = "") {
  std::string out;
  auto add = [&](const std::string& k, const std::string& v) {
    out += (out.empty() ? "{" : ",") + PromName(k) + "=\"" + PromEscape(v, false) + "\"";
  };
  for (const auto& [k, v] : labels) add(k, v);
  if (!extra_key.empty()) add(extra_key, extra_value);
  if (!out.empty()) out += "}";
  return out;
}

nlohmann::ordered_json OTLPAttributes(const Labels& labels) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& [k, v] : labels) {
    out.push_back({{"key", k}, {"value", {{"stringValue", v}}}});
  }
  return out;
}

// The process's own figures: resident memory, processor time and threads.
std::vector<Point> ResidentBytes() {
  auto statm = base::fs::ReadFile("/proc/self/statm");
  if (!statm) return {};
  auto fields = base::text::Fields(*statm);
  if (fields.size() < 2) return {};
  return {{{},
           std::strtod(std::string(fields[1]).c_str(), nullptr) *
               static_cast<double>(::sysconf(_SC_PAGESIZE))}};
}

std::vector<Point> CPUSeconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return {};
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {{{{"cpu.mode", "user"}}, secs(u.ru_utime)}, {{{"cpu.mode", "system"}}, secs(u.ru_stime)}};
}

std::vector<Point> Threads() {
  auto status = base::fs::ReadFile("/proc/self/status");
  if (!status) return {};
  // The newline in the pattern ties the match to the start of a line; 9 is the pattern's length,
  // and strtod skips the blank before the number.
  auto at = status->find("\nThreads:");
  if (at == std::string::npos) return {};
  return {{{}, std::strtod(status->c_str() + at + 9, nullptr)}};
}

// The context value by which HTTPMetrics and Route share one label map. The pointer lets an inner
// handler add labels that the outer one reads after it returns.
struct LabelerValue {
  std::shared_ptr<Labels> labels;
};

}  // namespace

// ---- histogram ----

Histogram::Histogram(std::string name, std::string description, std::string unit,
                     std::vector<double> bounds)
    : name_(std::move(name)),
      description_(std::move(description)),
      unit_(std::move(unit)),
      bounds_(std::move(bounds)) {}

void Histogram::Record(double value, const Labels& labels) {
  // Finds the first bound not below value, so a bound belongs to its own bucket: with
  // kDurationBounds 0.005 goes to 0, 0.006 to 1, and 11 to 14, the extra bucket past the last
  // bound. The bounds must be sorted.
  size_t at = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  std::lock_guard l(mu_);
  Series& s = series_[labels];
  if (s.buckets.empty()) {
    s.labels = labels;
    s.buckets.assign(bounds_.size() + 1, 0);
  }
  ++s.buckets[at];
  ++s.count;
  s.sum += value;
}

std::vector<Histogram::Series> Histogram::Snapshot() const {
  std::lock_guard l(mu_);
  std::vector<Series> out;
  out.reserve(series_.size());
  for (const auto& [k, s] : series_) out.push_back(s);
  return out;
}

// ---- registry ----

Registry::Registry()
    : requests_(std::make_unique<Histogram>("http.server.request.duration",
                                            "Duration of HTTP server requests.", "s",
                                            kDurationBounds)) {}

Registry& Registry::Default() {
  // Never deleted, so a Registration in a static object can still call Remove while the process
  // exits.
  static Registry* r = new Registry();
  return *r;
}

// Both refusals come before any change, so a failed call leaves into and the gauge list as they
// were. A Registration stores a single registry pointer, through which Release removes all its
// names; names from two registries could not be told apart.
base::Status Registry::ObserveGauge(Registration& into, std::string name, std::string description,
                                    std::function<std::vector<Point>()> read, bool integer) {
  if (into.registry_ && into.registry_ != this) {
    return base::Errorf("gauge {}: a registration belongs to one registry", name);
  }
  std::lock_guard l(mu_);
  for (const Gauge& g : gauges_) {
    if (g.name == name) return base::Errorf("gauge {} is registered already", name);
  }
  into.registry_ = this;
  into.names_.push_back(name);
  gauges_.push_back({std::move(name), std::move(description), std::move(read), integer});
  return base::Ok();
}

void Registry::Remove(const std::string& name) {
  std::lock_guard l(mu_);
  std::erase_if(gauges_, [&](const Gauge& g) { return g.name == name; });
}

Registration::Registration(Registration&& o) noexcept
    : registry_(std::exchange(o.registry_, nullptr)), names_(std::move(o.names_)) {}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    registry_ = std::exchange(o.registry_, nullptr);
    names_ = std::move(o.names_);
  }
  return *this;
}

Registration::~Registration() { Release(); }

// A second call does nothing, as registry_ is null by then. The registry must outlive its
// registrations.
void Registration::Release() {
  if (!registry_) return;
  for (const auto& n : names_) registry_->Remove(n);
  registry_ = nullptr;
  names_.clear();
}

std::string Registry::Prometheus() const {
  std::vector<Gauge> gauges;
  {
    std::lock_guard l(mu_);
    // The copy lets read run without mu_, so a slow read does not block registration. A gauge
    // removed meanwhile can still be read once for this export.
    gauges = gauges_;
  }
  std::string out;
  for (const Gauge& g : gauges) {
    const std::string n = PromName(g.name);
    out += "# HELP " + n + " " + PromEscape(g.description, true) + "\n";
    out += "# TYPE " + n + " gauge\n";
    for (const Point& p : g.read())
      out += n + PromLabels(p.labels) + " " + PromValue(p.value) + "\n";
  }
  const Histogram& h = *requests_;
  const std::string n = PromName(h.Name()) + "_seconds";
  out += "# HELP " + n + " " + PromEscape(h.Description(), true) + "\n";
  out += "# TYPE " + n + " histogram\n";
  for (const auto& s : h.Snapshot()) {
    uint64_t running = 0;
    for (size_t i = 0; i < s.buckets.size(); ++i) {
      // Buckets are stored separately but Prometheus wants them cumulative: 2, 0, 1 is written as
      // 2, 2, 3, and the last equals _count.
      running += s.buckets[i];
      std::string le = i < h.Bounds().size() ? PromValue(h.Bounds()[i]) : "+Inf";
      out += n + "_bucket" + PromLabels(s.labels, "le", le) + " " + std::to_string(running) + "\n";
    }
    out += n + "_sum" + PromLabels(s.labels) + " " + PromValue(s.sum) + "\n";
    out += n + "_count" + PromLabels(s.labels) + " " + std::to_string(s.count) + "\n";
  }
  return out;
}

std::string Registry::OTLP(const Labels& resource, const std::string& scope, base::Time start,
                           base::Time now) const {
  std::vector<Gauge> gauges;
  {
    std::lock_guard l(mu_);
    gauges = gauges_;
  }
  const std::string start_ns = std::to_string(base::UnixNanos(start));
  const std::string now_ns = std::to_string(base::UnixNanos(now));
  auto metrics = nlohmann::ordered_json::array();
  for (const Gauge& g : gauges) {
    auto points = nlohmann::ordered_json::array();
    for (const Point& p : g.read()) {
      nlohmann::ordered_json point = {{"attributes", OTLPAttributes(p.labels)},
                                      {"timeUnixNano", now_ns}};
      // 64-bit integers travel as decimal strings in the JSON form.
      if (g.integer) {
        point["asInt"] = std::to_string(static_cast<int64_t>(std::llround(p.value)));
      } else {
        point["asDouble"] = p.value;
      }
      points.push_back(std::move(point));
    }
    metrics.push_back({{"name", g.name},
                       {"description", g.description},
                       {"gauge", {{"dataPoints", std::move(points)}}}});
  }
  const Histogram& h = *requests_;
  auto points = nlohmann::ordered_json::array();
  for (const auto& s : h.Snapshot()) {
    auto counts = nlohmann::ordered_json::array();
    // Unlike the Prometheus form, these counts are per bucket, not running totals, and there is
    // one more of them than there are bounds.
    for (uint64_t c : s.buckets) counts.push_back(std::to_string(c));
    points.push_back({{"attributes", OTLPAttributes(s.labels)},
                      {"startTimeUnixNano", start_ns},
                      {"timeUnixNano", now_ns},
                      {"count", std::to_string(s.count)},
                      {"sum", s.sum},
                      {"bucketCounts", std::move(counts)},
                      {"explicitBounds", h.Bounds()}});
  }
  // Cumulative temporality.
  metrics.push_back(
      {{"name", h.Name()},
       {"description", h.Description()},
       {"unit", h.Unit()},
       {"histogram", {{"aggregationTemporality", 2}, {"dataPoints", std::move(points)}}}});
  // The brace depth matters: a list of pairs that start with a string becomes an object and any
  // other list an array, so the extra level makes resourceMetrics and scopeMetrics arrays of one
  // element.
  nlohmann::ordered_json body = {
      {"resourceMetrics",
       {{{"resource", {{"attributes", OTLPAttributes(resource)}}},
         {"scopeMetrics", {{{"scope", {{"name", scope}}}, {"metrics", std::move(metrics)}}}}}}}};
  return body.dump();
}

// ---- gauges and middleware ----

base::Result<Registration> Observe(Counts runs, Counts workers, Counts connections,
                                   Registry& registry) {
  auto by_state = [](Counts read) {
    // Each export calls read anew; a result of running = 3 becomes one point with state="running"
    // and value 3.
    return [read = std::move(read)] {
      std::vector<Point> out;
      for (const auto& [state, n] : read()) {
        out.push_back({{{"state", state}}, static_cast<double>(n)});
      }
      return out;
    };
  };
  // Collects the three names. On an early return its destructor removes the gauges already added,
  // so a failed call leaves none behind.
  Registration r;
  if (auto st = registry.ObserveGauge(r, "salverin.runs",
                                      "Workflow runs, by state. Failed counts the last 24 hours.",
                                      by_state(std::move(runs)), true);
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = registry.ObserveGauge(r, "salverin.workers", "Workers, by state.",
                                      by_state(std::move(workers)), true);
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st =
          registry.ObserveGauge(r, "salverin.db.connections", "Database connections, by state.",
                                by_state(std::move(connections)), true);
      !st) {
    return std::unexpected(st.error());
  }
  return r;
}

Registration ObserveProcess(Registry& registry) {
  // A name taken already (another set-up in the same process) keeps its first registration.
  Registration r;
  (void)registry.ObserveGauge(r, "process.memory.usage", "Resident memory, in bytes.",
                              ResidentBytes);
  (void)registry.ObserveGauge(r, "process.cpu.time", "Processor time used, in seconds.",
                              CPUSeconds);
  (void)registry.ObserveGauge(r, "process.threads", "Threads of the process.", Threads, true);
  // Holds only the names this call added, so dropping it does not remove gauges that an earlier
  // registration owns.
  return r;
}

// The lock is held during fetch_, so callers that arrive meanwhile wait and can then use the fresh
// result instead of fetching again.
std::map<std::string, int64_t> CachedCounts::operator()() {
  std::lock_guard l(mu_);
  if (fetched_ && now_() - *fetched_ < ttl_) return last_;
  auto got = fetch_();
  // A failure leaves fetched_ alone, so the next call tries again, and the older counts are
  // returned meanwhile.
  if (!got) {
    base::log::Warn("metrics: count failed", {{"err", got.error().Message()}});
    return last_;
  }
  last_ = std::move(*got);
  fetched_ = now_();
  return last_;
}

Counts Cached(CachedCounts::Fetch fetch, base::Duration ttl, base::NowFunc now) {
  // Shared, so copies of the returned function, such as those made with the gauge list at each
  // export, use one cache.
  auto cache = std::make_shared<CachedCounts>(std::move(fetch), ttl, std::move(now));
  return [cache] { return (*cache)(); };
}

// Must wrap Route, which finds the label map in the context set here. Keeps a reference to
// registry, which has to outlive the handlers.
http::Middleware HTTPMetrics(Registry& registry) {
  return [&registry](http::Handler next) -> http::Handler {
    return [&registry, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto labels = std::make_shared<Labels>();
      r.SetContext(base::WithValue(r.Ctx(), LabelerValue{labels}));
      auto start = std::chrono::steady_clock::now();
      next(w, r);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      Labels l = *labels;
      l["http.request.method"] = r.method;
      l["http.response.status_code"] = std::to_string(w.StatusCode() == 0 ? 200 : w.StatusCode());
      registry.RequestDuration().Record(took.count(), l);
    };
  };
}

http::Middleware Route(std::string pattern) {
  return [pattern = std::move(pattern)](http::Handler next) -> http::Handler {
    return [pattern, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      // The labeler is the outer request's: read it before the handler may change the context.
      const auto* v = r.Ctx().Value<LabelerValue>();
      std::shared_ptr<Labels> labels = v ? v->labels : nullptr;
      next(w, r);
      // Written after next, so with nested Routes the outer pattern is set last and wins.
      if (labels) (*labels)["http.route"] = pattern;
    };
  };
}

}  // namespace base::telemetry
