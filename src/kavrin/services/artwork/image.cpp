// JPEG through the program's JPEG codec, PNG through libpng's simplified interface, WebP
// through libwebp.
#include "kavrin/services/artwork/image.h"

#include <fmt/format.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/jpeg/jpeg.h"

namespace kavrin::artwork {

namespace {

// ---- JPEG ----

base::Status CheckSize(int64_t w, int64_t h, int64_t max_pixels) {
  if (w <= 0 || h <= 0) return base::Errorf("decode image: empty picture");
  // Callers pass both sides widened to 64 bits, and PNG sides stay below 2^31, so the product
  // stays below 2^62 and cannot wrap round to a small number that would pass the limit.
  if (w * h > max_pixels)
    return base::Error(fmt::format("decode image: {}x{} is more than {} pixels", w, h, max_pixels),
                       ErrTooManyPixels.ToError());
  return base::Ok();
}

base::Result<Image> DecodeJPEG(std::string_view data, int64_t max_pixels) {
  auto rgba = salverin::media::jpeg::Decode(data, max_pixels);
  if (!rgba) {
    // The size limit reads as the other formats' does.
    const std::string m = rgba.error().Message();
    // The codec's refusal is told apart by its wording alone. If that phrase changed there, an
    // oversized JPEG would fail as a plain decode error, and RenderLocal, which tests for
    // ErrTooManyPixels, would no longer remember the refusal.
    if (m.find(" is more than ") != std::string::npos) {
      return base::Error(fmt::format("decode image: {}", m), ErrTooManyPixels.ToError());
    }
    return base::Errorf("decode image: jpeg: {}", m);
  }
  Image img;
  img.width = rgba->width;
  img.height = rgba->height;
  img.pixels = std::move(rgba->pixels);
  return img;
}

// ---- PNG and WebP ----

base::Result<Image> DecodePNG(std::string_view data, int64_t max_pixels) {
  png_image p;
  // libpng needs the struct zeroed and its version set before the first call; it keeps its own
  // read state behind a pointer in it.
  std::memset(&p, 0, sizeof(p));
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&p, data.data(), data.size()))
    return base::Errorf("decode image: png: {}", p.message);
  if (auto st = CheckSize(p.width, p.height, max_pixels); !st) {
    // The header read has already allocated libpng's state, so a refusal here has to release it.
    png_image_free(&p);
    return std::unexpected(st.error());
  }
  // Set between the two read calls: it makes libpng convert palette, grey and 16-bit pictures to
  // 8-bit RGBA, and PNG_IMAGE_SIZE below counts bytes from it.
  p.format = PNG_FORMAT_RGBA;
  Image img;
  img.width = static_cast<int>(p.width);
  img.height = static_cast<int>(p.height);
  img.pixels.resize(PNG_IMAGE_SIZE(p));
  // A row stride of 0 means tightly packed rows from the top. No background colour is needed
  // because the output format keeps alpha.
  if (!png_image_finish_read(&p, nullptr, img.pixels.data(), 0, nullptr)) {
    std::string msg = p.message;
    png_image_free(&p);
    return base::Errorf("decode image: png: {}", msg);
  }
  // A finished read has released libpng's state itself, so this path needs no png_image_free.
  return img;
}

base::Result<Image> DecodeWebP(std::string_view data, int64_t max_pixels) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  int w = 0;
  int h = 0;
  // Reads only the header, which lets CheckSize run before the pixel buffer is allocated.
  if (!WebPGetInfo(bytes, data.size(), &w, &h))
    return base::Errorf("decode image: webp: not a picture");
  if (auto st = CheckSize(w, h, max_pixels); !st) return std::unexpected(st.error());
  Image img;
  img.width = w;
  img.height = h;
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  // A file cut after its header passes the checks above and fails here. The buffer is ours, so
  // there is nothing of libwebp's to free.
  if (WebPDecodeRGBAInto(bytes, data.size(), img.pixels.data(), img.pixels.size(), w * 4) ==
      nullptr)
    return base::Errorf("decode image: webp: broken picture");
  return img;
}

