// The recorder: one loop in the server that turns the catalogue's recordings into files made by
// the media workers that reach the household's tuners. Every step plans the recordings the
// series rules ask for (at most every 5 minutes, or at once after a kick), starts each recording
// that is due on a worker with the "dvr" capability, follows the running ones, marks each one
// completed or failed and hands a finished file to library indexing. When more recordings want
// the tuners at once than there are tuners, the ones that come first (see Conflicts) record and
// the others say why they wait. A user's delete of a running recording stops it early.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/data/settings/settings.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/recordings.h"
#include "kavrin/data/wire/recording.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "kavrin/localworker/worker/recwatch.h"
#include "media/session/session.h"

namespace kavrin::settings {
class Service;
}

namespace kavrin::recording {

inline const base::Sentinel ErrNoShowsLibrary{
    "choose a shows library for recordings in Settings \u203a Live TV"};
inline const base::Sentinel ErrNoRecorder{"no worker can record from the tuner"};

inline constexpr std::string_view kMissed = "missed";
inline constexpr std::string_view kNothingRecorded = "nothing was recorded";
inline constexpr std::string_view kWorkerWentAway = "the worker went away";
inline constexpr std::string_view kWorkerWentAwayEarly =
    "the worker went away before the recording was finished";
inline constexpr std::string_view kStoppedEarly = "stopped early";

// A recording's padding: minutes before its start and after its end, from its rule or else the
// settings.
struct Padding {
  int64_t early = 0;
  int64_t late = 0;
};
Padding PaddingOf(const store::Recording& r,
                  const std::map<std::string, store::RecordingRule>& rules,
                  const settings::DVR& dvr);

// Which recordings get a tuner when they overlap. Running recordings keep theirs; the others
// are ranked by their rule's priority (a one-off recording counts as priority 0), then by the
// earlier start, then by id, and each takes a tuner when one is free over its whole padded
// window. The answer maps each recording left without a tuner to why. tuners <= 0 means
// unknown: nobody is left out.
std::map<std::string, std::string> Conflicts(
    const std::vector<store::Recording>& recordings,
    const std::map<std::string, store::RecordingRule>& rules, const settings::DVR& dvr,
    int64_t tuners);

// The farm sessions a farm recorder uses; met by the farm session client (FarmRecordSessions).
class RecordSessions {
 public:
  virtual ~RecordSessions() = default;
  // The remembered placement's worker, or a new placement's; the worker's name.
  virtual base::Result<std::string> Ensure(const base::Context& ctx,
                                           const salverin::media::session::Open& open) = 0;
  // Always places the session afresh.
  virtual base::Result<std::string> Open(const base::Context& ctx,
                                         const salverin::media::session::Open& open) = 0;
  virtual void Forget(std::string_view key) = 0;
  // The worker's name of the remembered placement, if any.
  virtual std::optional<std::string> Placement(std::string_view key) const = 0;
  // The session's worker's status: its sessions and recordings.
  virtual base::Result<salverin::media::session::Status> Status(const base::Context& ctx,
                                                                std::string_view key) = 0;
  // Ends the session on its worker and gives the recording's final status.
  virtual base::Result<salverin::media::session::RecordStatus> Stop(const base::Context& ctx,
                                                                    std::string_view key) = 0;
};

}  // namespace kavrin::recording
namespace kavrin::farmsession {
class Client;
}
namespace kavrin::recording {

// The farm session client as the farm recorder's sessions.
std::shared_ptr<RecordSessions> FarmRecordSessions(std::shared_ptr<farmsession::Client> client);

// A server path as the farm sees it.
using ToFarmPath =
    std::function<base::Result<std::string>(const base::Context&, std::string_view path)>;

inline constexpr std::string_view kNoTuner = "no HDHomeRun tuner is set up";
inline constexpr std::string_view kWorkerLostIt = "the worker no longer has the recording";

struct Options {
  store::DB* db = nullptr;                // required
  settings::Service* settings = nullptr;  // required; read afresh on every step
  std::shared_ptr<tunnel::Hub> hub;       // required
  // The tuner addresses that live TV uses; may be absent (the workers' own then).
  std::function<std::vector<std::string>(const base::Context&)> tuners;
  // How many tuners the household has; 0 when unknown. May be absent.
  std::function<int64_t(const base::Context&)> tuner_count;
  // Asks indexing to pick up a new file of a library; may be absent.
  std::function<void(std::string_view library_id, std::string_view path)> scan;
  // Moves a catalogue item's files into the trash (a series rule that keeps only its newest
  // episodes); may be absent, and then nothing is removed.
  std::function<base::Status(const base::Context&, std::string_view kind, std::string_view id)>
      discard;
  base::NowFunc now;  // the system clock when absent
  base::Duration tick = std::chrono::seconds(15);
  // How soon a recording that could not be placed on a worker is tried again.
  base::Duration retry = std::chrono::seconds(2);
  // The server's media root, below which the recordings' paths lie.
  std::string media_root = "/";
  // Where the server's own watches of farm recordings write (see Watch); empty: none are served.
  std::string watch_dir;
  std::string ffmpeg = "ffmpeg";
};

class Recorder {
 public:
  explicit Recorder(Options opts);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Steps every tick and after every kick until ctx ends.
  void Run(const base::Context& ctx);
  // Plans the rules at the next step and wakes the loop; never blocks.
  void Kick();
  // Ends a running recording early (the caller has already marked it cancelled). When the
  // worker reports data and the recording has a library, it is completed as "stopped early"
  // and filed.
  base::Status Stop(const base::Context& ctx, const store::Recording& r);
  // One pass.
  void Step(const base::Context& ctx);
  // Makes the due recordings farm sessions of kind "record" from now on.
  void UseSalverin(std::shared_ptr<RecordSessions> sessions, ToFarmPath to_farm);
  // Answers a player's request for the HLS playlist ("index.m3u8") or a segment of a recording
  // from its start, also while it records: from the media worker that records (or recorded) it,
  // or, for a recording of the farm, from the server's own view of its file in the shared media
  // folder.
  void Watch(base::http::ResponseWriter& w, base::http::Request& r, const store::Recording& rec,
             std::string_view name);

