#include "kavrin/localworker/worker/sessions.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <poll.h>
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "salverin/media/stream/initsegment.h"

namespace kavrin::worker {

namespace fs = std::filesystem;
namespace ffexec = salverin::media::ffexec;
namespace stream = salverin::media::stream;
using nlohmann::ordered_json;

namespace {

constexpr double kCoverSeconds = 12;
constexpr double kDefaultThrottle = 30;

bool Present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

std::string SegmentFile(int64_t index) { return fmt::format("seg{}.m4s", index); }

int64_t DirBytes(const std::string& dir) {
  int64_t total = 0;
  std::error_code ec;
  for (auto it =
           fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    if (!it->is_directory(sec)) {
      auto n = it->file_size(sec);
      if (!sec) total += static_cast<int64_t>(n);
    }
  }
  return total;
}

// A session folder name as SessionFolderName makes it.
bool LooksLikeSessionFolder(std::string_view name) {
  size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != 8) return false;
  for (char c : name.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

// ---- one run ----

class Run {
 public:
  std::string dir;
  int number = 0;
  int64_t start_index = 0;
  std::vector<double> bounds;
  double duration = 0;
  double throttle = kDefaultThrottle;
  bool hardware = false;
  std::string encoder;
  double weight = 0;
  std::unique_ptr<ffexec::Cmd> cmd;
  base::CancelFunc cancel;
  bool started = false;
  ProgressStats stats;
  std::atomic<int64_t> wanted{0};
  std::atomic<bool> paused{false};
  // A player asked the session for a segment (not only a warm-up): until then the run stops
  // once it made the segments asked for, so that a warm-up of a variant the player does not
  // take costs its first segment, not the throttle's worth of encoding beside the one it takes.
  std::atomic<bool> watched{false};

  bool Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Raises done once, with why the run ended.
  void Finish(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    if (done_) return;
    err_ = std::move(err);
    done_ = true;
    cv_.notify_all();
  }
  std::optional<base::Error> Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // True once done, waiting at most d.
  bool WaitDone(base::Duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return done_; });
  }
  void WaitDone() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
  }

  double T(int64_t i) const {
    if (i < 0) return 0;
    if (i < static_cast<int64_t>(bounds.size())) return bounds[static_cast<size_t>(i)];
    return duration;
  }
  int64_t Produced() const {
    int64_t i = start_index;
    while (i < static_cast<int64_t>(bounds.size()) && Present(dir + "/" + SegmentFile(i))) ++i;
    return i - 1;
  }
  bool Covers(int64_t index) const {
    if (index < start_index) return false;
    int64_t produced = Produced();
    if (produced >= index) return true;
    return T(index) - T(produced) <= kCoverSeconds;
  }
  double BufferedAhead() const { return T(Produced()) - T(wanted.load()); }

  void Want(int64_t index) {
    int64_t cur = wanted.load();
    while (cur < index && !wanted.compare_exchange_weak(cur, index)) {
    }
    if (paused.load()) Resume();
  }
  void Suspend() { SignalAll(SIGSTOP, true); }
  void Resume() { SignalAll(SIGCONT, false); }

  // Every 250 ms until the run ends: pause when too far ahead, resume when half caught up.
  void Pace(base::Duration every) {
    while (!WaitDone(every)) {
      double ahead = BufferedAhead();
      double limit = watched.load() ? throttle : 0;
      if (ahead > limit && !paused.load()) {
        Suspend();
      } else if (ahead <= throttle * 0.5 && paused.load()) {
        Resume();
      }
    }
  }