// ---- scaling ----

// Which source samples make one destination sample, with their weights.
struct Taps {
  std::vector<int> start;  // first source index per destination index
  std::vector<int> count;
  std::vector<float> weights;  // `width` per destination index
  int width = 0;               // the largest count
};

// An interpolating cubic: 1 at distance 0, 0 at distances 1 and 2, and negative between those two,
// for example -0.0625 at 1.5. The negative lobes keep edges sharp but let sums leave 0..255, which
// is why Clamp8 cuts both ends.
float CatmullRom(double t) {
  t = std::fabs(t);
  if (t < 1) return static_cast<float>((3 * t * t * t - 5 * t * t + 2) / 2);
  if (t < 2) return static_cast<float>((-t * t * t + 5 * t * t - 8 * t + 4) / 2);
  return 0;
}

float Tent(double t) {
  t = std::fabs(t);
  return t < 1 ? static_cast<float>(1 - t) : 0.0f;
}

// The taps of one axis. Catmull-Rom widens its kernel by the reduction so that every source
// sample counts; the approximate bilinear scaler keeps its kernel one sample wide, which is
// cheap and coarse. Samples outside the source are left out and the rest renormalised.
Taps MakeTaps(int src, int dst, Scaler scaler) {
  // Source samples per destination sample. Reducing 4000 to 1000 gives 4, so the cubic kernel
  // reaches 8 samples to each side and gets 17 slots; when enlarging, stretch stays 1.
  double scale = static_cast<double>(src) / dst;
  bool cubic = scaler == Scaler::kCatmullRom;
  double stretch = cubic ? std::max(1.0, scale) : 1.0;
  double support = (cubic ? 2.0 : 1.0) * stretch;
  Taps t;
  // The extra slot is for a window that starts between two samples: rounding its ends outwards can
  // take in one sample more than its length.
  t.width = static_cast<int>(std::ceil(2 * support)) + 1;
  t.start.resize(dst);
  t.count.resize(dst);
  t.weights.assign(static_cast<size_t>(dst) * t.width, 0.0f);
  for (int x = 0; x < dst; ++x) {
    // Samples are measured at their middles, so that both pictures cover the same span. From 400
    // to 100, destination 49 is centred on 198 and destination 50 on 202, evenly about the middle,
    // 200.
    double center = (x + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    int hi = std::min(src, static_cast<int>(std::ceil(center + support)));
    if (hi - lo > t.width) hi = lo + t.width;
    float* w = &t.weights[static_cast<size_t>(x) * t.width];
    double sum = 0;
    for (int i = lo; i < hi; ++i) {
      double d = (i + 0.5 - center) / stretch;
      float k = cubic ? CatmullRom(d) : Tent(d);
      w[i - lo] = k;
      sum += k;
    }
    if (sum == 0) {  // nothing within reach: the nearest sample
      int n = std::clamp(static_cast<int>(center), 0, src - 1);
      lo = n;
      hi = n + 1;
      w[0] = 1;
      sum = 1;
    }
    // Makes the weights add up to 1, so a flat colour keeps its value at the borders. Enlarging 2
    // samples to 4 with the tent, destination 0 is centred on 0.25 and finds only sample 0, with
    // weight 0.75; the division turns that into 1.
    for (int i = 0; i < hi - lo; ++i) w[i] = static_cast<float>(w[i] / sum);
    t.start[x] = lo;
    t.count[x] = hi - lo;
  }
  return t;
}

// Rounds to nearest, 127.5 becoming 128. The range tests come first because converting a float
// outside the range of uint8_t is undefined.
uint8_t Clamp8(float v) {
  if (v <= 0) return 0;
  if (v >= 255) return 255;
  return static_cast<uint8_t>(v + 0.5f);
}

}  // namespace

