// The intro-matching step over 10 episodes' stored fingerprints of 12 minutes each (max_scan_s
// 720, so 5803 values an episode), with a shared 60 s stretch at a different place in each: the
// whole step (path checks, reading the files, every pair compared, markers placed in file time).
// Wall time per run, and the process's CPU time per run as a counter.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "salverin/worker/steps/analysis.h"

namespace steps_intro_bench {

namespace fs = std::filesystem;
namespace steps = salverin::worker::steps;

constexpr int kEpisodes = 10;
constexpr double kScanS = 720;

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

struct Season {
  fs::path dir;
  nlohmann::json params;
  ~Season() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Season& TheSeason() {
  static Season season = [] {
    Season s;
    std::string tmpl = (fs::temp_directory_path() / "intro-bench-XXXXXX").string();
    s.dir = mkdtemp(tmpl.data());
    const auto n = static_cast<size_t>(kScanS * 8.06);
    std::mt19937 rng(42);
    std::vector<uint32_t> intro(static_cast<size_t>(60 * 8.06));
    for (auto& v : intro) v = rng();
    nlohmann::json episodes = nlohmann::json::array();
    for (int k = 0; k < kEpisodes; ++k) {
      std::vector<uint32_t> print(n);
      for (auto& v : print) v = rng();
      size_t at = static_cast<size_t>((20 + 30 * k) * 8.06);
      std::copy(intro.begin(), intro.end(), print.begin() + static_cast<long>(at));
      fs::path folder = s.dir / fmt::format("ab/cd/abcdef{:02}/v1/audio.fingerprint@1", k);
      fs::create_directories(folder);
      std::ofstream(folder / "head.fp", std::ios::binary)
          .write(reinterpret_cast<const char*>(print.data()),
                 static_cast<std::streamsize>(print.size() * 4));
      episodes.push_back({{"id", fmt::format("e{}", k)},
                          {"path", (folder / "head.fp").string()},
                          {"from_s", 0},
                          {"duration_s", 2400}});
    }
    s.params = {{"kind", "intro"},      {"min_s", 15},      {"max_s", 120},
                {"max_scan_s", kScanS}, {"end_slack_s", 0}, {"episodes", episodes}};
    return s;
  }();
  return season;
}

void BM_IntroMatch(benchmark::State& state) {
  const Season& s = TheSeason();
  steps::SheetEnv env;
  double cpu = 0;
  for (auto _ : state) {
    double before = CPUSeconds();
    auto res = steps::IntroMatch(base::Context::Background(), s.params, {s.dir.string()}, env);
    cpu += CPUSeconds() - before;
    if (!res || (*res)["markers"].size() != kEpisodes) {
      state.SkipWithError(res ? "not every episode was matched" : res.error().Message().c_str());
      break;
    }
  }
  state.counters["cpu_s"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_IntroMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace steps_intro_bench
BENCHMARK_MAIN();
