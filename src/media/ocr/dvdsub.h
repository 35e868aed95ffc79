// Decoding of DVD subtitles (VobSub) held in a Matroska file: a minimal Matroska reader that
// collects the subtitle blocks with their times and the track's codec-private data, the reader of
// that data (the ".idx" text with the frame size and the palette), the decoder of one subpicture
// unit, and the step that turns its picture into black text on white. Everything works on bytes
// in memory; all of them are outside bytes and are read within bounds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace salverin::media::ocr {

inline const base::Sentinel ErrMatroskaTruncated{"matroska data is truncated"};
inline const base::Sentinel ErrMalformedSubpicture{"malformed subpicture"};
inline const base::Sentinel ErrTooManyPackets{"matroska data holds too many subtitle blocks"};

// The most subtitle blocks one file may hold (a film has a few thousand).
inline constexpr size_t kMaxPackets = 1 << 20;
// The widest and highest display area that is decoded.
inline constexpr int kMaxArea = 4096;

// One subtitle block of the Matroska file.
struct Packet {
  base::Duration start{};
  base::Duration duration{};  // 0 when the block gives none
  std::string_view data;      // a view into the file's bytes
};

struct Matroska {
  std::string_view codec_private;  // the first CodecPrivate of the file (a view)
  std::vector<Packet> packets;     // blocks of every track, in file order
};

// Reads the whole file. Fails with ErrMatroskaTruncated for a damaged element header or an
// element running past its parent, and ErrTooManyPackets past kMaxPackets blocks.
base::Result<Matroska> ReadMatroska(std::string_view file);

// A colour: red, green, blue, alpha.
using Colour = std::array<uint8_t, 4>;
using Palette = std::array<Colour, 16>;

// The VobSub description of the codec-private data.
struct IdxInfo {
  int width = 720;
  int height = 480;
  Palette palette{};  // entries the text does not set are all zero
};

// Reads "size:" and "palette:" lines; anything else is ignored, missing data is no error.
IdxInfo ParseIdx(std::string_view text);

// A grey picture, one byte a pixel, row by row.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;

  uint8_t At(int x, int y) const { return pix[static_cast<size_t>(y) * width + x]; }
};

// One decoded subpicture unit.
struct Subpicture {
  base::Duration start{};  // after the packet's start
  base::Duration stop{};
  bool has_stop = false;
  // The display area as black text (0) on white (255); none without a usable display area.
  std::optional<Gray> picture;
};

// Decodes one subpicture unit with the palette. Fails with ErrMalformedSubpicture when the
// control data runs past the unit.
base::Result<Subpicture> DecodeSPU(std::string_view data, const Palette& palette);

}  // namespace salverin::media::ocr
