// JPEG through libjpeg(-turbo). libjpeg reports errors by calling error_exit, which must not
// return; it jumps back to the call site here. Only plain values live between setjmp and the
// jump, so no destructor is skipped.
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared before it
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "salverin/media/sheet/sheet.h"

namespace salverin::media::sheet {

namespace {

constexpr int kQuality = 72;

// pub must stay the first member: libjpeg knows only a pointer to it, and JumpOnError casts that
// pointer back to the whole struct.
struct ErrorJump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The text is formatted before the jump, while the error's code and parameters are still at hand
// in info->err.
void JumpOnError(j_common_ptr info) {
  auto* e = reinterpret_cast<ErrorJump*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

// Replaces libjpeg's default, which prints to standard error. Fatal errors still reach the caller
// through message.
void Quiet(j_common_ptr /*info*/) {}

// Compresses rows of 8-bit pixels; returns false with the message filled on failure. The caller
// frees *out with free().
bool Compress(const uint8_t* top, size_t stride, int width, int height, int channels,
              unsigned char** out, unsigned long* size, char* message) {
  jpeg_compress_struct c;
  ErrorJump err;
  c.err = jpeg_std_error(&err.pub);
  // The overrides must follow jpeg_std_error, which fills the whole table with defaults.
  err.pub.error_exit = JumpOnError;
  err.pub.output_message = Quiet;
  // Set before the first call that can fail, since JumpOnError needs a valid jump target. After a
  // jump, control comes back here with 1.
  if (setjmp(err.jump)) {
    // Copies the full array, so the caller's buffer must hold JMSG_LENGTH_MAX bytes.
    std::memcpy(message, err.message, sizeof(err.message));
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  // EncodeJPEG passes a null buffer and size 0, which makes libjpeg allocate the memory and grow
  // it as needed.
  jpeg_mem_dest(&c, out, size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = channels;
  // Each count other than 4 is treated as packed RGB, so channels has to be 3 or 4.
  c.in_color_space = channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
  // The defaults depend on the input colour space and so come after it; they also set a quality,
  // so ours must follow.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, kQuality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // stride may exceed the row's own bytes: at width 100, 3 channels and stride 320, row 2 starts
    // at byte 640, not 600.
    JSAMPROW row = const_cast<JSAMPROW>(top + static_cast<size_t>(c.next_scanline) * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// Reads the size of a JPEG (first call, px null) or decodes it into px as RGBA.
bool Decompress(const unsigned char* data, unsigned long len, int* width, int* height, uint8_t* px,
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
  // Must stand between the two calls around it: reading the header sets a default colour space,
  // and starting the decompression fixes the choice.
  d.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  if (!px) {
    *width = static_cast<int>(d.output_width);
    *height = static_cast<int>(d.output_height);
    // No row has been read yet, so the object is destroyed without jpeg_finish_decompress, which
    // would report an error for the missing rows.
    jpeg_destroy_decompress(&d);
    return true;
  }
  // px was allocated for the size passed in, so a different one must be refused before a row is
  // written.
  if (static_cast<int>(d.output_width) != *width || static_cast<int>(d.output_height) != *height) {
    std::snprintf(message, JMSG_LENGTH_MAX, "picture size changed");
    jpeg_destroy_decompress(&d);
    return false;
  }
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = px + static_cast<size_t>(d.output_scanline) * static_cast<size_t>(*width) * 4;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

}  // namespace

base::Result<std::string> EncodeJPEG(const Image& image) {
  if (!image.Valid()) return std::unexpected(base::Error("encode jpeg: empty picture"));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  char message[JMSG_LENGTH_MAX] = {};
  bool ok = Compress(image.At(0, 0), static_cast<size_t>(image.stride), image.width, image.height,
                     image.channels, &out, &size, message);
  std::string jpeg;
  if (ok && out) jpeg.assign(reinterpret_cast<const char*>(out), size);
  // Runs on success and failure alike, after the bytes were copied; free accepts null.
  std::free(out);
  if (!ok) return std::unexpected(base::Error(std::string("encode jpeg: ") + message));
  return jpeg;
}

// Decodes in two passes over the same bytes: the first yields the size for the buffer, the second
// fills it. The result has 4 channels and no row padding, whatever the JPEG held.
base::Result<Image> DecodeJPEG(std::string_view jpeg) {
  char message[JMSG_LENGTH_MAX] = {};
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  auto len = static_cast<unsigned long>(jpeg.size());
  int width = 0, height = 0;
  if (jpeg.empty() || !Decompress(data, len, &width, &height, nullptr, message)) {
    return std::unexpected(
        base::Error(std::string("decode jpeg: ") + (message[0] ? message : "empty input")));
  }
  auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(width) *
                                                   static_cast<size_t>(height) * 4);
  if (!Decompress(data, len, &width, &height, px->data(), message)) {
    return std::unexpected(base::Error(std::string("decode jpeg: ") + message));
  }
  return Image{.width = width,
               .height = height,
               .channels = 4,
               .stride = width * 4,
               .pixels = std::move(px)};
}

}  // namespace salverin::media::sheet
