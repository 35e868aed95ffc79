/*
 * Runs the loop that asks the coordinator for steps and executes them side by side. Each pass of
 * Dispatch goes through its gates, has FreeSlotsFor turn the configured slots and the running
 * counts into an offer, claims with that offer and starts tasks for each step received. The
 * counts, the mutex and the wake channel live on Dispatch's stack and are shared with those tasks,
 * which give a slot back through one release function. The loop therefore waits for its tasks
 * before it returns.
 */
#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/tasks.h"
#include "salverin/worker/agent/loops.h"
#include "salverin/worker/client/records.h"

namespace salverin::worker::agent {

namespace {

constexpr std::string_view kSoftware = "software";
constexpr std::string_view kHardware = "hardware";
constexpr std::string_view kProbe = "probe";

int CountOf(const RunningCounts& running, std::string_view cls) {
  auto it = running.find(std::string(cls));
  return it == running.end() ? 0 : it->second;
}

}  // namespace

// Gives the key under which a step is counted in the running map. A probe without a slot has a
// class of its own; other steps keep their slot name, and the empty name stands for light steps.
std::string ClassOf(const client::Job& job) {
  if (job.slot.empty() && job.step_type == "probe") return std::string(kProbe);
  return job.slot;
}

// Sixteen probes per light slot, kept between 32 and 64: a cap of 1 gives 32, 3 gives 48 and 40
// gives 64.
int ProbeRoom(int light_cap) { return light_cap > 0 ? std::clamp(16 * light_cap, 32, 64) : 0; }

// With no software or hardware slots configured, the offer carries no counts and the running steps
// of all classes together weigh against the one cap. Otherwise each class has its own room, and
// one free place anywhere is enough to claim.
Offer FreeSlotsFor(runtime::Config& live, const RunningCounts& running, const job::HeldCounts& held,
                   const ::salverin::media::slots::Ledger& host) {
  runtime::SlotCounts slots = live.Slots();
  int light_cap = live.Concurrency();
  // Idle software room is lent to light steps while transcodes are paused.
  if (live.TranscodesPaused().load()) light_cap += slots.software;
  if (slots.software + slots.hardware == 0) {
    int sum = 0;
    for (const auto& [cls, n] : running) sum += n;
    return {std::nullopt, sum < light_cap};
  }
  if (host.Enabled()) {
    auto bound = [](int n, int64_t ledger) {
      // A ledger count of zero sets no bound: 4 slots against a ledger of 1 give 1, against 0 they
      // stay 4.
      return ledger > 0 ? static_cast<int>(std::min<int64_t>(n, ledger)) : n;
    };
    slots.software = bound(slots.software, host.software);
    slots.hardware = bound(slots.hardware, host.hardware);
  }
  auto free = [&](int cap, std::string_view cls, int held_n) {
    // Held steps do not count as busy: with 2 slots, 1 running and 1 held, both slots are free.
    // More held than running is cut to 0 busy, so the result cannot exceed the cap.
    int busy = std::max(0, CountOf(running, cls) - held_n);
    return std::max(0, cap - busy);
  };
  client::FreeSlots f;
  f.software = free(slots.software, kSoftware, held.software);
  f.hardware = free(slots.hardware, kHardware, held.hardware);
  f.light = free(light_cap, "", held.light);
  f.probe = free(ProbeRoom(light_cap), kProbe, 0);
  return {f, f.software + f.hardware + f.light + f.probe > 0};
}

// Waits until the step is taken back, then for the grace period. A step that ends cancels its
// context, which cuts either wait short, so fn runs only for a step that has outlasted the grace.
void FreeWhenStuck(const base::Context& ctx, const std::shared_ptr<base::Chan<bool>>& lost,
                   base::Duration grace, const std::function<void()>& fn) {
  (void)lost->Recv(ctx);
  if (ctx.Done()) return;
  if (!ctx.Sleep(grace)) return;
  fn();
}

// Remembers the last verdict, so a run of stuck passes logs one warning, about the first call, and
// one line when it clears.
bool ShareStuckGate::Stuck(const std::vector<mediacheck::StuckCall>& calls) {
  if (!calls.empty()) {
    if (!stuck_) {
      const auto& first = calls.front();
      log_.Warn("a media share call is stuck; not taking work until it answers",
                {{"op", first.op},
                 {"path", first.path},
                 {"since", first.since},
                 {"stuck", static_cast<int64_t>(calls.size())}});
    }
    stuck_ = true;
    return true;
  }
  if (stuck_) log_.Info("the stuck media share call answered; taking work again");
  stuck_ = false;
  return false;
}

// The functions hold the runner by reference, so it must outlive the loop. may_call and caps_known
// stay unset, which Dispatch takes as open gates.
ClaimDeps RunnerDeps(job::Runner& runner) {
  ClaimDeps d;
  d.held = [&runner] { return runner.Held(); };
  d.host_slots = [&runner] { return runner.ledger; };
  d.claim = [&runner](const base::Context& ctx, const std::optional<client::FreeSlots>& free) {
    return runner.Claim(ctx, free);
  };
  d.lost = [&runner](const std::string& id) { return runner.Lost(id); };
  d.drained = [&runner] { return runner.LastClaimDrained(); };
  d.execute = [&runner](const base::Context& ctx, const client::Job& job) {
    runner.Execute(ctx, job);
  };
  d.stuck = [] { return mediacheck::Shares().Stuck(); };
  d.headroom = [] { return telemetry::MemoryHeadroom("/"); };
  return d;
}

void Dispatch(const base::Context& ctx, runtime::Config& live, const ClaimDeps& deps,
              const logger::Logger& log) {
  std::mutex mu;
  RunningCounts running;  // guarded by mu
  bool holding = false;   // guarded by mu; only for the log lines
  base::Chan<bool> wake(1);
  ShareStuckGate gate(log);
  base::Tasks steps;

  auto wait = [&](base::Duration d) { (void)wake.RecvUntil(ctx, base::Clock::now() + d); };

  while (!ctx.Done()) {
    if (deps.may_call && !deps.may_call()) {
      wait(deps.idle_pause);
      continue;
    }
    if (!live.Enabled() || !live.MediaError().empty()) {
      // A worker just enabled claims at once (the server's own worker is enabled the moment it
      // registers, and its library's first walk waits for it); a media verdict is a flag to
      // look at again within a twentieth of a second.
      (void)live.EnabledChanged().RecvUntil(
          ctx, base::Clock::now() +
                   std::min(deps.idle_pause, base::Duration(std::chrono::milliseconds(50))));
      continue;
    }
    if (gate.Stuck(deps.stuck ? deps.stuck() : std::vector<mediacheck::StuckCall>{})) {
      wait(deps.idle_pause);
      continue;
    }
    // While an update is pending the step to come counts as active before it is claimed, so the
    // self-updater cannot go ahead between the claim and the start.
    bool updating = live.Updating();
    if (updating) live.ActiveJobs().fetch_add(1);

    job::HeldCounts held = deps.held ? deps.held() : job::HeldCounts{};
    Offer offer;
    {
      std::lock_guard lock(mu);
      offer =
          FreeSlotsFor(live, running, held,
                       deps.host_slots ? deps.host_slots() : ::salverin::media::slots::Ledger{});
      // While an update is pending, hardware, light and probe steps are claimed only as long as a
      // software step is running. An offer without counts could bring another software step, so it
      // is dropped.
      if (updating) {
        if (!offer.free) {
          offer.claim = false;
        } else if (CountOf(running, kSoftware) > 0) {
          offer.free->software = 0;
          offer.claim = offer.free->hardware + offer.free->light + offer.free->probe > 0;
        } else {
          offer.claim = false;
        }
      }
      if (offer.claim && deps.caps_known && !deps.caps_known()) {
        if (!offer.free) {
          offer.claim = false;
        } else {
          offer.free->software = 0;
          offer.free->hardware = 0;
          offer.claim = offer.free->light + offer.free->probe > 0;
        }
      }
      if (offer.claim) {
        std::optional<uint64_t> headroom = deps.headroom ? deps.headroom() : std::nullopt;
        bool hold = false;
        if (offer.free) {
          // Short memory holds heavy steps back only while another heavy one runs; otherwise a
          // machine that is short at rest would never take one.
          bool short_of_memory = headroom && *headroom < kMemoryThreshold &&
                                 CountOf(running, kSoftware) + CountOf(running, kHardware) > 0;
          if (short_of_memory && offer.free->software + offer.free->hardware > 0) {
            offer.free->software = 0;
            offer.free->hardware = 0;
            offer.claim = offer.free->light + offer.free->probe > 0;
            hold = true;
          } else {
            offer.claim = offer.free->software + offer.free->hardware + offer.free->light +
                              offer.free->probe >
                          0;
          }
        }
        if (hold != holding) {
          if (hold) {
            log.Info(
                "memory is short; holding encodes and hardware steps until running ones finish",
                {{"headroom_bytes", headroom.value_or(0)}});
          } else {
            log.Info("memory has room again; taking encodes and hardware steps");
          }
          holding = hold;
        }
      }
    }
    if (!offer.claim) {
      // Each way out without a step has to undo the count made ahead of the claim, or the active
      // count would stay too high.
      if (updating) live.ActiveJobs().fetch_sub(1);
      wait(deps.idle_pause);
      continue;
    }

    auto claimed = deps.claim(ctx, offer.free);
    if (!claimed || claimed->empty()) {
      if (updating) live.ActiveJobs().fetch_sub(1);
      if (!claimed) {
        if (ctx.Done()) break;
        log.Warn("claim failed", {{"error", claimed.error()}});
        wait(deps.error_pause);
      } else {
        wait(deps.idle_pause);
      }
      continue;
    }

    for (size_t i = 0; i < claimed->size(); ++i) {
      client::Job job = std::move((*claimed)[i]);
      std::string cls = ClassOf(job);
      {
        std::lock_guard lock(mu);
        running[cls] += 1;
      }
      // While updating, the first step was counted before the claim.
      if (!updating || i > 0) live.ActiveJobs().fetch_add(1);

      auto [step_ctx, step_cancel] = base::WithCancel(ctx);
      // The abort signal of this moment: a later "abort_current" replaces it, so it aborts only
      // the steps claimed before it.
      runtime::SignalPtr abort = live.AbortCh();
      // Shared by the copies of release in the task that runs the step and the one that watches
      // for its loss. Whichever comes first frees the slot, and the other does nothing.
      auto released = std::make_shared<std::atomic<bool>>(false);
      auto release = [&live, &mu, &running, &wake, cls, released] {
        if (released->exchange(true)) return;
        live.ActiveJobs().fetch_sub(1);
        {
          std::lock_guard lock(mu);
          running[cls] -= 1;
        }
        wake.TrySend(true);
      };

      steps.Go([step_ctx = step_ctx, step_cancel = step_cancel, abort] {
        if (abort->Wait(step_ctx)) step_cancel();
      });
      if (deps.lost) {
        auto lost = deps.lost(job.id);
        steps.Go([step_ctx = step_ctx, lost, grace = deps.lost_grace, release, &log, job] {
          FreeWhenStuck(step_ctx, lost, grace, [&] {
            log.Warn("freeing the slot of a step the server took back that has not stopped",
                     {{"job_id", job.id}, {"step", job.step_type}});
            release();
          });
        });
      }
      steps.Go([&deps, step_ctx = step_ctx, step_cancel = step_cancel, release, job] {
        deps.execute(step_ctx, job);
        release();
        // Ends the abort and loss watchers of this step, which would otherwise wait until the
        // whole loop stops.
        step_cancel();
      });
    }
    // Steps came back: ask again at once, unless the coordinator said nothing more fitted; then
    // a step that ends (its release wakes this loop) or the idle pause comes first.
    if (deps.drained && deps.drained()) wait(deps.idle_pause);
  }
  steps.Wait();
}

}  // namespace salverin::worker::agent
