// The BIF trick-play file: a 64-byte header, an index of frame numbers and byte offsets, and one
// JPEG image per thumbnail, all made in memory from a sprite sheet by cutting it into its tiles
// and compressing each tile again. Every multi-byte integer is unsigned 32-bit little-endian.
// Error messages begin with "bif: ".
#pragma once

#include <string>

#include "base/error.h"
#include "kavrin/data/iframes/iframes.h"
#include "kavrin/data/iframes/image.h"

namespace kavrin::bif {

// The file's first eight bytes.
inline constexpr std::string_view kMagic{
    "\x89"
    "BIF\r\n\x1a\n",
    8};
// The quality of every thumbnail.
inline constexpr int kQuality = 80;

// The file of the sheet on the decoded image. Fails with "bif: invalid sheet ...", "bif: image
// (w,h) is smaller than N tiles of WxH", the JPEG encoder's error, or "bif: file would exceed 4
// GiB" when its offsets would not fit 32 bits.
base::Result<std::string> Encode(const iframes::Image& image, const iframes::Sheet& sheet);

}  // namespace kavrin::bif
