// The tracker's poll loop over ten stand-in workers through the tunnel, with and without one
// worker that never answers its /status. Each case runs the loop at a 50 ms period for 4 s
// (longer than one 3 s status deadline) and counts the status answers of the nine workers that
// do answer; a hanging worker should not slow their polls.
//
//   BM_PollLoopTenWorkers/0   polls_per_worker_s with every worker answering
//   BM_PollLoopTenWorkers/1   the same with worker 4 hanging, and vs_all_answering: its ratio to
//                             the figure of case 0 (1.0 when the hanging worker costs the others
//                             nothing; about 0.02 when each poll waits out its deadline)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "kavrin/fleet/workers/testing.h"
#include "kavrin/services/live/tracker.h"

namespace live_poll_bench {

namespace http = base::http;
using namespace std::chrono_literals;

constexpr auto kPeriod = 50ms;
const auto kRun = std::chrono::milliseconds(::bench::Pick(4000, 300));
constexpr int kWorkers = 10;

double all_answering_rate = 0;

void BM_PollLoopTenWorkers(benchmark::State& state) {
  const bool hang = state.range(0) != 0;
  kavrin::workers::testing::Fleet fleet;
  std::atomic<bool> done{false};
  std::atomic<int64_t> answers{0};
  http::Handler answer = [&answers](http::ResponseWriter& w, http::Request&) {
    ++answers;
    http::WriteJSON(w, 200, {{"pressure", {{"cpu", 0.2}, {"capacity", 1}}}});
  };
  http::Handler stuck = [&done](http::ResponseWriter& w, http::Request& r) {
    while (!done && !r.Ctx().Done()) r.Ctx().Sleep(20ms);
    http::WriteJSON(w, 200, nlohmann::json::object());
  };
  for (int i = 0; i < kWorkers; ++i) {
    fleet.Add("w" + std::to_string(i), hang && i == 4 ? stuck : answer);
  }
  const int answering = hang ? kWorkers - 1 : kWorkers;
  for (auto _ : state) {
    kavrin::live::Tracker tracker(nullptr, fleet.SharedHub());
    answers = 0;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread loop([&tracker, ctx] { tracker.PollLoop(ctx, kPeriod); });
    std::this_thread::sleep_for(kRun);
    const int64_t n = answers;
    cancel();
    done = true;
    loop.join();
    done = false;
    const double rate =
        static_cast<double>(n) / answering / std::chrono::duration<double>(kRun).count();
    state.counters["polls_per_worker_s"] = rate;
    if (!hang) all_answering_rate = rate;
    if (hang && all_answering_rate > 0)
      state.counters["vs_all_answering"] = rate / all_answering_rate;
  }
  done = true;
}
BENCHMARK(BM_PollLoopTenWorkers)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace live_poll_bench

BENCHMARK_MAIN();
