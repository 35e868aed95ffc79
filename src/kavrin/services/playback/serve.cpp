#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/log.h"
#include "kavrin/data/hls/playlist.h"
#include "kavrin/services/playback/playback.h"
#include "kavrin/services/playback/relay.h"

namespace kavrin::playback {

namespace http = base::http;

namespace {

void WriteVTT(http::ResponseWriter& w, const std::string& text) {
  w.Headers().Set("Content-Type", "text/vtt; charset=utf-8");
  w.Headers().Set("Cache-Control", "private, max-age=86400");
  w.WriteHeader(200);
  (void)w.Write(text);
}

std::string FirstQuery(const http::Request& r, std::string_view key) {
  return r.url.Query().Get(key);
}

}  // namespace

void Service::ServeSegment(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                           std::string_view variant, std::string_view name) {
  const base::Context& ctx = r.Ctx();
  auto f = ProbedFile(ctx, file_id);
  if (!f) return WriteError(w, f.error());
  // One plan of the ladder serves both questions.
  settings::Settings s = opts_.settings();
  hls::Manifest full = FileManifest(ctx, *f, s);
  if (full.Subtitle(variant)) return ServeSubtitle(w, r, file_id, variant);
  auto spec = SessionSpec(ctx, *f, full, s, variant, FirstQuery(r, "fresh"));
  if (!spec) return WriteError(w, spec.error());
  if (farm_ && !spec->spatial && !PlaysLocally(spec->id) &&
      ServeSalverinSegment(w, r, *f, *spec, variant, name)) {
    return;
  }
  auto worker = WorkerFor(*spec);
  if (!worker) return WriteError(w, worker.error());
  std::string path = "/hls/sessions/" + EscapeSegment(spec->id) + "/" + EscapeSegment(name);

  // A relay waiting on the worker holds its buffers: a worker that answers none of those
  // already waiting gets no more.
  auto waiting = WaitingOn(worker->name);
  auto place = std::make_unique<WaitingPlace>(waiting);
  if (!*place) {
    http::WillWait();
    place = std::make_unique<WaitingPlace>(waiting, kBusyGrace);
  }
  if (!*place) return WriteWorkerBusy(w);
  // Setting the session up may wait for the worker (a run to start); the server's other
  // connections are not held behind it.
  http::WillWait();
  if (auto st = EnsureSession(ctx, *worker, false, *spec); !st) {
    if (MissingFileError(st.error())) FileMissing(*f);
    return WriteError(w, st.error());
  }
  RelayPlan plan = PlanRelay(r, *worker, path, waiting, std::move(place));
  // A worker that lost the session (it restarted) answers 404: the session is set up again and
  // the segment asked for once more.
  plan.again = [this, ctx, wk = *worker, sp = *spec, file = *f](
                   int status, std::string&) -> base::Result<bool> {
    if (status != 404) return false;
    http::WillWait();
    if (auto st = EnsureSession(ctx, wk, true, sp); !st) {
      if (MissingFileError(st.error())) FileMissing(file);
      return st.error();
    }
    return true;
  };
  auto start = std::chrono::steady_clock::now();
  plan.done = [this, start, variant = std::string(variant), worker = worker->name,
               session = FirstQuery(r, "s"),
               agent = r.header.Get("User-Agent")](int status, int64_t n, base::Duration ttfb) {
    if (status < 200 || status >= 300) return;
    Observe(worker, ttfb);
    if (!opts_.live) return;
    opts_.live->AddTransfer(session, Transfer{.variant = variant,
                                              .user_agent = agent,
                                              .worker = worker,
                                              .bytes = n,
                                              .ttfb = ttfb,
                                              .total = std::chrono::steady_clock::now() - start});
  };
  RelayParked(w, r, std::move(plan));
}

void Service::ServeSubtitle(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                            std::string_view track) {
  const base::Context& ctx = r.Ctx();
  auto f = ProbedFile(ctx, file_id);
  if (!f) return WriteError(w, f.error());
  hls::Manifest full = FileManifest(ctx, *f);
  if (track.size() >= 4 && track.ends_with(".vtt")) track.remove_suffix(4);
  auto sub = full.Subtitle(track);
  if (!sub) return http::WriteError(w, "unknown subtitle", 404);
  if (sub->id.starts_with("x")) {
    if (!opts_.subtitles) return http::WriteError(w, "unknown subtitle", 404);
    auto text = opts_.subtitles->ExternalVTT(ctx, sub->id, *f);
    if (!text) return http::WriteError(w, "unknown subtitle", 404);
    return WriteVTT(w, *text);
  }
  if (!opts_.subtitles) {
    w.Headers().Set("Retry-After", "5");
    w.WriteHeader(202);
    return;
  }
  auto rec = opts_.subtitles->Ensure(ctx, sub->stream_index, *f);
  if (!rec) return WriteError(w, rec.error());
  if (rec->status == "ready") {
    auto text = opts_.subtitles->VTT(ctx, f->id, sub->stream_index);
    if (!text) return WriteError(w, text.error());
    return WriteVTT(w, *text);
  }
  if (rec->status == "failed") {
    std::string msg = "subtitle extraction failed";
    if (!rec->error.empty()) msg += ": " + rec->error;
    return http::WriteError(w, msg, 502);
  }
  w.Headers().Set("Retry-After", "5");
  w.WriteHeader(202);
}

std::shared_ptr<const store::MediaFile> Service::KeptFile(std::string_view id) {
  std::lock_guard lock(files_mu_);
  auto it = kept_files_.find(id);
  if (it == kept_files_.end()) return nullptr;
  if (Now() - it->second.at >= kKeptFileLife) {
    kept_files_.erase(it);
    return nullptr;
  }
  return it->second.file;
}

void Service::KeepFile(std::string_view id, std::shared_ptr<const store::MediaFile> f) {
  std::lock_guard lock(files_mu_);
  base::Time t = Now();
  if (kept_files_.size() >= kMaxKeptFiles) {
    std::erase_if(kept_files_, [&](const auto& e) { return t - e.second.at >= kKeptFileLife; });
    if (kept_files_.size() >= kMaxKeptFiles) kept_files_.clear();
  }
  kept_files_.insert_or_assign(std::string(id), Kept{std::move(f), t});
}

void Service::ForgetFile(std::string_view id) {
  std::lock_guard lock(files_mu_);
  if (auto it = kept_files_.find(id); it != kept_files_.end()) kept_files_.erase(it);
}

base::Result<std::shared_ptr<const store::MediaFile>> Service::DirectFile(const base::Context& ctx,
                                                                          std::string_view id) {
  if (auto kept = KeptFile(id)) return kept;
  auto f = opts_.catalogue->GetFile(ctx, id);
  if (!f) return f.error();
  auto file = std::make_shared<const store::MediaFile>(std::move(*f));
  KeepFile(id, file);
  return file;
}

// A direct play's session and the file it reads.
struct HeldPlay {
  // The file as the session first read it from the catalogue: a relayed play asks its worker
  // for that path, where the worker keeps the session's file open.
  std::shared_ptr<const store::MediaFile> file;
  // The file the worker of this computer handed over, which every range of the session is sent
  // from; null for a relayed play.
  std::shared_ptr<workers::LocalFile> local;
  std::string worker;  // the worker that handed it over
  std::string etag;    // the version of the file the session reads
  base::Time opened{}, used{};

