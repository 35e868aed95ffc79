/*
 * Records tuner channels into files, one background task per recording, and serves start, list,
 * stop and watch requests over HTTP. Start puts an Item in the map and launches Run, which calls
 * Capture again and again until the end time or a cancel, then lets Finish rename the partial file
 * or report a failure. The task and the callers share the Item: atomics carry progress and the end
 * time, its own mutex guards the state and error text. Stop and StopAll cancel the Item's context
 * and wait until its task has finished.
 */
#include "kavrin/localworker/worker/record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "kavrin/localworker/worker/livetv.h"
#include "kavrin/localworker/worker/server.h"
#include "media/capture/capture.h"

namespace kavrin::worker {

namespace http = base::http;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// 64 KiB, the limit HandleStart passes to ReadAll for the JSON body of a start request.
constexpr int64_t kMaxRequest = 65536;

// Reads the reason from errno and gives a text such as "rename /media/a.ts.partial: Permission
// denied".
base::Error ErrnoError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

}  // namespace

// Held by shared_ptr in the map, in the task and in callers at work on it, so List may erase the
// map entry while a Stop still uses the Item. Start fills req, full and started before the task
// runs, and they stay unchanged after that. Where both locks are needed, the recorder's mu_ is
// taken first and the Item's mu second.
struct Recorder::Item {
  wire::RecordRequest req;
  // Atomic because Start can move the end while the task is reading it.
  std::atomic<int64_t> until{0};  // nanoseconds since the Unix epoch
  std::string full;
  base::Time started{};
  std::atomic<int64_t> bytes{0};
  std::atomic<bool> shutdown{false};
  // When the file last got data (nanoseconds since the Unix epoch, zero before any), and the
  // time the airing went unrecorded between captures (only touched by the recording's task).
  std::atomic<int64_t> last_write{0};
  base::Duration gap{};
  // The clock of the pieces in the file, carried from one capture to the next.
  salverin::media::capture::Timeline timeline;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  base::Context done = base::Context::Background();  // ends when the task has ended
  base::CancelFunc close_done;

  std::mutex mu;  // guards what follows
  std::string state;
  std::string err;
  base::Time finished{};

  base::Time Until() const { return base::Time(base::Duration(until.load())); }
  std::string Partial() const { return full + ".partial"; }
  // State, error and finish time change under one lock, so Status can't pair a new state with an
  // old error. The finish time stays zero while waiting or recording, which is how List knows not
  // to forget the entry.
  void Set(std::string_view s, std::string e) {
    std::lock_guard lock(mu);
    state = std::string(s);
    err = std::move(e);
    finished =
        s == wire::kRecordRecording || s == wire::kRecordWaiting ? base::Time{} : base::Now();
  }
  bool Active() {
    std::lock_guard lock(mu);
    return state == wire::kRecordRecording || state == wire::kRecordWaiting;
  }
  std::string LastError() {
    std::lock_guard lock(mu);
    return err;
  }
  wire::RecordStatus Status() {
    std::lock_guard lock(mu);
    return {.id = req.id,
            .state = state,
            .error = err,
            .bytes = bytes.load(),
            .started = started,
            .path = req.path};
  }
};

// deps is moved from first, so the watch options read deps_ instead. This relies on deps_ being
// declared before watches_ in the class.
Recorder::Recorder(RecorderDeps deps)
    : deps_(std::move(deps)),
      watches_(WatchOptions{.ffmpeg = deps_.ffmpeg,
                            .dir = deps_.work_dir.empty()
                                       ? std::string()
                                       : base::path::Join({deps_.work_dir, "recording-watch"}),
                            .idle = deps_.timers.watch_idle,
                            .start = deps_.timers.watch_start}) {}

// StopAll waits on the done context, which a task ends just before it returns. The tasks use this,
// so tasks_.Wait is still needed to see them out before the members go.
Recorder::~Recorder() {
  StopAll();
  tasks_.Wait();
}

