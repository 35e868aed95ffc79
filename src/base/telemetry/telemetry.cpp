/*
 * Exports spans, log records and metrics as OTLP/JSON over HTTP, and serves the metrics for
 * scraping. Setup reads the environment, starts the exporting threads and installs a process-wide
 * Pipeline; the HTTP handler, the client span and the work span each take a shared copy of it,
 * build their JSON item when they end and add it to a BatchQueue. Each queue has one thread that
 * joins items into batches and sends them through Post, which retries. The span of the request
 * being handled is kept per thread, so logs and nested spans find their parent there. Shutdown
 * uninstalls the pipeline first, then flushes logs, spans and metrics.
 */
#include "base/telemetry/telemetry.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/net/net.h"
#include "base/text.h"

namespace base::telemetry {

namespace http = base::http;

namespace {

// ---- ids ----

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The trace context standard treats an id of zeros alone as invalid, so the parser refuses one and
// RandomId never returns one.
bool AllZero(std::string_view s) { return s.find_first_not_of('0') == std::string_view::npos; }

// Random ids from a generator of each thread's own, seeded from the system's entropy.
std::string RandomId(size_t hex_digits) {
  // The initialiser runs once per thread, so later ids need neither a lock nor the system's
  // entropy source.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(hex_digits);
  while (out.size() < hex_digits) {
    uint64_t v = gen();
    // Each 64-bit draw yields up to 16 digits, lowest four bits first: a trace id of 32 digits
    // takes two draws, a span id of 16 takes one.
    for (int i = 0; i < 16 && out.size() < hex_digits; ++i, v >>= 4) out += kHex[v & 15];
  }
  if (AllZero(out)) out.back() = '1';
  return out;
}

std::string Nanos(Time t) { return std::to_string(UnixNanos(t)); }

// ---- JSON pieces ----

void AppendAttr(std::string& out, std::string_view key, std::string_view string_value) {
  // The last character tells whether a comma is due, so out must already end in the "[" that opens
  // the list or in an earlier attribute. An empty out is not allowed here.
  if (out.back() != '[') out += ',';
  out += "{\"key\":";
  out += JsonQuote(key, false);
  out += ",\"value\":{\"stringValue\":";
  out += JsonQuote(string_value, false);
  out += "}}";
}

void AppendIntAttr(std::string& out, std::string_view key, int64_t v) {
  if (out.back() != '[') out += ',';
  out += "{\"key\":";
  out += JsonQuote(key, false);
  // The JSON form of OTLP writes 64-bit integers as strings, since many JSON readers hold numbers
  // as doubles and would lose digits above 2^53.
  out += ",\"value\":{\"intValue\":\"";
  out += std::to_string(v);
  out += "\"}}";
}

void AppendLogValue(std::string& out, std::string_view key, const log::Value& v) {
  if (out.back() != '[') out += ',';
  out += "{\"key\":";
  out += JsonQuote(key, false);
  out += ",\"value\":";
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += "{\"stringValue\":" + JsonQuote(x, false) + "}";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "{\"boolValue\":true}" : "{\"boolValue\":false}";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += "{\"intValue\":\"" + std::to_string(x) + "\"}";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no number for infinity or NaN, so these go out as text such as "inf"; a bare
          // inf would make the whole batch unreadable.
          if (std::isfinite(x)) {
            out += "{\"doubleValue\":" + fmt::format("{}", x) + "}";
          } else {
            out += "{\"stringValue\":\"" + fmt::format("{}", x) + "\"}";
          }
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += "{\"stringValue\":" + JsonQuote(FormatDuration(x), false) + "}";
        } else if constexpr (std::is_same_v<T, Time>) {
          out += "{\"stringValue\":" + JsonQuote(FormatRFC3339(x), false) + "}";
        } else {
          out += "{\"stringValue\":" + JsonQuote(x.Message(), false) + "}";
        }
      },
      v.Get());
  out += "}";
}

std::string ResourceJSON(const Labels& resource) {
  std::string attrs = "[";
  // Labels is a sorted map, so the attributes come out in the same order each time.
  for (const auto& [k, v] : resource) AppendAttr(attrs, k, v);
  attrs += "]";
  return "{\"attributes\":" + attrs + "}";
}

// ---- the running pipeline ----

struct SpanData {
  SpanContext sc;
  std::string parent;  // the parent's span id, or empty for a root span
  std::string name;
  Time start;
  Labels labels;  // the duration's extra labels ("http.route")
};

// labels is set for each request handled under a pipeline, span just when spans are exported too.
// That lets the route reach the duration histogram even with tracing off.
struct Current {
  SpanData* span = nullptr;
  Labels* labels = nullptr;
};
// Handler points this into a SpanData on its own stack for the length of the inner call. The
// pointers are therefore good only on that thread and during that call; work handed to another
// thread has to carry its parent in a context, as Span::Parent does.
thread_local Current t_current;

// What Setup installed process-wide.
struct Pipeline {
  Registry* registry = nullptr;
  std::shared_ptr<BatchQueue> spans;  // null without OTLP export
};

std::mutex g_mu;
std::shared_ptr<Pipeline> g_pipeline;  // guarded by g_mu
// Whether the installed pipeline exports spans; written under g_mu, read without it.
std::atomic<bool> g_tracing{false};

std::shared_ptr<Pipeline> Installed() {
  // The copy is taken under the lock and used after it. A request that began before Shutdown so
  // keeps its queue alive until it ends, and its late item is counted as dropped by the stopped
  // queue.
  std::lock_guard l(g_mu);
  return g_pipeline;
}

