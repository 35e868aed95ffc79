/*
 * Polls connected workers for their status, turns each answer into a smoothed pressure reading,
 * and uses the readings to decide where transcodes go and whether background work may run.
 * StartPolls gives each due worker its own task; PollOne fetches the status, lets SyncConfig push
 * settings if they differ, and has ApplyStatus store the view that the placement questions read. A
 * view that is not renewed goes stale, and those questions then treat the worker as unknown. Three
 * locks divide the state: poll_mu_ for polls under way, config_mu_ for settings and pushes, mu_
 * for views, smoothing and limits.
 */
#include "kavrin/services/live/tracker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http/http.h"
#include "base/json.h"
#include "base/log.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/fleet/workers/workers.h"

namespace kavrin::live {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How long a view counts after it was applied. Missed polls within this time go unnoticed by the
// placement questions.
constexpr base::Duration kFresh = 10s;
constexpr base::Duration kStatusTimeout = 3s;
constexpr base::Duration kPushTimeout = 5s;
// The same settings are not sent to a worker again before this has passed, even if it keeps
// reporting another version.
constexpr base::Duration kPushAgain = 30s;
constexpr int64_t kStatusLimit = 4 << 20;
// Time constant of the load averages: after 90 s of a steady new value they have covered about 63%
// of the way to it.
constexpr double kTimeConstantS = 90;

// Num, Text and Flag read a missing key or a value of the wrong type as zero, empty or false, so
// an odd status from a worker does not throw.
double Num(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0;
}

std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool Flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The worst of the three figures decides, capped at 1. I/O wait counts double, and load is full at
// 1.5 per CPU: cpu 0.4, iowait 0.3 and load 0.75 give max(0.4, 0.6, 0.5) = 0.6.
double LoadScore(double cpu, double iowait, double load) {
  return std::min(1.0, std::max({cpu, 2 * iowait, std::min(load, 1.5) / 1.5}));
}

// (preemptible, viewers) from the host's encode-slot ledger.
std::pair<int64_t, double> HostSlotLoad(const json& slots) {
  double total = 0;
  int64_t preemptible = 0, viewing = 0;
  if (slots.is_object()) {
    for (const auto& [cls, v] : slots.items()) {
      if (!v.is_object()) continue;
      total += Num(v, "total");
      auto h = v.find("holders");
      if (h == v.end() || !h->is_array()) continue;
      for (const auto& holder : *h) {
        if (!holder.is_object()) continue;
        // Priority 0 counts as preemptible and anything above 1 as a viewer; exactly 1 is neither.
        // A holder without a numeric priority reads as 0.
        double p = Num(holder, "priority");
        if (p == 0) ++preemptible;
        if (p > 1) ++viewing;
      }
    }
  }
  // Avoids dividing by zero when no class states a total.
  if (total == 0) return {0, 0};
  // The share of all slots held by viewers: 3 of 8 gives 0.38.
  return {preemptible, Round2(viewing / total)};
}

// Feeds a raw reading into the worker's running averages and derives the published figures from
// them. It changes `s`, which lasts from poll to poll, so the caller must hold mu_.
Pressure SchedulePressure(const Pressure& p, Smoothed& s, base::Time now, double reserved,
                          double max) {
  s.Add(now, p.cpu, p.iowait, p.load_ratio);
  Pressure out;
  out.instant = Round2(LoadScore(p.cpu, p.iowait, p.load_ratio));
  out.cpu = Round2(s.cpu);
  out.iowait = Round2(s.iowait);
  out.load_ratio = Round2(s.load);
  double score = LoadScore(s.cpu, s.iowait, s.load);
  out.score = Round2(std::max(score, p.viewers));
  // Two thresholds keep the flag from flickering. With max at 0.8 it is set above 0.8 and cleared
  // below 0.7; in between it stays as it was. The score used here leaves viewers out.
  if (score > max) {
    s.pressured = true;
  } else if (score < max - 0.1) {
    s.pressured = false;
  }
  out.pressured = s.pressured;
  out.viewer_score = out.score;
  // Preemptible work can make way for a viewer, so it holds this score to max - 0.1 at most,
  // though never below the viewers' share. With max 0.8, score 0.95 and viewers 0.25 the result is
  // 0.7.
  if (p.preemptible > 0) out.viewer_score = Round2(std::max(std::min(score, max - 0.1), p.viewers));
  out.reserved = Round2(reserved);
  // Reservations may exceed what is left: capacity 4, slots 3 and reserved 2 give 0, not -1.
  out.free = Round2(std::max(0.0, p.capacity - p.slots - reserved));
  out.slots = p.slots;
  out.capacity = p.capacity;
  out.viewers = p.viewers;
  out.preemptible = p.preemptible;
  return out;
}

// Rounds to the nearest hundredth, with halves going up: 1.239 becomes 1.24.
double Truncate2(double x) { return std::floor(x * 100 + 0.5) / 100; }

}  // namespace

