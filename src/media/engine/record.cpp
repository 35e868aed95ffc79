/*
 * Records tuner channels to files in the worker's media folders, each recording on its own
 * background task until its end time. PrepareRecord checks the request and registers a Recording,
 * and RunRecording then tunes through Capture as often as needed, appending to one partial file
 * that FinishRecording renames into place. The map of recordings is guarded by the manager's mu_,
 * the state, error and finish time by the recording's own mu; where both are held, mu_ is taken
 * first. Stopping cancels the recording's context and waits for its done gate, which closes after
 * the final state is set.
 */
#include "media/engine/record.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"
#include "base/text.h"
#include "media/capture/capture.h"
#include "media/engine/engine.h"

namespace salverin::media::engine {
namespace {

using base::log::Level;
using namespace std::chrono_literals;

// Reads errno as it stands, so call it directly after the failed system call.
base::Error ErrnoError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

int64_t Nanos(base::Time t) { return t.time_since_epoch().count(); }

}  // namespace

// State, error and finish time change under one lock, so Status never pairs a new state with an
// old error. A zero finish time marks a recording still under way, which RecordingList never
// drops.
void Recording::Set(std::string_view s, std::string e) {
  std::lock_guard lock(mu);
  state = std::string(s);
  err = std::move(e);
  finished = s == kRecordRecording || s == kRecordWaiting ? base::Time{} : base::Now();
}

bool Recording::Running() {
  std::lock_guard lock(mu);
  return state == kRecordRecording || state == kRecordWaiting;
}

std::string Recording::LastError() {
  std::lock_guard lock(mu);
  return err;
}

session::RecordStatus Recording::Status() {
  std::lock_guard lock(mu);
  return {.id = open.record->id,
          .state = state,
          .error = err,
          .bytes = bytes.load(),
          .started = started,
          .path = open.record->path};
}

// Strictly below the root: the root itself does not count. The check for a slash after the prefix
// keeps /media2/a.ts out of /media, and "/" needs its own case because no second slash follows it.
// `path` has to be cleaned already; only the root is cleaned here.
bool Within(const std::string& path, const std::string& root) {
  std::string r = base::path::Clean(root);
  if (r == "/") return path.starts_with("/") && path != "/";
  return path.size() > r.size() + 1 && path.starts_with(r) && path[r.size()] == '/';
}

base::Result<std::string> RecordPath(const std::string& path,
                                     const std::vector<std::string>& roots) {
  if (!path.starts_with("/")) {
    return base::WithDetail(ErrInvalid,
                            fmt::format("recording path {} is not absolute", base::Quote(path)));
  }
  // Cleaning comes before the root check, so /media/../etc/x is judged as /etc/x.
  std::string full = base::path::Clean(path);
  if (std::none_of(roots.begin(), roots.end(),
                   [&](const std::string& r) { return !r.empty() && Within(full, r); })) {
    return base::WithDetail(ErrInvalid,
                            fmt::format("recording path {} is outside this worker's media", full));
  }
  // lstat does not follow links, so even a dangling symlink at the target counts as existing.
  struct stat st;
  if (::lstat(full.c_str(), &st) == 0) {
    return base::WithDetail(ErrInvalid, fmt::format("{} already exists", full));
  }
  return full;
}

// ---- the manager's recordings ----

base::Status Manager::PrepareRecord(const std::string& client, const session::Open& open) {
  if (LiveTuners(open).empty()) {
    return base::WithDetail(session::ErrNotPlaced,
                            "none of the recording's tuners is one this worker was given");
  }
  const session::Record& want = *open.record;
  std::string id = client + "/" + open.key;
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(mu_);
    if (closed_) return session::ErrNotPlaced.ToError();
    // A repeated request for a running recording only moves its end time, and must name the same
    // path and channel. A finished one falls through and is replaced in the map by a new
    // Recording.
    if (auto it = recordings_.find(id); it != recordings_.end() && it->second->Running()) {
      const session::Record& have = *it->second->open.record;
      if (have.path != want.path || have.channel != want.channel) {
        return base::WithDetail(
            ErrInvalid,
            fmt::format("recording {} is already running to another path or channel", open.key));
      }
      it->second->until.store(Nanos(want.until));
      return base::Ok();
    }
    std::vector<std::string> roots =
        cfg_.media_roots ? cfg_.media_roots() : std::vector<std::string>{};
    auto full = RecordPath(want.path, roots);
    if (!full) return full.error();
    if (cfg_.record_root) {
      // The innermost root holding the path is the library folder the recording goes into.
      std::string root;
      // With roots /media and /media/tv, /media/tv/a.ts yields /media/tv, whatever order they are
      // listed in. Lengths are compared after cleaning, so a trailing slash does not count.
      for (const auto& r : roots) {
        if (!r.empty() && Within(*full, r) && base::path::Clean(r).size() > root.size()) {
          root = base::path::Clean(r);
        }
      }
      if (std::string why = cfg_.record_root(root); !why.empty()) {
        return base::WithDetail(session::ErrNotPlaced, why);
      }
    }
    if (auto st = base::fs::MkdirAll(base::path::Dir(*full), 0777); !st) {
      return base::Wrap(st.error(), "recording directory");
    }
    rec = std::make_shared<Recording>();
    rec->key = open.key;
    rec->open = open;
    rec->full = *full;
    rec->started = base::Now();
    // Set directly, without Set or the lock, since no other thread can reach the recording before
    // it enters the map.
    rec->state = std::string(kRecordWaiting);
    rec->until.store(Nanos(want.until));
    struct stat st;
    if (::stat(rec->Partial().c_str(), &st) == 0) {
      // Carried on after a restart: the next piece's clock follows the file's last stamps.
      rec->bytes.store(st.st_size);
      rec->timeline.ObserveFile(rec->Partial());
    }
    std::tie(rec->ctx, rec->cancel) = base::WithCancel(base::Context::Background());
    recordings_[id] = rec;
    // The task holds its own reference, so the Recording outlives its removal from the map.
    record_tasks_.Go([this, rec] { RunRecording(rec); });
  }
  return base::Ok();
}

