#include "media/ac4/acpl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "media/ac4/bits.h"
#include "media/ac4/tables.h"
#include "media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

QmfMatrix Noise(std::mt19937& rng, size_t n) {
  std::normal_distribution<double> d(0, 100);
  QmfMatrix m = NewQmfMatrix(n);
  for (auto& s : m) {
    for (auto& v : s) v = {d(rng), d(rng)};
  }
  return m;
}

// A frame whose alpha and beta indexes are the same in every band, applied from the first slot
// (steep interpolation at slot 0), coded across frequency.
AcplFrame Flat(int alpha_q, int beta_q, AcplConfig cfg = {}) {
  AcplFrame f;
  f.cfg = cfg;
  f.steep = true;
  f.timeslot = {0, 0};
  f.data[0][0][cfg.param_band] = alpha_q;
  f.data[2][0][cfg.param_band] = beta_q;
  return f;
}

std::string BitsOf(uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) s += ((v >> i) & 1) ? '1' : '0';
  return s;
}

template <size_t N>
std::string CodeOf(const std::array<int32_t, N>& len, const std::array<int32_t, N>& cw, int value,
                   int off) {
  return BitsOf(static_cast<uint32_t>(cw[value + off]), len[value + off]);
}

TEST(AcplRead, PartialConfigurationAndOneChannelData) {
  // bands id 0, coarse, qmf band minus one 2.
  std::string b = "00 1 010";
  // smooth, one set; alpha across frequency from band 3: F0 value 5, then differences +1;
  // beta across time: all -1.
  b += "0 0";
  b += "0" + CodeOf(tables::kAcplHcbAlphaCoarseF0Len, tables::kAcplHcbAlphaCoarseF0Cw, 5,
                    tables::kAcplHcbAlphaCoarseF0Off);
  for (int band = 4; band < 15; band++) {
    b += CodeOf(tables::kAcplHcbAlphaCoarseDfLen, tables::kAcplHcbAlphaCoarseDfCw, 1,
                tables::kAcplHcbAlphaCoarseDfOff);
  }
  b += "1";
  for (int band = 3; band < 15; band++) {
    b += CodeOf(tables::kAcplHcbBetaCoarseDtLen, tables::kAcplHcbBetaCoarseDtCw, -1,
                tables::kAcplHcbBetaCoarseDtOff);
  }
  auto data = testing::Bits(b);
  BitReader br(data);
  AcplConfig cfg = ReadAcplConfig1ch(br, true);
  EXPECT_EQ(cfg.band, 3);
  EXPECT_EQ(cfg.param_band, 3);
  EXPECT_EQ(cfg.quant_mode[0], 1);
  AcplFrame f = ReadAcplData1ch(br, cfg);
  ASSERT_FALSE(br.Failed()) << br.Err().Message();
  EXPECT_EQ(br.Pos(), static_cast<int64_t>(b.size() - std::count(b.begin(), b.end(), ' ')));
  EXPECT_EQ(f.data[0][0][2], 0);  // below the parameter band: not coded
  EXPECT_EQ(f.data[0][0][3], 5);
  EXPECT_EQ(f.data[0][0][14], 1);
  EXPECT_TRUE(f.diff_time[2][0]);
  EXPECT_EQ(f.data[2][0][3], -1);

  // Cut short: the reader holds the error.
  data.resize(2);
  BitReader cut(data);
  (void)ReadAcplData1ch(cut, ReadAcplConfig1ch(cut, true));
  EXPECT_TRUE(cut.Failed());
}

TEST(Acpl, PairFormMixesTheDownmixByAlpha) {
  struct Case {
    const char* name;
    int alpha_q;
    double left, right;  // multiples of X0 with beta 0
  } cases[] = {
      {"middle index: alpha 0", 16, 1, 1},
      {"index 0: alpha -2", 0, -1, 3},
      {"index 2H: alpha +2", 32, 3, -1},
      {"beyond 2H is 2H", 40, 3, -1},
  };
  for (const auto& c : cases) {
    std::mt19937 rng(1);
    QmfMatrix x0 = Noise(rng, 16), x1 = Noise(rng, 16);
    const QmfMatrix in = x0;
    AcplState st;
    st.ProcessPair(Flat(c.alpha_q, 0), x0, x1);
    for (size_t t = 0; t < 16; t++) {
      for (int sb = 0; sb < 64; sb++) {
        ASSERT_NEAR(std::abs(x0[t][sb] - c.left * in[t][sb]), 0, 1e-9) << c.name;
        ASSERT_NEAR(std::abs(x1[t][sb] - c.right * in[t][sb]), 0, 1e-9) << c.name;
      }
    }
  }
}

TEST(Acpl, BetaAddsTheDecorrelatedSignalWithOppositeSigns) {
  std::mt19937 rng(2);
  QmfMatrix x0 = Noise(rng, 32), x1 = Noise(rng, 32);
  const QmfMatrix in = x0;
  AcplState st;
  st.ProcessPair(Flat(16, 8), x0, x1);  // alpha 0, the largest fine beta at alpha 0: 4.0
  double diff = 0, sum_err = 0;
  for (size_t t = 0; t < 32; t++) {
    for (int sb = 0; sb < 64; sb++) {
      sum_err += std::abs(x0[t][sb] + x1[t][sb] - 2.0 * in[t][sb]);
      diff += std::norm(x0[t][sb] - x1[t][sb]);
    }
  }
  EXPECT_LT(sum_err, 1e-6);  // left + right = 2 X0
  EXPECT_GT(diff, 0);        // and they differ by the decorrelated part
}