// ---- environment ----

// "key=value,key=value" with percent-encoded values, as the standard variables write headers and
// resource attributes; malformed members are skipped.
std::vector<std::pair<std::string, std::string>> ParsePairs(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    auto comma = s.find(',');
    std::string_view part = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    // Only the first "=" splits, so "k=v=w" gives the value "v=w". From "a=1, b=x%20y,bad,=z" the
    // result is a with "1" and b with "x y": "bad" has no "=" and the last member has no key.
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::TrimSpace(part.substr(0, eq)));
    auto value = http::PathUnescape(text::TrimSpace(part.substr(eq + 1)));
    if (key.empty() || !value) continue;
    out.emplace_back(std::move(key), std::move(*value));
  }
  return out;
}

// A whole number of milliseconds from the variable, or the default when unset or not a number.
Duration Millis(const Env& env, std::string_view name, Duration def) {
  std::string v = std::string(text::TrimSpace(env.Get(name)));
  if (v.empty()) return def;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // The whole text must be a number: for "5s" the end pointer stops at the "s" and the default
  // applies. Zero is accepted, so callers that cannot use it check for it themselves.
  if (end == v.c_str() || *end != '\0' || n < 0) return def;
  return std::chrono::milliseconds(n);
}

size_t Count(const Env& env, std::string_view name, size_t def) {
  std::string v = std::string(text::TrimSpace(env.Get(name)));
  if (v.empty()) return def;
  char* end = nullptr;
  long long n = std::strtoll(v.c_str(), &end, 10);
  // Unlike Millis this refuses zero as well. A batch size of 0 would have the queue's loop take
  // nothing from a full queue and never finish.
  if (end == v.c_str() || *end != '\0' || n <= 0) return def;
  return static_cast<size_t>(n);
}

// The endpoint of one signal ("TRACES", "METRICS", "LOGS", path "v1/traces" ...).
Result<Endpoint> SignalEndpoint(const Env& env, const std::string& base, std::string_view signal,
                                std::string_view path) {
  Endpoint e;
  std::string own = env.Get(fmt::format("OTEL_EXPORTER_OTLP_{}_ENDPOINT", signal));
  if (!own.empty()) {
    // A signal's own address is used as it stands, without a path being added; the shared one
    // loses its trailing slashes and gets the path, so a base ending in "/otlp/" becomes
    // "/otlp/v1/traces".
    e.url = own;
  } else {
    std::string b = base;
    while (b.ends_with('/')) b.pop_back();
    e.url = b + "/" + std::string(path);
  }
  auto url = http::ParseURL(e.url);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    // The message names the variable to correct and leaves out its value.
    return Errorf("{} is not an http(s) address",
                  own.empty() ? std::string("OTEL_EXPORTER_OTLP_ENDPOINT")
                              : fmt::format("OTEL_EXPORTER_OTLP_{}_ENDPOINT", signal));
  }
  // Signal headers win over the shared ones of the same name.
  auto shared = ParsePairs(env.Get("OTEL_EXPORTER_OTLP_HEADERS"));
  auto mine = ParsePairs(env.Get(fmt::format("OTEL_EXPORTER_OTLP_{}_HEADERS", signal)));
  for (auto& [k, v] : shared) {
    bool overridden = false;
    // Header names are compared without regard to case, so a signal's "authorization" replaces a
    // shared "Authorization" instead of both being sent.
    for (const auto& [mk, mv] : mine) overridden = overridden || text::EqualFoldASCII(mk, k);
    if (!overridden) e.headers.emplace_back(k, v);
  }
  for (auto& kv : mine) e.headers.push_back(kv);
  Duration shared_timeout = Millis(env, "OTEL_EXPORTER_OTLP_TIMEOUT", std::chrono::seconds(10));
  // The signal's own timeout falls back to the shared one, and that to 10 seconds. An explicit 0
  // passes Millis, which is why the next line turns it into 10 seconds again.
  e.timeout = Millis(env, fmt::format("OTEL_EXPORTER_OTLP_{}_TIMEOUT", signal), shared_timeout);
  if (e.timeout <= Duration::zero()) e.timeout = std::chrono::seconds(10);
  return e;
}

Labels BuildResource(const Env& env, const std::string& service, const std::string& version) {
  Labels r;
  // Attributes from the environment go in first, so the host name found and the service name
  // overwrite any given there. A version given there survives when Setup was passed none.
  for (auto& [k, v] : ParsePairs(env.Get("OTEL_RESOURCE_ATTRIBUTES"))) r[k] = v;
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even when it is
  // cut short.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) r["host.name"] = host;
  r["service.name"] = service;
  if (!version.empty()) r["service.version"] = version;
  return r;
}

// The severity numbers of the log data model.
int Severity(log::Level l) {
  switch (l) {
    case log::Level::kDebug:
      return 5;
    case log::Level::kInfo:
      return 9;
    case log::Level::kWarn:
      return 13;
    case log::Level::kError:
      return 17;
  }
  // Reached just for a value outside the enumeration, which is then treated as information.
  return 9;
}

const char* SeverityText(log::Level l) {
  switch (l) {
    case log::Level::kDebug:
      return "DEBUG";
    case log::Level::kInfo:
      return "INFO";
    case log::Level::kWarn:
      return "WARN";
    case log::Level::kError:
      return "ERROR";
  }
  return "INFO";
}

