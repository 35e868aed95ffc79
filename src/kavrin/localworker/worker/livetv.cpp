/*
 * Plays live TV channels from tuners as HLS, with one ffmpeg ladder per channel shared by its
 * viewers. A request for the master playlist goes through Ensure, which finds or starts the stream
 * and records the viewer; the other playlists and the segments are only read from the stream's
 * folder. Bytes flow from a tuner, or from a recording's TunerTap through Relay, into a pipe to
 * the transcoder. mu_ guards the streams, their viewers and the lineup cache, taps_mu_ the taps. A
 * stream ends when its last named viewer leaves, when it idles too long, or with ffmpeg.
 */
#include "kavrin/localworker/worker/livetv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/localworker/worker/server.h"
#include "media/ac4/convert/convert.h"
#include "media/capture/timeline.h"
#include "media/engine/live.h"
#include "media/session/session.h"
#include "media/session/tuners.h"

namespace kavrin::worker {

namespace http = base::http;
namespace ffexec = salverin::media::ffexec;
namespace stream = salverin::media::stream;
namespace slots = salverin::media::slots;
namespace ac4conv = salverin::media::ac4::convert;
namespace stdfs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr int kSegmentSeconds = 2;
constexpr int kWindow = 10;
constexpr std::string_view kMaster = "index.m3u8";
// Load counted for one running stream in Slots: three running channels make 2.1.
constexpr double kSlotsPerStream = 0.7;

bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "v<i>.m3u8".
bool IsVariant(std::string_view name) {
  // The fixed parts, "v" and ".m3u8", are 6 characters: "v0.m3u8" has 7, so one is left for the
  // digits. With digits alone allowed there, no slash can get into the path ServeVariant joins.
  return name.size() > 6 && name.starts_with("v") && name.ends_with(".m3u8") &&
         Digits(name.substr(1, name.size() - 6));
}

// "v<i>_s<n>.ts".
bool IsSegment(std::string_view name) {
  // The length check keeps size() - 4 from wrapping below zero. For "v0_s12.ts" the middle is
  // "0_s12", split at position 1 into "0" and "12".
  if (name.size() < 6 || !name.starts_with("v") || !name.ends_with(".ts")) return false;
  std::string_view mid = name.substr(1, name.size() - 4);
  auto at = mid.find("_s");
  return at != std::string_view::npos && Digits(mid.substr(0, at)) && Digits(mid.substr(at + 2));
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) n++;
  return n;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Now().time_since_epoch())
      .count();
}

// The address a device's lineup names for a channel reaches ffmpeg only as the HTTP stream it
// should be, never as a file or another of ffmpeg's protocols.
base::Status CheckStreamURL(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Errorf("stream address {} is not an http address", base::Quote(url));
  }
  return base::Ok();
}

void ServePlaylistFile(http::ResponseWriter& w, const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return WriteError(w, 502, text.error());
  w.Headers().Set("Content-Type", "application/vnd.apple.mpegurl");
  w.Headers().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(*text);
}

// A tune the device refused with every tuner in use.
constexpr std::string_view kTunersBusy = "all tuners are busy";

void PlainNotFound(http::ResponseWriter& w) { http::WriteError(w, "404 page not found", 404); }

// 400 for a request whose tuners the tuner rule refuses, else the status given.
int TunerStatus(const base::Error& err, int otherwise) {
  return base::Is(err, salverin::media::session::ErrTunerNotAllowed) ? 400 : otherwise;
}

}  // namespace

// ---- free functions ----

const std::vector<stream::Rung>& LiveLadder() {
  // The number of rungs is also the number of variant playlists Ready waits for: three rungs mean
  // v0.m3u8 to v2.m3u8.
  static const std::vector<stream::Rung> kLadder = {
      {.height = 720, .bitrate = "4M", .max = "5M", .buffer = "8M"},
      {.height = 480, .bitrate = "1800k", .max = "2200k", .buffer = "3600k"},
      {.height = 360, .bitrate = "900k", .max = "1100k", .buffer = "1800k"},
  };
  return kLadder;
}

