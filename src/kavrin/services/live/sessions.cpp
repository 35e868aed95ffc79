// The play sessions of the tracker: registration, heartbeats, transfers, expiry, storing and the
// activity snapshot.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/crypto.h"
#include "base/log.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/services/live/describe.h"
#include "kavrin/services/live/tracker.h"

namespace kavrin::live {

using namespace std::chrono_literals;
using J = nlohmann::ordered_json;

namespace {

// Keeps play sessions in memory and copies them to the store. Start files a pending record, and
// the first heartbeat or transfer makes it count as real; from then on changes mark it dirty until
// Persist has written both of its rows. A session leaves through End, or through Expire once it
// falls silent, in which case it waits in lapsed_ for a heartbeat to revive it. Run drives expiry,
// flushing and pruning on one timer. Records are shared pointers changed under mu_, and store
// writes and end callbacks run after mu_ is released, working from copies.
constexpr base::Duration kLapseAfter = 45s;
// Counted from last_seen_at like the lapse itself, so a session that lapses at 45 s can be revived
// for about another 600 s.
constexpr base::Duration kForgetAfter = 645s;
// The most that one gap between heartbeats can add to the watched time.
constexpr base::Duration kBeatCap = 10s;
constexpr base::Duration kSpatialEvery = 60s;
constexpr size_t kMaxTransfers = 20;
constexpr base::Duration kStreamRetention = std::chrono::hours(24 * 90);
constexpr base::Duration kWorkerRetention = std::chrono::hours(24);
constexpr base::Duration kTick = 2s;
constexpr int64_t kExpireTicks = 5;     // 10 s
constexpr int64_t kPruneTicks = 10800;  // 6 h

// The session id admits a player's stream requests by itself, so logs name it by a digest.
std::string LogTag(std::string_view id) { return base::Sha256Hex(id).substr(0, 12); }

std::optional<std::string> NullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> NullIfEmpty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// Texts from players may hold invalid UTF-8; they are written with replacement characters.
std::string Dump(const J& j) { return j.dump(-1, ' ', false, J::error_handler_t::replace); }

// Whole milliseconds, cut rather than rounded: 1.9 ms gives 1, and anything below 1 ms gives 0.
double Ms(base::Duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Builds the stored session row from a record; the caller holds mu_. Empty texts become null in
// the optional columns, while title, kind and mode are written as they are.
store::PlaySession Row(const SessionRecord& s) {
  const Session& v = s.view;
  store::PlaySession r;
  r.id = v.id;
  r.user_id = NullIfEmpty(v.user_id);
  r.file_id = NullIfEmpty(v.file_id);
  r.title = v.title;
  r.subtitle = NullIfEmpty(v.subtitle);
  r.kind = v.kind;
  r.mode = v.mode;
  r.player = NullIfEmpty(v.client.player);
  r.remote_addr = NullIfEmpty(v.remote_addr);
  r.user_agent = NullIfEmpty(v.user_agent);
  r.started_at = v.started_at;
  r.last_seen_at = v.last_seen_at;
  // The end is the last sign of life, not the moment it was noticed: a player last seen at
  // 12:00:00 and expired at 12:00:50 ended at 12:00:00.
  if (s.ended) r.ended_at = v.last_seen_at;
  r.position_s = v.client.position_s;
  r.duration_s = v.client.duration_s;
  r.variant = NullIfEmpty(v.variant);
  r.worker = NullIfEmpty(v.worker);
  r.video = Dump(J(v.video));
  r.audio = Dump(J(v.audio));
  J summary = {{"client", v.client}, {"link", v.link}, {"transcode", v.transcode}};
  // These three keys are added when there is something to say, so a reader of the summary must
  // accept their absence.
  if (v.capabilities) summary["capabilities"] = nlohmann::json(*v.capabilities);
  if (!v.delivery.empty()) summary["delivery"] = v.delivery;
  if (!v.device_kind.empty()) summary["device_kind"] = v.device_kind;
  r.summary = Dump(summary);
  return r;
}

// Builds the viewing-history row for the same session, under the same id as Row. The caller holds
// mu_.
store::Play PlayRow(const SessionRecord& s) {
  const Session& v = s.view;
  store::Play p;
  p.id = v.id;
  p.user_id = NullIfEmpty(v.user_id);
  p.file_id = NullIfEmpty(v.file_id);
  p.movie_id = NullIfEmpty(s.file.movie_id);
  p.episode_id = NullIfEmpty(s.file.episode_id);
  // The show of the catalogue item wins over the one noted on the file, which serves when the item
  // is missing or names no show.
  p.show_id = v.item && !v.item->show_id.empty() ? std::optional(v.item->show_id)
                                                 : NullIfEmpty(s.file.show_id);
  p.library_id = NullIfEmpty(s.file.library_id);
  p.kind = v.kind;
  p.title = v.title;
  p.subtitle = NullIfEmpty(v.subtitle);
  p.client = NullIfEmpty(ClientName(v.user_agent));
  p.started_at = v.started_at;
  if (s.ended) p.ended_at = v.last_seen_at;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.watched);
  // Whole seconds plus the rest, which is read as nanoseconds: 12.5 s gives 12 + 500000000 / 1e9.
  p.watched_s =
      static_cast<double>(secs.count()) + static_cast<double>((s.watched - secs).count()) / 1e9;
  // Completed from 90 percent on: with a duration of 6000 s, position 5400 is enough. An unknown
  // duration of 0 never completes, where the bare comparison would hold at position 0.
  p.completed = v.client.duration_s > 0 && v.client.position_s >= 0.9 * v.client.duration_s;
  return p;
}

Sample TakeSample(const SessionRecord& s, base::Time at) {
  const Session& v = s.view;
  return Sample{.at = at,
                .state = v.client.state,
                .variant = v.variant,
                .worker = v.worker,
                .client = v.client,
                .link = v.link,
                .transcode = v.transcode};
}

// Adds the time since the previous beat if that beat said "playing"; the new state counts from the
// next beat on. Playing beats at 0, 5 and 40 s give 5 + 10 = 15 s, since the gap of 35 s is
// capped. The first beat adds nothing, as there is no earlier one to measure from.
void Accrue(SessionRecord& s, base::Time now, const std::string& state) {
  if (s.last_state == "playing" && s.last_beat != base::Time{}) {
    s.watched += std::min<base::Duration>(now - s.last_beat, kBeatCap);
  }
  s.last_beat = now;
  s.last_state = state;
}

// Decides whether a spatial report is logged, and remembers it if so. A change in any of the texts
// in the key logs at once, while an unchanged key logs once per minute. Levels, channel counts and
// speed are left out of the key, so their changes alone do not log. An empty report gives false,
// which lets the caller dereference it after true.
bool SpatialDue(SessionRecord& s, const std::optional<SpatialReport>& r, base::Time now) {
  if (!r) return false;
  std::string key = r->encoded_check + "|" + r->route + "|" + r->audio_option + "|" +
                    r->playing_codec + "|" + r->activator + "|" + r->fallback;
  if (key == s.spatial && now - s.spatial_at < kSpatialEvery) return false;
  s.spatial = std::move(key);
  s.spatial_at = now;
  return true;
}

// An unmeasured level is logged as the text "null", which keeps it apart from a measured 0.
base::log::Value Level(const std::optional<double>& v) {
  if (v) return *v;
  return "null";
}

void LogSpatial(std::string_view id, const std::string& player, const SpatialReport& r) {
  base::log::Info("spatial audio report", {{"session", LogTag(id)},
                                           {"player", player},
                                           {"input_db", Level(r.input_db)},
                                           {"input_peak_db", Level(r.input_peak_db)},
                                           {"heights_db", Level(r.heights_db)},
                                           {"encoded_db", Level(r.encoded_db)},
                                           {"encoded_peak_db", Level(r.encoded_peak_db)},
                                           {"encoded_check", r.encoded_check},
                                           {"route", r.route},
                                           {"route_channels", r.route_channels},
                                           {"output_channels", r.output_channels},
                                           {"max_output_channels", r.max_output_channels},
                                           {"audio_option", r.audio_option},
                                           {"playing_codec", r.playing_codec},
                                           {"activator", r.activator},
                                           {"speed", r.speed},
                                           {"fallback", r.fallback}});
}

// Derives the link rates from the transfers kept in the record. Bits per millisecond equal kbit/s.
// Two transfers of 1000000 bytes, each 1000 ms long with 200 ms to the first byte, give 16000000 /
// 2001, about 7996, to the client and 16000000 / 1601, about 9994, from the worker. The added 1 ms
// keeps the divisor above zero when the sum is cut to 0 ms.
void RecomputeLink(SessionRecord& s) {
  int64_t bytes = 0;
  base::Duration total{}, first{}, max_first{};
  for (const auto& t : s.transfers) {
    bytes += t.bytes;
    total += t.total;
    first += t.ttfb;
    max_first = std::max(max_first, t.ttfb);
  }
  auto n = static_cast<double>(s.transfers.size());
  // Without a measurable time the former rates stay in place instead of dropping to zero.
  if (n == 0 || total <= base::Duration::zero()) return;
  Link& l = s.view.link;
  auto b = static_cast<double>(bytes);
  l.api_to_client_kbps = 8 * b / (Ms(total) + 1);
  l.worker_ttfb_ms = Ms(first) / n;
  l.worker_ttfb_max_ms = Ms(max_first);
  // The worker's rate leaves out the wait for the first byte; if nothing remains after that, the
  // former rate is kept.
  if (total - first > base::Duration::zero()) {
    l.worker_to_api_kbps = 8 * b / (Ms(total - first) + 1);
  }
}

// Joins the repositories behind the one interface the tracker knows. Each call is passed on
// unchanged, with its error.
class StoreSessionsImpl : public SessionStore {
 public:
  explicit StoreSessionsImpl(SessionRepos repos) : repos_(std::move(repos)) {}
  store::PlayableTitle TitleFor(const base::Context& ctx, const store::MediaFile& f) override {
    return repos_.play_sessions.TitleFor(ctx, f);
  }
  base::Result<std::map<std::string, store::ItemRef>> FileItems(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return repos_.titles.FileItems(ctx, ids);
  }
  base::Status UpsertPlaySession(const base::Context& ctx, const store::PlaySession& s) override {
    return repos_.play_sessions.UpsertPlaySession(ctx, s);
  }
  base::Status UpsertPlay(const base::Context& ctx, const store::Play& p) override {
    return repos_.viewing.UpsertPlay(ctx, p);
  }
  base::Status InsertStreamSample(const base::Context& ctx, std::string_view id, base::Time at,
                                  std::string_view metrics) override {
    return repos_.play_sessions.InsertStreamSample(ctx, id, at, metrics);
  }
  base::Status PruneStreamSamples(const base::Context& ctx, base::Duration age) override {
    return repos_.play_sessions.PruneStreamSamples(ctx, age);
  }
  base::Status PruneWorkerSamples(const base::Context& ctx, base::Duration age) override {
    return repos_.play_sessions.PruneWorkerSamples(ctx, age);
  }

