// Face detection for framing: a cascade classifier run over a greyscale copy of the picture,
// its overlapping hits merged into faces. The classifier's frontal-face data is carried inside
// the program and unpacked on the first detection; the outcome, classifier or error, is kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kavrin/services/artwork/image.h"

namespace kavrin::framing {

// One face found: its centre and the side of its square, in pixels of the analysed picture, and
// the detector's confidence (the number of raw hits merged into it).
struct Face {
  int row = 0;
  int col = 0;
  int size = 0;
  float score = 0;
};

// Faces with a confidence below this are dropped.
inline constexpr float kMinFaceScore = 5.0f;
// Hits that overlap by more than this share of their union are one face.
inline constexpr double kMergeOverlap = 0.2;

// The frontal-face cascade carried inside the program.
std::string_view CascadeData();

// Merges raw square hits (left, top, side) into faces: each hit not yet taken starts a face and
// takes every later hit not yet taken that overlaps it by more than kMergeOverlap; the face is
// the mean of its hits, its score their count.
struct Hit {
  int x = 0;
  int y = 0;
  int size = 0;
};
std::vector<Face> MergeHits(const std::vector<Hit>& hits);

// The faces worth keeping: a score of at least kMinFaceScore, largest first, and none whose centre
// lies within half the side of a larger face kept before it.
std::vector<Face> KeepDistinct(std::vector<Face> faces);

class FaceDetector {
 public:
  // Gives the cascade's data (the XML of a trained classifier).
  using Loader = std::function<base::Result<std::string>()>;

  explicit FaceDetector(Loader load);
  ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  // The process's detector over the carried cascade.
  static FaceDetector& Embedded();

  // The faces of the picture, largest first (see KeepDistinct). Fails only when the classifier
  // cannot be loaded, with the same error every time. Safe on any number of threads.
  base::Result<std::vector<Face>> Detect(const artwork::Image& img);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavrin::framing
