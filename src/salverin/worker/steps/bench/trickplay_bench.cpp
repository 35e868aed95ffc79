// The trick-play step over a generated 60-minute 1080p source (two frames a second, a keyframe
// every 10 s, made once before the runs): wall time of the whole step (probe, playable end,
// letterbox check when asked, 360 keyframe grabs four at a time, tiling, encoding, publishing),
// and as counters the ffmpeg and ffprobe processes it started, the peak resident memory of this
// process during the step and the largest peak of one child process (where GNU time can tell).
// --quick: a 30 s source (3 grabs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "children.h"
#include "films.h"
#include "quick.h"
#include "salverin/worker/steps/steps.h"

namespace steps_trickplay_bench {

namespace fs = std::filesystem;
namespace steps = salverin::worker::steps;

const int kSeconds = bench::Pick(3600, 30);

struct Source {
  fs::path dir;
  std::string path;
  std::string error;
  ~Source() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Source& TheSource() {
  static Source src = [] {
    Source s;
    std::string tmpl = (fs::temp_directory_path() / "trickplay-bench-XXXXXX").string();
    s.dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(s.dir.string());
    s.path = (s.dir / "media/film.mkv").string();
    fs::create_directories(s.dir / "media");
    fs::create_directories(s.dir / "share");
    std::ofstream(s.dir / "share/other") << "";
    // Two frames a second and no sound keep an hour's film quick to make: the step reads only
    // its keyframes.
    auto film = bench::Film(kSeconds);
    film.rate = "2";
    film.video_args = {"-preset", "ultrafast", "-g", "20"};
    film.audio.clear();
    s.error = bench::MakeFilm(film, s.path);
    // Every tool the step starts goes through a wrapper that counts it and, where GNU time is
    // installed, records its peak resident memory.
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      std::string runs = (s.dir / "runs").string();
      std::ofstream(s.dir / tool) << "#!/bin/sh\n"
                                  << "if [ -x /usr/bin/time ]; then\n"
                                  << "  exec /usr/bin/time -f %M -a -o '" << runs << "' " << tool
                                  << " \"$@\"\n"
                                  << "fi\n"
                                  << "echo 0 >> '" << runs << "'\n"
                                  << "exec " << tool << " \"$@\"\n";
      fs::permissions(s.dir / tool, fs::perms::owner_all);
    }
    return s;
  }();
  return src;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double PeakMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The processes the wrappers recorded and the largest peak memory among them, in KiB.
std::pair<int, double> Runs(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  double peak = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    ++n;
    peak = std::max(peak, std::stod(line));
  }
  return {n, peak};
}

void BM_TrickplayStep(benchmark::State& state) {
  const Source& src = TheSource();
  if (!src.error.empty()) {
    state.SkipWithError(("could not make the source: " + src.error).c_str());
    return;
  }
  const bool detect = state.range(0) != 0;
  steps::SheetEnv env;
  env.ffmpeg = (src.dir / "ffmpeg").string();
  env.ffprobe = (src.dir / "ffprobe").string();
  env.probe = steps::ProbeMedia;
  env.chapters = steps::ReadChapters;
  env.scratch = (src.dir / "work/salverin/b.1").string();
  env.worker_id = "bench";
  const std::string dst = (src.dir / "share/store/ab/cd/abcdef12/v1/trickplay@1").string();
  std::pair<int, double> runs;
  double peak = 0;
  for (auto _ : state) {
    fs::remove(src.dir / "runs");
    ResetPeak();
    auto res = steps::Trickplay(base::Context::Background(), src.path, dst,
                                {{"detect_crop", detect}}, env);
    peak = PeakMiB();
    if (!res) {
      state.SkipWithError(res.error().Message().c_str());
      return;
    }
    runs = Runs(src.dir / "runs");
    benchmark::DoNotOptimize(res);
  }
  state.counters["processes"] = runs.first;
  state.counters["peak_rss_mib"] = peak;
  state.counters["child_peak_rss_mib"] = runs.second / 1024;
}
BENCHMARK(BM_TrickplayStep)
    ->ArgName("detect_crop")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace steps_trickplay_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES("about 3.5 minutes (the 60-minute film made first)",
                                            "about 25 seconds (a 100 s film)")