 private:
  SessionRepos repos_;
};

}  // namespace

std::unique_ptr<SessionStore> StoreSessions(SessionRepos repos) {
  return std::make_unique<StoreSessionsImpl>(std::move(repos));
}

// The tracker keeps the bare pointer, so the store must outlive it. With no store, sessions are
// still tracked but nothing is written.
void Tracker::SetStore(SessionStore* st) {
  std::lock_guard l(mu_);
  store_ = st;
}

// Empty when the worker is unknown, has not reported its transcoder, or its report is not fresh,
// so a caller can tell "not known" from a count of 0.
std::optional<int64_t> Tracker::GPUTranscodes(std::string_view worker) {
  std::lock_guard l(mu_);
  auto it = workers_.find(worker);
  if (it == workers_.end() || !it->second.transcoder || !Fresh(worker)) return std::nullopt;
  return it->second.transcoder->gpu_transcodes;
}

// Unlike GPUTranscodes this does not ask for a fresh report, so the last known devices are still
// returned. A report without a default device counts as none.
std::optional<workers::DeviceReport> Tracker::DeviceReport(std::string_view worker) {
  std::lock_guard l(mu_);
  auto it = workers_.find(worker);
  if (it == workers_.end() || !it->second.transcoder) return std::nullopt;
  const WorkerTranscoder& t = *it->second.transcoder;
  if (t.default_device.empty()) return std::nullopt;
  return workers::DeviceReport{
      .active = t.device, .default_device = t.default_device, .devices = t.devices};
}

// Builds the whole record before taking mu_; until it enters sessions_ no other thread can reach
// it, so the store lookups hold up nobody.
void Tracker::Start(const base::Context& ctx, const SessionStart& in) {
  store::PlayableTitle title;
  if (store_) {
    title = store_->TitleFor(ctx, in.file);
  } else {
    // Without a store the file name stands in for the title.
    title.title = store::PathBase(in.file.path);
  }
  base::Time now = now_();
  auto s = std::make_shared<SessionRecord>();
  Session& v = s->view;
  v.client.state = "starting";
  v.id = in.id;
  v.user_id = in.user_id;
  v.user_name = in.user_name;
  v.file_id = in.file.id;
  v.kind = in.file.kind;
  v.title = title.title;
  v.subtitle = title.subtitle;
  v.poster_path = title.poster_path;
  v.mode = in.mode;
  v.started_at = now;
  v.last_seen_at = now;
  v.remote_addr = in.remote_addr;
  v.user_agent = in.user_agent;
  v.device = in.device;
  v.device_kind = PlaybackDevice({in.user_agent, in.device});
  if (in.player) v.capabilities = in.player->Describe();
  if (store_) {
    if (auto items = store_->FileItems(ctx, {in.file.id})) {
      if (auto it = items->find(in.file.id); it != items->end()) v.item = it->second;
    }
  }
  if (in.file.probe) v.container = in.file.probe->container;
  s->file = in.file;
  s->manifest = in.manifest;
  s->device_id = in.device_id;
  // A pending session is hidden from the activity view and not written, so a player that opens a
  // session and never plays leaves no row.
  s->pending = true;
  s->Touch();
  if (in.mode == "direct") {
    DescribeDirect(*s);
  } else if (!s->manifest.variants.empty()) {
    // Until the player reports its level, the first variant is taken as the one playing, along
    // with the first default audio track of that variant's group.
    const hls::Variant first = s->manifest.variants.front();
    DescribeVariant(*s, first.id);
    for (const auto& t : s->manifest.audio) {
      if (t.group != first.audio_group || !t.is_default) continue;
      DescribeAudio(*s, t.id);
      break;
    }
  }
  // Has to follow the describing calls above, which settle the video and audio modes it reads.
  v.delivery = DeliveryClass(v.mode, v.video.mode, v.audio.mode);
  std::lock_guard l(mu_);
  // A record already filed under this id is replaced; End compares pointers for that reason.
  sessions_[in.id] = std::move(s);
}

// Takes the player's report as the session's new client state and stores a sample of it. False
// means that the session is unknown, forgotten or ended. A failed sample write is logged and the
// beat still counts.
bool Tracker::Heartbeat(const base::Context& ctx, std::string_view id, Client c) {
  SessionPtr s;
  Sample sample;
  bool persisted_before = false;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      // A player that was silent for more than 45 s, for example on a suspended device, gets its
      // old record back with its start and watched time.
      if (auto lp = lapsed_.find(id); lp != lapsed_.end()) {
        SessionPtr back = lp->second;
        lapsed_.erase(lp);
        back->ended = false;
        // Clearing the last state keeps Accrue from counting the silent gap as playing time.
        back->last_state.clear();
        back->Touch();
        it = sessions_.emplace(std::string(id), std::move(back)).first;
      }
    }
    if (it == sessions_.end() || it->second->ended) return false;
    s = it->second;
    // Turns the totals of the fragments into rates and means, then drops them, so the samples hold
    // the derived figures. 1000000 bytes in 2000 ms give 4000 kbps, and 4 fragments with 200 ms in
    // all give a mean of 50 ms. A zero time or count leaves the player's own value.
    if (c.fragments) {
      const FragmentStats& f = *c.fragments;
      if (f.ms > 0) c.download_kbps = static_cast<double>(f.bytes) * 8 / f.ms;
      if (f.count > 0) c.fragment_ttfb = f.ttfb_ms / static_cast<double>(f.count);
      c.fragment_ttfb_max = f.max_ttfb_ms;
      c.fragment_max_ms = f.max_ms;
      c.fragments.reset();
    }
    // A beat may leave out the player's name; the last known one is kept, because the whole client
    // state is replaced below.
    if (c.player.empty()) c.player = s->view.client.player;
    base::Time now = now_();
    // Accrue, the spatial check and its log line read c, so they must come before it is moved into
    // the view.
    Accrue(*s, now, c.state);
    if (SpatialDue(*s, c.spatial, now)) LogSpatial(id, c.player, *c.spatial);
    Session& v = s->view;
    v.client = std::move(c);
    v.last_seen_at = now;
    s->Touch();
    s->pending = false;
    v.warming = false;
    // Follows a switch of quality that the player made by itself. The sample is taken afterwards
    // and so names the new variant.
    if (!v.client.level.empty() && v.mode != "direct" && v.client.level != v.variant) {
      DescribeVariant(*s, v.client.level);
    }
    sample = TakeSample(*s, now);
    persisted_before = s->persisted;
  }
  // The first beat writes the rows at once, ahead of its sample; later changes wait for Flush.
  if (!persisted_before) Persist(ctx, s);
  if (!store_) return true;
  std::string metrics;
  try {
    metrics = Dump(J(sample));
  } catch (const nlohmann::json::exception&) {
    return true;  // an unencodable sample is skipped
  }
  if (auto st = store_->InsertStreamSample(ctx, id, sample.at, metrics); !st) {
    base::log::Warn("store stream sample", {{"session", LogTag(id)}, {"err", st.error()}});
  }
  return true;
}