TEST(Acpl, ResidualBelowThePartialBand) {
  AcplConfig cfg{.bands_id = 0, .band = 3, .param_band = AcplParamBand(0, 3)};
  EXPECT_EQ(cfg.param_band, 3);
  std::mt19937 rng(3);
  QmfMatrix x0 = Noise(rng, 8), x1 = Noise(rng, 8);
  const QmfMatrix a = x0, b = x1;
  AcplState st;
  st.ProcessPair(Flat(16, 0, cfg), x0, x1);
  for (size_t t = 0; t < 8; t++) {
    for (int sb = 0; sb < 3; sb++) {
      EXPECT_EQ(x0[t][sb], a[t][sb] + b[t][sb]);
      EXPECT_EQ(x1[t][sb], a[t][sb] - b[t][sb]);
    }
    EXPECT_EQ(x0[t][3], a[t][3]);
    EXPECT_EQ(x1[t][3], a[t][3]);
  }
}

TEST(Acpl, InterpolationReachesEachSetsValue) {
  AcplState st;
  AcplFrame f;
  f.num_sets = 2;
  AcplValues v{};
  for (int b = 0; b < kAcplMaxBands; b++) {
    v[0][b] = 1.0;
    v[1][b] = -3.0;
  }
  auto c = st.Interpolate(5, f, v, 30);
  EXPECT_DOUBLE_EQ(c[14][10], 1.0);
  EXPECT_DOUBLE_EQ(c[29][10], -3.0);
  EXPECT_DOUBLE_EQ(c[0][10], 1.0 / 15);
  // The next frame starts from where this one ended.
  f.num_sets = 1;
  v[0].fill(5.0);
  auto d = st.Interpolate(5, f, v, 30);
  EXPECT_DOUBLE_EQ(d[0][10], -3.0 + 8.0 / 30);
  EXPECT_DOUBLE_EQ(d[29][10], 5.0);
  // Steep at slot 0 takes the first set at once.
  f.steep = true;
  f.timeslot = {0, 0};
  v[0].fill(2.0);
  auto e = st.Interpolate(5, f, v, 30);
  EXPECT_DOUBLE_EQ(e[0][10], 2.0);
}

TEST(Acpl, TimeDifferencesReferToTheLastDecodedValues) {
  AcplState st;
  AcplFrame f;
  f.num_sets = 2;
  for (int b = 0; b < 15; b++) f.data[0][0][b] = b == 0 ? 4 : 1;  // 4, 5, 6, ...
  f.diff_time[0][1] = true;
  for (int b = 0; b < 15; b++) f.data[0][1][b] = -1;
  auto q = st.DiffDecode(f, 0, 0);
  EXPECT_EQ(q[0][0], 4);
  EXPECT_EQ(q[0][14], 18);
  EXPECT_EQ(q[1][0], 3);  // the second set refers to the first
  EXPECT_EQ(q[1][14], 17);
}

TEST(Acpl, FiveChannelsFromTwoPairsWithoutParameters) {
  std::mt19937 rng(4);
  QmfMatrix x0 = Noise(rng, 16), x1 = Noise(rng, 16);
  QmfMatrix c = NewQmfMatrix(16), ls = Noise(rng, 16), rs = Noise(rng, 16);
  const QmfMatrix l_in = x0, r_in = x1;
  AcplState st;
  st.Process5x12(Flat(16, 0), Flat(16, 0), x0, x1, c, ls, rs);
  for (size_t t = 0; t < 16; t++) {
    for (int sb = 0; sb < 64; sb++) {
      ASSERT_NEAR(std::abs(x0[t][sb] - l_in[t][sb]), 0, 1e-9);
      ASSERT_NEAR(std::abs(ls[t][sb] - std::sqrt(2.0) * l_in[t][sb]), 0, 1e-9);
      ASSERT_NEAR(std::abs(rs[t][sb] - std::sqrt(2.0) * r_in[t][sb]), 0, 1e-9);
    }
  }
}

TEST(Acpl, DuckerLeavesASteadySignalAlone) {
  AcplState st;
  // A steady tone in one subband: its energy never drops, so the ducker never acts, and the
  // decorrelator keeps the energy of the tone it delays.
  QmfMatrix in = NewQmfMatrix(64);
  for (size_t t = 0; t < 64; t++) in[t][30] = std::polar(100.0, 0.3 * static_cast<double>(t));
  const QmfMatrix& out = st.Decorrelate(2, in, 1);
  double e_in = 0, e_out = 0;
  for (size_t t = 32; t < 64; t++) {
    e_in += std::norm(in[t][30]);
    e_out += std::norm(out[t][30]);
  }
  EXPECT_NEAR(e_out / e_in, 1.0, 0.05);
  // A burst comes out after the region's delay: 12 slots at subband 30, 7 at subband 3.
  AcplState st2;
  QmfMatrix burst = NewQmfMatrix(40);
  for (size_t t = 0; t < 4; t++) burst[t][30] = burst[t][3] = {1000, 0};
  const QmfMatrix& b = st2.Decorrelate(1, burst, 1);
  for (size_t t = 0; t < 12; t++) EXPECT_EQ(b[t][30], std::complex<double>(0, 0)) << t;
  EXPECT_NE(b[12][30], std::complex<double>(0, 0));
  for (size_t t = 0; t < 7; t++) EXPECT_EQ(b[t][3], std::complex<double>(0, 0)) << t;
  EXPECT_NE(b[7][3], std::complex<double>(0, 0));
}

}  // namespace
}  // namespace salverin::media::ac4
