/*
 * Wait and Worker poll the gate, showing the reason and sleeping after each refusal until the
 * context ends, while Pick asks once and then turns to the hub. A null gate means nothing holds
 * work back.
 */
#include "kavrin/data/headroom/headroom.h"

namespace kavrin::headroom {

namespace {

base::Error ContextError(const base::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  return base::Error("context canceled");
}

}  // namespace

base::Status Wait(const base::Context& ctx, Gate* gate, const NoteFunc& note,
                  base::Duration retry) {
  if (gate == nullptr) return base::Ok();
  bool paused = false;
  while (true) {
    Gate::Answer a = gate->BackgroundAllowed("");
    if (a.allowed) {
      // An empty text removes the remark, which is only needed if this call showed one.
      if (paused && note) note("");
      return base::Ok();
    }
    paused = true;
    if (note) note("Paused: " + a.reason);
    if (!ctx.Sleep(retry)) return std::unexpected(ContextError(ctx));
  }
}

base::Result<WorkerPtr> Worker(const base::Context& ctx, Gate* gate, Hub& hub, const NoteFunc& note,
                               base::Duration retry) {
  if (gate == nullptr) return hub.Wait(ctx);
  while (true) {
    // Asked anew in each round, since the answer may have changed during the sleep.
    if (auto st = Wait(ctx, gate, note, retry); !st) return std::unexpected(st.error());
    Gate::Pick p = gate->QuietestWorker();
    if (p.worker) return p.worker;
    if (note) note("Paused: " + p.reason);
    if (!ctx.Sleep(retry)) return std::unexpected(ContextError(ctx));
  }
}

base::Result<WorkerPtr> Pick(const base::Context& ctx, Gate* gate, Hub& hub) {
  if (gate != nullptr) {
    Gate::Pick p = gate->QuietestWorker();
    if (p.worker) return p.worker;
  }
  return hub.Wait(ctx);
}

}  // namespace kavrin::headroom
