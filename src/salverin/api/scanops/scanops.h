// Scans as operations: the walk of every scan is a "file_scan" operation and, once the walk has
// completed, its probing is a "probe" operation with the id "<scan id>:probe". Nothing is stored
// for them: each is built from its scan record whenever it is read or changes. The view lists,
// starts and cancels them and publishes their changes to live streams; the automatic scan starts
// whole-library scans of the libraries whose scan interval has elapsed.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/fleet/fleet.h"
#include "salverin/api/scans/scans.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/scans.h"
#include "salverin/api/upkeep/upkeep.h"

namespace salverin::api::scanops {

inline constexpr char kProbeSuffix[] = ":probe";
// How many of the newest scans the list shows.
inline constexpr int64_t kListScans = 50;

inline const base::Sentinel ErrScansUnavailable{"scans are not available"};

// Operation states.
inline constexpr char kPending[] = "pending";
inline constexpr char kRunning[] = "running";
inline constexpr char kCompleted[] = "completed";
inline constexpr char kFailed[] = "failed";
inline constexpr char kCancelled[] = "cancelled";

struct Progress {
  int64_t current = 0;
  int64_t total = 0;
  std::string unit = "files";
};

// JSON keys in this order: id, type, state, title, detail, library_id, folder, scan_id,
// parent_task_id, progress, error_msg, created_at, started_at, completed_at; detail, folder,
// parent_task_id, error_msg, started_at and completed_at are left out when empty.
struct ScanOp {
  std::string id;
  std::string type;  // scans::kOpFileScan or scans::kOpProbe
  std::string state;
  std::string title;
  std::string detail;
  std::string library_id;
  std::string folder;
  std::string scan_id;
  std::string parent_task_id;
  Progress progress;
  std::string error_msg;
  base::Time created_at;
  std::optional<base::Time> started_at;
  std::optional<base::Time> completed_at;

  bool IsTerminal() const { return state == kCompleted || state == kFailed || state == kCancelled; }
};
void to_json(nlohmann::ordered_json& j, const ScanOp& op);
nlohmann::json ToJSON(const ScanOp& op);

// The operations of a scan: its "file_scan" operation, then its "probe" operation once the walk
// has completed. library_name names the titles (the scan's root when empty).
std::vector<ScanOp> OpsOf(const store::Scan& scan, std::string_view library_name);

// The repositories the scan operations read.
struct Repos {
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ScanStore> scans;
};

class ScanOpService : public scans::OpListener {
 public:
  explicit ScanOpService(Repos st);

  // The scan service that starts and cancels scans; set once during assembly. Held weakly: the
  // scan service holds this view as its listener.
  void Attach(std::weak_ptr<scans::ScanService> scans) { scans_ = std::move(scans); }

  // Starts a "file_scan" operation: a scan of the library (library_id, else params'
  // "library_id"), of params' "folder" when it is text, else of the whole library. The scan
  // service's refusals come back unchanged; any other type is refused.
  base::Result<ScanOp> Create(const base::Context& ctx, std::string_view type,
                              std::string_view library_id, const nlohmann::json& params);
  // None when unknown (also on store failures); "<scan id>:probe" exists once the walk has
  // completed.
  std::optional<ScanOp> Get(const base::Context& ctx, std::string_view id);
  // The operations of the kListScans newest scans, newest first; empty on store failures.
  std::vector<ScanOp> List(const base::Context& ctx);
  // The "file_scan" operation of the library's active scan, if any.
  std::optional<ScanOp> ActiveForLibrary(const base::Context& ctx, std::string_view library_id);
  // Whether a cancellation of the scan (either operation's id) was issued.
  bool Cancel(const base::Context& ctx, std::string_view id);

  // Changes of every operation are published on events::kAllTopic and on the operation's id; an
  // operation's topic is closed once it is terminal.
  std::shared_ptr<fleet::ScanOpBroker> Broker() const { return broker_; }
  fleet::ScanOpBroker::Subscription SubscribeAll() { return broker_->Subscribe(events::kAllTopic); }
  void UnsubscribeAll(const fleet::ScanOpBroker::Subscription& s) {
    broker_->Unsubscribe(events::kAllTopic, s);
  }
  fleet::ScanOpBroker::Subscription SubscribeTask(std::string_view id) {
    return broker_->Subscribe(id);
  }
  void UnsubscribeTask(std::string_view id, const fleet::ScanOpBroker::Subscription& s) {
    broker_->Unsubscribe(id, s);
  }

  // From the scan service: one operation of the scan changed.
  void Changed(const base::Context& ctx, std::string_view scan_id, std::string_view op,
               std::string_view change) override;

 private:
  std::string LibraryName(const base::Context& ctx, const store::Scan& scan);
  std::vector<ScanOp> Build(const base::Context& ctx, const store::Scan& scan);
  void Emit(std::string_view change, const ScanOp& op);

  const Repos st_;
  std::weak_ptr<scans::ScanService> scans_;
  const std::shared_ptr<fleet::ScanOpBroker> broker_;
};

// Starts whole-library scans of the libraries whose automatic scan is due.
class AutoScan {
 public:
  // pause may be null (never paused).
  AutoScan(std::shared_ptr<store::LibraryStore> libraries, std::weak_ptr<scans::ScanService> scans,
           std::shared_ptr<upkeep::Pause> pause, base::NowFunc now = base::Now)
      : libraries_(std::move(libraries)),
        scans_(std::move(scans)),
        pause_(std::move(pause)),
        now_(std::move(now)) {}

  // One tick: nothing while the pause switch is on, else CheckDue at the clock's time.
  void Tick(const base::Context& ctx);
  // Starts a whole-library scan of every library due at now, in name order; a library whose
  // scan is under way gets that scan back. Failures are logged and the next library is tried.
  // The ids of the libraries a scan was asked for.
  std::vector<std::string> CheckDue(const base::Context& ctx, base::Time now);
  // Ticks every interval (the first one interval after the start) until ctx ends.
  void Run(const base::Context& ctx, base::Duration interval);

 private:
  const std::shared_ptr<store::LibraryStore> libraries_;
  const std::weak_ptr<scans::ScanService> scans_;
  const std::shared_ptr<upkeep::Pause> pause_;
  const base::NowFunc now_;
};

}  // namespace salverin::api::scanops
