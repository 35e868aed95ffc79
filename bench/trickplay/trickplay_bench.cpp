// The trick-play builds as the preview service runs them: decoding a sprite sheet's JPEG, then
// the I-frame track or the BIF file, for a sheet of 100 and one of 1,000 tiles of 320 × 180 in
// 10 columns. Each build also reports its output size and the peak resident memory of the
// process from the end of the set-up on (the counters out_mib and peak_rss_mib; the set-up's own
// peak, the synthetic sheet, is cleared through /proc/self/clear_refs before the builds run).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include "kavrin/data/bif/bif.h"
#include "kavrin/data/iframes/iframes.h"

namespace trickplay_bench {

using kavrin::iframes::Image;
using kavrin::iframes::Sheet;

constexpr int kTileW = 320, kTileH = 180, kColumns = 10;

// A sheet of tiles with smooth gradients and some detail, as frames of a film have, encoded the
// way the farm stores sheets.
std::string SheetJPEG(int tiles) {
  const int rows = (tiles + kColumns - 1) / kColumns;
  Image img = Image::RGBA(0, 0, kTileW * kColumns, kTileH * rows);
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      uint8_t* p = &img.rgba[static_cast<size_t>(y) * static_cast<size_t>(img.rgba_stride) +
                             4 * static_cast<size_t>(x)];
      const int tile = (y / kTileH) * kColumns + x / kTileW;
      p[0] = static_cast<uint8_t>((x * 255 / img.width + tile * 7) & 0xff);
      p[1] = static_cast<uint8_t>(((y % kTileH) * 255 / kTileH) & 0xff);
      p[2] = static_cast<uint8_t>(128 + 100 * std::sin((x + y) / 9.0));
      p[3] = 255;
    }
  }
  auto jpeg =
      kavrin::iframes::EncodeJPEG(img.rgba.data(), img.rgba_stride, img.width, img.height, 85);
  return jpeg ? *jpeg : std::string();
}

// Starts a new peak of the resident memory (Linux: "5" resets VmHWM).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident memory since the last reset, in KiB; getrusage's lifetime peak where
// /proc cannot tell.
double PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6));
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss);
}

void Report(benchmark::State& state, size_t out_bytes) {
  state.counters["out_mib"] = static_cast<double>(out_bytes) / (1 << 20);
  state.counters["peak_rss_mib"] = PeakKiB() / 1024.0;
}

void BM_IFrameTrack(benchmark::State& state) {
  const int tiles = static_cast<int>(state.range(0));
  const std::string jpeg = SheetJPEG(tiles);
  const Sheet sheet{kTileW, kTileH, kColumns, tiles, 10};
  ResetPeak();
  size_t out = 0;
  for (auto _ : state) {
    auto img = kavrin::iframes::DecodeJPEG(jpeg);
    if (!img) {
      state.SkipWithError(img.error().Message().c_str());
      return;
    }
    auto track = kavrin::iframes::Encode(*img, sheet);
    if (!track) {
      state.SkipWithError(track.error().Message().c_str());
      return;
    }
    std::string playlist = track->Playlist("iframes.mp4");
    benchmark::DoNotOptimize(playlist);
    out = track->data.size();
  }
  Report(state, out);
}
BENCHMARK(BM_IFrameTrack)
    ->ArgsProduct({::bench::Sizes({100, 1000})})
    ->Unit(benchmark::kMillisecond);

void BM_BIF(benchmark::State& state) {
  const int tiles = static_cast<int>(state.range(0));
  const std::string jpeg = SheetJPEG(tiles);
  const Sheet sheet{kTileW, kTileH, kColumns, tiles, 10};
  ResetPeak();
  size_t out = 0;
  for (auto _ : state) {
    auto img = kavrin::iframes::DecodeJPEG(jpeg);
    if (!img) {
      state.SkipWithError(img.error().Message().c_str());
      return;
    }
    auto file = kavrin::bif::Encode(*img, sheet);
    if (!file) {
      state.SkipWithError(file.error().Message().c_str());
      return;
    }
    out = file->size();
  }
  Report(state, out);
}
BENCHMARK(BM_BIF)->ArgsProduct({::bench::Sizes({100, 1000})})->Unit(benchmark::kMillisecond);

}  // namespace trickplay_bench

BENCHMARK_MAIN();
