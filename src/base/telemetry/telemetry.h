// Telemetry of a process: traces, metrics and logs exported to an OpenTelemetry collector over
// OTLP/HTTP in its JSON encoding, and metrics kept for a Prometheus scraper. Nothing is set up
// unless OTEL_EXPORTER_OTLP_ENDPOINT or METRICS_ADDR says so; then spans and log records leave
// through bounded batching queues (a full queue drops and counts, it never grows or waits), and
// every export has a time limit and retries the answers the collector marks as passing (429, 502,
// 503, 504, or no answer at all) with a growing pause, or the pause its Retry-After asks for.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/log.h"
#include "base/telemetry/metrics.h"
#include "base/time.h"

namespace base::telemetry {

// ---- trace context ----

// A span's identity: 16 and 8 bytes, kept as lower-case hex.
struct SpanContext {
  std::string trace_id;  // 32 hex digits, not all zero
  std::string span_id;   // 16 hex digits, not all zero
  bool sampled = true;
  bool Valid() const { return trace_id.size() == 32 && span_id.size() == 16; }
};

// Reads a W3C "traceparent" value ("00-<trace id>-<span id>-<flags>"); nothing for a malformed
// one, an unknown form's extra fields are allowed only after version 00.
std::optional<SpanContext> ParseTraceParent(std::string_view value);
// The "traceparent" value of a span context.
std::string FormatTraceParent(const SpanContext& sc);

// ---- exporter ----

// Where one signal goes and how: the URL, extra headers and the time limit of one attempt.
struct Endpoint {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  base::Duration timeout = std::chrono::seconds(10);
};

struct RetryPolicy {
  base::Duration first = std::chrono::seconds(1);  // the pause before the second attempt
  base::Duration longest = std::chrono::seconds(30);
  int attempts = 5;  // in all, the first included
};

// Posts one OTLP/JSON body: done on a 2xx answer; retried on 429, 502, 503, 504 and on no
// answer, waiting Retry-After when the answer gives one (capped by the policy's longest pause),
// else doubling the pause; any other status drops the body. Ends early when ctx does.
base::Status Post(const base::Context& ctx, const Endpoint& to, const std::string& body,
                  const RetryPolicy& retry = {});

struct QueueOptions {
  size_t max_queue = 2048;
  size_t max_batch = 512;
  base::Duration delay = std::chrono::seconds(5);  // how long a batch waits to fill
};

// A bounded queue of encoded items (one JSON object each) and the task that sends them in
// batches: every delay, or as soon as a batch is full. Add never waits: a full queue drops the
// item and counts it.
class BatchQueue {
 public:
  // wrap turns the items of a batch, joined with ",", into the request body.
  BatchQueue(Endpoint to, QueueOptions opts, RetryPolicy retry,
             std::function<std::string(const std::string& items)> wrap);
  ~BatchQueue();
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  void Add(std::string item);
  // Sends what is queued and stops the task; the context bounds the last sends.
  base::Status Shutdown(const base::Context& ctx);
  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t Sent() const { return sent_.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> sent_{0};
};

// ---- set-up ----

struct Options {
  // The metrics listener's address; when absent, METRICS_ADDR.
  std::optional<std::string> metrics_addr;
  Registry* registry = nullptr;  // the process's registry when null
  // Overrides of the standard settings (tests).
  std::optional<base::Duration> metric_interval;
  RetryPolicy retry;
};

class Telemetry {
 public:
  ~Telemetry();
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // True when OTLP export is on (traces and logs leave the process).
  bool Enabled() const { return enabled_; }
  const std::string& Service() const { return service_; }
  // True when metrics are kept for scraping.
  bool Scrapes() const { return !metrics_addr_.empty(); }
  // The resource every signal is sent with.
  const Labels& Resource() const { return resource_; }

  // Without a metrics address answers an empty address; else listens there, serves GET and
  // HEAD "/metrics" until ctx ends, and answers the bound address. An address without a host
  // binds loopback. Fails with "METRICS_ADDR=<addr>: <cause>".
  base::Result<std::string> ServeScrape(const base::Context& ctx);
  // Flushes and stops everything that was set up, logs first, then traces, then metrics; every
  // step runs, and their errors come back joined.
  base::Status Shutdown(const base::Context& ctx);

  // Spans and log records dropped because their queue was full.
  uint64_t DroppedSpans() const;
  uint64_t DroppedLogs() const;

 private:
  friend base::Result<std::unique_ptr<Telemetry>> Setup(const base::Context&, std::string,
                                                        std::string, const base::Env&, Options);
  struct Impl;
  Telemetry();
  void PushMetrics(const base::Context& ctx);

