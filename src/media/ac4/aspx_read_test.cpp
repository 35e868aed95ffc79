#include <gtest/gtest.h>

#include <string>

#include "media/ac4/aspx.h"
#include "media/ac4/bits.h"
#include "media/ac4/companding.h"
#include "media/ac4/tables.h"
#include "media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

using testing::Bits;

std::string Num(uint32_t v, int n) {
  std::string s;
  for (int i = n - 1; i >= 0; i--) s += ((v >> i) & 1) ? '1' : '0';
  return s;
}

template <size_t N>
std::string Code(const std::array<int32_t, N>& len, const std::array<int32_t, N>& cw, int value,
                 int off) {
  const int sym = value + off;
  return Num(static_cast<uint32_t>(cw[sym]), len[sym]);
}

TEST(CompandingControl, ReadsOnlyTheFlagsItHas) {
  struct Case {
    const char* name;
    int num_chan;
    std::string bits;
    CompandingControl want;
    int64_t pos;
  } cases[] = {
      {"one channel: no sync flag", 1, "1", {.on = {true}}, 1},
      {"one channel off: then the average flag",
       1,
       "01",
       {.on = {false}, .avg = true, .needs_avg = true},
       2},
      {"three synchronised channels: one flag", 3, "11", {.sync = true, .on = {true}}, 2},
      {"two channels each, the second off", 2, "0100", {.on = {true, false}, .needs_avg = true}, 4},
  };
  for (const auto& c : cases) {
    auto data = Bits(c.bits + "0000000");
    BitReader br(data);
    auto got = ReadCompandingControl(br, c.num_chan);
    EXPECT_EQ(br.Pos(), c.pos) << c.name;
    EXPECT_EQ(got.sync, c.want.sync) << c.name;
    EXPECT_EQ(got.on, c.want.on) << c.name;
    EXPECT_EQ(got.avg, c.want.avg) << c.name;
    EXPECT_EQ(got.needs_avg, c.want.needs_avg) << c.name;
  }
}

TEST(AspxRead, ConfigurationFieldsInOrder) {
  // quant 1, start 5, stop 2, scale 1, interpolation 0, preflat 1, limiter 1, sbg 3, bits 1,
  // freq res mode 2.
  auto data = Bits("1 101 10 1 0 1 1 11 1 10");
  BitReader br(data);
  AspxConfig c = ReadAspxConfig(br);
  EXPECT_EQ(c, (AspxConfig{.quant_mode_env = 1,
                           .start_freq = 5,
                           .stop_freq = 2,
                           .master_freq_scale = 1,
                           .interpolation = false,
                           .preflat = true,
                           .limiter = true,
                           .noise_sbg = 3,
                           .num_env_bits_fix = 1,
                           .freq_res_mode = 2}));
  EXPECT_FALSE(br.Failed());
}

struct Framed {
  bool ok;
  AspxFrame f;
};

Framed FramingOf(AspxState& st, const AspxConfig& cfg, const std::string& bits, bool iframe,
                 int frame_len = 1920) {
  auto data = Bits(bits + "00000000");
  BitReader br(data);
  AspxFrame f = st.Setup(cfg, iframe, 0, frame_len);
  bool ok = st.ReadFraming(br, cfg, iframe, f);
  return {ok, f};
}

TEST(AspxRead, Framing) {
  AspxConfig cfg{.num_env_bits_fix = 1, .freq_res_mode = 1};
  {
    AspxState st;
    // FIXFIX with a coded 3: eight envelopes.
    EXPECT_FALSE(FramingOf(st, cfg, "0 11", true).ok);
    auto two = FramingOf(st, cfg, "0 01", true);
    ASSERT_TRUE(two.ok);
    EXPECT_EQ(two.f.num_env, 2);
    EXPECT_EQ(two.f.num_noise, 2);
    // 1920 samples: 15 A-SPX slots.
    EXPECT_EQ(two.f.atsg_sig[1], 8);
    EXPECT_EQ(two.f.atsg_sig[2], 15);
  }
  {
    // FIXVAR with two right borders and aspx_tsg_ptr 0: the middle noise border is the
    // second-to-last signal border. N = 15, nb = 2: var_bord_right 1, count 2, values 0 and 1
    // (borders 2 and 4), tsg_ptr in 3 bits.
    AspxState st;
    auto f = FramingOf(st, cfg, "10 01 10 00 01 000", true);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.f.num_env, 3);
    EXPECT_EQ(f.f.tsg_ptr, -1);
    EXPECT_EQ(f.f.atsg_sig[3], 16);
    EXPECT_EQ(f.f.atsg_sig[2], 14);
    EXPECT_EQ(f.f.atsg_sig[1], 10);
    EXPECT_EQ(f.f.atsg_nois[1], 14);
  }
}

TEST(AspxRead, VarfixAfterFixfixStartsAtZero) {
  AspxConfig cfg{.freq_res_mode = 1};
  AspxState st;
  // A whole 1ch frame would need envelopes; the framing's stopOver is kept once a frame has
  // decoded, which DecodeDeltas marks.
  auto first = FramingOf(st, cfg, "0 0", true);
  ASSERT_TRUE(first.ok);
  st.DecodeDeltas(first.f, 1);
  EXPECT_EQ(st.StopOver(), 0);
  // VARFIX, not an I-frame: no left border is read; count 1 (2 bits), value 2 (border 6).
  auto next = FramingOf(st, cfg, "110 01 10 01", false);
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.f.atsg_sig[0], 0);
  EXPECT_EQ(next.f.atsg_sig[1], 6);
  EXPECT_EQ(next.f.atsg_sig[2], 15);
}

