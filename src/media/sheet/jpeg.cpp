// The sheet's JPEG pictures through the program's one JPEG codec.
#include "media/jpeg/jpeg.h"

#include "media/sheet/sheet.h"

namespace salverin::media::sheet {

namespace {
constexpr int kQuality = 72;
}  // namespace

base::Result<std::string> EncodeJPEG(const Image& image) {
  // This check must come before At(0, 0), which dereferences pixels, and an Image{} has none.
  if (!image.Valid()) return std::unexpected(base::Error("encode jpeg: empty picture"));
  // Passing the top-left address together with the stride lets a view of a larger picture encode
  // without being copied first.
  auto jpeg = jpeg::Encode(image.At(0, 0), static_cast<size_t>(image.stride), image.width,
                           image.height, image.channels, kQuality);
  if (!jpeg) return std::unexpected(base::Error("encode jpeg: " + jpeg.error().Message()));
  return std::move(*jpeg);
}

base::Result<Image> DecodeJPEG(std::string_view data) {
  // The product is formed in 64 bits because 65500 * 65500 = 4,290,250,000 does not fit a 32-bit
  // int.
  constexpr int64_t kMaxPixels = int64_t{kMaxJPEGSide} * kMaxJPEGSide;
  auto rgba = jpeg::Decode(data, kMaxPixels);
  if (!rgba) return std::unexpected(base::Error("decode jpeg: " + rgba.error().Message()));
  const int width = rgba->width, height = rgba->height;
  // The decoded rows are packed, so the stride is exactly four bytes per pixel.
  return Image{.width = width,
               .height = height,
               .channels = 4,
               .stride = width * 4,
               .pixels = std::make_shared<std::vector<uint8_t>>(std::move(rgba->pixels))};
}

}  // namespace salverin::media::sheet
