// Wall time of intro matching on 720 s heads (about 5,800 fingerprint items each): one pair, and
// a season of 10 episodes (30 pairs, compared concurrently).
#include <benchmark/benchmark.h>

#include <random>

#include "media/markers/markers.h"

namespace markers_match_bench {

namespace markers = salverin::media::markers;

constexpr double kHeadSeconds = 720;

markers::Fingerprint Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  markers::Fingerprint f(n);
  for (auto& v : f) v = static_cast<uint32_t>(rng());
  return f;
}

// Episode i: its own items with a shared 40 s theme 30 s + 7 s x i in.
std::vector<std::optional<markers::Fingerprint>> Season(int episodes) {
  const auto n = static_cast<size_t>(kHeadSeconds * markers::kItemsPerSecond);
  auto theme = Random(static_cast<size_t>(40 * markers::kItemsPerSecond), 1);
  std::vector<std::optional<markers::Fingerprint>> out;
  for (int i = 0; i < episodes; ++i) {
    auto f = Random(n, 100 + static_cast<uint32_t>(i));
    auto at = static_cast<size_t>((30 + 7 * i) * markers::kItemsPerSecond);
    std::copy(theme.begin(), theme.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    out.push_back(std::move(f));
  }
  return out;
}

void BM_MatchPair(benchmark::State& state) {
  auto s = Season(2);
  for (auto _ : state) {
    auto m = markers::Match(*s[0], *s[1], 20, 60);
    if (!m.matched) state.SkipWithError("no match");
    benchmark::DoNotOptimize(m);
  }
  state.counters["items"] = static_cast<double>(s[0]->size());
}
BENCHMARK(BM_MatchPair)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectSeason(benchmark::State& state) {
  auto s = Season(10);
  for (auto _ : state) {
    auto got = markers::Detect(s, nullptr, 20, 60);
    if (got.size() != 10) state.SkipWithError("not every episode found");
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_DetectSeason)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace markers_match_bench

BENCHMARK_MAIN();
