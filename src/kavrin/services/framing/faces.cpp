#include "kavrin/services/framing/faces.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <optional>

namespace kavrin::framing {

namespace {

// The window grows by this factor from one scale to the next.
constexpr double kScaleFactor = 1.1;

double Overlap(const Hit& a, const Hit& b) {
  int x0 = std::max(a.x, b.x);
  int y0 = std::max(a.y, b.y);
  int x1 = std::min(a.x + a.size, b.x + b.size);
  int y1 = std::min(a.y + a.size, b.y + b.size);
  if (x1 <= x0 || y1 <= y0) return 0;
  double inter = static_cast<double>(x1 - x0) * (y1 - y0);
  double uni = static_cast<double>(a.size) * a.size + static_cast<double>(b.size) * b.size - inter;
  return uni > 0 ? inter / uni : 0;
}

}  // namespace

std::vector<Face> MergeHits(const std::vector<Hit>& hits) {
  std::vector<Face> out;
  std::vector<bool> taken(hits.size(), false);
  for (size_t i = 0; i < hits.size(); ++i) {
    if (taken[i]) continue;
    taken[i] = true;
    double row = 0, col = 0, size = 0;
    int n = 0;
    for (size_t j = i; j < hits.size(); ++j) {
      if (j != i && (taken[j] || Overlap(hits[i], hits[j]) <= kMergeOverlap)) continue;
      taken[j] = true;
      row += hits[j].y + hits[j].size / 2.0;
      col += hits[j].x + hits[j].size / 2.0;
      size += hits[j].size;
      ++n;
    }
    out.push_back(Face{.row = static_cast<int>(row / n + 0.5),
                       .col = static_cast<int>(col / n + 0.5),
                       .size = static_cast<int>(size / n + 0.5),
                       .score = static_cast<float>(n)});
  }
  return out;
}

std::vector<Face> KeepDistinct(std::vector<Face> faces) {
  std::erase_if(faces, [](const Face& f) { return f.score < kMinFaceScore; });
  std::stable_sort(faces.begin(), faces.end(),
                   [](const Face& a, const Face& b) { return a.size > b.size; });
  std::vector<Face> kept;
  for (const Face& f : faces) {
    bool within = std::any_of(kept.begin(), kept.end(), [&](const Face& k) {
      return std::abs(f.col - k.col) <= k.size / 2 && std::abs(f.row - k.row) <= k.size / 2;
    });
    if (!within) kept.push_back(f);
  }
  return kept;
}

struct FaceDetector::Impl {
  Loader load;
  std::mutex mu;
  bool loaded = false;                         // guarded by mu
  std::optional<base::Error> err;              // guarded by mu
  std::unique_ptr<cv::CascadeClassifier> cls;  // guarded by mu; used under mu

  // Unpacks the classifier once; later calls see the same outcome.
  base::Status Load() {
    if (loaded) return err ? base::Status(std::unexpected(*err)) : base::Ok();
    loaded = true;
    auto data = load();
    if (!data) {
      err = data.error();
      return std::unexpected(*err);
    }
    try {
      cv::FileStorage fs(*data, cv::FileStorage::READ | cv::FileStorage::MEMORY);
      auto c = std::make_unique<cv::CascadeClassifier>();
      if (!fs.isOpened() || !c->read(fs.getFirstTopLevelNode()) || c->empty()) {
        err = base::Errorf("load face classifier: not a cascade classifier");
        return std::unexpected(*err);
      }
      cls = std::move(c);
    } catch (const cv::Exception& e) {
      err = base::Errorf("load face classifier: {}", e.msg);
      return std::unexpected(*err);
    }
    return base::Ok();
  }
};

FaceDetector::FaceDetector(Loader load) : impl_(std::make_unique<Impl>()) {
  impl_->load = std::move(load);
}

FaceDetector::~FaceDetector() = default;

FaceDetector& FaceDetector::Embedded() {
  static FaceDetector d([]() -> base::Result<std::string> { return std::string(CascadeData()); });
  return d;
}

base::Result<std::vector<Face>> FaceDetector::Detect(const artwork::Image& img) {
  // The classifier keeps working buffers of its own, so one detection runs at a time; the
  // classifier itself spreads a detection over the machine's cores.
  std::lock_guard lock(impl_->mu);
  if (auto st = impl_->Load(); !st) return std::unexpected(st.error());
  if (img.width <= 0 || img.height <= 0) return std::vector<Face>{};
  cv::Mat rgba(img.height, img.width, CV_8UC4, const_cast<uint8_t*>(img.pixels.data()));
  cv::Mat grey;
  cv::cvtColor(rgba, grey, cv::COLOR_RGBA2GRAY);
  // Faces from a twelfth of the height (at least 20 pixels) up to the whole height. The
  // classifier moves its window by its own step (a tenth of the smallest window is not offered),
  // and every raw hit is kept so that the merge below decides what a face is.
  int min_side = std::max(img.height / 12, 20);
  std::vector<cv::Rect> raw;
  try {
    impl_->cls->detectMultiScale(grey, raw, kScaleFactor, 0, 0, cv::Size(min_side, min_side),
                                 cv::Size(img.height, img.height));
  } catch (const cv::Exception& e) {
    return base::Errorf("detect faces: {}", e.msg);
  }
  std::vector<Hit> hits;
  hits.reserve(raw.size());
  for (const auto& r : raw) hits.push_back(Hit{.x = r.x, .y = r.y, .size = std::max(r.width, 1)});
  return KeepDistinct(MergeHits(hits));
}

}  // namespace kavrin::framing
