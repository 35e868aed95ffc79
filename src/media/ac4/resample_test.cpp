#include "media/ac4/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>

namespace salverin::media::ac4 {
namespace {

std::vector<double> Sine(double freq, double rate, size_t n, size_t from = 0) {
  std::vector<double> s(n);
  for (size_t i = 0; i < n; i++) {
    s[i] = std::sin(2 * std::numbers::pi * freq * static_cast<double>(i + from) / rate);
  }
  return s;
}

// Resamples a sine of the given frequency block by block and measures the amplitude of the
// output at that same frequency (in the output's rate), after the filter has settled.
double Gain(int up, int down, double in_rate, double freq) {
  Resampler rs(up, down, 1);
  const double out_rate = in_rate * up / down;
  std::vector<double> out;
  const size_t block = 2048;
  for (size_t b = 0; b < 12; b++) {
    auto o = rs.Process({Sine(freq, in_rate, block, b * block)});
    out.insert(out.end(), o[0].begin(), o[0].end());
  }
  // Skip the first 1000 outputs; project the rest onto sine and cosine.
  double re = 0, im = 0;
  size_t n = 0;
  for (size_t i = 1000; i < out.size(); i++, n++) {
    double ph = 2 * std::numbers::pi * freq * static_cast<double>(i) / out_rate;
    re += out[i] * std::sin(ph);
    im += out[i] * std::cos(ph);
  }
  return 2 * std::hypot(re, im) / static_cast<double>(n);
}

TEST(Resampler, SinesKeepTheirFrequencyAndLevelInTheBandAndVanishAboveIt) {
  struct Case {
    int up, down;
    double in_rate, freq, lo, hi;
  } cases[] = {
      // 46080 Hz (24 fps) up to 48 kHz.
      {25, 24, 46080, 250, 0.995, 1.005},
      {25, 24, 46080, 1000, 0.999, 1.001},
      {25, 24, 46080, 15000, 0.995, 1.005},
      // 51200 Hz (25 fps) down to 48 kHz: the band ends at 0.97 of the output's Nyquist, and what
      // lies above the output's Nyquist does not fold back into it.
      {15, 16, 51200, 440, 0.999, 1.001},
      {15, 16, 51200, 12000, 0.995, 1.005},
      {15, 16, 51200, 25400, 0.0, 0.02},
      // 1000/1001 of 46080 Hz.
      {1001, 960, 46080.0 * 1000 / 1001, 3000, 0.999, 1.001},
      // Same rate.
      {1, 1, 48000, 5000, 0.999, 1.001},
  };
  for (const auto& c : cases) {
    double g = Gain(c.up, c.down, c.in_rate, c.freq);
    EXPECT_GE(g, c.lo) << c.up << "/" << c.down << " at " << c.freq << " Hz";
    EXPECT_LE(g, c.hi) << c.up << "/" << c.down << " at " << c.freq << " Hz";
  }
}

TEST(Resampler, OutputCountsFollowTheRatio) {
  Resampler rs(25, 24, 2);
  auto first = rs.Process({std::vector<double>(1920, 0.0), std::vector<double>(1920, 0.0)});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].size(), 1975u);
  EXPECT_EQ(first[1].size(), 1975u);
  size_t total = first[0].size();
  for (int i = 1; i < 100; i++) {
    total += rs.Process({std::vector<double>(1920, 0.0), std::vector<double>(1920, 0.0)})[0].size();
  }
  // 100 blocks of 1920 give 200000 outputs less those held back for the last 24 inputs.
  EXPECT_EQ(total, 200000u - 25u);

  // An empty call produces nothing and changes nothing.
  auto none = rs.Process({{}, {}});
  EXPECT_TRUE(none[0].empty());
  EXPECT_EQ(rs.Process({std::vector<double>(1920, 0.0), std::vector<double>(1920, 0.0)})[0].size(),
            2000u);
}

TEST(Resampler, SameRateIsAnUndelayedBandLimitedCopy) {
  Resampler rs(1, 1, 1);
  const auto& taps = rs.Taps(0);
  ASSERT_EQ(taps.size(), 48u);
  EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.0, 1e-12);
  // The centre tap (x = 0) is the largest.
  EXPECT_EQ(std::max_element(taps.begin(), taps.end()) - taps.begin(), 23);

  std::vector<double> in(200, 0.0);
  in[0] = 1;
  auto out = rs.Process({in});
  ASSERT_EQ(out[0].size(), 200u - 24u);
  // The impulse comes out at the first output, carrying the centre tap.
  EXPECT_DOUBLE_EQ(out[0][0], taps[23]);
  EXPECT_DOUBLE_EQ(out[0][1], taps[22]);
}

TEST(Resampler, ConstantInputGivesTheConstant) {
  for (auto [up, down] : {std::pair{25, 24}, {15, 16}, {1001, 960}}) {
    Resampler rs(up, down, 1);
    auto out = rs.Process({std::vector<double>(4096, 0.25)});
    ASSERT_GT(out[0].size(), 100u);
    for (size_t i = 60; i < out[0].size(); i++) {
      ASSERT_NEAR(out[0][i], 0.25, 1e-12) << up << "/" << down << " at " << i;
    }
  }
}

}  // namespace
}  // namespace salverin::media::ac4
