/*
 * Keeps a table of sessions by id, where each session wraps one engine session with a single track
 * and a single reader. Ensure makes or replaces a session, Get hands it out, and its Init and
 * Segment pass the request to the shared FFmpegRuns, which turns back to the session as its host
 * for admission, process, lease and logs. Playing and Asked record which rung a file is played on
 * and where, and Sweep stops idle runs and removes old folders. The manager's mu_ guards the table
 * and the places asked; a session's vod_.mu guards its runs and times. Code that holds both takes
 * mu_ first, and a waiter from the engine is called after vod_.mu is released.
 */
#include "kavrin/localworker/worker/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/log.h"
#include "kavrin/localworker/worker/meters.h"
#include "kavrin/localworker/worker/spatial.h"
#include "media/engine/budget.h"
#include "media/session/session.h"

namespace kavrin::worker {

namespace fs = std::filesystem;
namespace engine = salverin::media::engine;
namespace ffexec = salverin::media::ffexec;
namespace session = salverin::media::session;
namespace stream = salverin::media::stream;
using nlohmann::ordered_json;

namespace {

// The one reader of a session: its player.
constexpr std::string_view kReader = "player";
// The session's one track.
constexpr std::string_view kTrack = "hls";

// A session folder name as SessionFolderName makes it.
bool LooksLikeSessionFolder(std::string_view name) {
  // The last dash is the one that counts, because the id's own part may hold dashes: in
  // "ab-c-0123abcd" it is at 4, and 13 - 4 - 1 leaves the 8 digits of the digest.
  size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != 8) return false;
  for (char c : name.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- a run's meters ----

// The progress meters of one run: ffmpeg's reports and the process's storage reads.
class Meter final : public engine::RunWatch, public std::enable_shared_from_this<Meter> {
 public:
  explicit Meter(base::Tasks* tasks) : tasks_(tasks) {}
  void Started(const base::Context& ctx, int pid) override {
    // The task holds a shared pointer to the meter, so stats stays valid for the sampler even when
    // the run has already let go of it. This needs a meter owned by a shared_ptr, as Admit makes
    // it; shared_from_this throws on one that is not.
    tasks_->Go([self = shared_from_this(), ctx, pid] { self->stats.SampleDisk(ctx, pid); });
  }
  void Progress(const ffexec::Progress& p) override { stats.Update(p); }

  ProgressStats stats;

 private:
  // The manager's task group, which its destructor waits for after it has stopped the runs.
  base::Tasks* const tasks_;
};

}  // namespace

// ---- free functions ----

stream::VOD VODFromSpec(const hls::SessionSpec& spec) {
  stream::VOD v;
  v.path = spec.path;
  v.container = spec.container;
  v.boundaries = spec.boundaries;
  // A length of zero or less becomes 3 seconds in the run description.
  v.segment_seconds = spec.segment_seconds > 0 ? spec.segment_seconds : 3.0;
  if (spec.video) {
    const auto& s = *spec.video;
    v.video = stream::Video{.index = s.index,
                            .codec = s.codec,
                            .is_hdr = s.is_hdr,
                            .tone_map_peak = s.tone_map_peak,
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

// The height tested is that of the video entry itself, not the height it is encoded to. A
// 1080-line HDR video encoded to 8 bits weighs 0.4 + 0.25 = 0.65, and a 2160-line one 1.25, so a
// single session can weigh more than 1. Without video, encoding the audio costs 0.05 and anything
// else 0.02.
double Weight(const hls::SessionSpec& spec) {
  if (!spec.video) return spec.audio && !spec.audio->encode.copy ? 0.05 : 0.02;
  // Tested before the copy case, so a spatial session weighs 0.1 whatever its video encode says.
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
    // Unsigned, because isalnum is undefined for negative values and the shifts below expect the
    // plain byte.
    auto c = static_cast<unsigned char>(id[i]);
    // One "_" for each code point: skip a UTF-8 sequence's continuation bytes.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xe  ? 3
                 : (c >> 3) == 0x1e ? 4
                                    : 1;
    // isalnum follows the C locale and may accept bytes above 0x7f; the c < 0x80 test in the next
    // statement keeps the name to ASCII. An "é" (0xc3 0xa9) has 0xc3 >> 5 == 0x6, so its two bytes
    // become one "_".
    bool keep = std::isalnum(c) != 0 || c == '-' || c == '_';
    out += keep && c < 0x80 ? static_cast<char>(c) : '_';
    // A sequence cut off at the end of the id claims more bytes than remain; the minimum stops i
    // exactly at the end.
    i += std::min(len, id.size() - i);
  }
  // The digest keeps apart ids that look alike after the replacement: "a b" and "a_b" both give
  // "a_b" in front. LooksLikeSessionFolder relies on this form, so the two must change together.
  return out + "-" + base::Sha256Hex(id).substr(0, 8);
}

// ---- session ----

namespace {

session::Track TrackOf(const hls::SessionSpec& spec) {
  session::Track t;
  t.id = std::string(kTrack);
  t.path = spec.path;
  t.boundaries = spec.boundaries;
  t.segment_seconds = spec.segment_seconds;
  t.duration_s = spec.duration_s;
  t.container = spec.container;
  if (spec.video) {
    t.video = session::Video{.strip_dolby_vision = spec.video->strip_dolby_vision};
  }
  // Clamped while still 64 bits wide, since the narrowing cast would otherwise turn a huge value
  // into an arbitrary one. Negative values become 0.
  t.transcode.throttle_seconds = static_cast<int>(
      std::clamp<int64_t>(spec.transcode.throttle_seconds, 0, std::numeric_limits<int>::max()));
  return t;
}

}  // namespace

Session::Session(std::string id, hls::SessionSpec spec, std::string key, const config::Worker& cfg,
                 worker::Runtime* runtime, const SessionTimers& timers, std::string dir,
                 base::Tasks* threads, std::shared_ptr<engine::FFmpegRuns> runs,
                 engine::InitStore* inits, std::string content)
    : id_(std::move(id)),
      spec_(std::move(spec)),
      key_(std::move(key)),
      ffmpeg_(cfg.ffmpeg_bin),
      spatial_bin_(cfg.spatial_bin),
      runtime_(runtime),
      timers_(timers),
      encoder_(runtime->Encoder()),
      dir_(std::move(dir)),
      threads_(threads),
      runs_(std::move(runs)),
      inits_(inits) {
  // The engine session points back at this object, so a session must stay at one address; copying
  // is deleted for it.
  vod_.host = this;
  vod_.key = id_;
  vod_.dir = dir_;
  // The engine session gets no expiry of its own; Sweep decides on removal from last_access.
  vod_.expires = base::Time::max();
  vod_.last_access = base::Now();
  auto t = std::make_unique<engine::Track>();
  // Built from the members, because the parameters id and spec were already moved from in the
  // initialiser list.
  t->spec = TrackOf(spec_);
  t->vod = VODFromSpec(spec_);
  t->dir = dir_;
  // Made by a run of the encoder this session's runs use when nothing is busy.
  t->init_key = std::move(content);
  t->init_encoder = stream::EncoderLabel(t->vod, encoder_.settings);
  // Taken before the pointer moves into the map. The move hands over ownership but leaves the
  // track where it is, so track_ is good for as long as vod_ keeps the entry.
  track_ = t.get();
  vod_.tracks[std::string(kTrack)] = std::move(t);
}

Session::~Session() = default;

void Session::Touch() {
  std::lock_guard lock(vod_.mu);
  vod_.last_access = base::Now();
}

// Marks the session as watched by a player: runs under way lose their warm mark here, and Admit
// starts later ones without it because watched_at_ is no longer the default time.
void Session::Watched() {
  std::lock_guard lock(vod_.mu);
  watched_at_ = base::Now();
  for (const auto& [run, readers] : track_->procs) run->warm = false;
}

// Marks the session gone and begins the stop in one locked step, then waits without the lock. The
// folder goes last, when the runs writing into it have been waited for. A request that still holds
// the session's shared pointer keeps the object alive, but not its folder.
void Session::Close() {
  engine::Waiter wait;
  {
    std::lock_guard lock(vod_.mu);
    vod_.gone = true;
    wait = runs_->DropAll(vod_);
  }
  if (wait) wait();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::shared_ptr<engine::Run> Session::Current() const {
  auto it = track_->by_reader.find(std::string(kReader));
  return it == track_->by_reader.end() ? nullptr : it->second;
}

engine::Waiter Session::StopRun() { return runs_->CloseReader(vod_, std::string(kReader)); }

// Translates the engine's errors into the worker's own. A segment that was not ready because the
// request itself ended reports the context's error, so a cancelled or timed-out request is told
// apart from a slow run. Other errors pass through unchanged.
base::Error Session::Local(const base::Context& ctx, const base::Error& err) const {
  if (base::Is(err, session::ErrNotPlaced)) return ErrUnknownSession.ToError();
  if (base::Is(err, session::ErrSuperseded)) return ErrRestarted.ToError();
  if (base::Is(err, session::ErrNotReady) && ctx.Err()) return *ctx.Err();
  return err;
}

base::Result<std::string> Session::Segment(const base::Context& ctx, int64_t index) {
  auto path = runs_->Segment(ctx, vod_, *track_, index, std::string(kReader));
  if (!path) return Local(ctx, path.error());
  return path;
}

base::Result<std::string> Session::Init(const base::Context& ctx, int64_t index, bool there) {
  auto path = there ? runs_->InitWhere(ctx, vod_, *track_, std::string(kReader), index)
                    : runs_->Init(ctx, vod_, *track_, std::string(kReader), index);
  if (!path) return Local(ctx, path.error());
  return path;
}

engine::SlotWait Session::Slots() const { return engine::SlotWait::kBesideRun; }

base::Result<engine::RunAdmission> Session::Admit(const engine::VODSession& /*s*/,
                                                  const engine::Track& /*t*/,
                                                  const stream::VOD& /*vod*/) {
  // From here on the admission is held: on success its release function goes to the engine with
  // the run, and a refusal further down has to call it itself.
  auto admitted = runtime_->AdmitOn(encoder_, spec_);
  if (!admitted) {
    base::log::Warn("transcode refused", {{"session", id_}, {"err", admitted.error()}});
    return admitted.error();
  }
  if (spec_.spatial && (spatial_bin_.empty() || !spec_.video)) {
    // Without this the capacity just admitted would stay taken by a run that never starts.
    admitted->release();
    base::Error err("this worker has no spatial audio renderer");
    base::log::Warn("spatial session failed to start", {{"session", id_}, {"err", err}});
    return err;
  }
  return engine::RunAdmission{.encoder = admitted->encoder.settings,
                              .release = admitted->release,
                              .hardware = UsesHardware(spec_, admitted->encoder),
                              .warm = watched_at_ == base::Time{},
                              .watch = std::make_shared<Meter>(threads_)};
}

std::unique_ptr<engine::RunProcess> Session::Pipeline(const base::Context& ctx, int64_t start,
                                                      const std::string& dir,
                                                      const stream::VOD& vod) {
  if (!spec_.spatial) return nullptr;
  return NewSpatialProcess(ctx, ffmpeg_, spatial_bin_, static_cast<int>(start), dir,
                           SpatialFromVOD(vod, static_cast<int>(spec_.spatial->audio_index)), id_);
}

engine::RunHost::Leaser Session::Lease(const engine::VODSession& /*s*/, bool hardware) {
  // Captures copies and the runtime pointer, not the session, so the leaser can be called without
  // touching this object.
  return [runtime = runtime_, hardware, owner = "kavrin:session:" + id_, wait = timers_.lease_wait](
             const base::Context& ctx) { return runtime->ViewerLease(ctx, hardware, owner, wait); };
}

void Session::LogStart(const engine::VODSession& /*s*/, const engine::Track& t,
                       const engine::Run& run) {
  // A spatial run logs its own start and its packager's arguments.
  if (spec_.spatial) return;
  base::log::Info("ffmpeg start",
                  {{"session", id_}, {"segment", run.start_index}, {"run", run.number}});
  // The argument list is built only when it will be logged.
  if (base::log::Enabled(base::log::Level::kDebug)) {
    std::string joined;
    for (const auto& a : Args(run.start_index, run.dir, t.vod, encoder_.settings)) {
      joined += (joined.empty() ? "" : " ") + a;
    }
    base::log::Debug("ffmpeg args", {{"args", joined}});
  }
}

engine::RunHost::ExitLog Session::LogExit(const engine::VODSession& /*s*/,
                                          const engine::Track& /*t*/) {
  // The id is copied into the function, which may be called after the session is gone.
  return [id = id_](const base::Error& err) {
    base::log::Warn("ffmpeg exited", {{"session", id}, {"err", err}});
  };
}

// ---- manager ----

SessionManager::SessionManager(config::Worker cfg, worker::Runtime* runtime, SessionTimers timers)
    : cfg_(std::move(cfg)),
      runtime_(runtime),
      timers_(timers),
      runs_(std::make_shared<engine::FFmpegRuns>()),
      inits_(engine::MemoryInits()) {}

// The stops are all begun under the locks and waited for afterwards, so the runs wind down side by
// side and not one after another.
SessionManager::~SessionManager() {
  // A run's tasks end with its ffmpeg: stop the runs still going, then join them all.
  std::vector<engine::Waiter> waits;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      std::lock_guard slock(s->vod_.mu);
      waits.push_back(s->runs_->DropAll(s->vod_));
    }
  }
  for (const auto& w : waits) {
    if (w) w();
  }
  // Gives up only the manager's share; each session holds its own until sessions_ is destroyed.
  runs_.reset();
  threads_.Wait();
}

// Judges folders by name alone and does not consult sessions_, so it must run before the first
// Ensure: the folder of a live session would match too.
void SessionManager::CleanWorkDir() const {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(runtime_->WorkDir(), ec)) {
    std::error_code dec;
    // is_directory follows links, so a link to a directory has to be ruled out separately.
    if (!e.is_directory(dec) || e.is_symlink(dec)) continue;
    if (!LooksLikeSessionFolder(e.path().filename().string())) continue;
    fs::remove_all(e.path(), dec);
  }
}

// The key covers the whole description, so a change in any encoded field replaces the session,
// while content decides which initialisation segment it can use.
void SessionManager::Ensure(const hls::SessionSpec& spec) {
  std::string key = hls::EncodeSessionSpec(spec);
  // What makes the initialisation segment: the description without its id, and the source's
  // size and time of change (a copy takes its stream headers from the file, which may be
  // replaced under the same name).
  hls::SessionSpec anonymous = spec;
  // With the id left out, sessions that differ only in their id get the same content and can share
  // one initialisation segment through the common store.
  anonymous.id.clear();
  std::error_code size_err, time_err;
  auto size = fs::file_size(spec.path, size_err);
  auto changed = fs::last_write_time(spec.path, time_err).time_since_epoch().count();
  std::string content = base::Sha256Hex(hls::EncodeSessionSpec(anonymous)) +
                        fmt::format(" {} {}", size_err ? 0 : size, time_err ? 0 : changed);
  // Taken after the file has been looked at, so slow storage does not hold up the other sessions.
  // A file whose size or time could not be read counts as 0 for that value.
  std::lock_guard lock(mu_);
  auto it = sessions_.find(spec.id);
  if (it != sessions_.end()) {
    if (it->second->Key() == key) {
      it->second->Touch();
      return;
    }
    // The new session gets the same folder name, so the old one's runs and folder must be gone
    // before the folder is made again.
    it->second->Close();
  }
  std::string dir = runtime_->WorkDir() + "/" + SessionFolderName(spec.id);
  std::error_code ec;
  // Clears what may be left under this name, so that no old segment is taken for one of the new
  // session.
  fs::remove_all(dir, ec);
  (void)base::fs::MkdirAll(dir, 0755);
  // The session keeps bare pointers to threads_ and the store of inits_. Both are declared before
  // sessions_ and so are destroyed after it, but a session obtained from Get must not be used once
  // the manager is gone.
  sessions_[spec.id] =
      std::make_shared<Session>(spec.id, spec, std::move(key), cfg_, runtime_, timers_, dir,
                                &threads_, runs_, inits_.get(), std::move(content));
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
    std::lock_guard slock(s->vod_.mu);
    // watched_at_ stays at the default time until a player is seen, so sessions that were only
    // warmed up do not count for a recent since.
    if (s->watched_at_ > since) ++n;
  }
  return n;
}

double SessionManager::Slots() {
  std::lock_guard lock(mu_);
  double total = 0;
  for (const auto& [id, s] : sessions_) {
    std::lock_guard slock(s->vod_.mu);
    auto run = s->Current();
    // A paused run counts nothing: a running 0.4 encode beside a paused 1.0 one gives 0.4.
    if (run && !run->Ended() && !run->paused.load()) total += Weight(s->spec_);
  }
  return total;
}

void SessionManager::Playing(const Session& played) {
  // A spatial-audio rendition (the film's video copied beside the rendered audio) is a playlist
  // of its own, neither a rung of the ladder nor held by one.
  const hls::SessionSpec& spec = played.Spec();
  if (!spec.video || spec.spatial) return;
  std::vector<std::shared_ptr<Session>> others;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : sessions_) {
      const hls::SessionSpec& o = s->Spec();
      // Rungs are told apart by the whole video description, so sessions of the same file that
      // differ only in audio count as the same rung and are left alone.
      if (s.get() == &played || o.path != spec.path || !o.video || o.spatial ||
          o.video == spec.video) {
        continue;
      }
      others.push_back(s);
    }
  }
  const base::Time cutoff = base::Now() - timers_.rung_left;
  std::vector<engine::Waiter> waits;
  // The list holds shared pointers, so mu_ is free during the stops and a session that a sweep
  // removes meanwhile stays valid here.
  for (const auto& s : others) {
    std::lock_guard lock(s->vod_.mu);
    // The reverse of Watched: the runs are marked warm again until a player returns to this rung.
    for (const auto& [run, readers] : s->track_->procs) run->warm = true;
    int stopped = 0;
    waits.push_back(s->runs_->StopIdle(s->vod_, cutoff, stopped));
    if (stopped > 0) {
      base::log::Info("hls process stopped for another rung",
                      {{"session", s->id_}, {"playing", played.id_}});
    }
  }
  for (const auto& w : waits) {
    if (w) w();
  }
}

