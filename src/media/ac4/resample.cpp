/*
 * Converts the sample rate by a ratio of whole numbers, with a windowed-sinc filter of 48 taps for
 * each output phase. Process appends input to the histories, emits outputs while there is enough
 * input ahead, then drops what no later output needs. The read position counts in whole steps of
 * 1/up of an input sample, so no rounding error builds up.
 */
#include "media/ac4/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace salverin::media::ac4 {

namespace {

constexpr double kKaiserBeta = 8.0;

// The modified Bessel function of the first kind, order 0, by its power series.
double BesselI0(double z) {
  double sum = 0;
  double term = 1;  // (z/2)^k / k!
  for (int k = 0; k < 63; k++) {
    if (k > 0) term *= (z / 2) / k;
    double sq = term * term;
    sum += sq;
    if (sq < 1e-17 * sum) break;
  }
  return sum;
}

double Kaiser(double x, double half) {
  double r = x / half;
  if (!(r > -1 && r < 1)) return 0;
  return BesselI0(kKaiserBeta * std::sqrt(1 - r * r)) / BesselI0(kKaiserBeta);
}

}  // namespace

// Each history starts with 24 zeros and next_ points just behind them, so the first output sits on
// the first input sample.
Resampler::Resampler(int up, int down, int channels)
    : up_(std::max(up, 1)),
      down_(std::max(down, 1)),
      buf_(std::max(channels, 1), std::vector<double>(kHalf, 0.0)),
      next_(static_cast<int64_t>(up_) * kHalf) {
  // When the rate goes down, the band edge follows the output: for 15/16 it is 0.97 * 0.9375,
  // about 0.909 of the input's Nyquist.
  const double fc = 0.97 * std::min(1.0, static_cast<double>(up_) / down_);
  coef_.assign(up_, std::vector<double>(2 * kHalf));
  for (int j = 0; j < up_; j++) {
    double p = static_cast<double>(j) / up_;
    double sum = 0;
    for (int k = 0; k < 2 * kHalf; k++) {
      double x = k - (kHalf - 1) - p;
      double s = x == 0 ? fc : std::sin(std::numbers::pi * fc * x) / (std::numbers::pi * x);
      coef_[j][k] = Kaiser(x, kHalf) * s;
      sum += coef_[j][k];
    }
    // Scales the phase to a sum of 1, so that a constant input keeps its level in every phase.
    for (double& t : coef_[j]) t /= sum;
  }
}

std::vector<std::vector<double>> Resampler::Process(const std::vector<std::vector<double>>& in) {
  const size_t channels = buf_.size();
  std::vector<std::vector<double>> out(channels);
  for (size_t c = 0; c < channels; c++) {
    if (c < in.size()) buf_[c].insert(buf_[c].end(), in[c].begin(), in[c].end());
  }
  // Channels given shorter than the first are padded with silence, so that every history keeps
  // the first channel's length.
  for (size_t c = 1; c < channels; c++) buf_[c].resize(buf_[0].size(), 0.0);
  const int64_t len = static_cast<int64_t>(buf_[0].size());
  int64_t i = next_ / up_;
  for (;;) {
    i = next_ / up_;
    const int64_t j = next_ % up_;
    if (i + kHalf >= len) break;
    const double* taps = coef_[j].data();
    for (size_t c = 0; c < channels; c++) {
      const double* h = buf_[c].data() + (i - (kHalf - 1));
      double acc = 0;
      for (int k = 0; k < 2 * kHalf; k++) acc += h[k] * taps[k];
      out[c].push_back(acc);
    }
    // For 25/24 the position runs 600, 624, 648: sample 24 phase 0, sample 24 phase 24, sample 25
    // phase 23.
    next_ += down_;
  }
  // The next output still needs the 23 samples before i; next_ moves back by as much as is erased,
  // to stay on the same sample.
  const int64_t d = i - (kHalf - 1);
  if (d > 0) {
    for (auto& b : buf_) b.erase(b.begin(), b.begin() + d);
    next_ -= d * up_;
  }
  return out;
}

}  // namespace salverin::media::ac4
