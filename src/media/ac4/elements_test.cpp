/*
 * Feeds hand-built bitstreams to the element parser and checks the stereo matrices, the
 * three-channel matrix and the errors for streams it refuses. Scalefac writes codewords from the
 * codebook tables, and OneGroup supplies the band layout that ReadChparamInfo needs to know how
 * many bands to read. Expected values are worked out from the coded numbers, so a changed bit
 * order or prediction rule shows up as a wrong result.
 */
#include "media/ac4/elements.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/ac4/tables.h"
#include "media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

using testing::BitWriter;

// Takes a table index, not a signed value: index 60 codes a difference of 0, so 62 adds 2 and 58
// subtracts 2.
void Scalefac(BitWriter& w, int symbol) {
  w.Put(tables::kAsfHcbScalefacCw[symbol], tables::kAsfHcbScalefacLen[symbol]);
}

SfInfo OneGroup(int bands) {
  SfInfo s;
  s.frame_len = 2048;
  s.long_frame = true;
  s.max_sfb = {bands, bands};
  s.Derive(0, 0);
  return s;
}

TEST(Elements, ChparamInfo) {
  // sap_mode 3, one group, coefficients for bands 0, 2 and 4 coded 60, 62, 61.
  {
    BitWriter w;
    w.Put(3, 2).PutBit(true);
    Scalefac(w, 60);
    Scalefac(w, 62);
    Scalefac(w, 61);
    BitReader r(w.Data());
    const ChParam cp = ReadChparamInfo(r, OneGroup(6));
    ASSERT_FALSE(r.Failed()) << r.Err().what();
    // Two bands share one coefficient, so the three codewords cover all six bands and nothing may
    // be left unread.
    EXPECT_EQ(r.Pos(), w.Bits());
    // Differences accumulate: 60 gives 0, 62 gives 0 + 2 = 2, 61 gives 2 + 1 = 3.
    const double alpha[6] = {0, 0, 2, 2, 3, 3};
    for (int b = 0; b < 6; b++) {
      const auto m = cp.At(0, b);
      EXPECT_NEAR(m[0], 1 + 0.1 * alpha[b], 1e-12) << b;
      EXPECT_EQ(m[1], 1);
      EXPECT_NEAR(m[2], 1 - 0.1 * alpha[b], 1e-12) << b;
      EXPECT_EQ(m[3], -1);
    }
    // A band past max_sfb has no coefficient and must come back as the identity.
    EXPECT_EQ(cp.At(0, 9), (ChParam::Matrix{1, 0, 0, 1}));
  }
  // Two groups of equal band count with delta_code_time: group 1 predicts from group 0.
  {
    SfInfo s;
    s.frame_len = 1024;
    s.transf_len = {0, 0};
    s.max_sfb = {4, 4};
    // The seven bits stand for windows 1 to 7, top bit first: a 1 joins the window to the one
    // before, the 0 opens a group at window 4.
    s.Derive(7, 0b1110111);  // windows 0-3 and 4-7
    ASSERT_EQ(s.num_groups, 2);
    BitWriter w;
    w.Put(3, 2).PutBit(true).PutBit(true);
    Scalefac(w, 62);  // group 0 band 0: 2
    Scalefac(w, 61);  // group 0 band 2: 2 + 1
    Scalefac(w, 61);  // group 1 band 0: 2 + 1
    Scalefac(w, 58);  // group 1 band 2: 3 - 2
    BitReader r(w.Data());
    const ChParam cp = ReadChparamInfo(r, s);
    ASSERT_FALSE(r.Failed()) << r.Err().what();
    EXPECT_NEAR(cp.At(0, 2)[0], 1.3, 1e-12);
    EXPECT_NEAR(cp.At(1, 0)[0], 1.3, 1e-12);
    EXPECT_NEAR(cp.At(1, 2)[0], 1.1, 1e-12);
  }
  // sap_mode 1 with ms_used per band; sap_mode 2 everywhere.
  {
    BitWriter w;
    w.Put(1, 2).Str("101");
    BitReader r(w.Data());
    const ChParam cp = ReadChparamInfo(r, OneGroup(3));
    EXPECT_EQ(cp.At(0, 0), (ChParam::Matrix{1, 1, 1, -1}));
    EXPECT_EQ(cp.At(0, 1), (ChParam::Matrix{1, 0, 0, 1}));
    EXPECT_EQ(cp.At(0, 2), (ChParam::Matrix{1, 1, 1, -1}));
  }
}

TEST(Elements, Matrix3) {
  const ChParam::Matrix p = {2, 3, 5, 7}, q = {11, 13, 17, 19};
  for (int sel : {12, 13, 14, 15}) {
    EXPECT_EQ(MakeMatrix3(sel, p, q), (Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1})) << sel;
  }
  // chel_matsel 0: P on (x0, x1), then Q on (P's first output, x2) into outputs 0 and 2.
  const Matrix3 m = MakeMatrix3(0, p, q);
  // Here p0 is 32 and p1 is 75, so the outputs are 1652, 75 and 2444; the distinct primes expose
  // swapped entries.
  const double x[3] = {1, 10, 100};
  const double p0 = 2 * x[0] + 3 * x[1], p1 = 5 * x[0] + 7 * x[1];
  const double want[3] = {11 * p0 + 13 * x[2], p1, 17 * p0 + 19 * x[2]};
  for (int i = 0; i < 3; i++) {
    EXPECT_DOUBLE_EQ(m[3 * i] * x[0] + m[3 * i + 1] * x[1] + m[3 * i + 2] * x[2], want[i]) << i;
  }
}

TEST(Elements, Refusals) {
  EXPECT_EQ(ChannelModeName(2), "3.0");
  EXPECT_EQ(ChannelModeName(6), "7.1");
  EXPECT_EQ(ChannelModeName(16), "mode16");
  struct Case {
    const char* name;
    int channel_mode;
    std::string bits;
    std::string want;
  };
  const Case cases[] = {
      {"3.0", 2, "0000", "ac4: unsupported channel mode: 3.0"},
      {"mode 16", 16, "0000", "ac4: unsupported channel mode: mode16"},
      {"reserved 5_X_codec_mode", 4, "110 00000", "ac4: reserved 5_X_codec_mode 6"},
      {"A-SPX without its tools", 1, "01 0000", "ac4: unsupported stream feature: A-SPX"},
      {"speech front end", 0, "0 1 1 000000 0000",
       "ac4: speech spectral frontend is not supported"},
  };
  for (const Case& c : cases) {
    BitWriter w;
    w.Str(c.bits);
    BitReader r(w.Data());
    // Fresh state for each case, so no configuration carries over between refusals.
    ElementState st;
    auto f = ParseAudioData(r, c.channel_mode, true, 2048, 0, st, nullptr);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().Message(), c.want) << c.name;
  }
  // A frame that is not an I-frame must keep the I-frame's codec mode.
  ElementState st;
  // Stands for an earlier I-frame that set A-SPX; the frame below codes mode 0 in its first three
  // bits and so disagrees with it.
  st.have_cfg = true;
  st.codec_mode = kCodecAspx;
  BitWriter w;
  w.Put(0, 3).Put(0, 16);
  BitReader r(w.Data());
  auto f = ParseAudioData(r, 4, false, 2048, 0, st, nullptr);
  ASSERT_FALSE(f);
  EXPECT_TRUE(base::Is(f.error(), ErrWaitingForIFrame));
}

}  // namespace
}  // namespace salverin::media::ac4