std::string LogItem(const log::Record& r) {
  std::string out = "{\"timeUnixNano\":\"" + Nanos(r.time) + "\",\"observedTimeUnixNano\":\"" +
                    Nanos(r.time) + "\",\"severityNumber\":" + std::to_string(Severity(r.level)) +
                    ",\"severityText\":\"" + SeverityText(r.level) +
                    "\",\"body\":{\"stringValue\":" + JsonQuote(r.msg, false) + "}";
  out += ",\"attributes\":[";
  for (const log::Attr& a : r.attrs) AppendLogValue(out, a.key, a.value);
  out += "]";
  // Ties the record to the request handled on the thread that runs this, which is why the item is
  // built at once and not later in the queue's thread.
  if (t_current.span) {
    out += ",\"traceId\":\"" + t_current.span->sc.trace_id + "\",\"spanId\":\"" +
           t_current.span->sc.span_id + "\",\"flags\":1";
  }
  out += "}";
  return out;
}

// Retry-After: seconds, or an HTTP date.
std::optional<Duration> RetryAfter(const http::Header& h, Time now) {
  std::string v(text::TrimSpace(h.Get("Retry-After")));
  if (v.empty()) return std::nullopt;
  // At most nine digits keeps stoll from overflowing; "120" means two minutes. Anything else is
  // tried as a date, and a date already past means no wait.
  if (v.find_first_not_of("0123456789") == std::string::npos && v.size() <= 9) {
    return std::chrono::seconds(std::stoll(v));
  }
  if (auto t = http::ParseHTTPDate(v)) return *t > now ? *t - now : Duration::zero();
  return std::nullopt;
}

}  // namespace

// ---- trace context ----

std::optional<SpanContext> ParseTraceParent(std::string_view v) {
  v = text::TrimSpace(v);
  // version "-" trace id "-" parent id "-" flags, then for a later version more fields.
  if (v.size() < 55 || v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  std::string_view version = v.substr(0, 2), trace = v.substr(3, 32), span = v.substr(36, 16),
                   flags = v.substr(53, 2);
  if (!IsLowerHex(version) || version == "ff" || !IsLowerHex(trace) || !IsLowerHex(span) ||
      !IsLowerHex(flags)) {
    return std::nullopt;
  }
  // Version "00" must end exactly there. A later version may go on, but only after another dash,
  // so that its flags field is known to be two digits long.
  if (version == "00" ? v.size() != 55 : (v.size() > 55 && v[55] != '-')) return std::nullopt;
  if (AllZero(trace) || AllZero(span)) return std::nullopt;
  SpanContext sc;
  sc.trace_id = std::string(trace);
  sc.span_id = std::string(span);
  int f = std::stoi(std::string(flags), nullptr, 16);
  // Only the lowest bit says whether the trace is sampled: flags "03" are sampled, "02" are not.
  sc.sampled = (f & 1) != 0;
  return sc;
}

std::string FormatTraceParent(const SpanContext& sc) {
  // Whatever version and further flags came in, the header goes out as version 00 with the sampled
  // bit alone.
  return "00-" + sc.trace_id + "-" + sc.span_id + (sc.sampled ? "-01" : "-00");
}

std::optional<SpanContext> CurrentSpan() {
  if (!t_current.span) return std::nullopt;
  return t_current.span->sc;
}

// ---- export ----

Status Post(const Context& ctx, const Endpoint& to, const std::string& body,
            const RetryPolicy& retry) {
  auto url = http::ParseURL(to.url);
  if (!url) return Wrap(url.error(), "telemetry export");
  http::Client client({.timeout = to.timeout, .dial_timeout = to.timeout});
  // Errors name the collector by its address alone, never by the headers sent to it.
  const std::string where = url->scheme + "://" + url->host + url->path;
  Duration pause = retry.first;
  std::optional<Error> last;
  // The first send counts as an attempt: with attempts at 3 there are at most three requests and
  // two pauses between them.
  for (int attempt = 1;; ++attempt) {
    http::Request req;
    req.method = "POST";
    req.url = *url;
    // The configured headers are set before the content type, so none of them can replace it.
    for (const auto& [k, v] : to.headers) req.header.Set(k, v);
    req.header.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(body.size());
    // Sending consumes the reader, so each attempt needs a new one over the same body.
    req.body = std::make_unique<http::StringReader>(body);
    auto resp = client.Do(ctx, req);
    std::optional<Duration> wait;
    if (resp) {
      auto answer = resp->ReadBody(1 << 20);
      (void)answer;
      if (resp->status >= 200 && resp->status < 300) return Ok();
      int s = resp->status;
      last = Errorf("telemetry export to {}: status {}", where, s);
      // These four statuses describe a passing state of the collector or of a proxy before it; any
      // other refusal would be repeated for the same body, so it ends the loop at once.
      if (s != 429 && s != 502 && s != 503 && s != 504) return *last;
      wait = RetryAfter(resp->header, Now());
    } else {
      last = Wrap(resp.error(), fmt::format("telemetry export to {}", where));
    }
    if (attempt >= retry.attempts || ctx.Done()) return *last;
    // The collector's Retry-After wins over the pause computed here, but not beyond the longest
    // pause. Without it, a first pause of 1 second and a longest of 5 give 1, 2, 4, 5, 5 seconds.
    Duration d = wait ? std::min(*wait, retry.longest) : pause;
    pause = std::min(pause * 2, retry.longest);
    // A cancelled context cuts the pause short, and the caller gets the last real failure instead
    // of a mere cancellation.
    if (!ctx.Sleep(d)) return *last;
  }
}

struct BatchQueue::Impl {
  Endpoint to;
  QueueOptions opts;
  RetryPolicy retry;
  std::function<std::string(const std::string&)> wrap;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> items;  // guarded by mu
  bool stopping = false;          // guarded by mu
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());
  std::vector<Error> errors;  // guarded by mu; the failures of the last sends at shutdown
  bool failing = false;       // the last send failed (only the loop's task touches it)
  std::thread task;
};

