// Live TV: the server's one point of contact with the HDHomeRun network tuners. The server never
// talks to a tuner itself; every tuner question goes to a media worker with the "livetv"
// capability through its tunnel. The service decides which tuner addresses are in use, fetches
// and caches their lineup, merges it with the catalogue's channel flags, places each watched
// channel on one worker and relays the channel's live playlists and segments from there. It also
// starts channel scans and runs the signal survey.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/time.h"
#include "kavrin/data/store/tv_channels.h"
#include "kavrin/fleet/tunnel/tunnel.h"
#include "media/hdhomerun/hdhomerun.h"
#include "media/session/session.h"

namespace kavrin::settings {
class Service;
}
namespace kavrin::farmsession {
class Client;
}

namespace kavrin::livetv {

namespace hdhomerun = salverin::media::hdhomerun;

inline const base::Sentinel ErrNoTuner{"no HDHomeRun tuner is configured"};
inline const base::Sentinel ErrNoTunerWorker{"no worker can reach the tuner"};
inline const base::Sentinel ErrSurveyRunning{"a signal check is already running"};

// Carried by the error of a worker answer outside 200-299: base::As<WorkerStatus>(err). The
// error's text is the worker's own message (or its status line).
struct WorkerStatus {
  int status = 0;
};

// How placement sees the load of the workers. Implementations take their own lock and never
// call back into the service.
class LoadView {
 public:
  virtual ~LoadView() = default;
  virtual double PressureOf(std::string_view worker) = 0;
  virtual bool Saturated(std::string_view worker) = 0;
};

// The farm session client, when live channels play as farm sessions: Ensure opens (or reuses)
// the session of a request, Get fetches a file of a session from the worker that holds it.
class Sessions {
 public:
  virtual ~Sessions() = default;
  virtual base::Status Ensure(const base::Context& ctx,
                              const salverin::media::session::Open& open) = 0;
  virtual base::Result<base::http::Response> Get(const base::Context& ctx, std::string_view key,
                                                 std::string_view path,
                                                 const base::http::Header& header) = 0;
};
// The farm session client as the service's Sessions.
std::shared_ptr<Sessions> FarmSessions(std::shared_ptr<farmsession::Client> client);

// The farm session of a channel: "tv-" and the number; a number that cannot name a session
// (more than 125 bytes, or characters other than letters, digits, "-", "." and "_") fails.
base::Result<std::string> LiveKey(std::string_view channel);
// The status a failure of the farm session client answers with.
int SessionStatus(const base::Error& err);

struct Signal {
  std::string rating;
  int64_t strength = 0;
  int64_t quality = 0;
  int64_t symbol = 0;
  base::Time checked_at{};
  bool operator==(const Signal&) const = default;
};

// A lineup channel: the tuner's channel with the catalogue's flags and station data.
struct Channel : hdhomerun::Channel {
  std::optional<livetv::Signal> signal;
  bool enabled = true;
  bool favorite = false;
  std::optional<std::string> call_sign;
  std::optional<std::string> affiliate;
  std::optional<std::string> logo_url;
};
void to_json(nlohmann::json& j, const Channel& c);

struct Lineup {
  bool enabled = false;
  std::string source;  // "settings" or "detected"
  std::vector<std::string> tuner_urls;
  std::vector<hdhomerun::Tuner> tuners;
  std::vector<Channel> channels;
  bool guide_configured = false;
  std::string last_channel;  // filled by the media API
  std::string error;         // why the tuners could not be read
};
void to_json(nlohmann::json& j, const Lineup& l);

struct ScanStatus {
  bool scanning = false;
  int64_t progress = 0;
  int64_t found = 0;
  bool operator==(const ScanStatus&) const = default;
};
void to_json(nlohmann::json& j, const ScanStatus& s);

// The signal survey's state; all zero before the first survey.
struct Survey {
  bool running = false;
  int64_t done = 0;
  int64_t total = 0;
  int64_t skipped = 0;
  std::string current;
  std::string error;
  std::optional<base::Time> finished_at;
};
void to_json(nlohmann::json& j, const Survey& s);

// Channel order: major then minor number ("2.9" before "2.10" before "10.1"); a part that is
// missing or not a number counts as 0.
bool ChannelLess(std::string_view a, std::string_view b);

struct Options {
  std::shared_ptr<tunnel::Hub> hub;       // required
  store::TVChannels store{nullptr};       // required
  settings::Service* settings = nullptr;  // required; read afresh on every call
  std::shared_ptr<LoadView> load;         // may be absent
  base::NowFunc now;                      // the system clock when absent
  // The pause after a busy answer while measuring a channel.
  base::Duration busy_wait = std::chrono::seconds(10);
  // How long checking a tuner's address or starting a scan waits for a tuner worker when none
  // is connected (the server's own worker is still starting).
  base::Duration worker_wait = std::chrono::seconds(20);
};

class Service {
 public:
  explicit Service(Options opts);
  // Stops a running survey and waits for it.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The tuner addresses in use and where they come from: the settings' list when it is not
  // empty ("settings"), else what the workers detected ("detected").
  std::pair<std::vector<std::string>, std::string> Tuners(const base::Context& ctx);
  // The tuners the connected tuner workers detected, sorted, without repeats; asked again only
  // after 5 minutes (or an Invalidate). Never fails.
  std::vector<std::string> Detected(const base::Context& ctx);
  // The devices and channels of the one tuner at a typed address.
  base::Result<hdhomerun::Lineup> Probe(const base::Context& ctx, std::string_view address);
  // The lineup players tune from; a tuner failure is carried in its error member.
  base::Result<livetv::Lineup> Lineup(const base::Context& ctx);
  // Answers a player's request for a live playlist or segment of the channel. A viewer named
  // with the master playlist leaves the channel it watched before on that worker.
  void Serve(base::http::ResponseWriter& w, base::http::Request& r, std::string_view channel,
             std::string_view name, std::string_view viewer = {});
  // The viewer leaves the channel: its stream stops at once, giving back its tuner, when nobody
  // else watches it. Nothing happens for a channel that plays nowhere.
  base::Status Leave(const base::Context& ctx, std::string_view channel, std::string_view viewer);
  // Drops the cached lineups and the time of the last detection.
  void Invalidate();
  // From now on every live channel plays as a farm session through the client.
  void UseSalverin(std::shared_ptr<Sessions> sessions);