double Round2(double x) { return std::round(x * 100) / 100; }

void Smoothed::Add(base::Time now, double c, double w, double l) {
  // The first reading is taken whole; averaging up from zero would make a busy worker look idle
  // for minutes.
  if (!ready) {
    cpu = c;
    iowait = w;
    load = l;
    at = now;
    ready = true;
    return;
  }
  double dt = std::chrono::duration<double>(now - at).count();
  // A clock that stands still or steps back leaves the averages alone.
  if (dt <= 0) return;
  // The weight grows with the time elapsed, so uneven polling does not skew the average. After 10
  // s it is about 0.105, which moves a cpu of 0.2 towards a reading of 0.8 to about 0.26.
  double a = 1 - std::exp(-dt / kTimeConstantS);
  cpu += (c - cpu) * a;
  iowait += (w - iowait) * a;
  load += (l - load) * a;
  at = now;
}

Tracker::Tracker(db::Pool* db, std::shared_ptr<tunnel::Hub> hub, base::NowFunc now)
    : db_(db),
      hub_(std::move(hub)),
      now_(now ? std::move(now) : base::NowFunc(base::Now)),
      life_(base::WithCancel(base::Context::Background())) {}

Tracker::~Tracker() {
  // Cancels config pushes under way. The tasks use this object, so both groups must finish before
  // its members go.
  life_.second();
  // Polls come first because a poll can still start a push.
  polls_running_.Wait();  // each ends within its status deadline
  pushes_.Wait();
}

// The function is later called with mu_ held, so it must not call back into methods that take that
// lock. The same goes for the one given to SetReservations.
void Tracker::SetLimits(LimitsFunc fn) {
  std::lock_guard l(mu_);
  limits_ = std::move(fn);
}

void Tracker::SetReservations(ReservedFunc fn) {
  std::lock_guard l(mu_);
  reserved_ = std::move(fn);
}

void Tracker::SetWorkerConfig(WantFunc fn) {
  std::lock_guard l(config_mu_);
  want_ = std::move(fn);
  // Forgets earlier pushes, so the new settings need not wait out kPushAgain.
  pushed_.clear();
}

// Reads limits_ without locking; callers hold mu_.
Limits Tracker::CurrentLimits() const { return limits_ ? limits_() : Limits{}; }

void Tracker::PollLoop(const base::Context& ctx, base::Duration every) {
  while (ctx.Sleep(every)) StartPolls(ctx);
}

// Waits for the polls of this round only. A worker still busy with an earlier poll is not part of
// it.
void Tracker::PollWorkers(const base::Context& ctx) { StartPolls(ctx)->Wait(); }

void Tracker::PollCount::Done() {
  std::lock_guard l(mu);
  if (--left == 0) cv.notify_all();
}

// Returns at once if no worker was due, since left is then zero from the start.
void Tracker::PollCount::Wait() {
  std::unique_lock l(mu);
  cv.wait(l, [this] { return left == 0; });
}

std::shared_ptr<Tracker::PollCount> Tracker::StartPolls(const base::Context& ctx) {
  const int64_t n = ++polls_;
  auto count = std::make_shared<PollCount>();
  std::vector<std::shared_ptr<const tunnel::Worker>> due;
  {
    std::lock_guard l(poll_mu_);
    for (const auto& w : hub_->All()) {
      // A worker that has not answered its previous poll yet keeps that one: it costs only
      // its own view, which ages, and never the other workers' polls.
      if (!polling_.insert(w->name).second) continue;
      due.push_back(w);
    }
    // Has to be set before the first task starts, or a quick poll would count down from a wrong
    // number.
    count->left = static_cast<int64_t>(due.size());
  }
  for (auto& w : due) {
    polls_running_.Go([this, ctx, w = std::move(w), n, count] {
      // A cancelled context skips the request, but the name is still released and the count still
      // goes down; otherwise the worker would never be polled again and Wait would hang.
      if (!ctx.Done()) PollOne(ctx, w, n);
      {
        // Released before Done, so a caller that returns from PollWorkers and polls again finds
        // this worker due.
        std::lock_guard l(poll_mu_);
        polling_.erase(w->name);
      }
      count->Done();
    });
  }
  return count;
}

