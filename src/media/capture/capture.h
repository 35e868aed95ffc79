// One capture of a tuner channel's stream into a recording's ".partial" file, the piece that the
// farm's record sessions and the media worker's recorder share: the GET of the stream address,
// the write loop that appends what the tuner sends (through the AC-4 converter for a channel
// whose audio is AC-4), the watchdog that drops a stream that stalls, and the test that tells a
// capture cut off by its end time (a success) from one that failed. The callers keep their own
// retry loop, states and finishing; a capture only appends and counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/capture/timeline.h"

namespace salverin::media::capture {

// A capture that ends this close to the end time has recorded everything it was asked for, and
// the recorders retry nothing this close to it.
inline constexpr base::Duration kEndSlack = std::chrono::seconds(1);
// The one buffer of a plain copy.
inline constexpr size_t kChunk = 1 << 20;

struct Target {
  // The channel's stream address, its "duration" already set (WithDuration).
  std::string url;
  // The file the stream is appended to (created with mode 0666 when missing).
  std::string partial;
  // The end time as it is now; a later start of the same recording may move it, and the
  // capture's deadline stays what it was when the capture began.
  std::function<base::Time()> until;
  // Gets every byte written to the file added.
  std::atomic<int64_t>* bytes = nullptr;
  // The channel's audio is AC-4: the stream goes through the converter, its audio stored as
  // E-AC-3 beside the copied video.
  bool ac4 = false;
  // The recording's clock across its pieces (kept by the caller from one capture to the next):
  // this capture is a new piece whose stamps follow those already in the file.
  Timeline* timeline = nullptr;
  // Gets the time (nanoseconds since the Unix epoch) of the last write of data to the file.
  std::atomic<int64_t>* last_write = nullptr;
};

struct Options {
  // A read that waits this long for data ends the capture.
  base::Duration stall = std::chrono::seconds(30);
  // The error for a tuner that answers 503 (every tuner in use).
  std::string busy = "every tuner is busy";
  std::string ffmpeg = "ffmpeg";
  // Called once the tuner has answered 200 and the file is open, before anything is written.
  std::function<void()> opened;
  // Called before an AC-4 conversion; what it gives is held until the conversion has ended (the
  // farm's ledger slot).
  std::function<std::shared_ptr<void>()> hold;
  // Called with every piece of the tuner's stream once it is in the file (not for AC-4).
  std::function<void(std::string_view)> tee;
};

// Captures the stream into the file until the tuner ends it (a success), the end time (a
// success: the deadline is the end time as the capture starts, and the capture counts as ended
// in time when at most kEndSlack is left), a stall ("tuner stream stalled: ..."), a stop of
// `recording`, or a failure. Errors: a transport error, opts.busy for 503, "tuner: <status
// line>" for any other status but 200, the file's open or write error, the converter's error.
// Nothing is created unless the tuner answered 200.
base::Status Capture(const base::Context& recording, const Target& target, const Options& opts);

// The stream address with its "duration" query set to the whole seconds left plus one, the
// other parameters kept (the query written back with its keys sorted).
base::Result<std::string> WithDuration(const std::string& address, base::Duration left);

}  // namespace salverin::media::capture
