// The running server with telemetry turned on as an operator turns it on: an OTLP collector
// stand-in on loopback receives the server's and its media worker's traces, logs and metrics, and
// the metrics endpoint serves the server's gauges to a scraper.
#include <gtest/gtest.h>

#include <set>

#include "base/telemetry/collector_testing.h"
#include "kavrin/tests/e2e/fixture.h"

namespace kavrin::e2e {
namespace {

using base::telemetry::testing::Collector;

class TelemetryTest : public ServeFixture {};

TEST_F(TelemetryTest, ServerAndWorkerExportWhatTheyDo) {
  Collector col;
  extra_env_ = {"OTEL_EXPORTER_OTLP_ENDPOINT=" + col.URL(),
                "OTEL_BSP_SCHEDULE_DELAY=100",
                "OTEL_BLRP_SCHEDULE_DELAY=100",
                "OTEL_METRIC_EXPORT_INTERVAL=300",
                "OTEL_RESOURCE_ATTRIBUTES=deployment.environment=den",
                "METRICS_ADDR=127.0.0.1:0"};
  StartAndSetUp();
  std::string direct_id, hls_id;
  WaitProbed(&direct_id, &hls_id);

  // A catalogue read by id, and direct play relayed from the worker through the tunnel.
  Reply movies;
  ASSERT_TRUE(Eventually(
      [&] {
        movies = Call("GET", "/kavrin/v1/movies");
        return movies.status == 200 && movies.json["items"].size() == 2;
      },
      60s))
      << movies.body;
  std::string movie_id = movies.json["items"][0]["id"];
  EXPECT_EQ(Call("GET", "/kavrin/v1/movies/" + movie_id).status, 200);
  auto info = Call("GET", "/kavrin/v1/files/" + direct_id + "/playback?caps=h264,aac");
  ASSERT_EQ(info.status, 200) << info.body;
  std::string direct_url = info.json["direct_url"];
  ASSERT_EQ(Call("GET", direct_url, "", {{"Range", "bytes=0-99"}}).status, 206);

  // The scrape endpoint the server logged.
  const std::string logged = R"("msg":"metrics endpoint listening","addr":")";
  std::string out = Out();
  size_t at = out.find(logged);
  ASSERT_NE(at, std::string::npos) << out;
  at += logged.size();
  std::string scrape_addr = out.substr(at, out.find('"', at) - at);
  std::string scrape_url = "http://" + scrape_addr + "/metrics";
  http::Client c({.timeout = 10s});
  auto scraped = c.Get(kBg, scrape_url);
  ASSERT_TRUE(scraped) << scraped.error().Message();
  ASSERT_EQ(scraped->status, 200);
  std::string text = scraped->ReadBody().value_or("");
  auto e = base::telemetry::testing::ParseExposition(text);
  EXPECT_TRUE(e.problems.empty()) << e.problems[0] << "\n" << text;
  std::map<std::string, std::vector<base::telemetry::testing::Sample>> by;
  for (const auto& s : e.samples) by[s.name].push_back(s);
  ASSERT_EQ(by["kavrin_build_info"].size(), 1u) << text;
  EXPECT_EQ(by["kavrin_workers_connected"].at(0).value, 1) << text;
  ASSERT_EQ(by["kavrin_db_connections"].size(), 2u) << text;
  EXPECT_EQ(by["kavrin_playback_sessions"].size(), 1u) << text;
  EXPECT_FALSE(by["http_server_request_duration_seconds_count"].empty()) << text;
  // The built-in coordinator's gauges leave through the same endpoint.
  EXPECT_FALSE(by["salverin_workers"].empty()) << text;

