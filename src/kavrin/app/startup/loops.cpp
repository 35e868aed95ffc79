/*
 * Kicks leave a wake in one-slot channels without waiting, and the two loops block until there is
 * work or their context ends.
 */
#include "kavrin/app/startup/loops.h"

namespace kavrin::startup {

void Kicks::Kick() {
  match_.TrySend(true);
  probe_.TrySend(true);
  if (jobs_) jobs_();
}

void WakeLoop(const base::Context& ctx, base::Chan<bool>& wake,
              const std::function<void(const base::Context&)>& pass) {
  while (wake.Recv(ctx)) {
    // A wake may be received just as ctx ends; this keeps another pass from starting.
    if (ctx.Done()) return;
    pass(ctx);
  }
}

void WorkerKickLoop(const base::Context& ctx,
                    const std::function<bool(const base::Context&)>& wait_worker,
                    const std::function<void()>& kick, base::Duration every) {
  while (true) {
    if (!wait_worker(ctx) || ctx.Done()) return;
    kick();
    if (!ctx.Sleep(every)) return;
  }
}

}  // namespace kavrin::startup
