// How soon a segment run delivers its first segment, which is what a player waits for after
// pressing play or seeking: a remux and a software 1080p transcode of a 60 s generated source
// with 6 s segments. The reported time is until "seg0.m4s" is complete (the muxer renames it into
// place when done); the counter "speed_x" is the whole run's speed as a multiple of real time.
// --quick: a 4 s source (one segment), each case run once. The source is the one the program's
// other benchmarks of the same film use (bench/shared_films.h).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "children.h"
#include "media/stream/vod.h"
#include "quick.h"
#include "shared_films.h"

namespace stream_segment_bench {

namespace fs = std::filesystem;
using salverin::media::stream::VOD;
using salverin::media::stream::VODArgs;

const int kSourceSeconds = bench::Pick(60, 4);

struct Source {
  fs::path dir;
  std::string path;
  bool ok = false;
  ~Source() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The runs' own folder beside the shared source.
const Source& TheSource() {
  static Source src = [] {
    Source s;
    const bench::SharedFilm& film = bench::FilmOnce(kSourceSeconds);
    std::string tmpl = (fs::temp_directory_path() / "segment-bench-XXXXXX").string();
    s.dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(s.dir.string());
    s.path = film.path;
    s.ok = film.error.empty();
    return s;
  }();
  return src;
}

void RunToFirstSegment(benchmark::State& state, bool copy) {
  if (!base::LookPath("ffmpeg")) {
    state.SkipWithError("ffmpeg is needed");
    return;
  }
  const Source& src = TheSource();
  if (!src.ok) {
    state.SkipWithError("could not generate the source");
    return;
  }
  VOD vod{.path = src.path,
          .container = "matroska",
          .segment_seconds = 6,
          .video = salverin::media::stream::Video{.index = 0, .codec = "h264"},
          .audio = salverin::media::stream::Audio{.index = 1, .encode = {.copy = true}}};
  for (double t = 0; t < kSourceSeconds; t += 6) vod.boundaries.push_back(t);
  if (copy) {
    vod.video->encode.copy = true;
  } else {
    vod.video->encode = {.codec = "h264", .height = 1080, .bitrate_kbps = 8000};
  }
  double total_seconds = 0;
  int runs = 0;
  for (auto _ : state) {
    fs::path run = src.dir / ("run" + std::to_string(runs++));
    fs::create_directories(run);
    auto begin = std::chrono::steady_clock::now();
    auto proc = base::Process::Start(base::Context::Background(),
                                     base::Command{.program = "ffmpeg",
                                                   .args = VODArgs(0, run.string(), vod, {}),
                                                   .capture_stdout = false});
    if (!proc) {
      state.SkipWithError(proc.error().Message().c_str());
      return;
    }
    fs::path seg0 = run / "seg0.m4s";
    std::error_code ec;
    while (!(fs::exists(seg0, ec) && fs::file_size(seg0, ec) > 0)) {
      if (std::chrono::steady_clock::now() - begin > std::chrono::minutes(2)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto first = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(first - begin).count());
    auto status = (*proc)->Wait();
    total_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!status || !status->Success()) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    fs::remove_all(run, ec);
  }
  state.counters["speed_x"] = static_cast<double>(kSourceSeconds) * runs / total_seconds;
}

void BM_RemuxFirstSegment(benchmark::State& state) { RunToFirstSegment(state, true); }
void BM_SoftwareTranscode1080FirstSegment(benchmark::State& state) {
  RunToFirstSegment(state, false);
}

BENCHMARK(BM_RemuxFirstSegment)
    ->Iterations(bench::Pick(3, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftwareTranscode1080FirstSegment)
    ->Iterations(bench::Pick(2, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace stream_segment_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES("about 3 minutes (a 60 s film made first)",
                                            "about 10 seconds (a 4 s film)")
