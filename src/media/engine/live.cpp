/*
 * Runs live channels: a feed reads the tuner into a pipe, and an ffmpeg ladder turns it into
 * playlists and segments in a folder for that run. PrepareLive registers a session and warms it
 * up, EnsureLive allows one start at a time, and LiveFile serves the output, restarting an ended
 * stream when the master playlist is asked for. A task per stream waits for both halves, gives
 * back the encode and then closes the done gate, for which Stop waits. Where both locks are held,
 * the manager's mu_ is taken before a session's mu.
 */
#include "media/engine/live.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/http/http.h"
#include "base/path.h"
#include "base/tasks.h"
#include "base/text.h"
#include "media/ac4/convert/convert.h"
#include "media/engine/engine.h"
#include "media/stream/live.h"

namespace salverin::media::engine {
namespace {

using base::log::Level;
namespace stdfs = std::filesystem;
namespace ac4conv = salverin::media::ac4::convert;

// An empty string is refused, so a name with its number missing does not pass as a rung or
// segment.
bool Digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "v<i>.m3u8".
bool IsRungPlaylist(std::string_view name) {
  // The 6 is the "v" plus ".m3u8": "v12.m3u8" has 8 characters, which leaves "12". The shortest
  // name to get here is "v.m3u8", so the subtraction cannot go below zero.
  return name.starts_with("v") && name.ends_with(".m3u8") &&
         Digits(name.substr(1, name.size() - 6));
}

// "v<i>_s<n>.ts".
bool IsLiveSegment(std::string_view name) {
  if (!name.starts_with("v") || !name.ends_with(".ts")) return false;
  // "v0_s12.ts" leaves "0_s12", split at "_s" into "0" and "12". With digits alone on both sides,
  // no path separator can reach the joined path.
  std::string_view mid = name.substr(1, name.size() - 4);
  auto at = mid.find("_s");
  return at != std::string_view::npos && Digits(mid.substr(0, at)) && Digits(mid.substr(at + 2));
}

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Describes what is to be streamed without what differs between viewers or placements. Requests
// that differ only in reader, start or tuners get the same text and share one session.
std::string LiveSpecOf(const session::Open& open) {
  session::Open o = open;
  o.reader.clear();
  o.start_s = 0;
  o.tuners.clear();
  return session::CanonicalOpen(o);
}

std::string Seconds(base::Duration d) {
  return fmt::format("{}s", std::chrono::round<std::chrono::seconds>(d).count());
}

}  // namespace

// ---- gates, streams, failures and playlists ----

void Gate::Close() {
  {
    // The flag changes under the lock, so a waiter cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Gate::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void Gate::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

// Returns true when the gate is closed, and false when the context ended first.
bool Gate::Wait(const base::Context& ctx) const {
  // Registered before mu_ is taken, because the callback locks it too. That lock keeps a cancel
  // from falling between a waiter's test and its sleep, where the wake-up would be lost.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || ctx.Done(); });
  return closed_;
}

// Cancels, waits until both halves have ended, and only then deletes the folder, since the ladder
// writes there until it exits. The stream's own task must not call this: it would wait for itself.
void LiveStream::Stop() {
  cancel();
  done->Wait();
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

// An error means the stream has ended, false means not yet, and true means that a player can
// begin.
base::Result<bool> LiveStream::Ready() const {
  if (done->Closed()) return LiveFailure(stderr->String());
  if (!base::fs::Exists(base::path::Join({dir, std::string(kLiveMaster)}))) return false;
  for (int i = 0; i < rungs; i++) {
    auto text = base::fs::ReadFile(base::path::Join({dir, fmt::format("v{}.m3u8", i)}));
    // Each rung needs three segments: with two rungs listing 3 and 2, the stream is not ready. A
    // playlist that cannot be read counts as not written yet.
    if (!text || Count(*text, ".ts") < 3) return false;
  }
  return true;
}

void LiveFeed::Wait() const {
  // With AC-4 there is no reader process and the converter task does the work.
  if (reader) (void)reader->Wait();
  converter->Wait();
}

std::string LiveFeed::ReaderTail() const {
  if (!reader || reader->Process() == nullptr) return "";
  return reader->Process()->StderrTail();
}

// Takes over out_fd and shared and closes both on success and on failure, so the caller must not
// close them again. A negative shared means that the feed opens the address itself.
base::Result<LiveFeed> StartLiveFeed(const base::Context& ctx, const std::string& ffmpeg,
                                     const std::string& url, bool ac4, int out_fd, int shared,
                                     std::function<void(std::string_view)> tail) {
  LiveFeed feed;
  if (ac4) {
    if (shared >= 0) ::close(shared);
    // The task owns out_fd until the conversion ends, and closing it gives the ladder its end of
    // input. A failure is noted before the task finishes, so read the error after Wait; a
    // cancelled run leaves none.
    feed.converter->Go([ctx, out_fd, url, ffmpeg, tail = std::move(tail), error = feed.error] {
      base::Status done = ac4conv::FeedLive(ctx, url, out_fd, ffmpeg, tail);
      if (!done && !ctx.Done()) *error = done.error().Message() + "\n";
      ::close(out_fd);
    });
    return feed;
  }
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",
                                   "-nostdin",     "-fflags",   "+discardcorrupt"};
  if (shared >= 0) {
    args.insert(args.end(), {"-protocol_whitelist", "pipe", "-i", "pipe:0"});
  } else {
    // A tuner that stops sending while it keeps the connection open ends the read, as a
    // dropped stream does, instead of holding the tuner with a picture that never moves.
    args.insert(args.end(),
                {"-protocol_whitelist", "http,https,tcp,tls", "-rw_timeout",
                 std::to_string(kLiveReadStall / std::chrono::microseconds(1)), "-i", url});
  }
  // The first video stream is required, while the question mark makes audio optional. Both are
  // copied without encoding into MPEG-TS on standard output.
  args.insert(args.end(),
              {"-map", "0:v:0", "-map", "0:a:0?", "-c", "copy", "-f", "mpegts", "pipe:1"});
  feed.reader = ffexec::Command(ctx, ffmpeg, std::move(args));
  feed.reader->Spec().stdin_fd = shared;
  feed.reader->Spec().stdout_fd = out_fd;
  feed.reader->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  auto started = feed.reader->Start();
  // The child has its own copies by now. If the write end stayed open in this process, the ladder
  // would not see the end of its input when the reader exits.
  if (shared >= 0) ::close(shared);
  ::close(out_fd);
  if (!started) return base::Wrap(started.error(), "start tuner read");
  return feed;
}

base::Status CheckStreamURL(std::string_view url) {
  auto u = base::http::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return base::Errorf("stream address {} is not an http address", base::Quote(url));
  }
  return base::Ok();
}

base::Error LiveFailure(std::string_view tail) {
  // ffmpeg at its "error" level says only "Server returned 5XX Server Error reply" when the
  // tuner refuses a tune with 503, the device's answer when every tuner is in use.
  if (tail.find("503") != std::string_view::npos ||
      tail.find("Server returned 5XX") != std::string_view::npos) {
    return base::WithDetail(session::ErrBusy, "every tuner is busy");
  }
  std::string_view t = base::text::TrimSpace(tail);
  if (t.empty()) return base::Error("live stream stopped");
  auto nl = t.rfind('\n');
  // The last line is taken as the cause: "opening\ninput failed\n" is trimmed and gives "input
  // failed". The stream's task writes its sources in an order that relies on this.
  std::string_view last = nl == std::string_view::npos ? t : t.substr(nl + 1);
  return base::Errorf("live stream failed: {}", base::text::TrimSpace(last));
}

base::Result<std::string> LivePlaylist(const std::string& path, const std::string& reader) {
  auto text = base::fs::ReadFile(path);
  if (!text) return base::WithDetail(session::ErrNotFound, text.error().Message());
  if (reader.empty()) return *text;
  // Adding the reader to the addresses makes a player's later requests carry it too, which is how
  // LiveFile learns who is still watching.
  std::string tag = "?r=" + base::http::QueryEscape(reader);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t end = text->find('\n', start);
    std::string_view line = std::string_view(*text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    std::string_view bare = line;
    while (bare.ends_with('\r')) bare.remove_suffix(1);
    out += line;
    // Tags, blank lines and addresses that already have a query stay as they are. For reader "a",
    // the line "v0_s1.ts\r" becomes "v0_s1.ts?r=a", with the carriage return dropped so that it
    // does not end up inside the address.
    if (!bare.empty() && !bare.starts_with('#') && bare.find('?') == std::string_view::npos) {
      out.resize(out.size() - line.size());
      out += bare;
      out += tag;
    }
    // Tested before the newline is added, so a text without a final newline does not gain one.
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// ---- the manager's live sessions ----

base::Status Manager::PrepareLive(const std::string& client, const session::Prepare& p) {
  const session::Open& open = p.open;
  if (LiveTuners(open).empty()) {
    return base::WithDetail(session::ErrNotPlaced,
                            "none of the session's tuners is one this worker was given");
  }
  std::string id = client + "/" + open.key;
  std::string spec = LiveSpecOf(open);
  Cleanup later;
  std::shared_ptr<LiveSession> s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return session::ErrNotPlaced.ToError();
    ClearOthers(id, session::kKindLive, later);
    auto it = live_.find(id);
    // The same key with different content is a new session: the old one is stopped and its folder
    // deleted before the new one takes over the path. RemoveLive erases the entry, so the iterator
    // has to be reset.
    if (it != live_.end() && it->second->spec != spec) {
      RemoveLive(id, it->second);
      it = live_.end();
    }
    if (it != live_.end()) {
      s = it->second;
    } else {
      s = std::make_shared<LiveSession>();
      s->client = client;
      s->key = open.key;
      s->spec = spec;
      s->open = open;
      s->open.reader.clear();
      s->open.start_s = 0;
      s->dir = base::path::Join({cache_, client, open.key});
      live_[id] = s;
    }
  }
  later.Run();
  {
    std::lock_guard lock(s->mu);
    // A grant can extend the session but not shorten it, so an older grant that arrives late does
    // no harm.
    if (p.grant.expires > s->expires) s->expires = p.grant.expires;
    s->last_access = base::Now();
    if (!open.reader.empty()) s->readers[open.reader] = base::Now();
  }
  base::Context parent = warm_ctx_;
  // Started in the background, so the caller is answered without waiting for a tuner. A failure
  // here is just logged, as a request for the master playlist tries again.
  warming_.Go([this, s, id, parent] {
    auto [ctx, cancel] = base::WithTimeout(parent, kWarmTimeout);
    auto st = EnsureLive(ctx, s);
    cancel();
    if (!st) {
      Log(Level::kInfo, "live stream did not start", {{"session", id}, {"error", st.error()}});
    }
  });
  return base::Ok();
}

std::shared_ptr<LiveSession> Manager::GetLive(const std::string& client, const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = live_.find(client + "/" + key);
  return it == live_.end() ? nullptr : it->second;
}

// Returns the running stream or starts one. The starting gate lets one caller do the work while
// the others wait and then look at everything afresh, so a waiter whose starter failed makes its
// own attempt.
base::Result<std::shared_ptr<LiveStream>> Manager::EnsureLive(
    const base::Context& ctx, const std::shared_ptr<LiveSession>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->gone || base::Now() >= s->expires) return session::ErrNotPlaced.ToError();
    if (s->stream && !s->stream->done->Closed()) {
      s->last_access = base::Now();
      return s->stream;
    }
    if (s->starting) {
      // A copy is held because the starter resets s->starting before it closes the gate.
      auto gate = s->starting;
      lock.unlock();
      if (!gate->Wait(ctx)) return *ctx.Err();
      lock.lock();
      continue;
    }
    auto gate = std::make_shared<Gate>();
    s->starting = gate;
    std::shared_ptr<LiveStream> old = std::move(s->stream);
    // Counted per attempt, failed ones included, so each run has its own folder: the first is
    // run-001, the next run-002.
    s->runs++;
    std::string run_dir = base::path::Join({s->dir, fmt::format("run-{:03d}", s->runs)});
    // Stopping and starting can take seconds, so they run without the session's lock; the gate
    // keeps other starters out meanwhile.
    lock.unlock();
    // The old stream goes first, so that its encode and tuner are given back before new ones are
    // asked for.
    if (old) old->Stop();
    auto started = StartLive(ctx, s, run_dir);
    lock.lock();
    // Cleared before the gate opens and while the lock is held, so a woken waiter finds no start
    // in progress.
    s->starting.reset();
    gate->Close();
    if (!started) return started.error();
    // RemoveLive ran during the start and found no stream to take, so this call has to stop the
    // new one itself.
    if (s->gone) {
      lock.unlock();
      (*started)->Stop();
      return session::ErrNotPlaced.ToError();
    }
    s->stream = *started;
    s->last_access = base::Now();
    return s->stream;
  }
}

base::Result<std::shared_ptr<LiveStream>> Manager::StartLive(const base::Context& ctx,
                                                             const std::shared_ptr<LiveSession>& s,
                                                             const std::string& run_dir) {
  std::vector<std::string> tuners = LiveTuners(s->open);
  if (tuners.empty()) {
    return base::WithDetail(session::ErrNotPlaced,
                            "none of the session's tuners is one this worker was given");
  }
  auto lineup = lineups_.Get(ctx, tuners);
  if (!lineup) return lineup.error();
  const std::string& number = s->open.live->channel;
  auto c = std::find_if(lineup->channels.begin(), lineup->channels.end(),
                        [&](const hdhomerun::Channel& c) { return c.number == number; });
  if (c == lineup->channels.end()) {
    return base::WithDetail(session::ErrNotFound,
                            fmt::format("channel {} is not in the lineup", number));
  }
  if (!c->playable) {
    return base::WithDetail(ErrInvalid, fmt::format("channel {}: {}", number, c->reason));
  }
  auto admitted = enc_.AdmitLive();
  if (!admitted) return admitted.error();
  auto lease = enc_.Lease(admitted->hardware, LiveOwner(s->client, s->key));
  // The callback holds the lease and the admission for as long as the stream runs. The lease is
  // moved into a shared pointer because std::function needs a callable that can be copied.
  auto stream = LaunchLive(*s, run_dir, *c, admitted->encoder,
                           [this, release = admitted->release,
                            held = std::shared_ptr<slots::Lease>(std::move(lease))]() mutable {
                             held.reset();
                             release();
                             live_ended_ = base::Now();
                           });
  if (!stream) {
    // LaunchLive fails only before its task exists, so the callback has not run and the admission
    // is released here. The lease goes with the discarded callback.
    admitted->release();
    return stream.error();
  }
  return stream;
}

// Connects the feed to the ladder by a pipe and leaves a task to watch over them. Each failure
// after the folder is made removes it again and closes the pipe ends still held here.
base::Result<std::shared_ptr<LiveStream>> Manager::LaunchLive(const LiveSession& s,
                                                              const std::string& run_dir,
                                                              const hdhomerun::Channel& c,
                                                              const stream::Encoder& enc,
                                                              std::function<void()> finished) {
  // The address comes from the device: ffmpeg may open it only as the HTTP stream it should be.
  if (auto ok = CheckStreamURL(c.stream_url); !ok) {
    return base::Wrap(ok.error(), fmt::format("channel {}", c.number));
  }
  std::error_code ec;
  stdfs::create_directories(run_dir, ec);
  if (ec) return base::Errorf("session directory: {}", ec.message());
  std::vector<stream::Rung> rungs;
  for (const auto& r : s.open.live->rungs) {
    rungs.push_back({.height = r.height, .bitrate = r.bitrate, .max = r.max, .buffer = r.buffer});
  }
  auto st = std::make_shared<LiveStream>();
  st->dir = run_dir;
  st->rungs = static_cast<int>(rungs.size());
  st->start_limit = c.AC4() ? kLiveStartLimitAC4 : kLiveStartLimit;
  st->started = base::Now();
  st->done = std::make_shared<Gate>();
  st->stderr = std::make_shared<ffexec::StderrTail>(ffexec::kStderrTailBytes);
  // Not derived from a caller's context, because the stream has to outlive the request or warm-up
  // that started it.
  auto [run_ctx, cancel] = base::WithCancel(base::Context::Background());
  st->cancel = cancel;

  int fds[2];
  // Close-on-exec keeps other child processes from inheriting the ends, as a stray write end would
  // hide the end of input from the ladder.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    // Saved first, since the cleanup below may overwrite errno.
    int err = errno;
    cancel();
    stdfs::remove_all(run_dir, ec);
    return base::Errorf("pipe: {}", std::strerror(err));
  }
  // A channel the lineup lists without audio (a data channel, a broadcast sent without sound)
  // plays silent: a ladder that maps audio the stream lacks does not start at all.
  const bool audio = !c.audio_codec.empty();
  std::shared_ptr<ffexec::Cmd> ladder =
      ffexec::Command(run_ctx, cfg_.ffmpeg_bin,
                      stream::LiveArgs(rungs, kLiveSegment, kLiveWindow, std::string(kLiveMaster),
                                       run_dir, enc, audio));
  ladder->Spec().stdin_fd = fds[0];
  ladder->Spec().capture_stdout = false;
  ladder->Spec().stderr_tail_bytes = ffexec::kStderrTailBytes;
  // From here the write end belongs to the feed, even if it fails, and just the read end is left
  // to close. What the feed writes before the ladder runs waits in the pipe.
  auto feed = StartLiveFeed(run_ctx, cfg_.ffmpeg_bin, c.stream_url, c.AC4(), fds[1], -1,
                            [tail = st->stderr](std::string_view t) { tail->Write(t); });
  if (!feed) {
    cancel();
    ::close(fds[0]);
    stdfs::remove_all(run_dir, ec);
    return feed.error();
  }
  if (auto started = ladder->Start(); !started) {
    cancel();
    ::close(fds[0]);
    // The feed is already running, so it is cancelled and waited for before the folder goes.
    feed->Wait();
    stdfs::remove_all(run_dir, ec);
    return base::Wrap(started.error(), "start live transcode");
  }
  ::close(fds[0]);

