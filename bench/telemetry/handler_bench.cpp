// What the HTTP instrumentation adds to one request, without the network: a routed handler of the
// media API's shape ("GET /kavrin/v1/movies/{id}" answering a small JSON body) called directly,
// bare, and wrapped as the server wraps it with OTLP export on (span, duration histogram, route
// naming, the span queued for a collector on loopback that answers at once). The difference is
// the cost telemetry puts on each request; bench/telemetry/export_rps.sh sets it against a whole
// catalogue request on a running server.
// Run: build/bench/base_benchmarks --benchmark_filter='^(Bare|Instrumented)(/|$)'
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/http/http.h"
#include "base/net/net.h"
#include "base/telemetry/telemetry.h"

namespace telemetry_handler_bench {

namespace http = base::http;
namespace telemetry = base::telemetry;

class NullWriter : public http::ResponseWriter {
 public:
  http::Header& Headers() override { return header_; }
  void WriteHeader(int status) override { status_ = status; }
  base::Status Write(std::string_view data) override {
    written_ += static_cast<int64_t>(data.size());
    return base::Ok();
  }
  base::Status Flush() override { return base::Ok(); }
  int StatusCode() const override { return status_; }
  int64_t Written() const override { return written_; }

 private:
  http::Header header_;
  int status_ = 0;
  int64_t written_ = 0;
};

std::unique_ptr<http::Router> Routes() {
  auto r = std::make_unique<http::Router>();
  r->Use(telemetry::RouteSpanNames);
  r->Get("/kavrin/v1/movies/{id}", [](http::ResponseWriter& w, http::Request& req) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"id":")" + req.PathValue("id") + R"(","title":"Heat","year":1995})");
  });
  return r;
}

void Drive(benchmark::State& state, const http::Handler& h) {
  int64_t n = 0;
  for (auto _ : state) {
    http::Request req;
    req.url.path = "/kavrin/v1/movies/" + std::to_string(++n % 1000);
    NullWriter w;
    h(w, req);
    benchmark::DoNotOptimize(w.Written());
  }
}

void Bare(benchmark::State& state) {
  auto r = Routes();
  Drive(state, r->AsHandler());
}

void Instrumented(benchmark::State& state) {
  http::Server collector([](http::ResponseWriter& w, http::Request& r) {
    (void)http::ReadAll(*r.body);
    w.WriteHeader(200);
  });
  auto l = base::net::Listen("127.0.0.1:0");
  if (!l) {
    state.SkipWithError("no loopback listener");
    return;
  }
  std::string addr = (*l)->Addr();
  std::thread serving([&] { (void)collector.Serve(**l); });
  base::MapEnv env;
  env.Set("OTEL_EXPORTER_OTLP_ENDPOINT", "http://" + addr);
  env.Set("METRICS_ADDR", "127.0.0.1:0");
  auto t = telemetry::Setup(base::Context::Background(), "kavrin-api", "bench", env);
  if (!t) {
    state.SkipWithError(t.error().Message().c_str());
  } else {
    auto r = Routes();
    Drive(state, telemetry::Handler("api", r->AsHandler()));
    state.counters["dropped"] = static_cast<double>((*t)->DroppedSpans());
    (void)(*t)->Shutdown(base::Context::Background());
  }
  collector.Close();
  serving.join();
}

BENCHMARK(Bare);
BENCHMARK(Instrumented);

}  // namespace telemetry_handler_bench

BENCHMARK_MAIN();
