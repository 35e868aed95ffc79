// One poll of ten stand-in workers through the tunnel, with and without one worker that never
// answers its /status: polls go one after the other, so the hanging worker costs its 3 s timeout.
#include <benchmark/benchmark.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "kavrin/fleet/workers/testing.h"
#include "kavrin/services/live/tracker.h"

namespace {

namespace http = base::http;

void BM_PollTenWorkers(benchmark::State& state) {
  bool hang = state.range(0) != 0;
  kavrin::workers::testing::Fleet fleet;
  std::atomic<bool> done{false};
  http::Handler answer = [](http::ResponseWriter& w, http::Request&) {
    http::WriteJSON(w, 200, {{"pressure", {{"cpu", 0.2}, {"capacity", 1}}}});
  };
  http::Handler stuck = [&done](http::ResponseWriter& w, http::Request& r) {
    while (!done && !r.Ctx().Done()) r.Ctx().Sleep(std::chrono::milliseconds(20));
    http::WriteJSON(w, 200, nlohmann::json::object());
  };
  for (int i = 0; i < 10; ++i) {
    fleet.Add("w" + std::to_string(i), hang && i == 4 ? stuck : answer);
  }
  kavrin::live::Tracker tracker(nullptr, fleet.SharedHub());
  auto ctx = base::Context::Background();
  for (auto _ : state) tracker.PollWorkers(ctx);
  done = true;
}
BENCHMARK(BM_PollTenWorkers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
