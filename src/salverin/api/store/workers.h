// Farm workers as the coordinator knows them: one row per worker it has heard from, with what an
// operator set, what the heartbeats report and what the coordinator keeps about the worker
// (recent step failures, an abort request, a target version), side tables of path mappings and
// unreachable libraries and output roots, the availability verdict computed on every read, and
// the history of media-share checks from which a slow share is judged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "database/db/db.h"
#include "salverin/api/store/runs.h"

namespace salverin::api::store {

// Workers below this version get no work.
inline constexpr char kMinSupportedWorkerVersion[] = "0.1.0";
// Limits of the availability verdict.
inline constexpr double kMemoryPressureRatio = 0.9;
inline constexpr int64_t kErrorThreshold = 3;
inline constexpr base::Duration kOfflineAfter = std::chrono::seconds(120);
inline constexpr base::Duration kShareSlowWindow = std::chrono::seconds(60);
inline constexpr int64_t kShareSlowMinChecks = 3;
// A worker keeps its newest recorded failures only.
inline constexpr int64_t kWorkerErrorsKept = 50;

// The schedule of a new worker: every day, the whole day, in UTC. "24:00" is accepted as an end
// only, meaning midnight at the end of the day.
inline constexpr char kDefaultScheduleStart[] = "00:00";
inline constexpr char kDefaultScheduleEnd[] = "24:00";

// A worker's streaming sessions as it reports them, kept as JSON.
struct SessionReport {
  std::vector<std::string> kinds;
  std::vector<std::string> tuners;
  std::vector<std::string> cached;
  std::vector<std::string> linked;
  int64_t running = 0;
  int64_t readers = 0;
  int64_t recordings = 0;
  int64_t hardware_transcodes = 0;
  int64_t software_transcodes = 0;
  int64_t cache_bytes = 0;
  bool operator==(const SessionReport&) const = default;

  // A sanitised copy: the known kinds ("vod", "live", "record", "file") once each; tuner
  // addresses in media::session::TunerURL's form, each once, dropping those that do not read or
  // exceed 128 bytes; linked and cached names (1 to 128 letters, digits, "-", "." and "_", not
  // beginning with ".") once each, at most 1024 cached; negative counters as 0. Order of first
  // appearance.
  SessionReport Clean() const;
};

void to_json(nlohmann::ordered_json& j, const SessionReport& r);
// Throws nlohmann's errors on members of the wrong type.
void from_json(const nlohmann::json& j, SessionReport& r);

// The availability verdict of a worker; the reasons come in a fixed order.
inline constexpr char kAvailable[] = "available";
inline constexpr char kUnavailable[] = "unavailable";
inline constexpr char kReasonAdminDisabled[] = "admin_disabled";
inline constexpr char kReasonOutdatedVersion[] = "outdated_version";
inline constexpr char kReasonDiskPressure[] = "disk_pressure";
inline constexpr char kReasonMemoryPressure[] = "memory_pressure";
inline constexpr char kReasonErrorThreshold[] = "error_threshold";
inline constexpr char kReasonOffline[] = "offline";
inline constexpr char kReasonMediaUnavailable[] = "media_unavailable";
inline constexpr char kReasonPaused[] = "paused";
inline constexpr char kReasonOutsideSchedule[] = "outside_schedule";
// Added by the worker registry, after the store's reasons.
inline constexpr char kReasonShareStuck[] = "share_stuck";

struct WorkerAvailability {
  std::string status;
  std::vector<std::string> reasons;
  bool operator==(const WorkerAvailability&) const = default;
};

struct WorkerPathMapping {
  std::string worker_id;  // not written to JSON
  std::string from;
  std::string to;
  bool operator==(const WorkerPathMapping&) const = default;
};

struct UnreachableLibrary {
  std::string library_id;
  std::string name;      // the library's name
  std::string api_root;  // JSON "path"
  std::string reason;
};

struct UnreachableOutputRoot {
  std::string root;
  std::string reason;
};

struct WorkerError {
  int64_t id = 0;
  std::string worker_id;
  std::string task_id;
  std::string run_id;
  std::string step_type;
  std::string src_path;
  std::string error;
  base::Time created_at;
};
void to_json(nlohmann::ordered_json& j, const WorkerError& e);

// A step the worker holds now.
struct WorkerRun {
  std::string task_id;
  std::string run_id;
  std::string job_id;
  std::string workflow_id;
  std::string file_id;
  std::string src_path;
  std::string title;
  RunStep step;
  RunStatus status;
  std::string slot;
};

struct ScratchCleanReport {
  int64_t removed_dirs = 0;
  int64_t removed_bytes = 0;
  int64_t skipped_in_use = 0;
  int64_t running_jobs = 0;
  base::Time at;
};

struct StuckShareCall {
  std::string op;
  std::string path;
  base::Time since;
};

// Hardware-acceleration records of a worker, kept as the worker reported them: the capability
// map is keyed by acceleration name, the render nodes are the detected devices.
using WorkerCapabilities = std::map<std::string, nlohmann::json>;

struct WorkerSettings {
  std::string display_name;
  int64_t concurrency = 2;
  int64_t software_slots = 1;
  int64_t hardware_slots = 2;
  int64_t kavrin_reserve = 1;
  std::string hw_accel;
  bool schedule_enabled = false;
  std::optional<std::vector<int64_t>> schedule_days = std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6};
  std::string schedule_start = kDefaultScheduleStart;
  std::string schedule_end = kDefaultScheduleEnd;
  std::string schedule_timezone;
};