// Makes a channel number fit for a folder name: "7.1" becomes "7_1". Slashes and dots turn into
// underscores, so the number cannot lead out of the live folder.
std::string SanitizeChannel(std::string_view number) {
  std::string out(number);
  for (char& c : out) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

base::Error LiveFailure(std::string_view tail) {
  // ffmpeg at its "error" level reports a tune the device refused with 503 (every tuner in use)
  // only as "Server returned 5XX Server Error reply".
  if (tail.find("503") != std::string_view::npos ||
      tail.find("Server returned 5XX") != std::string_view::npos) {
    // ServePlaylist compares the message with this very text to decide on another try, so nothing
    // may be added to it.
    return base::Error(std::string(kTunersBusy));
  }
  std::string_view t = base::text::TrimSpace(tail);
  if (t.empty()) return base::Error("live stream stopped");
  auto nl = t.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? t : t.substr(nl + 1);
  return base::Errorf("live stream failed: {}", base::text::TrimSpace(last));
}

bool LiveFolderReady(const std::string& dir, int rungs) {
  if (!base::fs::Exists(base::path::Join({dir, std::string(kMaster)}))) return false;
  for (int i = 0; i < rungs; i++) {
    auto text = base::fs::ReadFile(base::path::Join({dir, fmt::format("v{}.m3u8", i)}));
    // Three segments per rung, about 6 seconds at 2 seconds each, give a player something to
    // buffer before the master playlist is handed out. A variant file not yet written counts as
    // not ready, not as a failure.
    if (!text || Count(*text, ".ts") < 3) return false;
  }
  return true;
}

base::Result<std::vector<std::string>> RequestTuners(const http::Values& query) {
  std::vector<std::string> out;
  for (const auto& v : query.All("tuner")) {
    // The farm's workers take tuners in the same form.
    if (base::text::TrimSpace(v).empty()) continue;
    auto n = salverin::media::session::TunerURL(v);
    // One bad address refuses the whole request, unlike Reachable, which leaves a refused tuner
    // out and goes on with the others. An empty result is no error: Reachable then takes the
    // configured tuners.
    if (!n) return n.error();
    out.push_back(*n);
  }
  return out;
}

// ---- one stream ----

LiveStream::LiveStream(std::string number, std::string name, std::string dir,
                       base::Duration start_limit)
    : number_(std::move(number)),
      name_(std::move(name)),
      dir_(std::move(dir)),
      started_(base::Now()),
      start_limit_(start_limit),
      stderr_(std::make_shared<ffexec::StderrTail>(ffexec::kStderrTailBytes)) {
  auto [done, close] = base::WithCancel(base::Context::Background());
  done_ = done;
  close_done_ = close;
  Touch();
}

void LiveStream::Touch() { last_access_.store(NowNanos()); }

base::Duration LiveStream::Idle() const {
  return std::chrono::nanoseconds(NowNanos() - last_access_.load());
}

base::Result<bool> LiveStream::Ready() const {
  if (!Running()) return std::unexpected(LiveFailure(stderr_->String()));
  return LiveFolderReady(dir_, static_cast<int>(LiveLadder().size()));
}

void LiveStream::Stop() {
  if (Running()) {
    // Both sides are told to end, then done_ is awaited: ffmpeg writes into the folder until it
    // exits, so the folder is removed only afterwards. By then the encoder slot is given back too.
    // A call on a stream that has ended just removes the folder.
    cancel_();
    stop_remux_();
    done_.Wait();
  }
  std::error_code ec;
  stdfs::remove_all(dir_, ec);
}

// ---- the service ----

LiveTV::LiveTV(config::Worker cfg, worker::Runtime* runtime, LiveTimers timers)
    : cfg_(std::move(cfg)), runtime_(runtime), timers_(timers) {}

LiveTV::~LiveTV() {
  // The stream tasks and their relays use this object, so they must have ended before its members
  // go.
  StopAll();
  tasks_.Wait();
}

base::Result<std::vector<std::string>> LiveTV::Reachable(
    const std::vector<std::string>& tuners) const {
  std::vector<std::string> out;
  std::optional<base::Error> refused;
  for (const auto& t : tuners.empty() ? cfg_.hdhomerun : tuners) {
    // The farm takes and refuses tuners by the same rule.
    auto u = salverin::media::session::AllowedTunerURL(t, cfg_.tuner_hosts);
    if (!u) {
      if (!refused) refused = u.error();
      base::log::Warn("tuner left out", {{"tuner", t}, {"err", u.error()}});
      continue;
    }
    if (std::ranges::find(out, *u) == out.end()) out.push_back(std::move(*u));
  }
  // An error only when refusals left nothing. With one tuner refused and one allowed, the allowed
  // one is used; with no tuners at all the empty list is returned, and the callers turn it into
  // ErrLiveNotConfigured.
  if (out.empty() && refused) return std::unexpected(*refused);
  return out;
}

base::Result<hdhomerun::Lineup> LiveTV::Lineup(const base::Context& ctx,
                                               const std::vector<std::string>& tuners) {
  auto reachable = Reachable(tuners);
  if (!reachable) return std::unexpected(reachable.error());
  const std::vector<std::string>& list = *reachable;
  if (list.empty()) return ErrLiveNotConfigured.ToError();
  std::string key = fmt::format("{}", fmt::join(list, ","));
  {
    std::lock_guard lock(mu_);
    auto it = lineups_.find(key);
    // A cached lineup without channels is never served: a device that had none may have them by
    // the next request.
    if (it != lineups_.end() && base::Now() - it->second.at < timers_.lineup_age &&
        !it->second.lineup.channels.empty()) {
      return it->second.lineup;
    }
  }
  // Asked without the lock, as devices can be slow and the streams share mu_. Two callers may both
  // ask; the later answer replaces the earlier.
  auto lineup = hdhomerun::Discover(ctx, list);
  if (!lineup) return lineup.error();
  std::lock_guard lock(mu_);
  lineups_[key] = CachedLineup{*lineup, base::Now()};
  return lineup;
}

base::Result<hdhomerun::Channel> LiveTV::Channel(const base::Context& ctx,
                                                 const std::string& number,
                                                 const std::vector<std::string>& tuners) {
  auto lineup = Lineup(ctx, tuners);
  if (!lineup) return lineup.error();
  for (const auto& c : lineup->channels) {
    if (c.number != number) continue;
    if (!c.playable) return base::Errorf("channel {}: {}", number, c.reason);
    return c;
  }
  return base::Errorf("channel {} is not in the lineup", number);
}

void LiveTV::ForgetLineups() {
  std::lock_guard lock(mu_);
  lineups_.clear();
}

base::Result<std::shared_ptr<LiveStream>> LiveTV::Ensure(const base::Context& ctx,
                                                         const std::string& number,
                                                         const std::vector<std::string>& tuners,
                                                         const std::string& viewer) {
  {
    // A running stream is reused without asking the tuners. Finding it and adding the viewer
    // happen under one lock, so that LeaveOthersLocked cannot stop the stream between the two.
    std::lock_guard lock(mu_);
    // A request without a viewer name joins no set, and so neither releases other channels nor
    // keeps this one from being released.
    if (!viewer.empty()) LeaveOthersLocked(viewer, number);
    auto it = streams_.find(number);
    if (it != streams_.end() && it->second->Running()) {
      it->second->Touch();
      if (!viewer.empty()) it->second->viewers_.insert(viewer);
      return it->second;
    }
  }
  auto c = Channel(ctx, number, tuners);
  if (!c) return c.error();
  if (auto ok = CheckStreamURL(c->stream_url); !ok) {
    return base::Wrap(ok.error(), fmt::format("channel {}", number));
  }
  // Held through the start, so that two first requests for one channel start it once.
  std::lock_guard lock(mu_);
  // The viewer may have started another channel while this one was looked up.
  if (!viewer.empty()) LeaveOthersLocked(viewer, number);
  auto it = streams_.find(number);
  if (it != streams_.end()) {
    if (it->second->Running()) {
      it->second->Touch();
      if (!viewer.empty()) it->second->viewers_.insert(viewer);
      return it->second;
    }
    // An ended stream is stopped before the new one starts, because both use the same folder and
    // Stop removes it.
    it->second->Stop();
    streams_.erase(it);
  }
  auto s = Start(*c);
  if (!s) return s.error();
  if (!viewer.empty()) (*s)->viewers_.insert(viewer);
  streams_[number] = *s;
  return s;
}

TunerTap::~TunerTap() {
  for (auto& r : readers_) ::close(r.fd);
}

void TunerTap::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (readers_.empty()) return;
  // A reader that has gone must not take the process down with SIGPIPE: blocked on this thread
  // while writing, and a pending one swallowed afterwards.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  bool broken = false;
  for (auto it = readers_.begin(); it != readers_.end();) {
    Reader& r = *it;
    r.held.append(bytes);
    bool keep = true;
    // As much as the pipe takes now; the rest waits for the next write.
    while (r.at < r.held.size()) {
      ssize_t n = ::write(r.fd, r.held.data() + r.at, r.held.size() - r.at);
      if (n > 0) {
        r.at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      broken = broken || (n < 0 && errno == EPIPE);
      keep = false;
      break;
    }
    if (r.at == r.held.size()) {
      r.held.clear();
      r.at = 0;
    } else if (r.at > r.held.size() / 2) {
      // The sent part is cut off only once it is more than half: with 100 bytes held, 60 sent
      // leaves 40 to move, while 40 sent stays as it is. That keeps a long backlog from being
      // shifted on every write.
      r.held.erase(0, r.at);
      r.at = 0;
    }
    // Bounds the memory one slow reader can take and keeps the recording from waiting for it. The
    // dropped reader's pipe is closed, and its relay can join again.
    if (keep && r.held.size() - r.at > behind_) {
      keep = false;
      base::log::Warn("a live stream fell behind the recording it shares",
                      {{"behind", fmt::format("{} bytes", r.held.size() - r.at)}});
    }
    if (keep) {
      ++it;
    } else {
      ::close(r.fd);
      it = readers_.erase(it);
    }
  }
  // Done before the mask is restored: a SIGPIPE still pending would be delivered the moment it is
  // unblocked. The zero timeout returns at once when none is left.
  if (broken) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

base::Result<int> TunerTap::Join() {
  // The read end goes to the caller, who owns it; the write end stays with the tap and is made
  // non-blocking, so that Write does not wait for a reader. O_CLOEXEC keeps stray copies out of
  // child processes, where one of the write end would hold back the end of file.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", std::strerror(errno));
  // A pipe as large as the system allows, besides what the tap holds.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::lock_guard lock(mu_);
  readers_.push_back({.fd = fds[1]});
  return fds[0];
}

int TunerTap::Readers() {
  std::lock_guard lock(mu_);
  // A reader that has gone still counts until the next Write runs into its broken pipe.
  return static_cast<int>(readers_.size());
}

std::shared_ptr<TunerTap> LiveTV::Share(const std::string& number) {
  auto tap = std::make_shared<TunerTap>();
  std::lock_guard lock(taps_mu_);
  // The map holds only weak references: the caller owns the tap, and letting it go ends the
  // sharing. Entries whose tap is gone are swept out here.
  for (auto it = taps_.begin(); it != taps_.end();) {
    it = it->second.expired() ? taps_.erase(it) : std::next(it);
  }
  taps_[number] = tap;
  return tap;
}

void LiveTV::LeaveOthersLocked(const std::string& viewer, const std::string& keep) {
  for (auto it = streams_.begin(); it != streams_.end();) {
    auto& s = it->second;
    // The order of the tests matters: the viewer is erased only from channels other than keep, and
    // a stream goes only if this erase took its last viewer. One that never had a named viewer is
    // left to ReapOnce.
    if (it->first == keep || s->viewers_.erase(viewer) == 0 || !s->viewers_.empty()) {
      ++it;
      continue;
    }
    base::log::Info("live stream released", {{"channel", s->Number()}, {"next", keep}});
    s->Stop();
    released_at_ = base::Now();
    it = streams_.erase(it);
  }
}

bool LiveTV::Leave(const std::string& number, const std::string& viewer) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(number);
  if (it == streams_.end() || it->second->viewers_.erase(viewer) == 0) return false;
  if (it->second->viewers_.empty()) {
    base::log::Info("live stream released", {{"channel", number}});
    it->second->Stop();
    released_at_ = base::Now();
    streams_.erase(it);
  }
  return true;
}

base::Result<std::shared_ptr<LiveStream>> LiveTV::Start(const hdhomerun::Channel& c) {
  worker::Encoder enc = runtime_->Encoder();
  bool gpu = enc.Hardware();
  auto release = runtime_->Acquire(gpu);
  // Only a busy GPU falls back to software; any other error ends the start. gpu is cleared too,
  // since the lease below is asked for by the same flag.
  if (!release && gpu && base::Is(release.error(), ErrBusy)) {
    enc = enc.Software();
    gpu = false;
    release = runtime_->Acquire(false);
  }
  if (!release) return release.error();
  std::shared_ptr<slots::Lease> lease = runtime_->ViewerLease(
      base::Context::Background(), gpu, "kavrin:live:" + c.number, timers_.lease_wait);
  // Slot and lease change hands here: after a successful Launch its task gives them back through
  // this callback, after a failed one the lines below do. Launch must therefore not call it on
  // failure, or both would be given back twice.
  auto s = Launch(c, enc.settings, [lease, give_back = *release] {
    lease->Release();
    give_back();
  });
  if (!s) {
    lease->Release();
    (*release)();
    return s.error();
  }
  base::log::Info(
      "live stream started",
      {{"channel", c.number}, {"name", c.name}, {"encoder", enc.name}, {"ac4", c.AC4()}});
  return s;
}

base::Result<std::shared_ptr<LiveStream>> LiveTV::Launch(const hdhomerun::Channel& c,
                                                         const stream::Encoder& enc,
                                                         std::function<void()> finished) {
  std::string dir = base::path::Join({runtime_->WorkDir(), "live", SanitizeChannel(c.number)});
  std::error_code ec;
  // Playlists left by an earlier run would make LiveFolderReady answer true before this one has
  // written anything.
  stdfs::remove_all(dir, ec);
  if (auto st = base::fs::MkdirAll(dir, 0755); !st) return st.error();

  auto st = std::make_shared<LiveStream>(c.number, c.name, dir,
                                         c.AC4() ? timers_.start_limit_ac4 : timers_.start_limit);
  // The pipe from the tuner side to the transcoder. fds[1] goes to the feed or to Relay and is not
  // closed here; fds[0] is closed once the transcoder has its own copy, so that a write after its
  // death fails instead of blocking.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Saved first, as remove_all may change errno.
    int err = errno;
    stdfs::remove_all(dir, ec);
    return base::Errorf("pipe: {}", std::strerror(err));
  }
  // Two contexts, one for the transcoder and one for the tuner side, both free of the request: a
  // viewer who goes away must not end a stream that others watch.
  auto [tctx, cancel] = base::WithCancel(base::Context::Background());
  st->cancel_ = cancel;
  auto [rctx, stop_remux] = base::WithCancel(base::Context::Background());

  // A channel the lineup lists without audio plays silent: a ladder that maps audio the stream
  // lacks does not start at all.
  const bool audio = !c.audio_codec.empty();
  std::shared_ptr<ffexec::Cmd> transcode =
      ffexec::Command(tctx, cfg_.ffmpeg_bin,
                      stream::LiveArgs(LiveLadder(), kSegmentSeconds, kWindow, std::string(kMaster),
                                       dir, enc, audio));
  transcode->Spec().stdin_fd = fds[0];
  transcode->Spec().capture_stdout = false;
  transcode->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;

  // A channel being recorded is read from the recording's tuner stream (but for AC-4, which the
  // converter reads from the tuner itself), through a relay that keeps the ladder fed when that
  // read ends.
  int shared = c.AC4() ? -1 : JoinTap(c.number);
  std::optional<salverin::media::engine::LiveFeed> direct;
  auto feeding = std::make_shared<base::Tasks>();
  if (shared < 0) {
    auto feed = salverin::media::engine::StartLiveFeed(
        rctx, cfg_.ffmpeg_bin, c.stream_url, c.AC4(), fds[1], -1,
        [tail = st->stderr_](std::string_view t) { tail->Write(t); });
    if (!feed) {
      cancel();
      stop_remux();
      ::close(fds[0]);
      stdfs::remove_all(dir, ec);
      return feed.error();
    }
    direct = std::move(*feed);
  } else {
    base::log::Info("live stream shares a recording's tuner", {{"channel", c.number}});
    feeding->Go([this, rctx = rctx, c, out = fds[1], shared, tail = st->stderr_] {
      Relay(rctx, c, out, shared, tail);
    });
  }
  st->stop_remux_ = stop_remux;
  // On failure the read end is closed before the waits: a relay stuck in a write to a full pipe is
  // not woken by its context, only by the pipe breaking, and Wait would otherwise not return.
  if (auto ok = transcode->Start(); !ok) {
    cancel();
    ::close(fds[0]);
    stop_remux();
    if (direct) direct->Wait();
    feeding->Wait();
    stdfs::remove_all(dir, ec);
    return base::Wrap(ok.error(), "start live transcode");
  }
  ::close(fds[0]);

  tasks_.Go([st, transcode, direct, feeding, tctx = tctx, finished = std::move(finished)] {
    auto exit = transcode->Wait();
    // Read before cancel_ is called below, which would make every end look like a wanted one and
    // silence the warning.
    bool cancelled = tctx.Done();
    st->cancel_();
    st->stop_remux_();
    if (direct) direct->Wait();
    feeding->Wait();
    // The transcoder's complaint first and the tuner read's (or the converter's failure) last,
    // so that the last line names the cause when the tuner side failed (the transcoder then only
    // saw its input end). The relay writes each of its reads' complaints as they end.
    if (transcode->Process() != nullptr) st->stderr_->Write(transcode->Process()->StderrTail());
    if (direct) {
      st->stderr_->Write(direct->ReaderTail());
      st->stderr_->Write(*direct->error);
    }
    if ((!exit || !exit->Success()) && !cancelled) {
      base::log::Warn("live stream ended", {{"channel", st->Number()},
                                            {"err", exit ? exit->String() : exit.error().Message()},
                                            {"stderr", st->stderr_->String()}});
    }
    // Slot and lease go back before done_ closes, so whoever waited in Stop can start the next
    // stream with them. The tail must be complete by then too, because Ready quotes it.
    finished();
    st->close_done_();
  });
  return st;
}