BatchQueue::BatchQueue(Endpoint to, QueueOptions opts, RetryPolicy retry,
                       std::function<std::string(const std::string&)> wrap)
    : impl_(std::make_unique<Impl>()) {
  impl_->to = std::move(to);
  impl_->opts = opts;
  impl_->retry = retry;
  impl_->wrap = std::move(wrap);
  Impl* im = impl_.get();
  // The thread starts last, once each field it reads is set. It holds plain pointers to the queue
  // and its Impl, so it must be joined before either goes away.
  impl_->task = std::thread([this, im] {
    std::unique_lock l(im->mu);
    while (true) {
      // Wakes on a full batch, on stopping, or after the delay with whatever has gathered by then;
      // an empty queue simply waits again.
      im->cv.wait_for(l, im->opts.delay,
                      [im] { return im->stopping || im->items.size() >= im->opts.max_batch; });
      // Read once per round under the lock. When stopping is set later, during a send, the next
      // wait returns immediately and the following round is the last.
      bool last = im->stopping;
      while (!im->items.empty()) {
        std::string joined;
        size_t n = 0;
        for (; n < im->opts.max_batch && !im->items.empty(); ++n) {
          if (!joined.empty()) joined += ',';
          joined += im->items.front();
          // Items leave the queue before they are sent, and a failed send does not put them back:
          // the retries inside Post are their only ones.
          im->items.pop_front();
        }
        // Sending may take many retries, so Add must be able to go on meanwhile. The warning below
        // also needs the lock free, because it can come back through the log tap into Add on this
        // same queue.
        l.unlock();
        auto st = Post(im->run.first, im->to, im->wrap(joined), im->retry);
        if (st) {
          sent_ += n;
          im->failing = false;
        } else if (!im->failing) {
          im->failing = true;
          // Logged once per run of failures: a collector that is down does not flood the log.
          log::Warn("telemetry export failed", {{"err", st.error()}});
        }
        l.lock();
        if (!st && last) im->errors.push_back(st.error());
        // Between deadlines only full batches go at once; the rest waits for the next one.
        if (!last && im->items.size() < im->opts.max_batch) break;
      }
      if (last) return;
    }
  });
}

// Joins the thread if no one has called Shutdown before; after an explicit Shutdown this does
// nothing.
BatchQueue::~BatchQueue() { (void)Shutdown(Context::Background()); }

void BatchQueue::Add(std::string item) {
  {
    std::lock_guard l(impl_->mu);
    // A full queue refuses the new item and keeps the older ones. Callers are never held up by a
    // slow collector; they lose items, and the count shows how many.
    if (impl_->stopping || impl_->items.size() >= impl_->opts.max_queue) {
      ++dropped_;
      return;
    }
    impl_->items.push_back(std::move(item));
    // Smaller amounts do not wake the thread; they go out when its delay runs out.
    if (impl_->items.size() < impl_->opts.max_batch) return;
  }
  impl_->cv.notify_one();
}

Status BatchQueue::Shutdown(const Context& ctx) {
  // A thread already joined means that an earlier call did the work.
  if (!impl_->task.joinable()) return Ok();
  // Cancelling the caller's context cancels the sends under way. Remaining batches then fail
  // quickly, so the join below ends early at the price of those items.
  auto stop = ctx.OnCancel([c = impl_->run.second] { c(); });
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_one();
  impl_->task.join();
  impl_->run.second();
  std::lock_guard l(impl_->mu);
  if (impl_->errors.empty()) return Ok();
  return Join(std::move(impl_->errors));
}

// ---- set-up ----

struct Telemetry::Impl {
  Registry* registry = nullptr;
  Time start;
  std::string resource_json;
  std::optional<Endpoint> metrics;
  RetryPolicy retry;
  std::shared_ptr<BatchQueue> spans;
  std::shared_ptr<BatchQueue> logs;
  std::shared_ptr<Pipeline> pipeline;
  Registration process;
  std::optional<std::pair<Context, CancelFunc>> exporting;
  std::thread exporter;
  std::optional<CancelFunc> stop_serving;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  bool shut = false;
};

Telemetry::Telemetry() : impl_(std::make_unique<Impl>()) {}

// The exporting and serving threads use this object and must be joined before its fields go;
// destroying a std::thread that is still joinable would end the process.
Telemetry::~Telemetry() { (void)Shutdown(Context::Background()); }

