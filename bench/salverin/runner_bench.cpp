// The job runner's costs. BM_Publish copies a 1 GiB output from a scratch folder into an output
// store (staging copy, flush, swap); BM_CpSync does the same bytes with cp and sync, the floor a
// publication is measured against. BM_NoOpStep runs a step that does nothing from claim line to
// completion against a loopback coordinator: the runner's own overhead per step.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "salverin/worker/client/records.h"
#include "salverin/worker/client/testing.h"
#include "salverin/worker/job/job.h"
#include "salverin/worker/publish/publish.h"

namespace salverin_runner_bench {

namespace fs = std::filesystem;
// 32 MiB with --quick, a smoke run.
const int64_t kOutputBytes = ::bench::Pick(int64_t{1} << 30, int64_t{32} << 20);

fs::path Dir() {
  // Kept for the whole run: the cleanup at exit still needs it.
  static const fs::path& dir = *[] {
    auto* d = new fs::path();
    *d = fs::temp_directory_path() / ("runner-bench-" + std::to_string(::getpid()));
    fs::create_directories(*d / "share");
    std::ofstream(*d / "share/.mounted") << "";
    return d;
  }();
  return dir;
}

void WriteOutput(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(1 << 20, 'x');
  for (int64_t n = 0; n < kOutputBytes; n += static_cast<int64_t>(chunk.size())) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
}

void BM_Publish(benchmark::State& state) {
  fs::path source = Dir() / "source.bin";
  if (!fs::exists(source)) WriteOutput(source);
  std::string dst = (Dir() / "share/store/ab/cd/abcdef12/v1/preview.clip@1").string();
  for (auto _ : state) {
    auto r = salverin::worker::publish::Publish(
        (Dir() / "scratch").string(), dst, "bench", nlohmann::json::object(),
        [&](const std::string& scratch) -> base::Result<nlohmann::json> {
          // Linking keeps the producer's own writing out of the measurement.
          fs::create_hard_link(source, fs::path(scratch) / "clip.mp4");
          return nlohmann::json::object();
        });
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * kOutputBytes);
}
BENCHMARK(BM_Publish)->Unit(benchmark::kMillisecond)->Iterations(::bench::Rounds(3))->UseRealTime();

void BM_CpSync(benchmark::State& state) {
  fs::path source = Dir() / "source.bin";
  if (!fs::exists(source)) WriteOutput(source);
  std::string target = (Dir() / "copy.bin").string();
  for (auto _ : state) {
    auto r =
        base::Run(base::Context::Background(),
                  {.program = "sh",
                   .args = {"-c", "cp \"$0\" \"$1\" && sync \"$1\"", source.string(), target}});
    if (!r || !r->status.Success()) state.SkipWithError("cp failed");
  }
  state.SetBytesProcessed(state.iterations() * kOutputBytes);
}
BENCHMARK(BM_CpSync)->Unit(benchmark::kMillisecond)->Iterations(::bench::Rounds(3))->UseRealTime();

void BM_NoOpStep(benchmark::State& state) {
  salverin::worker::client::testing::FakeCoordinator fc;
  fc.SetAnswer([&](const salverin::worker::client::testing::Recorded& r) {
    if (r.path.ends_with("/tasks/claim")) {
      return salverin::worker::client::testing::Reply{
          200, nlohmann::json{{"roots", {(Dir() / "share").string()}}}.dump()};
    }
    return salverin::worker::client::testing::Reply{};
  });
  salverin::worker::client::Client api(fc.Url(), "bench", "host");
  salverin::worker::job::Runner runner(&api, (Dir() / "work").string(),
                                       salverin::worker::logger::Logger());
  (void)runner.Claim(base::Context::Background(), std::nullopt);
  runner.SetStep("probe", [](auto&, const auto&, const auto&, const auto&) {
    return salverin::worker::job::StepResult(std::optional<nlohmann::json>());
  });
  salverin::worker::client::Job job;
  job.id = "noop";
  job.step_type = "probe";
  job.src_path = (Dir() / "share/film.mkv").string();
  for (auto _ : state) runner.Execute(base::Context::Background(), job);
}
BENCHMARK(BM_NoOpStep)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(Dir(), ec);
  }
} cleanup;

}  // namespace salverin_runner_bench

BENCHMARK_MAIN();
