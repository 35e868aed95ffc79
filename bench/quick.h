// How long a benchmark takes, said when it starts, and its --quick mode: the same measurement made
// smaller (fewer sizes, rounds or files) so that it ends within a minute on three busy cores.
//
// A program with a main of its own calls bench::Start(&argc, argv, full, quick) first, before
// Google Benchmark reads its flags: it takes --quick out of the arguments and prints one line
// saying how long this run takes (full and quick say it, e.g. "about 4 minutes (most of it making
// the 50,000-film library)"). A Google Benchmark program without a main of its own ends with
// KAVRIN_BENCHMARK_MAIN(full, quick) in place of BENCHMARK_MAIN(); one with a main of its own
// for other reasons may end it with bench::RunBenchmarks.
//
// bench::Quick() says whether --quick was given. It reads the command line itself, so that the
// benchmarks registered before main (BENCHMARK(...)->Arg(...)) can choose their sizes by it;
// bench::Pick(full, quick) picks one of two.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace bench {

inline bool Quick() {
  static const bool quick = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The arguments, each ended by a NUL; the first is the program.
    size_t at = line.find('\0');
    while (at != std::string::npos && at + 1 < line.size()) {
      size_t end = line.find('\0', at + 1);
      if (std::string_view(line).substr(at + 1, end - at - 1) == "--quick") return true;
      at = end;
    }
    return false;
  }();
  return quick;
}

template <typename T>
T Pick(T full, T quick) {
  return Quick() ? quick : full;
}

inline void Start(int* argc, char** argv, std::string_view full, std::string_view quick) {
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::string_view(argv[i]) != "--quick") argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  *argc = kept;
  std::string_view name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (Quick()) {
    std::fprintf(
        stderr, "%.*s --quick: a smaller run, %.*s on three busy cores; the whole run takes %.*s\n",
        static_cast<int>(name.size()), name.data(), static_cast<int>(quick.size()), quick.data(),
        static_cast<int>(full.size()), full.data());
  } else {
    std::fprintf(stderr, "%.*s: takes %.*s on three busy cores; --quick: %.*s\n",
                 static_cast<int>(name.size()), name.data(), static_cast<int>(full.size()),
                 full.data(), static_cast<int>(quick.size()), quick.data());
  }
  std::fflush(stderr);
}

// Google Benchmark's main with the notice of Start and --quick taken out of the arguments: runs
// the benchmarks asked for, and refuses (status 1) an argument it does not know.
inline int RunBenchmarks(int argc, char** argv, std::string_view full, std::string_view quick) {
  Start(&argc, argv, full, quick);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace bench

// In place of BENCHMARK_MAIN().
#define KAVRIN_BENCHMARK_MAIN(full, quick) \
  int main(int argc, char** argv) { return ::bench::RunBenchmarks(argc, argv, full, quick); }
