// AC-4 decoding speed on one core, as a multiple of real time.
//
// The stream decoded is generated: simple-mode stereo frames of 2048 samples at 25 frames per
// second whose 2048 lines are all coded (the sample streams beside the tests are 7.0 and
// immersive, which the decoder refuses). A second run reads the sample transport stream through
// the demuxer and the table of contents, as a tuner stream arrives.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "media/ac4/decoder.h"
#include "media/ac4/demux.h"
#include "media/ac4/testing.h"

namespace ac4_decode_bench {

namespace ac4 = salverin::media::ac4;

constexpr int kFrames = 250;  // ten seconds

const std::vector<std::vector<uint8_t>>& Stream() {
  static const auto frames = [] {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < kFrames; i++) {
      ac4::testing::FrameSpec s;
      s.iframe = i % 25 == 0;
      s.sequence = i % 1024;
      s.max_sfb = 63;
      s.dense = 1 + i;
      out.push_back(ac4::testing::MakeFrame(s));
    }
    return out;
  }();
  return frames;
}

void BM_DecodeStereo(benchmark::State& state) {
  const auto& frames = Stream();
  size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();
  for (auto _ : state) {
    ac4::Decoder d;
    for (const auto& f : frames) {
      auto out = d.Decode(f);
      if (!out.status) state.SkipWithError(out.status.error().what());
      benchmark::DoNotOptimize(out.pcm);
    }
  }
  const double audio_seconds = kFrames * 2048.0 / 51200.0;
  state.counters["x_realtime"] = benchmark::Counter(
      audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kbit_per_s"] = bytes * 8 / audio_seconds / 1000;
}
BENCHMARK(BM_DecodeStereo)->Unit(benchmark::kMillisecond);

void BM_DemuxSample(benchmark::State& state) {
  std::ifstream in(AC4_TESTDATA "/sample_ac4.ts", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string ts = ss.str();
  int frames = 0;
  for (auto _ : state) {
    ac4::BytesSource src(ts);
    ac4::TSDemuxer d(src);
    for (auto f = d.Next(); f; f = d.Next()) {
      benchmark::DoNotOptimize(ac4::ParseTOC(f->data));
      frames++;
    }
  }
  // 19 frames of 40 ms each.
  state.counters["x_realtime"] = benchmark::Counter(frames * 0.04, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DemuxSample);

}  // namespace ac4_decode_bench

BENCHMARK_MAIN();
