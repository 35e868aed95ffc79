// The scans of the coordinator's libraries. The coordinator never reads a library folder itself:
// a scan is a record in the store and a walk step that a farm worker claims. The worker posts
// what it finds in batches (RecordEntries), each reconciled at once with the file rows; when the
// walk ends, moved files keep their identity, vanished ones are retired, and every unprobed file
// of the library gets a probe step. Probe results fill the file rows, give each file its stream
// signature and content version, and when the last probe is counted the scan is settled.
#pragma once

#include <atomic>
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
#include "media/catalogue/store.h"
#include "media/probe/probe.h"
#include "salverin/api/events/events.h"
#include "salverin/api/journal/journal.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/listings.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/scan_writes.h"
#include "salverin/api/store/scans.h"
#include "salverin/api/store/task.h"
#include "salverin/api/tasks/tasks.h"

namespace salverin::api::scans {

inline const base::Sentinel ErrScanNeedsLibrary{"a scan needs a library"};
inline const base::Sentinel ErrFolderNotScannable{"the folder cannot be scanned"};
inline const base::Sentinel ErrScanBusy{"another scan of this library is walking"};
// A batch of walk entries with a path that is not a clean path inside the scanned folder.
inline const base::Sentinel ErrUnsafeEntry{"unsafe walk entry"};
using journal::ErrLibraryNotFound;
using tasks::ErrTaskNotFound;
// Entries from a worker that does not hold the walk step.
using store::ErrJobNotOwned;

// The queue source of the coordinator's own steps.
inline constexpr char kRulesSource[] = "rules";

// Scan event types.
inline constexpr char kScanProgress[] = "SCAN_PROGRESS";
inline constexpr char kScanFile[] = "SCAN_FILE";
inline constexpr char kScanComplete[] = "SCAN_COMPLETE";
inline constexpr char kScanError[] = "SCAN_ERROR";

// What happened to one scan. JSON: "type", "scan_id", "state", "file_count" (always), then
// "probed_count", "current_path", "current_dir" and "error", each left out when empty.
struct ScanEvent {
  std::string type;
  std::string scan_id;
  std::string state;
  int64_t file_count = 0;
  int64_t probed_count = 0;
  std::string current_path;
  std::string current_dir;
  std::string error;
};
void to_json(nlohmann::json& j, const ScanEvent& e);
using ScanBroker = events::Broker<ScanEvent>;

// One media file a walking worker reports. JSON: "rel_path", "size", "mtime" (Unix seconds),
// "inode" (0 or absent: unknown), "prior" (absent: none), "sidecars" (null or absent: not
// reported; [] none).
struct ScanEntry {
  std::string rel_path;
  int64_t size = 0;
  int64_t mtime = 0;
  uint64_t inode = 0;
  std::optional<catalogue::Prior> prior;
  std::optional<std::vector<store::Sidecar>> sidecars;
};
void to_json(nlohmann::json& j, const ScanEntry& e);
// Throws nlohmann's exceptions for members of the wrong type.
void from_json(const nlohmann::json& j, ScanEntry& e);

// Settles a scan whose probing ended: file roles, rules, client workflows. Called once per scan,
// on a background task, with a context no request cancels.
class SettleHook {
 public:
  virtual ~SettleHook() = default;
  virtual base::Status Settle(const base::Context& ctx, std::string_view library_id,
                              std::string_view scan_id) = 0;
};

// Operation kinds and changes the scan-operation view hears of.
inline constexpr char kOpFileScan[] = "file_scan";
inline constexpr char kOpProbe[] = "probe";
inline constexpr char kOpCreated[] = "TASK_CREATED";
inline constexpr char kOpProgress[] = "TASK_PROGRESS";
inline constexpr char kOpCompleted[] = "TASK_COMPLETED";
inline constexpr char kOpFailed[] = "TASK_FAILED";
inline constexpr char kOpCancelled[] = "TASK_CANCELLED";

// Hears every change of a scan's operations (the walk as "file_scan", its probes as "probe").
class OpListener {
 public:
  virtual ~OpListener() = default;
  virtual void Changed(const base::Context& ctx, std::string_view scan_id, std::string_view op,
                       std::string_view change) = 0;
};

// The ids of a scan step: "scan:<scan id>" for the walk, "scan:<scan id>:probe:<file id>" for a
// probe. None for any other step.
struct StepIDs {
  std::string scan_id;
  std::string file_id;  // empty for the walk
};
std::optional<StepIDs> ScanStepIDs(const store::Task& t);

// The stream signature of a probe result: SHA-256, in lower-case hex, of
// "duration=%.1f;streams=%d;" and "type/codec/WxH/channels/rate/language;" per stream.
std::string StreamSignature(const media::probe::MediaInfo& info);

struct Options {
  std::string media_root;
  std::shared_ptr<journal::FileEventService> events;  // may be null: no file events
  std::shared_ptr<SettleHook> settle;                 // may be null: nothing to settle
  std::shared_ptr<OpListener> ops;                    // may be null
  base::NowFunc now = base::Now;
};

// The repositories the scan service reads and writes.
struct Repos {
  std::shared_ptr<store::TaskStore> tasks;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ScanStore> scans;
  std::shared_ptr<store::FileStore> files;
  std::shared_ptr<store::FileOutputStore> file_outputs;
  std::shared_ptr<store::FileListingStore> file_listings;
  std::shared_ptr<store::ScanWriteStore> scan_writes;
};

class ScanService : public std::enable_shared_from_this<ScanService> {
 public:
  // The service over its repositories; Follow registers it with the task service's queue.
  ScanService(Repos st, std::shared_ptr<tasks::TaskService> tasks, Options options);
  ~ScanService();  // waits for settle tasks
  ScanService(const ScanService&) = delete;
  ScanService& operator=(const ScanService&) = delete;

