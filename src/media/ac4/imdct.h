// The inverse MDCT with KBD windowing and overlap-add, per channel.
//
// A frame is split into windows (one, or up to 16 of shorter transform lengths); each block is
// windowed with slopes that adapt to the lengths of its neighbours and overlapped with them
// around the centre of a frame-length span, so that every frame emits exactly frame_len samples.
// The plans (twiddles, FFT factors, window) are built once per transform length and shared.
#pragma once

#include <complex>
#include <span>
#include <vector>

#include "media/ac4/asf.h"

namespace salverin::media::ac4 {

// A mixed-radix complex FFT with positive exponent, unscaled.
class FFT {
 public:
  explicit FFT(int n);
  int Size() const { return n_; }
  // out[k] = sum over m of in[m] e^(+2 pi i m k / n).
  void Transform(std::span<const std::complex<double>> in,
                 std::span<std::complex<double>> out) const;

 private:
  void Rec(const std::complex<double>* in, std::complex<double>* out, int stride, int len,
           size_t fac) const;

  int n_;
  std::vector<std::complex<double>> tw_;
  std::vector<int> fac_;
};

struct ImdctPlan {
  int n = 0;
  std::vector<double> cos1, sin1;
  FFT fft{1};
  std::vector<double> kbd;  // the rising half of the KBD window of overlap length n

  // N coefficients to 2N samples: y[m] = (1/N) sum X[k] cos(pi/N (m + 1/2 + N/2)(k + 1/2)).
  void Transform(std::span<const double> x, std::span<double> y) const;
};

// The plan of a transform length (a multiple of 4), built on first use and kept.
const ImdctPlan& GetImdct(int n);

// The KBD alpha of an overlap length.
double KbdAlpha(int length);

class Imdct {
 public:
  explicit Imdct(int frame_len);

  // frame_len samples of one frame from the spectrum laid out by info (nullptr: one block of
  // frame_len, as for a channel without spectrum in the frame).
  void Frame(const SfInfo* info, std::span<const double> spec, std::span<double> out);
  // One block of n coefficients to n output samples.
  void Block(std::span<const double> x, std::span<double> out);

 private:
  int nfull_;
  int nprev_;
  std::vector<double> overlap_;
  std::vector<double> y_;
};

}  // namespace salverin::media::ac4
