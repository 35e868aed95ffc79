// The now-playing tracker's view of the media workers: it polls every connected worker's status
// every 2 seconds, pushes the transcoder settings a worker lacks, smooths each worker's load into
// a pressure score with a hysteresis flag, stores a load sample every tenth second, and answers
// the load questions of playback and background work (it is the background-work gate).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "kavrin/db/db.h"
#include "kavrin/headroom/headroom.h"
#include "kavrin/live/records.h"
#include "kavrin/workers/config.h"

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

class Tracker : public headroom::Gate {
 public:
  using LimitsFunc = std::function<Limits()>;
  using ReservedFunc = std::function<double(std::string_view worker)>;
  using WantFunc = std::function<workers::Config(std::string_view worker)>;

  // db may be null (no samples are stored).
  Tracker(db::Pool* db, std::shared_ptr<tunnel::Hub> hub, base::NowFunc now = base::Now);
  ~Tracker() override;  // waits for settings pushes still running
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  void SetLimits(LimitsFunc fn);
  void SetReservations(ReservedFunc fn);
  // The settings each worker should have; every worker is compared afresh at its next poll.
  void SetWorkerConfig(WantFunc fn);

  // One poll of every connected worker, one after the other (3 s each at most).
  void PollWorkers(const base::Context& ctx);
  // Polls every 2 s until ctx ends.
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

 private:
  bool Fresh(std::string_view name) const;  // mu_ held
  live::Headroom HeadroomLocked() const;    // mu_ held
  Limits CurrentLimits() const;             // mu_ held
  void SyncConfig(const std::shared_ptr<const tunnel::Worker>& w,
                  const std::optional<std::string>& reported_version, bool has_transcoder);

  db::Pool* db_;
  std::shared_ptr<tunnel::Hub> hub_;
  base::NowFunc now_;
  int64_t polls_ = 0;  // the poll loop's own

  mutable std::mutex mu_;
  std::map<std::string, WorkerView, std::less<>> workers_;
  std::map<std::string, base::Time, std::less<>> seen_;
  std::map<std::string, Smoothed, std::less<>> smooth_;
  LimitsFunc limits_;
  ReservedFunc reserved_;

  struct ConfigPush {
    std::string version;
    base::Time at{};
  };
  std::mutex config_mu_;  // guards want_, pushed_, pushes_
  WantFunc want_;
  std::map<std::string, ConfigPush, std::less<>> pushed_;
  int pushes_ = 0;  // pushes still running
  std::condition_variable pushes_done_;
};

// x rounded to two decimals, halves away from zero.
double Round2(double x);

}  // namespace kavrin::live