  std::string key = s.key;
  std::string number = c.number;
  live_tasks_.Go([this, st, ladder, feed = *feed, run_ctx, key, number, finished] {
    auto exit = ladder->Wait();
    // Read before the cancel on the next line, which ends this same context; afterwards a stream
    // that failed by itself would look like one that was stopped.
    bool cancelled = run_ctx.Done();
    // Ends the tuner read when the ladder has died first; otherwise the wait for the feed could
    // last as long as the broadcast.
    st->cancel();
    feed.Wait();
    // The ladder's complaint first and the tuner read's (or the converter's failure) last, so
    // that the last line names the cause when the tuner side failed (the ladder then only saw
    // its input end or hold nothing it could read).
    if (ladder->Process() != nullptr) st->stderr->Write(ladder->Process()->StderrTail());
    st->stderr->Write(feed.ReaderTail());
    st->stderr->Write(*feed.error);
    bool failed = !exit || !exit->Success();
    if (failed && !cancelled) {
      Log(Level::kWarn, "live stream ended",
          {{"session", key},
           {"channel", number},
           {"error", exit ? exit->String() : exit.error().Message()},
           {"stderr", st->stderr->String()}});
    }
    // The encode and the tuner are given back before the stream counts as done, so that one who
    // stopped it (and waits for that) finds them free.
    finished();
    st->done->Close();
  });
  Log(Level::kInfo, "live stream started",
      {{"session", s.key},
       {"channel", c.number},
       {"name", c.name},
       {"encoder", enc.hw},
       {"audio", audio},
       {"ac4", c.AC4()}});
  return st;
}

