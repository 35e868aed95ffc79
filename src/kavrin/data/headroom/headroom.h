// The gate through which background work on media workers waits for people who are watching:
// the now-playing tracker decides, and background code waits here until it may go on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kavrin::tunnel {
class Worker;
}

namespace kavrin::headroom {

using WorkerPtr = std::shared_ptr<const tunnel::Worker>;

// What the gate needs to know: asked concurrently by every waiting task.
class Gate {
 public:
  virtual ~Gate() = default;
  struct Answer {
    bool allowed = false;
    std::string reason;
  };
  // Whether background work may go on (on one worker; empty: on the whole set).
  virtual Answer BackgroundAllowed(std::string_view worker) = 0;
  struct Pick {
    WorkerPtr worker;  // null when none suits
    std::string reason;
  };
  // The connected worker best suited for background work, or none and why.
  virtual Pick QuietestWorker() = 0;
};

// The registry of connected workers.
class Hub {
 public:
  virtual ~Hub() = default;
  // A connected worker, waiting for one to connect; the context's error when it ends first.
  virtual base::Result<WorkerPtr> Wait(const base::Context& ctx) = 0;
};

// Shows why a task is paused (an empty text removes the remark).
using NoteFunc = std::function<void(std::string_view)>;

inline constexpr base::Duration kRetry = std::chrono::seconds(10);

// Returns when background work may go on, or with the context's error.
base::Status Wait(const base::Context& ctx, Gate* gate, const NoteFunc& note,
                  base::Duration retry = kRetry);
// A worker to run background work on, once there is room for it.
base::Result<WorkerPtr> Worker(const base::Context& ctx, Gate* gate, Hub& hub, const NoteFunc& note,
                               base::Duration retry = kRetry);
// The quietest worker when the gate offers one, else any connected worker; never waits for room.
base::Result<WorkerPtr> Pick(const base::Context& ctx, Gate* gate, Hub& hub);

}  // namespace kavrin::headroom
