// Path pattern matching as rules use it: 100,000 library paths tested against 20 patterns of the
// kinds rules carry (folder trees, extension sets, classes, exclusions), every path against every
// pattern, through the same entry point the mismatch reasons call.
//
//   BM_GlobMatch   us_per_path (all 20 patterns), matches
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "salverin/api/rules/rules.h"

namespace salverin_glob_bench {

namespace rules = salverin::api::rules;

const int kPaths = ::bench::Pick(100000, 2000);

std::vector<std::string> Paths() {
  const char* roots[] = {"Movies", "TV", "Kids", "Concerts", "Home Videos"};
  const char* exts[] = {"mkv", "mp4", "avi", "ts", "m2ts", "mov"};
  std::vector<std::string> out;
  out.reserve(kPaths);
  for (int i = 0; i < kPaths; ++i) {
    std::string p = roots[i % 5];
    p += "/Title " + std::to_string(i / 7);
    if (i % 3 == 0) p += "/Season " + std::to_string(i % 12);
    if (i % 11 == 0) p += "/Extras";
    p += "/File " + std::to_string(i) + "." + exts[i % 6];
    out.push_back(std::move(p));
  }
  return out;
}

const std::vector<std::string> kPatterns = {
    "Movies/**",
    "TV/**",
    "**/Extras/**",
    "**/*.{mkv,mp4}",
    "**/*.avi",
    "Kids/*/*.mkv",
    "TV/*/Season [0-9]/*",
    "TV/*/Season 1[0-9]/*",
    "**/Sample/**",
    "Concerts/**/*.{ts,m2ts}",
    "Home Videos/**",
    "**/File 1*.mkv",
    "**/File ?.mkv",
    "Movies/Title [!0-9]*/**",
    "{Movies,TV}/**/*.mov",
    "*/Title 12*/**",
    "**/*trailer*",
    "**/.*",
    "Movies/*/File *.mkv",
    "**/Season */**/*.mp4",
};

void BM_GlobMatch(benchmark::State& state) {
  const std::vector<std::string> paths = Paths();
  int64_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const std::string& p : paths) {
      for (const std::string& g : kPatterns) matches += rules::GlobMatch(g, p) ? 1 : 0;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.counters["us_per_path"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPaths,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_GlobMatch)->Unit(benchmark::kMillisecond);

}  // namespace salverin_glob_bench

BENCHMARK_MAIN();
