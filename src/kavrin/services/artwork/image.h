// Pictures in memory for the artwork cache: decoding of JPEG, PNG and WebP, encoding of JPEG and
// PNG, and the two scalers (a coarse bilinear one for large reductions, the Catmull-Rom kernel
// for the final size).
//
// Encoded pictures come from outside (shares, remote services): a decoder reads the picture's
// size first and refuses one above the pixel limit before it allocates anything for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrin::artwork {

// 8-bit RGBA, rows top to bottom, no padding, colours not premultiplied.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

// The largest picture decoded: 40 megapixels (160 MB as RGBA).
inline constexpr int64_t kMaxPixels = 40'000'000;
// What a picture of more pixels than the decoder takes fails with.
inline const base::Sentinel ErrTooManyPixels{"the picture has too many pixels"};
// A picture refused for its size earlier, and not read again: said once, when it was refused.
inline const base::Sentinel ErrRefusedBefore{"refused before"};

// The JPEG quality of every encoded JPEG.
inline constexpr int kJPEGQuality = 85;

// Decodes a JPEG, PNG or WebP picture, told apart by its first bytes. Fails with "decode image:
// ..." on an unknown format, a broken or cut-short picture, or one of more than max_pixels.
base::Result<Image> Decode(std::string_view data, int64_t max_pixels = kMaxPixels);

// Encodes as JPEG (transparent parts over black) or as PNG.
base::Result<std::string> EncodeJPEG(const Image& img, int quality = kJPEGQuality);
base::Result<std::string> EncodePNG(const Image& img);

// How a scaler fills the destination from the whole source.
enum class Scaler { kApproxBilinear, kCatmullRom };

// The picture at the given width (at least 1), its height in proportion: old height × width ÷
// old width in integer division, at least 1.
Image Scale(const Image& src, int width, Scaler scaler);
// The picture at the given width and height (each at least 1), drawn from the whole source.
Image Resize(const Image& src, int width, int height, Scaler scaler);

// Decodes, reduces to the width when wider (first coarsely to twice the width when more than
// twice as wide, then with the Catmull-Rom kernel) and encodes as PNG or JPEG. A width of 0 or
// less, or a picture already at most that wide, is re-encoded at its own size.
base::Result<std::string> ScaleImage(std::string_view data, int width, bool png);

}  // namespace kavrin::artwork