  // Registers the scan follower on the queue for the source "rules".
  static std::shared_ptr<ScanService> New(Repos st, std::shared_ptr<tasks::TaskService> tasks,
                                          Options options);

  // The scan that now covers the request, new or already walking. Empty folder: the whole
  // library. ErrScanNeedsLibrary, ErrLibraryNotFound, ErrFolderNotScannable, ErrScanBusy.
  base::Result<store::Scan> StartFolder(const base::Context& ctx, std::string_view library_id,
                                        std::string_view folder);
  // Records one batch of the walk step's entries, all of them or none. ErrTaskNotFound,
  // ErrJobNotOwned, ErrUnsafeEntry, "task %s is not a scan", "scan %q not found".
  base::Status RecordEntries(const base::Context& ctx, std::string_view task_id,
                             std::string_view worker_id, const std::vector<ScanEntry>& entries);

  base::Result<std::optional<store::Scan>> Get(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<store::Scan>> List(const base::Context& ctx);
  base::Result<store::FilePage> ListFiles(const base::Context& ctx, std::string_view id,
                                          int64_t limit, int64_t offset);
  // Deletes the scan with the file rows it last saw. ErrScanInUse for the library's walking or
  // probing scan and for its latest completed one.
  base::Status Delete(const base::Context& ctx, std::string_view id);
  // Whether a cancellation of the scan's steps was issued.
  bool Cancel(const base::Context& ctx, std::string_view id);

  ScanBroker::Subscription SubscribeScan(std::string_view id) { return broker_.Subscribe(id); }
  void UnsubscribeScan(std::string_view id, const ScanBroker::Subscription& s) {
    broker_.Unsubscribe(id, s);
  }
  // How many streams follow the scan.
  size_t Watchers(std::string_view id) const { return broker_.Subscribers(id); }

  // The queue's events of source "rules": walk and probe steps of scans.
  void StepFinished(const base::Context& ctx, const queue::Event& e);
  // Several at once: the probes of one scan are counted on it together.
  void StepsFinished(const base::Context& ctx, const std::vector<queue::Event>& events);

  // Stores one probe result on the file (exposed for the queue's follower and tests).
  void ApplyProbe(const base::Context& ctx, std::string_view file_id, const nlohmann::json& result);

  // Finishes what a stopped coordinator left undone: a scan whose walk step ended is completed
  // as its follower would have, and a scan whose probe steps have all ended gets the results not
  // yet stored, its count from its steps, and its settling. Called once at start, before steps
  // are completed.
  void Resume(const base::Context& ctx);

  // Waits for the settle tasks started so far.
  void WaitSettled() { settling_.Wait(); }

 private:
  std::recursive_mutex& LibraryMutex(std::string_view library_id);
  base::Result<std::optional<store::Scan>> WalkingScan(const base::Context& ctx,
                                                       std::string_view library_id);
  void WalkFinished(const base::Context& ctx, std::string_view scan_id, const queue::Event& e);
  // What one ended probe step leaves: its result to store, or its file to retire because the
  // probe found nothing there; and the scan it counts on (none when not counted).
  struct ProbeItem {
    std::string file_id;
    std::string scan_id;
    std::optional<store::ProbeWrite> write;
    std::optional<store::File> missing;
  };
  // `again`: the step ended before a restart; its result is stored only onto an unprobed file.
  ProbeItem ItemOf(const base::Context& ctx, const StepIDs& ids, const queue::Event& e, bool again);
  // Whether a failed step's error says that its source file is not there.
  static bool SourceIsMissing(std::string_view error);
  // Stores the items with their counts in one transaction (one by one should that fail, and a
  // count alone for an item whose result cannot be stored), then settles the scans counted full.
  void StoreItems(const base::Context& ctx, const std::vector<ProbeItem>& items);
  // The batch committed with its events journalled in the same transaction.
  base::Result<store::ProbeCommit> CommitBatch(const base::Context& ctx, store::ProbeBatch& batch);
  // What follows the counts (scan id, n) that gave (done, total): progress, settling once the
  // total is reached, and a recount of a scan none of whose probes is still out.
  void Counted(const base::Context& ctx, const std::vector<std::pair<std::string, int64_t>>& counts,
               const std::vector<std::pair<int64_t, int64_t>>& after);
  // For a completed scan none of whose probe steps is still waiting or running: stores the
  // results and missing files its follower did not, counts the scan again from its steps and
  // settles it. Whether the scan is settled now. The caller holds the library's lock.
  bool ResumeProbes(const base::Context& ctx, const store::Scan& scan);
  // The file as the probe result makes it (after pairing it with a retired file of the same
  // streams), with its signature and content version; none for a result that does not decode
  // or a retired file. Its size and time are the row's as read here: the write is refused
  // should a walk change them before it lands.
  std::optional<store::ProbeWrite> PrepareProbe(const base::Context& ctx, std::string_view file_id,
                                                const nlohmann::json& result, bool again);
  void KeepUnreadable(const base::Context& ctx, const store::Scan& scan, std::string_view result);
  void PairRenames(const base::Context& ctx, const store::Scan& scan);
  base::Status AdoptPath(const base::Context& ctx, const store::File& old_file,
                         const store::File& fresh);
  void StartProbes(const base::Context& ctx, const store::Scan& scan);
  void ProbeDone(const base::Context& ctx, std::string_view scan_id, int64_t n);
  void FinishProbing(std::string library_id, std::string scan_id);
  std::optional<store::File> PairBySignature(const base::Context& ctx, const store::File& probed,
                                             std::string_view signature);
  void ReattachOutputs(const base::Context& ctx, const store::File& f,
                       const catalogue::Prior& prior, const std::string& output_root);
  void Record(const base::Context& ctx, std::string_view kind, const store::File& f);
  void Op(const base::Context& ctx, std::string_view scan_id, std::string_view op,
          std::string_view change);
  void Publish(const ScanEvent& e) { broker_.Publish(e.scan_id, e); }

  const Repos st_;
  const std::shared_ptr<tasks::TaskService> tasks_;
  const Options opt_;
  ScanBroker broker_;
  std::mutex mus_mu_;
  // One per library; recursive, since a start that settles an ended walk starts its probes.
  std::map<std::string, std::unique_ptr<std::recursive_mutex>, std::less<>>
      library_mus_;  // by mus_mu_
  base::Tasks settling_;
};

// Deleting the walking, probing or latest completed scan of a library.
inline const base::Sentinel ErrScanInUse{"the scan is in use"};

}  // namespace salverin::api::scans