struct WorkerBuildInfo {
  std::string version;
  std::string os;
  std::string arch;
  bool docker = false;
};

struct WorkerHeartbeatStats {
  int64_t net_rx_bps = 0;
  int64_t net_tx_bps = 0;
  double cpu_pct = 0;
  int64_t mem_rss_bytes = 0;
  int64_t mem_total_bytes = 0;
  int64_t disk_free_bytes = 0;
  int64_t disk_total_bytes = 0;
};

struct Worker {
  std::string id;
  std::string hostname;
  std::string display_name;
  bool enabled = false;
  int64_t concurrency = 0;
  int64_t software_slots = 0;
  int64_t hardware_slots = 0;
  int64_t kavrin_reserve = 0;
  std::string hw_accel;
  std::string media_error;
  std::optional<SessionReport> sessions;
  std::string api_url;
  std::string version;
  std::string os;
  std::string arch;
  WorkerCapabilities capabilities;
  OperationSet operations;
  std::vector<nlohmann::json> render_nodes;
  base::Time last_seen_at;
  base::Time created_at;
  std::vector<WorkerPathMapping> path_mappings;
  std::vector<UnreachableLibrary> unreachable_libraries;
  std::vector<UnreachableOutputRoot> unreachable_output_roots;
  int64_t net_rx_bps = 0;
  int64_t net_tx_bps = 0;
  std::optional<base::Time> stats_updated_at;
  double cpu_pct = 0;
  int64_t mem_rss_bytes = 0;
  int64_t mem_total_bytes = 0;
  int64_t disk_free_bytes = 0;
  int64_t disk_total_bytes = 0;
  int64_t uncleared_error_count = 0;
  WorkerAvailability availability;
  bool share_slow = false;
  bool docker = false;
  // Set by the worker registry, not stored.
  bool update_available = false;
  std::string latest_version;
  std::optional<ScratchCleanReport> last_scratch_clean;
  std::vector<StuckShareCall> share_stuck;
  bool paused = false;
  bool schedule_enabled = false;
  std::optional<std::vector<int64_t>> schedule_days;
  std::string schedule_start;
  std::string schedule_end;
  std::string schedule_timezone;
  std::string target_version;
  std::string update_state;
  std::string update_error;
  std::optional<base::Time> update_requested_at;
  std::vector<WorkerRun> current_runs;
};
void to_json(nlohmann::ordered_json& j, const Worker& w);