int LiveTV::JoinTap(const std::string& number) {
  std::shared_ptr<TunerTap> tap;
  {
    // taps_mu_ and not mu_: Launch calls this with mu_ held, and Stop, also called under mu_,
    // waits for relays that call it. Taking mu_ here would deadlock both ways.
    std::lock_guard lock(taps_mu_);
    if (auto it = taps_.find(number); it != taps_.end()) tap = it->second.lock();
  }
  // Covers a number never shared and a recording that has let its tap go. A failed Join gives -1
  // as well, and the caller then opens a tuner of its own.
  if (!tap) return -1;
  auto joined = tap->Join();
  return joined ? *joined : -1;
}

void LiveTV::Relay(const base::Context& ctx, const hdhomerun::Channel& c, int out, int shared,
                   std::shared_ptr<salverin::media::ffexec::StderrTail> tail) {
  // The ladder gone mid-write must not take the process down: SIGPIPE stays blocked on this
  // thread, which ends without taking it.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  salverin::media::capture::Timeline timeline;
  bool ladder_gone = false;
  auto to_ladder = [&](std::string_view d) -> base::Status {
    // A write may take less than it is offered: if 600 of 1000 bytes go out, the loop goes on with
    // the other 400.
    while (!d.empty()) {
      ssize_t n = ::write(out, d.data(), d.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ladder_gone = true;
        return std::unexpected(base::Errorf("live ladder input: {}", std::strerror(errno)));
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  };
  std::vector<char> buf(1 << 16);
  int empty_reads = 0;
  // Each round is one read of the channel: from the tap's pipe when source is 0 or more, from the
  // stream address when it is -1.
  for (int source = shared; !ctx.Done() && !ladder_gone;) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      if (source >= 0) ::close(source);
      break;
    }
    const bool tapped = source >= 0;
    auto feed = salverin::media::engine::StartLiveFeed(ctx, cfg_.ffmpeg_bin, c.stream_url, false,
                                                       p[1], source, nullptr);
    int64_t got = 0;
    if (feed) {
      timeline.Begin();
      for (;;) {
        ssize_t n = ::read(p[0], buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
        if (!timeline.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), to_ladder)) {
          break;
        }
      }
      if (!ladder_gone) (void)timeline.End(to_ladder);
      ::close(p[0]);
      // The read end was closed first: after a refused write the feed may still be sending, and a
      // broken pipe keeps it from blocking while it is awaited.
      feed->Wait();
      tail->Write(feed->ReaderTail());
    } else {
      ::close(p[0]);
      tail->Write(feed.error().Message() + "\n");
    }
    if (ctx.Done() || ladder_gone) break;
    // Read again: the recording's tuner stream afresh while it records, else a tuner of its own;
    // three reads in a row that give nothing end the stream.
    empty_reads = got > 0 ? 0 : empty_reads + 1;
    // A read that gave data resets the count and is followed at once, an empty one by a one-second
    // pause. Three empty reads thus end the stream after two pauses, and closing out then shows
    // the transcoder the end of its input.
    if (empty_reads >= 3) break;
    if (empty_reads > 0 && !ctx.Sleep(std::chrono::seconds(1))) break;
    source = JoinTap(c.number);
    base::log::Info("live stream reads its channel again",
                    {{"channel", c.number},
                     {"from", source >= 0 ? "the recording's tuner" : "a tuner of its own"},
                     {"after", tapped ? "the recording's tuner stream" : "its own tuner"}});
  }
  ::close(out);
}