// Ends a session at the player's request. Marking it ended before mu_ is released makes a
// heartbeat that arrives during the write fail instead of reviving it. Unknown ids, lapsed ones
// included, are ignored.
void Tracker::End(const base::Context& ctx, std::string_view id) {
  SessionPtr s;
  bool was_pending;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    s = it->second;
    s->ended = true;
    s->view.client.state = "ended";
    s->Touch();
    was_pending = s->pending;
  }
  // A session that never got past pending has no rows and gets none now; its end callbacks still
  // run.
  if (!was_pending) Persist(ctx, s);
  {
    std::lock_guard l(mu_);
    // mu_ was free during the write, so Start may have filed a new record under the same id; that
    // one must stay.
    if (auto it = sessions_.find(id); it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  Ended(ctx, {std::string(id)});
}

// Counts a relayed segment or file as a sign of life. Unlike a heartbeat it does not revive a
// lapsed session.
void Tracker::Transfer(std::string_view id, const SegmentTransfer& t) {
  if (id.empty()) return;
  std::lock_guard l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  SessionRecord& s = *it->second;
  Session& v = s.view;
  base::Time now = now_();
  v.last_seen_at = now;
  s.pending = false;
  v.warming = false;
  if (!t.worker.empty()) v.worker = t.worker;
  if (v.device_kind.empty()) v.device_kind = PlaybackDevice({t.user_agent});
  if (!t.variant.empty() && v.mode != "direct") {
    // The id may name a video variant or an audio track, tried in that order. One that names
    // neither still counts for the rates but changes no description.
    if (auto var = s.manifest.Variant(t.variant)) {
      if (var->id != v.variant) DescribeVariant(s, var->id);
    } else if (auto track = s.manifest.Track(t.variant)) {
      if (track->id != v.audio_track) DescribeAudio(s, track->id);
    }
  }
  s.transfers.push_back({now, t.bytes, t.ttfb, t.total});
  while (s.transfers.size() > kMaxTransfers) s.transfers.pop_front();
  v.link.segments += 1;
  v.link.bytes += t.bytes;
  RecomputeLink(s);
  s.Touch();
}

// Shows a still pending session while a worker prepares it. Once a beat or a transfer has arrived
// this does nothing, so a late call cannot bring the flag back.
void Tracker::Warming(std::string_view id, std::string_view worker) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second->ended || !it->second->pending) return;
  it->second->view.warming = true;
  it->second->view.worker = std::string(worker);
}