 private:
  void SignalAll(int sig, bool pause) {
    std::lock_guard lock(signals_);
    if (Done() || !started) return;
    if (ffexec::Signal(*cmd, sig)) paused.store(pause);
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::optional<base::Error> err_;
  std::mutex signals_;
};

// ---- free functions ----

stream::VOD VODFromSpec(const hls::SessionSpec& spec) {
  stream::VOD v;
  v.path = spec.path;
  v.container = spec.container;
  v.boundaries = spec.boundaries;
  v.segment_seconds = spec.segment_seconds > 0 ? spec.segment_seconds : 3.0;
  if (spec.video) {
    const auto& s = *spec.video;
    v.video = stream::Video{.index = s.index,
                            .codec = s.codec,
                            .is_hdr = s.is_hdr,
                            .strip_dolby_vision = s.strip_dolby_vision,
                            .reshape_dolby_vision = s.reshape_dolby_vision,
                            .keep_dolby_vision = s.keep_dolby_vision,
                            .dolby_vision_profile = s.dolby_vision_profile,
                            .encode = {.copy = s.encode.copy,
                                       .codec = s.encode.codec,
                                       .height = static_cast<int>(s.encode.height),
                                       .bitrate_kbps = static_cast<int>(s.encode.bitrate_kbps),
                                       .ten_bit = s.encode.ten_bit}};
  }
  if (spec.audio) {
    const auto& a = *spec.audio;
    v.audio = stream::Audio{.index = static_cast<int>(a.index),
                            .encode = {.copy = a.encode.copy,
                                       .codec = a.encode.codec,
                                       .bitrate_kbps = static_cast<int>(a.encode.bitrate_kbps),
                                       .channels = static_cast<int>(a.encode.channels)}};
  }
  v.target_vmaf = static_cast<int>(spec.transcode.target_vmaf);
  v.tone_map = spec.transcode.tone_map;
  v.skip_tone_map = spec.transcode.skip_tone_map;
  return v;
}

double Weight(const hls::SessionSpec& spec) {
  if (!spec.video) return spec.audio && !spec.audio->encode.copy ? 0.05 : 0.02;
  if (spec.spatial) return 0.1;
  const auto& v = *spec.video;
  if (v.encode.copy) return 0.05;
  double w = v.height >= 2000 ? 1.0 : v.height >= 1000 ? 0.4 : 0.2;
  if ((v.is_hdr || v.reshape_dolby_vision) && !v.encode.ten_bit) w += 0.25;
  return w;
}

std::string SessionFolderName(std::string_view id) {
  std::string out;
  for (size_t i = 0; i < id.size();) {
    auto c = static_cast<unsigned char>(id[i]);
    // One "_" for each code point: skip a UTF-8 sequence's continuation bytes.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 1;
    bool keep = std::isalnum(c) != 0 || c == '-' || c == '_';
    out += keep && c < 0x80 ? static_cast<char>(c) : '_';
    i += std::min(len, id.size() - i);
  }
  return out + "-" + base::Sha256Hex(id).substr(0, 8);
}

// ---- initialisation segments ----

std::shared_ptr<const std::string> InitSegments::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  it->second.used = ++clock_;
  return it->second.data;
}

void InitSegments::Put(const std::string& key, std::string data) {
  std::lock_guard lock(mu_);
  entries_[key] = Entry{std::make_shared<const std::string>(std::move(data)), ++clock_};
  while (entries_.size() > kKeep) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
    entries_.erase(oldest);
  }
}

// ---- session ----

Session::Session(std::string id, hls::SessionSpec spec, std::string key, const config::Worker& cfg,
                 worker::Runtime* runtime, const SessionTimers& timers, std::string dir,
                 base::Tasks* threads, InitSegments* inits, std::string content, base::Context life)
    : id_(std::move(id)),
      spec_(std::move(spec)),
      key_(std::move(key)),
      ffmpeg_(cfg.ffmpeg_bin),
      runtime_(runtime),
      timers_(timers),
      encoder_(runtime->Encoder()),
      dir_(std::move(dir)),
      threads_(threads),
      inits_(inits),
      content_(std::move(content)),
      life_(std::move(life)),
      last_access_(base::Now()) {}

Session::~Session() = default;

void Session::Touch() {
  std::lock_guard lock(mu_);
  last_access_ = base::Now();
}

void Session::Watched() {
  std::lock_guard lock(mu_);
  watched_at_ = base::Now();
  if (proc_) proc_->watched = true;
}

void Session::Close() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

void Session::CloseLocked() {
  closed_ = true;
  StopProcess();
  lease_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::optional<std::string> Session::Existing(int64_t index) const {
  std::vector<std::string> runs;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::error_code dec;
    if (e.is_directory(dec)) runs.push_back(e.path().filename().string());
  }
  std::sort(runs.begin(), runs.end());
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    std::string path = dir_ + "/" + *it + "/" + SegmentFile(index);
    if (Present(path)) return path;
  }
  return std::nullopt;
}

bool Session::Superseded(const base::Context& ctx, const std::shared_ptr<Run>& run) {
  if (ctx.Done()) return false;
  std::lock_guard lock(mu_);
  return proc_ != run && !closed_;
}

void Session::HoldSlot(const std::shared_ptr<Run>& run, bool hardware) {
  if (lease_ && lease_hardware_ == hardware) return;
  lease_.reset();
  // The wait for a slot runs beside the run, without the session lock: neither the run's first
  // segment nor anyone who needs the lock (the status, the other requests) waits for it. The
  // lease goes to the run only while it is still the current one.
  std::weak_ptr<Session> self = weak_from_this();
  threads_->Go([self, run, hardware, runtime = runtime_, life = life_,
                owner = "kavrin:session:" + id_, wait = timers_.lease_wait] {
    auto lease = runtime->ViewerLease(life, hardware, owner, wait);
    auto s = self.lock();
    if (!s) return;
    std::lock_guard lock(s->mu_);
    if (s->closed_ || s->proc_ != run || run->Done() || s->lease_) return;
    s->lease_ = std::move(lease);
    s->lease_hardware_ = hardware;
  });
}

