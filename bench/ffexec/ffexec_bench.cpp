// The runner's own overhead: a 60 s (--quick: 20 s) copy-remux through ffexec::Run (progress
// parsing, temporary output, rename) against the same ffmpeg arguments run directly. Each case
// stands alone (its own warm-up and output); BM_RunnerOverDirect alternates the two and gives the
// ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"
#include "children.h"
#include "media/ffexec/ffexec.h"

namespace {

namespace fs = std::filesystem;
using salverin::media::ffexec::InputPath;

fs::path Dir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ffexec-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const std::string& Source() {
  static std::string src = [] {
    std::string p = (Dir() / "source.mkv").string();
    auto r = base::Run(base::Context::Background(),
                       {.program = "ffmpeg",
                        .args = {"-v", "error", "-y", "-f", "lavfi", "-i",
                                 std::string("testsrc=duration=") + bench::Pick("60", "5") +
                                     ":size=320x240:rate=25",
                                 "-c:v", "libx264", "-preset", "ultrafast", p}});
    if (!r || !r->status.Success()) return std::string();
    return p;
  }();
  return src;
}

std::vector<std::string> Args() {
  return {"-v", "error", "-y", "-i", "", "-c", "copy", "-progress", "pipe:1", "-nostats"};
}

using Clock = std::chrono::steady_clock;

// One copy-remux straight through ffmpeg into a fresh out; its wall time, or a negative one on a
// failure.
double Direct(const std::string& out) {
  fs::remove(out);
  std::vector<std::string> args = Args();
  args[4] = InputPath(Source());
  args.push_back(out);
  auto t0 = Clock::now();
  auto r = base::Run(base::Context::Background(), {.program = "ffmpeg", .args = args});
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  return r && r->status.Success() ? took : -1;
}

// The same through the runner; reports counts its progress reports.
double Runner(const std::string& out, int64_t* reports, std::string* err) {
  fs::remove(out);
  auto t0 = Clock::now();
  auto st = salverin::media::ffexec::Run(
      base::Context::Background(), "ffmpeg", Source(), out,
      [&](const salverin::media::ffexec::Progress&) {
        ++*reports;
        return base::Status();
      },
      Args());
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!st) {
    *err = st.error().Message();
    return -1;
  }
  return took;
}

// Each case warms up with one untimed run of its own and writes its own output, so neither
// depends on what ran before it.
void BM_Direct(benchmark::State& state) {
  if (Source().empty()) return state.SkipWithError("ffmpeg could not make the source");
  std::string out = (Dir() / "direct.mp4").string();
  if (Direct(out) < 0) return state.SkipWithError("ffmpeg failed");
  for (auto _ : state) {
    double took = Direct(out);
    if (took < 0) return state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(took);
  }
}

void BM_Runner(benchmark::State& state) {
  if (Source().empty()) return state.SkipWithError("ffmpeg could not make the source");
  std::string out = (Dir() / "runner.mp4").string();
  int64_t reports = 0;
  std::string err;
  if (Runner(out, &reports, &err) < 0) return state.SkipWithError(err.c_str());
  reports = 0;
  for (auto _ : state) {
    double took = Runner(out, &reports, &err);
    if (took < 0) return state.SkipWithError(err.c_str());
    state.SetIterationTime(took);
  }
  state.counters["reports"] =
      static_cast<double>(reports) / static_cast<double>(state.iterations());
}

// The ratio in one run: the two ways alternate in the order direct, runner, runner, direct, so
// neither always goes first; "ratio" is the runner's mean time over the direct run's.
void BM_RunnerOverDirect(benchmark::State& state) {
  if (Source().empty()) return state.SkipWithError("ffmpeg could not make the source");
  std::string direct_out = (Dir() / "pair-direct.mp4").string();
  std::string runner_out = (Dir() / "pair-runner.mp4").string();
  int64_t reports = 0;
  std::string err;
  if (Direct(direct_out) < 0) return state.SkipWithError("ffmpeg failed");
  if (Runner(runner_out, &reports, &err) < 0) return state.SkipWithError(err.c_str());
  double direct = 0, runner = 0;
  for (auto _ : state) {
    for (int k = 0; k < 4; ++k) {
      bool direct_turn = k == 0 || k == 3;
      double took = direct_turn ? Direct(direct_out) : Runner(runner_out, &reports, &err);
      if (took < 0) return state.SkipWithError(direct_turn ? "ffmpeg failed" : err.c_str());
      (direct_turn ? direct : runner) += took;
    }
  }
  state.counters["direct_ms"] = direct * 1e3 / (2.0 * static_cast<double>(state.iterations()));
  state.counters["runner_ms"] = runner * 1e3 / (2.0 * static_cast<double>(state.iterations()));
  state.counters["ratio"] = runner / direct;
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::Rounds(5));
BENCHMARK(BM_Runner)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(bench::Rounds(5));
BENCHMARK(BM_RunnerOverDirect)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Rounds(3));

}  // namespace

int main(int argc, char** argv) {
  bench::EndChildrenWithBenchmark();
  bench::Start(&argc, argv, "about 10 seconds", "a second or two (a 5 s source, each case once)");
  std::string format = bench::Format(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RemoveOnStop(Dir().string());
  // The source is made before any case runs, so no case pays for it.
  (void)Source();
  int failed = bench::RunCounted(format);
  benchmark::Shutdown();
  fs::remove_all(Dir());
  return failed > 0 ? 1 : 0;
}