  bool Live(base::Time now, base::Duration idle, base::Duration life) const {
    return now - used < idle && now - opened < life;
  }
};

namespace {

// The version of an open file: its inode, modification time and size, as the worker's file
// route names it too. Another file put in its place, or the file written again, is another
// version even where its size and time are the same.
std::string EntityTag(int fd) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return "";
  int64_t mod_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<uint64_t>(st.st_ino), mod_ns,
                     static_cast<int64_t>(st.st_size));
}

}  // namespace

std::string Service::HeldKey(std::string_view file_id, const http::Request& r) {
  std::string s = r.url.Query().Get("s");
  if (s.empty() || ReaderOf(r) != s) return "";
  return fmt::format("{}\n{}", file_id, s);
}

std::shared_ptr<HeldPlay> Service::HeldFor(std::string_view key) {
  if (key.empty()) return nullptr;
  std::shared_ptr<HeldPlay> gone;  // let go of after the lock
  std::lock_guard lock(held_mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return nullptr;
  base::Time t = Now();
  if (!it->second->Live(t, kHeldIdle, kHeldLife)) {
    gone = std::move(it->second);
    held_.erase(it);
    return nullptr;
  }
  it->second->used = t;
  return it->second;
}

std::shared_ptr<HeldPlay> Service::Hold(std::string_view key, std::shared_ptr<HeldPlay> play) {
  std::vector<std::shared_ptr<HeldPlay>> gone;  // let go of after the lock
  std::lock_guard lock(held_mu_);
  base::Time t = Now();
  if (auto it = held_.find(key); it != held_.end()) {
    if (it->second->Live(t, kHeldIdle, kHeldLife)) {
      it->second->used = t;
      return it->second;
    }
    gone.push_back(std::move(it->second));
    held_.erase(it);
  }
  if (held_.size() >= kMaxHeld) {
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second->Live(t, kHeldIdle, kHeldLife)) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = held_.erase(it);
    }
  }
  if (held_.size() >= kMaxHeld) {
    auto idlest = std::min_element(held_.begin(), held_.end(), [](const auto& a, const auto& b) {
      return a.second->used < b.second->used;
    });
    gone.push_back(std::move(idlest->second));
    held_.erase(idlest);
  }
  play->opened = play->used = t;
  held_.emplace(std::string(key), play);
  if (!sweeping_) {
    sweeping_ = true;
    sweeper_.Go([this] {
      while (life_.Sleep(kHeldSweep)) SweepHeld();
    });
  }
  return play;
}