void Session::ReleaseSlotAfter(const std::shared_ptr<Run>& run) {
  std::lock_guard lock(mu_);
  if (proc_ == run) lease_.reset();
}

void Session::StopProcess() {
  if (proc_ && !proc_->Done() && proc_->started) {
    proc_->cancel();
    proc_->WaitDone();
  }
  proc_ = nullptr;
}

void Session::StartProcess(int64_t index) {
  StopProcess();
  ++runs_;
  auto run = std::make_shared<Run>();
  run->number = runs_;
  run->dir = dir_ + "/" + fmt::format("run-{:03d}", runs_);
  (void)base::fs::MkdirAll(run->dir, 0755);
  run->start_index = index;
  run->wanted = index;
  run->bounds = spec_.boundaries;
  run->duration = spec_.duration_s;
  run->throttle = spec_.transcode.throttle_seconds > 0
                      ? static_cast<double>(spec_.transcode.throttle_seconds)
                      : kDefaultThrottle;
  run->weight = Weight(spec_);
  run->watched = watched_at_ != base::Time{};

  auto admitted = runtime_->AdmitOn(encoder_, spec_);
  if (!admitted) {
    lease_.reset();
    run->Finish(admitted.error());
    proc_ = run;
    base::log::Warn("transcode refused", {{"session", id_}, {"err", admitted.error()}});
    return;
  }
  bool encodes = spec_.video && !spec_.video->encode.copy;
  if (spec_.spatial) {
    admitted->release();
    run->Finish(base::Error("spatial audio is not available on this worker"));
    proc_ = run;
    return;
  }

  stream::VOD vod = VODFromSpec(spec_);
  const auto& settings = admitted->encoder.settings;
  run->hardware = UsesHardware(spec_, admitted->encoder);
  run->encoder = stream::EncoderLabel(vod, settings);
  auto args = stream::VODArgs(static_cast<int>(index), run->dir, vod, settings);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  run->cancel = cancel;
  run->cmd = ffexec::Command(ctx, ffmpeg_, args);
  run->cmd->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  base::log::Info("ffmpeg start", {{"session", id_}, {"segment", index}, {"run", runs_}});
  if (base::log::Enabled(base::log::Level::kDebug)) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    base::log::Debug("ffmpeg args", {{"args", joined}});
  }
  if (auto st = run->cmd->Start(); !st) {
    cancel();
    admitted->release();
    lease_.reset();
    run->Finish(st.error());
    proc_ = run;
    return;
  }
  run->started = true;
  proc_ = run;
  // The host slot is asked for once ffmpeg runs: a run goes ahead without one anyway.
  if (encodes) HoldSlot(run, run->hardware);

  std::weak_ptr<Session> self = weak_from_this();
  worker::Release release = admitted->release;
  std::string id = id_;
  // The progress reader and waiter.
  threads_->Go([run, ctx = ctx, cancel = cancel, release, self, id] {
    auto* p = run->cmd->Process();
    (void)ffexec::ParseProgress(*p, [&](const ffexec::Progress& pr) -> base::Status {
      run->stats.Update(pr);
      return base::Ok();
    });
    auto status = run->cmd->Wait();
    bool stopped = ctx.Done();
    std::optional<base::Error> err;
    if (!stopped && (!status || !status->Success())) {
      std::string why = status ? status->String() : status.error().Message();
      err = base::Errorf("ffmpeg: {}: {}", why, base::text::TrimSpace(p->StderrTail()));
      base::log::Warn("ffmpeg exited", {{"session", id}, {"err", *err}});
    }
    cancel();
    release();
    run->Finish(err);
    if (!stopped) {
      if (auto s = self.lock()) s->ReleaseSlotAfter(run);
    }
  });
  threads_->Go([run, ctx = ctx, pid = run->cmd->Pid()] { run->stats.SampleDisk(ctx, pid); });
  threads_->Go([run, every = timers_.pace] { run->Pace(every); });
}