void Tracker::PollOne(const base::Context& ctx, const std::shared_ptr<const tunnel::Worker>& w,
                      int64_t n) {
  auto [sctx, cancel] = base::WithTimeout(ctx, kStatusTimeout);
  json status;
  bool ok = false;
  if (auto resp = w->Client()->Get(sctx, std::string(tunnel::kWorkerURL) + "/status")) {
    if (auto body = resp->ReadBody(kStatusLimit)) {
      // Parsing without exceptions: malformed text gives a value that is not an object and so
      // counts as no answer.
      status = json::parse(*body, nullptr, false);
      ok = status.is_object();
    }
  }
  cancel();
  if (!ok) return;  // the view ages; nothing is logged

  auto tc = status.find("transcoder");
  bool has_tc = tc != status.end() && tc->is_object();
  std::optional<std::string> version;
  if (has_tc) version = Text(*tc, "config_version");
  SyncConfig(w, version, has_tc);

  WorkerView view = ApplyStatus(w->name, status);
  // Each fifth round is stored as a sample. The view has been applied by then, so a failed insert
  // costs only that sample.
  if (n % 5 == 0 && db_ != nullptr) {
    base::Time at = now_();
    nlohmann::ordered_json sample = SampleOf(view, at);
    auto r = db_->Exec(ctx, "insert into worker_samples (worker, at, metrics) values ($1, $2, $3)",
                       {w->name, at, db::Json{sample.dump()}});
    if (!r) {
      base::log::Debug("store worker sample", {{"worker", w->name}, {"err", r.error()}});
    }
  }
}

base::Status Tracker::PushConfig(const base::Context& ctx, const tunnel::Worker& w) {
  std::shared_ptr<std::mutex> sending;
  {
    std::lock_guard l(config_mu_);
    if (!want_) return base::Ok();
    auto& slot = sending_[w.name];
    if (!slot) slot = std::make_shared<std::mutex>();
    sending = slot;
  }
  // One push per worker at a time. The settings are fetched only once this lock is held, so a push
  // that had to wait sends the current ones and an older set cannot overtake a newer.
  std::lock_guard one_at_a_time(*sending);
  workers::Config cfg;
  {
    std::lock_guard l(config_mu_);
    cfg = want_(w.name);
  }
  return workers::PushConfig(ctx, w, cfg);
}

// Compares the version a worker reports with the wanted one and starts a push in the background if
// they differ. The poll goes on without waiting for it.
void Tracker::SyncConfig(const std::shared_ptr<const tunnel::Worker>& w,
                         const std::optional<std::string>& reported, bool has_transcoder) {
  workers::Config cfg;
  {
    std::lock_guard l(config_mu_);
    if (!want_) return;
    cfg = want_(w->name);
    std::string version = cfg.Version();
    if (has_transcoder && reported && *reported == version) return;
    base::Time now = now_();
    auto it = pushed_.find(w->name);
    // A changed version goes out immediately. An unchanged one is held back at 29 s after the last
    // attempt and sent again at 30 s.
    if (it != pushed_.end() && it->second.version == version && now - it->second.at < kPushAgain) {
      return;
    }
    // Noted before the push runs, so the next polls do not start a second one. A failed push
    // therefore also waits for kPushAgain.
    pushed_[w->name] = ConfigPush{version, now};
  }
  pushes_.Go([this, w] {
    auto [ctx, cancel] = base::WithTimeout(life_.first, kPushTimeout);
    auto st = PushConfig(ctx, *w);
    cancel();
    if (!st && !life_.first.Done()) {
      base::log::Warn("push transcoder settings", {{"worker", w->name}, {"err", st.error()}});
    }
  });
}