base::Result<LiveAnswer> Manager::LiveFile(const base::Context& ctx, const std::string& client,
                                           const std::string& key, const std::string& name,
                                           const std::string& reader) {
  auto s = GetLive(client, key);
  if (!s) return session::ErrNotPlaced.ToError();
  std::shared_ptr<LiveStream> current;
  {
    // Counts as use whatever the name turns out to be, which keeps an active player's session from
    // being reaped.
    std::lock_guard lock(s->mu);
    s->last_access = base::Now();
    if (!reader.empty()) s->readers[reader] = base::Now();
    current = s->stream;
  }
  // Only the master playlist starts or restarts a stream. Rung playlists need one that is running,
  // while segments are still answered from an ended run until its folder is removed.
  if (name == kLiveMaster) {
    auto st = EnsureLive(ctx, s);
    if (!st) return st.error();
    // Fixed once, from the time of this request, so the retries below do not extend the wait.
    base::Time deadline = base::Now() + (*st)->start_limit;
    // A tuner given back just now (this session's last run, or the channel a viewer left) may
    // still be held by the device: a tune it refuses as busy meanwhile is tried again.
    const base::Time retry_until = live_ended_.load() + kLiveTunerFreeing;
    for (;;) {
      auto ready = (*st)->Ready();
      if (!ready && base::Is(ready.error(), session::ErrBusy) && base::Now() < retry_until) {
        if (!ctx.Sleep(kLivePoll)) return *ctx.Err();
        // The refused stream has closed its gate, so this clears it away and starts a new run.
        st = EnsureLive(ctx, s);
        if (!st) return st.error();
        continue;
      }
      if (!ready) return ready.error();
      if (*ready) break;
      if (base::Now() > deadline) {
        return base::WithDetail(session::ErrNotReady, "the live stream did not start in time");
      }
      if (!ctx.Sleep(kLivePoll)) return *ctx.Err();
    }
    auto text = LivePlaylist(base::path::Join({(*st)->dir, name}), reader);
    if (!text) return text.error();
    return LiveAnswer{.playlist = true, .bytes = std::move(*text)};
  }
  if (IsRungPlaylist(name) && current && !current->done->Closed()) {
    auto text = LivePlaylist(base::path::Join({current->dir, name}), reader);
    if (!text) return text.error();
    return LiveAnswer{.playlist = true, .bytes = std::move(*text)};
  }
  if (IsLiveSegment(name) && current) {
    // The path is returned without a look at whether the ladder has written the segment, or has
    // already deleted it.
    return LiveAnswer{.path = base::path::Join({current->dir, name})};
  }
  return session::ErrNotFound.ToError();
}

