// The built-in runner: up to four tasks that claim the local "io" jobs (subtitle extraction and
// the guide download) as the worker "api", run them with heartbeats that carry their progress, and
// record the outcome; and the stall check that puts back or fails running jobs of any worker whose
// heartbeat, progress or run time went past the limits of their kind.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log.h"
#include "base/time.h"
#include "kavrin/services/jobs/jobs.h"

namespace kavrin::jobs {

namespace {

// A heartbeat older than this stalls the job.
constexpr auto kHeartbeatLimit = std::chrono::seconds(120);
// The attempt after which a stalled job fails instead of going back to the queue.
constexpr int64_t kLastAttempt = 3;

// A context that never ends, for recording the outcome of a job whose own context has ended.
base::Context Lasting() { return base::Context::Background(); }

}  // namespace

// Drops only the in-memory entry of a running job; the stored row is left alone. An id that is not
// present is ignored, so several exit paths may call it for the same job.
void Service::Forget(std::string_view id) {
  std::lock_guard l(mu_);
  running_.erase(std::string(id));
}

// The loop of one runner task. It claims a job, runs it to its end and claims the next, so a task
// never holds more than one job.
void Service::RunLocal(const base::Context& ctx, int index) {
  store::Jobs jobs(db_);
  while (!ctx.Done()) {
    const int64_t concurrency = std::max<int64_t>(1, settings_->Current().subtitles.concurrency);
    // The setting is read on each round, so a change takes effect without a restart. With a
    // concurrency of 2, tasks 0 and 1 claim jobs while tasks 2 and 3 only sleep and look again.
    if ((!subtitles_ && !guide_) || index >= concurrency) {
      ctx.Sleep(opts_.runner_idle);
      continue;
    }
    auto paused = jobs.PausedJobKinds(ctx);
    auto blocked = BlockedPairs(ctx);
    store::ClaimFilter filter{.worker = std::string(kAPIWorker),
                              .resource = "io",
                              .slots = concurrency,
                              .blocked = blocked.value_or(std::vector<std::string>{}),
                              .paused = paused.value_or(std::vector<std::string>{})};
    auto claimed = jobs.ClaimJob(ctx, filter);
    if (!claimed) {
      if (!ctx.Done()) base::log::Warn("claim local job", {{"err", claimed.error()}});
      ctx.Sleep(opts_.runner_poll);
      continue;
    }
    if (!*claimed) {
      ctx.Sleep(opts_.runner_poll);
      continue;
    }
    const store::Job& job = **claimed;
    {
      std::lock_guard l(mu_);
      // Registered before the job starts, because Heartbeat compares each report with this entry
      // to tell whether the job moved.
      running_[job.id] = Running{.worker = std::string(kAPIWorker), .kind = job.kind};
    }
    if (job.kind == "epg" && guide_) {
      RunLocalJob(
          ctx, "downloading",
          [g = guide_](const base::Context& c, std::string_view target,
                       const ProgressFunc& report) { return g->Sync(c, target, report); },
          job);
    } else if (job.kind == "subtitles" && subtitles_) {
      RunLocalJob(
          ctx, "extracting",
          [s = subtitles_](const base::Context& c, std::string_view target,
                           const ProgressFunc& report) { return s->Extract(c, target, report); },
          job);
    } else {
      (void)Fail(Lasting(), job.id, kAPIWorker, "no local runner for " + job.kind);
    }
  }
}

// Runs one job with a second thread sending its heartbeats, then records the outcome. The thread
// captures locals by reference, so it must be joined before this method returns.
void Service::RunLocalJob(const base::Context& ctx, std::string_view stage, const JobFunc& fn,
                          const store::Job& job) {
  auto [job_ctx, cancel] = base::WithCancel(ctx);
  // The job's progress, shared by the job function's callback and the heartbeat task.
  std::mutex mu;
  std::condition_variable cv;
  preview::JobProgress progress{.stage = std::string(stage)};
  bool finished = false;
  bool lost = false;  // the heartbeat found the job taken away; guarded by mu
  // The callback only stores the newest progress. Sending is left to the heartbeat thread, so a
  // job that reports often does not cause a database write each time.
  ProgressFunc report = [&](const preview::JobProgress& p) {
    std::lock_guard l(mu);
    progress = p;
  };
  std::thread beat([&, job_ctx = job_ctx, cancel = cancel] {
    nlohmann::json last;
    std::optional<base::Time> sent_at;
    std::unique_lock l(mu);
    // Wakes once per heartbeat interval, or at once when finished is set, so a short job does not
    // wait out the interval. The predicate also covers a notification sent before the wait began.
    while (!cv.wait_for(l, opts_.heartbeat, [&] { return finished; })) {
      nlohmann::json copy = progress;
      // The mutex is released during the database call. Otherwise a slow heartbeat would block the
      // job function in its progress callback.
      l.unlock();
      const base::Time now = base::Now();
      // Unchanged progress is sent again only after the resend interval, which keeps the row's
      // heartbeat fresh without a write on every tick.
      if (!sent_at || copy != last || now - *sent_at >= opts_.resend) {
        auto gone = Heartbeat(job_ctx, job.id, kAPIWorker, copy.get<preview::JobProgress>());
        last = std::move(copy);
        sent_at = now;
        // Only a definite answer that the job is gone ends it. A heartbeat that failed with an
        // error leaves the job running, and the next due one tries again.
        if (gone && *gone) {
          cancel();
          std::lock_guard g(mu);
          lost = true;
          return;
        }
      }
      l.lock();
    }
  });
  base::Status st = fn(job_ctx, job.target, report);
  {
    std::lock_guard l(mu);
    finished = true;
  }
  cv.notify_all();
  // The join comes before lost is read, so a heartbeat still under way has its say before an
  // outcome is written.
  beat.join();
  cancel();  // releases the job's context
  if (ctx.Done()) {
    // The server is stopping: the row stays running for the requeue at the next start, so
    // shutting down never costs the job an outcome.
    Forget(job.id);
    return;
  }
  if (lost) {
    // The heartbeat found the job lost: whoever took it has written its row.
    Forget(job.id);
    return;
  }
  if (!st) {
    (void)Fail(Lasting(), job.id, kAPIWorker, st.error().Message());
    return;
  }
  // ErrNotRunning is expected if the row was taken away after the last heartbeat, so it is not
  // logged.
  if (auto done = Complete(Lasting(), job.id, kAPIWorker);
      !done && !base::Is(done.error(), ErrNotRunning)) {
    base::log::Warn("finish local job",
                    {{"kind", job.kind}, {"target", job.target}, {"err", done.error()}});
  }
}

// Records a sign of life and the progress, and returns true if the store no longer has this job
// running for the worker. That answer is a signal to stop and not an error.
base::Result<bool> Service::Heartbeat(const base::Context& ctx, std::string_view id,
                                      std::string_view worker,
                                      const preview::JobProgress& progress) {
  // Only a change in done counts as movement: a report going from 40 to 40 with a new stage is no
  // progress. A job without an entry here counts as moved, as there is nothing to compare with.
  bool moved = true;
  {
    std::lock_guard l(mu_);
    if (auto it = running_.find(std::string(id)); it != running_.end()) {
      moved = it->second.done != progress.done;
      it->second.done = progress.done;
    }
  }
  nlohmann::json doc = progress;
  store::Jobs jobs(db_);
  auto matched = jobs.HeartbeatJob(ctx, id, worker, moved, progress.paused, doc.dump());
  if (!matched) return std::unexpected(matched.error());
  if (!*matched) {
    Forget(id);
    return true;
  }
  return false;
}

// Returns the job only while it is running and held by this worker. Complete and Fail go through
// it so that a late report cannot overwrite an outcome someone else recorded.
base::Result<store::Job> Service::Own(const base::Context& ctx, std::string_view id,
                                      std::string_view worker) {
  store::Jobs jobs(db_);
  auto job = jobs.GetJob(ctx, id);
  if (!job) return std::unexpected(job.error());
  if (job->status != "running" || job->worker.value_or("") != worker) return ErrNotRunning;
  return job;
}

base::Status Service::Complete(const base::Context& ctx, std::string_view id,
                               std::string_view worker) {
  auto job = Own(ctx, id, worker);
  if (!job) return std::unexpected(job.error());
  Forget(id);
  store::Jobs jobs(db_);
  // The attempt number read by Own goes along with the worker name, so the store can tell this
  // attempt from a later one by the same worker.
  auto changed = jobs.FinishJob(ctx, id, worker, job->attempts, "done", std::nullopt);
  // The planner is woken before the result is checked, so it looks at the queue again even when
  // the write failed.
  Kick();
  if (!changed) return std::unexpected(changed.error());
  return base::Ok();
}

base::Status Service::Fail(const base::Context& ctx, std::string_view id, std::string_view worker,
                           std::string_view text) {
  auto job = Own(ctx, id, worker);
  if (!job) return std::unexpected(job.error());
  // Without a text the reason is built from the kind, for example "subtitles failed", so a failed
  // row always has one.
  std::string why = text.empty() ? job->kind + " failed" : std::string(text);
  Forget(id);
  store::Jobs jobs(db_);
  auto changed = jobs.FinishJob(ctx, id, worker, job->attempts, "failed", why);
  Kick();
  if (!changed) return std::unexpected(changed.error());
  base::log::Warn("job failed", {{"kind", job->kind},
                                 {"target", job->target},
                                 {"worker", std::string(worker)},
                                 {"err", why}});
  return base::Ok();
}

// Judges all running jobs against a single time, whichever worker holds them. One that passes a
// limit goes to GiveUp.
void Service::CheckStalls(const base::Context& ctx) {
  store::Jobs jobs(db_);
  auto running = jobs.RunningJobs(ctx);
  if (!running) {
    if (!ctx.Done()) base::log::Warn("check stalled jobs", {{"err", running.error()}});
    return;
  }
  const base::Time now = Now();
  for (const store::Job& job : *running) {
    if (std::string why = StallReason(now, job); !why.empty()) GiveUp(ctx, why, job);
  }
}

// Returns why a job counts as stalled, or an empty string if it does not. The order matters: the
// heartbeat is checked before the pause, so a paused job whose worker has died is still found,
// while a live paused job is spared the progress and run time limits.
std::string Service::StallReason(base::Time now, const store::Job& job) {
  auto [kind, known] = KindOf(job.kind);
  if (!known) return "";
  // A running job with no recorded heartbeat is treated like one whose heartbeat is too old. At
  // exactly 120 seconds it is still accepted.
  if (!job.heartbeat_at || now - *job.heartbeat_at > kHeartbeatLimit) {
    return fmt::format("no heartbeat from {} for {}", job.worker.value_or(""),
                       base::FormatDuration(kHeartbeatLimit));
  }
  if (job.paused_since) return "";
  if (job.progress_at && now - *job.progress_at > kind.no_progress) {
    return fmt::format("no progress for {}", base::FormatDuration(kind.no_progress));
  }
  if (job.started_at && RuntimeOf(now, job) > kind.longest) {
    return fmt::format("ran longer than {}", base::FormatDuration(kind.longest));
  }
  return "";
}

// Run time without pauses, never below zero. A job started 100 minutes ago with 10 minutes in
// paused_ms and a current pause of 5 minutes has run for 85 minutes.
base::Duration Service::RuntimeOf(base::Time now, const store::Job& job) {
  if (!job.started_at) return base::Duration{0};
  base::Duration d = now - *job.started_at;
  d -= std::chrono::milliseconds(job.paused_ms);
  if (job.paused_since) d -= now - *job.paused_since;
  return std::max(d, base::Duration{0});
}

// Puts a stalled job back in the queue or, on its last attempt, fails it. The in-memory entry goes
// first in either case, even if the store then refuses the change.
void Service::GiveUp(const base::Context& ctx, std::string_view reason, const store::Job& job) {
  Forget(job.id);
  store::Jobs jobs(db_);
  const std::string worker = job.worker.value_or("");
  // Attempts 1 and 2 go back to the queue and attempt 3 fails, so a job that stalls every time
  // cannot circulate forever.
  if (job.attempts < kLastAttempt) {
    if (auto st = jobs.RequeueJob(ctx, job.id, reason); !st) {
      base::log::Warn("requeue job",
                      {{"kind", job.kind}, {"target", job.target}, {"err", st.error()}});
      return;
    }
    base::log::Info("job requeued", {{"kind", job.kind},
                                     {"target", job.target},
                                     {"worker", worker},
                                     {"reason", std::string(reason)}});
    return;
  }
  std::string why = fmt::format("{} after {} attempts", reason, job.attempts);
  if (auto st = jobs.FinishJob(ctx, job.id, worker, job.attempts, "failed", why); !st) {
    base::log::Warn("fail job", {{"kind", job.kind}, {"target", job.target}, {"err", st.error()}});
    return;
  }
  base::log::Warn("job failed after its last attempt",
                  {{"kind", job.kind}, {"target", job.target}, {"err", why}});
}

}  // namespace kavrin::jobs