// Builds a view from a status, field by field, and publishes it together with its time. Parsing is
// done before mu_ is taken, which keeps the lock short.
WorkerView Tracker::ApplyStatus(std::string_view name, const json& status) {
  WorkerView view;
  view.name = std::string(name);
  view.online = true;
  view.encoder = Text(status, "video_encoder");
  view.load_1 = Num(status, "load_1");
  view.cpus = static_cast<int64_t>(Num(status, "cpus"));
  if (auto tc = status.find("transcoder"); tc != status.end() && tc->is_object()) {
    WorkerTranscoder t;
    t.applied = !Text(*tc, "config_version").empty();
    t.software = Flag(*tc, "software");
    t.work_dir = Text(*tc, "work_dir");
    t.error = Text(*tc, "config_error");
    t.device = Text(*tc, "device");
    t.default_device = Text(*tc, "default_device");
    t.gpu_transcodes = static_cast<int64_t>(Num(*tc, "gpu_transcodes"));
    if (auto d = tc->find("devices"); d != tc->end() && d->is_array()) {
      try {
        t.devices = d->get<std::vector<workers::Device>>();
      } catch (const json::exception&) {
        // One entry that does not convert empties the whole list; the rest of the status is still
        // used.
        t.devices.clear();
      }
    }
    view.transcoder = std::move(t);
  }

  Pressure p;
  if (auto pj = status.find("pressure"); pj != status.end() && pj->is_object()) {
    p.cpu = Num(*pj, "cpu");
    p.iowait = Num(*pj, "iowait");
    p.load_ratio = Num(*pj, "load_ratio");
    p.slots = Num(*pj, "slots");
    p.capacity = Num(*pj, "capacity");
    p.free = Num(*pj, "free");
    p.score = Num(*pj, "score");
  } else if (view.cpus > 0) {
    // A worker that reports no pressure is judged by load per CPU: 6 on 4 CPUs gives 1.5. The
    // capacity of 1 matters, because zero would make the placement questions treat it as unknown.
    p.load_ratio = view.load_1 / static_cast<double>(view.cpus);
    p.capacity = 1;
  }
  auto slots = status.find("host_slots");
  auto [preemptible, viewers] = HostSlotLoad(slots != status.end() ? *slots : json());
  p.preemptible = preemptible;
  p.viewers = viewers;

  if (auto s = status.find("sessions"); s != status.end() && s->is_array()) {
    view.sessions = static_cast<int64_t>(s->size());
    for (const auto& sess : *s) {
      // Sessions that are not running count in the total only, and paused ones are a part of the
      // active ones.
      if (!sess.is_object() || !Flag(sess, "running")) continue;
      ++view.active;
      if (Flag(sess, "paused")) ++view.paused;
    }
  }

  std::lock_guard l(mu_);
  base::Time now = now_();
  double reserved = reserved_ ? reserved_(name) : 0;
  view.pressure =
      SchedulePressure(p, smooth_[view.name], now, reserved, CurrentLimits().max_pressure);
  workers_[view.name] = view;
  seen_[view.name] = now;
  return view;
}

// Reads seen_ without locking, so callers hold mu_. An age of exactly kFresh still passes.
bool Tracker::Fresh(std::string_view name) const {
  auto it = seen_.find(name);
  return it != seen_.end() && now_() - it->second <= kFresh;
}

live::Headroom Tracker::HeadroomLocked() const {
  std::vector<wire::WorkerInfo> connected = hub_->Workers();
  Limits lim = CurrentLimits();
  double free = 0, capacity = 0;
  int counted = 0;
  for (const auto& [name, v] : workers_) {
    bool up = std::any_of(connected.begin(), connected.end(),
                          [&](const wire::WorkerInfo& w) { return w.name == name; });
    // Workers that are disconnected, stale or without capacity add nothing to either sum.
    if (!up || !Fresh(name) || v.pressure.capacity == 0) continue;
    free += v.pressure.free;
    capacity += v.pressure.capacity;
    ++counted;
  }
  // Rounding keeps a sum that comes out a hair under 1 from failing the comparison with a need of
  // 1.
  free = Truncate2(free);
  capacity = Truncate2(capacity);
  // The reserve cannot ask for more than exists: with 3 to keep free and a capacity of 2, both
  // must be free. If no worker counted at all, background work is allowed.
  double need = std::min(static_cast<double>(lim.reserve_transcodes), capacity);
  live::Headroom h{free, capacity, lim.reserve_transcodes, counted == 0 || free >= need, ""};
  if (!h.background) {
    h.reason = static_cast<double>(lim.reserve_transcodes) > capacity
                   ? fmt::format(
                         "keeping the workers' whole transcode capacity free ({:.1f} of {:.1f} "
                         "free)",
                         free, capacity)
                   : fmt::format("keeping room for {} 4K transcodes ({:.1f} free)",
                                 lim.reserve_transcodes, free);
  }
  return h;
}