void LiveTV::ReapOnce() {
  std::lock_guard lock(mu_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    const auto& s = it->second;
    base::Duration idle = s->Idle();
    if (s->Running() && idle <= timers_.idle) {
      ++it;
      continue;
    }
    base::log::Info(
        "live stream stopped",
        {{"channel", s->Number()},
         {"idle", fmt::format("{}s", std::chrono::round<std::chrono::seconds>(idle).count())}});
    // Asked before Stop, which ends the stream. One that had already ended gave its tuner back
    // earlier, so it does not start the waiting time in ServePlaylist anew.
    if (s->Running()) released_at_ = base::Now();
    s->Stop();
    it = streams_.erase(it);
  }
}

void LiveTV::StopAll() {
  std::lock_guard lock(mu_);
  for (auto& [number, s] : streams_) s->Stop();
  streams_.clear();
}

void LiveTV::Reap(const base::Context& ctx) {
  while (ctx.Sleep(timers_.reap_every)) ReapOnce();
  StopAll();
}

int LiveTV::Watching(base::Duration limit) {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [number, s] : streams_) n += s->Running() && s->Idle() < limit ? 1 : 0;
  return n;
}

double LiveTV::Slots() {
  std::lock_guard lock(mu_);
  double load = 0;
  // Idle streams count in full, unlike in Watching: ffmpeg encodes whether or not someone looks.
  for (const auto& [number, s] : streams_) load += s->Running() ? kSlotsPerStream : 0;
  return load;
}