// Tells whether the id stands for a session on exactly this file. Lapsed sessions count too, so a
// player that fell silent can fetch again. Empty ids are refused first, since an empty file id
// would match a session opened without one.
bool Tracker::Streaming(std::string_view id, std::string_view file_id) {
  if (id.empty() || file_id.empty()) return false;
  std::lock_guard l(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) {
    return !it->second->ended && it->second->file.id == file_id;
  }
  if (auto it = lapsed_.find(id); it != lapsed_.end()) return it->second->file.id == file_id;
  return false;
}

// Compares the caller with whoever opened the session. Lapsed sessions are looked up as well,
// otherwise the heartbeat that would revive one would be turned away as unknown.
Tracker::Permit Tracker::Check(std::string_view id, std::string_view user_id,
                               std::string_view device_id, bool admin) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    it = lapsed_.find(id);
    if (it == lapsed_.end()) return Permit::kUnknown;
  }
  const SessionRecord& s = *it->second;
  // The device has to match even for an administrator, who is excused from the profile check
  // alone.
  if (s.device_id != device_id) return Permit::kForbidden;
  if (!admin && s.view.user_id != user_id) return Permit::kForbidden;
  return Permit::kAllowed;
}

// The caller holds mu_. Pending sessions are left out unless a worker is warming them up; the rest
// are copied, oldest first.
std::vector<Session> Tracker::VisibleSessions() const {
  std::vector<Session> out;
  for (const auto& [id, s] : sessions_) {
    if (s->ended || (s->pending && !s->view.warming)) continue;
    out.push_back(s->view);
  }
  std::sort(out.begin(), out.end(),
            [](const Session& a, const Session& b) { return a.started_at < b.started_at; });
  return out;
}

