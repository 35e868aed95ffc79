// Letterbox detection on the farm: for a file of a farm-linked library the crop is detected by a
// single "crop.detect" task that the caller waits for. Nothing is recorded: an interrupted
// detection is started again with a new task.
#include <fmt/format.h>

#include "base/log.h"
#include "base/time.h"
#include "kavrin/fleet/farmclient/records.h"
#include "kavrin/services/jobs/jobs.h"

namespace kavrin::jobs {

namespace {

constexpr int64_t kCropPriority = 20;
// Bounds the cancel request in CancelTask, which runs on a context of its own and so has no
// deadline from the caller.
constexpr auto kCancelLimit = std::chrono::seconds(10);

// The last element of a slash-separated path.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // An empty path gives "." and "///" shrinks to "/", while "/tv/a.mkv/" loses its last slash and
  // gives "a.mkv".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Any other state counts as unfinished, so AwaitTask keeps polling on it.
bool Ended(std::string_view state) {
  return state == "succeeded" || state == "failed" || state == "cancelled";
}

}  // namespace

bool Service::LinkedFile(const base::Context& ctx, const store::MediaFile& file) {
  if (!ops_ || !file.salverin_file_id || file.salverin_file_id->empty()) return false;
  return LinkedLibraryIDs(ctx).contains(file.library_id);
}

base::Result<FarmCrop> Service::DetectCrop(const base::Context& ctx, const store::MediaFile& file) {
  if (!ops_) return base::Error("salverin is not set up");
  auto src = SourcePath(ctx, file);
  if (!src) return base::Error("the file is outside the share salverin sees");
  // The current time in the id gives a repeated detection of the same file its own task. AwaitTask
  // and CancelTask find the task by this id alone.
  farmclient::Operation op{
      .external_id = fmt::format("crop/{}/{}", file.id, base::Now().time_since_epoch().count()),
      .op = "crop.detect",
      .op_version = 1,
      .src_path = *src,
      .priority = kCropPriority,
      .title = "Letterbox · " + BaseName(file.path)};
  if (file.probe) {
    for (const media::Stream& s : file.probe->streams) {
      // The first video stream decides: if its size is unknown, width and height are left out and
      // no later stream is tried.
      if (s.kind != "video") continue;
      if (s.width > 0 && s.height > 0) {
        op.params["width"] = s.width;
        op.params["height"] = s.height;
      }
      break;
    }
    if (file.probe->duration_s > 0) op.params["duration_s"] = file.probe->duration_s;
  }
  if (auto sent = ops_->EnqueueOperation(ctx, op); !sent) {
    // A failed send does not prove that the farm never got the task, so it is cancelled here too.
    CancelTask(op.external_id);
    return std::unexpected(sent.error());
  }
  base::log::Info("asked salverin for a letterbox", {{"file", file.id}, {"task", op.external_id}});
  auto task = AwaitTask(ctx, op.external_id);
  if (!task) {
    CancelTask(op.external_id);
    return std::unexpected(task.error());
  }
  if (task->state != "succeeded") {
    if (!task->error_msg.empty()) return base::Error(task->error_msg);
    return base::Error("the salverin task " + task->state);
  }
  FarmCrop out;
  try {
    const nlohmann::json& p = task->params;
    if (!p.is_object()) throw nlohmann::json::type_error::create(302, "not an object", nullptr);
    // A missing or null crop leaves out.crop unset, but a crop without one of its four numbers
    // throws and fails the detection.
    if (auto c = p.find("crop"); c != p.end() && !c->is_null()) {
      store::Crop crop{.width = c->at("w").get<int>(),
                       .height = c->at("h").get<int>(),
                       .x = c->at("x").get<int>(),
                       .y = c->at("y").get<int>()};
      // A crop of 1920 by 0 is dropped here, yet the call still succeeds.
      if (crop.width != 0 && crop.height != 0) out.crop = crop;
    }
    if (auto d = p.find("detected"); d != p.end()) out.detected = d->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return base::Error(fmt::format("read letterbox result: {}", e.what()));
  }
  return out;
}

base::Result<farmclient::Task> Service::AwaitTask(const base::Context& ctx, const std::string& id) {
  const base::Duration poll = crop_poll_ > base::Duration{0} ? crop_poll_ : std::chrono::seconds(1);
  while (true) {
    auto found = ops_->List(ctx, {id});
    // A failed listing is simply tried again at the next poll. Only the end of ctx stops the wait
    // early, so the caller's context sets how long it can last.
    if (!found && ctx.Done()) return std::unexpected(*ctx.Err());
    if (found) {
      if (auto it = found->find(id); it != found->end() && Ended(it->second.state)) {
        return it->second;
      }
    }
    if (!ctx.Sleep(poll)) return std::unexpected(*ctx.Err());
  }
}

void Service::CancelTask(const std::string& id) {
  if (!salverin_) return;
  // The caller's context may already have ended, which is one way to get here, and a request made
  // on it could not go out.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCancelLimit);
  if (auto st = salverin_->Cancel(ctx, id); !st) {
    base::log::Warn("cancel an salverin letterbox task", {{"task", id}, {"err", st.error()}});
  }
  cancel();
}

}  // namespace kavrin::jobs