void SessionManager::Asked(const Session& s, int64_t index, bool warm) {
  const auto& bounds = s.Spec().boundaries;
  if (index < 0 || index >= static_cast<int64_t>(bounds.size())) return;
  // With boundaries 0, 3 and 6, a player asking index 0 goes on at 3, while a warm-up for index 0
  // stays at 0. The last index has no successor and gives 6 in both cases.
  auto next = static_cast<size_t>(
      warm || index + 1 == static_cast<int64_t>(bounds.size()) ? index : index + 1);
  std::lock_guard lock(mu_);
  // A new file arriving at a full table empties it whole. The files dropped answer index 0 from
  // PlayingAt until a segment of theirs is asked again; a file already listed is updated without
  // this.
  if (asked_.size() >= kAskedKept && !asked_.contains(s.Spec().path)) asked_.clear();
  asked_[s.Spec().path] = Place{.at = bounds[next], .when = base::Now()};
}

SessionManager::Next SessionManager::PlayingAt(const Session& s) {
  Place place;
  {
    std::lock_guard lock(mu_);
    auto it = asked_.find(s.Spec().path);
    if (it == asked_.end()) return {};
    place = it->second;
  }
  // The place is kept in seconds and not as an index because sessions of one file may be cut at
  // different boundaries; each looks up its own segment.
  return {.index = engine::SegmentAt(s.Spec().boundaries, place.at),
          .lately = base::Now() - place.when < kLately};
}