base::Result<Image> Decode(std::string_view data, int64_t max_pixels) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    // The size test comes first: substr throws when its start lies past the end, as offset 8 would
    // in a very short input.
    return data.size() >= at + magic.size() && data.substr(at, magic.size()) == magic;
  };
  if (starts("\xFF\xD8\xFF")) return DecodeJPEG(data, max_pixels);
  if (starts("\x89PNG\r\n\x1A\n")) return DecodePNG(data, max_pixels);
  // RIFF also holds other kinds of media, so the form type after the 4-byte length decides.
  if (starts("RIFF") && starts("WEBP", 8)) return DecodeWebP(data, max_pixels);
  return base::Errorf("decode image: unknown format");
}

base::Result<std::string> EncodeJPEG(const Image& img, int quality) {
  const uint8_t* src = img.pixels.data();
  // JPEG has no transparency: transparent parts are laid over black.
  std::vector<uint8_t> flat;
  bool opaque = true;
  // Looks at the alpha bytes only. An opaque picture is encoded straight from its own buffer,
  // without the copy below.
  for (size_t i = 3; i < img.pixels.size(); i += 4) {
    if (img.pixels[i] != 255) {
      opaque = false;
      break;
    }
  }
  if (!opaque) {
    flat = img.pixels;
    for (size_t i = 0; i < flat.size(); i += 4) {
      unsigned a = flat[i + 3];
      // Adding 127 rounds the division to nearest: 200 at alpha 128 gives (25600 + 127) / 255 =
      // 100.
      for (int c = 0; c < 3; ++c) flat[i + c] = static_cast<uint8_t>((flat[i + c] * a + 127) / 255);
      flat[i + 3] = 255;
    }
    src = flat.data();
  }
  auto jpeg = salverin::media::jpeg::Encode(src, static_cast<size_t>(img.width) * 4, img.width,
                                            img.height, 4, quality);
  if (!jpeg) return base::Errorf("encode jpeg: {}", jpeg.error().Message());
  return std::move(*jpeg);
}

base::Result<std::string> EncodePNG(const Image& img) {
  png_image p;
  std::memset(&p, 0, sizeof(p));
  p.version = PNG_IMAGE_VERSION;
  p.width = static_cast<png_uint_32>(img.width);
  p.height = static_cast<png_uint_32>(img.height);
  p.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no buffer given, libpng only reports the size it needs. The second call takes size as the
  // room available and sets it to the bytes written.
  if (!png_image_write_to_memory(&p, nullptr, &size, 0, img.pixels.data(), 0, nullptr))
    return base::Errorf("encode png: {}", p.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&p, out.data(), &size, 0, img.pixels.data(), 0, nullptr))
    return base::Errorf("encode png: {}", p.message);
  out.resize(size);
  return out;
}

Image Scale(const Image& src, int width, Scaler scaler) {
  width = std::max(width, 1);
  // Multiplied in 64 bits before dividing: 4000x3000 at width 1920 gives 3000 * 1920 / 4000 =
  // 1440. 1000x1 at width 300 would give 0 and is raised to 1.
  int height = static_cast<int>(
      std::max<int64_t>(1, static_cast<int64_t>(src.height) * width / std::max(src.width, 1)));
  return Resize(src, width, height, scaler);
}

