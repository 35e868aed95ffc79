// The engine's view of itself and its upkeep: the worker's tuners, the status of every session,
// the viewer count, the load report and the housekeeping sweep of readers, runs and caches.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "media/engine/budget.h"
#include "media/engine/engine.h"
#include "media/engine/runs.h"

namespace salverin::media::engine {
namespace {

namespace stdfs = std::filesystem;
using base::Time;
using base::log::Level;

// An on-demand session that survived the expiry pass of a sweep.
struct Kept {
  std::string id;
  std::shared_ptr<VODSession> s;
  // The last access as the first pass read it; eviction compares it with the current value to
  // notice use in between.
  Time since;
  int64_t bytes = 0;
};

}  // namespace

// Adds up regular files and does not follow symbolic links or count them. A missing folder gives
// 0, and an error that ends the walk gives the sum so far.
int64_t DirBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(dir, stdfs::directory_options::skip_permission_denied, ec);
  for (stdfs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, which ends the loop: a file deleted during the walk is then skipped and
    // the rest is still counted.
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec || stdfs::is_directory(st)) continue;
    if (stdfs::is_regular_file(st)) {
      auto n = it->file_size(sec);
      if (!sec) total += static_cast<int64_t>(n);
    }
  }
  return total;
}

// ---- tuners ----

void Manager::SetTuners(const std::vector<std::string>& tuners) {
  std::vector<std::string> list;
  for (const std::string& t : tuners) {
    // Duplicates are compared after normalising, so two spellings of one address become one entry.
    // Addresses that do not parse are dropped, and the first occurrence sets the order.
    auto url = session::TunerURL(t);
    if (!url) continue;
    if (std::find(list.begin(), list.end(), *url) == list.end()) list.push_back(*url);
  }
  std::lock_guard lock(mu_);
  tuners_ = std::move(list);
}

std::vector<std::string> Manager::Tuners() {
  std::lock_guard lock(mu_);
  return tuners_;
}

// ---- status, viewers and the load report ----

session::Status Manager::Status() {
  // The sessions are copied out under mu_ and then locked one at a time, so a busy session does
  // not hold up the whole manager. The shared pointers keep a session valid if it is removed
  // meanwhile.
  std::vector<std::shared_ptr<VODSession>> vods;
  std::vector<std::shared_ptr<FileSession>> files;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) vods.push_back(s);
    for (const auto& [id, f] : files_) files.push_back(f);
  }
  session::Status st;
  for (const auto& f : files) {
    std::lock_guard lock(f->mu);
    st.sessions.push_back({.key = f->key,
                           .kind = std::string(session::kKindFile),
                           .readers = static_cast<int>(f->readers.size()),
                           .running = false,
                           .bytes = 0,
                           .last_access = f->last_access});
  }
  for (const auto& s : vods) {
    std::lock_guard lock(s->mu);
    bool running = false;
    for (const auto& [id, t] : s->tracks) {
      for (const auto& [run, readers] : t->procs) {
        if (!run->Ended()) running = true;
      }
    }
    st.sessions.push_back({.key = s->key,
                           .kind = std::string(session::kKindVOD),
                           .readers = static_cast<int>(s->readers.size()),
                           .running = running,
                           .bytes = s->bytes,
                           .last_access = s->last_access});
  }
  for (const auto& s : LiveSessions()) {
    std::lock_guard lock(s->mu);
    st.sessions.push_back({.key = s->key,
                           .kind = std::string(session::kKindLive),
                           .readers = static_cast<int>(s->readers.size()),
                           .running = s->stream && !s->stream->done->Closed(),
                           .bytes = 0,
                           .last_access = s->last_access});
  }
  // Most recently used first; the stable sort leaves ties in the order file, on-demand, live.
  std::stable_sort(st.sessions.begin(), st.sessions.end(),
                   [](const session::SessionStatus& a, const session::SessionStatus& b) {
                     return a.last_access > b.last_access;
                   });
  for (const auto& rec : RecordingList()) st.recordings.push_back(rec->Status());
  return st;
}

int64_t Manager::Viewers() {
  std::vector<std::shared_ptr<VODSession>> vods;
  std::vector<std::shared_ptr<FileSession>> files;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) vods.push_back(s);
    for (const auto& [id, f] : files_) files.push_back(f);
  }
  // A reader counts when its last request is strictly newer than this. One reader in two sessions
  // counts twice, since the sessions are summed separately.
  const Time cutoff = base::Now() - kViewerWindow;
  int64_t n = 0;
  for (const auto& f : files) {
    std::lock_guard lock(f->mu);
    for (const auto& [reader, at] : f->readers) n += at > cutoff ? 1 : 0;
  }
  for (const auto& s : vods) {
    std::lock_guard lock(s->mu);
    for (const auto& [reader, at] : s->readers) n += at > cutoff ? 1 : 0;
  }
  for (const auto& s : LiveSessions()) {
    std::lock_guard lock(s->mu);
    for (const auto& [reader, at] : s->readers) n += at > cutoff ? 1 : 0;
  }
  return n;
}

