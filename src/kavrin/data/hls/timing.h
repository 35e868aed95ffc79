// Where the segments of an on-demand HLS rendition begin: a target segment length derived from
// the file's average byte rate, and segment start times ("boundaries") taken from the file's
// keyframe times. Pure computation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavrin::hls {

// The segment length in seconds that holds about 12 MiB at the file's average rate, between 1.0
// and 3.0 in steps of 0.1; 3.0 when the size or the duration is unknown.
double SegmentTarget(int64_t size_bytes, double duration_s);

// Segment start times from keyframe times (ascending, possibly empty): every boundary after the
// first is a keyframe at least `target` after the previous boundary. Without keyframes the file
// is cut every `target` seconds. Never empty.
std::vector<double> BoundariesFor(const std::vector<double>& keyframes, double duration_s,
                                  double target);

// The boundaries and the nominal segment length of a rendition whose video is copied.
struct CopyCuts {
  std::vector<double> boundaries;
  double segment_seconds = 0;

  bool operator==(const CopyCuts&) const = default;
};

// A copied video is cut at every keyframe unless keyframes are on average closer than 0.25 s
// (all-intra video) or there are fewer than two; then it is cut as BoundariesFor with `target`.
CopyCuts CopyBoundaries(const std::vector<double>& keyframes, double duration_s, double target);

// The length of segment i (which must be an index of `boundaries`); the last segment runs to the
// end of the file and lasts at least 0.1 s.
double SegmentDuration(const std::vector<double>& boundaries, size_t i, double duration_s);

}  // namespace kavrin::hls