namespace {

// Wakes a waiter as soon as a file is finished in a folder (ffmpeg writes each file under a
// temporary name and renames it): through inotify on Linux; elsewhere, and when the folder
// cannot be watched, the waiter sleeps its whole period.
class FolderWatch {
 public:
  explicit FolderWatch(const std::string& dir) {
#if defined(__linux__)
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
#else
    (void)dir;
#endif
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits at most d for a file finished in the folder; false once ctx has ended.
  bool Wait(const base::Context& ctx, base::Duration d) {
#if defined(__linux__)
    if (fd_ >= 0) {
      if (ctx.Done()) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      (void)::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, ms)));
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
};

// Waits for the run to finish the file at path; the run's end and the request's are looked at
// every poll period.
base::Status WaitForFile(const base::Context& ctx, const std::string& path, const Run& run,
                         base::Duration poll) {
  FolderWatch watch(run.dir);
  while (true) {
    if (Present(path)) return base::Ok();
    if (run.Done()) {
      if (Present(path)) return base::Ok();
      if (auto err = run.Err()) return *err;
      return base::Error("ffmpeg finished without producing the segment");
    }
    if (!watch.Wait(ctx, poll)) return *ctx.Err();
  }
}

}  // namespace

base::Result<std::string> Session::Segment(const base::Context& ctx, int64_t index) {
  bool first = true;
  while (true) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrUnknownSession.ToError();
      if (auto path = Existing(index)) return *path;
      bool usable = proc_ && !proc_->Done() && proc_->Covers(index);
      if (!usable) {
        if (!first) return ErrRestarted.ToError();
        StartProcess(index);
      }
      run = proc_;
    }
    run->Want(index);
    std::string path = run->dir + "/" + SegmentFile(index);
    auto st = WaitForFile(ctx, path, *run, timers_.poll);
    if (st) return path;
    first = false;
    if (Superseded(ctx, run)) continue;
    return st.error();
  }
}

base::Result<std::string> Session::Init(const base::Context& ctx) {
  while (true) {
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrUnknownSession.ToError();
      if (!init_path_.empty()) return init_path_;
      // Made by a run of the encoder this session's runs use when nothing is busy.
      std::string key =
          content_ + "\n" + stream::EncoderLabel(VODFromSpec(spec_), encoder_.settings);
      if (auto made = inits_->Get(key)) {
        std::string dest = dir_ + "/init.mp4";
        if (auto w = base::fs::WriteAtomic(dest, *made, 0644); !w) return w.error();
        init_path_ = dest;
        return dest;
      }
      if (!proc_ || proc_->Done()) StartProcess(0);
      run = proc_;
    }
    auto st = WaitForFile(ctx, run->dir + "/" + SegmentFile(run->start_index), *run, timers_.poll);
    if (st) {
      // Made once, under the lock, through a temporary file: no request sees a partial copy.
      std::lock_guard lock(mu_);
      if (closed_) return ErrUnknownSession.ToError();
      if (!init_path_.empty()) return init_path_;
      std::string dest = dir_ + "/init.mp4";
      auto data = base::fs::ReadFile(run->dir + "/init.mp4");
      if (!data) return data.error();
      if (spec_.video && spec_.video->strip_dolby_vision) stream::NeutralizeDolbyVision(*data);
      if (auto w = base::fs::WriteAtomic(dest, *data, 0644); !w) return w.error();
      init_path_ = dest;
      inits_->Put(content_ + "\n" + run->encoder, std::move(*data));
      return dest;
    }
    if (Superseded(ctx, run)) continue;
    return st.error();
  }
}

// ---- manager ----

SessionManager::SessionManager(config::Worker cfg, worker::Runtime* runtime, SessionTimers timers)
    : cfg_(std::move(cfg)), runtime_(runtime), timers_(timers) {}

SessionManager::~SessionManager() {
  // A run's threads end with its ffmpeg: stop the runs still going, then join them all.
  life_.second();
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      std::lock_guard slock(s->mu_);
      s->StopProcess();
    }
  }
  threads_.Wait();
}

void SessionManager::CleanWorkDir() const {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(runtime_->WorkDir(), ec)) {
    std::error_code dec;
    if (!e.is_directory(dec) || e.is_symlink(dec)) continue;
    if (!LooksLikeSessionFolder(e.path().filename().string())) continue;
    fs::remove_all(e.path(), dec);
  }
}