// Readers, running sessions and recordings are added to what r already holds, so the caller should
// pass a fresh report.
void Manager::Report(session::Report& r) {
  session::Status st = Status();
  r.kinds = {std::string(session::kKindVOD), std::string(session::kKindFile),
             std::string(session::kKindLive), std::string(session::kKindRecord)};
  auto cache = [&r](const std::string& key) {
    // Recordings are offered first and sessions follow from newest to oldest, so when the limit is
    // reached it is the longest unused sessions that are left out.
    if (r.cached.size() >= kMaxCached) return;
    if (std::find(r.cached.begin(), r.cached.end(), key) == r.cached.end()) {
      r.cached.push_back(key);
    }
  };
  for (const auto& rec : st.recordings) {
    cache(rec.id);
    if (rec.state == "waiting" || rec.state == "recording") ++r.recordings;
  }
  for (const auto& s : st.sessions) {
    cache(s.key);
    r.readers += s.readers;
    if (s.running) ++r.running;
  }
  auto [hardware, software] = enc_.InUse();
  r.hardware_transcodes = hardware;
  r.software_transcodes = software;
  r.cache_bytes = CacheBytes();
}

int64_t Manager::CacheBytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

// ---- housekeeping ----

void Manager::Sweep(Time now) {
  // Gathers the slow part of closing runs and sessions, so that it can be done once mu_ is
  // released.
  Cleanup later;
  std::vector<Kept> kept;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    SweepFilesHeld(now);
    std::vector<std::pair<std::string, std::shared_ptr<VODSession>>> expired;
    for (const auto& [id, s] : sessions_) {
      Time since;
      {
        std::lock_guard slock(s->mu);
        since = s->last_access;
        for (auto r = s->readers.begin(); r != s->readers.end();) {
          if (now - r->second <= kReaderIdle) {
            ++r;
            continue;
          }
          // The reader's start and run are dealt with before the erase, which would destroy the
          // key that r->first refers to.
          s->starts.erase(r->first);
          later.waits.push_back(runs_->CloseReader(*s, r->first));
          r = s->readers.erase(r);
        }
        int stopped = 0;
        later.waits.push_back(runs_->StopIdle(*s, now - cfg_.process_idle, stopped));
        if (stopped > 0) {
          Log(Level::kInfo, "session runs stopped while idle",
              {{"session", id}, {"runs", static_cast<int64_t>(stopped)}});
        }
      }
      if (now - since > cfg_.keep) {
        // Set aside and removed after the loop, so that Remove can change sessions_ without
        // upsetting this iteration.
        expired.emplace_back(id, s);
      } else {
        kept.push_back({id, s, since, 0});
      }
    }
    for (const auto& [id, s] : expired) Remove(id, s, later);
  }
  later.Run();

  // Measured without the manager's lock, so that requests go on meanwhile.
  int64_t total = 0;
  for (Kept& k : kept) {
    k.bytes = DirBytes(k.s->dir);
    {
      std::lock_guard slock(k.s->mu);
      k.s->bytes = k.bytes;
    }
    total += k.bytes;
  }
  {
    std::lock_guard lock(mu_);
    // Evict picks the candidates and this callback has the last word: it answers true only for a
    // session it really removed. The checks are needed because sizes were measured without mu_, so
    // the list may be out of date.
    bytes_ = Evict<Kept>(kept, total, now, cfg_.evict_after, cfg_.keep_bytes, [&](Kept& k) {
      auto it = sessions_.find(k.id);
      if (it == sessions_.end() || it->second != k.s) return false;  // replaced or removed
      {
        std::lock_guard slock(k.s->mu);
        // For example, a session last used at 10:00 in the first pass and read again at 10:01
        // during the measuring is kept.
        if (k.s->last_access > k.since) return false;  // used meanwhile
      }
      Remove(k.id, k.s, later);
      return true;
    });
  }
  later.Run();
}

// Sweeps once at the start, then reaps live sessions on each short tick and sweeps when one is
// due. When the context ends, Sleep returns false and the manager is closed.
void Manager::Janitor(const base::Context& ctx) {
  Sweep(base::Now());
  base::Time next = base::Now() + kSweepEvery;
  while (ctx.Sleep(kLiveReapEvery)) {
    ReapLive(base::Now());
    if (base::Now() >= next) {
      Sweep(base::Now());
      // Counted from the end of the sweep, so a slow one is not followed at once by another.
      next = base::Now() + kSweepEvery;
    }
  }
  Close();
}

}  // namespace salverin::media::engine
