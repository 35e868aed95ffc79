// The now-playing tracker: the server's in-memory registry of play sessions, which it keeps from
// the players' heartbeats and the relayed transfers, stores as play history and shows on the
// activity page; and its view of the media workers: it polls every connected worker's status
// every 2 seconds, pushes the transcoder settings a worker lacks, smooths each worker's load into
// a pressure score with a hysteresis flag, stores a load sample every tenth second, and answers
// the load questions of playback and background work (it is the background-work gate).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/tasks.h"
#include "base/time.h"
#include "database/db/db.h"
#include "kavrin/data/headroom/headroom.h"
#include "kavrin/data/store/play_sessions.h"
#include "kavrin/data/store/titles.h"
#include "kavrin/data/store/viewing.h"
#include "kavrin/fleet/workers/config.h"
#include "kavrin/fleet/workers/workers.h"
#include "kavrin/services/live/records.h"
#include "kavrin/services/live/session.h"

namespace kavrin::tunnel {
class Hub;
class Worker;
}  // namespace kavrin::tunnel

namespace kavrin::live {

// Exponential averages of one worker's load with a 90 s time constant, and its hysteresis flag.
struct Smoothed {
  double cpu = 0, iowait = 0, load = 0;
  base::Time at{};
  bool ready = false;
  bool pressured = false;

  void Add(base::Time now, double cpu, double iowait, double load);
};

// The catalogue operations the sessions need.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Never fails: falls back to the file's name.
  virtual store::PlayableTitle TitleFor(const base::Context& ctx, const store::MediaFile& f) = 0;
  virtual base::Result<std::map<std::string, store::ItemRef>> FileItems(
      const base::Context& ctx, const std::vector<std::string>& file_ids) = 0;
  virtual base::Status UpsertPlaySession(const base::Context& ctx, const store::PlaySession& s) = 0;
  virtual base::Status UpsertPlay(const base::Context& ctx, const store::Play& p) = 0;
  virtual base::Status InsertStreamSample(const base::Context& ctx, std::string_view session_id,
                                          base::Time at, std::string_view metrics) = 0;
  virtual base::Status PruneStreamSamples(const base::Context& ctx, base::Duration max_age) = 0;
  virtual base::Status PruneWorkerSamples(const base::Context& ctx, base::Duration max_age) = 0;
};

class Tracker : public headroom::Gate {
 public:
  using LimitsFunc = std::function<Limits()>;
  using ReservedFunc = std::function<double(std::string_view worker)>;
  using WantFunc = std::function<workers::Config(std::string_view worker)>;

  // db may be null (no samples are stored).
  Tracker(db::Pool* db, std::shared_ptr<tunnel::Hub> hub, base::NowFunc now = base::Now);
  ~Tracker() override;  // ends the settings pushes still running and joins them
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  void SetLimits(LimitsFunc fn);
  void SetReservations(ReservedFunc fn);
  // The settings each worker should have; every worker is compared afresh at its next poll.
  void SetWorkerConfig(WantFunc fn);
  // Sends the worker its settings now, as they are when it is sent (nothing without a settings
  // callback). Pushes to one worker go one at a time, each reading the settings once the one
  // before it has landed: a push read before a change (a library just added) never lands after
  // one read since.
  base::Status PushConfig(const base::Context& ctx, const tunnel::Worker& w);

  // One poll of every connected worker, all at once, each with a deadline of its own (3 s);
  // returns when each has answered or run past its deadline. A worker whose previous poll still
  // waits for its answer is left out.
  void PollWorkers(const base::Context& ctx);
  // Polls every 2 s until ctx ends, without waiting for the answers: a silent worker holds up
  // only its own polls, never the other workers'.
  void PollLoop(const base::Context& ctx, base::Duration every = std::chrono::seconds(2));

  live::Headroom Headroom();
  Answer BackgroundAllowed(std::string_view worker) override;
  Pick QuietestWorker() override;
  // The pressure a new viewer sees on the worker (0.5 when its view is not fresh).
  double PressureOf(std::string_view worker);
  bool Saturated(std::string_view worker);
  // The latest view of every worker ever polled.
  std::vector<WorkerView> Workers();

  // Takes one status reply (for tests and for callers that fetched it themselves).
  WorkerView ApplyStatus(std::string_view name, const nlohmann::json& status);
  // GPU transcodes the worker reports as running, when its status is at most 10 s old.
  std::optional<int64_t> GPUTranscodes(std::string_view worker);
  // The hardware devices the worker last reported (its active and default device and its render
  // nodes), for working out what its transcodes can make; absent before it has reported a
  // default device.
  std::optional<workers::DeviceReport> DeviceReport(std::string_view worker);