void SessionManager::Ensure(const hls::SessionSpec& spec) {
  std::string key = hls::EncodeSessionSpec(spec);
  // What makes the initialisation segment: the description without its id, and the source's
  // size and time of change (a copy takes its stream headers from the file, which may be
  // replaced under the same name).
  hls::SessionSpec anonymous = spec;
  anonymous.id.clear();
  std::error_code size_err, time_err;
  auto size = fs::file_size(spec.path, size_err);
  auto changed = fs::last_write_time(spec.path, time_err).time_since_epoch().count();
  std::string content = base::Sha256Hex(hls::EncodeSessionSpec(anonymous)) +
                        fmt::format(" {} {}", size_err ? 0 : size, time_err ? 0 : changed);
  std::lock_guard lock(mu_);
  auto it = sessions_.find(spec.id);
  if (it != sessions_.end()) {
    if (it->second->Key() == key) {
      it->second->Touch();
      return;
    }
    it->second->Close();
  }
  std::string dir = runtime_->WorkDir() + "/" + SessionFolderName(spec.id);
  std::error_code ec;
  fs::remove_all(dir, ec);
  (void)base::fs::MkdirAll(dir, 0755);
  sessions_[spec.id] =
      std::make_shared<Session>(spec.id, spec, std::move(key), cfg_, runtime_, timers_, dir,
                                &threads_, &inits_, std::move(content), life_.first);
}

std::shared_ptr<Session> SessionManager::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->Touch();
  return it->second;
}

int SessionManager::Watching(base::Time since) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [id, s] : sessions_) {
    std::lock_guard slock(s->mu_);
    if (s->watched_at_ > since) ++n;
  }
  return n;
}

double SessionManager::Slots() {
  std::lock_guard lock(mu_);
  double total = 0;
  for (const auto& [id, s] : sessions_) {
    std::lock_guard slock(s->mu_);
    if (s->proc_ && !s->proc_->Done() && !s->proc_->paused.load()) total += s->proc_->weight;
  }
  return total;
}

ordered_json SessionManager::Snapshot() {
  std::lock_guard lock(mu_);
  ordered_json out = ordered_json::array();
  for (const auto& [id, s] : sessions_) {
    std::lock_guard slock(s->mu_);
    ordered_json j;
    j["id"] = id;
    j["running"] = s->proc_ && !s->proc_->Done();
    j["runs"] = s->runs_;
    j["last_access"] = base::FormatRFC3339(s->last_access_);
    j["path"] = s->spec_.path;
    if (const auto& run = s->proc_) {
      auto st = run->stats.Get();
      j["speed"] = st.speed;
      j["fps"] = st.fps;
      j["out_time_s"] = st.out_time_s;
      j["disk_read_mbps"] = st.disk_read_mbps;
      j["hardware"] = run->hardware;
      j["encoder"] = run->encoder;
      j["paused"] = run->paused.load();
      j["ahead"] = run->Produced() - run->wanted.load();
      j["weight"] = run->weight;
    }
    out.push_back(std::move(j));
  }
  return out;
}

void SessionManager::Sweep() {
  struct Kept {
    std::string id;
    std::shared_ptr<Session> s;
    base::Time since;
    int64_t bytes = 0;
  };
  base::Time now = base::Now();
  std::vector<Kept> kept;
  {
    std::lock_guard lock(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      auto s = it->second;
      std::lock_guard slock(s->mu_);
      auto idle = now - s->last_access_;
      if (idle > timers_.remove) {
        s->CloseLocked();
        base::log::Info("hls session removed", {{"session", it->first}});
        it = sessions_.erase(it);
        continue;
      }
      if (idle > timers_.idle_stop && s->proc_ && !s->proc_->Done()) {
        s->StopProcess();
        s->lease_.reset();
        base::log::Info("hls process stopped for idle session", {{"session", it->first}});
      }
      kept.push_back({it->first, s, s->last_access_, 0});
      ++it;
    }
  }
  int64_t total = 0;
  std::vector<Kept*> candidates;
  for (auto& k : kept) {
    k.bytes = DirBytes(k.s->Dir());
    total += k.bytes;
    if (now - k.since > timers_.budget_age) candidates.push_back(&k);
  }
  if (total <= timers_.budget_bytes) return;
  std::sort(candidates.begin(), candidates.end(),
            [](const Kept* a, const Kept* b) { return a->since < b->since; });
  std::lock_guard lock(mu_);
  for (Kept* k : candidates) {
    if (total <= timers_.budget_bytes) break;
    auto it = sessions_.find(k->id);
    if (it == sessions_.end() || it->second != k->s) continue;
    std::lock_guard slock(k->s->mu_);
    if (k->s->last_access_ > k->since) continue;
    k->s->CloseLocked();
    base::log::Info("hls session removed", {{"session", k->id}});
    sessions_.erase(it);
    total -= k->bytes;
  }
}

void SessionManager::Janitor(const base::Context& ctx) {
  while (ctx.Sleep(timers_.sweep)) Sweep();
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) s->Close();
}

}  // namespace kavrin::worker
