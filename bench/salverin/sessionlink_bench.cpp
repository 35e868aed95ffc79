// The session link against direct HTTPS on loopback, with the same handler behind both: one
// 1 GiB answer, and bursts of small requests from many threads. The link runs over TLS like
// the direct connection, so the difference is what HTTP/2 over one link adds or saves.
// Run: build/bench/kavrin_worker_benchmarks
// --benchmark_filter='^BM_(RawH2|Small|BigAnswer)'
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/h2/h2.h"
#include "base/http/http.h"
#include "base/http/testing.h"
#include "kavrin/fleet/sessionhub/sessionhub.h"
#include "media/sessionlink/sessionlink.h"

namespace salverin_sessionlink_bench {

using namespace base;
namespace sessionhub = kavrin::sessionhub;
namespace link = salverin::media::sessionlink;

// 32 MiB with --quick, a smoke run.
const int64_t kBig = ::bench::Pick(int64_t{1} << 30, int64_t{32} << 20);
// One burst is 16 threads times 32 requests each, so 512 requests per iteration.
constexpr int kBurstThreads = 16;
constexpr int kBurstEach = 32;

void Handle(http::ResponseWriter& w, http::Request& r) {
  if (r.url.path == "/big") {
    std::string chunk(256 << 10, 'v');
    // The length is declared before the loop, so the chunks must add up to exactly kBig. They do
    // because both sizes divide by 256 KiB: 1 GiB is 4,096 chunks and 32 MiB is 128.
    w.Headers().Set("Content-Length", std::to_string(kBig));
    for (int64_t sent = 0; sent < kBig; sent += static_cast<int64_t>(chunk.size())) {
      if (!w.Write(chunk)) return;
    }
    return;
  }
  http::WriteJSON(w, 200, {{"sessions", 3}, {"state", "ok"}});
}

std::shared_ptr<const net::TLSConfig> ServerTLS() {
  net::TLSOptions o;
  o.certificate = http::testing_tls::SelfSigned();
  return *net::TLSConfig::NewServer(o);
}

std::shared_ptr<const net::TLSConfig> ClientTLS() {
  net::TLSOptions o;
  // ServerTLS presents a self-signed certificate, which normal verification would reject.
  o.insecure_skip_verify = true;
  return *net::TLSConfig::NewClient(o);
}

// A TLS port serving a handler.
class Port {
 public:
  // The serving thread starts last because it dereferences listener_, which must already be in its
  // final form, wrapped in TLS or plain.
  explicit Port(http::Handler h, bool tls = true) : server_(std::move(h)), tls_(tls) {
    listener_ = std::move(*net::Listen("127.0.0.1:0"));
    if (tls) {
      listener_ =
          std::make_unique<http::testing_tls::TLSListener>(std::move(listener_), ServerTLS());
    }
    thread_ = std::thread([this] { (void)server_.Serve(*listener_); });
  }
  ~Port() {
    // Closing the server ends Serve, without which the join would wait forever. The join comes
    // before the members that the thread uses are destroyed.
    server_.Close();
    thread_.join();
  }
  std::string URL() const { return (tls_ ? "https://" : "http://") + listener_->Addr(); }

 private:
  http::Server server_;
  bool tls_;
  net::ListenerPtr listener_;
  std::thread thread_;
};

// One worker linked to a hub over one TLS link.
struct Linked {
  // Every caller is identified as "w1", the name that the constructor waits for and OverLink asks
  // for. The hub is declared before the port because the port serves its handler; destruction runs
  // in reverse, so the port stops first.
  sessionhub::Hub hub{[](const http::Request&) -> Result<std::string> { return "w1"; }};
  Port port;
  std::unique_ptr<link::Dialer> dialer;
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());
  std::thread thread;

  explicit Linked(bool tls = true) : port(hub.Handler(), tls) {
    link::DialerOptions o;
    o.url = port.URL() + "/link";
    o.name = "w1";
    o.links = 1;
    o.tls = ClientTLS();
    o.handler = Handle;
    dialer = std::make_unique<link::Dialer>(std::move(o));
    // Run keeps this thread until the context is cancelled. The constructor then waits for the hub
    // to know "w1", which keeps link setup out of the timed loops.
    thread = std::thread([this] { dialer->Run(run.first); });
    (void)hub.Wait(Context::Background(), "w1");
  }
  ~Linked() {
    // Cancelling must come before the join, since it is what makes Run return.
    run.second();
    thread.join();
  }
};

// Sends one GET either way and reads the body; false on any failure.
using Send = std::function<bool(const std::string& path)>;

// Reads the body to its end, reusing one 1 MiB buffer and adding each read's size to *bytes, so a
// request counts only once its whole answer has been consumed.
bool Drain(Result<http::Response> r, int64_t* bytes) {
  if (!r || r->status != 200) return false;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = r->body->Read(buf);
    // The end of the body arrives as the error ErrEOF, so that one error means success and any
    // other means a broken transfer.
    if (!n) return Is(n.error(), net::ErrEOF);
    *bytes += static_cast<int64_t>(*n);
  }
}

