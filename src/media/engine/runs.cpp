#include "media/engine/runs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "media/stream/initsegment.h"
#include "media/stream/vod.h"

namespace salverin::media::engine {
namespace {

using base::log::Level;

int64_t NowNanos() { return base::UnixNanos(base::Now()); }

std::string RunName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "run-%03d", n);
  return name;
}

// Not "run-": the cache never answers a media segment from a header run's folder.
std::string HeaderName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "head-%03d", n);
  return name;
}

}  // namespace

// ---- one run ----

double Run::T(int64_t i) const {
  if (i < 0) return 0;
  if (i < static_cast<int64_t>(bounds.size())) return bounds[static_cast<size_t>(i)];
  return duration;
}

std::string Run::SegmentPath(int64_t index) const {
  return base::path::Join({dir, "seg" + std::to_string(index) + ".m4s"});
}

int64_t Run::Produced() const {
  int64_t i = start_index;
  while (i < static_cast<int64_t>(bounds.size()) && FileReady(SegmentPath(i))) ++i;
  return i;
}

bool Run::Ended() {
  std::lock_guard lock(mu);
  return done;
}

bool Run::Covers(int64_t index) {
  if (Ended() || index < start_index) return false;
  int64_t frontier = Produced();
  return index <= frontier || T(index) - T(frontier) <= kJoinAhead;
}

void Run::Want(int64_t index) {
  int64_t w = wanted.load();
  while (w < index && !wanted.compare_exchange_weak(w, index)) {
  }
  wanted_at = NowNanos();
  if (paused) Resume();
}

void Run::Suspend() {
  std::lock_guard sig(signals);
  {
    std::lock_guard lock(mu);
    if (done || !started) return;
  }
  if (pipeline ? pipeline->Signal(SIGSTOP) : static_cast<bool>(ffexec::Signal(*cmd, SIGSTOP))) {
    paused = true;
  }
}

void Run::Resume() {
  std::lock_guard sig(signals);
  {
    std::lock_guard lock(mu);
    if (done || !started) return;
  }
  if (pipeline ? pipeline->Signal(SIGCONT) : static_cast<bool>(ffexec::Signal(*cmd, SIGCONT))) {
    paused = false;
  }
}

void Run::Pace() {
  double ahead = T(Produced()) - T(wanted);
  // A run held at what was asked for goes on only once the reader asks for what it is making:
  // resumed at half the throttle, it would run on, half the time, beyond what anyone asked.
  double limit = warm ? 0 : throttle;
  double resume_at = warm ? 0 : throttle / 2;
  if (ahead > limit && !paused) {
    Suspend();
  } else if (ahead <= resume_at && paused) {
    Resume();
  }
}

void Run::BeginStop() {
  {
    std::lock_guard lock(mu);
    if (!has_process || done) return;
    stopping = true;
  }
  Resume();
  cancel();
}

void Run::WaitDone() {
  std::unique_lock lock(mu);
  if (!has_process) return;
  cv.wait(lock, [&] { return done; });
}

void Run::Finish(std::optional<base::Error> e) {
  std::unique_ptr<slots::Lease> held;
  {
    std::lock_guard lock(mu);
    if (done || finishing) return;
    finishing = true;
    if (!err) err = std::move(e);
    held = std::move(lease);
  }
  // The places are given back before anyone waiting for the end is woken.
  if (release) release();
  if (held) held->Release();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
}

std::shared_ptr<Run> EndedRun(int number, std::string dir, int64_t start, base::Error err) {
  auto r = std::make_shared<Run>();
  r->number = number;
  r->dir = std::move(dir);
  r->start_index = start;
  r->done = true;
  r->err = std::move(err);
  return r;
}

base::Status CopyInit(const std::string& from, const std::string& to, bool neutralize) {
  auto data = base::fs::ReadFile(from);
  if (!data) return data.error();
  if (neutralize) stream::NeutralizeDolbyVision(*data);
  return WriteInit(to, *data);
}

