#include "media/ac4/huffman.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/ac4/tables.h"
#include "media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

using testing::Bits;

TEST(Huffman, DecodesAndRefusesInvalidPaths) {
  // "0" is symbol 0, "10" symbol 1; "11" leads nowhere.
  const std::vector<int32_t> lengths = {1, 2};
  const std::vector<int32_t> codewords = {0b0, 0b10};
  auto h = Huffman::New(lengths, codewords);
  ASSERT_TRUE(h) << h.error().what();
  struct Case {
    std::string bits;
    int want;
    bool invalid, past_end;
  };
  const Case cases[] = {
      {"10", 1, false, false},
      {"0", 0, false, false},
      {"11", 0, true, false},
  };
  for (const Case& c : cases) {
    // A lone byte is padded with zeros, so "1" alone would read "10": build exact lengths.
    auto data = Bits(c.bits + "000000");
    BitReader r(data);
    EXPECT_EQ(h->Decode(r), c.want) << c.bits;
    EXPECT_EQ(r.Failed(), c.invalid || c.past_end) << c.bits;
    if (c.invalid) {
      EXPECT_TRUE(base::Is(r.Err(), ErrInvalidHuffmanCodeword));
      EXPECT_EQ(r.Err().Message(), "ac4: invalid huffman codeword");
    }
  }
  // A codeword cut by the end of the data reads the missing bit as 0 and keeps the overrun.
  const std::vector<uint8_t> ones = {0xFF};
  BitReader r(ones);
  r.Skip(7);
  EXPECT_EQ(h->Decode(r), 1);
  EXPECT_TRUE(base::Is(r.Err(), ErrReadPastEnd));
}

TEST(Huffman, BuildRefusesCollisions) {
  struct Case {
    std::vector<int32_t> lengths, codewords;
    std::string want;
  };
  const Case cases[] = {
      // "1" is a prefix of the earlier "10".
      {{2, 1}, {0b10, 0b1}, "ac4: huffman codeword collision at symbol 1"},
      // "10" has the earlier "1" as its prefix.
      {{1, 2}, {0b1, 0b10}, "ac4: huffman prefix collision at symbol 1"},
      {{2, 3, 2}, {0b01, 0b000, 0b01}, "ac4: huffman codeword collision at symbol 2"},
  };
  for (const Case& c : cases) {
    auto h = Huffman::New(c.lengths, c.codewords);
    ASSERT_FALSE(h) << c.want;
    EXPECT_EQ(h.error().Message(), c.want);
  }
  // Symbols of length 0 have no codeword.
  auto h = Huffman::New(std::vector<int32_t>{0, 1, 1}, std::vector<int32_t>{0, 0, 1});
  ASSERT_TRUE(h);
  const std::vector<uint8_t> data = {0x80};
  BitReader r(data);
  EXPECT_EQ(h->Decode(r), 2);
  EXPECT_EQ(h->Decode(r), 1);
}

// Every codeword of every generated codebook decodes to its own symbol: catches a table that
// was generated from the wrong columns or a tree that mixes up bit order.
TEST(Huffman, GeneratedCodebooksRoundTrip) {
  using namespace tables;  // NOLINT(google-build-using-namespace)
  struct Book {
    const char* name;
    std::span<const int32_t> len, cw;
  };
  const Book books[] = {
      {"asf1", kAsfHcb1Len, kAsfHcb1Cw},
      {"asf11", kAsfHcb11Len, kAsfHcb11Cw},
      {"scalefac", kAsfHcbScalefacLen, kAsfHcbScalefacCw},
      {"snf", kAsfHcbSnfLen, kAsfHcbSnfCw},
      {"aspx env level 15 df", kAspxHcbEnvLevel15DfLen, kAspxHcbEnvLevel15DfCw},
      {"aspx noise balance dt", kAspxHcbNoiseBalanceDtLen, kAspxHcbNoiseBalanceDtCw},
      {"acpl gamma fine dt", kAcplHcbGammaFineDtLen, kAcplHcbGammaFineDtCw},
      {"acpl beta coarse f0", kAcplHcbBetaCoarseF0Len, kAcplHcbBetaCoarseF0Cw},
  };
  for (const Book& b : books) {
    auto h = Huffman::New(b.len, b.cw);
    ASSERT_TRUE(h) << b.name << ": " << h.error().what();
    for (size_t j = 0; j < b.len.size(); j++) {
      std::string bits;
      for (int k = b.len[j] - 1; k >= 0; k--) bits += ((b.cw[j] >> k) & 1) ? '1' : '0';
      auto data = Bits(bits);
      BitReader r(data);
      ASSERT_EQ(h->Decode(r), static_cast<int>(j)) << b.name << " " << bits;
      ASSERT_EQ(r.Pos(), b.len[j]) << b.name;
      ASSERT_FALSE(r.Failed()) << b.name;
    }
  }
  // The start-up codebooks are the same trees.
  const auto& asf = Asf();
  EXPECT_EQ(asf.spectral[11].Symbols(), 289u);
  EXPECT_EQ(asf.scalefac.Symbols(), 121u);
  EXPECT_EQ(asf.snf.Symbols(), 22u);
  EXPECT_EQ(kAsfHcbScalefacOff, 60);
  EXPECT_EQ(kAsfHcbSnfOff, 17);
}

TEST(Huffman, Pow43) {
  const auto& p = Pow43();
  EXPECT_EQ(p[0], 0.0);
  EXPECT_EQ(p[1], 1.0);
  EXPECT_NEAR(p[8], 16.0, 1e-12);
  EXPECT_NEAR(p[8191], std::pow(8191.0, 4.0 / 3.0), 1e-9);
}

}  // namespace
}  // namespace salverin::media::ac4
