/*
 * Finds the picture area of a video frame, from the stored crop when one is decided and otherwise
 * through one detection that concurrent callers share. For asks the store, then the wait marks,
 * then joins or leads a flight; the leader goes through Run and Detect to DetectWithin, which
 * picks the farm or a connected worker. flight_mu_ guards the flights and their results, mu_ the
 * times before which a file is not tried again. Errors travel up as far as Run, which turns them
 * into no crop.
 */
#include "kavrin/services/letterbox/letterbox.h"

#include <nlohmann/json.hpp>

#include "base/http/http.h"
#include "base/log.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::letterbox {

namespace {

std::optional<store::Crop> ToStore(const std::optional<Rect>& r) {
  if (!r) return std::nullopt;
  return store::Crop{.width = static_cast<int>(r->w),
                     .height = static_cast<int>(r->h),
                     .x = static_cast<int>(r->x),
                     .y = static_cast<int>(r->y)};
}

std::optional<Rect> FromStore(const std::optional<store::Crop>& c) {
  if (!c) return std::nullopt;
  return Rect{c->width, c->height, c->x, c->y};
}

// A rectangle without area is the whole-frame answer, as the store reads it back.
std::optional<Rect> Picture(const std::optional<Rect>& r) {
  // A 1280x0 rectangle becomes none, while 1280x534 passes unchanged. Doing this before the result
  // is stored and returned gives the first caller the same answer that later callers read back.
  if (r && (r->w <= 0 || r->h <= 0)) return std::nullopt;
  return r;
}

std::string RectText(const std::optional<Rect>& r) {
  if (!r) return "null";
  return nlohmann::json{{"w", r->w}, {"h", r->h}, {"x", r->x}, {"y", r->y}}.dump();
}

// A context of the run that carries the caller's request id but not its cancellation: a
// detection runs to its end, its own time limit or the end of the run even when every asker has
// gone.
base::Context Detached(const base::Context& life, const base::Context& ctx) {
  base::Context out = life;
  if (const auto* id = ctx.Value<base::http::RequestID>()) out = base::WithValue(out, *id);
  return out;
}

}  // namespace

Resolver::Resolver(Repos repos, std::shared_ptr<tunnel::Hub> hub, std::shared_ptr<Remote> remote,
                   base::NowFunc now, base::Context life)
    : repos_(std::move(repos)),
      hub_(std::move(hub)),
      remote_(std::move(remote)),
      now_(now ? std::move(now) : base::NowFunc(base::Now)),
      life_(std::move(life)) {}

std::optional<Rect> Resolver::For(const base::Context& ctx, std::string_view file_id) {
  if (file_id.empty()) return std::nullopt;
  auto state = repos_.media_records.FileCrop(ctx, file_id);
  if (!state) return std::nullopt;
  // Decided without a crop is an answer too, the whole frame. Testing the crop alone would start a
  // new detection for such files on each call.
  if (state->decided) return FromStore(state->crop);
  std::string id(file_id);
  if (Waiting(id)) return std::nullopt;

  std::shared_ptr<Flight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flight_mu_);
    auto it = flights_.find(id);
    if (it == flights_.end()) {
      flight = std::make_shared<Flight>();
      // Lookup and insert happen under one hold of the lock, so of several callers arriving
      // together exactly one becomes the leader.
      flights_.emplace(id, flight);
      leader = true;
    } else {
      flight = it->second;
    }
  }
  if (!leader) {
    std::unique_lock lock(flight_mu_);
    // The caller's own shared_ptr keeps the flight alive after the leader has erased it from the
    // map. The condition variable serves all files, so a wake-up for another file finds done still
    // false and waits on.
    flight_cv_.wait(lock, [&] { return flight->done; });
    return flight->rect;
  }
  std::optional<Rect> rect = Run(ctx, id);
  {
    std::lock_guard lock(flight_mu_);
    flight->rect = rect;
    flight->done = true;
    flights_.erase(id);
  }
  flight_cv_.notify_all();
  return rect;
}

