// The scans of the coordinator's libraries: one row of `scans` per scan, which a walk step
// carries out (file_count, detail) and probe steps follow (probe_total, probe_done).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace salverin::api::store {

// "pending", "running", "completed", "failed" or "cancelled".
using ScanState = std::string;
inline constexpr char kScanPending[] = "pending";
inline constexpr char kScanRunning[] = "running";
inline constexpr char kScanCompleted[] = "completed";
inline constexpr char kScanFailed[] = "failed";
inline constexpr char kScanCancelled[] = "cancelled";

struct Scan {
  std::string id;
  std::string root;  // the library folder the walk starts from
  std::string library_id;
  ScanState state = kScanPending;
  int64_t file_count = 0;  // entries the walk recorded so far
  std::string error_msg;
  base::Time created_at;
  base::Time updated_at;
  std::string task_id;  // the walk step
  int64_t probe_total = 0;
  int64_t probe_done = 0;
  std::optional<base::Time> started_at;    // first time it ran
  std::optional<base::Time> completed_at;  // when it reached a final state
  std::string detail;                      // progress text while walking
  std::string folder;  // the library's sub-folder a partial scan covers; empty for all of it
};
// Keys in the record's order; library_id, task_id, started_at, completed_at, detail and folder
// are left out when empty.
void to_json(nlohmann::ordered_json& j, const Scan& s);

// The files a completed scan of a library saw, as they stand now. A walk takes each row it sees
// into its own scan as it goes (and a failed or cancelled walk leaves them there), so while a
// later scan walks, or after one failed, some of the completed scan's files carry that later
// scan's id; they are still the completed scan's files. What the later scan found first is not.
struct ScanView {
  std::string library_id;
  std::string scan_id;             // the completed scan
  std::vector<std::string> later;  // the library's scans begun since that did not complete
};

class ScanStore {
 public:
  virtual ~ScanStore() = default;
  // Stores a new scan with the record's times; probe counters 0, no start or end yet.
  virtual base::Status Insert(const base::Context& ctx, const Scan& s) = 0;
  virtual base::Result<std::optional<Scan>> GetByID(const base::Context& ctx,
                                                    std::string_view id) = 0;
  // Every scan, newest first.
  virtual base::Result<std::vector<Scan>> List(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<Scan>> ListRecent(const base::Context& ctx, int64_t limit) = 0;
  // The library's newest scan that is pending or running, or completed with probes still out.
  virtual base::Result<std::optional<Scan>> ActiveForLibrary(const base::Context& ctx,
                                                             std::string_view library_id) = 0;
  // The library's newest scan that is pending or running.
  virtual base::Result<std::optional<Scan>> WalkingForLibrary(const base::Context& ctx,
                                                              std::string_view library_id) = 0;
  // Sets the state and error text. "running" also sets started_at the first time; a final
  // state sets completed_at and clears detail.
  virtual base::Status UpdateState(const base::Context& ctx, std::string_view id,
                                   std::string_view state, std::string_view error_msg) = 0;
  virtual base::Status IncrFileCount(const base::Context& ctx, std::string_view id, int64_t n) = 0;
  // The walk step (empty unlinks it).
  virtual base::Status SetTask(const base::Context& ctx, std::string_view id,
                               std::string_view task_id) = 0;
  virtual base::Status SetDetail(const base::Context& ctx, std::string_view id,
                                 std::string_view detail) = 0;
  // Sets the number of probe steps and starts counting them from 0.
  virtual base::Status SetProbeTotal(const base::Context& ctx, std::string_view id, int64_t n) = 0;
  // Adds n to the probes done, never above the total; gives (done, total) as they stand after
  // this very increment, so that of concurrent callers (and a recount) exactly one sees done
  // reach total. (0, 0) for an unknown scan and for one whose probes are all counted already.
  virtual base::Result<std::pair<int64_t, int64_t>> IncrProbeDone(const base::Context& ctx,
                                                                  std::string_view id,
                                                                  int64_t n) = 0;
  // Every scan that has not settled: pending or running, or completed with probes still out;
  // oldest first.
  virtual base::Result<std::vector<Scan>> ListUnsettled(const base::Context& ctx) = 0;
  // Whether one of the scan's probe steps has not ended (neither succeeded, failed nor
  // cancelled). Asked after each count of ended probes: it stops at the first such step instead
  // of counting a large library's waiting probes every time.
  virtual base::Result<bool> AnyUnfinishedProbe(const base::Context& ctx, std::string_view id) = 0;
  // Counts the scan's probes again from its steps: every probe not waiting or running is done
  // (an ended step, or a file no step was made for). Only a completed scan with probes out is
  // counted, and its count only grows. Gives (done, total) when this call raised the count,
  // none otherwise; so of concurrent callers at most one sees done reach total.
  virtual base::Result<std::optional<std::pair<int64_t, int64_t>>> RecountProbes(
      const base::Context& ctx, std::string_view id) = 0;
  // Deletes the scan's file rows and the scan in one transaction: both or neither.
  virtual base::Status Delete(const base::Context& ctx, std::string_view id) = 0;
  // The library's newest completed scan.
  virtual base::Result<std::optional<Scan>> GetLatestCompletedForLibrary(
      const base::Context& ctx, std::string_view library_id) = 0;
  // The ids of the scans of the completed scan's library begun after it that did not complete
  // (walking, failed or cancelled), newest first.
  virtual base::Result<std::vector<std::string>> UnfinishedSince(const base::Context& ctx,
                                                                 const Scan& completed) = 0;
  // The library's newest completed scan of the whole library (no folder).
  virtual base::Result<std::optional<Scan>> LatestFullCompletedForLibrary(
      const base::Context& ctx, std::string_view library_id) = 0;
};

// The view of the scan's files: with the library's unfinished later scans when it is the
// library's latest completed scan, else its own rows only.
base::Result<ScanView> ViewOfScan(const base::Context& ctx, ScanStore& scans, const Scan& scan);

}  // namespace salverin::api::store