base::Status WriteInit(const std::string& to, std::string_view data) {
  auto suffix = base::RandomHex(4);
  if (!suffix) return suffix.error();
  std::string tmp = to + "." + *suffix + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::Errorf("create {}: {}", tmp, std::strerror(errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Errorf("write {}: {}", tmp, std::strerror(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("close {}: {}", tmp, std::strerror(e));
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename {}: {}", tmp, std::strerror(e));
  }
  return base::Ok();
}

// ---- the runs of the sessions ----

FFmpegRuns::~FFmpegRuns() { tasks_.Wait(); }

std::shared_ptr<SegmentRuns> NewFFmpegRuns() { return std::make_shared<FFmpegRuns>(); }

void FFmpegRuns::Drop(Track& t, std::shared_ptr<Run> run,
                      std::vector<std::shared_ptr<Run>>& stopped) {
  auto it = t.procs.find(run);
  if (it != t.procs.end()) {
    for (const std::string& reader : it->second) {
      auto r = t.by_reader.find(reader);
      if (r != t.by_reader.end() && r->second == run) t.by_reader.erase(r);
    }
    t.procs.erase(it);
  }
  run->BeginStop();
  stopped.push_back(std::move(run));
}

void FFmpegRuns::Assign(Track& t, const std::string& reader, const std::shared_ptr<Run>& run,
                        std::vector<std::shared_ptr<Run>>& stopped) {
  auto cur = t.by_reader.find(reader);
  if (cur != t.by_reader.end() && cur->second != run) {
    std::shared_ptr<Run> prev = cur->second;
    auto set = t.procs.find(prev);
    if (set != t.procs.end()) {
      set->second.erase(reader);
      if (set->second.empty()) Drop(t, prev, stopped);
    }
  }
  t.by_reader[reader] = run;
  t.procs[run].insert(reader);
}

std::shared_ptr<Run> FFmpegRuns::Start(VODSession& s, Track& t, const std::string& reader,
                                       int64_t index, std::vector<std::shared_ptr<Run>>& stopped) {
  if (s.gone) return EndedRun(0, "", index, session::ErrNotPlaced.ToError());
  int number = ++t.runs;
  std::string dir = base::path::Join({t.dir, RunName(number)});
  auto attach_ended = [&](base::Error err) {
    auto r = EndedRun(number, dir, index, std::move(err));
    Assign(t, reader, r, stopped);
    return r;
  };
  if (::mkdir(dir.c_str(), 0755) != 0) {
    return attach_ended(base::Errorf("mkdir {}: {}", dir, std::strerror(errno)));
  }
  RunHost& host = *s.host;
  auto source = host.SourcePath(t.vod.path);
  if (!source) return attach_ended(source.error());
  stream::VOD vod = t.vod;
  vod.path = *source;
  auto admitted = host.Admit(s, t, vod);
  if (!admitted) return attach_ended(admitted.error());

  auto run = std::make_shared<Run>();
  run->number = number;
  run->dir = dir;
  run->start_index = index;
  run->bounds = t.spec.boundaries;
  run->duration = t.spec.duration_s;
  run->throttle =
      t.spec.transcode.throttle_seconds >= 1 ? t.spec.transcode.throttle_seconds : kDefaultThrottle;
  run->hardware = admitted->hardware;
  run->encoder = stream::EncoderLabel(vod, admitted->encoder);
  run->release = admitted->release;
  run->needs_slot = vod.video && !vod.video->encode.copy;
  run->warm = admitted->warm;
  run->watch = admitted->watch;
  run->wanted = index;
  run->wanted_at = NowNanos();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  run->ctx = ctx;
  run->cancel = cancel;
  run->has_process = true;
  run->pipeline = host.Pipeline(ctx, index, dir, vod);
  if (!run->pipeline) {
    run->cmd =
        ffexec::Command(ctx, host.FFmpegBin(), host.Args(index, dir, vod, admitted->encoder));
    // Without a watch the progress is not read: the files tell.
    run->cmd->Spec().capture_stdout = run->watch != nullptr;
    run->cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  }
  Assign(t, reader, run, stopped);
  return run;
}

std::shared_ptr<Run> FFmpegRuns::StartHeader(VODSession& s, Track& t) {
  if (s.gone || !t.vod.video || t.vod.video->encode.copy) return nullptr;
  RunHost& host = *s.host;
  int number = ++t.headers;
  std::string dir = base::path::Join({t.dir, HeaderName(number)});
  if (::mkdir(dir.c_str(), 0755) != 0) return nullptr;
  auto source = host.SourcePath(t.vod.path);
  if (!source) return nullptr;
  stream::VOD vod = t.vod;
  vod.path = *source;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  if (host.Pipeline(ctx, 0, dir, vod)) {
    cancel();
    return nullptr;
  }
  auto admitted = host.Admit(s, t, vod);
  if (!admitted) {
    cancel();
    return nullptr;
  }
  auto run = std::make_shared<Run>();
  run->number = number;
  run->dir = dir;
  run->start_index = 0;
  run->bounds = t.spec.boundaries;
  run->duration = t.spec.duration_s;
  run->hardware = admitted->hardware;
  run->encoder = stream::EncoderLabel(vod, admitted->encoder);
  run->release = admitted->release;
  run->header = true;
  run->ctx = ctx;
  run->cancel = cancel;
  run->has_process = true;
  std::vector<std::string> args = host.Args(0, dir, vod, admitted->encoder);
  // Output options go before the output's name, the last argument.
  args.insert(args.end() - 1, {"-frames:v", std::to_string(kHeaderFrames)});
  run->cmd = ffexec::Command(ctx, host.FFmpegBin(), std::move(args));
  run->cmd->Spec().capture_stdout = false;
  run->cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  return run;
}

namespace {

// Wakes a waiter as soon as a file is finished in a folder (ffmpeg writes each file under a
// temporary name and renames it), or as soon as the context it was made with ends: through
// inotify on Linux; elsewhere, and when the folder cannot be watched, the waiter sleeps its
// whole period (woken only by the context).
class FolderWatch {
 public:
  FolderWatch(const std::string& dir, const base::Context& ctx) {
#if defined(__linux__)
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) {
      wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (wake_ >= 0) {
        ended_ = ctx.OnCancel([fd = wake_] {
          uint64_t one = 1;
          (void)!::write(fd, &one, sizeof one);
        });
      }
    }
#else
    (void)dir;
    (void)ctx;
#endif
  }
  ~FolderWatch() {
    // The registration goes first: its callback writes to wake_.
    ended_.Release();
    if (wake_ >= 0) ::close(wake_);
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits at most d for a file finished in the folder; false once ctx has ended.
  bool Wait(const base::Context& ctx, base::Duration d) {
#if defined(__linux__)
    if (fd_ >= 0) {
      if (ctx.Done()) return false;
      std::array<pollfd, 2> p{pollfd{.fd = fd_, .events = POLLIN, .revents = 0},
                              pollfd{.fd = wake_, .events = POLLIN, .revents = 0}};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      (void)::poll(p.data(), wake_ >= 0 ? 2 : 1, static_cast<int>(std::max<int64_t>(1, ms)));
      std::array<char, 4096> events{};
      while (::read(fd_, events.data(), events.size()) > 0) {
      }
      return !ctx.Done();
    }
#endif
    return ctx.Sleep(d);
  }

 private:
  int fd_ = -1;
  int wake_ = -1;
  base::CancelRegistration ended_;
};

}  // namespace

void FFmpegRuns::Launch(VODSession& s, Track& t, const std::shared_ptr<Run>& run) {
  RunHost& host = *s.host;
  bool beside = host.Slots() == SlotWait::kBesideRun;
  std::unique_ptr<slots::Lease> lease;
  RunHost::Leaser leaser;
  if (run->needs_slot) {
    leaser = host.Lease(s, run->hardware);
    if (!beside) lease = leaser(run->ctx);
  }
  if (!run->header) host.LogStart(s, t, *run);
  {
    std::lock_guard lock(run->mu);
    run->lease = std::move(lease);
    if (run->stopping) {
      // Dropped before it began: nothing to run.
    } else if (auto st = run->pipeline ? run->pipeline->Start() : run->cmd->Start(); !st) {
      run->err = st.error();
    } else {
      run->started = true;
    }
  }
  if (!run->started) {
    run->cancel();
    run->Finish(std::nullopt);
    return;
  }
  if (run->watch) {
    run->watch->Started(run->ctx, run->pipeline ? run->pipeline->Pid() : run->cmd->Pid());
  }
  if (leaser && beside) {
    // Neither the run's first segment nor the session's lock waits for the slot; the run holds
    // it from when it comes until the run ends.
    tasks_.Go([run, leaser] {
      std::unique_ptr<slots::Lease> got = leaser(run->ctx);
      {
        std::lock_guard lock(run->mu);
        if (!run->done && !run->finishing && !run->stopping) {
          run->lease = std::move(got);
          return;
        }
      }
      if (got) got->Release();
    });
  }
  RunHost::ExitLog log = host.LogExit(s, t);
  tasks_.Go([run, log] {
    if (run->pipeline) {
      // Read even without a watch: the packager's progress must not fill its pipe.
      run->pipeline->Progress([&](const ffexec::Progress& p) {
        if (run->watch) run->watch->Progress(p);
      });
      std::optional<base::Error> err = run->pipeline->Wait();
      if (run->ctx.Done()) err.reset();
      // The pipeline logs its own failures.
      run->cancel();
      run->Finish(std::move(err));
      return;
    }
    if (run->watch) {
      (void)ffexec::ParseProgress(*run->cmd->Process(),
                                  [&](const ffexec::Progress& p) -> base::Status {
                                    run->watch->Progress(p);
                                    return base::Ok();
                                  });
    }
    auto st = run->cmd->Wait();
    std::optional<base::Error> err;
    bool stopped_by_us = run->ctx.Done();
    if (!stopped_by_us && (!st || !st->Success())) {
      std::string tail(base::text::TrimSpace(run->cmd->Process()->StderrTail()));
      base::Error cause = st ? base::Error(st->String()) : st.error();
      err = base::Error(fmt::format("ffmpeg: {}: {}", cause.Message(), tail), cause);
      if (log) log(*err);
    }
    run->cancel();
    run->Finish(std::move(err));
  });
  // The pacer looks again whenever the run finishes a file (a run far enough ahead stops at once,
  // not one look later: a copy or an audio run makes many segments in that time, on the cores
  // the other tracks' first segments need), and at least every kPaceEvery.
  tasks_.Go([run] {
    FolderWatch watch(run->dir, run->ctx);
    while (!run->Ended()) {
      run->Pace();
      if (watch.Wait(run->ctx, kPaceEvery)) continue;
      // Ending: the exit watcher finishes the run next.
      std::unique_lock lock(run->mu);
      run->cv.wait_for(lock, kPaceEvery, [&] { return run->done; });
    }
  });
}

bool FFmpegRuns::Superseded(const base::Context& ctx, VODSession& s, Track& t,
                            const std::string& reader, const std::shared_ptr<Run>& run) {
  if (ctx.Done()) return false;
  std::lock_guard lock(s.mu);
  auto it = t.by_reader.find(reader);
  return it == t.by_reader.end() || it->second != run;
}

base::Status WaitForFile(const base::Context& ctx, const std::string& path,
                         const std::shared_ptr<Run>& run) {
  FolderWatch watch(run->dir, ctx);
  for (;;) {
    if (FileReady(path)) return base::Ok();
    {
      std::lock_guard lock(run->mu);
      if (run->done) {
        if (FileReady(path)) return base::Ok();
        if (run->err) return *run->err;
        return base::Error("ffmpeg finished without producing the segment");
      }
    }
    if (!watch.Wait(ctx, kPollEvery)) {
      auto err = *ctx.Err();
      if (base::Is(err, base::ErrDeadlineExceeded)) return session::ErrNotReady.ToError();
      return err;
    }
  }
}

namespace {

void WaitAll(const std::vector<std::shared_ptr<Run>>& runs) {
  for (const auto& r : runs) r->WaitDone();
}

// An ended header run that gave no initialisation segment (not one that was stopped).
bool HeaderFailed(Run& run) {
  std::lock_guard lock(run.mu);
  return run.done && !run.stopping && (run.err || !FileReady(run.SegmentPath(run.start_index)));
}

}  // namespace

base::Result<std::string> FFmpegRuns::Segment(const base::Context& ctx, VODSession& s, Track& t,
                                              int64_t index, const std::string& reader) {
  bool first = true;
  for (;;) {
    std::vector<std::shared_ptr<Run>> stopped;
    std::shared_ptr<Run> run;
    bool launch = false;
    {
      std::lock_guard lock(s.mu);
      if (auto st = s.Touch(reader); !st) return st.error();
      if (std::string path = s.Existing(t, index); !path.empty()) return path;
      auto cur = t.by_reader.find(reader);
      if (cur != t.by_reader.end() && cur->second->Covers(index)) run = cur->second;
      for (auto it = t.procs.begin(); !run && it != t.procs.end(); ++it) {
        if (it->first->Covers(index)) {
          run = it->first;
          Assign(t, reader, run, stopped);
        }
      }
      if (!run && !first) {
        // Released below, after the lock.
      } else if (!run) {
        run = Start(s, t, reader, index, stopped);
        launch = run->has_process;
      }
    }
    WaitAll(stopped);
    if (!run) return session::ErrSuperseded.ToError();
    if (launch) Launch(s, t, run);
    run->Want(index);
    auto st = WaitForFile(ctx, run->SegmentPath(index), run);
    if (st) return run->SegmentPath(index);
    if (!Superseded(ctx, s, t, reader, run)) return st.error();
    first = false;
  }
}

base::Result<std::string> FFmpegRuns::Init(const base::Context& ctx, VODSession& s, Track& t,
                                           const std::string& reader, int64_t index) {
  // An encoded track's initialisation segment comes from a header run first: a reader's run
  // makes it only with its first whole segment, and a player that starts or switches to another
  // place asks for it before the segment there, which would then wait for two runs' starts.
  return InitFrom(ctx, s, t, reader, index, true);
}

base::Result<std::string> FFmpegRuns::InitWhere(const base::Context& ctx, VODSession& s, Track& t,
                                                const std::string& reader, int64_t index) {
  return InitFrom(ctx, s, t, reader, index, false);
}

base::Result<std::string> FFmpegRuns::InitFrom(const base::Context& ctx, VODSession& s, Track& t,
                                               const std::string& reader, int64_t index,
                                               bool header) {
  bool header_tried = !header;
  for (;;) {
    std::vector<std::shared_ptr<Run>> stopped;
    std::shared_ptr<Run> run;
    std::shared_ptr<Run> beside;
    bool launch = false;
    {
      std::lock_guard lock(s.mu);
      if (auto st = s.Touch(reader); !st) return st.error();
      if (!t.init_path.empty()) return t.init_path;
      auto reused = s.host->Inits().Reuse(t);
      if (!reused) return reused.error();
      if (!reused->empty()) {
        t.init_path = *reused;
        return t.init_path;
      }
      // A reader's run that made its first segment has it already.
      for (const auto& [r, readers] : t.procs) {
        if (FileReady(r->SegmentPath(r->start_index))) run = r;
      }
      // A reader's run under way (a warm-up or a segment request started it where the reader
      // plays) brings it with its first segment, the one the reader asks next: a header run
      // beside it would only take its cores.
      bool under_way = false;
      for (const auto& [r, readers] : t.procs) under_way = under_way || !r->Ended();
      if (!run && !header_tried && !under_way) {
        header_tried = true;
        if (t.header && !t.header->Ended()) {
          run = t.header;
        } else if (t.header && HeaderFailed(*t.header)) {
          // Once a header run of the track failed, its readers' runs make the segment.
        } else {
          // The reader's run starts as it would have without a header run (the segment asked
          // next is most often the first), and first, so that a worker with room for one more
          // transcode gives it to the reader; the header run starts beside it only when there is
          // room for it too.
          auto cur = t.by_reader.find(reader);
          if (cur == t.by_reader.end() || cur->second->Ended()) {
            beside = Start(s, t, reader, index, stopped);
            if (!beside->has_process) beside.reset();
          }
          if (auto h = StartHeader(s, t)) {
            t.header = h;
            run = h;
            launch = true;
          }
        }
      }
      auto cur = t.by_reader.find(reader);
      if (!run && cur != t.by_reader.end() && !cur->second->Ended()) run = cur->second;
      for (auto it = t.procs.begin(); !run && it != t.procs.end(); ++it) {
        if (!it->first->Ended()) run = it->first;
      }
      if (!run) {
        run = Start(s, t, reader, index, stopped);
        launch = run->has_process;
      }
    }
    WaitAll(stopped);
    if (launch) Launch(s, t, run);
    if (beside) Launch(s, t, beside);
    run->Want(run->start_index);
    // A run's init.mp4 is complete once its first media segment exists.
    auto st = WaitForFile(ctx, run->SegmentPath(run->start_index), run);
    if (!st && run->header) {
      // A reader's run makes it instead.
      if (ctx.Done()) return st.error();
      continue;
    }
    if (st) {
      // Under the lock: a session removed meanwhile writes nothing into a folder that a newer
      // session of the same key may use already.
      std::lock_guard lock(s.mu);
      if (s.gone) return session::ErrNotPlaced.ToError();
      if (!t.init_path.empty()) return t.init_path;
      auto kept = s.host->Inits().Keep(t, *run);
      if (!kept) return kept.error();
      t.init_path = *kept;
      return *kept;
    }
    if (!Superseded(ctx, s, t, reader, run)) return st.error();
  }
}

Waiter FFmpegRuns::CloseReader(VODSession& s, const std::string& reader) {
  std::vector<std::shared_ptr<Run>> stopped;
  for (auto& [id, t] : s.tracks) {
    auto cur = t->by_reader.find(reader);
    if (cur == t->by_reader.end()) continue;
    std::shared_ptr<Run> run = cur->second;
    t->by_reader.erase(cur);
    auto set = t->procs.find(run);
    if (set == t->procs.end()) continue;
    set->second.erase(reader);
    if (set->second.empty()) Drop(*t, run, stopped);
  }
  return [stopped] { WaitAll(stopped); };
}

Waiter FFmpegRuns::DropAll(VODSession& s) {
  std::vector<std::shared_ptr<Run>> stopped;
  for (auto& [id, t] : s.tracks) {
    while (!t->procs.empty()) Drop(*t, t->procs.begin()->first, stopped);
    if (t->header) {
      t->header->BeginStop();
      stopped.push_back(std::move(t->header));
      t->header.reset();
    }
  }
  return [stopped] { WaitAll(stopped); };
}

Waiter FFmpegRuns::StopIdle(VODSession& s, base::Time cutoff, int& count) {
  std::vector<std::shared_ptr<Run>> stopped;
  int64_t cut = base::UnixNanos(cutoff);
  for (auto& [id, t] : s.tracks) {
    std::vector<std::shared_ptr<Run>> idle;
    for (auto& [run, readers] : t->procs) {
      if (run->Ended() || run->wanted_at < cut) idle.push_back(run);
    }
    for (auto& run : idle) Drop(*t, run, stopped);
  }
  count = static_cast<int>(stopped.size());
  return [stopped] { WaitAll(stopped); };
}

}  // namespace salverin::media::engine
