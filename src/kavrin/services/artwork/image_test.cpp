/*
 * Checks the artwork pictures end to end: small pictures are built in memory, encoded, then
 * decoded or scaled through the public functions and compared by size, pixel or error text.
 * libwebp and libjpeg serve directly as encoders for the inputs that the code under test cannot
 * write, WebP and CMYK JPEG. The table-driven tests name the failing case in most of their
 * messages. Results are asserted before they are dereferenced where a failure is plausible, so a
 * broken codec shows its own message.
 */
#include "kavrin/services/artwork/image.h"

#include <gtest/gtest.h>
#include <webp/encode.h>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared before it
#include <jpeglib.h>
// clang-format on

#include <cstdlib>

namespace kavrin::artwork {
namespace {

// A picture of one colour.
Image Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
    img.pixels[i + 3] = a;
  }
  return img;
}

// The address of the pixel's red byte; green, blue and alpha follow. Coordinates are not checked,
// so they must lie inside the picture.
const uint8_t* At(const Image& img, int x, int y) {
  return &img.pixels[(static_cast<size_t>(y) * img.width + x) * 4];
}

std::string WebP(const Image& img) {
  uint8_t* out = nullptr;
  // Lossless, so that the colours can be compared exactly after decoding. The buffer belongs to
  // libwebp and is released with WebPFree once copied.
  size_t n = WebPEncodeLosslessRGBA(img.pixels.data(), img.width, img.height, img.width * 4, &out);
  std::string s(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return s;
}

TEST(Image, RoundTrips) {
  Image src = Solid(40, 30, 200, 100, 50);
  auto jpeg = EncodeJPEG(src);
  auto png = EncodePNG(src);
  ASSERT_TRUE(jpeg && png);
  struct Case {
    std::string name;
    std::string data;
    // The largest difference allowed per colour channel: JPEG is lossy, while PNG and lossless
    // WebP must give back the exact values.
    int tolerance;
  } cases[] = {{"jpeg", *jpeg, 3}, {"png", *png, 0}, {"webp", WebP(src), 0}};
  for (const auto& c : cases) {
    auto img = Decode(c.data);
    ASSERT_TRUE(img) << c.name << ": " << img.error().Message();
    EXPECT_EQ(img->width, 40) << c.name;
    EXPECT_EQ(img->height, 30) << c.name;
    const uint8_t* p = At(*img, 20, 15);
    EXPECT_NEAR(p[0], 200, c.tolerance) << c.name;
    EXPECT_NEAR(p[1], 100, c.tolerance) << c.name;
    EXPECT_NEAR(p[2], 50, c.tolerance) << c.name;
    EXPECT_EQ(p[3], 255) << c.name;
  }
}

// A CMYK JPEG as print tools write it (Adobe, inks inverted) decodes to its RGB colour.
TEST(Image, CMYK) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // libjpeg allocates this buffer and may replace it as it grows. Its address and size are final
  // only after jpeg_finish_compress, and the caller frees it.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = 16;
  c.image_height = 8;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  // Has to follow in_color_space, from which it picks the file's colour space; for CMYK it also
  // turns on the Adobe marker.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Cyan ink only, stored inverted: 0 is full ink.
  std::vector<uint8_t> row(16 * 4);
  for (int x = 0; x < 16; ++x) {
    row[x * 4 + 0] = 0;
    row[x * 4 + 1] = 255;
    row[x * 4 + 2] = 255;
    row[x * 4 + 3] = 255;
  }
  // The same row is written for all 8 lines; the library advances next_scanline itself.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string data(reinterpret_cast<const char*>(out), size);
  jpeg_destroy_compress(&c);
  std::free(out);
  auto img = Decode(data);
  ASSERT_TRUE(img) << img.error().Message();
  const uint8_t* p = At(*img, 8, 4);
  // Full cyan with no other ink takes away red alone, which leaves 0, 255, 255. A decoder that
  // missed the inversion would give a quite different colour.
  EXPECT_NEAR(p[0], 0, 4);
  EXPECT_NEAR(p[1], 255, 4);
  EXPECT_NEAR(p[2], 255, 4);
  EXPECT_EQ(p[3], 255);
}