void Big(benchmark::State& state, const Send& send_big) {
  for (auto _ : state) {
    if (!send_big("/big")) {
      state.SkipWithError("request failed");
      // SkipWithError does not leave a range-based for loop by itself.
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBig);
}

void Burst(benchmark::State& state, const Send& send) {
  for (auto _ : state) {
    // Shared by all the threads, hence atomic. A failed request does not stop its thread; the
    // result is looked at once all have joined.
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kBurstThreads; t++) {
      // Threads are started and joined inside the timed loop, so their cost is part of both burst
      // figures alike.
      threads.emplace_back([&] {
        for (int i = 0; i < kBurstEach; i++) {
          if (!send("/sessions/v1/status")) ok = false;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurstThreads * kBurstEach);
}

// The returned function keeps a reference, so the Linked must outlive it. The host "w1" names the
// worker, and the hub's client is fetched anew for each request, as part of the measured time.
Send OverLink(Linked& l) {
  return [&l](const std::string& path) {
    int64_t n = 0;
    return Drain(l.hub.Client("w1").Get(Context::Background(), "http://w1" + path), &n);
  };
}

Send Direct(Port& p, http::Client& c) {
  return [&p, &c](const std::string& path) {
    int64_t n = 0;
    return Drain(c.Get(Context::Background(), p.URL() + path), &n);
  };
}

http::ClientOptions DirectOptions() {
  http::ClientOptions o;
  o.tls = ClientTLS();
  // Room for 32 idle connections, twice the 16 burst threads, so that this limit does not force
  // reconnects between requests.
  o.max_idle_per_host = kBurstThreads * 2;
  return o;
}

void BM_BigAnswerOverLink(benchmark::State& state) {
  Linked l;
  Big(state, OverLink(l));
}
void BM_BigAnswerDirectHTTPS(benchmark::State& state) {
  // Declared before the client, so the client is destroyed first and the server closes after it.
  Port p(Handle);
  http::Client c(DirectOptions());
  Big(state, Direct(p, c));
}
void BM_SmallBurstOverLink(benchmark::State& state) {
  Linked l;
  Burst(state, OverLink(l));
}
void BM_SmallBurstDirectHTTPS(benchmark::State& state) {
  Port p(Handle);
  http::Client c(DirectOptions());
  Burst(state, Direct(p, c));
}

// With a single request in flight, this shows the latency of one round trip, where the burst shows
// concurrent throughput.
void BM_SmallOneByOneOverLink(benchmark::State& state) {
  Linked l;
  auto send = OverLink(l);
  for (auto _ : state) {
    if (!send("/sessions/v1/status")) state.SkipWithError("request failed");
  }
}
void BM_SmallOneByOneDirectHTTPS(benchmark::State& state) {
  Port p(Handle);
  http::Client c(DirectOptions());
  auto send = Direct(p, c);
  for (auto _ : state) {
    if (!send("/sessions/v1/status")) state.SkipWithError("request failed");
  }
}

void BM_SmallOneByOneOverPlainLink(benchmark::State& state) {
  // Passing false leaves the listener unwrapped and makes the URL http, so the gap to
  // BM_SmallOneByOneOverLink is what TLS costs.
  Linked l(false);
  auto send = OverLink(l);
  for (auto _ : state) {
    if (!send("/sessions/v1/status")) state.SkipWithError("request failed");
  }
}
// HTTP/2 over a bare TCP connection, without hub, dialer or TLS: a baseline for the link figures.
void BM_RawH2OneByOne(benchmark::State& state) {
  auto l = net::Listen("127.0.0.1:0");
  // Dialing before accepting works on one thread because the kernel completes the connection in
  // the listener's backlog.
  auto dialed = net::Dial(Context::Background(), (*l)->Addr());
  auto accepted = (*l)->Accept();
  auto [ctx, cancel] = WithCancel(Context::Background());
  http::Handler h = Handle;
  // The lambda owns the accepted connection and is mutable so that it can move it into ServeConn.
  // The handler is held by reference and stays alive until the join below.
  std::thread serving([&, c = std::move(*accepted), ctx = ctx]() mutable {
    (void)h2::ServeConn(ctx, std::move(c), h);
  });
  Tasks threads;
  auto client = h2::ClientConn::Start(std::move(*dialed), {}, threads);
  for (auto _ : state) {
    http::Request req;
    req.url = *http::ParseURL("http://w1/sessions/v1/status");
    int64_t n = 0;
    if (!Drain(client->RoundTrip(Context::Background(), req), &n)) {
      state.SkipWithError("request failed");
    }
  }
  // The order matters: cancelling lets the serving thread finish, and closing the client lets its
  // background tasks end before they are waited for.
  cancel();
  serving.join();
  client->Close();
  threads.Wait();
}
// Real time is used throughout because much of the work runs on other threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_RawH2OneByOne)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallOneByOneOverPlainLink)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallOneByOneOverLink)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallOneByOneDirectHTTPS)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BigAnswerOverLink)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(3));
BENCHMARK(BM_BigAnswerDirectHTTPS)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(3));
BENCHMARK(BM_SmallBurstOverLink)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallBurstDirectHTTPS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace salverin_sessionlink_bench

BENCHMARK_MAIN();