  // The worker's spans of what it answers for a request (a folder listing) hang under the
  // server's span of the same request. (The bytes of a direct play from this computer's worker
  // no longer pass through its routes: the worker hands the file over.)
  ASSERT_EQ(Call("GET", "/kavrin/v1/libraries/browse?path=").status, 200);
  bool linked = false;
  std::string last;
  ASSERT_TRUE(Eventually(
      [&] {
        auto spans = col.Spans();
        std::map<std::string, Collector::SpanSeen> api;
        for (const auto& s : spans) {
          if (s.service == "kavrin-api") api[s.span_id] = s;
        }
        for (const auto& s : spans) {
          if (s.service != "kavrin-worker" || !api.contains(s.parent)) continue;
          const auto& parent = api[s.parent];
          last = parent.name + " -> " + s.name;
          linked = linked || (parent.trace_id == s.trace_id &&
                              parent.name == "GET /kavrin/v1/libraries/browse");
        }
        return linked;
      },
      30s))
      << "no worker span under a server span; last link seen: " << last;
  Stop();

  auto spans = col.Spans();
  std::set<std::string> names;
  for (const auto& s : spans) names.insert(s.service + " " + s.name);
  EXPECT_TRUE(names.contains("kavrin-api GET /kavrin/v1/movies/{id}"));
  EXPECT_TRUE(names.contains("kavrin-api GET /kavrin/v1/movies"));
  // The catalogue read by id runs its statements under the request's span, each a span named by
  // its operation and table, never by its text.
  std::map<std::string, Collector::SpanSeen> by_id;
  for (const auto& s : spans) by_id[s.span_id] = s;
  int statements = 0;
  for (const auto& s : spans) {
    if (Collector::Attribute(s.span["attributes"], "db.system.name") != "sqlite") continue;
    EXPECT_EQ(s.name.find(' ', s.name.find(' ') + 1), std::string::npos) << s.name;
    EXPECT_EQ(s.span.dump().find(movie_id), std::string::npos) << s.span.dump();
    auto parent = by_id.find(s.parent);
    if (parent != by_id.end() && parent->second.name == "GET /kavrin/v1/movies/{id}") {
      ++statements;
      EXPECT_EQ(s.trace_id, parent->second.trace_id);
    }
  }
  EXPECT_GT(statements, 0) << "no database span under the request's span";
  EXPECT_TRUE(names.contains("kavrin-api SELECT movies")) << "no span of a catalogue read";
  for (const auto& n : names) {
    EXPECT_EQ(n.find(movie_id), std::string::npos) << "a raw id in a span name: " << n;
    EXPECT_EQ(n.find(direct_id), std::string::npos) << "a raw id in a span name: " << n;
  }
  const nlohmann::json resource =
      col.Got("/v1/traces").at(0)["resourceSpans"][0]["resource"]["attributes"];
  EXPECT_EQ(Collector::Attribute(resource, "deployment.environment"), "den");

  bool enabled_logged = false, worker_logged = false;
  for (const auto& [service, rec] : col.Logs()) {
    if (service == "kavrin-api" && rec["body"]["stringValue"] == "telemetry enabled") {
      enabled_logged = Collector::Attribute(rec["attributes"], "service") == "kavrin-api";
    }
    worker_logged = worker_logged || service == "kavrin-worker";
  }
  EXPECT_TRUE(enabled_logged);
  EXPECT_TRUE(worker_logged);

  // Metrics of the server: its gauges as integers without a unit, the request durations in s.
  std::map<std::string, nlohmann::json> server_metrics;
  for (const auto& req : col.Got("/v1/metrics")) {
    for (const auto& rm : req["resourceMetrics"]) {
      if (Collector::Attribute(rm["resource"]["attributes"], "service.name") != "kavrin-api") {
        continue;
      }
      for (const auto& sm : rm["scopeMetrics"]) {
        for (const auto& metric : sm["metrics"]) server_metrics[metric["name"]] = metric;
      }
    }
  }
  ASSERT_TRUE(server_metrics.contains("kavrin.db.connections"));
  const auto& points = server_metrics["kavrin.db.connections"]["gauge"]["dataPoints"];
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(Collector::Attribute(points[0]["attributes"], "state"), "in_use");
  EXPECT_EQ(Collector::Attribute(points[1]["attributes"], "state"), "idle");
  EXPECT_TRUE(points[0].contains("asInt"));
  EXPECT_EQ(server_metrics["kavrin.build.info"].value("unit", ""), "");
  EXPECT_EQ(server_metrics["http.server.request.duration"]["unit"], "s");
}

}  // namespace
}  // namespace kavrin::e2e
