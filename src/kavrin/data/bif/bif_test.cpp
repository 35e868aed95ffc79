/*
 * Checks the encoder by reading its files back byte by byte and decoding the images in them. Most
 * tests draw small grey sheets whose brightness tells the tiles apart, so a tile cut from the
 * wrong place shows up. The last one runs a full sheet of 100 tiles made with ffmpeg.
 */
#include "kavrin/data/bif/bif.h"

#include <gtest/gtest.h>

#include <string>

#include "kavrin/data/iframes/testing.h"

namespace kavrin::bif {
namespace {

using iframes::Image;
using iframes::Sheet;

// The cast to an unsigned byte comes first because char may be signed, and a byte of 0x80 or more
// would then set the higher bits of the result too.
uint32_t LE32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(b[at + i])} << (8 * i);
  return v;
}

// A sheet whose tile i is a flat grey of luma 20 + 20 i.
Image Tiles(int tile_w, int tile_h, int columns, int rows) {
  // The luma fits a byte up to tile 11 (240) and wraps from tile 12 on, so tests that compare
  // brightness must stay below that.
  return iframes::testing::YCbCr420(
      tile_w * columns, tile_h * rows,
      [=](int x, int y) {
        return static_cast<uint8_t>(20 + 20 * ((y / tile_h) * columns + x / tile_w));
      },
      [](int, int) {
        return std::pair{uint8_t{128}, uint8_t{128}};
      });
}

// The image entries of a file: (offset, length) of each.
std::vector<std::pair<size_t, size_t>> Entries(const std::string& file) {
  const uint32_t count = LE32(file, 12);
  std::vector<std::pair<size_t, size_t>> out;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = 64 + 8 * i;
    EXPECT_EQ(LE32(file, at), i);
    // A length is the next entry's offset less this one's. The last image needs no special case,
    // as the end entry follows it.
    out.emplace_back(LE32(file, at + 4), LE32(file, at + 12) - LE32(file, at + 4));
  }
  return out;
}

// The sheet's fields are width, height, columns, count and interval. An interval of 0.0004 s is
// refused though it is positive: it would round to 0 ms.
TEST(Encode, RefusesInvalidSheetsAndSmallImages) {
  const Image img = Tiles(16, 16, 4, 4);
  struct Case {
    Sheet sheet;
    std::string error;
  } cases[] = {
      {{16, 16, 4, 0, 10},
       "bif: invalid sheet {Width:16 Height:16 Columns:4 Count:0 IntervalS:10}"},
      {{16, 16, 0, 3, 10},
       "bif: invalid sheet {Width:16 Height:16 Columns:0 Count:3 IntervalS:10}"},
      {{16, 16, 4, 3, 0}, "bif: invalid sheet {Width:16 Height:16 Columns:4 Count:3 IntervalS:0}"},
      {{16, 16, 4, 3, 0.0004},
       "bif: invalid sheet {Width:16 Height:16 Columns:4 Count:3 IntervalS:0.0004}"},
      {{1, 16, 4, 3, 10}, "bif: invalid sheet {Width:1 Height:16 Columns:4 Count:3 IntervalS:10}"},
      // 3 tiles in 10 columns need an image 3 tiles wide and 1 high; a pixel less fails.
      {{22, 64, 10, 3, 10}, "bif: image (64,64) is smaller than 3 tiles of 22x64"},
      {{16, 65, 10, 3, 10}, "bif: image (64,64) is smaller than 3 tiles of 16x65"},
  };
  for (const auto& c : cases) {
    auto f = bif::Encode(img, c.sheet);
    ASSERT_FALSE(f) << c.error;
    EXPECT_EQ(f.error().Message(), c.error);
  }
  // Three tiles of 21 take 63 of the 64 pixels. The ten columns need not fit, since only three are
  // used.
  auto fits = bif::Encode(img, Sheet{21, 64, 10, 3, 10});
  ASSERT_TRUE(fits) << fits.error().Message();
}

