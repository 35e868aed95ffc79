// Still frames of video files, rendered by a media worker and kept in memory: one computation per
// key among the callers that arrive while it runs, at most a fixed number of images (the oldest
// stored goes first), and black frames recorded as blank so that no worker is asked again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/wire/records.h"

namespace kavrin::recommend {

// The frame is black; it is cached as an empty image.
inline const base::Sentinel ErrFrameBlank{"frame is blank"};
// The time is not a finite number of seconds at or after the start.
inline const base::Sentinel ErrFrameTime{"frame time must be a finite position in seconds"};

// What a media worker is asked for.
struct FrameRequest {
  std::string path;
  double t = 0;
  int64_t width = 0;
  bool hdr = false;
  std::optional<wire::Rect> crop;
};

// Renders one frame on a connected media worker (JPEG bytes), through the worker client's frame
// call; fails with the hub's "no worker connected" when none is.
using RenderFunc =
    std::function<base::Result<std::string>(const base::Context&, const FrameRequest&)>;
// The letterbox crop of a file, none for the whole picture.
using CropFunc = std::function<std::optional<wire::Rect>(const base::Context&, std::string_view)>;

// The time rounded to two decimals, half away from zero.
double RoundTime(double t);
// "file|12.35|640", and ":"-joined crop width, height, left and top after a "|" when cropped.
std::string FrameKey(std::string_view file_id, double t, int64_t width,
                     const std::optional<wire::Rect>& crop);
// Whether the JPEG is (nearly) black: the mean luma of a grid of every fourth pixel below 8 of
// 255. A picture that does not decode is not blank.
bool Blank(std::string_view jpeg);

class FrameCache {
 public:
  explicit FrameCache(size_t limit = 256) : limit_(limit) {}
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  using Compute = std::function<base::Result<std::string>()>;
  // The stored image of the key, or the computation's result. While a computation of the key
  // runs, other callers wait for it; one that finds nothing stored afterwards computes on its own
  // without storing. Failures are not stored; an empty image is.
  base::Result<std::string> Get(const std::string& key, const Compute& compute);
  // Whether an image (blank included) is stored for the key.
  bool Has(const std::string& key);

 private:
  struct Pending {
    bool done = false;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> images_;
  std::deque<std::string> order_;
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  size_t limit_;
};

// The frames of the server: the cache over the worker renderer and the crop lookup.
class Frames {
 public:
  Frames(RenderFunc render, CropFunc crop, size_t limit = 256);

  // The JPEG of the file at t seconds, width pixels wide. ErrFrameBlank for a black frame,
  // ErrFrameTime for a time that is negative or not finite.
  base::Result<std::string> Frame(const base::Context& ctx, int64_t width, double t,
                                  const store::MediaFile& file);
  FrameCache& Cache() { return cache_; }

 private:
  RenderFunc render_;
  CropFunc crop_;
  FrameCache cache_;
};

}  // namespace kavrin::recommend
