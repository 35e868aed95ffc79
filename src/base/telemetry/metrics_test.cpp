/*
 * Checks the metrics registry and the telemetry set-up from the outside, through the Prometheus
 * text, the OTLP body and real HTTP requests on loopback. Each test builds a Registry of its own,
 * so gauge names taken by one test cannot collide with those of another or with the process-wide
 * registry. The tests that need a server listen on port 0 and read the chosen address back, then
 * run Serve on a jthread that joins when the test leaves its scope, which is why the server is
 * closed first. Figures come from fixed callbacks or from a clock the test moves by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/net/net.h"
#include "base/telemetry/telemetry.h"

namespace base::telemetry {
namespace {

namespace http = base::http;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The map keeps its keys sorted, so "failed" comes before "running" in the collected text; the
// exact text compared in PrometheusText relies on that order.
std::map<std::string, int64_t> Runs() { return {{"failed", 2}, {"running", 1}}; }
std::map<std::string, int64_t> Workers() { return {{"connected", 0}, {"enabled", 3}}; }
std::map<std::string, int64_t> Conns() { return {{"idle", 4}, {"in_use", 1}}; }

TEST(Telemetry, PrometheusText) {
  Registry reg;
  {
    // The inner scope ends this registration before the text is read again. While it lives, the
    // same three names are taken and a second Observe on this registry has to fail.
    auto gone = Observe(Runs, Workers, Conns, reg);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(Observe(Runs, Workers, Conns, reg)) << "a gauge is registered once";
  }
  EXPECT_EQ(reg.Prometheus().find("salverin_runs"), std::string::npos)
      << "a registration takes its gauges away with it";
  auto kept = Observe(Runs, Workers, Conns, reg);
  ASSERT_TRUE(kept);
  // One value inside the bounds and one beyond the largest: 0.02 falls between 0.01 and 0.025, and
  // 20 lies above 10, so it counts only towards "+Inf".
  reg.RequestDuration().Record(0.02, {{"http.route", "/salverin/v1/now"}});
  reg.RequestDuration().Record(20, {{"http.route", "/salverin/v1/now"}});
  std::string text = reg.Prometheus();
  EXPECT_THAT(text,
              HasSubstr("# HELP salverin_runs Workflow runs, by state. Failed counts the "
                        "last 24 hours.\n# TYPE salverin_runs gauge\n"
                        "salverin_runs{state=\"failed\"} 2\nsalverin_runs{state=\"running\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("salverin_workers{state=\"enabled\"} 3\n"));
  EXPECT_THAT(text, HasSubstr("salverin_db_connections{state=\"in_use\"} 1\n"));
  const std::string h = "http_server_request_duration_seconds";
  EXPECT_THAT(text, HasSubstr("# TYPE " + h + " histogram\n"));
  // Buckets are cumulative in this format: "0.01" holds 0, "0.025" already holds the first value,
  // "10" still holds 1, and "+Inf" holds 2, equal to the count.
  EXPECT_THAT(text, HasSubstr(h + "_bucket{http_route=\"/salverin/v1/now\",le=\"0.01\"} 0\n"));
  EXPECT_THAT(text, HasSubstr(h + "_bucket{http_route=\"/salverin/v1/now\",le=\"0.025\"} 1\n"));
  EXPECT_THAT(text, HasSubstr(h + "_bucket{http_route=\"/salverin/v1/now\",le=\"10\"} 1\n"));
  EXPECT_THAT(text, HasSubstr(h + "_bucket{http_route=\"/salverin/v1/now\",le=\"+Inf\"} 2\n"));
  EXPECT_THAT(text, HasSubstr(h + "_count{http_route=\"/salverin/v1/now\"} 2\n"));
}

// Prometheus's naming rules as its checker applies them: the suffixes "_count", "_sum", "_bucket"
// and "_total" belong to histograms and counters, never to a gauge.
TEST(Telemetry, GaugeNamesFollowPrometheusRules) {
  Registry reg;
  // Both groups of gauges go into one registry, so the rule is checked on the process's own
  // figures as well as on the coordinator's.
  Registration process = ObserveProcess(reg);
  auto farm = Observe(Runs, Workers, Conns, reg);
  ASSERT_TRUE(farm);
  std::istringstream text(reg.Prometheus());
  int gauges = 0;
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with("# TYPE ") || !line.ends_with(" gauge")) continue;
    ++gauges;
    // Cuts the 7 characters of "# TYPE " from the front and the 6 of " gauge" from the back: "#
    // TYPE process_threads gauge" has 28 characters, which leaves the 15 of "process_threads".
    std::string name = line.substr(7, line.size() - 7 - 6);
    for (const char* reserved : {"_count", "_sum", "_bucket", "_total"}) {
      EXPECT_FALSE(name.ends_with(reserved)) << name;
    }
  }
  // Without this the test would pass on an empty text, since the loop would have found no name to
  // check.
  EXPECT_GT(gauges, 0);
  EXPECT_THAT(reg.Prometheus(), HasSubstr("# TYPE process_threads gauge\n"));
}

// The middleware pair labels a routed request with its pattern; an unrouted one has no route.
TEST(Telemetry, RequestsByRoute) {
  Registry reg;
  http::Handler routed = Route("/salverin/v1/tasks/{id}")(
      [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); });
  // The metrics middleware wraps the whole handler and Route wraps just the inner one, so the 404
  // for "/nope" is measured without ever passing through Route.
  http::Handler root = HTTPMetrics(reg)([&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path.starts_with("/salverin/v1/tasks/")) return routed(w, r);
    w.WriteHeader(404);
  });
  http::Server server(root);
  auto l = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::string addr = (*l)->Addr();
  std::jthread serving([&] { (void)server.Serve(**l); });
  http::Client c({.timeout = 10s});
  // Two task ids share one pattern, so they must end up in a single series with count 2 instead of
  // one series per path.
  for (const char* path : {"/salverin/v1/tasks/7", "/salverin/v1/tasks/8", "/nope"}) {
    auto resp = c.Get(base::Context::Background(), "http://" + addr + path);
    ASSERT_TRUE(resp) << resp.error().Message();
    (void)resp->ReadBody();
  }
  server.Close();
  std::map<std::string, uint64_t> by;
  for (const auto& s : reg.RequestDuration().Snapshot()) {
    // A "-" stands in for the missing label, so that an unrouted request shows up in the
    // comparison instead of throwing from at().
    std::string route = s.labels.contains("http.route") ? s.labels.at("http.route") : "-";
    by[route + " " + s.labels.at("http.request.method") + " " +
       s.labels.at("http.response.status_code")] += s.count;
  }
  EXPECT_EQ(by, (std::map<std::string, uint64_t>{{"/salverin/v1/tasks/{id} GET 204", 2},
                                                 {"- GET 404", 1}}));
}

// A collector on loopback receives the OTLP push: on shutdown at the latest.
TEST(Telemetry, PushesToTheCollectorAndServesMetrics) {
  // The collector's handler runs on the server's side while the test body reads the results, so
  // got is touched under this lock in both places.
  std::mutex mu;
  std::vector<std::string> got;
  http::Server collector([&](http::ResponseWriter& w, http::Request& r) {
    auto body = http::ReadAll(*r.body);
    std::lock_guard lock(mu);
    // Spans and logs are exported to the same collector under other paths; keeping just the
    // metrics path makes the count of received bodies below exact.
    if (r.url.path == "/otlp/v1/metrics" && r.header.Get("Content-Type") == "application/json") {
      got.push_back(body.value_or(""));
    }
    w.WriteHeader(200);
  });
  auto cl = base::net::Listen("127.0.0.1:0");
  ASSERT_TRUE(cl);
  std::string caddr = (*cl)->Addr();
  std::jthread collecting([&] { (void)collector.Serve(**cl); });

  Registry reg;
  auto gauges = Observe(Runs, Workers, Conns, reg);
  ASSERT_TRUE(gauges);
  base::MapEnv env;
  // The trailing slash is deliberate: it must be dropped before "/v1/metrics" is appended, or the
  // request would miss the path the collector compares.
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://" + caddr + "/otlp/");
  env.Set("OTEL_SERVICE_NAME", "farm-test");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With an interval of one hour no periodic push falls within the test, so the one body received
  // must come from Shutdown.
  auto t =
      telemetry::Setup(ctx, "salverin-api", "", env,
                       {.metrics_addr = "127.0.0.1:0", .registry = &reg, .metric_interval = 1h});
  ASSERT_TRUE(t) << t.error().Message();
  auto addr = (*t)->ServeScrape(ctx);
  ASSERT_TRUE(addr) << addr.error().Message();
  ASSERT_FALSE(addr->empty());

  http::Client c({.timeout = 10s});
  auto m = c.Get(base::Context::Background(), "http://" + *addr + "/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_THAT(m->ReadBody().value_or(""), HasSubstr("salverin_workers{state=\"enabled\"} 3\n"));
  auto other = c.Get(base::Context::Background(), "http://" + *addr + "/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  (void)other->ReadBody();

  EXPECT_TRUE((*t)->Shutdown(base::Context::Background()));
  cancel();
  collector.Close();
  std::lock_guard lock(mu);
  // Exactly one push is expected, the final one.
  ASSERT_EQ(got.size(), 1u);
  auto j = nlohmann::json::parse(got[0]);
  const auto& rm = j["resourceMetrics"][0];
  std::map<std::string, std::string> resource;
  for (const auto& a : rm["resource"]["attributes"]) {
    resource[a["key"]] = a["value"]["stringValue"];
  }
  // The service name from the environment wins over the "salverin-api" passed to Setup.
  EXPECT_EQ(resource["service.name"], "farm-test");
  bool saw_runs = false;
  for (const auto& metric : rm["scopeMetrics"][0]["metrics"]) {
    if (metric["name"] != "salverin.runs") continue;
    saw_runs = true;
    EXPECT_EQ(metric["gauge"]["dataPoints"].size(), 2u);
  }
  EXPECT_TRUE(saw_runs);
}

TEST(Telemetry, NothingSetServesNothingAndABadAddressFails) {
  Registry reg;
  base::MapEnv env;
  auto ctx = base::Context::Background();
  // An address given in the options counts as set even when it is empty, so the environment is not
  // asked for one.
  auto none =
      telemetry::Setup(ctx, "salverin-api", "", env, {.metrics_addr = "", .registry = &reg});
  ASSERT_TRUE(none);
  auto addr = (*none)->ServeScrape(ctx);
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, "");

  auto bad = telemetry::Setup(ctx, "salverin-api", "", env,
                              {.metrics_addr = "256.1.1.1:99999", .registry = &reg});
  // Setup does not try the address; the failure appears when ServeScrape listens, and its message
  // starts with the variable's name and the value in use.
  ASSERT_TRUE(bad);
  auto fail = (*bad)->ServeScrape(ctx);
  ASSERT_FALSE(fail);
  EXPECT_THAT(fail.error().Message(), ::testing::StartsWith("METRICS_ADDR=256.1.1.1:99999: "));

  // A port alone binds loopback.
  auto port_only =
      telemetry::Setup(ctx, "salverin-api", "", env, {.metrics_addr = ":0", .registry = &reg});
  ASSERT_TRUE(port_only);
  auto bound = (*port_only)->ServeScrape(ctx);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_TRUE(bound->starts_with("127.0.0.1:")) << *bound;
  EXPECT_TRUE((*port_only)->Shutdown(ctx));

  // A scheme other than http or https makes Setup itself fail, before it starts a thread.
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "ftp://x");
  EXPECT_FALSE(
      telemetry::Setup(ctx, "salverin-api", "", env, {.metrics_addr = "", .registry = &reg}));
}

// The count queries behind the gauges run at most once per 5 seconds, however often metrics are
// collected; a failed query is not cached, and answers what was read before.
TEST(Telemetry, CountsAreCachedForFiveSeconds) {
  base::Time now = *base::ParseRFC3339("2026-03-10T12:00:00Z");
  int queries = 0;
  bool fail = true;
  Registry reg;
  auto gauges = Observe(Cached(
                            [&]() -> base::Result<std::map<std::string, int64_t>> {
                              ++queries;
                              if (fail) return base::Errorf("db down");
                              // The value is the number of the query that produced it, so the text
                              // shows which fetch is being answered.
                              return std::map<std::string, int64_t>{{"running", queries}};
                            },
                            kCountCacheTTL, [&] { return now; }),
                        Workers, Conns, reg);
  ASSERT_TRUE(gauges);
  std::string first = reg.Prometheus();
  EXPECT_EQ(first.find("salverin_runs{"), std::string::npos) << "nothing read yet";
  EXPECT_THAT(first, HasSubstr("salverin_workers{state=\"enabled\"} 3\n"));
  EXPECT_THAT(first, HasSubstr("salverin_db_connections{state=\"in_use\"} 1\n"));
  fail = false;
  // The clock has not moved since the failed query, so the 2 proves that a failure starts no
  // waiting time.
  EXPECT_THAT(reg.Prometheus(), HasSubstr("salverin_runs{state=\"running\"} 2\n"))
      << "a failure is tried again at once";
  now += 4s;
  EXPECT_THAT(reg.Prometheus(), HasSubstr("salverin_runs{state=\"running\"} 2\n"));
  EXPECT_EQ(queries, 2);
  // Now exactly 5 seconds after the successful fetch: at the full time to live the entry is
  // already too old, so a third query runs, fails, and leaves the 2 in place.
  now += 1s;
  fail = true;
  EXPECT_THAT(reg.Prometheus(), HasSubstr("salverin_runs{state=\"running\"} 2\n"))
      << "a failure answers the older counts";
  EXPECT_EQ(queries, 3);
  fail = false;
  // Again without moving the clock: the fourth query succeeds and its number replaces the older
  // count.
  EXPECT_THAT(reg.Prometheus(), HasSubstr("salverin_runs{state=\"running\"} 4\n"));
}

}  // namespace
}  // namespace base::telemetry
