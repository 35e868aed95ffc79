/*
 * Turns a sprite sheet into a BIF file held in memory. Encode checks the sheet against the image,
 * then cuts out and compresses the tiles while adding up their sizes. Only then does it write
 * header, index and images, because the index comes first and needs the length of every image.
 */
#include "kavrin/data/bif/bif.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kavrin::bif {
namespace {

constexpr size_t kHeaderSize = 64;
// Frame number of the closing index entry, whose offset is the end of the file.
constexpr uint32_t kEnd = 0xFFFFFFFF;

// Overwrites in place, so out must already hold at + 4 bytes.
void PutU32(std::string& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void AppendU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

base::Result<std::string> Encode(const iframes::Image& image, const iframes::Sheet& sheet) {
  if (!iframes::ValidSheet(sheet)) {
    return std::unexpected(base::Error("bif: invalid sheet " + iframes::SheetText(sheet)));
  }
  if (!iframes::ImageFits(image, sheet)) {
    return std::unexpected(base::Errorf("bif: image {} is smaller than {} tiles of {}x{}",
                                        iframes::SizeText(image), sheet.count, sheet.width,
                                        sheet.height));
  }
  // One canvas serves every tile; each tile replaces all of its pixels.
  iframes::Image canvas = iframes::Image::RGBA(0, 0, sheet.width, sheet.height);
  std::vector<std::string> images;
  images.reserve(static_cast<size_t>(sheet.count));
  // One entry more than there are tiles: 100 tiles give 64 + 8 * 101 = 872, the offset of the
  // first image.
  const uint64_t index_end = kHeaderSize + 8 * (uint64_t(sheet.count) + 1);
  uint64_t total = index_end;
  for (int i = 0; i < sheet.count; ++i) {
    // Tiles run left to right, then down: in 10 columns, tile 23 is at column 3, row 2. The
    // image's own origin is added because it need not be zero.
    const int x0 = image.x + (i % sheet.columns) * sheet.width;
    const int y0 = image.y + (i / sheet.columns) * sheet.height;
    for (int y = 0; y < sheet.height; ++y) {
      uint8_t* row =
          canvas.rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(canvas.rgba_stride);
      for (int x = 0; x < sheet.width; ++x)
        image.RGBAAt(x0 + x, y0 + y, row + 4 * static_cast<size_t>(x));
    }
    auto jpeg = iframes::EncodeJPEG(canvas.rgba.data(), canvas.rgba_stride, sheet.width,
                                    sheet.height, kQuality);
    if (!jpeg) return std::unexpected(jpeg.error());
    total += jpeg->size();
    // 32-bit offsets cannot index past 4 GiB; better no file than one with wrapped offsets.
    if (total > std::numeric_limits<uint32_t>::max()) {
      return std::unexpected(base::Error("bif: file would exceed 4 GiB"));
    }
    images.push_back(std::move(*jpeg));
  }
  // The zero fill stands for every header byte not set below: 8 to 11 and 20 to 63.
  std::string out(kHeaderSize, '\0');
  out.replace(0, kMagic.size(), kMagic);
  PutU32(out, 12, static_cast<uint32_t>(sheet.count));
  // Milliseconds, halves away from zero.
  PutU32(out, 16, static_cast<uint32_t>(std::llround(1000 * sheet.interval_s)));
  out.reserve(static_cast<size_t>(total));
  // Fits, since total started from index_end and was checked after each tile.
  auto offset = static_cast<uint32_t>(index_end);
  for (size_t i = 0; i < images.size(); ++i) {
    AppendU32(out, static_cast<uint32_t>(i));
    AppendU32(out, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  AppendU32(out, kEnd);
  AppendU32(out, offset);
  for (const auto& img : images) out += img;
  return out;
}

}  // namespace kavrin::bif
