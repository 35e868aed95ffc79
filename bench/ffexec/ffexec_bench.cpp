// The runner's own overhead: a 60 s copy-remux through ffexec::Run (progress parsing, temporary
// output, rename) against the same ffmpeg arguments run directly. The "ratio" counter of the
// runner's benchmark is its mean time over the direct run's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "salverin/media/ffexec/ffexec.h"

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
                                 "testsrc=duration=60:size=320x240:rate=25", "-c:v", "libx264",
                                 "-preset", "ultrafast", p}});
    if (!r || !r->status.Success()) return std::string();
    return p;
  }();
  return src;
}

std::vector<std::string> Args() {
  return {"-v", "error", "-y", "-i", "", "-c", "copy", "-progress", "pipe:1", "-nostats"};
}

double direct_seconds = 0;

void BM_Direct(benchmark::State& state) {
  if (Source().empty()) return state.SkipWithError("ffmpeg could not make the source");
  std::string out = (Dir() / "direct.mp4").string();
  std::vector<std::string> args = Args();
  args[4] = InputPath(Source());
  args.push_back(out);
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = base::Run(base::Context::Background(), {.program = "ffmpeg", .args = args});
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r || !r->status.Success()) return state.SkipWithError("ffmpeg failed");
  }
  direct_seconds = total / static_cast<double>(state.iterations());
}

void BM_Runner(benchmark::State& state) {
  if (Source().empty()) return state.SkipWithError("ffmpeg could not make the source");
  std::string out = (Dir() / "runner.mp4").string();
  double total = 0;
  int64_t reports = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = salverin::media::ffexec::Run(
        base::Context::Background(), "ffmpeg", Source(), out,
        [&](const salverin::media::ffexec::Progress&) {
          ++reports;
          return base::Status();
        },
        Args());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) return state.SkipWithError(st.error().Message().c_str());
  }
  double mean = total / static_cast<double>(state.iterations());
  if (direct_seconds > 0) state.counters["ratio"] = mean / direct_seconds;
  state.counters["reports"] = static_cast<double>(reports);
}

BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Runner)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(Dir());
  return 0;
}