TEST(AspxRead, FrequencyResolutionByLength) {
  AspxConfig cfg{.num_env_bits_fix = 1, .freq_res_mode = 2};
  AspxState st;
  auto two = FramingOf(st, cfg, "0 01", true);  // 8 and 7 slots
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(two.f.freq_res[0], 1);
  EXPECT_EQ(two.f.freq_res[1], 1);
  auto four = FramingOf(st, cfg, "0 10", true);  // 4 slots each
  ASSERT_TRUE(four.ok);
  for (int e = 0; e < 4; e++) EXPECT_EQ(four.f.freq_res[e], 0);
}

// A whole aspx_data_1ch(): FIXFIX, one envelope of low resolution, both coded across
// frequency, nothing else present.
std::string OneChannelFrame(const AspxTables& t, int first_level, int noise_level) {
  std::string b = "000";                             // aspx_xover_subband_offset (I-frame)
  b += "0 0";                                        // FIXFIX, one envelope (bits_fix 0)
  b += "0 0";                                        // delta directions: frequency
  for (int q = 0; q < t.NumNoise(); q++) b += "00";  // tna modes
  b += "000";                                        // no harmonics, fic, tic
  b += Code(tables::kAspxHcbEnvLevel15F0Len, tables::kAspxHcbEnvLevel15F0Cw, first_level,
            tables::kAspxHcbEnvLevel15F0Off);
  for (int j = 1; j < t.NumLow(); j++) {
    b += Code(tables::kAspxHcbEnvLevel15DfLen, tables::kAspxHcbEnvLevel15DfCw, 0,
              tables::kAspxHcbEnvLevel15DfOff);
  }
  b += Code(tables::kAspxHcbNoiseLevelF0Len, tables::kAspxHcbNoiseLevelF0Cw, noise_level,
            tables::kAspxHcbNoiseLevelF0Off);
  for (int j = 1; j < t.NumNoise(); j++) {
    b += Code(tables::kAspxHcbNoiseLevelDfLen, tables::kAspxHcbNoiseLevelDfCw, 0,
              tables::kAspxHcbNoiseLevelDfOff);
  }
  return b;
}

TEST(AspxRead, OneChannelDataDecodesAndDequantises) {
  AspxConfig cfg{.noise_sbg = 1, .freq_res_mode = 1};
  auto t = NewAspxTables(cfg, 0);
  ASSERT_NE(t, nullptr);
  AspxState st;
  auto data = Bits(OneChannelFrame(*t, 20, 4));
  BitReader br(data);
  auto f = st.ReadData1ch(br, cfg, true, 1920);
  ASSERT_TRUE(f.has_value()) << br.Err().Message();
  EXPECT_TRUE(f->master_reset);
  // FIXFIX with one envelope: 1.5 dB steps, two steps per doubling.
  EXPECT_EQ(f->qmode, 0);
  for (int j = 0; j < t->NumLow(); j++) EXPECT_DOUBLE_EQ(f->scf_sig[0][j], 64 * 1024.0);
  EXPECT_DOUBLE_EQ(f->scf_noise[0][0], 4.0);

  // The same data cut short: the reader reports it, no frame, and the state keeps the last
  // good values for the next time difference.
  auto cut = Bits(OneChannelFrame(*t, 30, 4));
  cut.resize(3);
  BitReader br2(cut);
  EXPECT_FALSE(st.ReadData1ch(br2, cfg, true, 1920).has_value());
  EXPECT_TRUE(base::Is(br2.Err(), ErrReadPastEnd));
  AspxFrame again = st.Setup(cfg, false, 0, 1920);
  again.num_env = 1;
  again.sig_delta_dir[0] = 1;
  st.DecodeDeltas(again, 1);
  EXPECT_EQ(again.qscf_sig[0][0], 20);
}

TEST(AspxRead, UnusableConfigurationsFailAsInvalid) {
  // A crossover offset at the number of master bands leaves no tables.
  AspxConfig low{.start_freq = 4, .stop_freq = 3};  // 20 - 14 = 6 master bands
  AspxState st2;
  auto bad = Bits("110 0000000000000000000");
  BitReader br(bad);
  EXPECT_FALSE(st2.ReadData1ch(br, low, true, 1920).has_value());
  EXPECT_TRUE(base::Is(br.Err(), ErrInvalidASPX));
  EXPECT_EQ(br.Err().Message(), "ac4: invalid A-SPX data");
  // An error already in the reader is never replaced.
  auto empty = std::vector<uint8_t>{};
  BitReader none(empty);
  EXPECT_FALSE(st2.ReadData1ch(none, low, true, 1920).has_value());
  EXPECT_TRUE(base::Is(none.Err(), ErrReadPastEnd));
}

TEST(AspxRead, BalancePairShareTheLevelAtTheMiddleBalance) {
  AspxFrame f0, f1;
  f0.tab = f1.tab = NewAspxTables({.noise_sbg = 1}, 0);
  f0.qmode = 0;  // 1.5 dB: a = 2
  f0.freq_res[0] = 0;
  for (int j = 0; j < f0.tab->NumLow(); j++) {
    f0.qscf_sig[0][j] = 10;
    f1.qscf_sig[0][j] = 24;  // q1 / a = 12
  }
  f1.qscf_noise[0][0] = 12;
  DequantizePair(f0, f1);
  const double e = std::pow(2.0, 1 + 10 / 2.0);
  EXPECT_DOUBLE_EQ(f0.scf_sig[0][0], 64 * e / 2);
  EXPECT_DOUBLE_EQ(f1.scf_sig[0][0], 64 * e / 2);
  EXPECT_DOUBLE_EQ(f0.scf_noise[0][0], f1.scf_noise[0][0]);
}

}  // namespace
}  // namespace salverin::media::ac4
