// HLS transcoding sessions: the server describes one rendition of one file (a session
// description) and then asks for its initialisation segment and media segments by name. Each
// segment is made on demand by a segment-addressed ffmpeg run writing into a run folder of the
// session; a run is paused when it is too far ahead of the player, replaced when the player
// jumps elsewhere, and stopped or removed by a janitor when the session goes idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/time.h"
#include "kavrin/data/config/config.h"
#include "kavrin/data/hls/session_spec.h"
#include "kavrin/localworker/worker/meters.h"
#include "kavrin/localworker/worker/runtime.h"
#include "salverin/media/ffexec/ffexec.h"
#include "salverin/media/stream/vod.h"

namespace kavrin::worker {

inline const base::Sentinel ErrRestarted{
    "a newer request restarted this transcode elsewhere in the file"};
inline const base::Sentinel ErrUnknownSession{"unknown session"};

// The timers of the sessions; tests shorten them.
struct SessionTimers {
  base::Duration sweep = std::chrono::seconds(30);
  base::Duration idle_stop = std::chrono::seconds(120);
  base::Duration remove = std::chrono::hours(1);
  base::Duration budget_age = std::chrono::minutes(15);
  int64_t budget_bytes = int64_t{16} << 30;
  base::Duration poll = std::chrono::milliseconds(40);
  base::Duration pace = std::chrono::milliseconds(250);
  // How long a run's viewer lease waits for a host slot.
  std::chrono::milliseconds lease_wait = std::chrono::seconds(2);
};

// The run description of a session description.
salverin::media::stream::VOD VODFromSpec(const hls::SessionSpec& spec);

// The share of the worker's encode capacity that a running session of this description uses.
double Weight(const hls::SessionSpec& spec);

// The session folder's name: the id with every character other than letters, digits, "-" and
// "_" replaced by "_", then "-" and a short digest of the exact id.
std::string SessionFolderName(std::string_view id);

class Run;
class Session;

// The initialisation segments the sessions made, by their description without its id, the
// source file's size and time of change, and the encoder of the run that made them. Two runs of
// the same description of the same file on the same encoder write the same initialisation segment,
// so a new session of a rendition made before (a fresh session, or the same film played again)
// answers it at once instead of starting a run at the film's start only to make it.
class InitSegments {
 public:
  std::shared_ptr<const std::string> Get(const std::string& key);
  void Put(const std::string& key, std::string data);

  // How many are kept; the least recently used goes first.
  static constexpr size_t kKeep = 64;

 private:
  struct Entry {
    std::shared_ptr<const std::string> data;
    uint64_t used = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  uint64_t clock_ = 0;
};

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
  // Ends the waits for host slots when the manager goes.
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Context::Background());
  // The threads of every session's runs (each run's progress reader, disk sampler and pacer,
  // which end by themselves once the run has ended, and its wait for a host slot); the
  // destructor stops the runs and joins them.
  base::Tasks threads_;
  InitSegments inits_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // inits is shared by the sessions of one manager; content names what makes the session's
  // initialisation segment (the description without its id, and the source file's version).
  Session(std::string id, hls::SessionSpec spec, std::string key, const config::Worker& cfg,
          worker::Runtime* runtime, const SessionTimers& timers, std::string dir,
          base::Tasks* threads, InitSegments* inits, std::string content,
          base::Context life = base::Context::Background());
  ~Session();

  // The path of the session's initialisation segment, made once.
  base::Result<std::string> Init(const base::Context& ctx);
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

  void StartProcess(int64_t index);
  void StopProcess();
  std::optional<std::string> Existing(int64_t index) const;
  bool Superseded(const base::Context& ctx, const std::shared_ptr<Run>& run);
  void HoldSlot(const std::shared_ptr<Run>& run, bool hardware);
  void ReleaseSlotAfter(const std::shared_ptr<Run>& run);
  void CloseLocked();

  const std::string id_;
  const hls::SessionSpec spec_;
  const std::string key_;
  const std::string ffmpeg_;
  worker::Runtime* const runtime_;
  const SessionTimers timers_;
  const worker::Encoder encoder_;
  const std::string dir_;
  base::Tasks* const threads_;
  InitSegments* const inits_;
  const std::string content_;
  const base::Context life_;

  std::mutex mu_;
  std::shared_ptr<Run> proc_;
  std::unique_ptr<salverin::media::slots::Lease> lease_;
  bool lease_hardware_ = false;
  int runs_ = 0;
  base::Time last_access_;
  base::Time watched_at_{};
  std::string init_path_;
  bool closed_ = false;
};

}  // namespace kavrin::worker