void Service::Unhold(std::string_view key) {
  std::shared_ptr<HeldPlay> gone;
  std::lock_guard lock(held_mu_);
  if (auto it = held_.find(key); it != held_.end()) {
    gone = std::move(it->second);
    held_.erase(it);
  }
}

void Service::SweepHeld() {
  std::vector<std::shared_ptr<HeldPlay>> gone;
  std::lock_guard lock(held_mu_);
  base::Time t = Now();
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second->Live(t, kHeldIdle, kHeldLife)) {
      ++it;
      continue;
    }
    gone.push_back(std::move(it->second));
    it = held_.erase(it);
  }
}

size_t Service::HeldPlays() {
  std::lock_guard lock(held_mu_);
  return held_.size();
}

// A direct play the worker of this computer was asked to hand over, while it waits for the
// answer.
struct HandedPlay {
  std::string file_id;
  std::shared_ptr<const store::MediaFile> file;
  std::shared_ptr<std::vector<Worker>> candidates;
  bool moved = false;
  std::shared_ptr<WaitingRelays> waiting;
  // Counted among the requests waiting on the worker until it answers (like a relay).
  std::unique_ptr<WaitingPlace> place;
  std::unique_ptr<workers::LocalAsk> ask;
  std::chrono::steady_clock::time_point start, until;
  bool parked = false;  // it waited parked already
};

namespace {

// The worker of this computer answers within some tens of microseconds as a rule: the reply
// waits for it this long holding its thread, and parked after that (a thread of the server's
// pool serves many connections: held while the worker waits for a core, it would hold them all).
constexpr base::Duration kHandOverAtOnce = std::chrono::microseconds(200);
// A worker that hands over no file within this goes the relay's way (which bounds a stalled
// worker on its own terms, and may move the request to another).
constexpr base::Duration kHandOverWithin = std::chrono::seconds(2);

}  // namespace

void Service::ServeFile(http::ResponseWriter& w, http::Request& r, std::string_view file_id) {
  ServeFileFrom(w, r, file_id, false);
}

