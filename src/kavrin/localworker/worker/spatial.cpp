// The three processes of a spatial-audio run, their pipes, relays and shared end.
#include "kavrin/localworker/worker/spatial.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>

#include "base/log.h"
#include "base/text.h"

namespace kavrin::worker {
namespace stream = salverin::media::stream;

namespace {

// Serves only as a label in errors and log lines; the program that is run is the path the caller
// gives.
constexpr std::string_view kRenderer = "kavrin-spatial";

// The -1 left behind makes a second call do nothing, so cleanup paths may overlap without closing
// a number that has since been given to another file.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write to a pipe whose reader is gone fails with EPIPE instead of raising SIGPIPE: the
// signal is blocked on the calling thread and a pending one swallowed at the end.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~NoSigpipe() {
    // The zero timeout takes a pending SIGPIPE and otherwise returns at once. This has to come
    // before the old mask is restored, which would deliver the signal.
    timespec zero{};
    while (sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t set_{}, old_{};
};

// A pipe may accept only part of the data, so the rest is offered again until all is written.
// False means the descriptor is of no more use, as with EPIPE once the reader is gone.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Chunks between a reader and a writer; Put blocks while the queue is full.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t cap) : cap_(cap) {}
  // Does not look at closed_: only Take makes room, so the taking side has to keep draining until
  // the queue is closed, or a full queue blocks this call for good.
  void Put(std::string chunk) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(chunk));
    // One condition variable serves both a Put waiting for room and a Take waiting for data, hence
    // notify_all.
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Nothing once closed and empty.
  std::optional<std::string> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    std::string c = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace

stream::SpatialInput SpatialFromVOD(const stream::VOD& vod, int audio_index) {
  stream::SpatialInput in;
  in.path = vod.path;
  in.container = vod.container;
  in.boundaries = vod.boundaries;
  in.segment_seconds = vod.segment_seconds > 0 ? vod.segment_seconds : 3.0;
  if (vod.video) in.video = *vod.video;
  in.audio_index = audio_index;
  return in;
}

SpatialRun::SpatialRun() = default;

SpatialRun::~SpatialRun() {
  // Joins the threads, which hold raw pointers to this object; destroying a joinable std::thread
  // would end the program. It also runs for a run that New gave up on, whose thread lists are
  // still empty.
  Stop();
  on_cancel_.Release();
}

// Creates the pipes, starts both processes, closes the child ends and only then starts threads, so
// the failure paths have no thread to join.
base::Result<std::unique_ptr<SpatialRun>> SpatialRun::New(const std::string& ffmpeg,
                                                          const std::string& renderer, int start,
                                                          const stream::SpatialInput& in,
                                                          std::chrono::milliseconds start_wait,
                                                          const base::Context& parent) {
  std::unique_ptr<SpatialRun> r(new SpatialRun());
  auto [ctx, cancel] = base::WithCancel(parent);
  r->ctx_ = ctx;
  r->cancel_ = cancel;
  r->ffmpeg_ = ffmpeg;
  r->start_wait_ = start_wait;
  r->on_cancel_ = ctx.OnCancel([raw = r.get()] {
    // Taking the lock before notifying means that a Start which has just tested its condition, but
    // does not sleep yet, cannot miss the cancellation.
    std::lock_guard lock(raw->mu_);
    raw->cv_.notify_all();
  });

  // 0: demux video, 1: demux audio, 2: renderer PCM, 3: video to the packager, 4: PCM to the
  // packager, 5: renderer log. [i][0] reads, [i][1] writes.
  int p[6][2];
  // Set before the first pipe2, so that close_all can run when only some of the pipes exist.
  for (auto& pp : p) pp[0] = pp[1] = -1;
  auto close_all = [&] {
    for (auto& pp : p) {
      CloseFd(pp[0]);
      CloseFd(pp[1]);
    }
  };
  for (auto& pp : p) {
    // Close-on-exec keeps each child from inheriting ends meant for another. A stray copy of a
    // write end would keep its reader from ever seeing the end of the stream.
    if (::pipe2(pp, O_CLOEXEC) != 0) {
      close_all();
      r->cancel_();
      return base::Error("spatial session: no pipes");
    }
  }

  base::Command demux{.program = ffmpeg, .args = stream::SpatialDemuxArgs(start, in)};
  demux.stdout_fd = p[0][1];
  demux.extra_fds = {p[1][1]};
  demux.stderr_tail_bytes = salverin::media::ffexec::kStderrTailBytes;
  auto d = base::Process::Start(ctx, std::move(demux));
  if (!d) {
    close_all();
    r->cancel_();
    return base::Wrap(d.error(), "start the demux");
  }
  r->demux_ = std::move(*d);

  base::Command render{.program = renderer};
  render.stdin_fd = p[1][0];
  render.stdout_fd = p[2][1];
  render.stderr_fd = p[5][1];
  auto rp = base::Process::Start(ctx, std::move(render));
  // The demux already runs and has no waiting thread yet, so it is cancelled and waited for here.
  if (!rp) {
    close_all();
    r->cancel_();
    (void)r->demux_->Wait();
    return base::Wrap(rp.error(), fmt::format("start {}", kRenderer));
  }
  r->render_ = std::move(*rp);

  // The children hold their own copies. If the worker kept these write ends, its relays would
  // never read an end of file; if it kept the read end of the audio pipe, the demux would not
  // notice that the renderer is gone.
  CloseFd(p[0][1]);
  CloseFd(p[1][0]);
  CloseFd(p[1][1]);
  CloseFd(p[2][1]);
  CloseFd(p[5][1]);
  r->video_ = p[3][0];
  r->audio_ = p[4][0];

  r->WaitFor("the demux", r->demux_.get());
  r->WaitFor(std::string(kRenderer), r->render_.get());
  // From here on the threads own these descriptors and close them, so close_all must not be called
  // any more.
  r->relays_.emplace_back([raw = r.get(), from = p[0][0], to = p[3][1]] { raw->Relay(from, to); });
  r->relays_.emplace_back([raw = r.get(), from = p[2][0], to = p[4][1]] { raw->Relay(from, to); });
  r->relays_.emplace_back([raw = r.get(), from = p[5][0]] { raw->ReadLog(from); });
  return r;
}

// Gives the process a thread of its own that waits for its exit. A good exit changes nothing, as
// the other processes may still have data to finish; a bad one ends the whole run.
void SpatialRun::WaitFor(const std::string& name, base::Process* p) {
  waits_.emplace_back([this, name, p] {
    auto st = p->Wait();
    if (st && st->Success()) return;
    base::Error e = st ? base::Error(st->String()) : st.error();
    std::string tail(base::text::TrimSpace(p->StderrTail()));
    if (!tail.empty()) tail_.Write(tail + "\n");
    {
      std::lock_guard lock(mu_);
      // Only the first failure is kept. It is stored before cancel_ runs, because the processes
      // killed by the cancellation fail too and would otherwise hide the cause.
      if (!failure_) failure_ = base::Error(fmt::format("{}: {}", name, e.Message()), e);
    }
    cancel_();
  });
}

// Reads on a second thread and writes on this one, so the source keeps flowing while nobody reads
// the other end, as before the packager starts. The demux feeds video and audio alike: if its
// video output stalled, the renderer might never get the audio it needs to report a start time.
// The queue holds at most 512 chunks of 64 KiB, which is 32 MiB.
void SpatialRun::Relay(int from, int to) {
  ChunkQueue q(kSpatialRelayChunks);
  std::thread reader([&q, from]() mutable {
    for (;;) {
      std::string buf(kSpatialChunkBytes, '\0');
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.resize(static_cast<size_t>(n));
      q.Put(std::move(buf));
    }
    CloseFd(from);
    q.Close();
  });
  {
    NoSigpipe guard;
    while (auto chunk = q.Take()) {
      // After a failed write the descriptor is -1 and later chunks are dropped, but the loop goes
      // on taking them. Leaving it would block the reader in Put and the join below with it.
      if (to >= 0 && !WriteAll(to, *chunk)) CloseFd(to);
    }
  }
  CloseFd(to);
  reader.join();
}

// Cuts the renderer's error output into lines. "start=1.5" sets start_ and wakes Start, and
// "error=text" is kept for Wait. Lines other than a valid start also go to the error tail.
void SpatialRun::ReadLog(int from) {
  std::string buf, line;
  char chunk[4096];
  bool too_long = false;
  auto handle = [&](std::string_view l) {
    size_t eq = l.find('=');
    std::string_view key = eq == std::string_view::npos ? l : l.substr(0, eq);
    std::string_view rest = eq == std::string_view::npos ? "" : l.substr(eq + 1);
    if (eq != std::string_view::npos && key == "start") {
      std::string text(rest);
      char* end = nullptr;
      errno = 0;
      double v = std::strtod(text.c_str(), &end);
      // The whole text must be a number: "1.5s" stops at the s and is treated as an ordinary line.
      // errno is cleared beforehand because strtod reports a value out of range there.
      if (!text.empty() && end == text.c_str() + text.size() && errno == 0) {
        std::lock_guard lock(mu_);
        if (!start_) start_ = v;
        cv_.notify_all();
        return;
      }
    }
    if (eq != std::string_view::npos && key == "error") {
      std::lock_guard lock(mu_);
      render_err_ = std::string(rest);
    }
    tail_.Write(fmt::format("{}: {}\n", kRenderer, l));
  };
  for (;;) {
    ssize_t n = ::read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t pos;
    while ((pos = buf.find('\n')) != std::string::npos) {
      handle(std::string_view(buf).substr(0, pos));
      buf.erase(0, pos + 1);
    }
    // Complete lines are gone from buf by now, so this measures one unfinished line. If it is too
    // long, reading ends and the line is dropped.
    if (buf.size() > base::kMaxLineBytes) {
      too_long = true;
      break;
    }
  }
  // A last line without a newline still counts, such as an error written just before the exit.
  if (!too_long && !buf.empty()) handle(buf);
  CloseFd(from);
}

base::Result<double> SpatialRun::Start() {
  std::unique_lock lock(mu_);
  // False means the time ran out; true without a start time means the run was cancelled, and Wait
  // then tells why. A timeout cancels nothing, so the caller has to stop the run.
  bool got = cv_.wait_for(lock, start_wait_, [&] { return start_.has_value() || ctx_.Done(); });
  if (start_) return *start_;
  // Wait joins threads that take this mutex themselves, so holding it here would deadlock.
  lock.unlock();
  if (!got) return base::Error(fmt::format("{}: no start time", kRenderer));
  if (auto e = Wait()) return *e;
  return base::Error(fmt::format("{}: no start time", kRenderer));
}

// Has to be called before Wait, which joins the waiting threads only once and would miss the one
// added here.
base::Result<base::Process*> SpatialRun::StartPackage(std::vector<std::string> args) {
  base::Command pack{.program = ffmpeg_, .args = std::move(args)};
  pack.stdin_fd = video_;
  pack.extra_fds = {audio_};
  pack.stderr_tail_bytes = salverin::media::ffexec::kStderrTailBytes;
  auto p = base::Process::Start(ctx_, std::move(pack));
  // Closed whether or not the start worked. While the worker held a read end, a relay writing to a
  // dead packager would block instead of getting EPIPE.
  CloseFd(video_);
  CloseFd(audio_);
  if (!p) return base::Wrap(p.error(), "start the package");
  pack_ = std::move(*p);
  WaitFor("the package", pack_.get());
  return pack_.get();
}

std::optional<base::Error> SpatialRun::Wait() {
  // Later callers, and those arriving during the first call, block until it is done and then read
  // the same err_.
  std::call_once(wait_once_, [&] {
    // Still open only if no packager was started. Closing them makes the blocked relay writes
    // fail, so the relays drain their input and can be joined.
    CloseFd(video_);
    CloseFd(audio_);
    for (auto& t : waits_) t.join();
    cancel_();
    // Includes the thread in ReadLog, which may set render_err_ up to its last line, so the error
    // is chosen only after this join.
    for (auto& t : relays_) t.join();
    if (stopped_) return;
    std::lock_guard lock(mu_);
    // The renderer's own message goes before the first recorded failure, which may be no more than
    // an exit status.
    if (render_err_) {
      err_ = base::Error(fmt::format("{}: {}", kRenderer, *render_err_));
    } else {
      err_ = failure_;
    }
  });
  return err_;
}

void SpatialRun::Stop() {
  // Set before the cancellation, so that a Wait already under way on another thread does not
  // report the killed processes as a failure.
  stopped_ = true;
  cancel_();
  Wait();
}

void SpatialRun::Signal(int sig) {
  for (auto* p : {pack_.get(), demux_.get(), render_.get()}) {
    if (p) (void)p->Signal(sig);
  }
}

std::string SpatialRun::ErrorTail() const { return tail_.String(); }

int SpatialRun::DemuxPid() const { return demux_ ? demux_->Pid() : -1; }

namespace {

// Fits SpatialRun to the engine's process interface. Pid, Signal and Wait use run_, which exists
// once Begin has created the pipeline; Progress uses pack_, so it needs a Start that succeeded.
class SpatialProcess final : public salverin::media::engine::RunProcess {
 public:
  SpatialProcess(const base::Context& ctx, std::string ffmpeg, std::string renderer, int start,
                 std::string folder, stream::SpatialInput in, std::string session)
      : ctx_(ctx),
        ffmpeg_(std::move(ffmpeg)),
        renderer_(std::move(renderer)),
        start_(start),
        folder_(std::move(folder)),
        in_(std::move(in)),
        session_(std::move(session)) {}

