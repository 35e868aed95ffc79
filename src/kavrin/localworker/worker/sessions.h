// HLS transcoding sessions: the server describes one rendition of one file (a session
// description) and then asks for its initialisation segment and media segments by name. Each
// segment is made on demand by a segment-addressed ffmpeg run of the session engine writing into
// a run folder of the session; a run is paused when it is too far ahead of the player, replaced
// when the player jumps elsewhere, and stopped or removed by a janitor when the session goes
// idle. A session is one engine session of one track read by one reader (the player).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/hls/session_spec.h"
#include "kavrin/localworker/worker/runtime.h"
#include "media/engine/runs.h"
#include "media/stream/vod.h"

namespace kavrin::worker {

inline const base::Sentinel ErrRestarted{
    "a newer request restarted this transcode elsewhere in the file"};
inline const base::Sentinel ErrUnknownSession{"unknown session"};

// The timers of the sessions' janitor and the wait for a host slot; tests shorten them. The
// engine's own periods (the 40 ms segment poll and the 250 ms pacer) are the farm's too.
struct SessionTimers {
  base::Duration sweep = std::chrono::seconds(30);
  base::Duration idle_stop = std::chrono::seconds(120);
  base::Duration remove = std::chrono::hours(1);
  base::Duration budget_age = std::chrono::minutes(15);
  int64_t budget_bytes = int64_t{16} << 30;
  // How long a run's viewer lease waits for a host slot.
  std::chrono::milliseconds lease_wait = std::chrono::seconds(2);
  // Once another rung of the same file is played, how long a rung nobody asks anything of keeps
  // its held run (and its slot) before the run is stopped.
  base::Duration rung_left = std::chrono::seconds(10);
};

// The run description of a session description.
salverin::media::stream::VOD VODFromSpec(const hls::SessionSpec& spec);

// The share of the worker's encode capacity that a running session of this description uses.
double Weight(const hls::SessionSpec& spec);

// The session folder's name: the id with every character other than letters, digits, "-" and
// "_" replaced by "_", then "-" and a short digest of the exact id.
std::string SessionFolderName(std::string_view id);

class Session;

class SessionManager {
 public:
  SessionManager(config::Worker cfg, worker::Runtime* runtime, SessionTimers timers = {});
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Removes session folders an earlier process left in the work folder.
  void CleanWorkDir() const;

  // Makes the description's session current: an identical one is only touched, another one
  // for the same id replaces it.
  void Ensure(const hls::SessionSpec& spec);
  // The session, its last access refreshed; null when there is none.
  std::shared_ptr<Session> Get(const std::string& id);
  // A player asked a segment of the session's video: only the rung being played is made. The
  // runs of the file's other video rungs are held at what was asked of them (a player that
  // comes back to one continues it), and stopped once nobody asked them anything for the
  // rung_left period. Sessions of the same rung (other players) are left alone.
  void Playing(const Session& played);
  // Segment index of the session was asked: by a player, who goes on with the segment after it,
  // or by the warm-up of a play about to start there.
  void Asked(const Session& s, int64_t index, bool warm);
  // Where a session's film plays next.
  struct Next {
    // The session's segment there, as the last segment asked of any session of the same file
    // says (a player that moves to another rung asks the new rung's initialisation segment
    // beside the segment there); 0 when none was asked.
    int64_t index = 0;
    // A segment of the file was asked in the last kLately: the player is there now (a player on
    // another rung, or the warm-up of a play that starts there).
    bool lately = false;
  };
  Next PlayingAt(const Session& s);
  int Watching(base::Time since);
  double Slots();
  nlohmann::ordered_json Snapshot();
  // Sweeps every sweep period until ctx ends, then closes every session.
  void Janitor(const base::Context& ctx);
  // One sweep at now.
  void Sweep();

  const SessionTimers& Timers() const { return timers_; }

