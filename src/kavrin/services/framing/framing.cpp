/*
 * Finds where a picture's subject lies and cuts crops around it. Analyze shrinks the picture,
 * returns the centre frame when Flat says so, and otherwise asks the detector; found faces go to
 * FaceFrame, an empty result to SaliencyFrame. Positions are kept as fractions, so a Frame
 * measured on the small copy fits the full picture, and Crop turns it into pixels for the size it
 * is given. EncodeFrame and DecodeFrame carry a frame through JSON in between.
 */
#include "kavrin/services/framing/framing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace kavrin::framing {

namespace {

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Every 7th pixel of the row-major buffer is sampled for the flat test.
constexpr size_t kFlatStride = 7 * 4;

}  // namespace

std::optional<Aspect> FindAspect(std::string_view key) {
  if (key == "9x16") return Aspect{9, 16};
  if (key == "3x4") return Aspect{3, 4};
  if (key == "2x3") return Aspect{2, 3};
  return std::nullopt;
}

Rect Frame::Crop(int width, int height, Aspect aspect) const {
  if (width <= 0 || height <= 0 || aspect.w <= 0 || aspect.h <= 0) return Rect{};
  const double w = width;
  const double h = height;
  const double r = static_cast<double>(aspect.w) / aspect.h;
  double cw = w;
  double ch = h;
  // A picture wider than the aspect keeps its full height and loses width: 1920 x 1080 at 9:16
  // gives 607.5 x 1080.
  if (w / h > r) {
    cw = r * h;
  } else {
    ch = w / r;
  }

  double x = focus_x * w - cw / 2;
  const double sx0 = subject.x0 * w;
  const double sx1 = subject.x1 * w;
  // The subject is inside while x lies between sx1 - cw and sx0. The test on cw keeps those bounds
  // in order, and a point subject is skipped. A subject from 1344 to 1728 moves x from 656.25 to
  // 1120.5.
  if (sx1 > sx0 && cw >= sx1 - sx0) x = std::min(std::max(x, sx1 - cw), sx0);
  // Comes after the subject's shift, so the picture's edges win over the subject.
  x = std::min(std::max(x, 0.0), w - cw);

  double y = focus_y * h - ch / 3;
  const double sy0 = subject.y0 * h;
  const double sy1 = subject.y1 * h;
  if (sy1 > sy0 && 0.65 * ch >= sy1 - sy0) y = std::min(std::max(y, sy1 - 0.65 * ch), sy0);
  y = std::min(std::max(y, 0.0), h - ch);

  // std::lround rounds halves away from zero.
  const int cw_px = static_cast<int>(std::lround(cw));
  const int ch_px = static_cast<int>(std::lround(ch));
  // Both x and cw can round up: 1312.5 and 607.5 become 1313 and 608, one pixel past 1920, so left
  // is held at 1312.
  const int left = std::min(static_cast<int>(std::lround(x)), width - cw_px);
  const int top = std::min(static_cast<int>(std::lround(y)), height - ch_px);
  Rect out{left, top, left + cw_px, top + ch_px};
  if (out.left > out.right) std::swap(out.left, out.right);
  if (out.top > out.bottom) std::swap(out.top, out.bottom);
  return out;
}

std::string EncodeFrame(const Frame& f) {
  nlohmann::json j = {
      {"version", f.version},
      {"method", f.method},
      {"faces", f.faces},
      {"subject",
       {{"x0", f.subject.x0}, {"y0", f.subject.y0}, {"x1", f.subject.x1}, {"y1", f.subject.y1}}},
      {"focus_x", f.focus_x},
      {"focus_y", f.focus_y},
  };
  return j.dump();
}

base::Result<Frame> DecodeFrame(std::string_view json) {
  // With exceptions off, broken text gives a discarded value. Missing keys and wrong types still
  // throw below and are caught there; only "faces" may be absent and then counts as 0.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("decode frame: not a JSON object");
  try {
    Frame f;
    f.version = j.at("version").get<int>();
    f.method = j.at("method").get<std::string>();
    f.faces = j.value("faces", 0);
    const auto& s = j.at("subject");
    f.subject = Box{s.at("x0").get<double>(), s.at("y0").get<double>(), s.at("x1").get<double>(),
                    s.at("y1").get<double>()};
    f.focus_x = j.at("focus_x").get<double>();
    f.focus_y = j.at("focus_y").get<double>();
    return f;
  } catch (const nlohmann::json::exception& e) {
    return base::Errorf("decode frame: {}", e.what());
  }
}

