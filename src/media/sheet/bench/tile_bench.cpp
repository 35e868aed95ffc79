// Wall time of a 10 x 10 trick-play sheet of a generated 60 s 1080p source: 100 stills grabbed
// with ffmpeg at the trick-play times (320 pixels wide), decoded, tiled and encoded; and the
// tiling and encoding alone, on the stills the whole sheet's last run grabbed (grabbed anew when
// it runs alone). --quick: a 10 s source and 10 stills (a 10 x 1 sheet), the whole sheet made
// once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/process.h"
#include "children.h"
#include "films.h"
#include "media/frames/frames.h"
#include "media/sheet/sheet.h"
#include "quick.h"

namespace sheet_tile_bench {

namespace fs = std::filesystem;
namespace sheet = salverin::media::sheet;
namespace frames = salverin::media::frames;

const double kSeconds = bench::Pick(60, 10);
const int kTiles = bench::Pick(100, 10);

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
    std::string tmpl = (fs::temp_directory_path() / "tile-bench-XXXXXX").string();
    s.dir = mkdtemp(tmpl.data());
    bench::RemoveOnStop(s.dir.string());
    s.path = (s.dir / "film.mkv").string();
    auto film = bench::Film(static_cast<int>(kSeconds));
    film.video_args = {"-preset", "ultrafast", "-g", "48"};
    s.ok = bench::MakeFilm(film, s.path).empty();
    return s;
  }();
  return src;
}

std::vector<std::optional<sheet::Image>> Grab(const std::string& path, std::string* err) {
  std::vector<std::optional<sheet::Image>> out;
  for (double t : sheet::TrickplayTimes(kSeconds, kSeconds / kTiles)) {
    auto run = base::Run(base::Context::Background(),
                         {.program = "ffmpeg",
                          .args = frames::StillArgs(
                              {.path = path,
                               .at_s = t,
                               .filter_chain = frames::Filters(320, std::nullopt, false, false),
                               .quality = 5})});
    if (!run || !run->status.Success()) {
      *err = "still failed";
      return {};
    }
    auto img = sheet::DecodeJPEG(run->out);
    out.push_back(img ? std::optional(*img) : std::nullopt);
  }
  return out;
}

// The stills of the whole sheet's last run, which the tiling alone reuses.
std::vector<std::optional<sheet::Image>>& Grabbed() {
  static std::vector<std::optional<sheet::Image>> stills;
  return stills;
}

void BM_SheetFromSource(benchmark::State& state) {
  const Source& src = TheSource();
  if (!src.ok) {
    state.SkipWithError("could not make the source");
    return;
  }
  for (auto _ : state) {
    std::string err;
    auto stills = Grab(src.path, &err);
    if (!err.empty()) return state.SkipWithError(err.c_str());
    auto s = sheet::Tile(stills, 10);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    auto jpeg = sheet::EncodeJPEG(s->image);
    if (!jpeg) return state.SkipWithError(jpeg.error().Message().c_str());
    state.counters["bytes"] = static_cast<double>(jpeg->size());
    Grabbed() = std::move(stills);
  }
}
BENCHMARK(BM_SheetFromSource)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(bench::Pick(3, 1));

void BM_TileAndEncode(benchmark::State& state) {
  const Source& src = TheSource();
  if (!src.ok) {
    state.SkipWithError("could not make the source");
    return;
  }
  std::vector<std::optional<sheet::Image>> stills = Grabbed();
  if (stills.empty()) {
    std::string err;
    stills = Grab(src.path, &err);
    if (!err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto s = sheet::Tile(stills, 10);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    auto jpeg = sheet::EncodeJPEG(s->image);
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_TileAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace sheet_tile_bench

KAVRIN_BENCHMARK_MAIN_ENDING_CHILDREN_TAKES("about 2.5 minutes (three times 100 stills)",
                                            "about 10 seconds (10 stills)")
