// The tone mapping of a PQ film sampled into a 3D table; see tonetable.h.
#include "media/stream/tonetable.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "base/fs.h"
#include "base/path.h"

namespace salverin::media::stream {
namespace {

using Matrix = std::array<std::array<double, 3>, 3>;
using Vec = std::array<double, 3>;

// SMPTE ST 2084: a PQ-coded value in [0, 1] to linear light, 1 being 100 cd/m² (10,000 at 1).
double PQToLinear(double e) {
  constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128;
  constexpr double c1 = 3424.0 / 4096, c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  double p = std::pow(std::max(e, 0.0), 1 / m2);
  return std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1) * 100;
}

Vec Solve(Matrix m, Vec b) {
  for (int i = 0; i < 3; ++i) {
    int pivot = i;
    for (int r = i + 1; r < 3; ++r) {
      if (std::abs(m[r][i]) > std::abs(m[pivot][i])) pivot = r;
    }
    std::swap(m[i], m[pivot]);
    std::swap(b[i], b[pivot]);
    for (int r = 0; r < 3; ++r) {
      if (r == i) continue;
      double f = m[r][i] / m[i][i];
      for (int c = 0; c < 3; ++c) m[r][c] -= f * m[i][c];
      b[r] -= f * b[i];
    }
  }
  return {b[0] / m[0][0], b[1] / m[1][1], b[2] / m[2][2]};
}

// RGB to XYZ of primaries given as (x, y) of red, green and blue, with a D65 white.
Matrix RGBToXYZ(const std::array<std::array<double, 2>, 3>& primaries) {
  auto xyz = [](double x, double y) { return Vec{x / y, 1.0, (1 - x - y) / y}; };
  Matrix m{};
  for (int c = 0; c < 3; ++c) {
    Vec p = xyz(primaries[c][0], primaries[c][1]);
    for (int r = 0; r < 3; ++r) m[r][c] = p[r];
  }
  Vec s = Solve(m, xyz(0.3127, 0.3290));
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m[r][c] *= s[c];
  }
  return m;
}

// Linear BT.2020 RGB to linear BT.709 RGB.
Matrix BT2020ToBT709() {
  Matrix to_xyz = RGBToXYZ({{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}}});
  Matrix from709 = RGBToXYZ({{{0.640, 0.330}, {0.300, 0.600}, {0.150, 0.060}}});
  Matrix out{};
  for (int c = 0; c < 3; ++c) {
    Vec col = Solve(from709, {to_xyz[0][c], to_xyz[1][c], to_xyz[2][c]});
    for (int r = 0; r < 3; ++r) out[r][c] = col[r];
  }
  return out;
}

// The Möbius curve with its linear part up to j = 0.3, bringing peak to 1.
double Mobius(double in, double peak) {
  constexpr double j = 0.3;
  if (in <= j) return in;
  double a = -j * j * (peak - 1) / (j * j - 2 * j + peak);
  double b = (j * j - 2 * j * peak + peak) / std::max(peak - 1, 1e-6);
  return (b * b + 2 * b * j + j * j) / (b - a) * (in + a) / (in + b);
}

bool Tabulated(const VOD& vod) {
  if (!vod.video || vod.video->encode.copy || vod.skip_tone_map) return false;
  const Video& v = *vod.video;
  // PQ reaches 10,000 cd/m².
  if (!v.is_hdr || v.reshape_dolby_vision || !(v.tone_map_peak > 0 && v.tone_map_peak <= 100)) {
    return false;
  }
  // The software filters' default curve.
  return vod.tone_map.empty() || vod.tone_map == "bt2390" || vod.tone_map == "mobius";
}

}  // namespace

std::string ToneTableName(const VOD& vod) {
  if (!Tabulated(vod)) return {};
  return fmt::format("tonemap-mobius-{:.3f}.cube", vod.video->tone_map_peak);
}

std::string ToneTable(double peak, int size) {
  const Matrix m = BT2020ToBT709();
  std::vector<double> linear(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) linear[i] = PQToLinear(static_cast<double>(i) / (size - 1));
  std::string out = fmt::format("LUT_3D_SIZE {}\n", size);
  out.reserve(out.size() + static_cast<size_t>(size) * size * size * 27);
  for (int bi = 0; bi < size; ++bi) {
    for (int gi = 0; gi < size; ++gi) {
      for (int ri = 0; ri < size; ++ri) {
        Vec in{linear[ri], linear[gi], linear[bi]};
        Vec rgb{};
        for (int r = 0; r < 3; ++r) rgb[r] = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2];
        // The brightest component is mapped, and the colour scaled with it (its hue kept).
        double sig = std::max({rgb[0], rgb[1], rgb[2], 1e-6});
        double scale = Mobius(sig, peak) / sig;
        for (double& c : rgb) c = std::pow(std::max(c * scale, 0.0), 1 / 2.4);
        fmt::format_to(std::back_inserter(out), "{:.6f} {:.6f} {:.6f}\n", rgb[0], rgb[1], rgb[2]);
      }
    }
  }
  return out;
}

VOD WithToneTable(const VOD& vod, const std::string& folder) {
  std::string name = ToneTableName(vod);
  if (name.empty()) return vod;
  std::string path = base::path::Join({folder, name});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (!base::fs::WriteAtomic(path, ToneTable(vod.video->tone_map_peak))) return vod;
  }
  VOD out = vod;
  out.tone_table = path;
  return out;
}

}  // namespace salverin::media::stream
