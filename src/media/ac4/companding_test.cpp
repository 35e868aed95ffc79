/*
 * Checks the expansion on matrices of constant value, so that each expected gain can be worked out
 * by hand from the level, the factor 0.9105 and the two exponents. The samples just below and at
 * the crossover are compared to pin down where the scaling stops.
 */
#include "media/ac4/companding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace salverin::media::ac4 {
namespace {

// The imaginary parts are zero, so the magnitude estimate of a sample is exactly v.
QmfMatrix Filled(size_t slots, double v) {
  QmfMatrix m = NewQmfMatrix(slots);
  for (auto& s : m) {
    for (auto& x : s) x = {v, 0};
  }
  return m;
}

// Only the tables are set, as ApplyCompanding takes nothing but the crossover from a frame.
AspxFrame WithCrossover(int start_freq) {
  AspxFrame f;
  f.tab = NewAspxTables({.start_freq = start_freq}, 0);
  return f;
}

TEST(Companding, ScalesTheLowBandByItsOwnEstimate) {
  QmfMatrix m = Filled(4, 10.0);
  AspxFrame f = WithCrossover(0);  // sbx 10
  CompandingControl c{.num_chan = 1, .on = {true}};
  ApplyCompanding(c, {&m}, {&f}, 0);
  // Real parts only: each magnitude estimate is 10, their mean times 0.9105.
  const double g = std::pow(2.0, 20.0 / 13) * std::pow(0.9105 * 10, 7.0 / 13);
  EXPECT_NEAR(m[0][0].real(), 10 * g, 1e-9);
  EXPECT_NEAR(m[3][9].real(), 10 * g, 1e-9);
  EXPECT_EQ(m[0][10].real(), 10.0);  // from the crossover up: untouched
}

TEST(Companding, SynchronisedChannelsShareOneGainOverTheirOwnRanges) {
  QmfMatrix a = Filled(2, 10.0), b = Filled(2, 30.0);
  AspxFrame fa = WithCrossover(0), fb = WithCrossover(1);  // sbx 10 and 12
  ASSERT_EQ(fa.tab->sbx, 10);
  ASSERT_EQ(fb.tab->sbx, 12);
  // Only on[0] is set, yet both channels must be scaled, since it speaks for all of them under
  // sync.
  CompandingControl c{.num_chan = 2, .sync = true, .on = {true}};
  ApplyCompanding(c, {&a, &b}, {&fa, &fb}, 0);
  const double k = std::pow(2.0, 20.0 / 13);
  const double avg =
      (std::pow(0.9105 * 10, 7.0 / 13) + std::pow(0.9105 * 30, 7.0 / 13)) / 2;  // divided by n
  EXPECT_NEAR(a[0][9].real(), 10 * k * avg, 1e-9);
  EXPECT_EQ(a[0][10].real(), 10.0);
  EXPECT_NEAR(b[1][11].real(), 30 * k * avg, 1e-9);
  EXPECT_EQ(b[1][12].real(), 30.0);
}

// In the first case the crossover is 10 and so is first, which leaves an empty range. Equality is
// exact because an untouched sample goes through no arithmetic.
TEST(Companding, ChannelsLeftAlone) {
  struct Case {
    const char* name;
    CompandingControl c;
    bool frame;
    int first;
  } cases[] = {
      {"first band at the crossover", {.num_chan = 1, .on = {true}}, true, 10},
      {"no A-SPX frame", {.num_chan = 1, .on = {true}}, false, 0},
      {"off without averaging", {.num_chan = 1, .on = {false}}, true, 0},
      {"no channels", {.num_chan = 0, .on = {true}}, true, 0},
  };
  for (const auto& c : cases) {
    QmfMatrix m = Filled(3, 5.0);
    AspxFrame f = WithCrossover(0);
    ApplyCompanding(c.c, {&m}, {c.frame ? &f : nullptr}, c.first);
    for (const auto& s : m) {
      for (const auto& v : s) ASSERT_EQ(v, std::complex<double>(5.0, 0)) << c.name;
    }
  }
}

TEST(Companding, AveragingTakesTheMeanBeforeThePower) {
  QmfMatrix m = Filled(2, 0.0);
  for (int sb = 0; sb < 10; sb++) {
    m[0][sb] = {10, 0};
    m[1][sb] = {30, 0};
  }
  AspxFrame f = WithCrossover(0);
  CompandingControl c{.num_chan = 1, .on = {false}, .avg = true};
  ApplyCompanding(c, {&m}, {&f}, 0);
  // The slot levels 9.105 and 27.315 average to 18.21, whose power is about 4.77. Averaging the
  // two powers instead would give about 4.61 and fail.
  const double g = std::pow(2.0, 20.0 / 13) * std::pow(0.9105 * 20, 7.0 / 13);
  EXPECT_NEAR(m[0][0].real(), 10 * g, 1e-9);
  EXPECT_NEAR(m[1][0].real(), 30 * g, 1e-9);
}

}  // namespace
}  // namespace salverin::media::ac4
