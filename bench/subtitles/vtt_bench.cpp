// SRTToVTT over a 32 MiB SRT text, as served on every request: throughput and the peak resident
// memory of the process (reported as the counter peak_rss_mib).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include "kavrin/services/subtitles/vtt.h"

namespace subtitles_vtt_bench {

std::string MakeSRT(size_t bytes) {
  std::string s;
  s.reserve(bytes + 256);
  for (int n = 1; s.size() < bytes; ++n) {
    int t = n * 2;
    s += fmt::format(
        "{}\r\n{:02d}:{:02d}:{:02d},000 --> {:02d}:{:02d}:{:02d},500\r\n<font color=\"#ffff00\">"
        "Well, this is line {} of the film</font>\r\nand a second line of text\r\n\r\n",
        n, t / 3600, t / 60 % 60, t % 60, t / 3600, t / 60 % 60, t % 60, n);
  }
  return s;
}

void BM_SRTToVTT(benchmark::State& state) {
  const std::string srt = MakeSRT(::bench::Pick(32 << 20, 1 << 20));
  for (auto _ : state) {
    std::string vtt = kavrin::subtitles::SRTToVTT(srt);
    benchmark::DoNotOptimize(vtt);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(srt.size()));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_SRTToVTT)->Unit(benchmark::kMillisecond);

}  // namespace subtitles_vtt_bench

BENCHMARK_MAIN();