Image Resize(const Image& src, int width, int height, Scaler scaler) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  Image dst;
  dst.width = width;
  dst.height = height;
  dst.pixels.resize(static_cast<size_t>(width) * height * 4);
  // An empty source leaves the new picture transparent black. MakeTaps needs at least one source
  // sample, so this has to come before it.
  if (src.width <= 0 || src.height <= 0) return dst;

  Taps tx = MakeTaps(src.width, width, scaler);
  Taps ty = MakeTaps(src.height, height, scaler);
  // Source rows filtered along x, premultiplied, in a ring as large as the vertical taps: the
  // rows one destination row needs are consecutive, so they never share a slot.
  const int ring = ty.width;
  std::vector<float> rows(static_cast<size_t>(ring) * width * 4);
  // The source row each slot holds, -1 for none. Windows move down the picture, so rows shared by
  // neighbouring destination rows are found here and not filtered again.
  std::vector<int> held(ring, -1);
  std::vector<float> line(static_cast<size_t>(src.width) * 4);

  auto filter_row = [&](int r) -> const float* {
    float* out = &rows[static_cast<size_t>(r % ring) * width * 4];
    if (held[r % ring] == r) return out;
    const uint8_t* in = &src.pixels[static_cast<size_t>(r) * src.width * 4];
    for (int x = 0; x < src.width; ++x) {
      float a = in[x * 4 + 3];
      // Weighting colour by alpha keeps the hidden colour of transparent pixels out of the sums.
      // Alpha itself stays on the 0..255 scale.
      float f = a / 255.0f;
      line[x * 4 + 0] = in[x * 4 + 0] * f;
      line[x * 4 + 1] = in[x * 4 + 1] * f;
      line[x * 4 + 2] = in[x * 4 + 2] * f;
      line[x * 4 + 3] = a;
    }
    for (int x = 0; x < width; ++x) {
      const float* w = &tx.weights[static_cast<size_t>(x) * tx.width];
      const float* p = &line[static_cast<size_t>(tx.start[x]) * 4];
      float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (int i = 0; i < tx.count[x]; ++i) {
        s0 += w[i] * p[i * 4 + 0];
        s1 += w[i] * p[i * 4 + 1];
        s2 += w[i] * p[i * 4 + 2];
        s3 += w[i] * p[i * 4 + 3];
      }
      out[x * 4 + 0] = s0;
      out[x * 4 + 1] = s1;
      out[x * 4 + 2] = s2;
      out[x * 4 + 3] = s3;
    }
    held[r % ring] = r;
    return out;
  };

  std::vector<const float*> taps(ring);
  std::vector<float> acc(static_cast<size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    const float* w = &ty.weights[static_cast<size_t>(y) * ty.width];
    // The pointers stay valid together: the rows lie in different slots and the ring is never
    // resized.
    for (int i = 0; i < ty.count[y]; ++i) taps[i] = filter_row(ty.start[y] + i);
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int i = 0; i < ty.count[y]; ++i) {
      const float* row = taps[i];
      float k = w[i];
      for (size_t j = 0; j < acc.size(); ++j) acc[j] += k * row[j];
    }
    uint8_t* out = &dst.pixels[static_cast<size_t>(y) * width * 4];
    for (int x = 0; x < width; ++x) {
      float a = acc[x * 4 + 3];
      uint8_t a8 = Clamp8(a);
      out[x * 4 + 3] = a8;
      if (a8 == 0) {
        out[x * 4 + 0] = out[x * 4 + 1] = out[x * 4 + 2] = 0;
        continue;
      }
      // Undoes the premultiplication with the unrounded alpha, which matches the colour sums. Half
      // transparent red and half opaque blue sum to blue 127.5 and alpha 127.5; the factor 2
      // restores blue 255 with no red. The lower bound of 1 keeps the factor at 255 or less.
      float f = 255.0f / std::max(a, 1.0f);
      out[x * 4 + 0] = Clamp8(acc[x * 4 + 0] * f);
      out[x * 4 + 1] = Clamp8(acc[x * 4 + 1] * f);
      out[x * 4 + 2] = Clamp8(acc[x * 4 + 2] * f);
    }
  }
  return dst;
}

base::Result<std::string> ScaleImage(std::string_view data, int width, bool png) {
  auto img = Decode(data);
  if (!img) return std::unexpected(img.error());
  // The cheap pass leaves the cubic one a reduction of at most 2, so at most 9 taps per axis. A
  // 4000x100 picture at width 1920 goes to 3840x96, then to 1920x48; a 300 wide one at width 185
  // skips this step, as 300 is below 370.
  if (width > 0 && img->width > 2 * width) *img = Scale(*img, 2 * width, Scaler::kApproxBilinear);
  if (width > 0 && img->width > width) *img = Scale(*img, width, Scaler::kCatmullRom);
  return png ? EncodePNG(*img) : EncodeJPEG(*img);
}

}  // namespace kavrin::artwork