artwork::Image Resize(const artwork::Image& img, int width, int height) {
  // The product is taken in 64 bits before the division, and the result is at least 1: 1920 x 2 at
  // width 640 would otherwise get height 0.
  if (width == 0) {
    width = static_cast<int>(
        std::max<int64_t>(1, static_cast<int64_t>(img.width) * height / std::max(img.height, 1)));
  }
  if (height == 0) {
    height = static_cast<int>(
        std::max<int64_t>(1, static_cast<int64_t>(img.height) * width / std::max(img.width, 1)));
  }
  return artwork::Resize(img, width, height, artwork::Scaler::kApproxBilinear);
}

artwork::Image Downscale(const artwork::Image& img) {
  if (img.width > kAnalysisWidth) return Resize(img, kAnalysisWidth, 0);
  return img;
}

bool Flat(const artwork::Image& img) {
  const auto& p = img.pixels;
  double sum = 0;
  double squares = 0;
  int64_t n = 0;
  for (size_t i = 0; i + 3 < p.size(); i += kFlatStride) {
    double luma = 0.299 * p[i] + 0.587 * p[i + 1] + 0.114 * p[i + 2];
    sum += luma;
    squares += luma * luma;
    ++n;
  }
  if (n == 0) return true;
  double mean = sum / static_cast<double>(n);
  // Rounding can push the difference slightly below zero; its root would be NaN, which compares as
  // not flat.
  double variance = std::max(0.0, squares / static_cast<double>(n) - mean * mean);
  return std::sqrt(variance) < kFlatDeviation;
}

Frame FaceFrame(const std::vector<Face>& faces, int width, int height) {
  Frame f;
  if (faces.empty() || width <= 0 || height <= 0) return f;
  const double w = width;
  const double h = height;
  // Relies on the largest face coming first, as KeepDistinct returns them.
  const int largest = faces.front().size;
  double left = 1, top = 1, right = 0, bottom = 0;
  int counted = 0;
  for (const Face& face : faces) {
    // Doubling avoids a rounded half: with a largest of 99, a face of 49 is left out (98 < 99),
    // where 99 / 2 would let it in.
    if (face.size * 2 < largest) continue;
    left = std::min(left, (face.col - 0.75 * face.size) / w);
    right = std::max(right, (face.col + 0.75 * face.size) / w);
    top = std::min(top, (face.row - 0.9 * face.size) / h);
    bottom = std::max(bottom, (face.row + 1.1 * face.size) / h);
    ++counted;
  }
  const Face& big = faces.front();
  f.method = "faces";
  f.faces = counted;
  f.subject = Box{Clamp01(left), Clamp01(top), Clamp01(right), Clamp01(bottom)};
  f.focus_x = Clamp01(big.col / w);
  f.focus_y = Clamp01((big.row - 0.1 * big.size) / h);
  return f;
}

Frame SaliencyFrame(const artwork::Image& img) {
  Frame f;
  if (img.width <= 0 || img.height <= 0) return f;
  // A picture narrower than 9:16 gives its whole width.
  int crop_w = std::min(img.height * 9 / 16, img.width);
  auto rect = BestCrop(img, crop_w, img.height);
  if (!rect || rect->left >= rect->right || rect->top >= rect->bottom) return f;
  const double w = img.width;
  const double h = img.height;
  f.method = "saliency";
  f.subject = Box{Clamp01(rect->left / w), Clamp01(rect->top / h), Clamp01(rect->right / w),
                  Clamp01(rect->bottom / h)};
  f.focus_x = (f.subject.x0 + f.subject.x1) * 0.5;
  f.focus_y = (f.subject.y0 + f.subject.y1) * 0.5;
  return f;
}

base::Result<Frame> Analyze(const artwork::Image& img, FaceDetector& faces) {
  artwork::Image small = Downscale(img);
  // Must come before Detect, which loads the classifier on its first call.
  if (Flat(small)) return Frame{};
  auto found = faces.Detect(small);
  if (!found) return std::unexpected(found.error());
  if (!found->empty()) return FaceFrame(*found, small.width, small.height);
  return SaliencyFrame(small);
}

}  // namespace kavrin::framing
