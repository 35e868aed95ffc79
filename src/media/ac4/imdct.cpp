/*
 * Turns spectra into samples: a plan's Transform runs the inverse MDCT through an FFT of half the
 * length, and Imdct windows the result and overlaps it with the block before. GetImdct keeps one
 * plan per length, shared by all channels, while each Imdct carries its own overlap buffer and
 * previous block length. Blocks must therefore reach an Imdct in stream order, since the output of
 * one depends on what the last one stored.
 */
#include "media/ac4/imdct.h"

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>

namespace salverin::media::ac4 {

FFT::FFT(int n) : n_(n), tw_(n) {
  for (int k = 0; k < n; k++) {
    const double a = 2 * std::numbers::pi * k / n;
    tw_[k] = {std::cos(a), std::sin(a)};
  }
  int m = n;
  // Trial division leaves the prime factors in ascending order, repeats included: 480 gives 2, 2,
  // 2, 2, 2, 3, 5. A size of 1 has none.
  for (int d = 2; m > 1;) {
    if (m % d == 0) {
      fac_.push_back(d);
      m /= d;
    } else {
      d++;
    }
  }
}

void FFT::Transform(std::span<const std::complex<double>> in,
                    std::span<std::complex<double>> out) const {
  Rec(in.data(), out.data(), 1, n_, 0);
}

// Splits the input into r interleaved sequences, transforms each into its own run of m outputs,
// then combines them. Input and output must not overlap, as outputs are written while inputs are
// still to be read.
void FFT::Rec(const std::complex<double>* in, std::complex<double>* out, int stride, int len,
              size_t fac) const {
  if (len == 1) {
    out[0] = in[0];
    return;
  }
  const int r = fac_[fac];
  const int m = len / r;
  for (int i = 0; i < r; i++) Rec(in + i * stride, out + i * m, stride * r, m, fac + 1);
  // Scales indexes of this shorter transform to the table of the full length n_.
  const int step = n_ / len;
  if (r == 2) {
    for (int i = 0; i < m; i++) {
      const std::complex<double> a = out[i];
      const std::complex<double> b = out[i + m] * tw_[i * step];
      out[i] = a + b;
      out[i + m] = a - b;
    }
    return;
  }
  std::complex<double> t[16];
  std::vector<std::complex<double>> big;
  std::complex<double>* tp = t;
  if (r > 16) {
    big.resize(r);
    tp = big.data();
  }
  // The r values are copied out first because the results overwrite the same slots. Index products
  // are 64-bit and wrap modulo n_, the period of the twiddles.
  for (int i = 0; i < m; i++) {
    for (int j = 0; j < r; j++)
      tp[j] = out[i + m * j] * tw_[(static_cast<int64_t>(i) * j * step) % n_];
    for (int k = 0; k < r; k++) {
      std::complex<double> s = 0;
      for (int l = 0; l < r; l++) s += tp[l] * tw_[(static_cast<int64_t>(k) * l * m * step) % n_];
      out[i + m * k] = s;
    }
  }
}

double KbdAlpha(int length) {
  if (length >= 1536) return 3;
  if (length >= 768) return 4;
  if (length >= 384) return 4.5;
  if (length >= 192) return 5;
  return 6;
}

namespace {

// Running sums of a symmetric Bessel kernel of length + 1 points, divided by the total. By that
// symmetry the squares at j and length - 1 - j add up to 1, which overlap-add needs.
std::vector<double> Kbd(int length) {
  const double alpha = KbdAlpha(length);
  std::vector<double> w(length + 1);
  for (int i = 0; i <= length; i++) {
    const double x = 2.0 * i / length - 1;
    // Clamped so that rounding at the ends cannot put a negative number under the root.
    const double b = std::numbers::pi * alpha * std::sqrt(std::max(0.0, 1 - x * x));
    double sum = 1, d = 1;
    // Power series of the Bessel function I0: d is (b/2)^k / k!, and the loop ends once a term no
    // longer matters.
    for (int k = 1; k <= 63; k++) {
      d = d * (b / 2) / k;
      sum += d * d;
      if (d * d < 1e-17 * sum) break;
    }
    w[i] = sum;
  }
  double total = 0;
  for (double v : w) total += v;
  std::vector<double> out(length);
  double acc = 0;
  for (int j = 0; j < length; j++) {
    acc += w[j];
    out[j] = std::sqrt(acc / total);
  }
  return out;
}

std::unique_ptr<ImdctPlan> NewPlan(int n) {
  auto p = std::make_unique<ImdctPlan>();
  p->n = n;
  const int half = n / 2;
  p->cos1.resize(half);
  p->sin1.resize(half);
  for (int i = 0; i < half; i++) {
    const double a = (8.0 * i + 1) * 2 * std::numbers::pi / (16.0 * n);
    p->cos1[i] = -std::cos(a);
    p->sin1[i] = -std::sin(a);
  }
  p->fft = FFT(half);
  p->kbd = Kbd(n);
  return p;
}

}  // namespace

const ImdctPlan& GetImdct(int n) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<ImdctPlan>> plans;
  std::lock_guard lock(mu);
  // The map owns plans through pointers and never erases them, so a returned reference stays valid
  // after the lock is released and other lengths are added.
  auto& p = plans[n];
  if (!p) p = NewPlan(n);
  return *p;
}

