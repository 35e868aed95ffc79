// Fuzz target for the QMF-domain elements of an AC-4 frame: companding control, A-SPX
// configuration and data (one channel and a pair) and A-CPL configuration and data, read from
// any bytes, and the high-band reconstruction and coupling run on what was read. Any input must
// end in frames or a reader error, and processing must stay inside its arrays.
#include <cstddef>
#include <cstdint>
#include <span>

#include "media/ac4/acpl.h"
#include "media/ac4/aspx.h"
#include "media/ac4/bits.h"
#include "media/ac4/companding.h"
#include "media/ac4/qmf.h"

namespace {

using namespace salverin::media::ac4;

constexpr int kFrameLens[] = {2048, 1920, 1536, 1024, 960, 768, 512, 384};

QmfMatrix Signal(size_t slots) {
  QmfMatrix m = NewQmfMatrix(slots);
  for (size_t t = 0; t < slots; t++) {
    for (int sb = 0; sb < kQmfBands; sb++) {
      m[t][sb] = {static_cast<double>((t * 31 + sb * 7) % 13) - 6, static_cast<double>(sb % 5)};
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int frame_len = kFrameLens[data[0] % 8];
  const size_t slots = static_cast<size_t>(frame_len / 64);
  BitReader br(std::span<const uint8_t>(data + 1, size - 1));

  CompandingControl comp = ReadCompandingControl(br, 1 + static_cast<int>(data[0] >> 5) % 5);
  AspxConfig cfg = ReadAspxConfig(br);
  AspxState s0, s1;
  QmfMatrix x0 = Signal(slots), x1 = Signal(slots);
  // A few frames in a row, so that the time-differential context is used.
  for (int i = 0; i < 3 && !br.Failed(); i++) {
    const bool iframe = i == 0 || br.ReadFlag();
    if (data[0] & 0x10) {
      auto pair = AspxState::ReadData2ch(br, cfg, s0, s1, iframe, frame_len);
      std::vector<const AspxFrame*> frames = {pair ? &(*pair)[0] : nullptr,
                                              pair ? &(*pair)[1] : nullptr};
      ApplyCompanding(comp, {&x0, &x1}, frames, 0);
      s0.Process(frames[0], x0);
      s1.Process(frames[1], x1);
    } else {
      auto one = s0.ReadData1ch(br, cfg, iframe, frame_len);
      ApplyCompanding(comp, {&x0}, {one ? &*one : nullptr}, 0);
      s0.Process(one ? &*one : nullptr, x0);
    }
  }

  br.ClearError();
  AcplState acpl;
  AcplConfig one = ReadAcplConfig1ch(br, data[0] & 0x01);
  AcplConfig two = ReadAcplConfig2ch(br);
  AcplFrame f1 = ReadAcplData1ch(br, one);
  AcplFrame f2 = ReadAcplData2ch(br, two);
  if (!br.Failed()) {
    QmfMatrix c = Signal(slots), ls = Signal(slots), rs = Signal(slots);
    acpl.ProcessPair(f1, x0, x1);
    acpl.Process5x12(f1, f1, x0, x1, c, ls, rs);
    acpl.Process5x3(f2, x0, x1, c, ls, rs);
  }
  return 0;
}
