// Framed crops: narrow cuts of wide artwork (9:16, 3:4 and 2:3 at five fixed widths) for layouts
// that need a portrait or near-square picture, each keeping the picture's subject in view. The
// framing of a picture is analysed once per image name and stored; crops are rendered on first
// request and kept in the artwork cache's folder:
//   crop-f<framing version>/<aspect>/<width>/<name>                       image-service images
//   local-c<local version>-crop-f<framing version>/<aspect>/<width>/<name>  local images
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/services/artwork/artwork.h"
#include "kavrin/services/artwork/image.h"
#include "kavrin/services/framing/framing.h"

namespace kavrin::framing {

// The only crop widths served, in pixels.
inline constexpr int kCropWidths[] = {360, 540, 720, 1080, 1440};
// At most this many crops are rendered at a time in the whole process.
inline constexpr int kCropSlots = 2;

class Crops {
 public:
  // The cache and the records' database must outlive the object; faces null: the process's
  // detector.
  Crops(artwork::Cache* cache, store::MediaRecords records, FaceDetector* faces = nullptr);
  // Stops the background analyses and waits for them.
  ~Crops();
  Crops(const Crops&) = delete;
  Crops& operator=(const Crops&) = delete;

  // GET "/images/crop/{aspect}/{width}/{name}": the crop file, or a short plain-text failure
  // (404 "unknown image" for a request outside the table, 404 "image unavailable" when the crop
  // cannot be made).
  void ServeCrop(base::http::ResponseWriter& w, base::http::Request& r, std::string_view aspect,
                 std::string_view width, std::string_view name);
  // The stored frames of the current version of those names. Never fails: a failed read is
  // logged and gives no frames; rows that do not decode are left out.
  std::map<std::string, Frame> Frames(const base::Context& ctx,
                                      const std::vector<std::string>& names);
  // Starts the analysis of the names that have no stored frame, in order, in the background, and
  // returns at once. A name already being analysed, or one the artwork cache would not serve, is
  // skipped.
  void WarmFrames(const std::vector<std::string>& names);

  // Where the crop lies in the cache's folder.
  std::string CropPath(std::string_view aspect, int width, std::string_view name) const;
  // The crop's file, rendered first when missing (at most one render per crop at a time).
  base::Result<std::string> EnsureCrop(const base::Context& ctx, std::string_view aspect_key,
                                       Aspect aspect, int width, std::string_view name);

 private:
  base::Status RenderCrop(const base::Context& ctx, Aspect aspect, int width,
                          const std::string& name, const std::string& path);
  // The stored frame of the name, or the frame of a fresh analysis.
  base::Result<Frame> FrameOf(const base::Context& ctx, const std::string& name);
  // Analyses the picture and stores its frame (a failed write is logged and the frame kept).
  base::Result<Frame> AnalyzeAndStore(const base::Context& ctx, const std::string& name,
                                      const artwork::Image& img);
  // The decoded source picture of the name: the cache's "w1920" of a local image, the image
  // service's "original" otherwise (not kept on disk).
  base::Result<artwork::Image> Source(const base::Context& ctx, const std::string& name);

  artwork::Cache* cache_;
  store::MediaRecords records_;
  FaceDetector* faces_;
  // Ended by the destructor; the background analyses run under it.
  std::pair<base::Context, base::CancelFunc> life_;

  std::mutex mu_;
  std::set<std::string, std::less<>> framing_;  // guarded by mu_: names being analysed
  base::Tasks tasks_;                           // last: joined before the rest goes
};

}  // namespace kavrin::framing