ordered_json SessionManager::Snapshot() {
  std::lock_guard lock(mu_);
  ordered_json out = ordered_json::array();
  for (const auto& [id, s] : sessions_) {
    std::lock_guard slock(s->vod_.mu);
    auto run = s->Current();
    ordered_json j;
    j["id"] = id;
    j["running"] = run && !run->Ended();
    j["runs"] = s->track_->runs;
    j["last_access"] = base::FormatRFC3339(s->vod_.last_access);
    j["path"] = s->spec_.path;
    // Without a run these fields are absent, not zero, so a reader of the snapshot has to test for
    // them.
    if (run) {
      ProgressStats::Snapshot st;
      // The run knows its watch only by the engine's base type; with any other watch the default
      // numbers are reported.
      if (auto* meter = dynamic_cast<const Meter*>(run->watch.get())) st = meter->stats.Get();
      j["speed"] = st.speed;
      j["fps"] = st.fps;
      j["out_time_s"] = st.out_time_s;
      j["disk_read_mbps"] = st.disk_read_mbps;
      j["hardware"] = run->hardware;
      j["encoder"] = run->encoder;
      j["paused"] = run->paused.load();
      // Whole segments made beyond the one asked for last: the frontier is the first missing.
      j["ahead"] = run->Produced() - 1 - run->wanted.load();
      j["weight"] = Weight(s->spec_);
    }
    out.push_back(std::move(j));
  }
  return out;
}