  base::Status Start() override {
    auto st = Begin();
    if (!st) {
      base::log::Warn("spatial session failed to start",
                      {{"session", session_}, {"err", st.error()}});
    }
    return st;
  }

  int Pid() const override { return run_->DemuxPid(); }

  bool Signal(int sig) override {
    run_->Signal(sig);
    return true;
  }

  void Progress(const std::function<void(const salverin::media::ffexec::Progress&)>& fn) override {
    (void)salverin::media::ffexec::ParseProgress(
        *pack_, [&](const salverin::media::ffexec::Progress& p) -> base::Status {
          fn(p);
          return base::Ok();
        });
  }

  std::optional<base::Error> Wait() override {
    auto err = run_->Wait();
    // Stopped by the engine (a new run, the janitor, the session's end): no error.
    if (!err || ctx_.Done()) return std::nullopt;
    std::string tail(base::text::TrimSpace(run_->ErrorTail()));
    base::log::Warn("spatial session exited", {{"session", session_}, {"err", *err}});
    return base::Error(fmt::format("{}: {}", err->Message(), tail), *err);
  }

 private:
  base::Status Begin() {
    auto run = SpatialRun::New(ffmpeg_, renderer_, start_, in_, kSpatialStartWait, ctx_);
    if (!run) return run.error();
    run_ = std::move(*run);
    base::log::Info("spatial start", {{"session", session_}, {"segment", start_}});
    // The packager's arguments contain this time, so it cannot be started along with the other
    // two.
    auto t = run_->Start();
    if (!t) {
      // After a timeout both processes may still be running; Stop kills them and joins their
      // threads.
      run_->Stop();
      return t.error();
    }
    std::vector<std::string> args = stream::SpatialPackageArgs(start_, folder_, *t, in_);
    if (base::log::Enabled(base::log::Level::kDebug)) {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      base::log::Debug("ffmpeg args", {{"args", joined}});
    }
    auto pack = run_->StartPackage(std::move(args));
    if (!pack) {
      run_->Stop();
      return pack.error();
    }
    // Borrowed: run_ owns the process and has to outlive the use of this pointer.
    pack_ = *pack;
    return base::Ok();
  }

