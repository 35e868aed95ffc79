// Probe throughput: 100 small generated files probed one after another, and with several probes
// in flight as the indexer's probe pass runs them (2 by default, up to 8). Reports files per
// second; ffprobe's start-up dominates.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "children.h"
#include "media/probe/probe.h"

namespace probe_bench {

// 8 with --quick, a smoke run.
const int kFiles = ::bench::Pick(100, 8);

// The generated files, made once per run and removed at exit.
const std::vector<std::string>& Files() {
  static const std::vector<std::string> kPaths = [] {
    // Static, so that the captureless exit handler below can name it. It is complete before that
    // handler is registered, so at exit the handler runs before the string is destroyed.
    static std::string dir = [] {
      char tmpl[] = "/tmp/probe_bench_XXXXXX";
      return std::string(::mkdtemp(tmpl));
    }();
    std::atexit([] { std::filesystem::remove_all(dir); });
    bench::RemoveOnStop(dir);
    std::string first = dir + "/clip0.mp4";
    auto out = base::Run(
        base::Context::Background(),
        base::Command{
            .program = "ffmpeg",
            .args = {"-hide_banner", "-loglevel", "error",   "-y",
                     "-f",           "lavfi",     "-i",      "testsrc=size=160x120:duration=1",
                     "-f",           "lavfi",     "-i",      "sine=duration=1",
                     "-c:v",         "libx264",   "-preset", "ultrafast",
                     "-pix_fmt",     "yuv420p",   "-c:a",    "aac",
                     first}});
    std::vector<std::string> paths;
    // An empty list marks the failure. It is kept for the whole run, so ffmpeg isn't tried again
    // and each later case skips too.
    if (!out || !out->status.Success()) return paths;
    paths.push_back(first);
    // Only the first clip is encoded; the others are copies of it under paths of their own, so
    // every probe reads the same content.
    for (int i = 1; i < kFiles; ++i) {
      std::string p = dir + "/clip" + std::to_string(i) + ".mp4";
      std::filesystem::copy_file(first, p);
      paths.push_back(p);
    }
    return paths;
  }();
  return kPaths;
}

void ProbeAll(benchmark::State& state) {
  // Called ahead of the timed loop, so that making the clips doesn't count as probing.
  const auto& files = Files();
  if (files.size() != static_cast<size_t>(kFiles)) {
    state.SkipWithError("could not generate media with ffmpeg");
    return;
  }
  const int parallel = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w) {
      workers.emplace_back([&] {
        // The shared counter gives each index to exactly one worker, and a worker ends at its
        // first index past the list: with 100 files and 8 workers, next finishes at 108.
        for (int i = next++; i < kFiles; i = next++) {
          auto info =
              salverin::media::probe::Probe(base::Context::Background(), "ffprobe", files[i]);
          if (!info) ++failed;
        }
      });
    }
    // The workers hold next and failed by reference, so they must end before this round's
    // variables go, and before failed is read as final.
    for (auto& t : workers) t.join();
    if (failed > 0) state.SkipWithError("a probe failed");
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  // kIsRate divides the total by the elapsed time: 100 files in 4 seconds show as 25.
  state.counters["files_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kFiles), benchmark::Counter::kIsRate);
}

// Real time is needed because this thread mostly waits in join while workers and child processes
// do the probing.
BENCHMARK(ProbeAll)
    ->ArgName("parallel")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(::bench::Rounds(1));

}  // namespace probe_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN()