// Works in three steps: stop or remove idle sessions under mu_, measure the remaining folders with
// no lock held, then evict under mu_ if they exceed the budget. The middle step can take long,
// which is why the last one checks each session again.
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
      engine::Waiter stop;
      base::Time since;
      {
        std::lock_guard slock(s->vod_.mu);
        since = s->vod_.last_access;
        auto idle = now - since;
        // With the default timers, five minutes idle stops the run but keeps the session and its
        // segments, and more than an hour removes it. The upper bound leaves the second case to
        // Close, which stops the run itself.
        if (idle <= timers_.remove && idle > timers_.idle_stop) {
          auto run = s->Current();
          if (run && !run->Ended()) {
            stop = s->StopRun();
            base::log::Info("hls process stopped for idle session", {{"session", it->first}});
          }
        }
      }
      if (stop) stop();
      if (now - since > timers_.remove) {
        s->Close();
        base::log::Info("hls session removed", {{"session", it->first}});
        // erase returns the next entry, so this path must not also advance the iterator; the log
        // line above needs it->first and has to come before.
        it = sessions_.erase(it);
        continue;
      }
      kept.push_back({it->first, s, since, 0});
      ++it;
    }
  }
  int64_t total = 0;
  for (auto& k : kept) {
    k.bytes = engine::DirBytes(k.s->Dir());
    total += k.bytes;
  }
  if (total <= timers_.budget_bytes) return;
  std::lock_guard lock(mu_);
  engine::Evict<Kept>(kept, total, now, timers_.budget_age, timers_.budget_bytes, [&](Kept& k) {
    auto it = sessions_.find(k.id);
    // While the sizes were measured the id may have been removed or given to a new session, hence
    // the comparison of the pointers as well as the id.
    if (it == sessions_.end() || it->second != k.s) return false;
    {
      std::lock_guard slock(k.s->vod_.mu);
      // Someone used the session since it was listed, so it stays; false tells the eviction that
      // nothing was removed.
      if (k.s->vod_.last_access > k.since) return false;
    }
    k.s->Close();
    base::log::Info("hls session removed", {{"session", k.id}});
    sessions_.erase(it);
    return true;
  });
}

// Sleep returns false once ctx ends, which leaves the loop. The closing then runs with mu_ held
// and waits for each session's run in turn.
void SessionManager::Janitor(const base::Context& ctx) {
  while (ctx.Sleep(timers_.sweep)) Sweep();
  std::lock_guard lock(mu_);
  for (const auto& [id, s] : sessions_) s->Close();
}

}  // namespace kavrin::worker
