// The H.264 intra-picture writer: one tile of a sprite sheet as one coded picture of the
// Baseline profile, every macroblock I_PCM (samples carried uncompressed), so that each output
// byte follows from the tile's pixels and size alone. No prediction, transform or entropy coding
// of samples takes place. NAL units are handed out without start code or length prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kavrin/data/iframes/image.h"

namespace kavrin::iframes {

// Bits written most significant first into a growing buffer; a partial byte collects them.
class BitWriter {
 public:
  // Appends the lowest bit of value.
  void Bit(uint32_t value);
  // Appends the n lowest bits of value, most significant first (u(n)).
  void Bits(uint32_t value, int n);
  // Exp-Golomb codes: ue(v) and se(v).
  void UE(uint32_t value);
  void SE(int32_t value);
  // Appends 0 bits until the writer is at a byte boundary.
  void AlignZero();
  // Appends whole bytes; the writer must be at a byte boundary.
  void Bytes(const uint8_t* data, size_t n);
  bool Aligned() const { return held_ == 0; }
  void Reserve(size_t n) { buf_.reserve(n); }
  // Appends the trailing bits (a 1, then 0 bits to the boundary) and gives the buffer.
  std::string RBSP();

 private:
  std::string buf_;
  uint32_t partial_ = 0;
  int held_ = 0;
};

// The NAL unit of an RBSP: the header byte, then the RBSP with emulation-prevention bytes.
std::string NALUnit(uint8_t header, std::string_view rbsp);

// The sequence parameter set for a visible picture of width × height pixels (level 3.0,
// constraint flags 0 and 1, cropping to the visible size when padded).
std::string SequenceParameterSet(int width, int height);
// The picture parameter set: always 68 CE 38 80.
std::string PictureParameterSet();

// A picture padded to whole macroblocks, every sample in 1..254, chroma 4:2:0.
struct Picture {
  int width = 0;   // padded, a multiple of 16
  int height = 0;  // padded, a multiple of 16
  std::vector<uint8_t> y;
  std::vector<uint8_t> cb;
  std::vector<uint8_t> cr;
};

// The picture of the rectangle [x0, x1) × [y0, y1) of the image (in the image's coordinates,
// wholly inside it), for a visible size of width × height: padded with the rectangle's last
// column and row.
Picture Sample(const Image& image, int x0, int y0, int x1, int y1, int width, int height);

// The IDR slice NAL unit of a padded picture: 386 × macroblocks + 4 bytes.
std::string IntraSlice(uint32_t idr_pic_id, int width, int height, const std::vector<uint8_t>& y,
                       const std::vector<uint8_t>& cb, const std::vector<uint8_t>& cr);

}  // namespace kavrin::iframes
