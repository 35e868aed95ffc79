#include "kavrin/data/iframes/h264.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "kavrin/data/iframes/testing.h"

namespace kavrin::iframes {
namespace {

std::string Hex(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", static_cast<uint8_t>(c));
  }
  return out;
}

// The bits a writer holds, as '0' and '1', after the calls (the writer is padded with RBSP
// trailing bits, which the expectation leaves out by taking only the first n bits).
std::string BitsOf(const std::function<void(BitWriter&)>& write, size_t n) {
  BitWriter w;
  write(w);
  std::string bytes = w.RBSP();
  std::string out;
  for (char c : bytes) {
    for (int i = 7; i >= 0; --i) out += ((static_cast<uint8_t>(c) >> i) & 1) ? '1' : '0';
  }
  return out.substr(0, n);
}

TEST(BitWriter, ExpGolombCodes) {
  struct Case {
    uint32_t ue;
    std::string bits;
  } cases[] = {{0, "1"}, {1, "010"}, {2, "011"}, {7, "0001000"}, {25, "000011010"}};
  for (const auto& c : cases) {
    EXPECT_EQ(BitsOf([&](BitWriter& w) { w.UE(c.ue); }, c.bits.size()), c.bits) << c.ue;
  }
  struct SCase {
    int32_t se;
    std::string bits;
  } signed_cases[] = {{0, "1"}, {1, "010"}, {-1, "011"}, {2, "00100"}, {-2, "00101"}};
  for (const auto& c : signed_cases) {
    EXPECT_EQ(BitsOf([&](BitWriter& w) { w.SE(c.se); }, c.bits.size()), c.bits) << c.se;
  }
}

TEST(NALUnit, InsertsEmulationPreventionBytes) {
  struct Case {
    std::string rbsp;
    std::string want;
  } cases[] = {
      {std::string("\x00\x00\x01", 3), std::string("\x65\x00\x00\x03\x01", 5)},
      {std::string("\x00\x00\x00\x00", 4), std::string("\x65\x00\x00\x03\x00\x00", 6)},
      {std::string("\x00\x00\x04", 3), std::string("\x65\x00\x00\x04", 4)},
      {std::string("\x00\x01\x00\x00\x03", 5), std::string("\x65\x00\x01\x00\x00\x03\x03", 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(NALUnit(0x65, c.rbsp)), Hex(c.want));
}

TEST(ParameterSets, GoldenBytes) {
  EXPECT_EQ(Hex(SequenceParameterSet(320, 180)), "67 42 C0 1E DC 14 19 F9 D0");
  EXPECT_EQ(Hex(SequenceParameterSet(320, 240)), "67 42 C0 1E DC 14 1F 90");
  EXPECT_EQ(Hex(PictureParameterSet()), "68 CE 38 80");
}

TEST(IntraSlice, HeaderAndSize) {
  const std::vector<uint8_t> y(320 * 192, 100), c(160 * 96, 128);
  for (uint32_t idr : {0u, 1u}) {
    std::string nal = IntraSlice(idr, 320, 192, y, c, c);
    EXPECT_EQ(nal.size(), 92644u) << idr;
    EXPECT_EQ(Hex(nal.substr(0, 5)), idr == 0 ? "65 88 84 86 80" : "65 88 82 21 A0");
    EXPECT_EQ(static_cast<uint8_t>(nal.back()), 0x80);
  }
  // A picture of one macroblock: header, 384 samples, trailing byte.
  const std::vector<uint8_t> y1(256, 7), c1(64, 9);
  std::string one = IntraSlice(0, 16, 16, y1, c1, c1);
  ASSERT_EQ(one.size(), 386u + 4u);
  EXPECT_EQ(one.substr(5, 256), std::string(256, '\x07'));
  EXPECT_EQ(one.substr(5 + 256, 128), std::string(128, '\x09'));
}

TEST(IntraSlice, SamplesGoInMacroblockOrder) {
  // Two macroblocks side by side: the second one's rows come after the first one's whole block.
  std::vector<uint8_t> y(32 * 16), cb(16 * 8), cr(16 * 8, 200);
  for (size_t row = 0; row < 16; ++row) {
    for (size_t x = 0; x < 32; ++x) y[row * 32 + x] = static_cast<uint8_t>(x < 16 ? 10 : 20);
  }
  for (size_t row = 0; row < 8; ++row) {
    for (size_t x = 0; x < 16; ++x) cb[row * 16 + x] = static_cast<uint8_t>(x < 8 ? 30 : 40);
  }
  std::string nal = IntraSlice(0, 32, 16, y, cb, cr);
  ASSERT_EQ(nal.size(), 2u * 386u + 4u);
  EXPECT_EQ(nal.substr(5, 256), std::string(256, 10));
  EXPECT_EQ(nal.substr(5 + 256, 64), std::string(64, 30));
  EXPECT_EQ(nal.substr(5 + 320, 64), std::string(64, static_cast<char>(200)));
  // The second mb_type with its alignment is 0D 00.
  EXPECT_EQ(Hex(nal.substr(5 + 384, 2)), "0D 00");
  EXPECT_EQ(nal.substr(5 + 386, 256), std::string(256, 20));
  EXPECT_EQ(nal.substr(5 + 386 + 256, 64), std::string(64, 40));
}

TEST(Sample, LimitsAndNeutralChroma) {
  struct Case {
    uint8_t luma;
    uint8_t chroma;
    uint8_t want_luma;
    uint8_t want_chroma;
  } cases[] = {{0, 128, 1, 128}, {255, 128, 254, 128}, {128, 0, 128, 1}, {90, 255, 90, 254}};
  for (const auto& c : cases) {
    Image img = testing::YCbCr420(
        16, 16, [&](int, int) { return c.luma; },
        [&](int, int) {
          return std::pair{c.chroma, c.chroma};
        });
    Picture p = Sample(img, 0, 0, 16, 16, 16, 16);
    EXPECT_EQ(p.y, std::vector<uint8_t>(256, c.want_luma)) << int(c.luma);
    EXPECT_EQ(p.cb, std::vector<uint8_t>(64, c.want_chroma)) << int(c.chroma);
    EXPECT_EQ(p.cr, std::vector<uint8_t>(64, c.want_chroma)) << int(c.chroma);
  }
}

TEST(Sample, PadsWithTheLastColumnAndRow) {
  // An 18 × 18 tile at (4, 2) of a larger image: luma is 10 + x + y of the tile.
  Image img = testing::YCbCr420(
      30, 30, [](int x, int y) { return static_cast<uint8_t>(10 + x + y); },
      [](int cx, int) {
        return std::pair{static_cast<uint8_t>(100 + cx), uint8_t{128}};
      });
  Picture p = Sample(img, 4, 2, 22, 20, 18, 18);
  ASSERT_EQ(p.width, 32);
  ASSERT_EQ(p.height, 32);
  auto at = [&](int x, int y) { return int(p.y[static_cast<size_t>(y * 32 + x)]); };
  EXPECT_EQ(at(0, 0), 10 + 4 + 2);
  EXPECT_EQ(at(17, 0), 10 + 21 + 2);
  for (int x = 18; x < 32; ++x) EXPECT_EQ(at(x, 5), at(17, 5)) << x;
  for (int y = 18; y < 32; ++y) EXPECT_EQ(at(3, y), at(3, 17)) << y;
  EXPECT_EQ(at(31, 31), 10 + 21 + 19);
  // Chroma: the average of the four covering pixels' samples, rounded.
  // Pixels x = 4, 5 lie on chroma column 2 (102); x = 6, 7 on column 3 (103).
  EXPECT_EQ(int(p.cb[0]), 102);
  EXPECT_EQ(int(p.cb[1]), 103);
  // The padding repeats column 21 of the image (chroma column 10: 110).
  EXPECT_EQ(int(p.cb[15]), 110);
}

TEST(Sample, OtherModelsAreConvertedLikeYCbCr) {
  // A grey picture and an RGBA picture of grey pixels give the YCbCr picture with neutral chroma.
  Image ycc = testing::YCbCr420(
      16, 16, [](int x, int y) { return static_cast<uint8_t>(x * 16 + y); },
      [](int, int) {
        return std::pair{uint8_t{128}, uint8_t{128}};
      });
  Image gray;
  gray.model = Image::Model::kGray;
  gray.width = gray.height = gray.luma_stride = 16;
  gray.luma = ycc.luma;
  Image rgba = Image::RGBA(0, 0, 16, 16);
  for (size_t i = 0; i < 256; ++i) {
    rgba.rgba[4 * i] = rgba.rgba[4 * i + 1] = rgba.rgba[4 * i + 2] = ycc.luma[i];
    rgba.rgba[4 * i + 3] = 0;  // alpha is ignored
  }
  Picture want = Sample(ycc, 0, 0, 16, 16, 16, 16);
  for (const Image* img : {&gray, &rgba}) {
    Picture got = Sample(*img, 0, 0, 16, 16, 16, 16);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.cb, want.cb);
    EXPECT_EQ(got.cr, want.cr);
  }
  // A coloured RGBA pixel goes through the JFIF conversion.
  uint8_t y = 0, cb = 0, cr = 0;
  RGBToYCbCr(255, 0, 0, y, cb, cr);
  EXPECT_EQ(int(y), 76);
  EXPECT_EQ(int(cb), 85);
  EXPECT_EQ(int(cr), 255);
}

}  // namespace
}  // namespace kavrin::iframes
