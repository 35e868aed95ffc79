/*
 * Checks the bit reader on small hand-made buffers, comparing the value, the position and the
 * error state after a read. The position is checked even after an overrun, because it must keep
 * advancing there. Errors are sticky, so the cases in a table each start with a fresh reader.
 */
#include "media/ac4/bits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/ac4/testing.h"

namespace salverin::media::ac4 {
namespace {

using testing::Bits;

// Skipping 1 and reading 32 touches five bytes, so the reader must gather more than 32 bits before
// shifting.
TEST(BitReader, ReadsAcrossBytesMostSignificantFirst) {
  const std::vector<uint8_t> data = {0xA5, 0x3C, 0xFF, 0x01, 0x80};
  struct Case {
    int skip, n;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 1, 1},           {0, 4, 0xA},         {4, 8, 0x53},       {3, 13, 0x053C},
      {0, 32, 0xA53CFF01}, {1, 32, 0x4A79FE03}, {7, 25, 0x13CFF01}, {0, 0, 0},
  };
  for (const Case& c : cases) {
    BitReader r(data);
    r.Skip(c.skip);
    EXPECT_EQ(r.Read(c.n), c.want) << c.skip << "+" << c.n;
    EXPECT_EQ(r.Pos(), c.skip + c.n);
    EXPECT_FALSE(r.Failed());
  }
}

TEST(BitReader, ReadPastEndGivesZeroBitsAndMarksTheReader) {
  const std::vector<uint8_t> one = {0b00000011};
  BitReader r(one);
  r.Skip(6);
  // Only two bits remain, both 1; the third is the zero supplied past the end, and the position
  // still moves to 9.
  EXPECT_EQ(r.Read(3), 0b110u);
  EXPECT_TRUE(r.Failed());
  EXPECT_TRUE(base::Is(r.Err(), ErrReadPastEnd));
  EXPECT_EQ(r.Err().Message(), "ac4: read past end of data");
  EXPECT_EQ(r.Pos(), 9);

  // A later overrun replaces any other error stored in the reader.
  r.SetError(base::Error("other"));
  r.ReadBit();
  EXPECT_TRUE(base::Is(r.Err(), ErrReadPastEnd));

  // Skipping is unchecked; the overrun shows at the next read.
  BitReader s(one);
  s.Skip(100);
  EXPECT_FALSE(s.Failed());
  EXPECT_EQ(s.Read(5), 0u);
  EXPECT_TRUE(s.Failed());
}

TEST(BitReader, Align) {
  const std::vector<uint8_t> data(4);
  // A position already on a byte boundary must stay there: 8 remains 8, while 9 goes to 16.
  const int cases[][2] = {{0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}};
  for (const auto& c : cases) {
    BitReader r(data);
    r.Skip(c[0]);
    r.Align();
    EXPECT_EQ(r.Pos(), c[1]) << c[0];
  }
}

// In the first case the group 10 gives 2, the flag continues, and the next group makes (2 << 2) +
// 4 + 1 = 13.
TEST(BitReader, VariableBits) {
  struct Case {
    std::string bits;
    int n;
    uint64_t want;
    bool failed;
    int64_t pos;
  };
  const Case cases[] = {
      {"10 1 01 0", 2, 13, false, 6},
      {"11 0", 2, 3, false, 3},
      {"000 0", 3, 0, false, 4},
      {"01 1 10 1 00 0", 2, ((((1u << 2) + 4 + 2) << 2) + 4) + 0, false, 9},
  };
  for (const Case& c : cases) {
    const auto data = Bits(c.bits);
    BitReader r(data);
    const uint64_t v = r.VariableBits(c.n);
    EXPECT_EQ(v, c.want) << c.bits;
    EXPECT_EQ(r.Failed(), c.failed) << c.bits;
    EXPECT_EQ(r.Pos(), c.pos) << c.bits;
  }
}

// The missing flag reads as 0 and ends the loop, so the value gathered so far, 2, then 15, then
// 65, is still returned beside the error.
TEST(BitReader, VariableBitsStopsAtAReadMoreFlagPastTheEnd) {
  // "10 1 11 1 01" fills the byte: the third read-more flag is the first bit past the end.
  const auto data = Bits("10111101");
  BitReader r(data);
  const uint64_t v = r.VariableBits(2);
  EXPECT_TRUE(r.Failed());
  EXPECT_TRUE(base::Is(r.Err(), ErrReadPastEnd));
  EXPECT_EQ(v, (((2u << 2) + 4 + 3) << 2) + 4 + 1);
}

}  // namespace
}  // namespace salverin::media::ac4
