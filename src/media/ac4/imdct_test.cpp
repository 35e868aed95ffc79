#include "media/ac4/imdct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace salverin::media::ac4 {
namespace {

// The inverse MDCT by its definition.
std::vector<double> DirectImdct(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<double> y(2 * n);
  for (int m = 0; m < 2 * n; m++) {
    double s = 0;
    for (int k = 0; k < n; k++) {
      s += x[k] * std::cos(std::numbers::pi / n * (m + 0.5 + n / 2.0) * (k + 0.5));
    }
    y[m] = s / n;
  }
  return y;
}

TEST(Imdct, MatchesTheDirectTransformAtEveryLength) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1000, 1000);
  for (int n : {2048, 1920, 1536, 1024, 960, 768, 512, 480, 384, 256, 240, 192, 128, 120, 96}) {
    std::vector<double> x(n);
    for (double& v : x) v = u(rng);
    const auto want = DirectImdct(x);
    std::vector<double> got(2 * n);
    GetImdct(n).Transform(x, got);
    double worst = 0;
    for (int m = 0; m < 2 * n; m++) worst = std::max(worst, std::abs(got[m] - want[m]));
    EXPECT_LT(worst, 1e-9) << n;
  }
  // One coefficient X[k0] = N gives a pure cosine.
  const int n = 256, k0 = 17;
  std::vector<double> x(n);
  x[k0] = n;
  std::vector<double> y(2 * n);
  GetImdct(n).Transform(x, y);
  for (int m = 0; m < 2 * n; m++) {
    ASSERT_NEAR(y[m], std::cos(std::numbers::pi / n * (m + 0.5 + n / 2.0) * (k0 + 0.5)), 1e-12);
  }
}

TEST(Imdct, KbdWindowsArePowerComplementary) {
  for (int l : {2048, 1024, 512, 256, 128, 96, 120}) {
    const auto& kbd = GetImdct(l).kbd;
    ASSERT_EQ(static_cast<int>(kbd.size()), l);
    for (int j = 0; j < l; j++) {
      ASSERT_NEAR(kbd[j] * kbd[j] + kbd[l - 1 - j] * kbd[l - 1 - j], 1.0, 1e-12) << l << " " << j;
    }
  }
  const std::pair<int, double> alphas[] = {{2048, 3}, {1024, 4}, {512, 4.5}, {256, 5}, {96, 6}};
  for (auto [l, a] : alphas) EXPECT_EQ(KbdAlpha(l), a) << l;
}

// Long blocks coded by a forward MDCT of the KBD-windowed signal come back out of the
// overlap-add unchanged, one block later (the time-domain aliasing cancels).
TEST(Imdct, OverlapAddReconstructsLongBlocks) {
  const int n = 512;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> sig(6 * n);
  for (double& v : sig) v = u(rng);
  const auto& kbd = GetImdct(n).kbd;
  Imdct dec(n);
  std::vector<double> out;
  for (int b = 0; b + 2 <= 6; b++) {
    std::vector<double> spec(n);
    for (int k = 0; k < n; k++) {
      double s = 0;
      for (int m = 0; m < 2 * n; m++) {
        const double w = m < n ? kbd[m] : kbd[2 * n - 1 - m];
        s += w * sig[b * n + m] * std::cos(std::numbers::pi / n * (m + 0.5 + n / 2.0) * (k + 0.5));
      }
      spec[k] = 2 * s;
    }
    std::vector<double> pcm(n);
    dec.Frame(nullptr, spec, pcm);
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  // Frame b emits the span where block b-1's second half meets block b's first half.
  for (int i = n; i < static_cast<int>(out.size()); i++) ASSERT_NEAR(out[i], sig[i], 1e-9) << i;
}

// Eight 256-line windows after a long 2048 block: the stored half of the long block plays out
// under a flat, then a 256-point falling slope centred in it, then silence.
TEST(Imdct, ShortBlocksAfterALongOne) {
  const int f = 2048;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> x(f);
  for (double& v : x) v = u(rng);
  std::vector<double> y(2 * f);
  GetImdct(f).Transform(x, y);
  Imdct dec(f);
  std::vector<double> first(f);
  dec.Block(x, first);
  std::vector<double> zeros(256), out;
  for (int w = 0; w < 8; w++) {
    std::vector<double> pcm(256);
    dec.Block(zeros, pcm);
    out.insert(out.end(), pcm.begin(), pcm.end());
  }
  const auto& kbd = GetImdct(256).kbd;
  EXPECT_EQ(KbdAlpha(256), 5);
  for (int i = 0; i < f; i++) {
    const double w = i < 896 ? 1 : i < 1152 ? kbd[255 - (i - 896)] : 0;
    ASSERT_NEAR(out[i], y[f + i] * w, 1e-12) << i;
  }
}

}  // namespace
}  // namespace salverin::media::ac4
