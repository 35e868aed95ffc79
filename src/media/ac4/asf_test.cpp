#include "media/ac4/asf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/ac4/tables.h"
#include "media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

using testing::BitWriter;

TEST(Asf, BandTablesAndMasterMap) {
  const std::pair<int, int> counts[] = {{2048, 63}, {1920, 61}, {1536, 55}, {1024, 49}, {960, 49},
                                        {768, 43},  {512, 36},  {480, 36},  {384, 33},  {256, 20},
                                        {240, 20},  {192, 18},  {128, 14},  {120, 14},  {96, 12}};
  for (auto [len, bands] : counts) {
    EXPECT_EQ(NumBands(len), bands) << len;
    EXPECT_EQ(SfbOffsets(len).back(), len) << len;
  }
  EXPECT_EQ(NumBands(1000), 0);
  const std::vector<int> want = {0,  1,  1,  2,  2,  3,  3,  4,  4,  5,  5,  6,  7,  8,  9,  10,
                                 11, 11, 12, 12, 13, 13, 14, 15, 15, 16, 17, 18, 19, 19, 20, 21};
  const auto map = MasterSfbMap(2048, 1024);
  EXPECT_EQ(std::vector<int>(map.begin(), map.end()), want);
  EXPECT_EQ(MasterSfbMap(512, 256).size(), 32u);
  EXPECT_EQ(MasterSfbMap(384, 192).size(), 16u);
  EXPECT_EQ(MasterSfbMap(192, 96).size(), 8u);
  EXPECT_TRUE(MasterSfbMap(2048, 96).empty());
}

TEST(Asf, SfInfo) {
  struct Case {
    const char* name;
    int frame_len;
    std::string bits;
    bool side_lim;
    std::string error;  // empty: none
    int windows, groups;
  };
  const Case cases[] = {
      {"long 2048, 63 bands", 2048, "1 111111", false, "", 1, 1},
      {"long 1920, 61 bands", 1920, "1 111101", false, "", 1, 1},
      {"long 1920, 62 bands", 1920, "1 111110", false, "ac4: max_sfb out of range", 1, 1},
      // 8 windows of 128 then 4 of 256; ten grouping bits, all "same group": the boundary at
      // window 8 is forced.
      {"2048 halves 128/256", 2048, "0 00 01 0101 01010 1111111111", false, "", 12, 2},
      {"512 transf_length 3", 512, "11 111111", false, "ac4: invalid transf_length", 1, 1},
      {"1024 in 8 windows, grouped 2+6", 1024, "00 1010 1011111", false, "", 8, 2},
      {"side-limited 2048 long", 2048, "1 11111", true, "", 1, 1},
  };
  for (const Case& c : cases) {
    BitWriter w;
    w.Str(c.bits);
    BitReader r(w.Data());
    const SfInfo s = ReadSfInfo(r, c.frame_len, false, c.side_lim);
    if (c.error.empty()) {
      ASSERT_FALSE(r.Failed()) << c.name << ": " << r.Err().what();
      EXPECT_EQ(r.Pos(), w.Bits()) << c.name;
      EXPECT_EQ(s.num_windows, c.windows) << c.name;
      EXPECT_EQ(s.num_groups, c.groups) << c.name;
    } else {
      ASSERT_TRUE(r.Failed()) << c.name;
      EXPECT_EQ(r.Err().Message(), c.error) << c.name;
    }
  }
  // The 512-sample refusal reads nothing after the field.
  BitWriter w;
  w.Str("11 111111");
  BitReader r(w.Data());
  ReadSfInfo(r, 512, false, false);
  EXPECT_EQ(r.Pos(), 2);

  // The split layout: windows 0-7 of 128 lines in group 0, 8-11 of 256 in group 1.
  BitWriter h;
  h.Str("0 00 01 0101 01010 1111111111");
  BitReader hr(h.Data());
  const SfInfo s = ReadSfInfo(hr, 2048, false, false);
  EXPECT_EQ(s.WinTL(7), 128);
  EXPECT_EQ(s.WinTL(8), 256);
  EXPECT_EQ(s.win_in_group[0], 8);
  EXPECT_EQ(s.win_in_group[1], 4);
  EXPECT_EQ(s.GroupTL(1), 256);
  EXPECT_EQ(s.MaxTL(), 256);
}