live::Snapshot Tracker::Snapshot() {
  std::lock_guard l(mu_);
  live::Snapshot snap;
  snap.at = now_();
  snap.sessions = VisibleSessions();
  // The tunnel hub decides which workers are listed, and workers_ adds their last load. A
  // connected worker without a report appears with zeros, and a reported one that is no longer
  // connected is left out.
  for (const auto& w : hub_->Workers()) {
    WorkerView view;
    if (auto it = workers_.find(w.name); it != workers_.end()) view = it->second;
    view.name = w.name;
    view.online = true;
    snap.workers.push_back(std::move(view));
  }
  std::sort(snap.workers.begin(), snap.workers.end(),
            [](const WorkerView& a, const WorkerView& b) { return a.name < b.name; });
  snap.headroom = HeadroomLocked();
  return snap;
}

int64_t Tracker::Watching() {
  std::lock_guard l(mu_);
  return static_cast<int64_t>(VisibleSessions().size());
}

void Tracker::OnEnd(EndFunc fn) {
  std::lock_guard l(mu_);
  on_end_.push_back(std::move(fn));
}

// Calls the callbacks on a copy of the list with mu_ released, so they can call the tracker again
// or take their time.
void Tracker::Ended(const base::Context& ctx, const std::vector<std::string>& ids) {
  std::vector<EndFunc> fns;
  {
    std::lock_guard l(mu_);
    fns = on_end_;
  }
  for (const auto& id : ids) {
    for (const auto& fn : fns) fn(ctx, id);
  }
}