// The path is resolved before the id is looked up, so a request that merely extends a recording
// also needs a path that resolves.
base::Result<wire::RecordStatus> Recorder::Start(const wire::RecordRequest& req) {
  if (req.id.empty() || req.channel.empty()) return std::unexpected(ErrRecordingRequired.ToError());
  auto full = deps_.resolve(req.path);
  if (!full) return std::unexpected(full.error());
  std::shared_ptr<Item> item;
  {
    // Held from the lookup to the insertion, so two starts with the same id can't both create a
    // task writing to one partial file.
    std::lock_guard lock(mu_);
    // An entry that is done or failed is not active; a start with its id falls through and
    // replaces it with a new recording.
    if (auto it = items_.find(req.id); it != items_.end() && it->second->Active()) {
      it->second->until.store(req.until.time_since_epoch().count());
      return it->second->Status();
    }
    auto dir = base::path::Dir(*full);
    if (auto st = base::fs::MkdirAll(dir, 0777); !st) return std::unexpected(st.error());
    item = std::make_shared<Item>();
    item->req = req;
    item->full = *full;
    item->started = base::Now();
    item->until.store(req.until.time_since_epoch().count());
    item->state = std::string(wire::kRecordWaiting);
    struct stat sb {};
    // A partial file of 1000 bytes makes the recording begin with 1000 bytes counted, and Finish
    // will then file it even if nothing more arrives.
    if (::stat(item->Partial().c_str(), &sb) == 0) {
      // Carried on after a restart: the file's last write is where the gap began, and the next
      // piece's clock follows the stamps at its end.
      item->bytes.store(sb.st_size);
      item->last_write.store(
          (std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec))
              .count());
      item->timeline.ObserveFile(item->Partial());
    }
    std::tie(item->ctx, item->cancel) = base::WithCancel(base::Context::Background());
    std::tie(item->done, item->close_done) = base::WithCancel(base::Context::Background());
    items_[req.id] = item;
  }
  // Taken before the task starts, so the reply to a new recording says "waiting" however fast the
  // tuner answers.
  auto status = item->Status();
  tasks_.Go([this, item] { Run(item); });
  return status;
}

// An end that has already passed leaves the loop before the first capture, and Finish then files
// whatever a partial file held.
void Recorder::Run(std::shared_ptr<Item> item) {
  for (;;) {
    // Worked out anew each round, since a Start with the same id may have moved the end meanwhile.
    base::Duration left = item->Until() - base::Now();
    if (left <= base::Duration::zero() || item->ctx.Done()) break;
    base::Status st = Capture(*item, left);
    if (!st) item->Set(wire::kRecordWaiting, st.error().Message());
    // A capture that ends within kEndSlack of the end counts as complete; without this the last
    // moments would bring another tuner request and a false "ended early".
    if (item->ctx.Done() || item->Until() - base::Now() <= salverin::media::capture::kEndSlack)
      break;
    if (st) item->Set(wire::kRecordWaiting, "tuner stream ended early");
    base::log::Warn(
        "recording interrupted",
        {{"id", item->req.id}, {"channel", item->req.channel}, {"err", item->LastError()}});
    item->ctx.Sleep(deps_.timers.retry);
  }
  Finish(*item);
  // Comes after Finish, because Stop reads the final status as soon as this wakes it.
  item->close_done();
}