  base::Context ctx_;
  std::string ffmpeg_, renderer_;
  int start_;
  std::string folder_;
  stream::SpatialInput in_;
  std::string session_;
  std::unique_ptr<SpatialRun> run_;
  base::Process* pack_ = nullptr;
};

}  // namespace

base::Status CheckRenderer(const std::string& ffmpeg, const std::string& renderer) {
  // One deadline of 20 seconds covers both making the sample and rendering it.
  auto ctx =
      base::WithDeadline(base::Context::Background(), base::Now() + std::chrono::seconds(20));
  base::Command gen{
      .program = ffmpeg,
      .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
               "anullsrc=r=48000:cl=5.1", "-t", "1", "-c:a", "flac", "-f", "matroska", "pipe:1"}};
  auto g = base::Process::Start(ctx.first, std::move(gen));
  if (!g) return base::Wrap(g.error(), "make the test audio");
  // The output is read before the wait, since a child blocked on a full pipe would never exit.
  auto sample = (*g)->ReadAll();
  auto gst = (*g)->Wait();
  if (!sample || !gst || !gst->Success() || sample->empty()) {
    return base::Errorf("make the test audio: {}", base::text::TrimSpace((*g)->StderrTail()));
  }
  base::Command render{.program = renderer, .stdin_data = std::move(*sample)};
  auto r = base::Process::Start(ctx.first, std::move(render));
  if (!r) return r.error();
  auto pcm = (*r)->ReadAll();
  auto st = (*r)->Wait();
  std::string log = (*r)->StderrTail();
  if (!pcm) return pcm.error();
  if (!st) return st.error();
  if (!st->Success()) {
    return base::Errorf("{}: {}", st->String(), base::text::TrimSpace(log));
  }
  if (log.find("start=") == std::string::npos) return base::Error("no start time");
  // With 12 channels of 4-byte floats a frame is 48 bytes: 96 bytes pass, while 100 leave 4 over
  // and are refused. The length is not compared with the one second of input.
  constexpr size_t kFrame = stream::kSpatialChannels * sizeof(float);
  if (pcm->empty() || pcm->size() % kFrame != 0) {
    return base::Errorf("{} bytes of PCM, not whole frames of {} channels", pcm->size(),
                        stream::kSpatialChannels);
  }
  return base::Ok();
}

std::unique_ptr<salverin::media::engine::RunProcess> NewSpatialProcess(
    const base::Context& ctx, std::string ffmpeg, std::string renderer, int start,
    std::string folder, stream::SpatialInput in, std::string session) {
  // Only stores the arguments; no process runs until Start is called.
  return std::make_unique<SpatialProcess>(ctx, std::move(ffmpeg), std::move(renderer), start,
                                          std::move(folder), std::move(in), std::move(session));
}

}  // namespace kavrin::worker
