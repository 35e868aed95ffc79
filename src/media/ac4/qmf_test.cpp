/*
 * Checks the window table, the round trip through analysis and synthesis, and the handling of a
 * partial block and of silence. The round trip keeps one pair of filter objects for twelve frames,
 * so a fault in the carried history would show up as error after the first frame.
 */
#include "media/ac4/qmf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace salverin::media::ac4 {
namespace {

TEST(Qmf, WindowIsTheStoredTable) {
  auto w = QmfWindow();
  ASSERT_EQ(w.size(), 640u);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[1], 0.00019903187f);
  EXPECT_FLOAT_EQ(w[2], 0.00024947626f);
  EXPECT_EQ(std::max_element(w.begin(), w.end()) - w.begin(), 320);
  EXPECT_FLOAT_EQ(w[320], 0.86084813f);
}

// Analysis followed by synthesis gives the input back, 577 samples later, frame after frame.
TEST(Qmf, AnalysisThenSynthesisReconstructsTheSignal) {
  struct Case {
    const char* name;
    size_t frame;
  } cases[] = {{"1920-sample frames", 1920}, {"2048-sample frames", 2048}, {"256", 256}};
  for (const auto& c : cases) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 3000);
    const size_t n = c.frame * 12;
    std::vector<double> x(n), y(n);
    for (size_t i = 0; i < n; i++) {
      x[i] = noise(rng) + 8000 * std::sin(2 * std::numbers::pi * 997 * i / 48000.0);
    }
    QmfAnalysis ana;
    QmfSynthesis syn;
    for (size_t at = 0; at < n; at += c.frame) {
      QmfMatrix m = NewQmfMatrix(c.frame / 64);
      ana.Process(std::span(x).subspan(at, c.frame), m);
      syn.Process(m, std::span(y).subspan(at, c.frame));
    }
    const size_t delay = 577;
    double sig = 0, err = 0, worst = 0;
    // Starting at 1000 keeps i - delay from going below zero and leaves out the filters' start-up.
    for (size_t i = 1000; i < n; i++) {
      double e = y[i] - x[i - delay];
      sig += x[i - delay] * x[i - delay];
      err += e * e;
      worst = std::max(worst, std::abs(e));
    }
    // At 70 dB the error's energy is one ten-millionth of the signal's.
    EXPECT_GT(10 * std::log10(sig / err), 70.0) << c.name;
    EXPECT_LT(worst, 16.0) << c.name;  // 0.1 % of the signal's peaks of about 16000
  }
}

TEST(Qmf, SlotCountsAndSilence) {
  QmfAnalysis ana;
  // 1919 samples are 29 full blocks and 63 left over, which must not produce a slot.
  std::vector<double> x(1919, 0.0);
  // One slot more than the input fills: it must stay untouched.
  QmfMatrix m = NewQmfMatrix(30);
  m[29][5] = {7, 7};
  ana.Process(x, m);
  EXPECT_EQ(m[29][5], std::complex<double>(7, 7));
  for (size_t t = 0; t < 29; t++) {
    for (auto v : m[t]) ASSERT_EQ(v, std::complex<double>(0, 0));
  }
  QmfSynthesis syn;
  // Filled with ones, so the zeros checked below can only come from the synthesis.
  std::vector<double> y(64 * 29, 1.0);
  m.resize(29);
  syn.Process(m, y);
  for (double v : y) ASSERT_EQ(v, 0.0);
}

}  // namespace
}  // namespace salverin::media::ac4
