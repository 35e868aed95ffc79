/*
 * Builds the summary of what the system is doing now: throughput, queue, failures, slot use and
 * the next runs. NowService::Get gathers all its inputs first and gives up on the first error,
 * then hands them to two functions that do no reading of their own. NowSaturation explains why
 * slots are idle, and EstimateQueue plays the queue forward over the slots to predict start times.
 * StoreStatistics at the end connects the statistics interface to the store.
 */
#include "salverin/api/now/now.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace salverin::api::now {

namespace {

constexpr auto kHour = std::chrono::hours(1);
// Used both for the query and for the recent_hours value in the reply, so the two cannot drift
// apart.
constexpr int64_t kRecentHours = 6;
constexpr int64_t kUpNext = 5;
constexpr auto kDurationWindow = std::chrono::hours(24 * 14);
constexpr auto kFailureWindow = std::chrono::hours(24);

// Halves away from zero.
int64_t Round(double v) { return static_cast<int64_t>(std::llround(v)); }

bool HasAccel(const store::Worker& w) { return !w.hw_accel.empty(); }

// Whether the worker's accelerator encodes the codec.
bool Encodes(const store::Worker& w, const std::string& codec) {
  if (!HasAccel(w)) return false;
  auto it = w.capabilities.find(w.hw_accel);
  if (it == w.capabilities.end() || !it->second.is_object()) return false;
  auto enc = it->second.find("encoders");
  if (enc == it->second.end() || !enc->is_array()) return false;
  for (const auto& e : *enc) {
    if (e.is_string() && e.get<std::string>() == codec) return true;
  }
  return false;
}

bool HardwareFits(const store::Worker& w, const std::string& policy, const std::string& codec) {
  return HasAccel(w) && policy != "software" && Encodes(w, codec);
}

// Software is ruled out in one case only: the policy is "require" and the run allows no fallback.
bool SoftwareFits(const std::string& policy, bool fallback) {
  return policy != "require" || fallback;
}

// Idle hardware and software slots of the worker that fit no waiting demand.
std::pair<int64_t, int64_t> UnfitSlots(const store::Worker& w,
                                       const std::vector<EncodeDemand>& demand, int64_t idle) {
  // Runs with any other slot value are counted in neither class, so the class figures can exceed
  // the true idle count; the caps by idle below correct for that.
  int64_t hw_busy = 0, sw_busy = 0;
  for (const auto& r : w.current_runs) {
    if (r.slot == "hardware") ++hw_busy;
    if (r.slot == "software") ++sw_busy;
  }
  bool hw_fits = false, sw_fits = false;
  for (const auto& d : demand) {
    if (d.runs < 1) continue;
    if (HardwareFits(w, d.hardware_policy, d.video_codec)) hw_fits = true;
    if (SoftwareFits(d.hardware_policy, d.fallback)) sw_fits = true;
  }
  int64_t h = 0, s = 0;
  // Hardware takes its share of idle first and software gets at most the rest, so the sum never
  // exceeds idle. With 2 hardware slots, 1 of them busy, 1 free software slot and only "software"
  // demand, idle is 2 and the result is {1, 0}: the other slot can still claim. The floor of 0
  // covers more runs than slots.
  if (!hw_fits && HasAccel(w)) h = std::min(idle, std::max<int64_t>(0, w.hardware_slots - hw_busy));
  if (!sw_fits) s = std::min(idle - h, std::max<int64_t>(0, w.software_slots - sw_busy));
  return {h, s};
}

// One slot in the queue estimate. free is the number of seconds from now until it can take a run,
// and worker points into the caller's list, which must outlive it.
struct Slot {
  const store::Worker* worker = nullptr;
  bool hardware = false;
  double free = 0;
  bool taken = false;  // by one of the worker's current runs
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Summary& s) {
  nlohmann::ordered_json queue = {{"waiting", s.waiting}};
  // An unknown time is left out of the JSON altogether, not written as null or 0;
  // starts_in_seconds below follows the same rule.
  if (s.drain_seconds) queue["drain_seconds"] = *s.drain_seconds;
  if (s.wait_seconds) queue["wait_seconds"] = *s.wait_seconds;
  auto categories = nlohmann::ordered_json::array();
  for (const auto& c : s.categories) {
    categories.push_back({{"category", c.category}, {"count", c.count}});
  }
  auto idle = nlohmann::ordered_json::array();
  for (const auto& i : s.saturation.idle) {
    idle.push_back({{"reason", i.reason}, {"slots", i.slots}, {"worker_ids", i.worker_ids}});
  }
  auto up_next = nlohmann::ordered_json::array();
  for (const auto& u : s.up_next) {
    nlohmann::ordered_json e = {{"run", u.run}};
    if (u.starts_in_seconds) e["starts_in_seconds"] = *u.starts_in_seconds;
    up_next.push_back(std::move(e));
  }
  j = nlohmann::ordered_json{
      {"throughput", {{"runs_last_hour", s.runs_last_hour}, {"saved_today", s.saved_today}}},
      {"queue", std::move(queue)},
      {"errors",
       {{"failed", s.failed},
        {"categories", std::move(categories)},
        {"single_cause", s.single_cause}}},
      {"saturation",
       {{"busy", s.saturation.busy}, {"total", s.saturation.total}, {"idle", std::move(idle)}}},
      {"recent", s.recent},
      {"recent_hours", s.recent_hours},
      {"up_next", std::move(up_next)}};
}

Saturation NowSaturation(const std::vector<store::Worker>& workers, const std::string& reason,
                         const std::vector<EncodeDemand>& demand) {
  Saturation out;
  // Adds slots to the entry for a reason, creating it on first use. A worker is listed once per
  // reason, and counts of 0 or less leave no entry.
  auto add = [&](const std::string& why, int64_t n, const std::string& worker) {
    if (n <= 0) return;
    auto it = std::find_if(out.idle.begin(), out.idle.end(),
                           [&](const IdleSlots& i) { return i.reason == why; });
    if (it == out.idle.end()) {
      out.idle.push_back({why, 0, {}});
      it = out.idle.end() - 1;
    }
    it->slots += n;
    if (std::find(it->worker_ids.begin(), it->worker_ids.end(), worker) == it->worker_ids.end()) {
      it->worker_ids.push_back(worker);
    }
  };
  for (const auto& w : workers) {
    const int64_t busy = static_cast<int64_t>(w.current_runs.size());
    const int64_t slots = w.software_slots + w.hardware_slots;
    out.busy += busy;
    // A worker with 3 runs on 2 slots adds 3 to both busy and total, so busy never exceeds total.
    out.total += std::max(slots, busy);
    const int64_t idle = slots - busy;
    if (idle <= 0) continue;
    // The first matching cause takes the worker's idle slots: its own availability, then an
    // update, then the general reason. Only in the "claiming" case with known demand are they
    // split between several reasons.
    if (!w.availability.reasons.empty()) {
      add(w.availability.reasons.front(), idle, w.id);
    } else if (w.update_state == "pending" || w.update_state == "draining" ||
               w.update_state == "updating") {
      add("updating", idle, w.id);
    } else if (reason == "claiming" && !demand.empty()) {
      auto [h, s] = UnfitSlots(w, demand, idle);
      add("no_fit_hardware", h, w.id);
      add("no_fit_software", s, w.id);
      add("claiming", idle - h - s, w.id);
    } else {
      add(reason, idle, w.id);
    }
  }
  // Largest group first; the stable sort keeps equal groups in the order they were found.
  std::stable_sort(out.idle.begin(), out.idle.end(),
                   [](const IdleSlots& a, const IdleSlots& b) { return a.slots > b.slots; });
  return out;
}

// Simulates the queue: running work fills the slots, then each queued run goes to the fitting slot
// that frees up first. Without a known duration or a slot on an available worker there is no
// estimate. Runs are placed in the order of work, so that order decides the start times.
std::optional<Estimate> EstimateQueue(const std::vector<store::Worker>& workers,
                                      const std::vector<RunWork>& work,
                                      const RunDurations& durations) {
  if (durations.all <= 0) return std::nullopt;
  std::map<std::string, const RunWork*> by_id;
  for (const auto& r : work) by_id[r.id] = &r;
  auto remaining = [&](const RunWork& r) {
    return durations.For(r.workflow_id) - r.done_seconds - r.step_seconds;
  };
  std::vector<Slot> slots;
  for (const auto& w : workers) {
    if (w.availability.status != "available") continue;
    // Marks where this worker's slots begin, so that its runs can only occupy its own.
    const size_t first = slots.size();
    if (HasAccel(w)) {
      for (int64_t i = 0; i < w.hardware_slots; ++i) slots.push_back({&w, true, 0, false});
    }
    for (int64_t i = 0; i < w.software_slots; ++i) slots.push_back({&w, false, 0, false});
    // The worker's current runs hold its slots: by their class first, then any left.
    auto take = [&](const store::WorkerRun& r, int kind) -> Slot* {
      for (size_t i = first; i < slots.size(); ++i) {
        Slot& s = slots[i];
        if (s.taken) continue;
        if (kind == 1 && !s.hardware) continue;
        if (kind == 0 && s.hardware) continue;
        return &s;
      }
      (void)r;
      return nullptr;
    };
    auto occupy = [&](const store::WorkerRun& r, Slot* s) {
      if (!s) return;
      s->taken = true;
      // A run missing from work still takes its slot, but the slot counts as free at once. A run
      // past its expected duration is also held at 0, not below.
      if (auto it = by_id.find(r.run_id); it != by_id.end()) {
        s->free = std::max(0.0, remaining(*it->second));
      }
    };
    for (const auto& r : w.current_runs) {
      if (r.slot == "hardware") occupy(r, take(r, 1));
    }
    for (const auto& r : w.current_runs) {
      if (r.slot == "software") occupy(r, take(r, 0));
    }
    // Runs without a known class come last, so they cannot take a slot that a hardware or software
    // run needs.
    for (const auto& r : w.current_runs) {
      if (r.slot != "hardware" && r.slot != "software") occupy(r, take(r, 2));
    }
  }
  if (slots.empty()) return std::nullopt;
  Estimate est;
  for (const auto& r : work) {
    if (r.status != "queued") continue;
    Slot* best = nullptr;
    for (Slot& s : slots) {
      bool fits = s.hardware ? HardwareFits(*s.worker, r.hardware_policy, r.video_codec)
                             : SoftwareFits(r.hardware_policy, r.fallback);
      // The strict comparison gives a tie to the earlier slot, which within one worker means
      // hardware before software.
      if (fits && (!best || s.free < best->free)) best = &s;
    }
    // A run that fits no slot gets no start time and does not lengthen the drain.
    if (!best) continue;
    est.starts[r.id] = best->free;
    // The drain is the latest start, not the latest finish: it tells when the last placeable run
    // leaves the queue.
    est.drain = std::max(est.drain, best->free);
    const double expected = durations.For(r.workflow_id);
    // At least a tenth of the expected duration is charged, so a nearly finished run still takes
    // time. With 600 expected and 150 done, a slot free at 60 is next free at 510; with 590 done
    // it is 120.
    best->free += std::max(expected - r.done_seconds - r.step_seconds, expected / 10);
  }
  return est;
}

base::Result<Summary> NowService::Get(const base::Context& ctx, base::Time now,
                                      base::Time day_start) {
  store::RunListFilter f;
  f.now = now;
  f.failed_since = now - kFailureWindow;
  f.done_since = now - kFailureWindow;
  f.section = store::kSectionQueued;
  f.limit = kUpNext;
  auto queued = src_.run_list->ListSection(ctx, f);
  if (!queued) return std::unexpected(queued.error());
  f.section = store::kSectionNeedsYou;
  // Only the failure counts of this section are used, so one item is enough.
  f.limit = 1;
  auto needs = src_.run_list->ListSection(ctx, f);
  if (!needs) return std::unexpected(needs.error());
  auto work = src_.stats->ListRunWork(ctx, now);
  if (!work) return std::unexpected(work.error());
  auto durations = src_.stats->Durations(ctx, now - kDurationWindow);
  if (!durations) return std::unexpected(durations.error());
  // The order of the times matters, as the results are read by index: 0 is the last hour, 1 the
  // recent hours and 2 the day so far. The size check below guards those reads.
  auto finished = src_.stats->FinishedSince(
      ctx, {now - kHour, now - std::chrono::hours(kRecentHours), day_start});
  if (!finished) return std::unexpected(finished.error());
  if (finished->size() != 3)
    return base::Errorf("finished runs: {} results for 3 times", finished->size());
  auto wait = src_.stats->RecentRunWait(ctx, now - kHour);
  if (!wait) return std::unexpected(wait.error());
  auto workers = src_.workers(ctx);
  if (!workers) return std::unexpected(workers.error());
  bool paused = false;
  // Without this function, clients count as not paused.
  if (src_.clients_paused) {
    auto p = src_.clients_paused(ctx);
    if (!p) return std::unexpected(p.error());
    paused = *p;
  }
  const int64_t waiting = queued->counts.queued;
  std::vector<EncodeDemand> demand;
  // Demand only matters while idle slots could claim something, so the query is skipped when
  // paused or when nothing waits.
  if (!paused && waiting > 0) {
    auto d = src_.stats->QueuedEncodeDemand(ctx);
    if (!d) return std::unexpected(d.error());
    demand = std::move(*d);
  }
  const std::string reason = paused ? "client_paused" : waiting < 1 ? "no_work" : "claiming";

  Summary s;
  s.categories = needs->failures;
  for (const auto& c : s.categories) s.failed += c.count;
  s.single_cause = s.categories.size() == 1;
  s.saturation = NowSaturation(*workers, reason, demand);
  s.runs_last_hour = (*finished)[0].runs;
  s.saved_today = (*finished)[2].savings;
  s.recent = (*finished)[1];
  s.recent_hours = kRecentHours;
  s.waiting = waiting;
  if (*wait) s.wait_seconds = Round(**wait);
  std::optional<Estimate> est;
  // While paused no start can be predicted, so the drain and the start times stay unset, though
  // the next runs are still listed.
  if (!paused) est = EstimateQueue(*workers, *work, *durations);
  if (est) s.drain_seconds = Round(est->drain);
  for (const auto& r : queued->items) {
    UpNextRun u{r, std::nullopt};
    if (est) {
      if (auto it = est->starts.find(r.id); it != est->starts.end()) {
        u.starts_in_seconds = Round(it->second);
      }
    }
    s.up_next.push_back(std::move(u));
  }
  return s;
}

namespace {

// Forwards each call unchanged to the store, so NowService depends only on the RunStatistics
// interface and can be given another source.
class StoreStatistics final : public RunStatistics {
 public:
  explicit StoreStatistics(std::shared_ptr<store::RunStatsStore> stats)
      : stats_(std::move(stats)) {}
  base::Result<std::vector<RunWork>> ListRunWork(const base::Context& ctx,
                                                 base::Time now) override {
    return stats_->ListRunWork(ctx, now);
  }
  base::Result<RunDurations> Durations(const base::Context& ctx, base::Time since) override {
    return stats_->Durations(ctx, since);
  }
  base::Result<std::vector<FinishedStats>> FinishedSince(
      const base::Context& ctx, const std::vector<base::Time>& times) override {
    return stats_->FinishedSince(ctx, times);
  }
  base::Result<std::optional<double>> RecentRunWait(const base::Context& ctx,
                                                    base::Time since) override {
    return stats_->RecentRunWait(ctx, since);
  }
  base::Result<std::vector<EncodeDemand>> QueuedEncodeDemand(const base::Context& ctx) override {
    return stats_->QueuedEncodeDemand(ctx);
  }

 private:
  std::shared_ptr<store::RunStatsStore> stats_;
};

}  // namespace

std::shared_ptr<RunStatistics> StoreRunStatistics(std::shared_ptr<store::RunStatsStore> stats) {
  return std::make_shared<StoreStatistics>(std::move(stats));
}

}  // namespace salverin::api::now
