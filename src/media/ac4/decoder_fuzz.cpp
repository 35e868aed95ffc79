// Fuzz target for the decoder: the input as a stream of sync frames fed to one decoder (so that
// a configured decoder meets the later frames), and the input's tail as the audio data of a
// substream of the channel mode and frame length its first two bytes choose. Every sample that
// comes out must be finite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "media/ac4/decoder.h"
#include "media/ac4/sync.h"

namespace {

void Check(const salverin::media::ac4::Pcm& pcm) {
  for (const auto& ch : pcm) {
    for (double v : ch) {
      if (!std::isfinite(v)) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ac4 = salverin::media::ac4;
  const std::span<const uint8_t> in(data, size);
  {
    ac4::BytesSource src(in);
    ac4::SyncReader r(src);
    ac4::Decoder d;
    for (int i = 0; i < 64; i++) {
      auto f = r.Next();
      if (!f) break;
      Check(d.Decode(*f).pcm);
    }
    ac4::Decoder whole;
    Check(whole.Decode(in).pcm);
  }
  if (size >= 2) {
    static constexpr int kModes[] = {0, 1, 3, 4};
    static constexpr int kRates[] = {0, 2, 3, 5, 7, 8, 10, 11};
    const int mode = kModes[data[0] & 3];
    const bool iframe = (data[0] & 4) != 0;
    const int frame_len = ac4::FrameLengthOf(kRates[data[1] & 7]);
    ac4::BitReader r(in.subspan(2));
    ac4::ElementState st;
    auto f = ac4::ParseAudioData(r, mode, iframe, frame_len, data[1], st, nullptr);
    if (f) {
      for (const auto& t : f->tracks) {
        if (!t) continue;
        for (double v : t->spec) {
          if (!std::isfinite(v)) std::abort();
        }
      }
    }
  }
  return 0;
}
