/*
 * Drives the telemetry library end to end over real loopback sockets: a stand-alone collector
 * plays the receiving side, small HTTP servers play the instrumented process, and assertions read
 * back what the collector took in. The tests of a whole set-up follow one order: Setup with a
 * private registry, wrap the handlers, send requests, Shutdown, then look at the collector,
 * because Shutdown is what flushes the queues and pushes the last metrics. The narrower tests
 * cover trace header parsing, the retry rules of Post, the limits of BatchQueue and the text
 * format reader used to judge scrapes.
 */
#include "base/telemetry/telemetry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/net/net.h"
#include "base/net/testing.h"
#include "base/telemetry/collector_testing.h"

namespace base::telemetry {
namespace {

namespace http = base::http;
using testing::Collector;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const Context kBg = Context::Background();

// A server on loopback for the test's handler, closed with the test.
class Served {
 public:
  // Port 0 lets the system pick a free port, so tests don't collide. The address is read before
  // the listener is moved into the member, and the thread starts last, when everything it uses is
  // in place. If listening fails the address stays empty and no thread runs, so the test's first
  // request fails.
  explicit Served(http::Handler h) : server_(std::move(h)) {
    auto l = net::Listen("127.0.0.1:0");
    if (!l) return;
    addr_ = (*l)->Addr();
    listener_ = std::move(*l);
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  // Close comes first because the thread sits in Serve until the server is closed; joining before
  // that would block. The joinable test covers a failed listen, where no thread was started.
  // Joining is required: destroying a running std::thread ends the program.
  ~Served() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  std::string URL() const { return "http://" + addr_; }

 private:
  http::Server server_;
  net::ListenerPtr listener_;
  std::string addr_;
  std::thread thread_;
};

// The url must parse, as the result is dereferenced unchecked. The failure message is built only
// when the expectation fails, so error() isn't called on a good answer. EXPECT is used since
// ASSERT can't return from a function with a value; a failed request yields a default Response.
// The body is read here, while the local client still exists.
http::Response MustGet(const std::string& url, std::map<std::string, std::string> headers = {}) {
  http::Request req;
  req.url = *http::ParseURL(url);
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  http::Client c({.timeout = 10s});
  auto resp = c.Do(kBg, req);
  EXPECT_TRUE(resp) << url << ": " << resp.error().Message();
  if (!resp) return {};
  (void)resp->ReadBody();
  return std::move(*resp);
}

// Settings that make the exporters send at once, for tests.
std::map<std::string, std::string> FastEnv(const Collector& c) {
  // The delays are in milliseconds. The metric interval isn't set here, so metrics keep their
  // default period unless a test passes metric_interval.
  return {{"OTEL_EXPORTER_OTLP_ENDPOINT", c.URL()},
          {"OTEL_BSP_SCHEDULE_DELAY", "50"},
          {"OTEL_BLRP_SCHEDULE_DELAY", "50"}};
}

// With doubling, the pauses between the four attempts are 5, 10 and 20 ms, 35 ms in all, so the 50
// ms cap only matters for a Retry-After.
const RetryPolicy kFastRetry{.first = 5ms, .longest = 50ms, .attempts = 4};

// The flags "00" still parse but give sampled false, and blanks around the value are ignored.
// Upper-case hex is refused rather than lowered, as are all-zero ids, the version "ff", a flags
// field of one digit and a missing dash.
TEST(TraceParent, ReadsOnlyWellFormedValues) {
  const std::string trace = "4bf92f3577b34da6a3ce929d0e0e4736", span = "00f067aa0ba902b7";
  struct Case {
    std::string value;
    bool ok;
    bool sampled;
  } cases[] = {
      {"00-" + trace + "-" + span + "-01", true, true},
      {"00-" + trace + "-" + span + "-00", true, false},
      {" 00-" + trace + "-" + span + "-01 ", true, true},
      // A later version may carry more fields after a dash; version 00 may not.
      {"01-" + trace + "-" + span + "-01-extra", true, true},
      {"00-" + trace + "-" + span + "-01-extra", false, false},
      {"ff-" + trace + "-" + span + "-01", false, false},
      {"00-" + std::string(32, '0') + "-" + span + "-01", false, false},
      {"00-" + trace + "-" + std::string(16, '0') + "-01", false, false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-" + span + "-01", false, false},
      {"00-" + trace + "-" + span + "-1", false, false},
      {"00-" + trace + span + "-01", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto got = ParseTraceParent(c.value);
    // ASSERT rather than EXPECT, so that a wrong result ends the test before the value is
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.ok) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->trace_id, trace);
    EXPECT_EQ(got->span_id, span);
    EXPECT_EQ(got->sampled, c.sampled) << c.value;
    EXPECT_EQ(ParseTraceParent(FormatTraceParent(*got))->span_id, span);
  }
}

// The collector's answers decide what is tried again: 429, 502, 503 and 504 are, with the pause
// Retry-After asks for; other refusals drop the body at once.
TEST(Post, RetriesOnlyWhatTheCollectorMarksAsPassing) {
  // The scripted answers are used up first, one per attempt, and after them the collector accepts.
  // So two 503s make three attempts with success, and 429, 502, 504 succeed on the fourth, which
  // is the last that kFastRetry allows. Five 503s fail after four attempts, leaving one unused.
  struct Case {
    const char* name;
    std::vector<testing::Answer> answers;
    bool ok;
    int attempts;
  } cases[] = {
      {"accepted", {}, true, 1},
      {"unavailable twice", {{503}, {503}}, true, 3},
      {"throttled with Retry-After", {{429, "0"}, {502}, {504}}, true, 4},
      {"bad request", {{400}}, false, 1},
      {"server error is not retried", {{500}}, false, 1},
      {"gives up after the attempts", {{503}, {503}, {503}, {503}, {503}}, false, 4},
  };
  for (const auto& c : cases) {
    // A fresh collector per case starts the attempt count at zero and drops any scripted answer
    // the previous case left over.
    Collector col;
    col.AnswerWith(c.answers);
    auto st = Post(kBg, {.url = col.URL() + "/v1/logs"}, R"({"resourceLogs":[]})", kFastRetry);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    EXPECT_EQ(col.Attempts("/v1/logs"), c.attempts) << c.name;
    // Got holds accepted bodies only, while Attempts counts refused ones too; a retried body must
    // therefore show up once, not once per attempt.
    EXPECT_EQ(col.Got("/v1/logs").size(), c.ok ? 1u : 0u) << c.name;
  }
  // Nobody listening: tried again, then an error naming the address.
  int port = net::testing::FreeLoopbackPort();
  auto refused =
      Post(kBg, {.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/logs"}, "{}", kFastRetry);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("telemetry export to http://127.0.0.1:"));
  // A cancelled export stops waiting between attempts.
  Collector col;
  // Retry-After is in seconds, so 3600 equals the policy's cap of one hour below and isn't
  // shortened. Only cancelling can end the pause in reasonable time.
  col.AnswerWith({{503, "3600"}});
  auto [ctx, cancel] = WithCancel(kBg);
  // Cancelling waits until the first attempt has reached the collector; cancelling earlier could
  // end Post before it had anything to retry.
  std::thread canceller([&, c = cancel] {
    while (col.Attempts("/v1/logs") == 0) std::this_thread::sleep_for(5ms);
    c();
  });
  EXPECT_FALSE(Post(ctx, {.url = col.URL() + "/v1/logs"}, "{}",
                    {.first = 1h, .longest = 1h, .attempts = 5}));
  // The thread refers to the local collector, so it must finish before the test's scope ends.
  canceller.join();
}

// A queue that is full drops and counts; Add never waits for the collector.
TEST(BatchQueue, DropsWhenFullAndSendsTheRestAtShutdown) {
  Collector col;
  // Held before the queue exists, so that the very first batch gets stuck in sending.
  col.Hold();
  // The one-hour delay rules out sends by timer: until Shutdown, only a full batch of two makes
  // the task send.
  BatchQueue q({.url = col.URL() + "/v1/traces"}, {.max_queue = 3, .max_batch = 2, .delay = 1h},
               kFastRetry, [](const std::string& items) { return "{\"items\":[" + items + "]}"; });
  // The first full batch is taken and held by the collector; the queue then fills.
  q.Add("1");
  q.Add("2");
  while (col.Attempts("/v1/traces") == 0) std::this_thread::sleep_for(5ms);
  // Items 1 and 2 have left the queue and no longer count against its limit of three. Of the six
  // added here, 3, 4 and 5 fit, and 6, 7 and 8 are dropped.
  for (int i = 3; i <= 8; ++i) q.Add(std::to_string(i));
  EXPECT_EQ(q.Dropped(), 3u);
  // Released before Shutdown, whose context has no deadline, so that the stuck batch is answered
  // and the rest can follow.
  col.Release();
  ASSERT_TRUE(q.Shutdown(kBg));
  std::vector<int> sent;
  for (const auto& body : col.Got("/v1/traces")) {
    for (const auto& n : body["items"]) sent.push_back(n);
  }
  // Compared as a sequence, so this also checks that batches arrive in the order the items were
  // added.
  EXPECT_EQ(sent, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(q.Sent(), 5u);
}

// The instrumented server: spans named by route pattern (never by a path with its ids), parented
// on the caller's trace, log records tied to the span, and the resource on every signal.
TEST(Telemetry, ExportsSpansLogsAndMetricsOfAServer) {
  Collector col;
  MapEnv env(FastEnv(col));
  env.Set("OTEL_SERVICE_NAME", "den-server");
  // "service.name" here must lose to OTEL_SERVICE_NAME, and "b%20c" must arrive percent-decoded as
  // "b c".
  env.Set("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=home,service.name=ignored,a=b%20c");
  env.Set("OTEL_EXPORTER_OTLP_HEADERS", "X-Den=one,Authorization=Bearer%20t");
  // Differs in case from the general X-Den on purpose: header names match without regard to case,
  // so traces must carry "two" while logs keep "one".
  env.Set("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "x-den=two");
  Registry reg;
  // With an interval of one hour no periodic push falls into the test; the metrics checked below
  // come from the push made by Shutdown.
  auto t =
      telemetry::Setup(kBg, "kavrin-api", "1.2.3", env, {.registry = &reg, .metric_interval = 1h});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_TRUE((*t)->Enabled());
  EXPECT_EQ((*t)->Service(), "den-server");

  http::Router router;
  router.Use(RouteSpanNames);
  router.Get("/items/{id}", [](http::ResponseWriter& w, http::Request& r) {
    log::Info("item read", {{"id", r.PathValue("id")}, {"n", 3}});
    w.WriteHeader(204);
  });
  router.Get("/boom", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(503); });
  // Wrapped after Setup, since Handler gives back the plain handler while no telemetry is set up.
  // It encloses the router, so the span already exists when RouteSpanNames renames it.
  Served api(Handler("api", router.AsHandler()));
  const std::string caller_trace = "4bf92f3577b34da6a3ce929d0e0e4736";
  EXPECT_EQ(MustGet(api.URL() + "/items/7",
                    {{"traceparent", "00-" + caller_trace + "-00f067aa0ba902b7-01"}})
                .status,
            204);
  EXPECT_EQ(MustGet(api.URL() + "/items/8").status, 204);
  EXPECT_EQ(MustGet(api.URL() + "/nope/9").status, 404);
  EXPECT_EQ(MustGet(api.URL() + "/boom").status, 503);
  ASSERT_TRUE((*t)->Shutdown(kBg));

  auto spans = col.Spans();
  std::multiset<std::string> names;
  for (const auto& s : spans) {
    names.insert(s.name);
    EXPECT_EQ(s.service, "den-server");
  }
  // A multiset, because both item requests must end up under the same name. The unmatched request
  // keeps its path, "/nope/9".
  EXPECT_EQ(names, (std::multiset<std::string>{"GET /items/{id}", "GET /items/{id}", "GET /nope/9",
                                               "GET /boom"}));
  std::string item_span;
  for (const auto& s : spans) {
    // Only the first request sent a traceparent. The other three start traces of their own and
    // must have no parent.
    if (s.trace_id == caller_trace) {
      EXPECT_EQ(s.parent, "00f067aa0ba902b7");
      EXPECT_EQ(Collector::Attribute(s.span["attributes"], "http.route"), "/items/{id}");
      // Kind 2 is a server span in OTLP.
      EXPECT_EQ(s.span["kind"], 2);
      item_span = s.span_id;
    } else {
      EXPECT_EQ(s.parent, "") << s.name;
    }
    // Only the 503 marks its span with a status; the 404 is the client's error and leaves it out.
    EXPECT_EQ(s.span.contains("status"), s.name == "GET /boom") << s.name;
  }
  ASSERT_FALSE(item_span.empty()) << "the caller's trace is continued";

  // The resource: the standard attributes, then the host, then the service's own.
  const nlohmann::json rs = col.Got("/v1/traces")[0]["resourceSpans"][0]["resource"]["attributes"];
  EXPECT_EQ(Collector::Attribute(rs, "deployment.environment"), "home");
  EXPECT_EQ(Collector::Attribute(rs, "a"), "b c");
  EXPECT_EQ(Collector::Attribute(rs, "service.version"), "1.2.3");
  EXPECT_NE(Collector::Attribute(rs, "host.name"), "");
  EXPECT_EQ(col.Headers("/v1/traces").Get("X-Den"), "two");
  EXPECT_EQ(col.Headers("/v1/logs").Get("X-Den"), "one");
  EXPECT_EQ(col.Headers("/v1/logs").Get("Authorization"), "Bearer t");

  bool saw = false;
  for (const auto& [service, rec] : col.Logs()) {
    if (rec["body"]["stringValue"] != "item read") continue;
    EXPECT_EQ(service, "den-server");
    // Two records say "item read", one per item request; only the one for item 7 belongs to the
    // caller's trace.
    if (rec.value("traceId", "") != caller_trace) continue;
    saw = true;
    EXPECT_EQ(rec["spanId"], item_span);
    EXPECT_EQ(rec["severityNumber"], 9);
    EXPECT_EQ(Collector::Attribute(rec["attributes"], "id"), "7");
    // The inner quotes belong to the expected text: OTLP's JSON encoding writes 64-bit integers as
    // strings.
    EXPECT_EQ(Collector::Attribute(rec["attributes"], "n"), "\"3\"");
  }
  EXPECT_TRUE(saw) << "the log record of the traced request";
  EXPECT_EQ(col.Got("/v1/logs")[0]["resourceLogs"][0]["scopeLogs"][0]["scope"]["name"],
            "den-server");

  // The final push carries the request durations by route, in seconds.
  auto metrics = col.Metrics();
  ASSERT_TRUE(metrics.contains("http.server.request.duration"));
  const auto& d = metrics["http.server.request.duration"];
  EXPECT_EQ(d["unit"], "s");
  std::set<std::string> routes;
  for (const auto& p : d["histogram"]["dataPoints"]) {
    routes.insert(Collector::Attribute(p["attributes"], "http.route"));
  }
  // The empty entry stands for the request to "/nope/9", whose data point has no route label; its
  // raw path must not become a label value.
  EXPECT_EQ(routes, (std::set<std::string>{"/items/{id}", "/boom", ""}));
  EXPECT_TRUE(metrics.contains("process.memory.usage"));
}

// A request the handler sends on with the request's context continues the trace on the far side.
TEST(Telemetry, TheTraceCrossesAHop) {
  Collector col;
  Registry reg;
  auto t = telemetry::Setup(kBg, "kavrin-api", "1", MapEnv(FastEnv(col)), {.registry = &reg});
  ASSERT_TRUE(t) << t.error().Message();
  http::Router far;
  far.Get("/hls/{session}/{n}.m4s", [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("segment");
  });
  // Here RouteSpanNames wraps the router from outside, while the near router installs it with Use;
  // both ways must find the matched pattern. The worker is declared before the api server that
  // calls it, so it's also closed after it.
  Served worker(Handler("worker", RouteSpanNames(far.AsHandler())));
  http::Router near;
  near.Use(RouteSpanNames);
  near.Get("/play/{id}", [&](http::ResponseWriter& w, http::Request& r) {
    http::Client c({.timeout = 10s});
    // Passing the request's context is what carries the trace on; a failed call turns into a 502,
    // which the status check below catches.
    auto resp = c.Get(r.Ctx(), worker.URL() + "/hls/s1/seg0.m4s");
    w.WriteHeader(resp && resp->status == 200 ? 200 : 502);
    if (resp) (void)resp->ReadBody();
  });
  Served api(Handler("api", near.AsHandler()));
  EXPECT_EQ(MustGet(api.URL() + "/play/42").status, 200);
  ASSERT_TRUE((*t)->Shutdown(kBg));
  std::map<std::string, Collector::SpanSeen> by_name;
  for (const auto& s : col.Spans()) by_name[s.name] = s;
  ASSERT_TRUE(by_name.contains("GET /play/{id}"));
  ASSERT_TRUE(by_name.contains("GET /hls/{session}/{n}.m4s"));
  const auto& parent = by_name["GET /play/{id}"];
  const auto& child = by_name["GET /hls/{session}/{n}.m4s"];
  EXPECT_EQ(child.trace_id, parent.trace_id);
  // The far span hangs directly under the near one: the plain client adds no span in between.
  EXPECT_EQ(child.parent, parent.span_id);
  EXPECT_EQ(parent.parent, "");
}

// A collector that hangs, refuses or is gone never holds a request up: spans queue, and what does
// not fit is dropped.
TEST(Telemetry, ACollectorInTroubleNeverHoldsARequest) {
  for (const char* trouble : {"hangs", "answers 503", "is gone"}) {
    SCOPED_TRACE(trouble);
    auto col = std::make_unique<Collector>();
    MapEnv env(FastEnv(*col));
    // A stuck exporter can hold one batch of 2 with 4 more queued, so at most 6 of the 30 spans
    // below find room. The same sizes apply to the log records.
    env.Set("OTEL_BSP_MAX_QUEUE_SIZE", "4");
    env.Set("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "2");
    env.Set("OTEL_BLRP_MAX_QUEUE_SIZE", "4");
    env.Set("OTEL_BLRP_MAX_EXPORT_BATCH_SIZE", "2");
    if (std::string(trouble) == "hangs") col->Hold();
    if (std::string(trouble) == "answers 503") {
      col->AnswerWith(std::vector<testing::Answer>(100, {503, "3600"}));
    }
    if (std::string(trouble) == "is gone") {
      env.Set("OTEL_EXPORTER_OTLP_ENDPOINT",
              "http://127.0.0.1:" + std::to_string(net::testing::FreeLoopbackPort()));
    }
    Registry reg;
    // The one-hour pauses keep a failed export waiting for the rest of the test, so the queues
    // can't drain between requests.
    auto t =
        telemetry::Setup(kBg, "kavrin-api", "1", env,
                         {.registry = &reg, .retry = {.first = 1h, .longest = 1h, .attempts = 3}});
    ASSERT_TRUE(t) << t.error().Message();
    http::Router router;
    router.Use(RouteSpanNames);
    router.Get("/ping", [](http::ResponseWriter& w, http::Request&) {
      log::Info("ping");
      w.WriteHeader(204);
    });
    Served api(Handler("api", router.AsHandler()));
    for (int i = 0; i < 30; ++i) ASSERT_EQ(MustGet(api.URL() + "/ping").status, 204);
    EXPECT_GT((*t)->DroppedSpans(), 0u);
    EXPECT_GT((*t)->DroppedLogs(), 0u);
    // The stop's own limit ends the waits of the exporters.
    auto [ctx, cancel] = WithTimeout(kBg, 200ms);
    // Must fail, as the queued items can't be delivered within 200 ms; returning at all shows that
    // the deadline cuts the one-hour pauses short.
    EXPECT_FALSE((*t)->Shutdown(ctx));
    cancel();
    col.reset();
  }
}

// Which variables turn what on.
TEST(Telemetry, OnlyTheDocumentedVariablesTurnExportOn) {
  // One collector serves all cases, so the total at the end also catches a send from a case that
  // should have kept quiet.
  Collector col;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool enabled, scrapes, error;
  } cases[] = {
      {"nothing", {}, false, false, false},
      {"a per-signal endpoint alone",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", col.URL() + "/v1/traces"},
        {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", col.URL() + "/v1/logs"}},
       false,
       false,
       false},
      {"resource attributes alone", {{"OTEL_RESOURCE_ATTRIBUTES", "a=b"}}, false, false, false},
      {"the metrics address", {{"METRICS_ADDR", "127.0.0.1:0"}}, false, true, false},
      {"the endpoint", {{"OTEL_EXPORTER_OTLP_ENDPOINT", col.URL()}}, true, false, false},
      {"an endpoint that is not http",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://x"}},
       false,
       false,
       true},
      {"a bad per-signal endpoint",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", col.URL()}, {"OTEL_EXPORTER_OTLP_LOGS_ENDPOINT", "logs"}},
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    MapEnv env(c.env);
    Registry reg;
    auto t = telemetry::Setup(kBg, "kavrin-api", "1", env, {.registry = &reg});
    ASSERT_EQ(!t, c.error) << c.name;
    if (!t) continue;
    EXPECT_EQ((*t)->Enabled(), c.enabled) << c.name;
    EXPECT_EQ((*t)->Scrapes(), c.scrapes) << c.name;
    EXPECT_EQ((*t)->Service(), "kavrin-api");
    // Without telemetry the handler is the very handler given.
    http::Handler h = [](http::ResponseWriter&, http::Request&) {};
    // target_type tells which callable the std::function holds: the lambda's own type when Handler
    // passed it through, another once wrapped. Scraping alone also causes wrapping, since the
    // request durations have to be recorded.
    EXPECT_EQ(Handler("api", h).target_type() == h.target_type(), !c.enabled && !c.scrapes)
        << c.name;
    auto addr = (*t)->ServeScrape(kBg);
    ASSERT_TRUE(addr) << c.name;
    EXPECT_EQ(addr->empty(), !c.scrapes) << c.name;
    log::Info("a record");
    EXPECT_TRUE((*t)->Shutdown(kBg));
  }
  // The handler is never called, so no spans arise, and the single log record comes from the case
  // with the general endpoint. The per-signal endpoints point at this collector too but turn
  // nothing on by themselves. Metric pushes aren't part of this sum.
  EXPECT_EQ(col.Attempts("/v1/traces") + col.Attempts("/v1/logs"), 1)
      << "only the endpoint's own case sent, its log record";
}

// The scrape endpoint: the server's gauges and the request durations in a text a scraper takes.
TEST(Telemetry, ServesTheServerGaugesForScraping) {
  Registry reg;
  MapEnv env;
  auto t = telemetry::Setup(kBg, "kavrin-api", "1", env,
                            {.metrics_addr = "127.0.0.1:0", .registry = &reg});
  ASSERT_TRUE(t);
  // Captured by reference in the gauge function, so it's declared before the registration, which
  // is then destroyed first.
  int64_t sessions = 2;
  // The quotes in the version test label escaping: they must survive the trip through the text and
  // its parser.
  auto gauges = ObserveServer({.version = "1.4.0 \"beta\"",
                               .sessions = [&] { return sessions; },
                               .workers = [] { return int64_t{1}; },
                               .connections =
                                   [] {
                                     return std::pair<int64_t, int64_t>{3, 7};
                                   }},
                              reg);
  ASSERT_TRUE(gauges) << gauges.error().Message();
  EXPECT_FALSE(ObserveServer({}, reg)) << "the gauges are registered once";
  // Recorded straight into the registry, so the histogram has a data point without an instrumented
  // request.
  reg.RequestDuration().Record(0.2, {{"http.route", "/kavrin/v1/movies/{id}"},
                                     {"http.request.method", "GET"},
                                     {"http.response.status_code", "200"}});
  auto addr = (*t)->ServeScrape(kBg);
  ASSERT_TRUE(addr) << addr.error().Message();
  ASSERT_FALSE(addr->empty());
  auto resp = http::Client({.timeout = 10s}).Get(kBg, "http://" + *addr + "/metrics");
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status, 200);
  EXPECT_THAT(resp->header.Get("Content-Type"), HasSubstr("text/plain; version=0.0.4"));
  std::string text = resp->ReadBody().value_or("");
  auto e = testing::ParseExposition(text);
  EXPECT_THAT(e.problems, ::testing::IsEmpty()) << text;
  std::map<std::string, std::vector<testing::Sample>> by;
  for (const auto& s : e.samples) by[s.name].push_back(s);
  ASSERT_EQ(by["kavrin_build_info"].size(), 1u);
  EXPECT_EQ(by["kavrin_build_info"][0].labels["version"], "1.4.0 \"beta\"");
  EXPECT_EQ(by["kavrin_playback_sessions"][0].value, 2);
  EXPECT_EQ(by["kavrin_workers_connected"][0].value, 1);
  ASSERT_EQ(by["kavrin_db_connections"].size(), 2u);
  EXPECT_EQ(by["kavrin_db_connections"][0].labels["state"], "in_use");
  EXPECT_EQ(by["kavrin_db_connections"][0].value, 3);
  EXPECT_EQ(by["kavrin_db_connections"][1].labels["state"], "idle");
  EXPECT_EQ(by["kavrin_db_connections"][1].value, 7);
  // The types are keyed by the exposed name: dots become underscores and the unit is added as
  // "_seconds".
  EXPECT_EQ(e.types["http_server_request_duration_seconds"], "histogram");
  EXPECT_EQ(e.help["kavrin_db_connections"], "Database connections, by state.");
  // Read at collection time.
  sessions = 5;
  auto again = http::Client({.timeout = 10s}).Get(kBg, "http://" + *addr + "/metrics");
  ASSERT_TRUE(again);
  // The newline in the expected text keeps a value such as 50 from matching.
  EXPECT_THAT(again->ReadBody().value_or(""), HasSubstr("kavrin_playback_sessions 5\n"));
  EXPECT_TRUE((*t)->Shutdown(kBg));
}

// The exposition reader finds the faults a scraper's check would.
TEST(Exposition, FindsMalformedText) {
  // Each unsound text breaks one rule: no TYPE line, a dot in a name, an unquoted label value, a
  // value that's no number, the same series twice, HELP after the samples. In the first histogram
  // the count matches the "+Inf" bucket, but buckets are cumulative and may not fall from 2 to 1.
  // The last text passes without a "_sum" line.
  struct Case {
    const char* text;
    bool sound;
  } cases[] = {
      {"# HELP a_b A.\n# TYPE a_b gauge\na_b{s=\"x\\\"y\"} 1\n", true},
      {"a_b 1\n", false},
      {"# TYPE a.b gauge\na.b 1\n", false},
      {"# TYPE a gauge\na{s=x} 1\n", false},
      {"# TYPE a gauge\na{s=\"x\"} one\n", false},
      {"# TYPE a gauge\na 1\na 2\n", false},
      {"# TYPE a gauge\na 1\n# HELP a late\n", false},
      {"# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n", false},
      {"# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_count 2\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::ParseExposition(c.text).problems.empty(), c.sound) << c.text;
  }
}

}  // namespace
}  // namespace base::telemetry