ordered_json LiveTV::Snapshot() {
  std::lock_guard lock(mu_);
  ordered_json out = ordered_json::array();
  for (const auto& [number, s] : streams_) {
    out.push_back({{"channel", s->Number()},
                   {"name", s->Name()},
                   {"started", base::FormatRFC3339(s->Started())},
                   {"idle_s", std::chrono::duration_cast<std::chrono::seconds>(s->Idle()).count()},
                   {"running", s->Running()}});
  }
  return out;
}

// ---- routes ----

void LiveTV::AddRoutes(http::Router& router) {
  auto bind = [this](void (LiveTV::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  router.Get("/tv/lineup", bind(&LiveTV::HandleLineup));
  router.Get("/tv/detected", bind(&LiveTV::HandleDetected));
  router.Post("/tv/scan", bind(&LiveTV::HandleStartScan));
  router.Get("/tv/scan", bind(&LiveTV::HandleScanStatus));
  router.Get("/tv/signal", bind(&LiveTV::HandleSignal));
  router.Get("/tv/live/{channel}/{name}", bind(&LiveTV::HandleLive));
  router.Delete("/tv/live/{channel}/viewers/{viewer}", bind(&LiveTV::HandleLeave));
}

void LiveTV::HandleLineup(http::ResponseWriter& w, http::Request& r) {
  auto tuners = RequestTuners(r.url.Query());
  if (!tuners) return WriteError(w, 400, tuners.error());
  auto lineup = Lineup(r.Ctx(), *tuners);
  if (!lineup) return WriteError(w, TunerStatus(lineup.error(), 502), lineup.error());
  // Lists stay lists when they are empty, for readers that take them as such.
  ordered_json j = ordered_json(nlohmann::json(*lineup));
  for (const char* key : {"tuners", "channels"}) {
    if (!j[key].is_array()) j[key] = ordered_json::array();
  }
  WriteJSON(w, 200, j);
}

void LiveTV::HandleDetected(http::ResponseWriter& w, http::Request&) {
  ordered_json list = ordered_json::array();
  for (const auto& t : cfg_.hdhomerun) list.push_back(t);
  WriteJSON(w, 200, ordered_json{{"tuners", list}});
}

base::Result<std::vector<std::string>> LiveTV::ScanTuners(const http::Values& query) {
  auto named = RequestTuners(query);
  if (!named) return named;
  auto tuners = Reachable(*named);
  if (tuners && tuners->empty()) return ErrLiveNotConfigured.ToError();
  return tuners;
}

void LiveTV::HandleStartScan(http::ResponseWriter& w, http::Request& r) {
  auto tuners = ScanTuners(r.url.Query());
  if (!tuners) return WriteError(w, 400, tuners.error());
  for (const auto& t : *tuners) {
    if (auto st = hdhomerun::StartScan(r.Ctx(), t); !st) return WriteError(w, 502, st.error());
  }
  // The cached lineups date from before the scan. 202 says it has begun, and HandleScanStatus
  // reports how it goes.
  ForgetLineups();
  w.WriteHeader(202);
}

void LiveTV::HandleScanStatus(http::ResponseWriter& w, http::Request& r) {
  auto tuners = ScanTuners(r.url.Query());
  if (!tuners) return WriteError(w, 400, tuners.error());
  ordered_json list = ordered_json::array();
  bool scanning = false;
  for (const auto& t : *tuners) {
    auto s = hdhomerun::Status(r.Ctx(), t);
    if (!s) return WriteError(w, 502, s.error());
    // One device still at work is enough to keep the cached lineups: they are dropped only when
    // all of the asked tuners are done.
    scanning = scanning || s->scanning;
    ordered_json e{{"tuner", t},
                   {"scanning", s->scanning},
                   {"possible", s->possible},
                   {"progress", s->progress},
                   {"found", s->found}};
    if (!s->source.empty()) e["source"] = s->source;
    list.push_back(std::move(e));
  }
  // A finished scan changed the devices' channel lists: the next lineup reads them again.
  if (!scanning) ForgetLineups();
  WriteJSON(w, 200, ordered_json{{"tuners", list}});
}

void LiveTV::HandleSignal(http::ResponseWriter& w, http::Request& r) {
  auto q = r.url.Query();
  auto tuners = RequestTuners(q);
  if (!tuners) return WriteError(w, 400, tuners.error());
  std::string number = q.Get("channel");
  auto lineup = Lineup(r.Ctx(), *tuners);
  if (!lineup) return WriteError(w, TunerStatus(lineup.error(), 502), lineup.error());
  auto c = std::find_if(lineup->channels.begin(), lineup->channels.end(),
                        [&](const hdhomerun::Channel& c) { return c.number == number; });
  // A channel not found and a tuner not found both end as tuners.end(), so one test below answers
  // 404 for either.
  auto t = c == lineup->channels.end()
               ? lineup->tuners.end()
               : std::find_if(lineup->tuners.begin(), lineup->tuners.end(),
                              [&](const hdhomerun::Tuner& t) { return t.id == c->tuner_id; });
  if (t == lineup->tuners.end()) {
    return WriteError(w, 404, fmt::format("channel {} is not in the lineup", number));
  }
  if (auto ok = CheckStreamURL(c->stream_url); !ok) return WriteError(w, 502, ok.error());
  auto s = hdhomerun::Measure(r.Ctx(), t->base_url, c->stream_url, number, timers_.measure);
  if (!s) {
    return WriteError(w, base::Is(s.error(), hdhomerun::ErrTunersBusy) ? 409 : 502, s.error());
  }
  WriteJSON(w, 200, ordered_json(nlohmann::json(*s)));
}

void LiveTV::HandleLive(http::ResponseWriter& w, http::Request& r) {
  std::string number = r.PathValue("channel");
  std::string name = r.PathValue("name");
  // Only the master playlist can start a stream or register a viewer. Variant and segment requests
  // for a channel that is not in streams_ get 404, as does any name of another form.
  if (name == kMaster) return ServePlaylist(w, r, number);
  if (IsVariant(name)) return ServeVariant(w, number, name);
  if (IsSegment(name)) return ServeSegment(w, r, number, name);
  PlainNotFound(w);
}

void LiveTV::HandleLeave(http::ResponseWriter& w, http::Request& r) {
  std::string number = r.PathValue("channel");
  std::string viewer = r.PathValue("viewer");
  if (viewer.empty()) return WriteError(w, 400, "a viewer is required");
  // The result is dropped: leaving twice, or leaving a channel that has ended, is answered with
  // 204 all the same.
  Leave(number, viewer);
  w.WriteHeader(204);
}

void LiveTV::ServePlaylist(http::ResponseWriter& w, http::Request& r, const std::string& number) {
  auto query = r.url.Query();
  auto tuners = RequestTuners(query);
  if (!tuners) return WriteError(w, 400, tuners.error());
  auto s = Ensure(r.Ctx(), number, *tuners, query.Get("viewer"));
  if (!s) {
    return WriteError(w,
                      TunerStatus(s.error(), base::Is(s.error(), ErrLiveNotConfigured) ? 503 : 502),
                      s.error());
  }
  // Set once: a retry below starts a new stream but gets no new deadline.
  base::Time deadline = base::Now() + (*s)->StartLimit();
  // A tuner given back just now (the channel this viewer left, say) may still be held by the
  // device: a tune it refuses as busy meanwhile is tried again.
  base::Time retry_until;
  {
    std::lock_guard lock(mu_);
    // Read after Ensure, which may have released this viewer's last channel a moment ago and moved
    // released_at_.
    retry_until = released_at_ + timers_.tuner_freeing;
  }
  for (;;) {
    auto ready = (*s)->Ready();
    if (!ready && ready.error().Message() == kTunersBusy && base::Now() < retry_until) {
      if (!r.Ctx().Sleep(timers_.poll)) return;
      // The refused stream has ended, so Ensure clears it away and tunes again. This goes on, with
      // a poll pause before each try, until retry_until; from then on the busy error goes out as
      // 502.
      s = Ensure(r.Ctx(), number, *tuners, query.Get("viewer"));
      if (!s) return WriteError(w, TunerStatus(s.error(), 502), s.error());
      continue;
    }
    if (!ready) return WriteError(w, 502, ready.error());
    if (*ready) return ServePlaylistFile(w, base::path::Join({(*s)->Dir(), std::string(kMaster)}));
    // Tested after readiness, so a stream that is ready late is still served. On 504 the stream is
    // left running, and a later request may find it further along.
    if (base::Now() > deadline) return WriteError(w, 504, "live stream did not start in time");
    // A viewer waiting for the start is using the stream; an abandoned request leaves it to the
    // reaper.
    (*s)->Touch();
    if (!r.Ctx().Sleep(timers_.poll)) return;
  }
}

void LiveTV::ServeVariant(http::ResponseWriter& w, const std::string& number,
                          const std::string& name) {
  std::shared_ptr<LiveStream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(number);
    // An ended stream's playlist would no longer grow, so it is answered with 404 instead.
    if (it != streams_.end() && it->second->Running()) s = it->second;
  }
  if (!s) return PlainNotFound(w);
  s->Touch();
  ServePlaylistFile(w, base::path::Join({s->Dir(), name}));
}

void LiveTV::ServeSegment(http::ResponseWriter& w, http::Request& r, const std::string& number,
                          const std::string& name) {
  std::shared_ptr<LiveStream> s;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(number);
    // Running is not asked here: segments already written can be fetched until the stream is
    // removed, so a player can play out what its playlist has listed.
    if (it != streams_.end()) s = it->second;
  }
  if (!s) return PlainNotFound(w);
  s->Touch();
  w.Headers().Set("Content-Type", "video/mp2t");
  w.Headers().Set("Cache-Control", "max-age=60");
  http::ServeFile(w, r, base::path::Join({s->Dir(), name}));
}

}  // namespace kavrin::worker
