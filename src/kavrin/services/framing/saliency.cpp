// The crop finder. The picture is reduced to a small working copy, each working pixel gets the
// detail around it (the luma differences to its neighbours across and down), and every position
// of the crop is scored by the detail it holds, weighted so that the crop's middle counts more
// than its rims: a subject is better in the middle of a crop than cut by its edge.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kavrin/services/framing/framing.h"

namespace kavrin::framing {

namespace {

// The working copy is at most this wide and high.
constexpr int kWorkSide = 256;
// A rim pixel of the crop counts this much of a middle pixel.
constexpr double kRimWeight = 0.4;

// The weights of positions 0..n-1 across a crop: 1 in the middle, kRimWeight at the rims.
std::vector<double> Weights(int n) {
  std::vector<double> w(n, 1.0);
  if (n < 2) return w;
  for (int i = 0; i < n; ++i) {
    double u = (i + 0.5) / n;
    w[i] = kRimWeight + (1 - kRimWeight) * (1 - std::fabs(2 * u - 1));
  }
  return w;
}

}  // namespace

base::Result<Rect> BestCrop(const artwork::Image& img, int width, int height) {
  if (width <= 0 || height <= 0 || width > img.width || height > img.height)
    return base::Errorf("find crop: {}x{} does not fit a {}x{} picture", width, height, img.width,
                        img.height);
  // The working copy and the crop's size in it.
  double f = std::min(1.0, static_cast<double>(kWorkSide) / std::max(img.width, img.height));
  artwork::Image work = img;
  if (f < 1.0) {
    work = Resize(img, std::max(1, static_cast<int>(std::lround(img.width * f))),
                  std::max(1, static_cast<int>(std::lround(img.height * f))));
  }
  const int ww = work.width;
  const int wh = work.height;
  const double fx = static_cast<double>(ww) / img.width;
  const double fy = static_cast<double>(wh) / img.height;
  const int cw = std::clamp(static_cast<int>(std::lround(width * fx)), 1, ww);
  const int ch = std::clamp(static_cast<int>(std::lround(height * fy)), 1, wh);

  // Luma, then the detail of every working pixel.
  std::vector<double> luma(static_cast<size_t>(ww) * wh);
  for (size_t i = 0; i < luma.size(); ++i) {
    const uint8_t* p = &work.pixels[i * 4];
    luma[i] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
  }
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, ww - 1);
    y = std::clamp(y, 0, wh - 1);
    return luma[static_cast<size_t>(y) * ww + x];
  };
  std::vector<double> detail(luma.size());
  for (int y = 0; y < wh; ++y) {
    for (int x = 0; x < ww; ++x) {
      detail[static_cast<size_t>(y) * ww + x] =
          std::fabs(at(x + 1, y) - at(x - 1, y)) + std::fabs(at(x, y + 1) - at(x, y - 1));
    }
  }

  const std::vector<double> wx = Weights(cw);
  const std::vector<double> wy = Weights(ch);
  const double mid_x = (ww - cw) / 2.0;
  const double mid_y = (wh - ch) / 2.0;
  double best = -1;
  double best_off = 0;
  int bx = 0;
  int by = 0;
  std::vector<double> cols(ww);
  for (int y0 = 0; y0 + ch <= wh; ++y0) {
    // The detail of every column over the crop's rows, weighted by row.
    std::fill(cols.begin(), cols.end(), 0.0);
    for (int r = 0; r < ch; ++r) {
      const double* row = &detail[static_cast<size_t>(y0 + r) * ww];
      for (int x = 0; x < ww; ++x) cols[x] += wy[r] * row[x];
    }
    for (int x0 = 0; x0 + cw <= ww; ++x0) {
      double score = 0;
      for (int c = 0; c < cw; ++c) score += wx[c] * cols[x0 + c];
      double off = std::fabs(x0 - mid_x) + std::fabs(y0 - mid_y);
      // Scores within a hair of each other are equal; the one nearer the centre wins then.
      double tol = 1e-9 * std::max(1.0, best);
      if (score > best + tol || (std::fabs(score - best) <= tol && off < best_off)) {
        best = score;
        best_off = off;
        bx = x0;
        by = y0;
      }
    }
  }

  // Back to the picture's pixels, at the size asked for and inside the picture.
  int left = std::clamp(static_cast<int>(std::lround(bx / fx)), 0, img.width - width);
  int top = std::clamp(static_cast<int>(std::lround(by / fy)), 0, img.height - height);
  return Rect{left, top, left + width, top + height};
}

}  // namespace kavrin::framing
