// Recording sessions: one channel of a tuner captured into a file on the worker's media storage
// until an end time. A recording task of its own pulls the channel's transport stream and
// appends it to "<path>.partial", trying again after a failure or an early end; at the end the
// partial file is moved to the path. A channel whose audio is AC-4 is recorded through the AC-4
// converter, so that the file holds E-AC-3 audio beside the copied video.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/capture/timeline.h"
#include "media/engine/live.h"
#include "media/session/session.h"

namespace salverin::media::engine {

// How long a capture waits before it tries again, how long a read may wait for data before
// the capture is abandoned, and how long a finished recording stays listed.
inline constexpr base::Duration kRecordRetry = std::chrono::seconds(5);
inline constexpr base::Duration kRecordStall = std::chrono::seconds(30);
inline constexpr base::Duration kRecordKeep = std::chrono::hours(2);

// The recording states.
inline constexpr std::string_view kRecordWaiting = "waiting";
inline constexpr std::string_view kRecordRecording = "recording";
inline constexpr std::string_view kRecordDone = "done";
inline constexpr std::string_view kRecordFailed = "failed";

// One recording. `key`, `open`, `full` and `started` are fixed; `until` and `bytes` are atomics
// (a prepare may move the end, the writer counts); `state`, `err` and `finished` are guarded by
// `mu`.
struct Recording {
  std::string key;
  session::Open open;
  std::string full;               // the target path, cleaned
  std::atomic<int64_t> until{0};  // nanoseconds since 1970
  std::atomic<int64_t> bytes{0};  // bytes in the partial file
  capture::Timeline timeline;     // the clock of the pieces in the partial file
  base::Time started{};
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::shared_ptr<Gate> done = std::make_shared<Gate>();  // closed once the task has finished
  std::atomic<bool> shutdown{false};  // the engine closed: the partial file stays
  std::mutex mu;
  std::string state;
  std::string err;
  base::Time finished{};

  base::Time Until() const { return base::Time(base::Duration(until.load())); }
  std::string Partial() const { return full + ".partial"; }
  // Stores the state and the error (empty clears it); a final state notes when.
  void Set(std::string_view state, std::string err);
  bool Running();
  std::string LastError();
  session::RecordStatus Status();
};

// True when the path lies inside the root (cleaned): below it, never the root itself; with
// the root "/", every absolute path but "/".
bool Within(const std::string& path, const std::string& root);
// The target path, cleaned, when it is absolute, lies within one of the roots and nothing is
// there yet; else an error wrapping ErrInvalid.
base::Result<std::string> RecordPath(const std::string& path,
                                     const std::vector<std::string>& roots);

}  // namespace salverin::media::engine