// Moves silent sessions out of sessions_; the caller holds mu_. Returned are those that must be
// written. Pending ones are dropped without a row and cannot be revived.
std::vector<Tracker::SessionPtr> Tracker::Lapse(base::Time now) {
  std::vector<SessionPtr> out;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    SessionRecord& s = *it->second;
    if (now - s.view.last_seen_at <= kLapseAfter) {
      ++it;
      continue;
    }
    s.ended = true;
    s.view.client.state = "ended";
    s.Touch();
    if (!s.pending) {
      lapsed_[it->first] = it->second;
      out.push_back(it->second);
    }
    it = sessions_.erase(it);
  }
  // Sessions silent for too long are forgotten here; their rows stay in the store.
  std::erase_if(lapsed_,
                [&](const auto& e) { return now - e.second->view.last_seen_at > kForgetAfter; });
  return out;
}

void Tracker::Expire(const base::Context& ctx) {
  std::vector<std::string> gone;
  std::vector<SessionPtr> lapsed;
  {
    std::lock_guard l(mu_);
    std::vector<std::string> before;
    for (const auto& [id, s] : sessions_) before.push_back(id);
    lapsed = Lapse(now_());
    // Compares the ids from before and after, because Lapse does not return the pending sessions
    // it dropped, whose end callbacks must run too.
    for (auto& id : before) {
      if (!sessions_.contains(id)) gone.push_back(std::move(id));
    }
  }
  for (const auto& s : lapsed) Persist(ctx, s);
  Ended(ctx, gone);
}

