// Live television on the media worker: the channels of the network tuners the worker can reach,
// and one live HLS stream per channel with a fixed three-rung ladder. A stream starts when a
// player first asks for its master playlist, serves every viewer of that channel from one tuner
// and one transcode, and is stopped by the reaper soon after the last fetch of any of its files,
// or at once when the last of its named viewers leaves it (the player's end, or that viewer's
// next channel).
// The routes under "/tv" (lineup, detected tuners, channel scans, signal, live files) are the
// server's live TV service's way in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/tasks.h"
#include "base/time.h"
#include "kavrin/data/config/config.h"
#include "kavrin/localworker/worker/runtime.h"
#include "media/ffexec/ffexec.h"
#include "media/hdhomerun/hdhomerun.h"
#include "media/stream/live.h"

namespace kavrin::worker {

namespace hdhomerun = ::salverin::media::hdhomerun;

inline const base::Sentinel ErrLiveNotConfigured{"live tv is not configured on this worker"};

// The live streams' timers; tests shorten them.
struct LiveTimers {
  base::Duration reap_every = std::chrono::seconds(5);
  base::Duration idle = std::chrono::seconds(40);
  base::Duration poll = std::chrono::milliseconds(200);
  base::Duration start_limit = std::chrono::seconds(25);
  base::Duration start_limit_ac4 = std::chrono::seconds(38);
  base::Duration lineup_age = std::chrono::seconds(300);
  base::Duration measure = std::chrono::seconds(4);
  // How long a stream's viewer lease waits for a host slot.
  std::chrono::milliseconds lease_wait = std::chrono::seconds(2);
  // How long after a stream was given back a tune refused as busy is tried again: a device frees
  // a tuner only once it notices the connection closed.
  base::Duration tuner_freeing = std::chrono::seconds(3);
};

// The ladder every live stream is encoded to, rung i being variant i.
const std::vector<salverin::media::stream::Rung>& LiveLadder();

// A channel number as a folder name: ASCII letters, digits, "-" and "_" kept, everything else
// "_" ("5.1" becomes "5_1").
std::string SanitizeChannel(std::string_view number);

// The error of a stream that ended before it was ready, from its error output.
base::Error LiveFailure(std::string_view tail);

// Whether every rung's playlist in dir lists at least three segments, besides the master
// playlist being there.
bool LiveFolderReady(const std::string& dir, int rungs);

// The tuner addresses of a request's "tuner" values, normalised, empty ones dropped.
base::Result<std::vector<std::string>> RequestTuners(const base::http::Values& query);

class LiveStream;

// A recording's tuner stream handed on to the live stream of its channel, so that watching a
// channel while it records takes no second tuner. Each reader gets the bytes from when it
// joined through a pipe of its own; what its pipe cannot take yet is held for it (the recording
// never waits for a reader), up to `behind` bytes, past which the reader is dropped (its stream
// ends). Every reader sees the end of the stream when the tap goes.
class TunerTap {
 public:
  // About half a minute of a full-rate broadcast (19.4 Mbit/s), minutes of most channels.
  static constexpr size_t kBehind = 64 << 20;
  explicit TunerTap(size_t behind = kBehind) : behind_(behind) {}
  ~TunerTap();
  TunerTap(const TunerTap&) = delete;
  TunerTap& operator=(const TunerTap&) = delete;

  void Write(std::string_view bytes);
  // The reading end of a new reader's pipe, for the caller to close.
  base::Result<int> Join();
  int Readers();

 private:
  struct Reader {
    int fd = -1;
    std::string held;  // bytes its pipe has not taken yet, from `at` on
    size_t at = 0;
  };

  const size_t behind_;
  std::mutex mu_;
  std::vector<Reader> readers_;
};

class LiveTV {
 public:
  LiveTV(config::Worker cfg, worker::Runtime* runtime, LiveTimers timers = {});
  // Stops every stream.
  ~LiveTV();
  LiveTV(const LiveTV&) = delete;
  LiveTV& operator=(const LiveTV&) = delete;

  // The tuners and channels behind the addresses (the configured ones when none are given) that
  // the tuner rule allows, from the cache while it is fresh and has channels.
  base::Result<hdhomerun::Lineup> Lineup(const base::Context& ctx,
                                         const std::vector<std::string>& tuners);
  // One playable channel of the lineup.
  base::Result<hdhomerun::Channel> Channel(const base::Context& ctx, const std::string& number,
                                           const std::vector<std::string>& tuners);

  // Stops finished and idle streams every reap period until ctx ends, then every stream.
  void Reap(const base::Context& ctx);
  // One pass of the reaper at now.
  void ReapOnce();
  void StopAll();

  // Running streams touched within the limit.
  int Watching(base::Duration limit);
  // The transcode load of live TV: 0.7 for each running stream.
  double Slots();
  // One entry per stream, running or finished.
  nlohmann::ordered_json Snapshot();