  base::Status StartScan(const base::Context& ctx);
  base::Result<livetv::ScanStatus> ScanStatus(const base::Context& ctx);
  // Starts the signal survey in the background; ErrSurveyRunning while one runs.
  base::Status StartSurvey(const base::Context& ctx);
  livetv::Survey SurveyStatus();

 private:
  struct CachedLineup {
    std::shared_ptr<const hdhomerun::Lineup> lineup;
    base::Time at{};
  };
  struct Placement {
    std::string worker;
    base::Time at{};
  };
  using WorkerPtr = std::shared_ptr<const tunnel::Worker>;

  std::vector<WorkerPtr> TunerWorkers() const;
  // The tuner workers, waiting up to opts_.worker_wait for one to connect when there is none.
  std::vector<WorkerPtr> AwaitTunerWorkers(const base::Context& ctx) const;
  base::Result<std::shared_ptr<const hdhomerun::Lineup>> Fetch(
      const base::Context& ctx, const std::vector<std::string>& tuners);
  base::Result<WorkerPtr> WorkerFor(std::string_view channel);
  void Forget(std::string_view channel);
  base::Result<std::pair<WorkerPtr, std::vector<std::string>>> ScanWorker(const base::Context& ctx);
  void RunSurvey(std::vector<std::string> tuners, std::vector<std::string> channels);
  base::Result<hdhomerun::Signal> Measure(const base::Context& ctx,
                                          const std::vector<std::string>& tuners,
                                          std::string_view channel);
  void FinishSurvey(std::string error);
  void ServeSalverin(base::http::ResponseWriter& w, base::http::Request& r, Sessions& sessions,
                     std::string_view channel, std::string_view name);
  base::Time Now() const { return now_(); }

  Options opts_;
  base::NowFunc now_;

  std::mutex mu_;  // guards what follows
  std::map<std::string, CachedLineup, std::less<>> lineups_;
  // Counts the Invalidates: a lineup asked for before one is given to its caller but not kept.
  uint64_t generation_ = 0;
  std::vector<std::string> detected_;
  base::Time checked_at_{};
  bool checked_ = false;
  std::map<std::string, Placement, std::less<>> placement_;
  livetv::Survey survey_;
  std::shared_ptr<Sessions> sessions_;

  // The survey task and what ends it when the service goes away.
  base::Context life_;
  base::CancelFunc stop_;
  std::thread survey_thread_;
};

// The query naming the tuners: "tuner=a&tuner=b", values query-escaped.
std::string TunerQuery(const std::vector<std::string>& tuners);

}  // namespace kavrin::livetv