// Stops the stream when no reader is left, but keeps the session, so a later request for the
// master playlist can start it again. The answer tells whether the session exists, not whether the
// reader was known.
bool Manager::CloseLiveReader(const std::string& client, const std::string& key,
                              const std::string& reader) {
  auto s = GetLive(client, key);
  if (!s) return false;
  std::shared_ptr<LiveStream> taken;
  {
    std::lock_guard lock(s->mu);
    s->readers.erase(reader);
    // Moved out under the lock, so that just one caller gets to stop it; the stop itself waits for
    // processes and runs unlocked.
    if (s->readers.empty()) taken = std::move(s->stream);
  }
  if (taken) {
    taken->Stop();
    Log(Level::kInfo, "live stream stopped", {{"session", key}, {"reason", "last reader closed"}});
  }
  return true;
}

// Works on a copy of the map, so mu_ is not held while idle streams are being stopped.
void Manager::ReapLive(base::Time now) {
  std::map<std::string, std::shared_ptr<LiveSession>> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = live_;
  }
  for (auto& [id, s] : snapshot) {
    std::shared_ptr<LiveStream> taken;
    bool remove = false;
    base::Duration idle{};
    {
      std::lock_guard lock(s->mu);
      std::erase_if(s->readers, [&](const auto& r) { return now - r.second > kLiveReaderIdle; });
      idle = now - s->last_access;
      if (s->stream && (s->stream->done->Closed() || idle > kLiveIdle)) {
        taken = std::move(s->stream);
      }
      // Judged after the stream was taken, so an idle and expired session goes in a single pass.
      // One whose stream is still in use, or is just starting, stays even past its expiry.
      remove = !s->stream && !s->starting && (now >= s->expires || idle > cfg_.keep);
    }
    if (taken) {
      taken->Stop();
      Log(Level::kInfo, "live stream stopped", {{"session", id}, {"idle", Seconds(idle)}});
    }
    if (remove) {
      std::lock_guard lock(mu_);
      auto it = live_.find(id);
      // The id may meanwhile belong to a newer session, which must not be removed in place of this
      // one.
      if (it != live_.end() && it->second == s) RemoveLive(id, s);
    }
  }
}

