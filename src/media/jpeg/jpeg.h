// The one JPEG codec of the program, through libjpeg(-turbo): baseline encoding of 8-bit rows and
// decoding into RGBA. Encoded pictures may come from outside (shares, remote services): the
// decoder reads the picture's size first and refuses one above the pixel limit before it
// allocates anything for it, and a stream that ends early is a failure, not a picture with a
// grey bottom.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace salverin::media::jpeg {

// Compresses rows of 8-bit RGB (3 channels) or RGBA (4 channels, the alpha ignored), top row
// first, stride bytes apart, as a baseline JPEG (4:2:0) at the quality (1 to 100). The error
// is libjpeg's message, or "empty picture".
base::Result<std::string> Encode(const uint8_t* top, size_t stride, int width, int height,
                                 int channels, int quality);

// 8-bit RGBA, rows top to bottom, no padding.
struct RGBA {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes
};

// Decodes a JPEG into RGBA; print-made pictures in CMYK or YCCK are turned into RGB. The error
// is libjpeg's message, "empty picture", or "W×H is more than N pixels".
base::Result<RGBA> Decode(std::string_view data, int64_t max_pixels);

}  // namespace salverin::media::jpeg