// Each pass captures one piece, and the end time is read afresh around it, so an extension made
// meanwhile is honoured. The loop ends when the time is up or the context is cancelled; a
// recording whose end has already passed goes straight to FinishRecording, which still keeps bytes
// carried over from before.
void Manager::RunRecording(const std::shared_ptr<Recording>& rec) {
  const base::Duration retry =
      cfg_.record_retry > base::Duration::zero() ? cfg_.record_retry : kRecordRetry;
  for (;;) {
    base::Duration left = rec->Until() - base::Now();
    if (left <= base::Duration::zero() || rec->ctx.Done()) break;
    base::Status st = Capture(*rec, left);
    // Stored before the exit check below, so that FinishRecording can report this error if nothing
    // was ever recorded.
    if (!st) rec->Set(kRecordWaiting, st.error().Message());
    if (rec->ctx.Done() || rec->Until() - base::Now() <= capture::kEndSlack) break;
    if (st) rec->Set(kRecordWaiting, "tuner stream ended early");
    if (std::string e = rec->LastError(); !e.empty()) {
      Log(Level::kWarn, "recording interrupted",
          {{"recording", rec->key}, {"channel", rec->open.record->channel}, {"error", e}});
    } else {
      Log(Level::kWarn, "recording interrupted",
          {{"recording", rec->key}, {"channel", rec->open.record->channel}});
    }
    (void)rec->ctx.Sleep(retry);
  }
  FinishRecording(*rec);
  rec->done->Close();
}