TEST(Encode, HeaderIntervalAndOneTile) {
  const Image img = Tiles(16, 16, 2, 1);
  struct Case {
    double interval_s;
    // 0.0025 s is 2.5 ms and must become 3; rounding halves to even would give 2.
    uint32_t ms;
  } cases[] = {{10, 10000}, {2.5, 2500}, {0.0025, 3}, {0.0015, 2}, {0.001, 1}};
  for (const auto& c : cases) {
    // The image has two tiles but the count is 1, so the second must be left out.
    auto f = bif::Encode(img, Sheet{16, 16, 2, 1, c.interval_s});
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->substr(0, 8), kMagic);
    EXPECT_EQ(LE32(*f, 8), 0u);
    EXPECT_EQ(LE32(*f, 12), 1u);
    EXPECT_EQ(LE32(*f, 16), c.ms) << c.interval_s;
    EXPECT_EQ(f->substr(20, 44), std::string(44, '\0'));
    // One tile: a 16-byte index, the image at 80, the end entry at 80 plus its length.
    EXPECT_EQ(LE32(*f, 64), 0u);
    EXPECT_EQ(LE32(*f, 68), 80u);
    EXPECT_EQ(LE32(*f, 72), 0xFFFFFFFFu);
    EXPECT_EQ(LE32(*f, 76), f->size());
    // FF D8 is the marker that starts every JPEG.
    EXPECT_EQ(f->substr(80, 2), "\xFF\xD8");
  }
}

TEST(Encode, EachImageIsItsOwnTile) {
  // Tiles 21 pixels wide in 3 columns, 2 rows; images keep the odd width.
  const Image img = Tiles(21, 18, 3, 2);
  auto f = bif::Encode(img, Sheet{21, 18, 3, 5, 1});
  ASSERT_TRUE(f) << f.error().Message();
  auto entries = Entries(*f);
  ASSERT_EQ(entries.size(), 5u);
  // Five images need six entries with the end entry, so the first image starts at 64 + 48 = 112.
  EXPECT_EQ(entries[0].first, 64u + 8u * 6u);
  for (size_t i = 0; i < entries.size(); ++i) {
    auto decoded = iframes::DecodeJPEG(f->substr(entries[i].first, entries[i].second));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->width, 21);
    EXPECT_EQ(decoded->height, 18);
    uint8_t y = 0, cb = 0, cr = 0;
    // The middle of the tile, away from edges where compression could blend in other values.
    // Neighbouring tiles differ by at least 20, so the tolerance of 2 allows for JPEG loss but not
    // for a wrong tile.
    decoded->YCbCrAt(10, 9, y, cb, cr);
    EXPECT_NEAR(int(y), 20 + 20 * int(i), 2) << i;
  }
}

TEST(Encode, FarmSheet) {
  if (!iframes::testing::HaveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
  iframes::testing::TempDir dir;
  ASSERT_TRUE(iframes::testing::MakeSheet(dir / "sheet.jpg", 320, 180, 10, 10));
  auto img = iframes::DecodeJPEG(iframes::testing::ReadFile(dir / "sheet.jpg"));
  ASSERT_TRUE(img) << img.error().Message();
  auto f = bif::Encode(*img, Sheet{320, 180, 10, 100, 10});
  ASSERT_TRUE(f) << f.error().Message();
  // Spelled out in hex rather than taken from kMagic, so that a wrong constant fails here.
  EXPECT_EQ(f->substr(0, 8), std::string("\x89\x42\x49\x46\x0D\x0A\x1A\x0A", 8));
  EXPECT_EQ(LE32(*f, 12), 100u);
  EXPECT_EQ(LE32(*f, 16), 10000u);
  EXPECT_EQ(LE32(*f, 64 + 4), 872u);
  // The end entry follows 100 entries of 8 bytes, at 64 + 800; its offset is four bytes further
  // on.
  EXPECT_EQ(LE32(*f, 64 + 800), 0xFFFFFFFFu);
  EXPECT_EQ(LE32(*f, 64 + 804), f->size());
  auto entries = Entries(*f);
  ASSERT_EQ(entries.size(), 100u);
  for (const auto& [at, len] : entries) {
    auto decoded = iframes::DecodeJPEG(f->substr(at, len));
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_EQ(decoded->width, 320);
    EXPECT_EQ(decoded->height, 180);
  }
}

}  // namespace
}  // namespace kavrin::bif
