/*
 * Runs Encode and Decode against each other on pictures built in memory. One test checks that size
 * and colours survive for both channel counts, with and without padding between rows; the other
 * checks which inputs are refused and with what message. Colours are compared with a tolerance,
 * since JPEG is lossy, while messages are compared exactly wherever a case names one.
 */
#include "media/jpeg/jpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace salverin::media::jpeg {
namespace {

// A picture of flat colour bands survives the round trip within JPEG's error, whatever the row
// padding and channel count of its source.
TEST(JPEG, RoundTripOfRowsWithPadding) {
  struct Case {
    int channels;
    size_t pad;
  } cases[] = {{3, 0}, {3, 5}, {4, 0}, {4, 12}};
  for (const auto& c : cases) {
    const int w = 48, h = 32;
    const size_t stride = static_cast<size_t>(w) * c.channels + c.pad;
    std::vector<uint8_t> px(stride * h, 0xAB);  // the padding must not leak into the picture
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = px.data() + y * stride + static_cast<size_t>(x) * c.channels;
        p[0] = y < h / 2 ? 200 : 20;
        p[1] = 60;
        p[2] = y < h / 2 ? 30 : 220;
        if (c.channels == 4) p[3] = 255;
      }
    }
    auto enc = Encode(px.data(), stride, w, h, c.channels, 90);
    ASSERT_TRUE(enc) << enc.error().Message();
    // The limit equals the picture's 48 * 32 = 1536 pixels, so this also shows that the limit is
    // inclusive.
    auto dec = Decode(*enc, w * h);
    ASSERT_TRUE(dec) << dec.error().Message();
    ASSERT_EQ(dec->width, w);
    ASSERT_EQ(dec->height, h);
    // Rows 2 and 29 lie well away from the colour change at row 16, where compression blurs the
    // edge.
    for (int y : {2, h - 3}) {
      const uint8_t* got = dec->pixels.data() + (static_cast<size_t>(y) * w + w / 2) * 4;
      const uint8_t* want = px.data() + y * stride + static_cast<size_t>(w / 2) * c.channels;
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 8) << c.channels << "/" << y;
      EXPECT_EQ(got[3], 255);
    }
  }
}

TEST(JPEG, Refusals) {
  std::vector<uint8_t> px(16 * 16 * 3, 128);
  auto good = Encode(px.data(), 48, 16, 16, 3, 80);
  ASSERT_TRUE(good);
  // An empty error means that only the failure counts, not its wording. The 16x16 picture has 256
  // pixels, one above the limit of 255.
  struct Case {
    std::string name;
    std::string data;
    int64_t max_pixels;
    std::string error;
  } cases[] = {
      {"empty", "", 1000, "empty picture"},
      {"not a jpeg", "hello", 1000, "Not a JPEG file: starts with 0x68 0x65"},
      {"cut short", good->substr(0, good->size() / 2), 1000, ""},
      {"too large", *good, 255, "16x16 is more than 255 pixels"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.data, c.max_pixels);
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
  EXPECT_EQ(Encode(px.data(), 48, 0, 16, 3, 80).error().Message(), "empty picture");
  EXPECT_EQ(Encode(px.data(), 48, 16, 16, 2, 80).error().Message(), "2 channels per pixel");
}

}  // namespace
}  // namespace salverin::media::jpeg