  // Adds the live TV routes under "/tv".
  void AddRoutes(base::http::Router& router);

  // The tap a recording of the channel writes its tuner stream into while it holds it; a live
  // stream of the channel started meanwhile reads from it instead of asking a tuner.
  std::shared_ptr<TunerTap> Share(const std::string& number);

  // The viewer leaves the channel's stream; a stream whose last named viewer left stops at once
  // and gives its tuner back. False when the viewer was not watching it.
  bool Leave(const std::string& number, const std::string& viewer);

 private:
  void HandleLineup(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleDetected(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleStartScan(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleScanStatus(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleSignal(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleLive(base::http::ResponseWriter& w, base::http::Request& r);
  void HandleLeave(base::http::ResponseWriter& w, base::http::Request& r);
  // With the lock held: the viewer leaves every stream but the one of keep; streams left
  // without viewers are stopped and removed.
  void LeaveOthersLocked(const std::string& viewer, const std::string& keep);

  void ServePlaylist(base::http::ResponseWriter& w, base::http::Request& r,
                     const std::string& number);
  void ServeVariant(base::http::ResponseWriter& w, const std::string& number,
                    const std::string& name);
  void ServeSegment(base::http::ResponseWriter& w, base::http::Request& r,
                    const std::string& number, const std::string& name);

  // The tuners a use of live TV may reach: the given ones, else the configured ones, each once
  // in the form the farm compares, less those the tuner rule of the media worker and the farm
  // refuses with TUNER_HOSTS (each logged). Only when it leaves none is the first refusal the
  // answer.
  base::Result<std::vector<std::string>> Reachable(const std::vector<std::string>& tuners) const;
  base::Result<std::vector<std::string>> ScanTuners(const base::http::Values& query);
  base::Result<std::shared_ptr<LiveStream>> Ensure(const base::Context& ctx,
                                                   const std::string& number,
                                                   const std::vector<std::string>& tuners,
                                                   const std::string& viewer);
  base::Result<std::shared_ptr<LiveStream>> Start(const hdhomerun::Channel& c);
  // The reading end of a new reader of the channel's recording tap; -1 when none records it.
  int JoinTap(const std::string& number);
  // Feeds out (the ladder's input) from `shared`, a reader of the channel's recording tap, and
  // when that read ends while the stream goes on, from a fresh read of the tap or, once the
  // recording has gone, from the tuner itself; the pieces' clocks are joined. Closes out when
  // no read can be had (or ctx ends), which ends the ladder.
  void Relay(const base::Context& ctx, const hdhomerun::Channel& c, int out, int shared,
             std::shared_ptr<salverin::media::ffexec::StderrTail> tail);
  base::Result<std::shared_ptr<LiveStream>> Launch(const hdhomerun::Channel& c,
                                                   const salverin::media::stream::Encoder& enc,
                                                   std::function<void()> finished);
  void ForgetLineups();

  const config::Worker cfg_;
  worker::Runtime* const runtime_;
  const LiveTimers timers_;

  struct CachedLineup {
    hdhomerun::Lineup lineup;
    base::Time at;
  };

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<LiveStream>> streams_;
  std::map<std::string, CachedLineup> lineups_;
  // The recordings' taps by channel, under taps_mu_ (which is taken inside mu_ or alone).
  std::mutex taps_mu_;
  std::map<std::string, std::weak_ptr<TunerTap>> taps_;
  // When a stream was last given back (under mu_; the zero time before any).
  base::Time released_at_{};
  // Each stream's waiter, which closes its end once both processes have gone.
  base::Tasks tasks_;
};

// One running (or finished, not yet removed) channel stream.
class LiveStream {
 public:
  LiveStream(std::string number, std::string name, std::string dir, base::Duration start_limit);

  bool Running() const { return !done_.Done(); }
  void Touch();
  base::Duration Idle() const;
  // Nothing while it starts; true once ready; the failure once it has ended.
  base::Result<bool> Ready() const;
  // Kills a running stream's processes, waits for its end, and removes its folder.
  void Stop();

  const std::string& Number() const { return number_; }
  const std::string& Name() const { return name_; }
  const std::string& Dir() const { return dir_; }
  base::Time Started() const { return started_; }
  base::Duration StartLimit() const { return start_limit_; }

 private:
  friend class LiveTV;

  const std::string number_;
  const std::string name_;
  const std::string dir_;
  const base::Time started_;
  const base::Duration start_limit_;
  base::CancelFunc stop_remux_;
  base::CancelFunc cancel_;
  // Done once the transcoder has exited and the tuner side has finished.
  base::Context done_ = base::Context::Background();
  base::CancelFunc close_done_;
  std::shared_ptr<salverin::media::ffexec::StderrTail> stderr_;
  std::atomic<int64_t> last_access_{0};
  // The named viewers watching it, guarded by the lock of its LiveTV.
  std::set<std::string, std::less<>> viewers_;
};

}  // namespace kavrin::worker
