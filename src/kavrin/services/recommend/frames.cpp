/*
 * Serves single video frames as JPEG from a bounded in-memory cache in front of a render callback.
 * Frames::Frame checks, rounds and clamps the time, derives the HDR flag and the crop, and asks
 * FrameCache::Get under a key of file id, time, width and crop. A render that Blank judges black
 * passes through the cache as an empty string and becomes ErrFrameBlank on the way out. mu_ guards
 * the cache's maps and queue and is not held while a frame is computed.
 */
#include "kavrin/services/recommend/frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "kavrin/services/artwork/image.h"

namespace kavrin::recommend {

double RoundTime(double t) { return std::round(t * 100) / 100; }

std::string FrameKey(std::string_view file_id, double t, int64_t width,
                     const std::optional<wire::Rect>& crop) {
  std::string key = fmt::format("{}|{:.2f}|{}", file_id, RoundTime(t), width);
  if (crop) key += fmt::format("|{}:{}:{}:{}", crop->w, crop->h, crop->x, crop->y);
  return key;
}

bool Blank(std::string_view jpeg) {
  auto img = artwork::Decode(jpeg);
  if (!img) return false;
  uint64_t sum = 0;
  uint64_t count = 0;
  for (int y = 0; y < img->height; y += 4) {
    for (int x = 0; x < img->width; x += 4) {
      const uint8_t* p = &img->pixels[(static_cast<size_t>(y) * img->width + x) * 4];
      // The channels in the 16-bit range, as 8-bit values repeated.
      uint64_t r = p[0] * 257u, g = p[1] * 257u, b = p[2] * 257u;
      // The weights add up to 1000 and the 256 leads back to 8 bits: a grey pixel of 7 gives 1799
      // / 256 = 7, a white one 65535 / 256 = 255.
      sum += (299 * r + 587 * g + 114 * b) / 1000 / 256;
      ++count;
    }
  }
  return count > 0 && sum / count < 8;
}

base::Result<std::string> FrameCache::Get(const std::string& key, const Compute& compute) {
  std::shared_ptr<Pending> mine;
  {
    std::unique_lock lock(mu_);
    if (auto it = images_.find(key); it != images_.end()) return it->second;
    if (auto it = pending_.find(key); it != pending_.end()) {
      // The computing caller erases the map entry before it wakes the waiters, so this copy keeps
      // the Pending alive for the predicate.
      std::shared_ptr<Pending> p = it->second;
      cv_.wait(lock, [&] { return p->done; });
      if (auto img = images_.find(key); img != images_.end()) return img->second;
      lock.unlock();
      return compute();
    }
    mine = std::make_shared<Pending>();
    pending_.emplace(key, mine);
  }
  base::Result<std::string> res;
  try {
    res = compute();
  } catch (...) {
    // A throwing computation must clear its entry too, or the waiters and later callers of the key
    // would block forever.
    std::lock_guard lock(mu_);
    pending_.erase(key);
    mine->done = true;
    cv_.notify_all();
    throw;
  }
  std::lock_guard lock(mu_);
  pending_.erase(key);
  mine->done = true;
  cv_.notify_all();
  if (!res) return res;
  // A key is queued only when it is new to images_, so the front of order_ is the oldest
  // insertion.
  if (images_.insert_or_assign(key, *res).second) order_.push_back(key);
  while (images_.size() > limit_ && !order_.empty()) {
    images_.erase(order_.front());
    order_.pop_front();
  }
  return res;
}

bool FrameCache::Has(const std::string& key) {
  std::lock_guard lock(mu_);
  return images_.contains(key);
}

Frames::Frames(RenderFunc render, CropFunc crop, size_t limit)
    : render_(std::move(render)), crop_(std::move(crop)), cache_(limit) {}

base::Result<std::string> Frames::Frame(const base::Context& ctx, int64_t width, double t,
                                        const store::MediaFile& file) {
  if (!std::isfinite(t) || t < 0) return std::unexpected(ErrFrameTime.ToError());
  t = RoundTime(t);
  bool hdr = false;
  if (file.probe) {
    if (file.probe->duration_s > 0) t = std::min(t, file.probe->duration_s);
    for (const auto& s : file.probe->streams) {
      if (s.kind != "video") continue;
      hdr = s.color_transfer == "smpte2084" || s.color_transfer == "arib-std-b67";
      // Only the first video stream decides the HDR flag.
      break;
    }
  }
  std::optional<wire::Rect> crop;
  if (crop_) crop = crop_(ctx, file.id);
  FrameRequest req{.path = file.path, .t = t, .width = width, .hdr = hdr, .crop = crop};
  auto img = cache_.Get(FrameKey(file.id, t, width, crop), [&]() -> base::Result<std::string> {
    auto jpeg = render_(ctx, req);
    if (!jpeg) return jpeg;
    // The empty string counts as a success, which Get stores; an error would be forgotten and the
    // frame rendered again on the next request.
    if (Blank(*jpeg)) return std::string();
    return jpeg;
  });
  if (!img) return img;
  if (img->empty()) return std::unexpected(ErrFrameBlank.ToError());
  return img;
}

}  // namespace kavrin::recommend