std::optional<Rect> Resolver::Run(const base::Context& ctx, const std::string& id) {
  base::Context detached = Detached(life_, ctx);
  // An earlier flight may have stored the crop meanwhile.
  if (auto state = repos_.media_records.FileCrop(detached, id); state && state->decided)
    return FromStore(state->crop);
  auto rect = Detect(detached, id);
  if (!rect) return std::nullopt;
  return *rect;
}

base::Result<std::optional<Rect>> Resolver::Detect(const base::Context& parent,
                                                   const std::string& id) {
  // The time limit covers the file lookup, the farm's link check and the detection together, not
  // each of them.
  auto [ctx, cancel] = base::WithTimeout(parent, kDetectTimeout);
  auto r = DetectWithin(ctx, id);
  cancel();
  return r;
}

base::Result<std::optional<Rect>> Resolver::DetectWithin(const base::Context& ctx,
                                                         const std::string& id) {
  auto file = repos_.files.GetFile(ctx, id);
  if (!file) return std::unexpected(file.error());
  const media::Stream* video = file->probe ? file->probe->Video() : nullptr;
  if (video == nullptr) return std::optional<Rect>();
  // For a linked file the farm's result is final: when it fails, no worker is asked in its place.
  if (remote_ && remote_->LinkedFile(ctx, *file)) return DetectRemote(ctx, *file);
  if (!hub_) return std::unexpected(tunnel::ErrNoWorker.ToError());
  auto worker = hub_->Pick();
  if (!worker) return std::unexpected(worker.error());
  auto rect = workers::Crop(ctx, **worker, file->path, video->width, video->height,
                            file->probe->duration_s);
  if (!rect) {
    base::log::Debug("detect letterbox", {{"file", id}, {"err", rect.error()}});
    // No retry mark is set here, so after a worker's failure the next call tries again at once.
    return std::unexpected(rect.error());
  }
  std::optional<Rect> r = Picture(*rect);
  Store(ctx, id, r);
  return r;
}

base::Result<std::optional<Rect>> Resolver::DetectRemote(const base::Context& ctx,
                                                         const store::MediaFile& file) {
  auto answer = remote_->DetectCrop(ctx, file);
  if (!answer) {
    base::log::Warn("salverin letterbox", {{"file", file.id}, {"err", answer.error()}});
    RetryAfter(file.id, kFarmErrorWait);
    return std::unexpected(answer.error());
  }
  std::optional<Rect> rect = Picture(FromStore(answer->crop));
  base::log::Info("salverin found the letterbox",
                  {{"file", file.id}, {"detected", answer->detected}, {"crop", RectText(rect)}});
  if (!answer->detected) {
    // Storing an empty crop here would read back as decided, and the file would never be checked
    // again.
    RetryAfter(file.id, kUndecidedWait);
    return std::optional<Rect>();
  }
  Store(ctx, file.id, rect);
  return rect;
}

void Resolver::Store(const base::Context& ctx, const std::string& id,
                     const std::optional<Rect>& rect) {
  // A failed write costs only a log line: the caller still gets the rectangle.
  if (auto st = repos_.media_records.SetFileCrop(ctx, id, ToStore(rect)); !st)
    base::log::Warn("store letterbox", {{"file", id}, {"err", st.error()}});
}

bool Resolver::Waiting(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = unknown_.find(id);
  if (it == unknown_.end()) return false;
  // The marked time itself is already free: a mark of 300 s still holds after 299 s and is dropped
  // at 300 s.
  if (now_() >= it->second) {
    unknown_.erase(it);
    return false;
  }
  return true;
}

void Resolver::RetryAfter(const std::string& id, base::Duration d) {
  std::lock_guard lock(mu_);
  unknown_[id] = now_() + d;
}

}  // namespace kavrin::letterbox