TEST(Asf, WithMaxSfbMaster) {
  // transf_length 3 and 1 of 2048: 1024 and 256 lines; master 12 given at 1024.
  SfInfo s;
  s.frame_len = 2048;
  s.transf_len = {3, 1};
  s.diff_frame = true;
  s.dual_max_sfb = true;
  s.max_sfb_side = {3, 3};
  const SfInfo m = s.WithMaxSfbMaster(12, 1024);
  EXPECT_EQ(m.max_sfb[0], 12);
  EXPECT_EQ(m.max_sfb[1], 4);
  EXPECT_FALSE(m.dual_max_sfb);
  EXPECT_EQ(m.max_sfb_side[1], 3);

  // A master value with no map for the length is taken as it is: past the bands of a short
  // window the data are refused instead of read outside the band table.
  SfInfo shortw;
  shortw.frame_len = 2048;
  shortw.transf_len = {0, 0};
  shortw.Derive(0, 0);
  const SfInfo big = shortw.WithMaxSfbMaster(31, 128);
  EXPECT_EQ(big.max_sfb[0], 31);
  const std::vector<uint8_t> zeros(64);
  BitReader r(zeros);
  ReadSfData(r, big, false);
  ASSERT_TRUE(r.Failed());
  EXPECT_EQ(r.Err().Message(), "ac4: max_sfb out of range");
}

// sf_data of one long 2048 channel with the given bands and section codebook.
SfInfo Long(int bands) {
  SfInfo s;
  s.frame_len = 2048;
  s.long_frame = true;
  s.max_sfb = {bands, bands};
  s.Derive(0, 0);
  return s;
}

TEST(Asf, SectionsAndEscapes) {
  // Three-bit increments (short windows): 1 band is 0, 7 bands 6, 8 bands 7 then 0.
  SfInfo s;
  s.frame_len = 1024;
  s.transf_len = {1, 1};
  s.max_sfb = {16, 16};
  s.Derive(0, 0);
  ASSERT_EQ(s.GroupTL(0), 256);
  BitWriter w;
  w.Put(0, 4).Put(0, 3);            // band 0
  w.Put(0, 4).Put(6, 3);            // bands 1..7
  w.Put(0, 4).Put(7, 3).Put(0, 3);  // bands 8..15
  w.Put(100, 8).PutBit(false);      // no scale factors used; no noise fill
  BitReader r(w.Data());
  const SfData d = ReadSfData(r, s, false);
  ASSERT_FALSE(r.Failed()) << r.Err().what();
  EXPECT_EQ(r.Pos(), w.Bits());

  // A section past the band count, and a codebook above 11.
  for (const char* bits : {"0000 111 000", "1100 000"}) {
    BitWriter b;
    b.Str(bits);
    BitReader br(b.Data());
    SfInfo one = s;
    one.max_sfb = {7, 7};
    ReadSfData(br, one, false);
    ASSERT_TRUE(br.Failed()) << bits;
    EXPECT_EQ(br.Err().Message(), "ac4: bad section data");
  }

  // Codebook 11 escapes: value 16 with prefix "0" takes 4 more bits, with "110" 6.
  struct Esc {
    std::string prefix;
    int extra_bits, extra, want;
  };
  const Esc escs[] = {{"0", 4, 0, 16}, {"0", 4, 15, 31}, {"110", 6, 0, 64}, {"110", 6, 63, 127}};
  for (const Esc& e : escs) {
    const SfInfo one = Long(1);  // band 0: lines 0..3
    BitWriter b;
    b.Put(11, 4).Put(0, 5);  // one band of codebook 11
    const int idx = 16 * 17 + 0;
    b.Put(tables::kAsfHcb11Cw[idx], tables::kAsfHcb11Len[idx]).PutBit(true);  // -16
    b.Str(e.prefix).Put(e.extra, e.extra_bits);
    b.Put(tables::kAsfHcb11Cw[0], tables::kAsfHcb11Len[0]);  // lines 2, 3: zero
    b.Put(100, 8).PutBit(false);
    BitReader br(b.Data());
    const SfData d = ReadSfData(br, one, false);
    ASSERT_FALSE(br.Failed()) << e.prefix << ": " << br.Err().what();
    EXPECT_EQ(d.quant[0], -e.want) << e.prefix;
    EXPECT_EQ(d.quant[1], 0);
  }
}