// Captures one piece, tuning for at most `left`. Tuners and lineup are looked up anew on each
// attempt, so a failure here is only final if no later attempt succeeds before the end time.
base::Status Manager::Capture(Recording& rec, base::Duration left) {
  std::vector<std::string> tuners = LiveTuners(rec.open);
  if (tuners.empty()) {
    return base::Errorf("none of the recording's tuners is one this worker was given");
  }
  auto lineup = lineups_.Get(rec.ctx, tuners);
  if (!lineup) return lineup.error();
  const std::string& number = rec.open.record->channel;
  auto c = std::find_if(lineup->channels.begin(), lineup->channels.end(),
                        [&](const hdhomerun::Channel& c) { return c.number == number; });
  if (c == lineup->channels.end()) return base::Errorf("channel {} is not in the lineup", number);
  if (!c->playable) return base::Errorf("channel {}: {}", number, c->reason);
  // The address comes from the device: only plain HTTP(S) is read.
  if (auto ok = CheckStreamURL(c->stream_url); !ok) return ok;
  auto address = capture::WithDuration(c->stream_url, left);
  if (!address) return address.error();

  bool ac4 = base::text::EqualFoldASCII(c->audio_codec, "AC4");
  base::Time deadline = rec.Until();
  return capture::Capture(
      rec.ctx,
      {.url = *address,
       .partial = rec.Partial(),
       .until = [&rec] { return rec.Until(); },
       .bytes = &rec.bytes,
       .ac4 = ac4,
       .timeline = &rec.timeline},
      {.stall = cfg_.record_stall > base::Duration::zero() ? cfg_.record_stall : kRecordStall,
       .busy = "every tuner is busy",
       .ffmpeg = cfg_.ffmpeg_bin,
       .opened =
           [&] {
             // Clears the error of an earlier failed attempt as the state changes to recording.
             rec.Set(kRecordRecording, "");
             Log(Level::kInfo, "recording",
                 {{"recording", rec.key},
                  {"channel", number},
                  {"until", base::FormatRFC3339(deadline)},
                  {"ac4", ac4}});
           },
       .hold = [&]() -> std::shared_ptr<void> { return enc_.RecordLease(RecordOwner(rec.key)); }});
}

void Manager::FinishRecording(Recording& rec) {
  // On shutdown the partial file stays where it is, so that a later PrepareRecord for the same
  // path can carry it on. This is tested first because the bytes check below would rename it as a
  // finished recording.
  if (rec.shutdown.load()) {
    rec.Set(kRecordFailed, "worker shut down");
    return;
  }
  // The count includes bytes from earlier pieces, so a recording whose last attempts failed still
  // ends as done with what it has.
  if (rec.bytes.load() > 0) {
    if (::rename(rec.Partial().c_str(), rec.full.c_str()) != 0 && errno != ENOENT) {
      rec.Set(kRecordFailed, ErrnoError("rename", rec.Partial()).Message());
      return;
    }
    rec.Set(kRecordDone, "");
    Log(Level::kInfo, "recording finished",
        {{"recording", rec.key},
         {"channel", rec.open.record->channel},
         {"path", rec.full},
         {"bytes", rec.bytes.load()}});
    return;
  }
  ::unlink(rec.Partial().c_str());
  std::string last = rec.LastError();
  rec.Set(kRecordFailed, last.empty() ? "nothing was recorded" : last);
}

base::Result<session::RecordStatus> Manager::StopRecording(const std::string& client,
                                                           const std::string& key) {
  std::shared_ptr<Recording> rec;
  {
    std::lock_guard lock(mu_);
    auto it = recordings_.find(client + "/" + key);
    if (it == recordings_.end()) return session::ErrNotFound.ToError();
    rec = it->second;
  }
  // Waiting for the gate makes the returned status final: a recording stopped with bytes on disk
  // reports done, not recording. mu_ is released by then, so other calls are not held up.
  rec->cancel();
  rec->done->Wait();
  return rec->Status();
}

std::vector<std::shared_ptr<Recording>> Manager::RecordingList() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Recording>> out;
  base::Time now = base::Now();
  // Listing also prunes: recordings finished longer ago than kRecordKeep leave the map here, but
  // their files are not touched.
  for (auto it = recordings_.begin(); it != recordings_.end();) {
    base::Time finished;
    {
      std::lock_guard rlock(it->second->mu);
      finished = it->second->finished;
    }
    if (finished != base::Time{} && now - finished > kRecordKeep) {
      it = recordings_.erase(it);
      continue;
    }
    out.push_back(it->second);
    ++it;
  }
  return out;
}

void Manager::StopRecordings() {
  std::vector<std::shared_ptr<Recording>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, rec] : recordings_) all.push_back(rec);
  }
  for (auto& rec : all) {
    // Must precede the cancel: the task may reach FinishRecording at once, and without the flag it
    // would rename or delete the partial file.
    rec->shutdown.store(true);
    rec->cancel();
    rec->done->Wait();
  }
  // The gate closes shortly before the task function returns, so the tasks themselves are waited
  // for too.
  record_tasks_.Wait();
}

}  // namespace salverin::media::engine