  // ---- play sessions ----
  // Where sessions, plays and samples are kept; set once, before the first session. Without it
  // nothing is stored.
  void SetStore(SessionStore* st);
  // Registers a session. Nothing is stored before its first heartbeat or transfer.
  void Start(const base::Context& ctx, const SessionStart& s);
  // Applies a player's report; false when the session is unknown or ended.
  bool Heartbeat(const base::Context& ctx, std::string_view id, Client c);
  // Ends a session: stored as ended, removed, end callbacks run. An unknown id is ignored.
  void End(const base::Context& ctx, std::string_view id);
  // Records one relayed segment or file; an empty or unknown id is ignored.
  void Transfer(std::string_view id, const SegmentTransfer& t);
  // Marks a session whose player has not started yet as warming on the worker.
  void Warming(std::string_view id, std::string_view worker);
  // Whether the session plays (or, lapsed, recently played) the file.
  bool Streaming(std::string_view id, std::string_view file_id);
  // Whether a caller may report on a session: the profile and the device that opened it (an
  // administrator may act for another profile, never from another device).
  enum class Permit { kUnknown, kAllowed, kForbidden };
  Permit Check(std::string_view id, std::string_view user_id, std::string_view device_id,
               bool admin);
  live::Snapshot Snapshot();
  // Sessions shown in the snapshot.
  int64_t Watching();
  // Called with each session id that ends, lapses or is dropped, in registration order.
  using EndFunc = std::function<void(const base::Context&, std::string_view)>;
  void OnEnd(EndFunc fn);
  // Polls the workers every 2 s, expires and flushes sessions every 10 s, prunes samples at once
  // and every 6 h; flushes once more when ctx ends.
  void Run(const base::Context& ctx);
  // Sessions silent for 45 s lapse (stored as ended) or, never started, are dropped.
  void Expire(const base::Context& ctx);
  // Stores every changed session and retries the ended ones whose last write failed.
  void Flush(const base::Context& ctx);

 private:
  using SessionPtr = std::shared_ptr<SessionRecord>;
  std::vector<SessionPtr> Lapse(base::Time now);  // mu_ held
  void Persist(const base::Context& ctx, const SessionPtr& s);
  void PruneSamples(const base::Context& ctx);
  void Ended(const base::Context& ctx, const std::vector<std::string>& ids);
  std::vector<Session> VisibleSessions() const;  // mu_ held

  // The status fetches one poll started, counted down as they end.
  struct PollCount {
    std::mutex mu;
    std::condition_variable cv;
    int64_t left = 0;  // guarded by mu
    void Done();
    void Wait();
  };
  std::shared_ptr<PollCount> StartPolls(const base::Context& ctx);
  void PollOne(const base::Context& ctx, const std::shared_ptr<const tunnel::Worker>& w, int64_t n);

  bool Fresh(std::string_view name) const;  // mu_ held
  live::Headroom HeadroomLocked() const;    // mu_ held
  Limits CurrentLimits() const;             // mu_ held
  void SyncConfig(const std::shared_ptr<const tunnel::Worker>& w,
                  const std::optional<std::string>& reported_version, bool has_transcoder);

  db::Pool* db_;
  std::shared_ptr<tunnel::Hub> hub_;
  base::NowFunc now_;
  std::atomic<int64_t> polls_ = 0;
  std::mutex poll_mu_;
  std::set<std::string, std::less<>> polling_;  // workers with a status fetch running; poll_mu_

  mutable std::mutex mu_;
  std::map<std::string, WorkerView, std::less<>> workers_;
  std::map<std::string, base::Time, std::less<>> seen_;
  std::map<std::string, Smoothed, std::less<>> smooth_;
  LimitsFunc limits_;
  ReservedFunc reserved_;
  SessionStore* store_ = nullptr;
  std::map<std::string, SessionPtr, std::less<>> sessions_;
  std::map<std::string, SessionPtr, std::less<>> lapsed_;
  // Ended sessions whose last write failed.
  std::map<std::string, SessionPtr, std::less<>> retry_;
  std::vector<EndFunc> on_end_;

  struct ConfigPush {
    std::string version;
    base::Time at{};
  };
  std::mutex config_mu_;  // guards want_, pushed_, sending_
  WantFunc want_;
  std::map<std::string, ConfigPush, std::less<>> pushed_;
  // Held by the push being sent to each worker.
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> sending_;
  // The settings pushes still running; they end with the tracker.
  std::pair<base::Context, base::CancelFunc> life_;
  base::Tasks pushes_;
  // The status fetches still running; joined before the settings pushes they may start.
  base::Tasks polls_running_;
};

// The repositories behind the sessions' store.
struct SessionRepos {
  store::Titles titles;
  store::PlaySessions play_sessions;
  store::Viewing viewing;
};

// The catalogue's repositories as the sessions' store.
std::unique_ptr<SessionStore> StoreSessions(SessionRepos repos);

// x rounded to two decimals, halves away from zero.
double Round2(double x);

}  // namespace kavrin::live