Result<std::unique_ptr<Telemetry>> Setup(const Context& ctx, std::string service,
                                         std::string version, const Env& env, Options opts) {
  (void)ctx;
  std::unique_ptr<Telemetry> t(new Telemetry());
  std::string named = env.Get("OTEL_SERVICE_NAME");
  t->service_ = named.empty() ? std::move(service) : named;
  t->metrics_addr_ = opts.metrics_addr ? *opts.metrics_addr : env.Get("METRICS_ADDR");
  std::string endpoint = env.Get("OTEL_EXPORTER_OTLP_ENDPOINT");
  // With neither a collector nor a scrape address nothing is started or installed, and the
  // registry pointer stays null; ServeScrape returns before it would use it.
  if (endpoint.empty() && t->metrics_addr_.empty()) return t;

  Telemetry::Impl& im = *t->impl_;
  // Kept as a plain pointer and read by the exporting thread, the scrape server and the pipeline,
  // so a registry passed in must outlive them.
  im.registry = opts.registry ? opts.registry : &Registry::Default();
  im.start = Now();
  im.retry = opts.retry;
  t->resource_ = BuildResource(env, t->service_, version);
  im.resource_json = ResourceJSON(t->resource_);

  std::optional<Endpoint> traces, logs;
  if (!endpoint.empty()) {
    std::string protocol = env.Get("OTEL_EXPORTER_OTLP_PROTOCOL");
    if (!protocol.empty() && protocol != "http/json") {
      log::Warn("telemetry speaks OTLP over HTTP with JSON only; exporting that",
                {{"asked", protocol}});
    }
    // All three endpoints are checked before a thread, gauge, log tap or pipeline is set up, so an
    // error returned here leaves nothing behind in the process.
    auto m = SignalEndpoint(env, endpoint, "METRICS", "v1/metrics");
    if (!m) return m.error();
    auto tr = SignalEndpoint(env, endpoint, "TRACES", "v1/traces");
    if (!tr) return tr.error();
    auto lg = SignalEndpoint(env, endpoint, "LOGS", "v1/logs");
    if (!lg) return lg.error();
    im.metrics = std::move(*m);
    traces = std::move(*tr);
    logs = std::move(*lg);
  }

  // Metrics: the process's own figures, pushed on an interval and/or scraped.
  im.process = ObserveProcess(*im.registry);
  if (im.metrics) {
    Duration every = opts.metric_interval
                         ? *opts.metric_interval
                         : Millis(env, "OTEL_METRIC_EXPORT_INTERVAL", std::chrono::seconds(15));
    if (every <= Duration::zero()) every = std::chrono::seconds(15);
    im.exporting = WithCancel(Context::Background());
    // The thread keeps a plain pointer. Moving the returned unique_ptr leaves the object itself
    // where it is, so the pointer stays good until Shutdown joins the thread.
    Telemetry* self = t.get();
    im.exporter = std::thread([self, exporting = im.exporting->first, every] {
      while (exporting.Sleep(every)) self->PushMetrics(exporting);
    });
  }

  auto pipeline = std::make_shared<Pipeline>();
  pipeline->registry = im.registry;
  if (traces) {
    // The part in front of the items is the same for each batch and is built once. The closing
    // "]}]}]}" matches it: the spans, their scope, the scope list, the resource entry, the
    // resource list and the whole request.
    const std::string prefix = "{\"resourceSpans\":[{\"resource\":" + im.resource_json +
                               ",\"scopeSpans\":[{\"scope\":{\"name\":\"kavrin.http\"},\"spans\":[";
    im.spans = std::make_shared<BatchQueue>(
        *traces,
        QueueOptions{.max_queue = Count(env, "OTEL_BSP_MAX_QUEUE_SIZE", 2048),
                     .max_batch = Count(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", 512),
                     .delay = Millis(env, "OTEL_BSP_SCHEDULE_DELAY", std::chrono::seconds(5))},
        im.retry, [prefix](const std::string& items) { return prefix + items + "]}]}]}"; });
    pipeline->spans = im.spans;
  }
  if (logs) {
    const std::string prefix =
        "{\"resourceLogs\":[{\"resource\":" + im.resource_json +
        ",\"scopeLogs\":[{\"scope\":{\"name\":" + JsonQuote(t->service_, false) +
        "},\"logRecords\":[";
    im.logs = std::make_shared<BatchQueue>(
        *logs,
        QueueOptions{.max_queue = Count(env, "OTEL_BLRP_MAX_QUEUE_SIZE", 2048),
                     .max_batch = Count(env, "OTEL_BLRP_MAX_EXPORT_BATCH_SIZE", 512),
                     .delay = Millis(env, "OTEL_BLRP_SCHEDULE_DELAY", std::chrono::seconds(1))},
        im.retry, [prefix](const std::string& items) { return prefix + items + "]}]}]}"; });
    // The tap holds its own share of the queue, so a record that arrives during shutdown still
    // finds it.
    log::SetTap([q = im.logs](const log::Record& r) { q->Add(LogItem(r)); });
    t->enabled_ = true;
  }
  im.pipeline = pipeline;
  {
    std::lock_guard l(g_mu);
    g_pipeline = pipeline;
    g_tracing.store(pipeline->spans != nullptr, std::memory_order_relaxed);
  }
  return t;
}

void Telemetry::PushMetrics(const Context& ctx) {
  const Impl& im = *impl_;
  std::string body = im.registry->OTLP(resource_, "kavrin", im.start, Now());
  // A push cut off by cancellation, as Shutdown does it, is not reported: Shutdown sends the final
  // figures itself.
  if (auto st = Post(ctx, *im.metrics, body, im.retry); !st && !ctx.Done()) {
    log::Warn("telemetry export failed", {{"err", st.error()}});
  }
}

Status Telemetry::Shutdown(const Context& ctx) {
  Impl& im = *impl_;
  // The destructor calls this again after an explicit Shutdown, and nothing may be sent twice. The
  // flag is a plain bool, so calls must not overlap.
  if (im.shut) return Ok();
  im.shut = true;
  {
    std::lock_guard l(g_mu);
    // Only the pipeline this object installed is taken out; one that a later Setup put in its
    // place stays.
    if (g_pipeline && g_pipeline == im.pipeline) {
      g_pipeline.reset();
      g_tracing.store(false, std::memory_order_relaxed);
    }
  }
  std::vector<Error> errs;
  // Logs, then traces, then metrics: the reverse of their set-up.
  if (im.logs) {
    // The tap is removed before the queue stops, so new records are not handed to a queue that
    // would refuse them.
    log::SetTap({});
    if (auto st = im.logs->Shutdown(ctx); !st) errs.push_back(st.error());
  }
  if (im.spans) {
    if (auto st = im.spans->Shutdown(ctx); !st) errs.push_back(st.error());
  }
  if (im.exporting) {
    im.exporting->second();
    // The periodic thread is gone before the last push, so the two cannot overlap, and the figures
    // since the last interval still reach the collector.
    if (im.exporter.joinable()) im.exporter.join();
    std::string body = im.registry->OTLP(resource_, "kavrin", im.start, Now());
    if (auto st = Post(ctx, *im.metrics, body, im.retry); !st) errs.push_back(st.error());
  }
  // The process's gauges are withdrawn only now, because the final push above still has to read
  // them.
  im.process = Registration();
  if (im.stop_serving) (*im.stop_serving)();
  if (im.serving.joinable()) im.serving.join();
  if (errs.empty()) return Ok();
  return Join(std::move(errs));
}

uint64_t Telemetry::DroppedSpans() const { return impl_->spans ? impl_->spans->Dropped() : 0; }
uint64_t Telemetry::DroppedLogs() const { return impl_->logs ? impl_->logs->Dropped() : 0; }

Result<std::string> Telemetry::ServeScrape(const Context& ctx) {
  if (metrics_addr_.empty()) return std::string();
  // An address without a host binds loopback: the figures are for this computer unless the
  // configuration names another address.
  std::string bind = metrics_addr_.starts_with(':') ? "127.0.0.1" + metrics_addr_ : metrics_addr_;
  auto l = net::Listen(bind);
  if (!l) return Wrap(l.error(), fmt::format("METRICS_ADDR={}", metrics_addr_));
  std::string addr = (*l)->Addr();
  Registry* registry = impl_->registry;
  http::ServerOptions so;
  so.read_header_timeout = std::chrono::seconds(10);
  impl_->server = std::make_unique<http::Server>(
      [registry](http::ResponseWriter& w, http::Request& r) {
        if (r.url.path != "/metrics") {
          w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
          w.WriteHeader(404);
          (void)w.Write("404 page not found\n");
          return;
        }
        if (r.method != "GET" && r.method != "HEAD") {
          w.Headers().Set("Allow", "GET, HEAD");
          w.WriteHeader(405);
          return;
        }
        // The text is made before the headers because its size is one of them. A HEAD request gets
        // the same headers without the body.
        std::string text = registry->Prometheus();
        w.Headers().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        w.Headers().Set("Content-Length", std::to_string(text.size()));
        w.WriteHeader(200);
        if (r.method == "GET") (void)w.Write(text);
      },
      so);
  http::Server* server = impl_->server.get();
  // Derived from the caller's context, so the server ends when that is cancelled or when Shutdown
  // calls stop.
  auto [serving, stop] = WithCancel(ctx);
  impl_->stop_serving = stop;
  impl_->serving =
      std::thread([server, l = std::shared_ptr<net::Listener>(std::move(*l)), serving = serving] {
        // Serve blocks this thread, so a second one waits for the cancellation and closes the
        // server to make Serve return. It is joined at the end of the scope, so the outer thread
        // ends no earlier than the cancellation.
        std::jthread closer([server, serving] {
          serving.Wait();
          server->Close();
        });
        (void)server->Serve(*l);
        server->Close();
      });
  return addr;
}

// ---- HTTP server instrumentation ----

http::Handler Handler(std::string operation, http::Handler next) {
  (void)operation;
  // Decided when the handler is wrapped: one wrapped before Setup stays without instrumentation.
  // The wrapper asks again per request, because Shutdown may have taken the pipeline out since.
  if (!Installed()) return next;
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::shared_ptr<Pipeline> p = Installed();
    if (!p) return next(w, r);
    SpanData span;
    span.start = Now();
    // The duration comes from the steady clock, so a change of the system time during the request
    // does not distort it; the wall clock gives the span's timestamps.
    auto started = std::chrono::steady_clock::now();
    if (p->spans) {
      if (auto parent = ParseTraceParent(r.header.Get("traceparent"))) {
        span.sc.trace_id = parent->trace_id;
        span.sc.sampled = parent->sampled;
        span.parent = parent->span_id;
      } else {
        span.sc.trace_id = RandomId(32);
      }
      span.sc.span_id = RandomId(16);
      span.name = r.method + " " + r.url.path;
      // Gives the request this span's own id, so that whatever reads the field continues the trace
      // below this span and not beside it.
      r.traceparent = FormatTraceParent(span.sc);
    }
    // Saved and put back, so that one instrumented handler inside another gives the outer one its
    // span and labels again.
    Current saved = t_current;
    t_current = {p->spans ? &span : nullptr, &span.labels};
    next(w, r);
    t_current = saved;
    // A handler that never set a status counts as 200.
    int status = w.StatusCode() == 0 ? 200 : w.StatusCode();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    Labels labels = span.labels;
    labels["http.request.method"] = r.method;
    labels["http.response.status_code"] = std::to_string(status);
    p->registry->RequestDuration().Record(took.count(), labels);
    // The histogram counts each request; sampling decides just about the span.
    if (!p->spans || !span.sc.sampled) return;
    std::string item =
        "{\"traceId\":\"" + span.sc.trace_id + "\",\"spanId\":\"" + span.sc.span_id + "\"";
    if (!span.parent.empty()) item += ",\"parentSpanId\":\"" + span.parent + "\"";
    item += ",\"name\":" + JsonQuote(span.name, false) + ",\"kind\":2,\"startTimeUnixNano\":\"" +
            Nanos(span.start) + "\",\"endTimeUnixNano\":\"" + Nanos(Now()) + "\",\"attributes\":[";
    AppendAttr(item, "http.request.method", r.method);
    AppendAttr(item, "url.path", r.url.path);
    if (auto route = span.labels.find("http.route"); route != span.labels.end()) {
      AppendAttr(item, "http.route", route->second);
    }
    AppendIntAttr(item, "http.response.status_code", status);
    item += "]";
    // Server errors mark the span as failed; a client's mistake does not.
    if (status >= 500) item += ",\"status\":{\"code\":2}";
    item += "}";
    p->spans->Add(std::move(item));
  };
}

