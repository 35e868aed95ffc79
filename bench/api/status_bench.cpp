// GET /kavrin/v1/status as the menu-bar applications poll it: 64 clients on their own
// keep-alive connections at once, through the whole middleware chain, on a hub with a settings
// service and a worker registry. Reports requests per second and the 99th percentile.
// Run: build/bench/kavrin_api_benchmarks --benchmark_filter='^StatusUnderLoad(/|$)'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/http/http.h"
#include "base/net/net.h"
#include "database/db/open.h"
#include "kavrin/api/handler/handler.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/store/migrations.h"
#include "kavrin/data/store/profiles.h"
#include "kavrin/data/store/secret_key.h"
#include "kavrin/data/store/settings.h"

namespace api_status_bench {

using namespace base;
using namespace base::http;

// Stands in for the worker registry with a fixed list of two, so the status answer has workers to
// report without any of them connecting. A worker that did try to connect would get a 401.
class TwoWorkers : public kavrin::handler::WorkerHub {
 public:
  std::vector<kavrin::handler::WorkerInfo> Workers() override { return {{"a"}, {"b"}}; }
  void ServeHTTP(ResponseWriter& w, Request&) override { WriteError(w, "unauthorized", 401); }
};

// One iteration is a whole time window of load, not one request. The time Google Benchmark prints
// is therefore about the length of the window, and the counters hold the result.
void StatusUnderLoad(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto ctx = Context::Background();
  // The process id in the name keeps two runs at the same time out of each other's database.
  auto dir = std::filesystem::temp_directory_path() /
             ("kavrin-status-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string address = "sqlite://" + (dir / "bench.db").string();
  if (auto st = kavrin::db::Migrate(ctx, address, kavrin::store::Migrations()); !st) {
    state.SkipWithError(st.error().Message().c_str());
    return;
  }
  auto pool = kavrin::db::Open(ctx, address);
  if (!pool) {
    state.SkipWithError(pool.error().Message().c_str());
    return;
  }
  {
    // The block around these objects ends before the pool is closed below, so everything that
    // holds a pointer to the pool is gone by then.
    auto key = std::make_shared<kavrin::store::SecretKey>((dir / "secrets.key").string());
    kavrin::store::Profiles profiles(pool->get(), key);
    kavrin::store::Settings stored(pool->get(), key);
    kavrin::settings::Service settings(&stored, kavrin::settings::Defaults(std::chrono::hours(6)));
    (void)settings.Load(ctx);
    kavrin::handler::ServerControl control;
    control.urls = [] { return std::vector<std::string>{"http://192.168.1.5:34200"}; };
    // The access log callback does nothing, which keeps the cost of writing log lines out of the
    // figures.
    auto hub = kavrin::handler::New(
        {.gate = {.accounts = kavrin::handler::StoreAccounts(profiles), .settings = &settings},
         .version = "bench",
         .access_log = [](const AccessEntry&) {}},
        {kavrin::handler::StatusRoutes({.settings = &settings,
                                        .workers = std::make_shared<TwoWorkers>(),
                                        .urls = control.urls,
                                        .version = "bench"})});
    Server server(hub->Router());
    // Port 0 lets the system choose a free port, which is then read back from the listener for the
    // URL. Listening starts before the serving thread does, so an early client waits in the queue
    // instead of being refused.
    auto listener = std::move(*net::Listen("127.0.0.1:0"));
    std::string url = "http://" + listener->Addr() + "/kavrin/v1/status";
    std::thread serving([&] { (void)server.Serve(*listener); });

    for (auto _ : state) {
      const auto window = std::chrono::milliseconds(::bench::Pick(3000, 200));
      // Each client thread appends only to its own inner vector and the outer one never grows, so
      // no lock is needed.
      std::vector<std::vector<int64_t>> lat(clients);
      std::atomic<bool> failed{false};
      std::vector<std::thread> ts;
      auto start = std::chrono::steady_clock::now();
      for (int c = 0; c < clients; ++c) {
        // The index is copied because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        ts.emplace_back([&, c] {
          Client client;
          // The window is checked only before a request, so one already under way is finished and
          // counted.
          while (std::chrono::steady_clock::now() - start < window) {
            auto t0 = std::chrono::steady_clock::now();
            auto r = client.Get(Context::Background(), url);
            if (!r || r->status != 200 || !r->ReadBody()) {
              // Ends this client only; the others run out their window, and the flag is read after
              // all are joined.
              failed = true;
              return;
            }
            lat[c].push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - t0)
                                 .count());
          }
        });
      }
      for (auto& t : ts) t.join();
      // Measured after the joins, as the last requests end past the window; dividing by the
      // nominal length would overstate the rate.
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (failed) {
        state.SkipWithError("request failed");
        // Leaves the loop rather than the function, so that the server is still closed and its
        // thread joined. Destroying a thread that is still joinable would end the program.
        break;
      }
      std::vector<int64_t> all;
      for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
      std::sort(all.begin(), all.end());
      state.counters["requests_per_s"] = static_cast<double>(all.size()) / secs;
      // Both percentiles are plain indexes into the sorted list: of 1,000 samples, the median is
      // number 500 and the 99th percentile number 990, counted from 0.
      state.counters["p50_us"] = static_cast<double>(all[all.size() / 2]);
      state.counters["p99_us"] = static_cast<double>(all[all.size() * 99 / 100]);
    }
    // Closing comes first, as the serving thread stays in Serve until the server is closed and the
    // join waits for it.
    server.Close();
    serving.join();
  }
  // The database file lies in the folder, so the pool is closed before the folder is removed.
  pool->get()->Close();
  std::filesystem::remove_all(dir);
}
// The argument is the number of clients, read through state.range(0).
BENCHMARK(StatusUnderLoad)
    ->Arg(64)
    ->Iterations(::bench::Rounds(1))
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace api_status_bench

BENCHMARK_MAIN();