// The caller holds mu_, since live_ is changed here. Marking the session gone also stops later
// starts and tells a start in progress to discard its stream.
void Manager::RemoveLive(const std::string& id, const std::shared_ptr<LiveSession>& s) {
  std::shared_ptr<LiveStream> taken;
  {
    std::lock_guard lock(s->mu);
    s->gone = true;
    taken = std::move(s->stream);
  }
  // This waits with mu_ held, so the task that closes the done gate must not take mu_ itself.
  if (taken) taken->Stop();
  std::error_code ec;
  stdfs::remove_all(s->dir, ec);
  live_.erase(id);
  Log(Level::kInfo, "session removed", {{"session", id}});
}

void Manager::StopLive() {
  std::lock_guard lock(mu_);
  while (!live_.empty()) {
    // A copy is needed: RemoveLive erases the entry and uses the id afterwards, when a reference
    // to the map's key would dangle.
    std::string id = live_.begin()->first;
    std::shared_ptr<LiveSession> s = live_.begin()->second;
    RemoveLive(id, s);
  }
}

// Takes mu_ just for the copy, so callers can lock the sessions one by one afterwards.
std::vector<std::shared_ptr<LiveSession>> Manager::LiveSessions() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<LiveSession>> out;
  for (const auto& [id, s] : live_) out.push_back(s);
  return out;
}

}  // namespace salverin::media::engine
