/*
 * Prepares a stream before the player asks for it, by having a worker produce the first segment
 * needed and the initialisation segment. Warm chooses the variants and limits how often a file is
 * warmed, then hands the slow part to WarmTask in the background. The two share the service's
 * state, with the table of recent warm-ups guarded by its mutex.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "kavrin/data/hls/playlist.h"
#include "kavrin/services/playback/playback.h"

namespace kavrin::playback {

namespace http = base::http;

namespace {

constexpr base::Duration kWarmEvery = std::chrono::seconds(30);
constexpr base::Duration kWarmLimit = std::chrono::seconds(90);

// The segment that holds the position: the last whose start is not after it.
int64_t SegmentAt(const std::vector<double>& boundaries, double position) {
  // With boundaries 0, 6 and 12, position 7 finds the entry 12 at index 2 and yields 1; position 6
  // also yields 1. An empty list, or a position before the first boundary, yields 0.
  auto after = std::upper_bound(boundaries.begin(), boundaries.end(), position);
  return after == boundaries.begin() ? 0 : (after - boundaries.begin()) - 1;
}

}  // namespace

void Service::Warm(std::string_view session_id, const store::MediaFile& f,
                   const hls::Manifest& ladder, double start_s) {
  if (ladder.variants.empty()) return;
  {
    // The check and the new time stamp share one lock, so two simultaneous calls for a file cannot
    // both start a task.
    std::lock_guard lock(mu_);
    base::Time t = Now();
    auto it = warmed_.find(f.id);
    if (it != warmed_.end() && t - it->second < kWarmEvery) return;
    warmed_[f.id] = t;
  }
  // The first variant must stay at the front: WarmTask reports the warm-up when it reaches
  // ids.front().
  std::vector<std::string> ids = {ladder.variants.front().id};
  // Takes the first default audio of the variant's own group and of the compatibility group; if
  // both name the same id, it is warmed once.
  for (const std::string& group :
       {ladder.variants.front().audio_group, std::string(hls::kGroupCompat)}) {
    for (const auto& a : ladder.audio) {
      if (a.group == group && a.is_default) {
        if (std::find(ids.begin(), ids.end(), a.id) == ids.end()) ids.push_back(a.id);
        break;
      }
    }
  }
  // The session, file and ids are captured by value because the task can outlive the caller's
  // references.
  warmups_.Go([this, session = std::string(session_id), file = f, ids, start_s] {
    WarmTask(session, file, ids, start_s);
  });
}

void Service::WarmTask(const std::string& session, const store::MediaFile& file,
                       const std::vector<std::string>& ids, double start_s) {
  {
    // The limit covers all ids together, and the context hangs on the service's life, not on the
    // request that caused the warm-up.
    auto [ctx, cancel] = base::WithTimeout(life_, kWarmLimit);
    auto started = std::chrono::steady_clock::now();
    store::MediaFile f = file;
    for (const std::string& id : ids) {
      auto spec = SessionSpec(ctx, f, id, "");
      if (!spec) return cancel();
      auto w = WorkerFor(*spec);
      if (!w) return cancel();
      if (opts_.live && id == ids.front()) opts_.live->Warming(session, w->name);
      if (auto st = EnsureSession(ctx, *w, false, *spec); !st) {
        base::log::Debug("warm session",
                         {{"file", f.id}, {"variant", id}, {"err", st.error().Message()}});
        // A failure ends the whole task, leaving later ids unwarmed; playback itself does not wait
        // for this result.
        return cancel();
      }
      // The segment where the play starts, then the initialisation segment: the worker starts
      // its run there, and that run's first segment brings the initialisation segment (asked
      // first, a worker that cannot tell where the player starts would make it apart, on the
      // cores the segment needs).
      int64_t at = SegmentAt(spec->boundaries, start_s);
      for (std::string name : {hls::SegmentName(at), std::string(hls::kInitSegment)}) {
        std::string url = fmt::format("{}/hls/sessions/{}/{}?warm=1", w->base_url,
                                      EscapeSegment(spec->id), EscapeSegment(name));
        auto resp = w->client->Get(ctx, url);
        if (!resp) return cancel();
        // Reads the segment to its end and drops the bytes, so the next request goes out only
        // after this one is finished.
        if (resp->body) (void)http::ReadAll(*resp->body);
      }
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
    base::log::Info(
        "stream warmed",
        {{"file", f.id}, {"variants", list}, {"took", fmt::format("{}ms", took.count())}});
    cancel();
  }
}

// Blocks until the background tasks, which use this service through a captured pointer, have
// ended.
void Service::WaitWarmups() { warmups_.Wait(); }

}  // namespace kavrin::playback
