// The index service: keeps the file rows of every enabled library current. A pass picks the
// libraries that are due or were asked for, walks each through a connected media worker and
// records what it finds; the loop runs passes on a timer and on demand. The same service runs
// the probe and keyframe passes over recorded files.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "kavrin/data/headroom/headroom.h"
#include "kavrin/data/progress/progress.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/services/index/walk.h"

namespace kavrin::tunnel {
class Hub;
}

namespace kavrin::index {

// Asks the farm coordinator to rescan one folder of a library ("" for all of it).
using FolderRescan = std::function<base::Status(const base::Context& ctx, const store::Library& lib,
                                                std::string_view folder)>;
// The status of a refusal by the farm coordinator, carried by its errors (base::As).
struct FarmStatus {
  int status = 0;
};

// Tells a media worker what it needs before it walks libraries (their folders among them).
using PrepareWorker =
    std::function<base::Status(const base::Context& ctx, const tunnel::Worker& worker)>;

// How long a library whose walk failed waits before it is walked again: the first delay,
// doubled after every further failure up to the last.
inline constexpr base::Duration kScanRetryFirst = std::chrono::seconds(5);
inline constexpr base::Duration kScanRetryMax = std::chrono::minutes(5);

inline const base::Sentinel ErrNoLibraries{"no libraries are configured"};

struct ServiceOptions {
  base::NowFunc now;  // null: the system clock
  // How the walk's retries wait; null: the context's Sleep.
  SleepFunc sleep;
  std::vector<base::Duration> retry_delays = kRetryDelays;
  // Where the server sees the library folders itself (the local worker's media root): a file a
  // walk reports under a folder seen there must be there. Empty: the worker is taken at its word.
  std::string media_root;
  // The loop looks at the clock at least this often (for a clock that is not the system's);
  // zero waits for the whole time left.
  base::Duration tick{};
};

class Service {
 public:
  // The hub, settings and progress tracker must outlive the service; the repositories are copies
  // over a database that must.
  Service(Repos repos, std::shared_ptr<tunnel::Hub> hub, settings::Service* settings,
          progress::Tracker* progress, ServiceOptions opts = {});
  ~Service();  // ends the farm rescan requests still running
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The background-work gate of the probe passes (set once, before the loops start).
  void SetGate(headroom::Gate* gate) { gate_ = gate; }
  void SetFolderRescan(FolderRescan fn);
  // Called with the worker before every walk; a failure is logged and the walk goes on.
  void SetPrepare(PrepareWorker fn);
  void SetProjected(std::function<bool(const store::Library&)> fn);
  // Whether the library is fed by the farm projection (never walked).
  bool Projected(const store::Library& lib);

  // A pass of every library, now.
  void Trigger();
  // A pass that includes this library, now.
  void TriggerLibrary(std::string_view id);
  // A rescan of the folder holding the file: by the farm for a projected library, else a pass.
  void TriggerPath(std::string_view library_id, std::string_view path);
  bool Running();

  // Runs passes until ctx ends; kick (may be null) after every pass that scanned a library.
  void Loop(const base::Context& ctx, const std::function<void(const base::Context&)>& kick);

  // The probe pass, then the keyframe pass.
  void ProbePending(const base::Context& ctx);

  // One pass over the libraries the filter keeps: the number scanned and the error.
  struct PassResult {
    int scanned = 0;
    base::Status err;
  };
  PassResult Sync(const base::Context& ctx, bool all, const std::set<std::string>& requested);

 private:
  struct Totals {
    int64_t seen = 0, added = 0, retired = 0;
  };
  base::Status Scan(const base::Context& ctx, const std::vector<store::Library>& libs,
                    Totals* totals);
  void KeyframesPending(const base::Context& ctx);
  base::Result<WorkerPtr> BatchWorker(const base::Context& ctx, progress::Handle& task);
  base::Result<WorkerPtr> WaitWorker(const base::Context& ctx);
  base::Time Now() const { return now_(); }
  // Notes the outcome of a library's walk for the retries.
  void NoteScan(const std::string& id, bool ok);
  // Moves the libraries whose retry is due into requested_; the time of the next one (or none).
  // mu_ held.
  std::optional<base::Time> TakeDueRetries(base::Time now);

  Repos repos_;
  std::shared_ptr<tunnel::Hub> hub_;
  settings::Service* settings_;
  progress::Tracker* progress_;
  headroom::Gate* gate_ = nullptr;
  base::NowFunc now_;
  ServiceOptions opts_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable wake_;
  bool running_ = false;
  bool trigger_ = false;     // a token asks for a pass
  bool reschedule_ = false;  // a token reports a settings change
  std::set<std::string> requested_;
  bool all_ = false;
  std::function<bool(const store::Library&)> projected_;
  FolderRescan rescan_;
  PrepareWorker prepare_;
  struct Retry {
    int failures = 0;
    base::Time at{};
  };
  std::map<std::string, Retry> retries_;  // libraries whose last walk failed

  // The farm rescan requests end with the service.
  std::pair<base::Context, base::CancelFunc> life_;
  base::Tasks requests_;
};

}  // namespace kavrin::index