// Runs one tuner stream. An error returned here becomes the text shown while Run waits to try
// again.
base::Status Recorder::Capture(Item& item, base::Duration left) {
  auto channel = deps_.channel(item.ctx, item.req.channel, item.req.tuners);
  if (!channel) return std::unexpected(channel.error());
  // The address is built from the time left now, while the end is passed below as a callback that
  // sees later extensions. If the stream stops before an extended end, Run asks for a new one.
  auto address = salverin::media::capture::WithDuration(channel->stream_url, left);
  if (!address) return std::unexpected(address.error());
  bool ac4 = base::text::EqualFoldASCII(channel->audio_codec, "AC4");
  base::Time deadline = item.Until();
  // Viewers of the channel watch this very tuner stream while it records.
  std::shared_ptr<TunerTap> tap = !ac4 && deps_.share ? deps_.share(item.req.channel) : nullptr;
  // Stays empty without a tap. Otherwise the lambda shares ownership of the tap, which keeps it
  // alive while the capture writes to it.
  std::function<void(std::string_view)> tee;
  if (tap) tee = [tap](std::string_view bytes) { tap->Write(bytes); };
  return salverin::media::capture::Capture(
      item.ctx,
      {.url = *address,
       .partial = item.Partial(),
       .until = [&item] { return item.Until(); },
       .bytes = &item.bytes,
       .ac4 = ac4,
       .timeline = &item.timeline,
       .last_write = &item.last_write},
      {.stall = deps_.timers.stall,
       .busy = "all tuners are busy",
       .ffmpeg = deps_.ffmpeg,
       .opened =
           [&] {
             // The airing was lost from the last byte the tuner sent until now.
             if (int64_t last = item.last_write.load(); last != 0) {
               // With the last byte at 10:00:00 and the new stream opened at 10:00:07, 7 s are
               // added. A fresh recording has no last write yet, so its first opening adds
               // nothing.
               item.gap += base::Now() - base::Time(base::Duration(last));
             }
             // Also clears the error of the previous attempt.
             item.Set(wire::kRecordRecording, "");
             base::log::Info("recording", {{"id", item.req.id},
                                           {"channel", item.req.channel},
                                           {"until", base::FormatRFC3339(deadline)},
                                           {"ac4", ac4}});
           },
       .tee = tee});
}

// Settles the outcome: shutdown keeps the partial file, any recorded bytes make it a finished
// recording, and no bytes make it a failure.
void Recorder::Finish(Item& item) {
  // Checked before the rename, so that the partial file stays under its name for a later Start
  // with the same path.
  if (item.shutdown.load()) {
    item.Set(wire::kRecordFailed, "worker shut down");
    return;
  }
  if (item.bytes.load() > 0) {
    if (::rename(item.Partial().c_str(), item.full.c_str()) != 0 && errno != ENOENT) {
      item.Set(wire::kRecordFailed, ErrnoError("rename", item.Partial()).Message());
      return;
    }
    // The airing that went unrecorded while the tuner stream was lost or the worker restarted
    // is said on the finished recording, with its end when the last piece stalled into it.
    if (!item.ctx.Done()) {
      base::Time last(base::Duration(item.last_write.load()));
      base::Time end = std::min(item.Until(), base::Now());
      // With the end at 10:01:00 and the last byte at 10:00:50, 10 s are added if that exceeds the
      // slack. A partial file last written after the end gives a negative span and adds nothing. A
      // recording ended by Stop skips this, as its end was asked for.
      if (end - last > salverin::media::capture::kEndSlack) item.gap += end - last;
    }
    // Rounded to whole seconds: a gap of 0.4 s becomes 0 and leaves the error empty, 2.6 s is
    // reported as 3.
    auto missing = std::chrono::round<std::chrono::seconds>(item.gap).count();
    item.Set(wire::kRecordDone,
             missing > 0 ? fmt::format("{} s of the airing are missing: the tuner stream was "
                                       "interrupted",
                                       missing)
                         : "");
    base::log::Info("recording finished", {{"id", item.req.id},
                                           {"channel", item.req.channel},
                                           {"path", item.req.path},
                                           {"bytes", item.bytes.load()}});
    return;
  }
  ::unlink(item.Partial().c_str());
  // The last reason for waiting, such as busy tuners, becomes the reason for the failure.
  std::string last = item.LastError();
  item.Set(wire::kRecordFailed, last.empty() ? "nothing was recorded" : last);
}

base::Result<wire::RecordStatus> Recorder::Stop(std::string_view id) {
  std::shared_ptr<Item> item;
  {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return std::unexpected(ErrNoRecording.ToError());
    item = it->second;
  }
  // mu_ is released by now; waiting with it held would block List and Start until the task had
  // ended. For a finished recording the wait is already over and its status is returned again.
  item->cancel();
  item->done.Wait();
  return item->Status();
}

// Old entries are dropped here and not by a timer: with a keep time of 2 h, one finished at 10:00
// goes at the first listing after 12:00. Its file is not touched.
std::vector<wire::RecordStatus> Recorder::List() {
  std::lock_guard lock(mu_);
  std::vector<wire::RecordStatus> out;
  base::Time now = base::Now();
  for (auto it = items_.begin(); it != items_.end();) {
    base::Time finished;
    {
      // Scoped so that the Item's mutex is free again before Status locks it; std::mutex can't be
      // locked twice by one thread.
      std::lock_guard item_lock(it->second->mu);
      finished = it->second->finished;
    }
    if (finished != base::Time{} && now - finished > deps_.timers.keep) {
      it = items_.erase(it);
      continue;
    }
    out.push_back(it->second->Status());
    ++it;
  }
  return out;
}

