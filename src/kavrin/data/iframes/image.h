// Decoded pictures for the trick-play writers: a sprite sheet as the JPEG decoder gives it
// (planar YCbCr with the file's own chroma subsampling, or grey), or packed RGBA, with the JFIF
// colour conversions between them and a JPEG encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavrin::iframes {

// A picture with its bounds: the top-left corner (x, y) and the size. Pixel coordinates are the
// picture's own, from (x, y) to (x + width, y + height).
struct Image {
  enum class Model { kYCbCr, kGray, kRGBA };
  Model model = Model::kRGBA;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  // kYCbCr and kGray: one luma byte per pixel, rows luma_stride apart.
  std::vector<uint8_t> luma;
  int luma_stride = 0;
  // kYCbCr: one Cb and one Cr byte per h_sub × v_sub pixels, rows chroma_stride apart; a chroma
  // sample covers the pixels whose coordinates divided by h_sub and v_sub give its position.
  std::vector<uint8_t> cb;
  std::vector<uint8_t> cr;
  int chroma_stride = 0;
  int h_sub = 1;
  int v_sub = 1;
  // kRGBA: red, green, blue, alpha per pixel, rows rgba_stride apart.
  std::vector<uint8_t> rgba;
  int rgba_stride = 0;

  // A packed RGBA picture of that size with its corner at (x, y), every byte zero.
  static Image RGBA(int x, int y, int width, int height);

  // The colour of the pixel (px, py), which must lie inside the bounds, as full-range YCbCr
  // (the JFIF conversion for RGBA; grey has neutral chroma). Alpha is ignored.
  void YCbCrAt(int px, int py, uint8_t& luma_out, uint8_t& cb_out, uint8_t& cr_out) const;
  // The same pixel as RGBA (opaque unless the picture is RGBA).
  void RGBAAt(int px, int py, uint8_t out[4]) const;
};

// The JFIF conversions on 8-bit components (full-range ITU-R BT.601).
void RGBToYCbCr(uint8_t r, uint8_t g, uint8_t b, uint8_t& y, uint8_t& cb, uint8_t& cr);
void YCbCrToRGB(uint8_t y, uint8_t cb, uint8_t cr, uint8_t& r, uint8_t& g, uint8_t& b);

// Decodes a whole JPEG file: a colour JPEG in YCbCr as planar YCbCr with its own chroma
// subsampling, a grey one as grey, any other colour JPEG as RGBA. The corner is (0, 0).
base::Result<Image> DecodeJPEG(std::string_view jpeg);

// Encodes packed RGBA rows as a baseline JPEG (4:2:0) at the quality (1 to 100).
base::Result<std::string> EncodeJPEG(const uint8_t* rgba, int stride, int width, int height,
                                     int quality);

}  // namespace kavrin::iframes
