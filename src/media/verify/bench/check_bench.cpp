// Wall time of the checks a worker runs on a whole film: verification (probe, stream counts,
// duration, three decode windows) and letterbox crop detection (six cropdetect windows, within
// its 180 s budget), on a generated 10-minute 1080p file with 140-pixel bars; --quick: a 20-second
// file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "children.h"
#include "films.h"
#include "media/crop/crop.h"
#include "media/verify/verify.h"
#include "quick.h"

namespace verify_check_bench {

namespace fs = std::filesystem;
namespace verify = salverin::media::verify;
namespace crop = salverin::media::crop;

const double kSeconds = bench::Pick(600.0, 20.0);

struct Source {
  fs::path dir;
  std::string path;
  bool ok = false;
  ~Source() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Source& TheSource() {
  static Source src = [] {
    Source s;
    std::string tmpl = (fs::temp_directory_path() / "check-bench-XXXXXX").string();
    s.dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(s.dir.string());
    s.path = (s.dir / "film.mkv").string();
    // 140-pixel bars above and below a 1920x800 picture.
    auto film = bench::Film(static_cast<int>(kSeconds));
    film.size = "1920x800";
    film.video_args = {"-vf", "pad=1920:1080:0:140", "-preset", "ultrafast"};
    s.ok = bench::MakeFilm(film, s.path).empty();
    return s;
  }();
  return src;
}

void BM_Verify(benchmark::State& state) {
  const Source& src = TheSource();
  if (!src.ok) {
    state.SkipWithError("could not make the source");
    return;
  }
  verify::Tools tools{.ffmpeg = "ffmpeg", .ffprobe = "ffprobe"};
  for (auto _ : state) {
    auto got = verify::Check(base::Context::Background(), tools, src.path,
                             {.duration_s = kSeconds, .video_streams = 1, .audio_streams = 1});
    if (!got) state.SkipWithError(got.error().Message().c_str());
  }
}

void BM_CropDetect(benchmark::State& state) {
  const Source& src = TheSource();
  if (!src.ok) {
    state.SkipWithError("could not make the source");
    return;
  }
  for (auto _ : state) {
    auto got = crop::DetectWithin(base::Context::Background(), "ffmpeg", src.path, 1920, 1080,
                                  crop::RunToEnd, kSeconds, crop::WithLimit);
    if (!got || !got->has_value()) state.SkipWithError("no crop found");
  }
}

BENCHMARK(BM_Verify)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CropDetect)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace verify_check_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES(
    "about 1.5 minutes (most of it making the 10-minute film)",
    "about 5 seconds (a 20-second film)")
