/*
 * Turns each block of 64 samples into one slot of 64 complex subbands, and such slots back into
 * samples. Both directions shift a delay line, window it and multiply it with cosine and sine
 * tables that are shared and read-only. The delay lines carry over between calls, so the frames of
 * one channel must pass through the same object in order.
 */
#include "media/ac4/qmf.h"

#include <cmath>

#include "media/ac4/tables.h"

namespace salverin::media::ac4 {

namespace {

constexpr double kPiOver128 = 0.02454369260617026;

// The modulation tables, computed once.
struct Modulation {
  // Analysis: [sb][n].
  std::vector<double> ca, sa;
  // Synthesis: [n][sb], including the 1/64 factor.
  std::vector<double> cs, ss;

  Modulation() : ca(64 * 128), sa(64 * 128), cs(128 * 64), ss(128 * 64) {
    for (int sb = 0; sb < 64; sb++) {
      for (int n = 0; n < 128; n++) {
        double a = kPiOver128 * (sb + 0.5) * (2 * n - 1);
        ca[sb * 128 + n] = std::cos(a);
        sa[sb * 128 + n] = std::sin(a);
        double s = kPiOver128 * (sb + 0.5) * (2 * n - 255);
        cs[n * 64 + sb] = std::cos(s) * 0.015625;
        ss[n * 64 + sb] = std::sin(s) * 0.015625;
      }
    }
  }
};

// Built on the first call and shared from then on; the language makes this first initialisation
// thread-safe.
const Modulation& Mod() {
  static const Modulation kMod;
  return kMod;
}

}  // namespace

QmfMatrix NewQmfMatrix(size_t n) { return QmfMatrix(n, QmfSlot{}); }

std::span<const float> QmfWindow() { return tables::kQwin; }

void QmfAnalysis::Process(std::span<const double> x, QmfMatrix& out) {
  const Modulation& m = Mod();
  const std::span<const float> w = QmfWindow();
  const size_t blocks = x.size() / 64;
  for (size_t t = 0; t < blocks && t < out.size(); t++) {
    // Runs from the top down because source and target overlap; counting up would overwrite
    // samples before they had moved.
    for (int n = 575; n >= 0; n--) filt_[n + 64] = filt_[n];
    // The block goes in reversed: x[64t + 63] lands in filt_[0] and x[64t] in filt_[63].
    for (int k = 0; k < 64; k++) filt_[63 - k] = x[64 * t + k];
    std::array<double, 128> u{};
    for (int n = 0; n < 128; n++) {
      double acc = 0;
      for (int k = 0; k < 5; k++) acc += static_cast<double>(w[n + 128 * k]) * filt_[n + 128 * k];
      u[n] = acc;
    }
    QmfSlot& q = out[t];
    for (int sb = 0; sb < 64; sb++) {
      const double* c = &m.ca[sb * 128];
      const double* s = &m.sa[sb * 128];
      double re = 0, im = 0;
      for (int n = 0; n < 128; n++) {
        re += u[n] * c[n];
        im += u[n] * s[n];
      }
      q[sb] = {re, im};
    }
  }
}

void QmfSynthesis::Process(const QmfMatrix& in, std::span<double> out) {
  const Modulation& m = Mod();
  const std::span<const float> w = QmfWindow();
  for (size_t t = 0; t < in.size() && 64 * t + 64 <= out.size(); t++) {
    // A slot adds 128 values, so the line holds the last ten slots.
    for (int n = 1151; n >= 0; n--) filt_[n + 128] = filt_[n];
    const QmfSlot& q = in[t];
    for (int n = 0; n < 128; n++) {
      const double* c = &m.cs[n * 64];
      const double* s = &m.ss[n * 64];
      double acc = 0;
      for (int sb = 0; sb < 64; sb++) acc += q[sb].real() * c[sb] - q[sb].imag() * s[sb];
      filt_[n] = acc;
    }
    for (int j = 0; j < 64; j++) {
      double acc = 0;
      for (int k = 0; k < 5; k++) {
        // Takes the first half of the newer slot of a pair and the second half of the older one; k
        // = 1, j = 0 reads entries 256 and 448.
        acc += static_cast<double>(w[128 * k + j]) * filt_[256 * k + j] +
               static_cast<double>(w[128 * k + 64 + j]) * filt_[256 * k + 192 + j];
      }
      out[64 * t + j] = acc;
    }
  }
}

}  // namespace salverin::media::ac4
