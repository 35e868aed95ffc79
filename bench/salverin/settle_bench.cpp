// Classifying a 10,000-file library: names, groups of copies and keepers, in memory.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "salverin/api/settle/settle.h"

namespace salverin_settle_bench {

using salverin::api::settle::Candidate;

// 10,000 files in 100 folders; every fourth title has a copy beside it, and a few are farm
// outputs or still being written.
std::vector<Candidate> Library() {
  std::vector<Candidate> out;
  for (int i = 0; out.size() < 10000; ++i) {
    Candidate c;
    c.id = "f" + std::to_string(i);
    const std::string dir = "Folder " + std::to_string(i % 100) + "/";
    c.rel_path = dir + "Title " + std::to_string(i) + ".mkv";
    c.duration_s = 3600 + i % 600;
    c.probed = true;
    c.height = i % 3 == 0 ? 2160 : 1080;
    c.bitrate_kbps = 8000 + i % 1000;
    c.first_seen = 1700000000 + i;
    if (i % 50 == 0) c.rel_path = dir + "Title " + std::to_string(i) + ".transcoded.mkv";
    if (i % 97 == 0) c.settled = false;
    out.push_back(c);
    if (i % 4 == 0 && out.size() < 10000) {
      c.id += "c";
      c.rel_path = dir + "Title " + std::to_string(i) + " (copy 1).mkv";
      c.duration_s -= i % 2 == 0 ? 10 : 400;
      out.push_back(c);
    }
  }
  return out;
}

void BM_Classify10k(benchmark::State& state) {
  const auto files = Library();
  for (auto _ : state) {
    auto results = salverin::api::settle::Classify(files);
    benchmark::DoNotOptimize(results);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(files.size()));
}
BENCHMARK(BM_Classify10k)->Unit(benchmark::kMillisecond);

}  // namespace salverin_settle_bench

BENCHMARK_MAIN();
