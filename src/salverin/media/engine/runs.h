// On-demand segment runs: the ffmpeg processes that cut a track into fragmented-MP4 segments.
//
// A run starts at one segment, seeks the source to that segment's boundary and writes the
// following segments into a run folder of its own until the end of the track or until it is
// stopped. A segment once written stays in the cache. A request joins a run that will reach its
// segment soon (within kJoinAhead seconds of media beyond what the run has written), else starts
// a new run there. Each reader is attached to one run per track; a run left without readers is
// stopped. Runs are paced: a run more than its throttle ahead of what its readers asked for is
// suspended (SIGSTOP to its group) and continued when the lead has halved or a reader asks.
//
// The file system is the channel between ffmpeg and the engine: a segment file that exists and
// is not empty is finished (ffmpeg writes each under a temporary name and renames it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "salverin/media/engine/engine.h"
#include "salverin/media/ffexec/ffexec.h"
#include "salverin/media/slots/slots.h"

namespace salverin::media::engine {

// How far beyond a run's frontier a request may lie and still join it, in seconds of media.
inline constexpr double kJoinAhead = 12;
// The pacing of a track without a throttle setting, in seconds of media.
inline constexpr double kDefaultThrottle = 30;
inline constexpr auto kPaceEvery = std::chrono::milliseconds(250);
inline constexpr auto kPollEvery = std::chrono::milliseconds(40);

// One ffmpeg run of a track.
struct Run {
  int number = 0;
  std::string dir;
  int64_t start_index = 0;
  std::vector<double> bounds;
  double duration = 0;
  double throttle = kDefaultThrottle;
  bool hardware = false;
  std::string encoder;  // for logs: "audio", "copy", "libx264" or a hardware encoder
  engine::Release release;
  bool needs_slot = false;  // the run encodes video, so it takes a ledger slot

  // Absent for a run that was born ended (refused, or its folder could not be made).
  std::unique_ptr<ffexec::Cmd> cmd;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  bool has_process = false;

  std::atomic<int64_t> wanted{0};
  std::atomic<int64_t> wanted_at{0};  // Unix nanoseconds
  std::atomic<bool> paused{false};
  std::mutex signals;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool finishing = false;
  bool started = false;
  bool stopping = false;
  std::optional<base::Error> err;
  std::unique_ptr<slots::Lease> lease;

  // Seconds of media at the start of segment i; the duration beyond the last boundary.
  double T(int64_t i) const;
  // The first index from start_index whose segment is not finished.
  int64_t Produced() const;
  bool Ended();
  // The run will reach the index soon: it has not ended, and the index lies between its start
  // and kJoinAhead seconds beyond its frontier.
  bool Covers(int64_t index);
  std::string SegmentPath(int64_t index) const;
  // A reader asks for the index: raises `wanted` and continues a paused run.
  void Want(int64_t index);
  void Suspend();
  void Resume();
  // One pacing step.
  void Pace();
  // Fires the cancellation (killing the group) once; Wait() then waits for the end.
  void BeginStop();
  void WaitDone();
  void Finish(std::optional<base::Error> e);
};

// A run that never starts: ended, carrying the error.
std::shared_ptr<Run> EndedRun(int number, std::string dir, int64_t start, base::Error err);

// Copies a run's init.mp4 to the track's, through a temporary file renamed into place; with
// `neutralize`, its Dolby Vision configuration boxes become free-space boxes on the way.
base::Status CopyInit(const std::string& from, const std::string& to, bool neutralize);

class FFmpegRuns final : public SegmentRuns {
 public:
  FFmpegRuns() = default;
  ~FFmpegRuns() override;

  base::Result<std::string> Segment(const base::Context& ctx, VODSession& s, Track& t,
                                    int64_t index, const std::string& reader) override;
  base::Result<std::string> Init(const base::Context& ctx, VODSession& s, Track& t,
                                 const std::string& reader, int64_t index) override;
  Waiter CloseReader(VODSession& s, const std::string& reader) override;
  Waiter DropAll(VODSession& s) override;
  // With the session's lock held: begins to stop every run that has ended or that no reader
  // asked anything of since the cut-off.
  Waiter StopIdle(VODSession& s, base::Time cutoff, int& stopped) override;

 private:
  // With the session's lock held. Runs to launch or to wait for are handed back, so that the
  // ledger wait and the wait for a displaced run happen once the lock is released.
  std::shared_ptr<Run> Start(VODSession& s, Track& t, const std::string& reader, int64_t index,
                             std::vector<std::shared_ptr<Run>>& stopped);
  void Assign(Track& t, const std::string& reader, const std::shared_ptr<Run>& run,
              std::vector<std::shared_ptr<Run>>& stopped);
  void Drop(Track& t, const std::shared_ptr<Run>& run, std::vector<std::shared_ptr<Run>>& stopped);
  // Without the session's lock: the ledger slot, then the process and its two tasks.
  void Launch(VODSession& s, Track& t, const std::shared_ptr<Run>& run);
  bool Superseded(const base::Context& ctx, VODSession& s, Track& t, const std::string& reader,
                  const std::shared_ptr<Run>& run);
  base::Status WaitForFile(const base::Context& ctx, const std::string& path,
                           const std::shared_ptr<Run>& run);

  base::Tasks tasks_;  // pacers and exit watchers
};

std::shared_ptr<SegmentRuns> NewFFmpegRuns();

}  // namespace salverin::media::engine
