// Writing the media playlist of a 3-hour film (about 5,400 segments of 2 s), as every playlist
// request of a session does: time and heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kavrin/data/hls/playlist.h"
#include "kavrin/data/hls/timing.h"
#include "quick.h"

namespace {

std::atomic<int64_t> allocations{0};

}  // namespace

// Every allocation of the process is counted; new and delete both go to malloc and free, which
// GCC cannot see through once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr double kFilm = 3 * 3600;

// Keyframes every 2.002 s, as a 23.976 fps encode with a 48-frame GOP has them.
std::vector<double> FilmBoundaries() {
  std::vector<double> keyframes;
  for (double t = 0; t < kFilm; t += 2.002) keyframes.push_back(t);
  return kavrin::hls::BoundariesFor(keyframes, kFilm, 2.0);
}

void BM_MediaPlaylist3h(benchmark::State& state) {
  std::vector<double> b = FilmBoundaries();
  const std::string query = "?t=0123456789abcdef";
  kavrin::hls::SegmentURI seg = [&](int64_t i) { return kavrin::hls::SegmentName(i) + query; };
  int64_t before = allocations.load();
  for (auto _ : state) {
    std::string text = kavrin::hls::MediaPlaylist(b, "init.mp4" + query, seg, kFilm);
    benchmark::DoNotOptimize(text);
  }
  state.counters["segments"] = static_cast<double>(b.size());
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MediaPlaylist3h);

void BM_BoundariesFor3h(benchmark::State& state) {
  std::vector<double> keyframes;
  for (double t = 0; t < kFilm; t += 2.002) keyframes.push_back(t);
  for (auto _ : state) {
    std::vector<double> b = kavrin::hls::BoundariesFor(keyframes, kFilm, 2.0);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_BoundariesFor3h);

}  // namespace

KAVRIN_BENCHMARK_MAIN("a few seconds", "a few seconds (the same run)")
