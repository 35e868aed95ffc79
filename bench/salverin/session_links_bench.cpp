// Session-link reconnect time on loopback: a heartbeat reply moves the client's session
// endpoint to another hub, and the time runs until the new hub has accepted both links of the
// worker. apply_ms is how long the reply's Apply held the heartbeat (stopping the old links).
//
//   BM_Reconnect   reconnect_ms (mean), apply_ms (mean)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "base/net/net.h"
#include "media/sessionlink/sessionlink.h"
#include "salverin/worker/sessions/sessions.h"

namespace salverin_session_links_bench {

namespace sessions = salverin::worker::sessions;
namespace link = salverin::media::sessionlink;
using Clock = std::chrono::steady_clock;

constexpr int kMoves = 20;

// Accepts every upgrade and keeps the links open; counts them.
class Hub {
 public:
  Hub() {
    listener_ = std::move(*base::net::Listen("127.0.0.1:0"));
    url_ = "http://" + listener_->Addr();
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          auto n = (*c)->Read(buf);
          if (!n || *n == 0) break;
          req.append(buf, *n);
        }
        (void)(*c)->Write(link::kSwitching);
        std::lock_guard lock(mu_);
        conns_.push_back(std::move(*c));
        ++accepted;
      }
    });
  }
  ~Hub() {
    listener_->Close();
    thread_.join();
  }
  void Drop() {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) (void)c->Close();
    conns_.clear();
  }
  const std::string& URL() const { return url_; }
  std::atomic<int> accepted{0};

 private:
  base::net::ListenerPtr listener_;
  std::string url_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<base::net::ConnPtr> conns_;
};

class Idle : public sessions::Engine {
 public:
  void SetLimits(int, int) override {}
  void SetTuners(const std::vector<std::string>&) override {}
  base::http::Handler Handler(const std::string&) override {
    return [](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(204); };
  }
  salverin::media::session::Report Report() override { return {}; }
  int64_t Viewers() override { return 0; }
  void Janitor(const base::Context& ctx) override { ctx.Wait(); }
};

void BM_Reconnect(benchmark::State& state) {
  for (auto _ : state) {
    Hub hubs[2];
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    sessions::Options o;
    o.worker_id = "w1";
    o.make_engine = []() -> base::Result<std::shared_ptr<sessions::Engine>> {
      return std::make_shared<Idle>();
    };
    // Loopback http: the dialer does not use it, but links never go out without one.
    o.tls_for =
        [](const std::string&) -> base::Result<std::shared_ptr<const base::net::TLSConfig>> {
      return base::net::TLSConfig::NewClient({});
    };
    sessions::Links links(ctx, o);
    double reconnect = 0, apply = 0;
    for (int i = 0; i < kMoves; ++i) {
      Hub& to = hubs[(i + 1) % 2];
      hubs[i % 2].Drop();
      const int before = to.accepted.load();
      auto start = Clock::now();
      links.Apply({{"kavrin", to.URL()}}, {}, 0, 0);
      apply += std::chrono::duration<double>(Clock::now() - start).count();
      while (to.accepted.load() < before + 2)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      reconnect += std::chrono::duration<double>(Clock::now() - start).count();
    }
    cancel();
    hubs[0].Drop();
    hubs[1].Drop();
    links.Wait();
    state.counters["reconnect_ms"] = reconnect * 1e3 / kMoves;
    state.counters["apply_ms"] = apply * 1e3 / kMoves;
  }
}

BENCHMARK(BM_Reconnect)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace salverin_session_links_bench

BENCHMARK_MAIN();
