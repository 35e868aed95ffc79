#include "kavrin/data/hls/timing.h"

#include <algorithm>
#include <cmath>

namespace kavrin::hls {
namespace {

constexpr double kSegmentBytes = 12 * 1024 * 1024;
constexpr double kMinTarget = 1.0;
constexpr double kMaxTarget = 3.0;
// A first keyframe later than this gets a segment starting at 0 in front of it.
constexpr double kLateFirstKeyframe = 0.5;
// Keyframes closer than this on average make a copied video cut at the target instead.
constexpr double kDenseKeyframes = 0.25;
// The segment length that cuts a copied video at every keyframe.
constexpr double kEveryKeyframe = 0.01;
constexpr double kShortestLastSegment = 0.1;

}  // namespace

double SegmentTarget(int64_t size_bytes, double duration_s) {
  if (size_bytes < 1 || !(duration_s > 0)) return kMaxTarget;
  double byte_rate = static_cast<double>(size_bytes) / duration_s;
  double raw = kSegmentBytes / byte_rate;
  raw = std::max(raw, kMinTarget);
  raw = std::min(raw, kMaxTarget);
  return std::round(raw * 10) / 10;
}

std::vector<double> BoundariesFor(const std::vector<double>& keyframes, double duration_s,
                                  double target) {
  std::vector<double> out;
  if (keyframes.empty()) {
    // A target that is not positive would never reach the duration.
    if (target > 0) {
      for (double t = 0; t < duration_s; t += target) out.push_back(t);
    }
    if (out.empty()) out.push_back(0);
    return out;
  }
  size_t next = 0;
  if (keyframes.front() > kLateFirstKeyframe) {
    out.push_back(0);
  } else {
    out.push_back(keyframes.front());
    next = 1;
  }
  for (size_t i = next; i < keyframes.size(); ++i) {
    double k = keyframes[i];
    if (k >= duration_s) break;
    if (k - out.back() >= target) out.push_back(k);
  }
  return out;
}

CopyCuts CopyBoundaries(const std::vector<double>& keyframes, double duration_s, double target) {
  if (keyframes.size() >= 2 &&
      duration_s / static_cast<double>(keyframes.size()) >= kDenseKeyframes) {
    return {BoundariesFor(keyframes, duration_s, kEveryKeyframe), kEveryKeyframe};
  }
  return {BoundariesFor(keyframes, duration_s, target), target};
}

double SegmentDuration(const std::vector<double>& boundaries, size_t i, double duration_s) {
  if (i + 1 < boundaries.size()) return boundaries[i + 1] - boundaries[i];
  return std::max(duration_s - boundaries[i], kShortestLastSegment);
}

}  // namespace kavrin::hls