// ---- HTTP client instrumentation ----

struct ClientSpan::Data {
  std::shared_ptr<Pipeline> pipeline;
  SpanData span;
  std::string method, host, path;
  int port = 0;
  bool ended = false;
};

ClientSpan::ClientSpan(const Context& ctx, http::Request& req) {
  std::shared_ptr<Pipeline> p = Installed();
  if (!p || !p->spans) return;
  d_ = std::make_unique<Data>();
  d_->pipeline = std::move(p);
  std::optional<SpanContext> parent;
  if (const auto* tp = ctx.Value<http::TraceParent>(); tp && !tp->value.empty()) {
    parent = ParseTraceParent(tp->value);
  }
  // A parent carried in the context wins over the span of the request handled on this thread,
  // which is the fallback when the context has none or an unreadable one.
  if (!parent && t_current.span) parent = t_current.span->sc;
  SpanData& span = d_->span;
  if (parent) {
    span.sc.trace_id = parent->trace_id;
    span.sc.sampled = parent->sampled;
    span.parent = parent->span_id;
  } else {
    span.sc.trace_id = RandomId(32);
  }
  span.sc.span_id = RandomId(16);
  span.start = Now();
  d_->method = req.method;
  d_->path = req.url.path.empty() ? "/" : req.url.path;
  std::string_view host = req.url.host;
  // The last colon separates a port only when no "]" follows it: "[::1]:8080" gives port 8080 and
  // host "::1", while "[::1]" has its last colon inside the brackets and takes the scheme's
  // default port.
  if (size_t colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    d_->port = std::atoi(std::string(host.substr(colon + 1)).c_str());
    host = host.substr(0, colon);
  } else {
    d_->port = req.url.scheme == "https" ? 443 : 80;
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  d_->host = std::string(host);
  span.name = d_->method + " " + d_->path;
  // The header is sent for an unsampled trace too, so the next service learns that it should not
  // record; End then leaves out the span itself.
  req.header.Set("traceparent", FormatTraceParent(span.sc));
}

ClientSpan::~ClientSpan() {
  // Covers a caller that returns early or throws before it has a status; the span is then exported
  // as failed.
  if (d_ && !d_->ended) End(0, "the request did not finish");
}

void ClientSpan::End(int status, std::string_view failure) {
  // The first call decides the outcome. Later ones do nothing, so the item cannot be queued twice.
  if (!d_ || d_->ended) return;
  d_->ended = true;
  const SpanData& span = d_->span;
  if (!span.sc.sampled) return;
  std::string item =
      "{\"traceId\":\"" + span.sc.trace_id + "\",\"spanId\":\"" + span.sc.span_id + "\"";
  if (!span.parent.empty()) item += ",\"parentSpanId\":\"" + span.parent + "\"";
  item += ",\"name\":" + JsonQuote(span.name, false) + ",\"kind\":3,\"startTimeUnixNano\":\"" +
          Nanos(span.start) + "\",\"endTimeUnixNano\":\"" + Nanos(Now()) + "\",\"attributes\":[";
  AppendAttr(item, "http.request.method", d_->method);
  AppendAttr(item, "server.address", d_->host);
  AppendIntAttr(item, "server.port", d_->port);
  AppendAttr(item, "url.path", d_->path);
  if (status > 0) AppendIntAttr(item, "http.response.status_code", status);
  // Status 0 means that no answer came. The reason goes into "error.type", with "error" when the
  // caller gave none.
  if (status == 0) AppendAttr(item, "error.type", std::string(failure.empty() ? "error" : failure));
  item += "]";
  // A client span fails on a refused request or on no answer at all.
  if (status == 0 || status >= 400) item += ",\"status\":{\"code\":2}";
  item += "}";
  d_->pipeline->spans->Add(std::move(item));
}

// ---- spans of work inside the process ----

bool Tracing() { return g_tracing.load(std::memory_order_relaxed); }

struct Span::Data {
  std::shared_ptr<Pipeline> pipeline;
  SpanData span;
  int kind = 1;
  // Starts as an open list because the append functions look at the last character; End adds the
  // closing bracket.
  std::string attrs = "[";
  std::string error_type;
  bool failed = false;
};

Span::Span(const Context& ctx, std::string name, int kind) {
  if (!Tracing()) return;
  std::shared_ptr<Pipeline> p = Installed();
  if (!p || !p->spans) return;
  std::optional<SpanContext> parent;
  if (const auto* tp = ctx.Value<http::TraceParent>(); tp && !tp->value.empty()) {
    parent = ParseTraceParent(tp->value);
  }
  if (!parent && t_current.span) parent = t_current.span->sc;
  // An unsampled trace records nothing below it either.
  if (parent && !parent->sampled) return;
  // Without this Data the span is inert: each method returns at once when d_ is null. The pointer
  // is a plain one, and End is what takes it over and frees it.
  d_ = new Data();
  d_->pipeline = std::move(p);
  d_->kind = kind;
  SpanData& span = d_->span;
  if (parent) {
    span.sc.trace_id = parent->trace_id;
    span.parent = parent->span_id;
  } else {
    span.sc.trace_id = RandomId(32);
  }
  span.sc.span_id = RandomId(16);
  span.name = std::move(name);
  span.start = Now();
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span held so far ends now and is exported, otherwise its data would be lost along with
    // the pointer.
    End();
    d_ = std::exchange(other.d_, nullptr);
  }
  return *this;
}

