/*
 * Turns an encode request into ffmpeg rate-control arguments, either at a plain bit rate or at a
 * constant quality. A quality run takes its CRF from the measured table, and hardware encoders get
 * it shifted. Every mode except those of qsv and CQP ends with the same bit-rate ceiling.
 */
#include "media/stream/rate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace salverin::media::stream {
namespace {

// Measured (VMAF, CRF) points in ascending VMAF order.
constexpr std::array<std::pair<double, double>, 6> kVMAFToCRF = {{
    {80, 32},
    {85, 29},
    {90, 26},
    {93, 23},
    {95, 20},
    {98, 16},
}};

std::string Kbps(int64_t v) { return std::to_string(v) + "k"; }

}  // namespace

int CRFForVMAF(int target_vmaf) {
  double t = std::clamp(static_cast<double>(target_vmaf), 80.0, 98.0);
  // Stops at the first point at or above t: 92 lies between (90, 26) and (93, 23) and gives 26 +
  // 2/3 * -3 = 24.
  for (size_t i = 1; i < kVMAFToCRF.size(); ++i) {
    auto [v1, c1] = kVMAFToCRF[i];
    if (v1 < t) continue;
    auto [v0, c0] = kVMAFToCRF[i - 1];
    return static_cast<int>(std::round(c0 + (t - v0) / (v1 - v0) * (c1 - c0)));
  }
  return static_cast<int>(kVMAFToCRF.back().second);
}

std::vector<std::string> RateArgsFor(std::string_view accel, int ceiling_kbps, int target_vmaf,
                                     bool qvbr, std::string_view codec) {
  int64_t b = ceiling_kbps;
  // Integer division cuts: 4999 gives 5998k.
  std::vector<std::string> ceiling = {"-maxrate", Kbps(b * 12 / 10), "-bufsize", Kbps(b * 2)};
  auto with_ceiling = [&](std::vector<std::string> args) {
    args.insert(args.end(), ceiling.begin(), ceiling.end());
    return args;
  };
  if (target_vmaf <= 0 || accel == "videotoolbox" || (codec == "av1" && !accel.empty())) {
    return with_ceiling({"-b:v", Kbps(b)});
  }
  // The shift is for hardware only; the software return at the end takes the CRF unshifted.
  int q = std::min(CRFForVMAF(target_vmaf) + (codec == "hevc" ? 3 : 1), 51);
  std::string qs = std::to_string(q);
  if (accel == "qsv") return {"-global_quality", qs};
  if (accel == "nvenc") return with_ceiling({"-rc", "vbr", "-cq", qs, "-b:v", "0"});
  if (!accel.empty() && qvbr) {
    return with_ceiling({"-rc_mode", "QVBR", "-global_quality", qs, "-b:v", Kbps(b)});
  }
  if (!accel.empty()) return {"-rc_mode", "CQP", "-qp", qs};
  return with_ceiling({"-crf", std::to_string(CRFForVMAF(target_vmaf))});
}

}  // namespace salverin::media::stream