void Service::ServeFileFrom(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                            bool moved) {
  // The ranges of one play (a seek, a player reading ahead) come close together: the file is
  // read from the catalogue once for all of them (see kKeptFileLife). The request's context is
  // made only where the catalogue is asked.
  // A session that plays the file already reads what it opened first.
  const std::string key = opts_.mirror.empty() ? HeldKey(file_id, r) : "";
  std::shared_ptr<HeldPlay> held = HeldFor(key);
  if (held && held->local) {
    return SendLocal(w, r, held->local, held->worker, held->file->path, held->etag,
                     std::chrono::steady_clock::now());
  }
  std::shared_ptr<const store::MediaFile> file = held ? held->file : KeptFile(file_id);
  if (!file) {
    auto got = DirectFile(r.Ctx(), file_id);
    if (!got) return WriteError(w, got.error());
    file = std::move(*got);
  }
  const store::MediaFile* f = file.get();
  if (!opts_.mirror.empty()) {
    // Never an unsigned address: the mirror would refuse it, and a weak key would let anyone
    // on the network read any file under the media folders.
    if (opts_.mirror_key.size() < base::kSha256Size) {
      return http::WriteError(w, "the direct-play mirror has no signing key", 500);
    }
    return http::Redirect(
        w, r,
        SignedMirrorURL(opts_.mirror, "media", f->path, opts_.mirror_key, Now() + kMirrorURLLife),
        302);
  }
  // Only a worker that can read the file learns its path; the next one takes the request over
  // when the first does not answer.
  auto candidates = std::make_shared<std::vector<Worker>>(opts_.workers->ForSoon(r.Ctx(), f->path));
  if (candidates->empty()) return WriteError(w, ErrNoWorker);
  const Worker& worker = candidates->front();
  if (!opts_.local_files || !opts_.local_files->Has(worker.name)) {
    return RelayFile(w, r, file_id, file, candidates, nullptr);
  }
  // The worker of this computer hands the file over instead of relaying its bytes. Asking it
  // counts among the requests waiting on it, as a relay does: a worker that answers none of
  // those already waiting gets no more.
  auto play = std::make_shared<HandedPlay>();
  play->waiting = WaitingOn(worker.name);
  play->place = std::make_unique<WaitingPlace>(play->waiting);
  if (!*play->place) {
    http::WillWait();
    play->place = std::make_unique<WaitingPlace>(play->waiting, kBusyGrace);
  }
  if (!*play->place) return WriteWorkerBusy(w);
  auto ask = opts_.local_files->Ask(worker.name, f->path, true);
  // A worker that cannot be asked here now (not answering lately) answers through the relay.
  if (!ask) return RelayFile(w, r, file_id, file, candidates, std::move(play->place));
  play->file_id = std::string(file_id);
  play->file = file;
  play->candidates = std::move(candidates);
  play->moved = moved;
  play->ask = std::move(*ask);
  play->start = std::chrono::steady_clock::now();
  play->until = play->start + kHandOverWithin;
  AwaitHandedFile(w, r, std::move(play));
}

void Service::RelayFile(http::ResponseWriter& w, http::Request& r, std::string_view file_id,
                        std::shared_ptr<const store::MediaFile> kept,
                        std::shared_ptr<std::vector<Worker>> candidates,
                        std::unique_ptr<WaitingPlace> place) {
  const base::Context& ctx = r.Ctx();
  const Worker* worker = &candidates->front();
  // A relay waiting on the worker holds its buffers: a worker that answers none of those
  // already waiting gets no more.
  auto waiting = WaitingOn(worker->name);
  if (!place) place = std::make_unique<WaitingPlace>(waiting);
  if (!*place) {
    http::WillWait();
    place = std::make_unique<WaitingPlace>(waiting, kBusyGrace);
  }
  if (!*place) return WriteWorkerBusy(w);
  // The worker keeps the file a session opened for the session's later ranges.
  const std::string key = HeldKey(file_id, r);
  std::string session = key.empty() ? "" : "&s=" + http::QueryEscape(FirstQuery(r, "s"));
  auto target = [session](const std::string& path) {
    return "/file?play=1&path=" + http::QueryEscape(path) + session;
  };
  // The path the session asked for first stays its path: another file the catalogue names
  // for the film later is not what the session plays. The worker of this computer hands its
  // files over instead, and its relay is only a stand-in.
  if (!key.empty() && (!opts_.local_files || !opts_.local_files->Has(worker->name))) {
    kept = Hold(key, std::make_shared<HeldPlay>(HeldPlay{.file = kept}))->file;
  }
  RelayPlan plan = PlanRelay(r, *worker, target(kept->path), waiting, std::move(place));
  // A file the worker does not have may have moved since it was kept: it is read again from the
  // catalogue, and asked for once more where its path changed.
  plan.again = [this, ctx, target, key, id = std::string(file_id), file = kept](
                   int status, std::string& to) -> base::Result<bool> {
    if (status != 404) return false;
    ForgetFile(id);
    if (!key.empty()) Unhold(key);
    auto now = DirectFile(ctx, id);
    if (!now || (*now)->path == file->path) return false;
    to = target((*now)->path);
    return true;
  };
  auto chosen = std::make_shared<std::string>(worker->name);
  plan.move = [this, candidates, chosen, next = size_t{1}](RelayPlan& p) mutable {
    for (; next < candidates->size(); ++next) {
      const Worker& to = (*candidates)[next];
      auto waiting = WaitingOn(to.name);
      auto place = std::make_unique<WaitingPlace>(waiting);
      if (!*place || !to.open) continue;
      for (const Worker& from : *candidates) {
        if (from.name == *chosen) opts_.workers->Unanswered(from);
      }
      base::log::Warn("worker did not answer; the request goes to another",
                      {{"worker", *chosen}, {"to", to.name}});
      p.open = to.open;
      p.limits.waiting = std::move(waiting);
      p.place = std::move(place);
      *chosen = to.name;
      ++next;
      return true;
    }
    return false;
  };
  auto start = std::chrono::steady_clock::now();
  plan.done = [this, start, key, id = std::string(file_id), file = kept, chosen,
               session = FirstQuery(r, "s"),
               agent = r.header.Get("User-Agent")](int status, int64_t n, base::Duration ttfb) {
    if (status == 404) {
      ForgetFile(id);
      if (!key.empty()) Unhold(key);
      FileMissing(*file);
    }
    if (status < 200 || status >= 300 || n <= 0 || !opts_.live) return;
    opts_.live->AddTransfer(session, Transfer{.variant = "original",
                                              .user_agent = agent,
                                              .worker = *chosen,
                                              .bytes = n,
                                              .ttfb = ttfb,
                                              .total = std::chrono::steady_clock::now() - start});
  };
  RelayParked(w, r, std::move(plan));
}

