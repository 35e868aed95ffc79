// The 64-band complex QMF analysis and synthesis banks of the AC-4 decoder's QMF-domain tools
// (companding, A-SPX, A-CPL), and the complex subband signal they exchange.
#pragma once

#include <array>
#include <complex>
#include <span>
#include <vector>

namespace salverin::media::ac4 {

inline constexpr int kQmfBands = 64;

using QmfSlot = std::array<std::complex<double>, kQmfBands>;
// One channel slot's QMF-domain signal for one frame: frameLen / 64 time slots of 64 subbands.
using QmfMatrix = std::vector<QmfSlot>;

// A zeroed matrix of n slots.
QmfMatrix NewQmfMatrix(size_t n);

// The 640-tap QMF window, as stored (single precision).
std::span<const float> QmfWindow();

// The analysis state of one channel slot: the input delay line, newest sample first.
class QmfAnalysis {
 public:
  // Consumes the samples in blocks of 64 and writes one slot of out per block (a remainder
  // shorter than 64 is ignored); out must already have that many slots.
  void Process(std::span<const double> samples, QmfMatrix& out);

 private:
  std::array<double, 640> filt_{};
};

// The synthesis state of one channel slot.
class QmfSynthesis {
 public:
  // Writes 64 samples per slot of in into out at 64t .. 64t + 63; out must hold that many.
  void Process(const QmfMatrix& in, std::span<double> out);

 private:
  std::array<double, 1280> filt_{};
};

}  // namespace salverin::media::ac4
