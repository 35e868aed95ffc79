// Recognition throughput: pictures per second when tesseract reads them in batches of 40, as
// Convert does. Each picture is a decoded subtitle line, cut and enlarged as for recognition.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "base/process.h"
#include "media/ocr/ocr.h"
#include "media/ocr/testing.h"

namespace ocr_bench {

using namespace salverin::media::ocr;

void BM_RecognizeBatch(benchmark::State& state) {
  auto tesseract = base::LookPath("tesseract");
  if (!tesseract) {
    state.SkipWithError("tesseract not found");
    return;
  }
  Palette pal{};
  pal[1] = {255, 255, 255, 255};
  auto spu = DecodeSPU(testing::EncodeSPU(testing::DrawText("HELLO WORLD", 4), 80, 380, 88), pal);
  auto image = PreparePicture(*spu->picture, 2);
  std::vector<Pending> batch(kBatchSize, Pending{{}, {}, *image});

  std::string tmpl = (std::filesystem::temp_directory_path() / "ocr-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary folder");
    return;
  }
  for (auto _ : state) {
    auto texts = RecognizeBatch(base::Context::Background(), *tesseract, "eng", tmpl, batch);
    if (!texts) {
      state.SkipWithError(texts.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(texts);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(batch.size()));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_RecognizeBatch)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(::bench::MinTime(5))
    ->UseRealTime();

}  // namespace ocr_bench

BENCHMARK_MAIN();