Context Span::Parent(const Context& ctx) const {
  if (!d_) return ctx;
  // The context carries this span as the parent for spans and client requests made with it, on
  // whichever thread they run.
  return WithValue(ctx, http::TraceParent{FormatTraceParent(d_->span.sc)});
}

void Span::Attr(std::string_view key, std::string_view value) {
  if (d_) AppendAttr(d_->attrs, key, value);
}

void Span::Attr(std::string_view key, int64_t value) {
  if (d_) AppendIntAttr(d_->attrs, key, value);
}

void Span::Fail(std::string_view error_type) {
  if (!d_) return;
  // Kept until End, so calling this twice still gives a single "error.type" attribute, with the
  // later value.
  d_->failed = true;
  d_->error_type = error_type.empty() ? "error" : std::string(error_type);
}

void Span::End() {
  if (!d_) return;
  // Taking the pointer out first makes a second End do nothing, and the unique_ptr frees the data
  // when this returns.
  std::unique_ptr<Data> d(std::exchange(d_, nullptr));
  const SpanData& span = d->span;
  if (d->failed) AppendAttr(d->attrs, "error.type", d->error_type);
  std::string item =
      "{\"traceId\":\"" + span.sc.trace_id + "\",\"spanId\":\"" + span.sc.span_id + "\"";
  if (!span.parent.empty()) item += ",\"parentSpanId\":\"" + span.parent + "\"";
  item += ",\"name\":" + JsonQuote(span.name, false) + ",\"kind\":" + std::to_string(d->kind) +
          ",\"startTimeUnixNano\":\"" + Nanos(span.start) + "\",\"endTimeUnixNano\":\"" +
          Nanos(Now()) + "\",\"attributes\":" + d->attrs + "]";
  if (d->failed) item += ",\"status\":{\"code\":2}";
  item += "}";
  d->pipeline->spans->Add(std::move(item));
}

