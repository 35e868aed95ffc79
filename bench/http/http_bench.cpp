// Loopback HTTP throughput: small JSON replies over keep-alive connections, and a large body
// streamed with ServeContent. Run: build/bench/base_benchmarks
// --benchmark_filter='^(SmallJSON|LargeBody)(/|$)'
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"

namespace http_bench {

using namespace base;
using namespace base::http;

// Measures the HTTP server and client together, both in this process, over a loopback socket.
// Loopback listens on a free port and serves on its own thread; its destructor must call Close
// before join, since Serve has to return for the thread to end. SmallJSON shares one server and
// client among its threads, while LargeBody makes its own pair and reads one long body a round.
class Loopback {
 public:
  explicit Loopback(Handler h) : server_(std::move(h)) {
    listener_ = std::move(*net::Listen("127.0.0.1:0"));
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Loopback() {
    server_.Close();
    thread_.join();
  }
  const std::string& Url() const { return url_; }

 private:
  Server server_;
  net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
};

void SmallJSON(benchmark::State& state) {
  // Static so that the threads see the pair made by thread 0; each run makes a new pair and
  // deletes it.
  static Loopback* server = nullptr;
  static Client* client = nullptr;
  if (state.thread_index() == 0) {
    server = new Loopback([](ResponseWriter& w, Request&) {
      WriteJSON(w, 200, {{"status", "ok"}, {"items", 3}});
    });
    ClientOptions opts;
    // More than the 64 threads of the largest case, so each can keep its connection between
    // requests.
    opts.max_idle_per_host = 256;
    client = new Client(opts);
  }
  // Wait for thread 0 to set up before the first iteration.
  for (auto _ : state) {
    auto r = client->Get(Context::Background(), server->Url() + "/status");
    if (!r || r->status != 200 || !r->ReadBody()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete client;
    delete server;
  }
}
BENCHMARK(SmallJSON)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void LargeBody(benchmark::State& state) {
  // 64 MiB or 4 MiB, as Pick decides. The handler holds data by reference, so it is declared
  // before the server, whose destructor joins the serving thread first.
  const std::string data(::bench::Pick(64 << 20, 4 << 20), 'v');
  Loopback server([&](ResponseWriter& w, Request& r) {
    auto src = StringSource(data);
    ServeContent(w, r, {.name = "movie.mkv"}, *src);
  });
  Client client;
  std::string buf(256 << 10, '\0');
  for (auto _ : state) {
    auto r = client.Get(Context::Background(), server.Url() + "/movie.mkv");
    if (!r) {
      state.SkipWithError("request failed");
      break;
    }
    for (;;) {
      auto n = r->body->Read(buf);
      if (!n) break;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(LargeBody)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace http_bench

BENCHMARK_MAIN();
