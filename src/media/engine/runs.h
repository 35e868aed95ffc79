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
// A track whose video is encoded gets its first initialisation segment from a header run: the
// same command limited to its first kHeaderFrames frames, in a folder of its own ("head-NNN")
// that no media segment is served from, started beside the reader's run. While a run of the
// track is under way (started where its reader plays), its first segment brings the
// initialisation segment instead.
//
// The file system is the channel between ffmpeg and the engine: a segment file that exists and
// is not empty is finished (ffmpeg writes each under a temporary name and renames it).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "media/engine/engine.h"
#include "media/ffexec/ffexec.h"
#include "media/slots/slots.h"

namespace salverin::media::engine {

// How far beyond a run's frontier a request may lie and still join it, in seconds of media.
inline constexpr double kJoinAhead = 12;
// The pacing of a track without a throttle setting, in seconds of media.
inline constexpr double kDefaultThrottle = 30;
inline constexpr auto kPaceEvery = std::chrono::milliseconds(250);
// The frames a header run encodes: enough for every encoder's reordering delay to show in the
// first packets, which the initialisation segment's edit list is made from (with fewer, a
// B-frame encoder's segment differs from the one its full runs write).
inline constexpr int kHeaderFrames = 8;
inline constexpr auto kPollEvery = std::chrono::milliseconds(40);

// What a host watches of a running run beside the engine (the media worker's progress meters).
class RunWatch {
 public:
  virtual ~RunWatch() = default;
  // Once the process has started; ctx ends with the run.
  virtual void Started(const base::Context& ctx, int pid) = 0;
  // Each progress report of ffmpeg, from the run's exit watcher.
  virtual void Progress(const ffexec::Progress& p) = 0;
};

// When a run that encodes video takes its slot of the machine's ledger.
enum class SlotWait {
  // Before ffmpeg starts: the start waits for the slot (the lease gives up after kLeaseWait).
  kBeforeStart,
  // Beside the run: ffmpeg starts at once and the slot, when it comes, is the run's while it
  // lives.
  kBesideRun,
};

// What a host decided for one run it admitted.
struct RunAdmission {
  stream::Encoder encoder;
  engine::Release release;
  bool hardware = false;  // the run encodes on a device (chooses the slot class)
  // Nobody watches the session yet: the run stops once it made the segments asked for, until
  // a watched request clears the flag (Run::warm).
  bool warm = false;
  std::shared_ptr<RunWatch> watch;  // may be null
};

// Where a track's initialisation segment is kept once a run made it.
class InitStore {
 public:
  virtual ~InitStore() = default;
  // With the session's lock held: one made before for the track, now the track folder's
  // "init.mp4"; empty when there is none.
  virtual base::Result<std::string> Reuse(const Track& t) = 0;
  // With the session's lock held: copies the run's "init.mp4" (its first segment exists) to the
  // track folder's, through a temporary file renamed into place, neutralising the Dolby Vision
  // configuration boxes when the track asks; gives the path.
  virtual base::Result<std::string> Keep(const Track& t, const Run& run) = 0;
};

// The track folder's "init.mp4" only; a restarted engine finds it there.
std::shared_ptr<InitStore> FolderInits();
// Also the last kMemoryInits made, in memory, by the track's init_key and the run's encoder:
// two runs of the same description of the same file on the same encoder write the same
// initialisation segment, so a new session of a rendition made before answers at once.
inline constexpr size_t kMemoryInits = 64;
std::shared_ptr<InitStore> MemoryInits(size_t keep = kMemoryInits);

// A run made of several processes (a spatial-audio pipeline), which a host starts in place of
// the single ffmpeg. Made unstarted; every call but Start comes after a successful Start.
class RunProcess {
 public:
  virtual ~RunProcess() = default;
  // Starts every process; on failure nothing is left running.
  virtual base::Status Start() = 0;
  // The process whose disk use the host samples.
  virtual int Pid() const = 0;
  // Pauses or continues every process; false when nothing was signalled.
  virtual bool Signal(int sig) = 0;
  // Reads the progress reports until the last process ends.
  virtual void Progress(const std::function<void(const ffexec::Progress&)>& fn) = 0;
  // Waits for the end: the error with the processes' error output, none when it ended well or
  // was stopped.
  virtual std::optional<base::Error> Wait() = 0;
};

// What the runs of a session are started with: its engine's settings and services. Every call
// comes from a request's thread while the session lives, except the functions it hands back,
// which the run's own tasks call.
class RunHost {
 public:
  virtual ~RunHost() = default;
  virtual const std::string& FFmpegBin() const = 0;
  virtual SlotWait Slots() const = 0;
  virtual InitStore& Inits() = 0;
  // The source path a track's runs read.
  virtual base::Result<std::string> SourcePath(const std::string& path) const = 0;
  // Admits one run of the track (vod's path resolved); the host logs a refusal.
  virtual base::Result<RunAdmission> Admit(const VODSession& s, const Track& t,
                                           const stream::VOD& vod) = 0;
  // The run's ffmpeg arguments; writes the tone-mapping table of an HDR10 film into the track's
  // folder the first time one of its runs needs it.
  virtual std::vector<std::string> Args(int64_t start, const std::string& dir,
                                        const stream::VOD& vod, const stream::Encoder& enc) const;
  // Takes the run's ledger slot, giving up when the context ends; never null.
  // A run of several processes for the track, made on the run's context (ending it kills
  // them); null for a plain ffmpeg run.
  virtual std::unique_ptr<RunProcess> Pipeline(const base::Context& /*ctx*/, int64_t /*start*/,
                                               const std::string& /*dir*/,
                                               const stream::VOD& /*vod*/) {
    return nullptr;
  }
  using Leaser = std::function<std::unique_ptr<slots::Lease>(const base::Context&)>;
  virtual Leaser Lease(const VODSession& s, bool hardware) = 0;
  virtual void LogStart(const VODSession& s, const Track& t, const Run& run) = 0;
  // Logs a run that ffmpeg ended with an error.
  using ExitLog = std::function<void(const base::Error&)>;
  virtual ExitLog LogExit(const VODSession& s, const Track& t) = 0;
};

// The host of a farm worker's sessions: the manager's ffmpeg, media roots, admission, ledger
// (slot before the start), log and cache folder.
std::unique_ptr<RunHost> ManagerHost(Manager& m);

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
  // A header run: it encodes only the first kHeaderFrames frames, for the initialisation segment.
  bool header = false;

