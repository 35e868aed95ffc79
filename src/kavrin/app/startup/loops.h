// The kick that wakes matching, probing and job planning, and the loops it drives. The loops
// take their passes as functions, so each service is wired in where the server is assembled.
#pragma once

#include <functional>

#include "base/chan.h"
#include "base/context.h"

namespace kavrin::startup {

class Kicks {
 public:
  // jobs is the job service's own kick (may be empty).
  explicit Kicks(std::function<void()> jobs = nullptr) : jobs_(std::move(jobs)) {}
  Kicks(const Kicks&) = delete;
  Kicks& operator=(const Kicks&) = delete;

  // Wakes the match and probe loops and nudges the job planner (its pass comes once it has rested
  // after the last one). Never blocks; a wake that is already pending absorbs this one.
  void Kick();
  // Sets the job service's kick; during start-up, before any loop runs.
  void SetJobs(std::function<void()> jobs) { jobs_ = std::move(jobs); }
  // Nudges the job planner only, so that newly probed files are planned at its next pass.
  void KickJobs() {
    if (jobs_) jobs_();
  }
  // Kick as a function value that refers to this object.
  std::function<void()> Func() {
    return [this] { Kick(); };
  }

  base::Chan<bool>& Match() { return match_; }
  base::Chan<bool>& Probe() { return probe_; }

 private:
  base::Chan<bool> match_{1};
  base::Chan<bool> probe_{1};
  std::function<void()> jobs_;
};

// Runs pass once per wake until ctx ends. Wakes that arrive during a pass collapse into one
// further pass.
void WakeLoop(const base::Context& ctx, base::Chan<bool>& wake,
              const std::function<void(const base::Context&)>& pass);

// Kicks while a worker is connected: waits until one is (wait_worker returns false when ctx ended
// first), kicks, sleeps `every`, and again, until ctx ends (also during the sleep).
void WorkerKickLoop(const base::Context& ctx,
                    const std::function<bool(const base::Context&)>& wait_worker,
                    const std::function<void()>& kick,
                    base::Duration every = std::chrono::seconds(30));

}  // namespace kavrin::startup