void Service::AwaitHandedFile(http::ResponseWriter& w, http::Request& r,
                              std::shared_ptr<HandedPlay> play) {
  if (!play->ask->Wait(play->parked ? base::Duration::zero() : kHandOverAtOnce)) {
    if (r.Ctx().Done()) {
      w.WriteHeader(499);
      return;
    }
    auto left = play->until - std::chrono::steady_clock::now();
    if (left > base::Duration::zero()) {
      // Waits parked for the answer (or the time to pass), holding no thread.
      if (int fd = play->ask->Fd(); fd >= 0) {
        http::ParkOn on{.fd = fd, .until = base::Clock::now() + left};
        play->parked = true;
        if (w.Park(on, [this, play](http::ResponseWriter& w, http::Request& r) {
              AwaitHandedFile(w, r, play);
            })) {
          return;
        }
      }
      // A reply that cannot park (a stream of a connection shared with others) waits here.
      http::WillWait();
      (void)play->ask->Wait(left);
    }
    if (!play->ask->Wait(base::Duration::zero())) {
      base::log::Debug("the local worker handed over no file in time; its bytes are relayed",
                       {{"worker", play->candidates->front().name}, {"file", play->file_id}});
      return RelayFile(w, r, play->file_id, play->file, play->candidates, std::move(play->place));
    }
  }
  const std::string& worker = play->candidates->front().name;
  auto opened = play->ask->Take();
  play->ask.reset();
  // A connection lost before the answer: the relay asks the worker again.
  if (!opened && workers::RefusalStatus(opened.error()) == 0) {
    return RelayFile(w, r, play->file_id, play->file, play->candidates, std::move(play->place));
  }
  // The worker answered.
  play->waiting->Answered();
  play->place.reset();
  if (!opened) {
    int status = workers::RefusalStatus(opened.error());
    if (status == 404) {
      // A file the worker does not have may have moved since it was kept: it is read again
      // from the catalogue, and asked for once more where its path changed.
      ForgetFile(play->file_id);
      auto now = DirectFile(r.Ctx(), play->file_id);
      if (!play->moved && now && (*now)->path != play->file->path) {
        return ServeFileFrom(w, r, play->file_id, true);
      }
      FileMissing(*play->file);
    }
    // The worker's own answer, as the relay would pass it on.
    w.Headers().Set("X-Content-Type-Options", "nosniff");
    http::WriteJSON(w, status, nlohmann::json{{"error", opened.error().Message()}});
    return;
  }
  std::shared_ptr<workers::LocalFile> f = std::move(*opened);
  std::string etag = EntityTag(f->Fd());
  // The session reads this file from now on (or the one another of its requests held first).
  if (std::string key = HeldKey(play->file_id, r); !key.empty()) {
    auto held = Hold(key, std::make_shared<HeldPlay>(HeldPlay{
                              .file = play->file, .local = f, .worker = worker, .etag = etag}));
    if (held->local) {
      return SendLocal(w, r, held->local, held->worker, held->file->path, held->etag, play->start);
    }
  }
  SendLocal(w, r, std::move(f), worker, play->file->path, etag, play->start);
}