 private:
  const config::Worker cfg_;
  worker::Runtime* const runtime_;
  const SessionTimers timers_;
  // The disk samplers of the runs, which end with their run; the destructor stops the runs and
  // joins them.
  base::Tasks threads_;
  // The runs of every session, and the initialisation segments they made.
  std::shared_ptr<salverin::media::engine::FFmpegRuns> runs_;
  std::shared_ptr<salverin::media::engine::InitStore> inits_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Where each file (by path) plays next, in seconds of media, and when that was asked, for
  // PlayingAt; at most kAskedKept.
  struct Place {
    double at = 0;
    base::Time when;
  };
  std::map<std::string, Place> asked_;
  static constexpr base::Duration kLately = std::chrono::seconds(60);
  static constexpr size_t kAskedKept = 1024;
};

class Session final : private salverin::media::engine::RunHost {
 public:
  // runs and inits are shared by the sessions of one manager; content names what makes the
  // session's initialisation segment (the description without its id, and the source file's
  // version).
  Session(std::string id, hls::SessionSpec spec, std::string key, const config::Worker& cfg,
          worker::Runtime* runtime, const SessionTimers& timers, std::string dir,
          base::Tasks* threads, std::shared_ptr<salverin::media::engine::FFmpegRuns> runs,
          salverin::media::engine::InitStore* inits, std::string content);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The path of the session's initialisation segment, made once; a run it starts for the
  // reader begins at segment index. When the reader is known to ask that segment next (`there`),
  // that run's first segment brings it; else a short header run beside it makes it first.
  base::Result<std::string> Init(const base::Context& ctx, int64_t index = 0, bool there = false);
  // The path of media segment index.
  base::Result<std::string> Segment(const base::Context& ctx, int64_t index);

  void Touch();
  void Watched();
  // Stops the run, gives the slot back, removes the folder; later requests see no session.
  void Close();

  const hls::SessionSpec& Spec() const { return spec_; }
  const std::string& Key() const { return key_; }
  const std::string& Dir() const { return dir_; }

 private:
  friend class SessionManager;

  // The reader's current run, or null; the session's lock held.
  std::shared_ptr<salverin::media::engine::Run> Current() const;
  // Begins to stop the current run, with the lock held; the wait for it.
  salverin::media::engine::Waiter StopRun();
  base::Error Local(const base::Context& ctx, const base::Error& err) const;

  // What the engine's runs are started with.
  const std::string& FFmpegBin() const override { return ffmpeg_; }
  salverin::media::engine::SlotWait Slots() const override;
  salverin::media::engine::InitStore& Inits() override { return *inits_; }
  base::Result<std::string> SourcePath(const std::string& path) const override { return path; }
  base::Result<salverin::media::engine::RunAdmission> Admit(
      const salverin::media::engine::VODSession& s, const salverin::media::engine::Track& t,
      const salverin::media::stream::VOD& vod) override;
  std::unique_ptr<salverin::media::engine::RunProcess> Pipeline(
      const base::Context& ctx, int64_t start, const std::string& dir,
      const salverin::media::stream::VOD& vod) override;
  Leaser Lease(const salverin::media::engine::VODSession& s, bool hardware) override;
  void LogStart(const salverin::media::engine::VODSession& s,
                const salverin::media::engine::Track& t,
                const salverin::media::engine::Run& run) override;
  ExitLog LogExit(const salverin::media::engine::VODSession& s,
                  const salverin::media::engine::Track& t) override;

  const std::string id_;
  const hls::SessionSpec spec_;
  const std::string key_;
  const std::string ffmpeg_;
  const std::string spatial_bin_;  // the renderer found at start-up; empty without one
  worker::Runtime* const runtime_;
  const SessionTimers timers_;
  const worker::Encoder encoder_;
  const std::string dir_;
  base::Tasks* const threads_;
  const std::shared_ptr<salverin::media::engine::FFmpegRuns> runs_;
  salverin::media::engine::InitStore* const inits_;

  // The engine's session: its lock guards the run, the times and everything below.
  salverin::media::engine::VODSession vod_;
  salverin::media::engine::Track* track_ = nullptr;
  base::Time watched_at_{};
};

}  // namespace kavrin::worker