  // Why each of the scheduled recordings will not get a tuner (see Conflicts), with the tuners
  // the household has now.
  base::Result<std::map<std::string, std::string>> ConflictsOf(
      const base::Context& ctx, const std::vector<store::Recording>& recordings);

  // The library a new recording goes to, and the path of its file.
  base::Result<store::Library> Library(const base::Context& ctx);
  base::Result<std::pair<std::string, std::string>> Destination(const base::Context& ctx,
                                                                const store::Recording& r);

 private:
  using WorkerPtr = std::shared_ptr<const tunnel::Worker>;
  struct WorkerState {
    WorkerPtr worker;
    std::map<std::string, wire::RecordStatus> items;
  };
  using Statuses = std::map<std::string, WorkerState>;

  std::vector<WorkerPtr> Recorders() const;
  Statuses WorkerStatuses(const base::Context& ctx);
  WorkerState* Pick(Statuses& workers, const store::Recording& r);
  void Start(const base::Context& ctx, base::Time until, Statuses& workers,
             const store::Recording& r);
  void Follow(const base::Context& ctx, base::Time until, Statuses& workers,
              const store::Recording& r);
  void Complete(const base::Context& ctx, const store::Recording& r, int64_t bytes,
                std::string_view error);
  void Mark(const base::Context& ctx, const store::Recording& r, std::string_view status,
            std::optional<std::string> worker, int64_t bytes, std::string_view error);
  void Note(const base::Context& ctx, const store::Recording& r, std::string_view error);
  // The older finished episodes of the recording's rule beyond the number it keeps go to the
  // trash, and leave the list.
  void KeepNewest(const base::Context& ctx, const store::Recording& r);
  base::Status Call(const base::Context& ctx, const tunnel::Worker& w, std::string_view method,
                    std::string_view route, const nlohmann::json* body, nlohmann::json* out);
  base::Time Now() const { return now_(); }

  // The farm recorder (farm.cpp).
  struct Farm {
    std::shared_ptr<RecordSessions> sessions;
    ToFarmPath to_farm;
  };
  std::shared_ptr<const Farm> SalverinRecorder();
  base::Result<std::pair<std::string, std::string>> Target(const base::Context& ctx,
                                                           const store::Recording& r);
  base::Result<salverin::media::session::Open> RecordOpen(const base::Context& ctx,
                                                          const Farm& farm, std::string_view path,
                                                          base::Time until,
                                                          const store::Recording& r);
  void RecordOnSalverin(const base::Context& ctx, const Farm& farm, base::Time until,
                        const store::Recording& r);
  void Lost(const base::Context& ctx, const Farm& farm, base::Time until, std::string_view error,
            const store::Recording& r);
  // Asks for the next step within opts_.retry, while the airing (ending at until) lasts.
  void RetrySoon(base::Time until);
  base::Status StopOnSalverin(const base::Context& ctx, const Farm& farm,
                              const store::Recording& r);
  // The watch of a farm recording, made by the server from the file it sees.
  void WatchOwn(base::http::ResponseWriter& w, base::http::Request& r, const store::Recording& rec,
                std::string_view name);

  Options opts_;
  base::NowFunc now_;
  store::Recordings store_;
  store::Libraries libraries_;
  base::Chan<bool> wake_{1};
  std::unique_ptr<worker::RecordingWatches> watches_;  // null without a watch folder
  std::atomic<bool> retry_soon_{false};

  std::mutex mu_;  // guards planned_ and farm_
  std::optional<base::Time> planned_;
  std::shared_ptr<const Farm> farm_;
};

}  // namespace kavrin::recording