void Service::SendLocal(http::ResponseWriter& w, http::Request& r,
                        std::shared_ptr<workers::LocalFile> f, const std::string& worker,
                        const std::string& path, const std::string& etag,
                        std::chrono::steady_clock::time_point start) {
  auto ttfb = std::chrono::steady_clock::now() - start;
  // Served from the server's own origin: only media types pass, and the browser must not guess
  // another.
  w.Headers().Set("Content-Type", RelayContentType(f->ContentType()));
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  http::ContentInfo info{.name = path, .mod_time = f->ModTime(), .etag = etag};
  http::ServeContentParked(w, r, info, f,
                           [this, start, ttfb, worker, path, session = FirstQuery(r, "s"),
                            agent = r.header.Get("User-Agent")](int status, int64_t n) {
                             auto took = std::chrono::steady_clock::now() - start;
                             if (n > 0) opts_.local_files->Sent(worker, path, n, took, true);
                             if (status < 200 || status >= 300 || n <= 0 || !opts_.live) return;
                             opts_.live->AddTransfer(session, Transfer{.variant = "original",
                                                                       .user_agent = agent,
                                                                       .worker = worker,
                                                                       .bytes = n,
                                                                       .ttfb = ttfb,
                                                                       .total = took});
                           });
}

// ---- playlists ----

base::Result<std::string> Service::Master(const base::Context& ctx, std::string_view file_id,
                                          std::string_view quality, std::string_view session_id,
                                          std::string_view audio, std::string_view subtitle,
                                          const hls::Player* p) {
  auto f = ProbedFile(ctx, file_id);
  if (!f) return f.error();
  hls::Manifest full = FileManifest(ctx, *f);
  hls::Manifest ladder = ForPlayer(p, session_id, full);
  if (quality.empty() && p != nullptr) ladder = ladder.OneRange();
  if (!quality.empty()) {
    auto only = ladder.Only(quality);
    if (!only) {
      return base::Error(fmt::format("{}: {}", hls::ErrUnknownQuality.Text(), base::Quote(quality)),
                         hls::ErrUnknownQuality);
    }
    ladder = std::move(*only);
  }
  std::vector<hls::SubtitleTrack> subs;
  for (auto& o : OfferedSubtitles(ctx, f->id, ladder.subtitles)) subs.push_back(std::move(o.track));
  std::string q = StreamQuery(session_id, "");
  std::string master = hls::MasterPlaylist(
      ladder.variants, ladder.audio, subs, audio, subtitle, [&](std::string_view id) {
        return std::string(id) + "/" + std::string(hls::kPlaylistFile) + q;
      });
  if (opts_.iframes) {
    master += opts_.iframes(ctx, f->id, fmt::format("{}/files/{}/iframes.m3u8", kPrefix, f->id));
  }
  return master;
}

base::Result<std::string> Service::MediaPlaylist(const base::Context& ctx, std::string_view file_id,
                                                 std::string_view name, std::string_view session_id,
                                                 std::string_view fresh) {
  auto f = ProbedFile(ctx, file_id);
  if (!f) return f.error();
  if (!fresh.empty() && !ValidFresh(fresh)) return ErrBadFresh;
  std::string q = StreamQuery(session_id, fresh);
  settings::Settings s = opts_.settings();
  hls::Manifest full = FileManifest(ctx, *f, s);
  double duration = f->probe->duration_s;
  if (full.Subtitle(name))
    return hls::SubtitlePlaylist(std::string(hls::kSubtitleFile) + q, duration);
  auto spec = SessionSpec(ctx, *f, full, s, name, fresh);
  if (!spec) return spec.error();
  return hls::MediaPlaylist(
      spec->boundaries, std::string(hls::kInitSegment) + q,
      [&](int64_t n) { return hls::SegmentName(n) + q; }, duration);
}

}  // namespace kavrin::playback
