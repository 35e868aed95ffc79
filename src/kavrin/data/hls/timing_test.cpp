/*
 * Checks the segment timing functions against literal inputs and hand-worked results. Table cases
 * carry a name that is printed on failure, so a broken row can be found without counting. Boundary
 * lists are compared exactly, since keyframe times are copied through unchanged, while lengths go
 * through EXPECT_DOUBLE_EQ to allow for rounding in the arithmetic.
 */
#include "kavrin/data/hls/timing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrin::hls {
namespace {

TEST(SegmentTargetTest, ByByteRate) {
  struct Case {
    std::string name;
    int64_t size;
    double duration;
    double want;
  };
  // The rate rows check both clamps: 3,000,000 bytes/s gives a raw 4.19, cut to 3.0, while
  // 6,250,000 bytes/s gives 2.013, rounded to 2.0.
  std::vector<Case> cases = {
      {"no size", 0, 100, 3.0},
      {"negative size", -5, 100, 3.0},
      {"no duration", 1'000'000, 0, 3.0},
      {"negative duration", 1'000'000, -1, 3.0},
      {"tiny file", 10, 100, 3.0},
      {"24 Mbit/s", 3'000'000, 1, 3.0},
      {"50 Mbit/s", 6'250'000, 1, 2.0},
      {"100 Mbit/s", 12'500'000, 1, 1.0},
      {"very large rate", 1'000'000'000'000, 1, 1.0},
      // 12 MiB at 2.249 s per 12 MiB: the raw target is 2.249.
      {"2.249 rounds down", 12'582'912, 2.249, 2.2},
      // 16 MiB in 3 s: the raw target is exactly 2.25, a half rounded away from zero.
      {"2.25 rounds up", 16'777'216, 3, 2.3},
      {"1.96 rounds to 2.0", 12'582'912, 1.96, 2.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(SegmentTarget(c.size, c.duration), c.want) << c.name;
  }
}

TEST(BoundariesForTest, Table) {
  struct Case {
    std::string name;
    std::vector<double> keyframes;
    double duration;
    double target;
    std::vector<double> want;
  };
  std::vector<Case> cases = {
      {"no keyframes", {}, 10, 3, {0, 3, 6, 9}},
      {"no keyframes, exact end", {}, 9, 3, {0, 3, 6}},
      {"no keyframes, no duration", {}, 0, 3, {0}},
      {"no keyframes, target not positive", {}, 10, 0, {0}},
      {"keyframes closer than the target", {0, 2, 4, 6, 8}, 9, 3, {0, 4, 8}},
      {"first keyframe after 0.5", {1, 3, 5}, 6, 3, {0, 3}},
      {"first keyframe at 0.5 starts the file", {0.5, 3.5, 7}, 10, 3, {0.5, 3.5, 7}},
      {"first keyframe at 0.2", {0.2, 2, 3.2, 6.4}, 10, 3, {0.2, 3.2, 6.4}},
      {"keyframe beyond the duration", {0.4, 3.5}, 3, 3, {0.4}},
      {"keyframe at the duration ends the walk", {0, 3, 6, 9}, 6, 3, {0, 3}},
      {"sparse keyframes make long segments", {0, 10, 11, 20}, 30, 3, {0, 10, 20}},
      {"a keyframe exactly the target after", {0, 3, 6}, 7, 3, {0, 3, 6}},
      {"out of order keyframes never go back", {0, 5, 2, 9}, 12, 3, {0, 5, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BoundariesFor(c.keyframes, c.duration, c.target), c.want) << c.name;
  }
}

// Gives the multiples of step below duration, with duration itself excluded: a step of 0.25 over
// 10 s ends at 9.75. Multiplying by the index keeps rounding errors from adding up as repeated
// addition would.
std::vector<double> Every(double step, double duration) {
  std::vector<double> out;
  for (int i = 0; i * step < duration; ++i) out.push_back(i * step);
  return out;
}

TEST(CopyBoundariesTest, EveryKeyframeUnlessDense) {
  // Keyframes every 2 s: every keyframe starts a segment.
  std::vector<double> two = Every(2, 100);
  CopyCuts cuts = CopyBoundaries(two, 100, 3);
  EXPECT_EQ(cuts.boundaries, two);
  EXPECT_DOUBLE_EQ(cuts.segment_seconds, 0.01);

  // All-intra video: keyframes every 0.04 s are cut at the target.
  std::vector<double> intra = Every(0.04, 100);
  cuts = CopyBoundaries(intra, 100, 3);
  EXPECT_EQ(cuts.boundaries, BoundariesFor(intra, 100, 3));
  EXPECT_DOUBLE_EQ(cuts.segment_seconds, 3);
  // Gaps under 3.05 s over 100 s need more than 30 boundaries; asserting this first keeps the loop
  // below from passing on a nearly empty list.
  ASSERT_GT(cuts.boundaries.size(), 30u);
  for (size_t i = 1; i < cuts.boundaries.size(); ++i) {
    EXPECT_GE(cuts.boundaries[i] - cuts.boundaries[i - 1], 3.0);
    // The walk takes the first keyframe at or past the target, so it overshoots by less than one
    // keyframe step of 0.04 s.
    EXPECT_LT(cuts.boundaries[i] - cuts.boundaries[i - 1], 3.05);
  }

  // Exactly 0.25 s apart on average still cuts at every keyframe.
  std::vector<double> quarter = Every(0.25, 10);
  // The count matters: 10 / 40 is exactly 0.25 in binary, which puts the average right on the
  // threshold.
  ASSERT_EQ(quarter.size(), 40u);
  EXPECT_DOUBLE_EQ(CopyBoundaries(quarter, 10, 3).segment_seconds, 0.01);
  EXPECT_EQ(CopyBoundaries(quarter, 10, 3).boundaries, quarter);

  // One keyframe, or none: cut at the target.
  EXPECT_EQ(CopyBoundaries({0}, 10, 2.5), (CopyCuts{{0}, 2.5}));
  EXPECT_EQ(CopyBoundaries({}, 10, 2.5), (CopyCuts{{0, 2.5, 5, 7.5}, 2.5}));
}

TEST(SegmentDurationTest, LastSegmentHasAFloor) {
  std::vector<double> b = {0, 4, 9.98};
  EXPECT_DOUBLE_EQ(SegmentDuration(b, 0, 10), 4);
  EXPECT_DOUBLE_EQ(SegmentDuration(b, 1, 10), 5.98);
  // Only 0.02 s remain after 9.98, so the floor of 0.1 s applies.
  EXPECT_DOUBLE_EQ(SegmentDuration(b, 2, 10), 0.1);
  EXPECT_DOUBLE_EQ(SegmentDuration({0, 4}, 1, 10), 6);
  // A last boundary past the duration still lasts 0.1 s.
  EXPECT_DOUBLE_EQ(SegmentDuration({0.4}, 0, 0.3), 0.1);
}

}  // namespace
}  // namespace kavrin::hls
