// The same handler reached two ways in one run: over direct loopback HTTP, and through a worker
// tunnel (hub and worker in this process, the tunnel over loopback). Bulk measures one 1 GiB
// body per iteration; JSON measures small requests one after another. BulkTCP is the limit a
// tunnel's bulk copy is held against: 1 GiB over a plain loopback TCP connection between two
// threads, 1 MiB per write and read.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/http/http.h"
#include "base/log.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "quick.h"

namespace tunnel_bench {

namespace http = base::http;
namespace tunnel = kavrin::tunnel;

// A whole number of 1 MiB chunks: 2^30 / 2^20 = 1024 writes, so the loops that count in chunks
// send exactly this much.
constexpr int64_t kBulkBytes = int64_t{1} << 30;

// Given both to the direct server and to the worker, so the two routes differ in transport and not
// in the work done per request.
void Routes(http::ResponseWriter& w, http::Request& r) {
  if (r.url.path == "/json") {
    w.Headers().Set("Content-Type", "application/json");
    (void)w.Write(R"({"name":"worker","ok":true,"items":[1,2,3]})");
    return;
  }
  if (r.url.path == "/bulk") {
    static const std::string kChunk(1 << 20, 'x');
    // The length is promised before the body, so the loop below must write exactly kBulkBytes.
    w.Headers().Set("Content-Length", std::to_string(kBulkBytes));
    for (int64_t sent = 0; sent < kBulkBytes; sent += static_cast<int64_t>(kChunk.size())) {
      // A failed write means the body can no longer be delivered, so the rest is not produced.
      if (!w.Write(kChunk)) return;
    }
    return;
  }
  http::NotFound(w, r);
}

// Both routes, ready to use once the constructor returns. The threads use the servers and
// listeners through this, so the object must stay in place while they run.
struct Setup {
  // Direct.
  std::unique_ptr<http::Server> direct;
  base::net::ListenerPtr direct_l;
  std::thread direct_t;
  std::string direct_url;
  http::Client client;
  // Tunnel.
  std::shared_ptr<tunnel::Hub> hub;
  std::unique_ptr<http::Server> hub_srv;
  base::net::ListenerPtr hub_l;
  std::thread hub_t, worker_t;
  base::CancelFunc stop_worker;
  std::shared_ptr<const tunnel::Worker> worker;

