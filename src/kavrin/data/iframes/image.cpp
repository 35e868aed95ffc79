// Decoding through libjpeg(-turbo) in its raw YCbCr mode, which keeps a sheet's own chroma
// planes; encoding through the program's JPEG codec. libjpeg reports errors by calling
// error_exit, which must not return; it jumps back to the call site here. Only plain values and
// buffers owned outside the guarded calls live between setjmp and the jump, so no destructor is
// skipped.
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared before it
#include <jpeglib.h>
// clang-format on

#include "kavrin/data/iframes/image.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "media/jpeg/jpeg.h"

namespace kavrin::iframes {
namespace {

struct ErrorJump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void JumpOnError(j_common_ptr info) {
  auto* e = reinterpret_cast<ErrorJump*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

void Quiet(j_common_ptr /*info*/) {}

uint8_t Clamp8(int32_t v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// The plain layout of a decoded JPEG, filled by ReadHeader.
struct Layout {
  int width = 0;
  int height = 0;
  Image::Model model = Image::Model::kRGBA;
  int h_sub = 1;
  int v_sub = 1;
};

// Whether libjpeg can hand out the three components as they are stored: YCbCr with full-size
// luma and two chroma components of one size that divides it evenly.
bool RawYCbCr(const jpeg_decompress_struct& d, int& h_sub, int& v_sub) {
  if (d.num_components != 3 || d.jpeg_color_space != JCS_YCbCr) return false;
  const jpeg_component_info* c = d.comp_info;
  if (c[0].h_samp_factor != d.max_h_samp_factor || c[0].v_samp_factor != d.max_v_samp_factor) {
    return false;
  }
  if (c[1].h_samp_factor != c[2].h_samp_factor || c[1].v_samp_factor != c[2].v_samp_factor) {
    return false;
  }
  if (c[0].h_samp_factor % c[1].h_samp_factor != 0 || c[0].v_samp_factor % c[1].v_samp_factor) {
    return false;
  }
  h_sub = c[0].h_samp_factor / c[1].h_samp_factor;
  v_sub = c[0].v_samp_factor / c[1].v_samp_factor;
  return true;
}

// Decodes into planes that the caller sized from the layout (planes null: reads the layout only).
// Returns false with the message filled on failure.
bool Decompress(const unsigned char* data, unsigned long len, Layout& layout, Image* out,
                char* message) {
  jpeg_decompress_struct d;
  ErrorJump err;
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JumpOnError;
  err.pub.output_message = Quiet;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, sizeof(err.message));
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, len);
  jpeg_read_header(&d, TRUE);
  int h_sub = 1, v_sub = 1;
  if (d.num_components == 1) {
    layout.model = Image::Model::kGray;
    d.out_color_space = JCS_GRAYSCALE;
  } else if (RawYCbCr(d, h_sub, v_sub)) {
    layout.model = Image::Model::kYCbCr;
    d.raw_data_out = TRUE;
  } else {
    layout.model = Image::Model::kRGBA;
    d.out_color_space = JCS_EXT_RGBA;
  }
  layout.h_sub = h_sub;
  layout.v_sub = v_sub;
  layout.width = static_cast<int>(d.image_width);
  layout.height = static_cast<int>(d.image_height);
  if (out == nullptr) {
    jpeg_destroy_decompress(&d);
    return true;
  }
  jpeg_start_decompress(&d);
  if (layout.model == Image::Model::kYCbCr) {
    // Each call hands out one row of iMCUs: v_samp_factor × 8 rows of every component, written
    // into the planes, which are padded to whole iMCU rows.
    std::vector<uint8_t>* planes[3] = {&out->luma, &out->cb, &out->cr};
    const int strides[3] = {out->luma_stride, out->chroma_stride, out->chroma_stride};
    JSAMPROW rows[3][4 * DCTSIZE];
    JSAMPARRAY arrays[3] = {rows[0], rows[1], rows[2]};
    for (JDIMENSION imcu = 0; imcu < d.total_iMCU_rows; ++imcu) {
      for (int c = 0; c < 3; ++c) {
        const int n = d.comp_info[c].v_samp_factor * DCTSIZE;
        for (int r = 0; r < n; ++r) {
          size_t row = static_cast<size_t>(imcu) * static_cast<size_t>(n) + static_cast<size_t>(r);
          rows[c][r] = planes[c]->data() + row * static_cast<size_t>(strides[c]);
        }
      }
      jpeg_read_raw_data(&d, arrays, static_cast<JDIMENSION>(d.max_v_samp_factor * DCTSIZE));
    }
  } else {
    uint8_t* base = layout.model == Image::Model::kGray ? out->luma.data() : out->rgba.data();
    const int stride = layout.model == Image::Model::kGray ? out->luma_stride : out->rgba_stride;
    while (d.output_scanline < d.output_height) {
      JSAMPROW row = base + static_cast<size_t>(d.output_scanline) * static_cast<size_t>(stride);
      jpeg_read_scanlines(&d, &row, 1);
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

// Rounds n up to a multiple of m.
size_t RoundUp(size_t n, size_t m) { return (n + m - 1) / m * m; }

}  // namespace

void RGBToYCbCr(uint8_t r, uint8_t g, uint8_t b, uint8_t& y, uint8_t& cb, uint8_t& cr) {
  const int32_t r1 = r, g1 = g, b1 = b;
  y = static_cast<uint8_t>((19595 * r1 + 38470 * g1 + 7471 * b1 + (1 << 15)) >> 16);
  cb = Clamp8((-11056 * r1 - 21712 * g1 + 32768 * b1 + (257 << 15)) >> 16);
  cr = Clamp8((32768 * r1 - 27440 * g1 - 5328 * b1 + (257 << 15)) >> 16);
}

void YCbCrToRGB(uint8_t y, uint8_t cb, uint8_t cr, uint8_t& r, uint8_t& g, uint8_t& b) {
  const int32_t y1 = int32_t{y} * 0x10101;
  const int32_t cb1 = int32_t{cb} - 128;
  const int32_t cr1 = int32_t{cr} - 128;
  r = Clamp8((y1 + 91881 * cr1) >> 16);
  g = Clamp8((y1 - 22554 * cb1 - 46802 * cr1) >> 16);
  b = Clamp8((y1 + 116130 * cb1) >> 16);
}

Image Image::RGBA(int x, int y, int width, int height) {
  Image img;
  img.model = Model::kRGBA;
  img.x = x;
  img.y = y;
  img.width = std::max(width, 0);
  img.height = std::max(height, 0);
  img.rgba_stride = img.width * 4;
  img.rgba.assign(static_cast<size_t>(img.rgba_stride) * static_cast<size_t>(img.height), 0);
  return img;
}

void Image::YCbCrAt(int px, int py, uint8_t& luma_out, uint8_t& cb_out, uint8_t& cr_out) const {
  const size_t lx = static_cast<size_t>(px - x), ly = static_cast<size_t>(py - y);
  switch (model) {
    case Model::kYCbCr: {
      luma_out = luma[ly * static_cast<size_t>(luma_stride) + lx];
      const size_t cx = static_cast<size_t>(px / h_sub - x / h_sub);
      const size_t cy = static_cast<size_t>(py / v_sub - y / v_sub);
      const size_t at = cy * static_cast<size_t>(chroma_stride) + cx;
      cb_out = cb[at];
      cr_out = cr[at];
      return;
    }
    case Model::kGray:
      luma_out = luma[ly * static_cast<size_t>(luma_stride) + lx];
      cb_out = 128;
      cr_out = 128;
      return;
    case Model::kRGBA: {
      const uint8_t* p = &rgba[ly * static_cast<size_t>(rgba_stride) + lx * 4];
      RGBToYCbCr(p[0], p[1], p[2], luma_out, cb_out, cr_out);
      return;
    }
  }
}

void Image::RGBAAt(int px, int py, uint8_t out[4]) const {
  if (model == Model::kRGBA) {
    const size_t lx = static_cast<size_t>(px - x), ly = static_cast<size_t>(py - y);
    std::memcpy(out, &rgba[ly * static_cast<size_t>(rgba_stride) + lx * 4], 4);
    return;
  }
  uint8_t yy = 0, cb_v = 0, cr_v = 0;
  YCbCrAt(px, py, yy, cb_v, cr_v);
  if (model == Model::kGray) {
    out[0] = out[1] = out[2] = yy;
  } else {
    YCbCrToRGB(yy, cb_v, cr_v, out[0], out[1], out[2]);
  }
  out[3] = 255;
}

base::Result<Image> DecodeJPEG(std::string_view jpeg) {
  char message[JMSG_LENGTH_MAX] = {};
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  auto len = static_cast<unsigned long>(jpeg.size());
  Layout layout;
  if (jpeg.empty() || !Decompress(data, len, layout, nullptr, message)) {
    return std::unexpected(
        base::Error(std::string("decode jpeg: ") + (message[0] ? message : "empty input")));
  }
  Image img;
  img.model = layout.model;
  img.width = layout.width;
  img.height = layout.height;
  const size_t w = static_cast<size_t>(layout.width), h = static_cast<size_t>(layout.height);
  switch (layout.model) {
    case Image::Model::kYCbCr: {
      // Planes padded to whole iMCUs (at most 4 × 8 pixels each way), as raw output writes them.
      const size_t mcu_w = static_cast<size_t>(layout.h_sub) * DCTSIZE * 4;
      const size_t mcu_h = static_cast<size_t>(layout.v_sub) * DCTSIZE * 4;
      img.h_sub = layout.h_sub;
      img.v_sub = layout.v_sub;
      img.luma_stride = static_cast<int>(RoundUp(w, mcu_w) + mcu_w);
      img.chroma_stride = img.luma_stride / layout.h_sub;
      const size_t rows = RoundUp(h, mcu_h) + mcu_h;
      img.luma.assign(static_cast<size_t>(img.luma_stride) * rows, 0);
      img.cb.assign(static_cast<size_t>(img.chroma_stride) * (rows / layout.v_sub), 0);
      img.cr.assign(img.cb.size(), 0);
      break;
    }
    case Image::Model::kGray:
      img.luma_stride = layout.width;
      img.luma.assign(w * h, 0);
      break;
    case Image::Model::kRGBA:
      img.rgba_stride = layout.width * 4;
      img.rgba.assign(w * h * 4, 0);
      break;
  }
  if (!Decompress(data, len, layout, &img, message)) {
    return std::unexpected(base::Error(std::string("decode jpeg: ") + message));
  }
  return img;
}

base::Result<std::string> EncodeJPEG(const uint8_t* rgba, int stride, int width, int height,
                                     int quality) {
  auto jpeg =
      salverin::media::jpeg::Encode(rgba, static_cast<size_t>(stride), width, height, 4, quality);
  if (!jpeg) return std::unexpected(base::Error("encode jpeg: " + jpeg.error().Message()));
  return std::move(*jpeg);
}

}  // namespace kavrin::iframes