TEST(Image, Refusals) {
  Image src = Solid(100, 100, 10, 20, 30);
  std::string jpeg = *EncodeJPEG(src);
  std::string png = *EncodePNG(src);
  // A JPEG whose header claims 65000 x 65000: refused from the header, before any allocation.
  std::string huge = jpeg;
  size_t sof = huge.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a 2-byte length and a precision byte, so height is at offsets
  // 5 and 6 and width at 7 and 8, high byte first. 0xFDE8 is 65000, and 65000 * 65000 is
  // 4,225,000,000 pixels.
  huge[sof + 5] = huge[sof + 7] = static_cast<char>(0xFD);
  huge[sof + 6] = huge[sof + 8] = static_cast<char>(0xE8);
  // The limit of 9999 is one below the 10000 pixels of the 100x100 source, which tests the
  // boundary. The cut files want only the format's prefix, since the rest of the text is up to the
  // library or to the stage that fails.
  struct Case {
    std::string name;
    std::string data;
    int64_t max_pixels;
    std::string want;
  } cases[] = {
      {"huge jpeg", huge, kMaxPixels, "is more than 40000000 pixels"},
      {"png over the limit", png, 9999, "100x100 is more than 9999 pixels"},
      {"webp over the limit", WebP(src), 9999, "100x100 is more than 9999 pixels"},
      {"cut jpeg", jpeg.substr(0, jpeg.size() / 2), kMaxPixels, "decode image: jpeg: "},
      {"cut png", png.substr(0, png.size() - 20), kMaxPixels, "decode image: png: "},
      {"cut webp", WebP(src).substr(0, 30), kMaxPixels, "decode image: webp: "},
      {"gif", "GIF89a\x01\x00\x01\x00", kMaxPixels, "decode image: unknown format"},
      {"empty", "", kMaxPixels, "decode image: unknown format"},
  };
  for (const auto& c : cases) {
    auto img = Decode(c.data, c.max_pixels);
    ASSERT_FALSE(img) << c.name;
    EXPECT_NE(img.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << img.error().Message();
  }
}

TEST(Image, ScaleSizes) {
  struct Case {
    // The last three cases test rounding down and the minimum: 10 * 10 / 1000 and 1 * 300 / 1000
    // are both 0 and become 1, and 1000 * 1 / 3 is 333.
    int w, h, width, want_h;
  } cases[] = {{4000, 3000, 1920, 1440}, {1000, 10, 10, 1}, {1000, 1, 300, 1}, {3, 1000, 1, 333}};
  for (auto scaler : {Scaler::kApproxBilinear, Scaler::kCatmullRom}) {
    for (const auto& c : cases) {
      Image out = Scale(Solid(c.w, c.h, 1, 2, 3), c.width, scaler);
      EXPECT_EQ(out.width, c.width);
      EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h << " to " << c.width;
      EXPECT_EQ(out.pixels.size(), static_cast<size_t>(out.width) * out.height * 4);
    }
  }
}

TEST(Image, ScaleKeepsColoursAndEdges) {
  // Left half black, right half white, 400 wide: at 100 wide the edge lies between x 49 and 50.
  Image src = Solid(400, 200, 0, 0, 0);
  for (int y = 0; y < 200; ++y)
    for (int x = 200; x < 400; ++x)
      std::fill_n(&src.pixels[(static_cast<size_t>(y) * 400 + x) * 4], 3, 255);
  for (auto scaler : {Scaler::kApproxBilinear, Scaler::kCatmullRom}) {
    Image out = Scale(src, 100, scaler);
    EXPECT_EQ(At(out, 0, 25)[0], 0);
    // Far enough from the edge for either kernel: column 40 is centred on source 162 and the cubic
    // reaches 8 samples, to 170, still short of the white at 200. Column 60 is as clear on the
    // other side.
    EXPECT_EQ(At(out, 40, 25)[0], 0);
    EXPECT_EQ(At(out, 60, 25)[0], 255);
    EXPECT_EQ(At(out, 99, 49)[0], 255);
    EXPECT_EQ(At(out, 99, 49)[3], 255);
  }
  // Transparent red beside opaque blue: no red bleeds into the blue side's edge, and the
  // transparent side stays transparent.
  Image mixed = Solid(400, 100, 255, 0, 0, 0);
  for (int y = 0; y < 100; ++y)
    for (int x = 200; x < 400; ++x) {
      uint8_t* p = &mixed.pixels[(static_cast<size_t>(y) * 400 + x) * 4];
      p[0] = 0;
      p[2] = 255;
      p[3] = 255;
    }
  Image out = Scale(mixed, 100, Scaler::kCatmullRom);
  // These columns straddle the edge at 50, where the kernel mixes both halves. Filtering colours
  // without weighting them by alpha would show red here.
  for (int x = 48; x < 53; ++x) {
    const uint8_t* p = At(out, x, 10);
    // A pixel with alpha 0 has no visible colour to judge.
    if (p[3] > 0) {
      EXPECT_LE(p[0], 2) << "x " << x;
    }
  }
  EXPECT_EQ(At(out, 10, 10)[3], 0);
}

TEST(Image, ScaleImage) {
  auto wide = EncodeJPEG(Solid(4000, 100, 90, 90, 90));
  auto narrow = EncodePNG(Solid(300, 450, 90, 90, 90, 128));
  ASSERT_TRUE(wide && narrow);
  // The first case takes both scaling steps. The second and third keep their size, at a width
  // above the picture's and at 0. The last needs only the cubic step, and its height is 450 * 185
  // / 300 = 277 after rounding down.
  struct Case {
    std::string name;
    std::string data;
    int width;
    bool png;
    int want_w, want_h;
  } cases[] = {
      {"large reduction", *wide, 1920, false, 1920, 48},
      {"narrower than the width", *narrow, 1920, false, 300, 450},
      {"no width", *narrow, 0, true, 300, 450},
      {"png stays png", *narrow, 185, true, 185, 277},
  };
  for (const auto& c : cases) {
    auto out = ScaleImage(c.data, c.width, c.png);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Message();
    // The signature shows that the flag picks the output format whatever the input was: the second
    // case turns a half-transparent PNG into a JPEG.
    EXPECT_EQ(out->starts_with("\x89PNG"), c.png) << c.name;
    EXPECT_EQ(out->starts_with("\xFF\xD8\xFF"), !c.png) << c.name;
    auto img = Decode(*out);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->width, c.want_w) << c.name;
    EXPECT_EQ(img->height, c.want_h) << c.name;
  }
  // The decoder's failure has to come back as the result, with nothing scaled or encoded.
  EXPECT_FALSE(ScaleImage("not a picture", 100, false));
}

}  // namespace
}  // namespace kavrin::artwork