// One check of a worker's media share.
struct MediaCheck {
  std::string worker_id;
  int64_t at_ms = 0;
  std::string outcome;  // "ok", "partial", "error" or "timeout"
  int64_t wait_ms = 0;
  int64_t probe_ms = 0;
  std::string error;
  int64_t running_jobs = 0;
  int64_t net_rx_bps = 0;
  bool operator==(const MediaCheck&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MediaCheck& c);

// The records of a worker's heartbeat, decoded from its JSON (missing members keep their zero
// values; times are RFC 3339 texts, the zero time when they do not parse; a member of the wrong
// type throws nlohmann's errors).
struct MissingRoot {
  std::string root;
  std::string reason;
};
struct WorkerMount {
  std::string root;
  std::string mount_point;
  std::string fs_type;
  bool system_disk = false;
  int64_t free_bytes = 0;
  int64_t total_bytes = 0;
};
void from_json(const nlohmann::json& j, WorkerBuildInfo& b);
void from_json(const nlohmann::json& j, WorkerHeartbeatStats& s);
void from_json(const nlohmann::json& j, ScratchCleanReport& r);
void from_json(const nlohmann::json& j, MissingRoot& r);
void from_json(const nlohmann::json& j, WorkerMount& m);
void from_json(const nlohmann::json& j, StuckShareCall& c);
void from_json(const nlohmann::json& j, MediaCheck& c);
void to_json(nlohmann::ordered_json& j, const WorkerBuildInfo& b);
void to_json(nlohmann::ordered_json& j, const WorkerHeartbeatStats& s);
void to_json(nlohmann::ordered_json& j, const ScratchCleanReport& r);
void to_json(nlohmann::ordered_json& j, const MissingRoot& r);
void to_json(nlohmann::ordered_json& j, const WorkerMount& m);
void to_json(nlohmann::ordered_json& j, const StuckShareCall& c);
void to_json(nlohmann::ordered_json& j, const WorkerPathMapping& m);
void to_json(nlohmann::ordered_json& j, const WorkerAvailability& a);

struct MediaCheckFilter {
  std::string worker_id;  // empty: every worker
  int64_t since_ms = 0;
  int64_t until_ms = 0;  // 0 or less: no upper bound
  int64_t limit = 0;
};

// The least free work space, in bytes, a worker must report to claim steps and to count as
// available, unless the coordinator is configured otherwise.
inline constexpr int64_t kDefaultMinDiskFreeBytes = int64_t{20} << 30;

// The verdict on a worker record at `now`; a worker with less than min_disk_free bytes of free
// work space is under disk pressure.
WorkerAvailability ComputeAvailability(const Worker& w, base::Time now, int64_t min_disk_free);
// Whether `t` lies in the weekly window: days 0 (Sunday) to 6, "HH:MM" start and end in the
// named zone (UTC when empty or unknown). An invalid start or end never keeps a worker out; a
// start equal to the end is the whole day; an end before the start runs over midnight, the part
// after midnight belonging to the day the window opened.
bool IsWithinSchedule(base::Time t, const std::optional<std::vector<int64_t>>& days,
                      std::string_view start, std::string_view end, std::string_view zone);
// Minutes since midnight of an "HH:MM" text (hours 00 to 23); "24:00" only when as_end.
std::optional<int> ParseHHMM(std::string_view text, bool as_end = false);
// The start of the share-slowness window before `now`, in Unix milliseconds.
int64_t ShareSlowSince(base::Time now);
// Whether the worker's share is slow now, on any querier (the claim passes its transaction).
base::Result<bool> WorkerShareSlow(const base::Context& ctx, kavrin::db::Querier& q,
                                   std::string_view worker_id);

// The day list's text form.
std::string DaysToCSV(const std::optional<std::vector<int64_t>>& days);
std::optional<std::vector<int64_t>> CSVToDays(std::string_view text);

class WorkerStore {
 public:
  virtual ~WorkerStore() = default;
  // Runs fn with a store bound to one transaction, committed when fn succeeds and rolled back
  // otherwise; the bound store's own multi-statement writes join that transaction.
  virtual base::Status InTx(const base::Context& ctx,
                            const std::function<base::Status(WorkerStore&)>& fn) = 0;
  // Sets a library's default output root only while none is set; whether it was set. Here so
  // that a heartbeat writes it inside its own transaction.
  virtual base::Result<bool> SetLibraryDefaultOutputRoot(const base::Context& ctx,
                                                         std::string_view library_id,
                                                         std::string_view root) = 0;
  // Clears it, so that the next report sets it again; false for an unknown library.
  virtual base::Result<bool> ClearLibraryDefaultOutputRoot(const base::Context& ctx,
                                                           std::string_view library_id) = 0;
  // First contact creates the row; later ones replace the host name, the address (unless the
  // new one is empty) and the last-seen time.
  virtual base::Status Upsert(const base::Context& ctx, std::string_view id,
                              std::string_view hostname, std::string_view api_url) = 0;
  // Every worker by id, each assembled with its side tables, steps and verdicts.
  virtual base::Result<std::vector<Worker>> List(const base::Context& ctx) = 0;
  virtual base::Result<std::optional<Worker>> GetByID(const base::Context& ctx,
                                                      std::string_view id) = 0;
  virtual base::Result<std::vector<WorkerPathMapping>> GetPathMappings(const base::Context& ctx,
                                                                       std::string_view id) = 0;
  virtual base::Status SetPathMappings(const base::Context& ctx, std::string_view id,
                                       const std::vector<WorkerPathMapping>& mappings) = 0;
  // Replace the set unless it is unchanged (then nothing is written).
  virtual base::Status SetUnreachableLibraries(const base::Context& ctx, std::string_view id,
                                               const std::vector<UnreachableLibrary>& libs) = 0;
  virtual base::Status SetUnreachableOutputRoots(
      const base::Context& ctx, std::string_view id,
      const std::vector<UnreachableOutputRoot>& roots) = 0;
  // "worker not found: <id>" when there was no row.
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Status UpdateStats(const base::Context& ctx, std::string_view id,
                                   const WorkerHeartbeatStats& stats) = 0;
  virtual base::Status SetBuildInfo(const base::Context& ctx, std::string_view id,
                                    const WorkerBuildInfo& info) = 0;
  // True when a row changed to a new, non-empty media error.
  virtual base::Result<bool> SetMediaError(const base::Context& ctx, std::string_view id,
                                           std::string_view error) = 0;
  // Keeps the report sanitised (SessionReport::Clean); none is kept as ''.
  virtual base::Status SetSessions(const base::Context& ctx, std::string_view id,
                                   const std::optional<SessionReport>& report) = 0;
  // Counts one step failure against the worker and keeps its newest 50 records.
  virtual base::Status IncrementErrorCount(const base::Context& ctx, std::string_view id,
                                           const WorkerError& e) = 0;
  virtual base::Result<std::vector<WorkerError>> ListErrors(const base::Context& ctx,
                                                            std::string_view id) = 0;
  virtual base::Status ClearErrorCount(const base::Context& ctx, std::string_view id) = 0;
  // Disabling also asks the worker to abort its step; enabling withdraws that.
  virtual base::Status SetEnabled(const base::Context& ctx, std::string_view id, bool enabled) = 0;
  virtual base::Status UpdateSettings(const base::Context& ctx, std::string_view id,
                                      const WorkerSettings& s) = 0;
  virtual base::Status SetPaused(const base::Context& ctx, std::string_view id, bool paused) = 0;
  virtual base::Status SetCapabilities(const base::Context& ctx, std::string_view id,
                                       const WorkerCapabilities& caps,
                                       const std::optional<std::vector<nlohmann::json>>& nodes) = 0;
  virtual base::Status SetOperations(const base::Context& ctx, std::string_view id,
                                     const OperationSet& ops) = 0;
  // Reads and clears the abort request in one transaction; an unknown id is an error.
  virtual base::Result<bool> ConsumeAbortPending(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Status SetTargetVersion(const base::Context& ctx, std::string_view id,
                                        std::string_view version) = 0;
  virtual base::Status SetUpdateState(const base::Context& ctx, std::string_view id,
                                      std::string_view state, std::string_view error) = 0;

  // Media checks. An unknown worker's check is dropped without error.
  virtual base::Status RecordMediaCheck(const base::Context& ctx, const MediaCheck& c) = 0;
  // By at_ms, then worker.
  virtual base::Result<std::vector<MediaCheck>> ListMediaChecks(const base::Context& ctx,
                                                                const MediaCheckFilter& f) = 0;
  // Deletes every check before `before_ms`; how many.
  virtual base::Result<int64_t> PruneMediaChecks(const base::Context& ctx, int64_t before_ms) = 0;
};

}  // namespace salverin::api::store
