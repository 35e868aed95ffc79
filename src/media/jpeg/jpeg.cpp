// libjpeg reports errors by calling error_exit, which must not return; it jumps back to the
// function that set the jump point. Those functions keep only plain values and the codec's own
// heap state between the jump point and the jump, so no destructor is skipped.
// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared before it
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "media/jpeg/jpeg.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace salverin::media::jpeg {

namespace {

// pub must stay the first member: libjpeg hands back a pointer to it in info->err, and JumpOnError
// casts that pointer to the whole struct to reach jump and message.
struct ErrorJump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The text is formatted before the jump, into the codec's own struct, so it is still there when
// Encode or Decode builds its error.
[[noreturn]] void JumpOnError(j_common_ptr info) {
  auto* e = reinterpret_cast<ErrorJump*>(info->err);
  (*info->err->format_message)(info, e->message);
  std::longjmp(e->jump, 1);
}

// Warnings are dropped, except a stream that ends early.
void OnMessage(j_common_ptr info, int level) {
  // Warnings come with level -1, trace messages with 0 and up. At the end of the data libjpeg's
  // memory source supplies a made-up end marker and decoding would carry on, so this one warning
  // is turned into a failure.
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) JumpOnError(info);
}

// Must run after jpeg_std_error, which fills in all the default handlers and would overwrite these
// two.
void Catch(jpeg_error_mgr* pub) {
  pub->error_exit = JumpOnError;
  pub->emit_message = OnMessage;
}

// Zeroing d keeps d.mem null until jpeg_create_decompress has set up the memory manager, which is
// how the destructor tells whether there is anything to destroy.
struct Decoder {
  jpeg_decompress_struct d;
  ErrorJump err;
  Decoder() {
    std::memset(&d, 0, sizeof(d));
    std::memset(&err, 0, sizeof(err));
  }
  ~Decoder() {
    if (d.mem != nullptr) jpeg_destroy_decompress(&d);
  }
};

bool ReadHeader(Decoder* j, const unsigned char* data, unsigned long size) {
  j->d.err = jpeg_std_error(&j->err.pub);
  Catch(&j->err.pub);
  if (setjmp(j->err.jump)) return false;
  jpeg_create_decompress(&j->d);
  // libjpeg keeps the pointer and does not copy the bytes, so data must stay alive until
  // ReadPixels is done.
  jpeg_mem_src(&j->d, data, size);
  jpeg_read_header(&j->d, TRUE);
  return true;
}

// Decodes into RGBA rows. CMYK (or YCCK) comes out of libjpeg as CMYK and is turned into RGB
// here; Adobe's writers store the inks inverted.
bool ReadPixels(Decoder* j, uint8_t* out, size_t stride) {
  // A jump point is valid only while the function that set it is running, so the one set in
  // ReadHeader cannot serve here.
  if (setjmp(j->err.jump)) return false;
  bool cmyk = j->d.jpeg_color_space == JCS_CMYK || j->d.jpeg_color_space == JCS_YCCK;
  // Belongs between jpeg_read_header, which picks a default, and jpeg_start_decompress, which
  // fixes the output layout.
  j->d.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&j->d);
  if (j->d.output_components != 4) {
    std::strcpy(j->err.message, "unexpected colour layout");
    return false;
  }
  bool inverted = j->d.saw_Adobe_marker;
  while (j->d.output_scanline < j->d.output_height) {
    uint8_t* row = out + static_cast<size_t>(j->d.output_scanline) * stride;
    JSAMPROW rows[1] = {row};
    jpeg_read_scanlines(&j->d, rows, 1);
    if (!cmyk) continue;
    for (JDIMENSION x = 0; x < j->d.output_width; ++x) {
      uint8_t* p = row + static_cast<size_t>(x) * 4;
      // k and ink count light rather than ink, so 255 is bare paper. Plain C=55 and K=127 give ink
      // 200 and k 128, and the channel becomes (200 * 128 + 127) / 255 = 100; adding 127 rounds to
      // the nearest value.
      unsigned k = inverted ? p[3] : 255u - p[3];
      for (int c = 0; c < 3; ++c) {
        unsigned ink = inverted ? p[c] : 255u - p[c];
        p[c] = static_cast<uint8_t>((ink * k + 127) / 255);
      }
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&j->d);
  return true;
}

struct Encoder {
  jpeg_compress_struct c;
  ErrorJump err;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  Encoder() {
    std::memset(&c, 0, sizeof(c));
    std::memset(&err, 0, sizeof(err));
  }
  ~Encoder() {
    if (c.mem != nullptr) jpeg_destroy_compress(&c);
    std::free(out);
  }
};

bool Compress(Encoder* j, const uint8_t* top, size_t stride, int width, int height, int channels,
              int quality) {
  j->c.err = jpeg_std_error(&j->err.pub);
  Catch(&j->err.pub);
  if (setjmp(j->err.jump)) return false;
  jpeg_create_compress(&j->c);
  // With out null and size 0 the library allocates the buffer with malloc and hands it over, hence
  // the free in the destructor. size holds the final length only after jpeg_finish_compress.
  jpeg_mem_dest(&j->c, &j->out, &j->size);
  j->c.image_width = static_cast<JDIMENSION>(width);
  j->c.image_height = static_cast<JDIMENSION>(height);
  j->c.input_components = channels;
  j->c.in_color_space = channels == 4 ? JCS_EXT_RGBA : JCS_RGB;
  // The defaults depend on in_color_space, so that is set before; they also reset the quality, so
  // that is set after.
  jpeg_set_defaults(&j->c);
  jpeg_set_quality(&j->c, quality, TRUE);
  jpeg_start_compress(&j->c, TRUE);
  while (j->c.next_scanline < j->c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(top + static_cast<size_t>(j->c.next_scanline) * stride);
    jpeg_write_scanlines(&j->c, &row, 1);
  }
  jpeg_finish_compress(&j->c);
  return true;
}

}  // namespace

base::Result<std::string> Encode(const uint8_t* top, size_t stride, int width, int height,
                                 int channels, int quality) {
  if (width <= 0 || height <= 0 || top == nullptr) return base::Errorf("empty picture");
  if (channels != 3 && channels != 4) return base::Errorf("{} channels per pixel", channels);
  auto j = std::make_unique<Encoder>();
  if (!Compress(j.get(), top, stride, width, height, channels, quality))
    return base::Errorf("{}", j->err.message);
  return std::string(reinterpret_cast<const char*>(j->out), j->size);
}

base::Result<RGBA> Decode(std::string_view data, int64_t max_pixels) {
  if (data.empty()) return base::Errorf("empty picture");
  auto j = std::make_unique<Decoder>();
  if (!ReadHeader(j.get(), reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<unsigned long>(data.size())))
    return base::Errorf("{}", j->err.message);
  // JPEG stores each side in 16 bits, so the product stays below 4.3 billion: too much for int, no
  // trouble for int64_t.
  const int64_t w = j->d.image_width, h = j->d.image_height;
  if (w <= 0 || h <= 0) return base::Errorf("empty picture");
  if (w * h > max_pixels) return base::Errorf("{}x{} is more than {} pixels", w, h, max_pixels);
  RGBA img;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
  if (!ReadPixels(j.get(), img.pixels.data(), static_cast<size_t>(w) * 4))
    return base::Errorf("{}", j->err.message);
  return img;
}

}  // namespace salverin::media::jpeg
