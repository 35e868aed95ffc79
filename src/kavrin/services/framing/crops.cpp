/*
 * Answers crop requests by checking them against the fixed table, having the artwork cache produce
 * the file if needed, and sending that file. A render takes one of the process-wide slots, loads
 * the source picture, uses its stored frame or analyses it, then cuts, scales and encodes.
 * WarmFrames fills the same frame store ahead of requests, on background tasks that take no slot.
 * Those tasks run under the object's own context, which the destructor ends before it waits for
 * them.
 */
#include "kavrin/services/framing/crops.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"

namespace kavrin::framing {

namespace {

namespace http = base::http;

// The width text of a request, exactly as one of kCropWidths is written; 0 otherwise.
int CropWidth(std::string_view text) {
  for (int w : kCropWidths) {
    // Comparing texts instead of parsing a number turns away "0540" and "+540", so a crop has a
    // single spelling of its width in URLs and on disk.
    if (text == std::to_string(w)) return w;
  }
  return 0;
}

// The process-wide limit on concurrent crop renders; a caller waiting for a slot gives up when
// its context ends.
class CropSlots {
 public:
  bool Acquire(const base::Context& ctx) {
    // Registered before mu_ is taken, because the callback locks mu_ itself. Without this wake-up
    // a waiter would notice the end of its context only at the next Release.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return busy_ < kCropSlots || ctx.Done(); });
    // Decided by the slot count, not the context: a caller whose context has ended still gets a
    // slot if one is free. After false the caller holds nothing and must not call Release.
    if (busy_ >= kCropSlots) return false;
    ++busy_;
    return true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;  // guarded by mu_
};

CropSlots& Slots() {
  static CropSlots slots;
  return slots;
}

// The rectangle of the picture as a picture of its own.
artwork::Image Cut(const artwork::Image& src, const Rect& r) {
  artwork::Image out;
  out.width = r.Width();
  out.height = r.Height();
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // The offset counts pixels of the source, four bytes each: with a 1920-wide source, left 656,
    // top 0 and y 1 it is (1920 + 656) * 4 = 10304. The rectangle must lie inside the source, as
    // nothing is clamped here.
    const uint8_t* from = &src.pixels[(static_cast<size_t>(r.top + y) * src.width + r.left) * 4];
    std::copy(from, from + static_cast<size_t>(out.width) * 4,
              &out.pixels[static_cast<size_t>(y) * out.width * 4]);
  }
  return out;
}

}  // namespace

Crops::Crops(artwork::Cache* cache, store::MediaRecords records, FaceDetector* faces)
    : cache_(cache),
      records_(records),
      faces_(faces != nullptr ? faces : &FaceDetector::Embedded()),
      life_(base::WithCancel(base::Context::Background())) {}

Crops::~Crops() {
  life_.second();
  tasks_.Wait();
}

// The framing version is part of the folder, so a new kVersion looks in a new folder and crops cut
// with older frames are no longer found.
std::string Crops::CropPath(std::string_view aspect, int width, std::string_view name) const {
  std::string folder = artwork::LocalImage(name)
                           ? fmt::format("local-c{}-crop-f{}", artwork::kLocalVersion, kVersion)
                           : fmt::format("crop-f{}", kVersion);
  return base::path::Join({cache_->Dir(), folder, aspect, std::to_string(width), name});
}

void Crops::ServeCrop(http::ResponseWriter& w, http::Request& r, std::string_view aspect_key,
                      std::string_view width_text, std::string_view name) {
  auto aspect = FindAspect(aspect_key);
  int width = CropWidth(width_text);
  // Checked before any path is built, since all three texts become parts of the crop's path.
  if (!aspect || width == 0 || !artwork::ValidName(name))
    return http::WriteError(w, "unknown image", 404);
  bool local = artwork::LocalImage(name).has_value();
  auto path = EnsureCrop(r.Ctx(), aspect_key, *aspect, width, name);
  if (!path) {
    base::log::Warn(
        "crop artwork",
        {{"aspect", aspect_key}, {"width", width}, {"name", name}, {"err", path.error()}});
    return http::WriteError(w, "image unavailable", 404);
  }
  w.Headers().Set("Cache-Control",
                  local ? "public, max-age=86400" : "public, max-age=31536000, immutable");
  // Crops are always JPEG, whatever the name's extension says.
  w.Headers().Set("Content-Type", "image/jpeg");
  http::ServeFile(w, r, *path);
}

base::Result<std::string> Crops::EnsureCrop(const base::Context& ctx, std::string_view aspect_key,
                                            Aspect aspect, int width, std::string_view name) {
  std::string path = CropPath(aspect_key, width, name);
  std::string n(name);
  auto st = cache_->Produce(ctx, fmt::format("crop/{}/{}/{}", aspect_key, width, name), path,
                            [&] { return RenderCrop(ctx, aspect, width, n, path); });
  if (!st) return std::unexpected(st.error());
  return path;
}

base::Status Crops::RenderCrop(const base::Context& ctx, Aspect aspect, int width,
                               const std::string& name, const std::string& path) {
  if (!Slots().Acquire(ctx))
    return std::unexpected(ctx.Err().value_or(base::ErrCanceled.ToError()));
  // Declared only once Acquire has succeeded, so every later return gives the slot back, and a
  // failed Acquire gives back none.
  struct Release {
    ~Release() { Slots().Release(); }
  } release;

  auto src = Source(ctx, name);
  if (!src) return std::unexpected(src.error());
  auto stored = Frames(ctx, {name});
  Frame frame;
  if (auto it = stored.find(name); it != stored.end()) {
    frame = it->second;
  } else {
    auto fresh = AnalyzeAndStore(ctx, name, *src);
    if (!fresh) return std::unexpected(fresh.error());
    frame = *fresh;
  }
  Rect rect = frame.Crop(src->width, src->height, aspect);
  if (rect.Width() <= 0 || rect.Height() <= 0)
    return base::Errorf("crop {}: nothing to cut from a {}x{} picture", name, src->width,
                        src->height);
  // A crop is never made wider than its rectangle.
  int out_w = std::min(rect.Width(), width);
  // The height follows the width actually used: for 9:16, a 608-wide rectangle asked for at 1080
  // stays 608, and 608 * 16 / 9 gives 1080 in whole numbers.
  int out_h = std::max(1, out_w * aspect.h / aspect.w);
  artwork::Image out = artwork::Resize(Cut(*src, rect), out_w, out_h, artwork::Scaler::kCatmullRom);
  auto jpeg = artwork::EncodeJPEG(out);
  if (!jpeg) return std::unexpected(jpeg.error());
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st;
  return base::fs::WriteAtomic(path, *jpeg, 0644);
}

base::Result<artwork::Image> Crops::Source(const base::Context& ctx, const std::string& name) {
  base::Result<std::string> data;
  if (artwork::LocalImage(name)) {
    auto path = cache_->Ensure(ctx, "w1920", name);
    if (!path) return std::unexpected(path.error());
    data = base::fs::ReadFile(*path);
  } else {
    // The bytes stay in memory, so rendering a second width of the same picture fetches it again.
    data = cache_->FetchRemote(ctx, cache_->ImageURL("original", name));
  }
  if (!data) return std::unexpected(data.error());
  return artwork::Decode(*data);
}

std::map<std::string, Frame> Crops::Frames(const base::Context& ctx,
                                           const std::vector<std::string>& names) {
  std::map<std::string, Frame> out;
  auto rows = records_.ArtFrames(ctx, names, kVersion);
  if (!rows) {
    base::log::Warn("load art framing", {{"err", rows.error()}});
    return out;
  }
  for (const auto& [name, json] : *rows) {
    // A row left out looks like a missing one to the callers, so the picture is analysed again and
    // its row rewritten.
    if (auto f = DecodeFrame(json)) out.emplace(name, std::move(*f));
  }
  return out;
}

base::Result<Frame> Crops::FrameOf(const base::Context& ctx, const std::string& name) {
  auto stored = Frames(ctx, {name});
  if (auto it = stored.find(name); it != stored.end()) return it->second;
  auto src = Source(ctx, name);
  if (!src) return std::unexpected(src.error());
  return AnalyzeAndStore(ctx, name, *src);
}

base::Result<Frame> Crops::AnalyzeAndStore(const base::Context& ctx, const std::string& name,
                                           const artwork::Image& img) {
  auto frame = Analyze(img, *faces_);
  if (!frame) return std::unexpected(frame.error());
  if (auto st = records_.SetArtFrame(ctx, name, kVersion, EncodeFrame(*frame)); !st)
    base::log::Warn("store art framing", {{"name", name}, {"err", st.error()}});
  return frame;
}

void Crops::WarmFrames(const std::vector<std::string>& names) {
  auto stored = Frames(life_.first, names);
  std::vector<std::string> picked;
  {
    std::lock_guard lock(mu_);
    for (const auto& name : names) {
      // The insert below also makes a name repeated in the same call be skipped. A name whose
      // analysis ended after the store was read can still be picked, but FrameOf looks in the
      // store again first.
      if (stored.contains(name) || !artwork::ValidName(name) || framing_.contains(name)) continue;
      framing_.insert(name);
      picked.push_back(name);
    }
  }
  if (picked.empty()) return;
  tasks_.Go([this, picked = std::move(picked)] {
    const base::Context& ctx = life_.first;
    for (const auto& name : picked) {
      // Once the context has ended, the remaining names are only taken out of framing_, which
      // keeps the destructor's wait short.
      if (!ctx.Done()) {
        auto f = FrameOf(ctx, name);
        if (!f && !ctx.Done())
          base::log::Warn("frame artwork", {{"name", name}, {"err", f.error()}});
      }
      std::lock_guard lock(mu_);
      // Erased after a failure too, so a later call can try the name again.
      framing_.erase(name);
    }
  });
}

}  // namespace kavrin::framing