  Setup() {
    // Keeps information lines, such as the hub's "worker connected", out of the benchmark's
    // output.
    base::log::SetLevel(base::log::Level::kWarn);
    direct = std::make_unique<http::Server>(Routes);
    direct_l = std::move(*base::net::Listen("127.0.0.1:0"));
    direct_url = "http://" + direct_l->Addr();
    direct_t = std::thread([this] { (void)direct->Serve(*direct_l); });

    // The worker below is given the same token. The hub answers 401 to a connection that has
    // neither its token nor a known node certificate.
    hub = std::make_shared<tunnel::Hub>(tunnel::HubOptions{.token = "bench"});
    hub_srv = std::make_unique<http::Server>(
        [h = hub](http::ResponseWriter& w, http::Request& r) { h->ServeHTTP(w, r); });
    // The socket is listening before either thread starts, so the worker may dial before the hub's
    // thread has reached Serve.
    hub_l = std::move(*base::net::Listen("127.0.0.1:0"));
    std::string hub_url = "http://" + hub_l->Addr();
    hub_t = std::thread([this] { (void)hub_srv->Serve(*hub_l); });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_worker = cancel;
    worker_t = std::thread(
        [ctx = ctx, hub_url] { tunnel::Serve(ctx, hub_url, "bench", Routes, {.name = "bench"}); });
    // Blocks until the worker has registered with the hub, so that connecting is not part of any
    // measurement.
    auto w = hub->Wait(base::Context::Background());
    worker = *w;
  }
  ~Setup() {
    stop_worker();
    worker_t.join();
    hub->Close();
    hub_srv->Close();
    hub_t.join();
    direct->Close();
    direct_t.join();
  }
};

Setup& Env() {
  // Built on the first call, so a run of BM_BulkTCP alone, which does not call Env, starts no
  // servers and no worker.
  static Setup* s = new Setup();  // lives until the process exits
  return *s;
}

// Reads one response to its end and throws the bytes away. A negative want skips the length check,
// as the JSON benchmarks do with -1.
void Fetch(benchmark::State& state, http::Client& c, const std::string& url, int64_t want) {
  auto resp = c.Get(base::Context::Background(), url);
  if (!resp || resp->status != 200) {
    state.SkipWithError("request failed");
    return;
  }
  std::vector<char> buf(1 << 20);
  int64_t got = 0;
  for (;;) {
    auto n = resp->body->Read(buf);
    // The end of the body and a broken connection both leave the loop here. The count below tells
    // them apart when want is given.
    if (!n) break;
    got += static_cast<int64_t>(*n);
  }
  if (want >= 0 && got != want) state.SkipWithError("short body");
}

void BM_BulkDirect(benchmark::State& state) {
  auto& e = Env();
  for (auto _ : state) Fetch(state, e.client, e.direct_url + "/bulk", kBulkBytes);
  // Turns the time into throughput: 3 iterations count as 3 GiB.
  state.SetBytesProcessed(state.iterations() * kBulkBytes);
}
void BM_BulkTunnel(benchmark::State& state) {
  auto& e = Env();
  for (auto _ : state) {
    // The hub's tunnel clients ignore the address when they dial and open a stream on the worker's
    // session, so kWorkerURL needs no name lookup.
    Fetch(state, *e.worker->Client(), std::string(tunnel::kWorkerURL) + "/bulk", kBulkBytes);
  }
  state.SetBytesProcessed(state.iterations() * kBulkBytes);
}
void BM_BulkTCP(benchmark::State& state) {
  // One listener serves all iterations, while each iteration makes a new connection, whose setup
  // is part of the measured time.
  auto l = base::net::Listen("127.0.0.1:0");
  if (!l) {
    state.SkipWithError("listen failed");
    return;
  }
  for (auto _ : state) {
    std::thread sender([&] {
      auto c = (*l)->Accept();
      if (!c) return;
      static const std::string kChunk(1 << 20, 'x');
      for (int64_t sent = 0; sent < kBulkBytes; sent += static_cast<int64_t>(kChunk.size())) {
        if (!(*c)->Write(kChunk)) break;
      }
      (void)(*c)->Close();
    });
    auto c = base::net::Dial(base::Context::Background(), (*l)->Addr(), std::chrono::seconds(5));
    int64_t got = 0;
    if (c) {
      std::vector<char> buf(1 << 20);
      for (;;) {
        auto n = (*c)->Read(buf);
        // The sender closes its side after the last chunk, and that ends this loop.
        if (!n || *n == 0) break;
        got += static_cast<int64_t>(*n);
      }
    }
    // The sender must be finished before the next iteration starts another one on the same
    // listener.
    sender.join();
    if (got != kBulkBytes) state.SkipWithError("short copy");
  }
  state.SetBytesProcessed(state.iterations() * kBulkBytes);
}
void BM_JSONDirect(benchmark::State& state) {
  auto& e = Env();
  for (auto _ : state) Fetch(state, e.client, e.direct_url + "/json", -1);
  // kIsRate divides the count by the elapsed time: 5000 requests in 2 s are shown as 2500 per
  // second.
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_JSONTunnel(benchmark::State& state) {
  auto& e = Env();
  for (auto _ : state) {
    Fetch(state, *e.worker->Client(), std::string(tunnel::kWorkerURL) + "/json", -1);
  }
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall time is used because much of the work runs on other threads, which the main thread's CPU
// time would miss. The bulk runs fix their iteration count, as each one moves a whole GiB.
BENCHMARK(BM_BulkTCP)->Iterations(::bench::Rounds(3))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BulkDirect)
    ->Iterations(::bench::Rounds(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BulkTunnel)
    ->Iterations(::bench::Rounds(3))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// No count is set for the small requests, so the library repeats them until the timing is steady
// enough.
BENCHMARK(BM_JSONDirect)->UseRealTime();
BENCHMARK(BM_JSONTunnel)->UseRealTime();

}  // namespace tunnel_bench

// Defines main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