void ImdctPlan::Transform(std::span<const double> x, std::span<double> y) const {
  const int half = n / 2, q = n / 4;
  std::vector<std::complex<double>> z(half), zz(half);
  for (int i = 0; i < half; i++) {
    z[i] =
        std::complex<double>(x[n - 1 - 2 * i], x[2 * i]) * std::complex<double>(cos1[i], sin1[i]);
  }
  fft.Transform(z, zz);
  std::vector<double> u(half), v(half);
  for (int k = 0; k < half; k++) {
    const std::complex<double> c = zz[k] * std::complex<double>(cos1[k], sin1[k]) / double(n);
    u[k] = c.real();
    v[k] = c.imag();
  }
  // Each pass writes eight samples, so n / 4 passes fill all 2n; hence n must be a multiple of 4.
  // The first half comes out odd about its centre and the second even, the aliasing that
  // overlap-add cancels.
  for (int j = 0; j < q; j++) {
    y[2 * j] = v[q + j];
    y[2 * j + 1] = -u[q - 1 - j];
    y[half + 2 * j] = u[j];
    y[half + 2 * j + 1] = -v[half - 1 - j];
    y[n + 2 * j] = u[q + j];
    y[n + 2 * j + 1] = -v[q - 1 - j];
    y[3 * half + 2 * j] = -v[j];
    y[3 * half + 2 * j + 1] = u[half - 1 - j];
  }
}

// The first block meets a zeroed overlap, as if a silent full-length block came before it.
Imdct::Imdct(int frame_len) : nfull_(frame_len), nprev_(frame_len), overlap_(frame_len) {}

void Imdct::Frame(const SfInfo* info, std::span<const double> spec, std::span<double> out) {
  if (info == nullptr) {
    Block(spec.first(nfull_), out.first(nfull_));
    return;
  }
  int at = 0;
  for (int w = 0; w < info->num_windows; w++) {
    const int n = info->WinTL(w);
    // A layout that overruns the frame stops here, and the rest of out keeps what the caller had
    // in it.
    if (n <= 0 || at + n > nfull_) break;
    Block(spec.subspan(at, n), out.subspan(at, n));
    at += n;
  }
}

void Imdct::Block(std::span<const double> x, std::span<double> out) {
  const int n = static_cast<int>(x.size());
  const int f = nfull_, p = nprev_;
  // The shorter neighbour sets the slope length. For f = 2048, a block of 256 after one of 2048
  // gives l = 256, h = 896 and b = 896: the stored half plays flat to 896, falls until 1152 and is
  // zero beyond.
  const int l = std::min(n, p);
  const int h = (f - n) / 2;
  y_.resize(2 * n);
  GetImdct(n).Transform(x, y_);
  const auto& kbd = GetImdct(l).kbd;
  // Rising slope of this block, centred in it.
  const int a = (n - l) / 2;
  for (int i = 0; i < n; i++) {
    const double w = i < a ? 0 : i < a + l ? kbd[i - a] : 1;
    y_[i] *= w;
  }
  // Falling slope of the previous block's stored half, centred in it.
  const int b = (p - l) / 2;
  const int base = (f - p) / 2;
  for (int i = 0; i < p; i++) {
    const double w = i < b ? 1 : i < b + l ? kbd[l - 1 - (i - b)] : 0;
    overlap_[base + i] *= w;
  }
  for (int i = 0; i < n; i++) overlap_[h + i] += y_[i];
  for (int i = 0; i < n; i++) out[i] = overlap_[i];
  // Must follow the output copy and precede the store below, which overwrites samples still to be
  // moved. Ascending order works in place because the source lies ahead of the target.
  for (int i = 0; i < h; i++) overlap_[i] = overlap_[n + i];
  for (int i = 0; i < n; i++) overlap_[h + i] = y_[n + i];
  nprev_ = n;
}

}  // namespace salverin::media::ac4