void Tracker::Flush(const base::Context& ctx) {
  std::vector<SessionPtr> due;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, s] : sessions_) {
      if (s->dirty && !s->pending) due.push_back(s);
    }
    // retry_ holds ended sessions whose write failed. One that was revived since can be in both
    // maps, so it is looked up first to write it once.
    for (const auto& [id, s] : retry_) {
      if (std::find(due.begin(), due.end(), s) == due.end()) due.push_back(s);
    }
  }
  for (const auto& s : due) Persist(ctx, s);
}

// The session is clean only once both rows are written from its latest state; an ended session
// whose write failed waits in retry_ for the next flush, since nothing else would write it again.
void Tracker::Persist(const base::Context& ctx, const SessionPtr& s) {
  store::PlaySession row;
  store::Play play;
  int64_t revision;
  std::string id;
  SessionStore* st;
  {
    std::lock_guard l(mu_);
    st = store_;
    row = Row(*s);
    play = PlayRow(*s);
    // Copied together with the rows. If this is 7 and a heartbeat makes it 8 during the write, the
    // rows are already old, and the session stays dirty for the next Flush.
    revision = s->revision;
    id = s->view.id;
    // Set before the outcome is known, so later beats do not each write again; a live session
    // whose write failed stays dirty and is picked up by Flush.
    s->persisted = true;
  }
  if (!st) return;
  bool ok = true;
  if (auto r = st->UpsertPlaySession(ctx, row); !r) {
    base::log::Warn("store play session", {{"session", LogTag(id)}, {"err", r.error()}});
    ok = false;
  }
  if (ok) {
    if (auto r = st->UpsertPlay(ctx, play); !r) {
      base::log::Warn("store play", {{"session", LogTag(id)}, {"err", r.error()}});
      ok = false;
    }
  }
  std::lock_guard l(mu_);
  if (ok) {
    if (s->revision == revision) s->dirty = false;
    if (auto it = retry_.find(id); it != retry_.end() && it->second == s) retry_.erase(it);
    return;
  }
  if (s->ended) retry_[id] = s;
}

// Drops stream samples after 90 days and worker samples after 24 hours. A failure of the first
// does not keep the second from running.
void Tracker::PruneSamples(const base::Context& ctx) {
  SessionStore* st;
  {
    std::lock_guard l(mu_);
    st = store_;
  }
  if (!st) return;
  if (auto r = st->PruneStreamSamples(ctx, kStreamRetention); !r) {
    base::log::Warn("prune stream samples", {{"err", r.error()}});
  }
  if (auto r = st->PruneWorkerSamples(ctx, kWorkerRetention); !r) {
    base::log::Warn("prune worker samples", {{"err", r.error()}});
  }
}

void Tracker::Run(const base::Context& ctx) {
  PruneSamples(ctx);
  // Starts at 1 because tick 0 would divide evenly and prune a second time right after the call
  // above.
  for (int64_t tick = 1; ctx.Sleep(kTick); ++tick) {
    if (tick % kPruneTicks == 0) PruneSamples(ctx);
    if (tick % kExpireTicks == 0) {
      // Expire comes before Flush, so a lapsed session whose write fails is tried again in the
      // same round.
      Expire(ctx);
      Flush(ctx);
    }
    StartPolls(ctx);
  }
  // The loop ends when the sleep on ctx reports false, so the last changes are written under a
  // context of their own.
  Flush(base::Context::Background());
}

}  // namespace kavrin::live