live::Headroom Tracker::Headroom() {
  std::lock_guard l(mu_);
  return HeadroomLocked();
}

// The fleet-wide reserve is checked first, then the named worker. An empty name asks about the
// fleet alone, and a worker without a current view is not held back.
headroom::Gate::Answer Tracker::BackgroundAllowed(std::string_view worker) {
  std::lock_guard l(mu_);
  live::Headroom h = HeadroomLocked();
  if (!h.background) return {false, h.reason};
  if (worker.empty()) return {true, ""};
  auto it = workers_.find(worker);
  if (it != workers_.end() && Fresh(worker) && it->second.pressure.capacity != 0) {
    const Pressure& p = it->second.pressure;
    if (p.pressured) {
      return {false, fmt::format("{} is under pressure ({:.0f}% averaged over a few minutes)",
                                 worker, 100 * p.score)};
    }
    if (p.free <= 0) return {false, fmt::format("{} has no unreserved transcode capacity", worker)};
  }
  return {true, ""};
}

headroom::Gate::Pick Tracker::QuietestWorker() {
  auto candidates = hub_->All();
  if (candidates.empty()) return {nullptr, "no worker connected"};
  std::vector<std::pair<double, std::shared_ptr<const tunnel::Worker>>> ranked;
  double max;
  {
    std::lock_guard l(mu_);
    max = CurrentLimits().max_pressure;
    for (const auto& w : candidates) {
      // A worker without a current view ranks in the middle: behind a quiet one, ahead of a busy
      // one.
      double rank = 0.5;
      auto it = workers_.find(w->name);
      if (it != workers_.end() && Fresh(w->name) && it->second.pressure.capacity > 0) {
        const Pressure& p = it->second.pressure;
        rank = p.score;
        // A worker can be flagged while its score is back under the limit. With max 0.8 and a
        // score of 0.75 it is ranked 0.81, so it loses to any worker within the limit.
        if (p.pressured && rank < max + 0.01) rank = max + 0.01;
      }
      ranked.emplace_back(rank, w);
    }
  }
  // The list is not empty, as checked above, so there is a best entry. On a tie the first in the
  // hub's order wins.
  auto best = std::min_element(ranked.begin(), ranked.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
  if (best->first > max) {
    return {nullptr,
            fmt::format("every worker is busy (lowest pressure {:.0f}%)", 100 * best->first)};
  }
  return {best->second, ""};
}

double Tracker::PressureOf(std::string_view worker) {
  std::lock_guard l(mu_);
  auto it = workers_.find(worker);
  if (it == workers_.end() || !Fresh(worker) || it->second.pressure.capacity == 0) return 0.5;
  // The viewer score, not the plain one, so load that could make way does not put viewers off this
  // worker.
  return it->second.pressure.viewer_score;
}

bool Tracker::Saturated(std::string_view worker) {
  std::lock_guard l(mu_);
  auto it = workers_.find(worker);
  if (it == workers_.end() || !Fresh(worker) || it->second.pressure.capacity == 0) return false;
  const Pressure& p = it->second.pressure;
  // Pressure alone does not saturate a worker while something on it can be preempted. Reservations
  // are left out, as the last test uses capacity minus slots and not free.
  return (p.pressured && p.preemptible == 0) || p.viewers >= 1 || p.capacity - p.slots <= 0;
}

std::vector<WorkerView> Tracker::Workers() {
  std::lock_guard l(mu_);
  std::vector<WorkerView> out;
  // Copies the views out under the lock, stale ones included, so callers must judge their age
  // themselves.
  for (const auto& [name, v] : workers_) out.push_back(v);
  return out;
}

}  // namespace kavrin::live