http::Handler RouteSpanNames(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Read before the handler runs: a nested instrumentation of its own restores this after.
    Current here = t_current;
    next(w, r);
    if (r.route.empty()) return;
    // Handler writes the name and the labels only after this returns, so the pattern, for example
    // "GET /tasks/{id}", replaces the raw path in time. It must therefore run inside Handler and
    // on the same thread.
    if (here.span) here.span->name = r.method + " " + r.route;
    if (here.labels) (*here.labels)["http.route"] = r.route;
  };
}

// ---- gauges ----

Result<Registration> ObserveServer(ServerGauges g, Registry& registry) {
  // Collects all the gauges. When a later one is refused, the early return destroys r and takes
  // the earlier ones out again, so the caller gets the whole set or none.
  Registration r;
  std::string version = g.version;
  if (auto st = registry.ObserveGauge(
          r, "kavrin.build.info", "Always 1; the version label carries the running release.",
          [version] {
            return std::vector<Point>{{{{"version", version}}, 1}};
          },
          true);
      !st) {
    return st.error();
  }
  if (auto st = registry.ObserveGauge(
          r, "kavrin.playback.sessions", "Playback sessions in progress.",
          [f = g.sessions] {
            // A callback that was not set reads as zero, so the gauge is present in either case.
            return std::vector<Point>{{{}, static_cast<double>(f ? f() : 0)}};
          },
          true);
      !st) {
    return st.error();
  }
  if (auto st = registry.ObserveGauge(
          r, "kavrin.workers.connected", "Media workers connected to this server.",
          [f = g.workers] {
            return std::vector<Point>{{{}, static_cast<double>(f ? f() : 0)}};
          },
          true);
      !st) {
    return st.error();
  }
  if (auto st = registry.ObserveGauge(
          r, "kavrin.db.connections", "Database connections, by state.",
          [f = g.connections] {
            // The callback gives the connections in use first and the idle ones second; both
            // points come from one call, so they belong to the same moment.
            auto [in_use, idle] = f ? f() : std::pair<int64_t, int64_t>{0, 0};
            return std::vector<Point>{{{{"state", "in_use"}}, static_cast<double>(in_use)},
                                      {{{"state", "idle"}}, static_cast<double>(idle)}};
          },
          true);
      !st) {
    return st.error();
  }
  return r;
}

}  // namespace base::telemetry