void Recorder::StopAll() {
  std::vector<std::shared_ptr<Item>> all;
  {
    // Copies the pointers so that mu_ is not held during the waits below.
    std::lock_guard lock(mu_);
    for (auto& [id, item] : items_) all.push_back(item);
  }
  for (auto& item : all) {
    // Must be set before the cancel, or Finish could run without seeing it and rename the
    // unfinished file.
    item->shutdown.store(true);
    item->cancel();
    item->done.Wait();
  }
}

void Recorder::AddRoutes(http::Router& router) {
  // The handlers keep a pointer to this recorder, so it has to outlive the router's use of them.
  auto bind = [this](void (Recorder::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  router.Post("/tv/recordings", bind(&Recorder::HandleStart));
  router.Get("/tv/recordings", bind(&Recorder::HandleList));
  router.Handle("DELETE", "/tv/recordings/{id}", bind(&Recorder::HandleStop));
  router.Get("/tv/recordings/{id}/watch/{name}", bind(&Recorder::HandleWatch));
}

void Recorder::ReapWatches() { watches_.Reap(); }

void Recorder::HandleWatch(http::ResponseWriter& w, http::Request& r) {
  std::string id = r.PathValue("id");
  auto file = watches_.Get(r.Ctx(), id, r.PathValue("name"), [&]() -> base::Result<WatchSource> {
    std::shared_ptr<Item> item;
    {
      std::lock_guard lock(mu_);
      auto it = items_.find(id);
      if (it == items_.end()) return std::unexpected(ErrNoRecording.ToError());
      item = it->second;
    }
    // While the recording grows its data is under the partial name; once finished it is read from
    // the final one.
    bool growing = item->Active() && base::fs::Exists(item->Partial());
    return WatchSource{.path = growing ? item->Partial() : item->full, .growing = growing};
  });
  if (!file) {
    const base::Error& err = file.error();
    int status = base::Is(err, ErrNoRecording) || base::Is(err, ErrNoWatchFile) ? 404
                 : base::Is(err, ErrNotReadyToWatch)                            ? 504
                                                                                : 409;
    return WriteError(w, status, err);
  }
  w.Headers().Set("Content-Type", file->content_type);
  if (file->content_type.ends_with("mpegurl")) {
    // The playlist of a growing recording changes, so a cached copy would hide new segments.
    w.Headers().Set("Cache-Control", "no-cache");
  } else {
    w.Headers().Set("Content-Length", std::to_string(file->body.size()));
  }
  w.WriteHeader(200);
  (void)w.Write(file->body);
}

void Recorder::HandleStart(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(*r.body, kMaxRequest);
  if (!body) return WriteError(w, 400, body.error());
  // With exceptions turned off, bad JSON gives a discarded value, which the next line turns into a
  // 400.
  json j = json::parse(*body, nullptr, false);
  if (j.is_discarded()) return WriteError(w, 400, "recording request: the body is not JSON");
  auto req = wire::DecodeRecordRequest(j);
  if (!req) return WriteError(w, 400, req.error());
  auto status = Start(*req);
  if (!status) return WriteError(w, 400, status.error());
  WriteJSON(w, 200, ordered_json(*status));
}

void Recorder::HandleList(http::ResponseWriter& w, http::Request&) {
  // Created as an array so that an empty list is sent as [] and not as null.
  ordered_json list = ordered_json::array();
  for (const auto& s : List()) list.push_back(s);
  WriteJSON(w, 200, ordered_json{{"recordings", list}});
}

void Recorder::HandleStop(http::ResponseWriter& w, http::Request& r) {
  auto status = Stop(r.PathValue("id"));
  // An unknown id is the one error Stop returns, hence the fixed 404.
  if (!status) return WriteError(w, 404, status.error());
  WriteJSON(w, 200, ordered_json(*status));
}

}  // namespace kavrin::worker