  // Absent for a run that was born ended (refused, or its folder could not be made).
  std::unique_ptr<ffexec::Cmd> cmd;
  // Instead of cmd, for a run of several processes.
  std::unique_ptr<RunProcess> pipeline;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  bool has_process = false;

  std::atomic<int64_t> wanted{0};
  std::atomic<int64_t> wanted_at{0};  // Unix nanoseconds
  std::atomic<bool> paused{false};
  // While set, the pacer lets the run be no segment ahead of what was asked for.
  std::atomic<bool> warm{false};
  std::shared_ptr<RunWatch> watch;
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
// Writes an initialisation segment the same way.
base::Status WriteInit(const std::string& to, std::string_view data);

// Waits for the file at path to be ready: woken by the folder's changes (inotify) where the
// folder can be watched, else polling every kPollEvery. Fails with the run's error when it ends
// without the file, with ErrNotReady at the context's deadline, or with its other error.
base::Status WaitForFile(const base::Context& ctx, const std::string& path,
                         const std::shared_ptr<Run>& run);

class FFmpegRuns final : public SegmentRuns {
 public:
  FFmpegRuns() = default;
  ~FFmpegRuns() override;

  base::Result<std::string> Segment(const base::Context& ctx, VODSession& s, Track& t,
                                    int64_t index, const std::string& reader) override;
  base::Result<std::string> Init(const base::Context& ctx, VODSession& s, Track& t,
                                 const std::string& reader, int64_t index) override;
  // As Init, for a reader known to ask the segment at index next (a player that moves to this
  // rung where the film plays, or whose start a warm-up asked): no header run is started beside
  // the reader's run there, whose first segment brings the initialisation segment and is the
  // one the reader waits for anyway.
  base::Result<std::string> InitWhere(const base::Context& ctx, VODSession& s, Track& t,
                                      const std::string& reader, int64_t index);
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
  base::Result<std::string> InitFrom(const base::Context& ctx, VODSession& s, Track& t,
                                     const std::string& reader, int64_t index, bool header);
  // With the session's lock held: a header run for the track, unstarted; null when the track's
  // runs copy their video or are made of several processes (then a reader's run makes it).
  std::shared_ptr<Run> StartHeader(VODSession& s, Track& t);
  void Assign(Track& t, const std::string& reader, const std::shared_ptr<Run>& run,
              std::vector<std::shared_ptr<Run>>& stopped);
  // Takes its own reference to the run: the caller's may be the track's, which Drop erases
  // (DropAll passes the key of the track's first run).
  void Drop(Track& t, std::shared_ptr<Run> run, std::vector<std::shared_ptr<Run>>& stopped);
  // Without the session's lock: the ledger slot, then the process and its two tasks.
  void Launch(VODSession& s, Track& t, const std::shared_ptr<Run>& run);
  bool Superseded(const base::Context& ctx, VODSession& s, Track& t, const std::string& reader,
                  const std::shared_ptr<Run>& run);

  base::Tasks tasks_;  // pacers and exit watchers
};

std::shared_ptr<SegmentRuns> NewFFmpegRuns();

}  // namespace salverin::media::engine
