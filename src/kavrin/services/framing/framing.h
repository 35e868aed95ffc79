// Framing analysis: where the subject of a picture (in practice a wide backdrop) lies, kept as a
// Frame so that narrow crops can be cut from the picture later at any size without looking at its
// pixels again. Faces when the picture shows people, the most detailed region otherwise, the
// centre for flat pictures. All fractions are of the analysed picture's width or height, 0 at the
// left or top edge.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kavrin/services/artwork/image.h"
#include "kavrin/services/framing/faces.h"

namespace kavrin::framing {

// The version of every frame made here; stored frames of another version are not used.
inline constexpr int kVersion = 1;
// Pictures are analysed at most this wide.
inline constexpr int kAnalysisWidth = 640;
// A picture whose luma varies less than this (standard deviation, 0 to 255) is flat.
inline constexpr double kFlatDeviation = 6.0;

// Corners as fractions: (x0, y0) top left, (x1, y1) bottom right.
struct Box {
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
};

// A crop's width to height.
struct Aspect {
  int w = 0;
  int h = 0;
};
// The crop aspects served: "9x16", "3x4" and "2x3".
std::optional<Aspect> FindAspect(std::string_view key);

// A pixel rectangle: left and top inside, right and bottom outside.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const Rect&) const = default;
};

struct Frame {
  int version = kVersion;
  std::string method = "center";    // "faces", "saliency" or "center"
  int faces = 0;                    // faces that shaped the subject
  Box subject{0.5, 0.5, 0.5, 0.5};  // what should stay inside a crop; a point: nothing
  double focus_x = 0.5;
  double focus_y = 0.5;

  // The crop of that aspect from a picture of that size: as large as the picture allows, the
  // focus in the middle across and on the upper third line down, moved just enough to hold a
  // subject that fits (across the whole crop, down its top 65 %), and kept inside the picture.
  Rect Crop(int width, int height, Aspect aspect) const;
};

// The frame's stored form: {"version", "method", "faces", "subject": {"x0", "y0", "x1", "y1"},
// "focus_x", "focus_y"}.
std::string EncodeFrame(const Frame& f);
base::Result<Frame> DecodeFrame(std::string_view json);

// Where the subject of the picture lies. Fails only when faces are looked for and the face
// classifier cannot be loaded; a flat picture never loads it.
base::Result<Frame> Analyze(const artwork::Image& img,
                            FaceDetector& faces = FaceDetector::Embedded());

// The steps of Analyze.

// The picture at most kAnalysisWidth wide (an unchanged copy when it is not wider).
artwork::Image Downscale(const artwork::Image& img);
// The picture at that size with approximate bilinear interpolation; a width of 0 keeps the
// aspect ratio from the height, a height of 0 from the width (each at least 1).
artwork::Image Resize(const artwork::Image& img, int width, int height);
// Whether the luma of every 7th pixel varies by less than kFlatDeviation.
bool Flat(const artwork::Image& img);
// The frame of the faces (largest first) of a picture of that size: the head and shoulders of
// every face at least half as large as the largest, the focus a little above the largest face's
// centre.
Frame FaceFrame(const std::vector<Face>& faces, int width, int height);
// The frame around the best portrait crop of the picture (the whole height, 9:16 of it wide);
// the centre frame when no crop is found.
Frame SaliencyFrame(const artwork::Image& img);

// The crop finder: the rectangle of that size that holds the most detail (edges), its middle
// counting more than its rims; among equal ones the one nearest the picture's centre. Fails when
// the size is empty or larger than the picture.
base::Result<Rect> BestCrop(const artwork::Image& img, int width, int height);

}  // namespace kavrin::framing