TEST(Asf, NoiseFill) {
  SnfRand r;
  const std::pair<int, std::array<int, 4>> seeds[] = {
      {0, {0, 0, 1, 0}}, {1, {0, 1, 130, 130}}, {256, {0, 0, 1, 0}}};
  for (auto [seed, want] : seeds) {
    r.Reset(seed);
    EXPECT_EQ((std::array<int, 4>{r.s0, r.s1, r.s2, r.s3}), want) << seed;
  }
  r.Reset(0);
  r.s0 = 254;
  r.Step();
  EXPECT_EQ(r.s0, 0);
  EXPECT_EQ(r.s1, 1);

  // All bands zero, noise values for both: the reference starts at -1000, so the noise is
  // vanishingly small but present; -17 leaves its band silent.
  const SfInfo s = Long(2);
  BitWriter w;
  w.Put(0, 4).Put(1, 5);  // two bands of codebook 0
  w.Put(100, 8);
  w.PutBit(true);
  const int v4 = 4 + tables::kAsfHcbSnfOff, v17 = -17 + tables::kAsfHcbSnfOff;
  w.Put(tables::kAsfHcbSnfCw[v4], tables::kAsfHcbSnfLen[v4]);
  w.Put(tables::kAsfHcbSnfCw[v17], tables::kAsfHcbSnfLen[v17]);
  BitReader br(w.Data());
  const SfData d = ReadSfData(br, s, false);
  ASSERT_FALSE(br.Failed()) << br.Err().what();
  EXPECT_EQ(d.snf[0][0], 4);
  EXPECT_EQ(d.snf[0][1], -17);
  std::vector<double> out(2048);
  d.Decode(out, 5);
  bool any = false;
  for (int i = 0; i < 4; i++) {
    EXPECT_LT(std::abs(out[i]), 1e-100);
    any = any || out[i] != 0;
  }
  EXPECT_TRUE(any);
  for (int i = 4; i < 2048; i++) ASSERT_EQ(out[i], 0) << i;
}

TEST(Asf, DequantisesAndScales) {
  // One band of codebook 11: lines 0..3 = 1, -8, 0, 3 at scale factor 104 (gain 2).
  const SfInfo s = Long(1);
  BitWriter w;
  w.Put(11, 4).Put(0, 5);
  w.Put(tables::kAsfHcb11Cw[1 * 17 + 8], tables::kAsfHcb11Len[1 * 17 + 8])
      .PutBit(false)
      .PutBit(true);
  w.Put(tables::kAsfHcb11Cw[0 * 17 + 3], tables::kAsfHcb11Len[0 * 17 + 3]).PutBit(false);
  w.Put(104, 8).PutBit(false);
  BitReader r(w.Data());
  const SfData d = ReadSfData(r, s, false);
  ASSERT_FALSE(r.Failed()) << r.Err().what();
  std::vector<double> out(2048);
  d.Decode(out, 0);
  EXPECT_DOUBLE_EQ(out[0], 2.0);
  EXPECT_DOUBLE_EQ(out[1], -2.0 * std::pow(8.0, 4.0 / 3.0));
  EXPECT_DOUBLE_EQ(out[2], 0.0);
  EXPECT_DOUBLE_EQ(out[3], 2.0 * std::pow(3.0, 4.0 / 3.0));
}

}  // namespace
}  // namespace salverin::media::ac4
