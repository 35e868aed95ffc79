#include "media/ac4/aspx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace salverin::media::ac4 {
namespace {

TEST(AspxTables, LowResolutionTemplateFromTheStart) {
  AspxConfig cfg;  // low-resolution template, start 0, stop 0
  auto t = NewAspxTables(cfg, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->master, std::vector<int>({10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                         22, 24, 26, 28, 30, 32, 35, 38, 42, 46}));
  EXPECT_EQ(t->sba, 10);
  EXPECT_EQ(t->sbz, 46);
  EXPECT_EQ(t->sbx, 10);
  EXPECT_EQ(t->num_sb, 36);
  // 20 high bands, 10 low ones on every second border.
  EXPECT_EQ(t->NumHigh(), 20);
  EXPECT_EQ(t->sig_low, std::vector<int>({10, 12, 14, 16, 18, 20, 24, 28, 32, 38, 46}));
}

TEST(AspxTables, ConfigurationsWithoutBands) {
  struct Case {
    const char* name;
    AspxConfig cfg;
    int xover;
  } cases[] = {
      {"crossover at the last master band", {}, 20},
      {"crossover beyond it", {}, 25},
      {"low-resolution template used up", {.start_freq = 7, .stop_freq = 3}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NewAspxTables(c.cfg, c.xover), nullptr) << c.name;
}

// Every configuration that yields tables yields consistent ones: the patches copy from the low
// band into the high band, the limiter and noise bands lie inside the A-SPX range, and the
// band maps point at bands that exist.
TEST(AspxTables, EveryConfigurationIsConsistent) {
  int built = 0;
  for (int scale = 0; scale < 2; scale++) {
    for (int start = 0; start < 8; start++) {
      for (int stop = 0; stop < 4; stop++) {
        for (int sbg = 0; sbg < 4; sbg++) {
          for (int xover = 0; xover < 8; xover++) {
            AspxConfig cfg{.start_freq = start,
                           .stop_freq = stop,
                           .master_freq_scale = scale,
                           .noise_sbg = sbg};
            auto t = NewAspxTables(cfg, xover);
            if (!t) continue;
            built++;
            SCOPED_TRACE(::testing::Message()
                         << scale << "/" << start << "/" << stop << "/" << sbg << "/" << xover);
            ASSERT_LT(t->sbx, t->sbz);
            ASSERT_LE(t->sbz, 64);
            ASSERT_FALSE(t->patch_num_sb.empty());
            ASSERT_LE(t->patch_num_sb.size(), 5u);
            ASSERT_EQ(t->patches.front(), t->sbx);
            ASSERT_LE(t->patches.back(), t->sbz);
            for (size_t i = 0; i < t->patch_num_sb.size(); i++) {
              ASSERT_GE(t->patch_start_sb[i], 0);
              ASSERT_LE(t->patch_start_sb[i] + t->patch_num_sb[i], t->sba);
            }
            ASSERT_GE(t->NumNoise(), 1);
            ASSERT_LE(t->NumNoise(), 5);
            ASSERT_EQ(t->noise.front(), t->sbx);
            ASSERT_TRUE(std::is_sorted(t->lim.begin(), t->lim.end()));
            ASSERT_EQ(t->lim.front(), t->sbx);
            ASSERT_LE(t->lim.back(), t->sbz);
            ASSERT_EQ(t->high2low.size(), static_cast<size_t>(t->NumHigh()));
            for (size_t j = 0; j < t->high2low.size(); j++) {
              int k = t->high2low[j];
              ASSERT_GE(t->sig_high[j], t->sig_low[k]);
              ASSERT_LT(t->sig_high[j], t->sig_low[k + 1]);
            }
            for (size_t k = 1; k < t->low2high.size(); k++) {
              ASSERT_EQ(t->sig_high[t->low2high[k]], t->sig_low[k]);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(built, 100);
}

// A one-envelope FIXFIX frame over the whole of a 2048-sample frame (32 QMF slots, 16 A-SPX
// slots), every band at the same level.
AspxFrame FlatFrame(const std::shared_ptr<const AspxTables>& tab, double level, double noise) {
  AspxFrame f;
  f.tab = tab;
  f.num_qmf_ts = 32;
  f.num_ts_in_ats = 2;
  f.ts_offset = 6;
  f.num_env = 1;
  f.num_noise = 1;
  f.atsg_sig[1] = 16;
  f.atsg_nois[1] = 16;
  f.freq_res[0] = 1;
  f.limiter = true;
  for (auto& v : f.scf_sig[0]) v = level;
  for (auto& v : f.scf_noise[0]) v = noise;
  return f;
}

QmfMatrix LowBand(std::mt19937& rng, int sbx, size_t slots) {
  std::normal_distribution<double> d(0, 1000);
  QmfMatrix m = NewQmfMatrix(slots);
  for (auto& s : m) {
    for (int sb = 0; sb < sbx; sb++) s[sb] = {d(rng), d(rng)};
  }
  return m;
}

TEST(AspxProcess, HighBandTakesTheTransmittedLevel) {
  auto tab = NewAspxTables({.start_freq = 1,
                            .master_freq_scale = 1,
                            .interpolation = false,
                            .limiter = true,
                            .noise_sbg = 1},
                           0);
  ASSERT_NE(tab, nullptr);
  std::mt19937 rng(3);
  AspxState st;
  const double level = 4e4;  // energy per QMF sample
  for (int frame = 0; frame < 3; frame++) {
    QmfMatrix x = LowBand(rng, tab->sbx, 32);
    QmfMatrix in = x;
    AspxFrame f = FlatFrame(tab, level, 1e-6);
    st.Process(&f, x);
    if (frame == 0) continue;
    double low_err = 0, high = 0;
    int high_n = 0;
    for (int sb = 0; sb < 64; sb++) {
      double e = 0;
      for (size_t t = 6; t < 32; t++) e += std::norm(x[t][sb]);
      e /= 26;
      if (sb >= tab->sbx && sb < tab->patches.back()) {
        // One subband's 26 slots of noise-like signal measure its level only roughly.
        EXPECT_GT(e, 0.5 * level) << "subband " << sb;
        EXPECT_LT(e, 2 * level) << "subband " << sb;
        high += e;
        high_n++;
      } else if (sb >= tab->sbz) {
        EXPECT_EQ(e, 0.0) << "subband " << sb;
      }
    }
    EXPECT_NEAR(high / high_n, level, 0.05 * level);
    // The low band passes, 6 slots late.
    for (size_t t = 6; t < 32; t++) {
      for (int sb = 0; sb < tab->sbx; sb++) low_err += std::abs(x[t][sb] - in[t - 6][sb]);
    }
    EXPECT_EQ(low_err, 0.0);
  }
}

TEST(AspxProcess, WithoutDataTheChannelIsOnlyDelayed) {
  std::mt19937 rng(5);
  AspxState st;
  QmfMatrix a = LowBand(rng, 64, 30), b = LowBand(rng, 64, 30);
  QmfMatrix xa = a, xb = b;
  st.Process(nullptr, xa);
  st.Process(nullptr, xb);
  // 1920-sample frames: six slots of delay.
  for (size_t t = 0; t < 6; t++) EXPECT_EQ(xa[t][7], std::complex<double>(0, 0));
  for (size_t t = 6; t < 30; t++) EXPECT_EQ(xa[t][7], a[t - 6][7]);
  for (size_t t = 0; t < 6; t++) EXPECT_EQ(xb[t][40], a[24 + t][40]);
  for (size_t t = 6; t < 30; t++) EXPECT_EQ(xb[t][40], b[t - 6][40]);
  EXPECT_FALSE(st.Proc().have_prev);
}

TEST(AspxProcess, InterleavedWaveformFlagsChooseTheCoreSignal) {
  auto tab = NewAspxTables({.start_freq = 1, .master_freq_scale = 1, .noise_sbg = 1}, 0);
  ASSERT_NE(tab, nullptr);
  std::mt19937 rng(9);
  AspxState st;
  // The core also codes something in the high band.
  QmfMatrix prev = LowBand(rng, 64, 32);
  QmfMatrix x = prev;
  AspxFrame f0 = FlatFrame(tab, 1e4, 1e-6);
  st.Process(&f0, x);
  QmfMatrix cur = LowBand(rng, 64, 32);
  x = cur;
  AspxFrame f = FlatFrame(tab, 1e4, 1e-6);
  f.tic_used[5] = true;  // QMF slots 10 and 11
  f.fic_used[0] = true;  // the first high band: core plus generated
  st.Process(&f, x);
  for (size_t t : {10u, 11u}) {
    for (int sb = 0; sb < 64; sb++) EXPECT_EQ(x[t][sb], cur[t - 6][sb]) << t << "/" << sb;
  }
  // Elsewhere the high band above the first band is generated, not the core's.
  EXPECT_NE(x[20][tab->sig_high[2]], cur[14][tab->sig_high[2]]);
  // In the first band the core's signal is still in there: removing it leaves a signal of the
  // generated level rather than the core's.
  std::complex<double> gen = x[20][tab->sbx] - cur[14][tab->sbx];
  EXPECT_NE(gen, std::complex<double>(0, 0));
}

TEST(AspxProcess, PolynomialFitOfACubicIsExact) {
  std::vector<double> v;
  for (int i = 0; i < 12; i++) {
    double x = i / 11.0;
    v.push_back(3 - 2 * x + 5 * x * x - 4 * x * x * x);
  }
  auto fit = PolyFit3(v);
  for (size_t i = 0; i < v.size(); i++) EXPECT_NEAR(fit[i], v[i], 1e-9);
  // Too few points for a cubic: the fit still passes through them.
  auto two = PolyFit3({1.0, 3.0});
  EXPECT_NEAR(two[0], 1.0, 1e-9);
  EXPECT_NEAR(two[1], 3.0, 1e-9);
}

}  // namespace
}  // namespace salverin::media::ac4