  bool enabled_ = false;
  std::string service_;
  std::string metrics_addr_;
  Labels resource_;
  std::unique_ptr<Impl> impl_;
};

// Sets up the process's telemetry. The service name is OTEL_SERVICE_NAME when set, else the one
// given. With OTEL_EXPORTER_OTLP_ENDPOINT: traces, logs and metrics (every 15 s, or
// OTEL_METRIC_EXPORT_INTERVAL milliseconds) go to the collector, the per-signal endpoints,
// headers and time limits of the standard OTEL_EXPORTER_OTLP_* variables applying; with
// METRICS_ADDR metrics are kept for ServeScrape. The resource: OTEL_RESOURCE_ATTRIBUTES, then
// "host.name", "service.name" and "service.version". With neither variable nothing is installed
// and the value only carries the service name. Installs the tracer and the log tap process-wide
// (the last set-up wins) until Shutdown.
base::Result<std::unique_ptr<Telemetry>> Setup(const base::Context& ctx, std::string service,
                                               std::string version, const base::Env& env,
                                               Options opts = {});

// ---- HTTP server instrumentation ----

// Wraps a handler in a server span per request, named by the method, a blank and the path, with
// the incoming "traceparent" as its parent, and records the request duration histogram. While
// the handler runs the request carries the span as its traceparent, so requests the handler
// sends on (through base::http::Client with the request's context) continue the trace. Answers
// the handler unchanged when no telemetry is set up.
base::http::Handler Handler(std::string operation, base::http::Handler next);
// Middleware that, once the next handler has run, renames the request's span to the method, a
// blank and the route pattern the router matched (with its parameters in braces), and labels its
// duration with "http.route". Requests that matched no route keep the path-based name.
base::http::Handler RouteSpanNames(base::http::Handler next);

// ---- HTTP client instrumentation ----

// The client span of one outgoing request. Made just before the request is sent, it continues
// the trace the context carries (or the request handled on this thread; else it starts one) and
// sets the request's "traceparent" to itself, so the server answering continues the trace under
// it. End records the answer's status (0 for none, with the failure); a span never ended is
// recorded as failed when it goes. Does nothing without OTLP export. The span names the method and
// the path, and keeps the address's query out of its attributes.
class ClientSpan {
 public:
  ClientSpan(const base::Context& ctx, base::http::Request& req);
  ~ClientSpan();
  ClientSpan(const ClientSpan&) = delete;
  ClientSpan& operator=(const ClientSpan&) = delete;
  void End(int status, std::string_view failure = "");

 private:
  struct Data;
  std::unique_ptr<Data> d_;
};

// ---- spans of work inside the process ----

// True while spans are exported: one relaxed atomic read, so that a caller on a hot path can
// test it before it builds a span's name or attributes.
bool Tracing();

// A span of one piece of work the process does for its caller (a database statement, a copy, a
// connect): it continues the trace the context carries, else the request handled on this
// thread, else it starts one. Made empty (and free) when tracing is off; End, or the
// destructor, records it once. The name is short and fixed per kind of work: callers never put
// values or whole statements in it.
class Span {
 public:
  Span() = default;
  // kind: the OTLP span kind (1 internal, 3 client).
  Span(const base::Context& ctx, std::string name, int kind = 1);
  ~Span() {
    if (d_ != nullptr) End();
  }
  Span(Span&& other) noexcept : d_(std::exchange(other.d_, nullptr)) {}
  Span& operator=(Span&&) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  explicit operator bool() const { return d_ != nullptr; }
  // The context with this span as the parent of the spans made with it (ctx itself when empty).
  base::Context Parent(const base::Context& ctx) const;
  void Attr(std::string_view key, std::string_view value);
  void Attr(std::string_view key, int64_t value);
  // Marks the span failed, with a short kind of failure as its "error.type".
  void Fail(std::string_view error_type);
  void End();

 private:
  struct Data;
  Data* d_ = nullptr;  // owned; null when nothing is recorded
};

// The trace and span of the request being handled on this thread, if any (log records carry it).
std::optional<SpanContext> CurrentSpan();

// ---- gauges ----

struct ServerGauges {
  std::string version;
  std::function<int64_t()> sessions;
  std::function<int64_t()> workers;
  std::function<std::pair<int64_t, int64_t>()> connections;  // in use, idle
};

// The server's four gauges on the registry: "kavrin.build.info", "kavrin.playback.sessions",
// "kavrin.workers.connected" and "kavrin.db.connections" (by "state"). The functions are called
// at collection time, from the collector's task or a scrape.
base::Result<Registration> ObserveServer(ServerGauges g, Registry& registry = Registry::Default());

}  // namespace base::telemetry
