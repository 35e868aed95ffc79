// The coordinator's registry of farm workers: what each worker's heartbeat reports is recorded
// (in one transaction per heartbeat, reading the worker's row once) and answered with the
// worker's live settings; administrators change settings, path mappings and the enabled flag,
// ask for one-shot commands and self-updates; the media side of the heartbeat resolves the
// libraries' default output stores, follows stuck shares and records media checks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "salverin/api/queue/queue.h"
#include "salverin/api/store/files.h"
#include "salverin/api/store/library.h"
#include "salverin/api/store/outputs.h"
#include "salverin/api/store/registry.h"
#include "salverin/api/store/workers.h"

namespace salverin::api::workers {

// A refused path mapping; the API answers it as a bad request.
inline const base::Sentinel ErrInvalidPathMapping{"invalid path mapping"};

// Samples kept per worker: 15 minutes of heartbeats every 5 s.
inline constexpr size_t kMetricSamples = 180;
// A worker heard from within this long counts as live.
inline constexpr base::Duration kLiveWindow = std::chrono::seconds(120);
// Workers below this version cannot update themselves.
inline constexpr char kSelfUpdateSince[] = "0.2.2";

// Folder mappings between the coordinator's view (from) and one worker's view (to). A small
// stand-in with the mapping rules the coordinator's path-mapping package keeps.
class Mapper {
 public:
  Mapper() = default;
  explicit Mapper(std::vector<store::WorkerPathMapping> mappings);
  // The worker's path of a coordinator path (unchanged when no mapping holds it).
  std::string Map(std::string_view path) const;
  // The coordinator's path of a worker path; none when no mapping reaches it.
  std::optional<std::string> Unmap(std::string_view path) const;

 private:
  std::vector<store::WorkerPathMapping> rules_;
};
// Whether path lies in root (or is root): the rest after root, else none. A root of "/" holds
// nothing.
std::optional<std::string> Relativize(std::string_view root, std::string_view path);
// A library path put under a root: empty or "." gives the root, an absolute path stays.
std::string JoinRoot(std::string_view root, std::string_view rel);

// A worker's heartbeat as the coordinator reads it.
struct Heartbeat {
  std::string hostname;
  std::string api_url;
  store::WorkerBuildInfo build;
  store::WorkerHeartbeatStats stats;
  // Kept in the order the worker wrote them; null or absent: none.
  std::optional<std::map<std::string, nlohmann::ordered_json>> capabilities;
  std::vector<nlohmann::ordered_json> render_nodes;
  store::OperationSet operations;
  std::string update_state;
  std::string update_error;
  std::optional<store::ScratchCleanReport> scratch_clean;
  std::string media_error;
  std::vector<store::MissingRoot> media_missing;
  std::optional<store::MediaCheck> media_check;
  std::optional<store::SessionReport> sessions;
  std::vector<store::WorkerMount> mounts;
  std::vector<store::MissingRoot> output_roots_missing;
  std::vector<store::StuckShareCall> share_stuck;
  // The sequence number of the last commands the worker received (0: none).
  int64_t command_seq = 0;
};
// Decodes a heartbeat body: it must be one JSON object whose members have the right types.
base::Result<Heartbeat> DecodeHeartbeat(std::string_view body);
// The body in the key order a worker writes it, leaving out what a worker leaves out.
nlohmann::ordered_json HeartbeatJSON(const Heartbeat& hb);

struct SessionEndpoint {
  std::string client;
  std::string url;
};

// The answer to a heartbeat.
struct RuntimeConfig {
  bool enabled = false;
  int64_t concurrency = 0;
  int64_t software_slots = 0;
  int64_t hardware_slots = 0;
  std::string hw_accel;
  bool abort_current = false;
  bool refresh_capabilities = false;
  bool clean_scratch = false;
  // The sequence number of the commands above; the worker echoes it in its next heartbeat and
  // the commands are repeated until it does. 0 when no command is carried.
  int64_t command_seq = 0;
  std::vector<std::string> media_roots;
  std::vector<std::string> output_roots;
  std::string target_version;
  std::string target_asset_url;
  std::string target_sha256;
  int64_t claimed_steps = 0;
  bool transcodes_paused = false;
  std::vector<std::string> paused_clients;
  std::vector<SessionEndpoint> session_endpoints;
  std::vector<std::string> tuners;
};
void to_json(nlohmann::ordered_json& j, const RuntimeConfig& c);

struct MetricSample {
  base::Time timestamp;
  double cpu_pct = 0;
  int64_t mem_rss_bytes = 0;
  int64_t disk_free_bytes = 0;
  int64_t disk_total_bytes = 0;
  int64_t net_rx_bps = 0;
  int64_t net_tx_bps = 0;
};
void to_json(nlohmann::ordered_json& j, const MetricSample& s);

struct RootSpace {
  int64_t free_bytes = 0;
  int64_t total_bytes = 0;
};

// A library's root in the coordinator's view and in one worker's view.
struct LibraryRoot {
  std::string library_id;
  std::string api_root;
  std::string worker_root;
};

struct ShareLoad {
  bool under_load = false;
  int64_t slow = 0;
  int64_t workers = 0;
};

struct UpdateSkip {
  std::string worker_id;
  std::string reason;
};
struct UpdateOutdatedResult {
  std::string version;
  std::vector<std::string> requested;
  std::vector<UpdateSkip> skipped;
};
void to_json(nlohmann::ordered_json& j, const UpdateOutdatedResult& r);

struct Options {
  // The coordinator's media root and data folder.
  std::string media_root;
  std::string data_dir;
  // The clock (tests move it).
  std::function<base::Time()> now = base::Now;
};

// The repositories the worker registry reads and writes.
struct Repos {
  std::shared_ptr<store::WorkerStore> workers;
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::ReleaseStore> releases;
  std::shared_ptr<store::StepLimitStore> step_limits;
};

class WorkerService {
 public:
  WorkerService(Repos st, Options opts);

  // The media roots of a worker as it sees them (every library's root mapped for it).
  base::Result<std::vector<std::string>> MediaRoots(const base::Context& ctx,
                                                    std::string_view worker_id);
  // The output roots the worker may write, in its view, sorted, without repeats.
  base::Result<std::vector<std::string>> OutputRoots(const base::Context& ctx,
                                                     std::string_view worker_id);

  // One heartbeat, whole: in-memory reports first, then every write in one transaction, the
  // answer built from the one read of the worker's row. Failures are "HEARTBEAT_FAILED" texts.
  base::Result<RuntimeConfig> ProcessHeartbeat(const base::Context& ctx, std::string_view id,
                                               const Heartbeat& hb);

  base::Result<std::vector<store::Worker>> List(const base::Context& ctx);
  base::Result<std::optional<store::Worker>> Get(const base::Context& ctx, std::string_view id);

  // Disabling also asks the worker, once, to abort what it runs; its steps stay with it and come
  // back through its release or the lease's expiry.
  base::Status SetEnabled(const base::Context& ctx, std::string_view id, bool enabled);
  base::Status UpdateSettings(const base::Context& ctx, std::string_view id,
                              const store::WorkerSettings& s);
  base::Status SetPathMappings(const base::Context& ctx, std::string_view id,
                               const std::vector<store::WorkerPathMapping>& mappings);
  base::Status RequestScratchClean(const base::Context& ctx, std::string_view id);
  base::Status RequestCapabilitiesRefresh(const base::Context& ctx, std::string_view id);
  base::Status RequestUpdate(const base::Context& ctx, std::string_view id,
                             std::string_view version);
  // Asks every outdated worker to update to the latest release; Docker workers and workers
  // already updating are skipped with the reason.
  base::Result<UpdateOutdatedResult> UpdateOutdated(const base::Context& ctx);
  // Runs the deletion hook first: when it fails the worker stays, and the hook's error is the
  // answer.
  base::Status Delete(const base::Context& ctx, std::string_view id);
  // Set during assembly: what else goes with a deleted worker (its certificates).
  void OnDelete(std::function<base::Status(const base::Context&, std::string_view)> fn) {
    on_delete_ = std::move(fn);
  }
  std::vector<MetricSample> GetMetrics(std::string_view id) const;
  // Set during assembly: called after a heartbeat's session report (none when the worker runs
  // no sessions) was stored; its failure is logged and never fails the heartbeat.
  using SessionsHook = std::function<base::Status(const base::Context&, std::string_view,
                                                  const std::optional<store::SessionReport>&)>;
  void OnSessionsReported(SessionsHook fn) { on_sessions_ = std::move(fn); }

  // Clears a library's default output store so that the next worker's report sets it again;
  // false for an unknown library.
  base::Result<bool> ResetDefaultOutputRoot(const base::Context& ctx, std::string_view library_id);
  std::optional<std::map<std::string, RootSpace>> OutputRootSpace() const;
  base::Result<std::vector<store::MediaCheck>> ListMediaChecks(const base::Context& ctx,
                                                               std::string_view worker_id,
                                                               int64_t since_ms, int64_t until_ms,
                                                               int64_t limit);
  base::Result<ShareLoad> GetShareLoad(const base::Context& ctx);
  // The operation catalogue with the live workers that offer each operation.
  base::Result<std::vector<nlohmann::json>> Catalogue(const base::Context& ctx);

  // Parts of a heartbeat, public for the tests of each.
  void RecordScratchClean(std::string_view id, store::ScratchCleanReport report);
  void RecordShareStuck(std::string_view id, const std::vector<store::StuckShareCall>& calls);
  base::Status RecordMediaCheck(const base::Context& ctx, std::string_view id, int64_t net_rx_bps,
                                store::MediaCheck check);

  // A failure injected before the session report is stored (tests only).
  std::function<base::Status()> fail_sessions_for_tests;

 private:
  std::function<base::Status(const base::Context&, std::string_view)> on_delete_;
  SessionsHook on_sessions_;
  struct Commands {
    int64_t seq = 0;
    bool abort = false;
    bool refresh = false;
    bool clean = false;
  };
  struct StuckReport {
    std::vector<store::StuckShareCall> calls;
    base::Time at;
  };

  base::Status ApplyUpdateProgress(const base::Context& ctx, store::WorkerStore& tx,
                                   store::Worker& w, const Heartbeat& hb);
  base::Status RecordUnreachableLibraries(const base::Context& ctx, store::WorkerStore& tx,
                                          const store::Worker& w,
                                          const std::vector<LibraryRoot>& roots,
                                          const std::vector<store::MissingRoot>& missing);
  base::Status RecordOutputStore(const base::Context& ctx, store::WorkerStore& tx,
                                 const store::Worker& w, const Mapper& m,
                                 std::vector<store::Library>& libs,
                                 const std::vector<LibraryRoot>& roots, const Heartbeat& hb);
  std::optional<std::string> DefaultOutputRoot(const Mapper& m, const store::WorkerMount& mount);
  base::Result<RuntimeConfig> BuildConfig(const base::Context& ctx, store::WorkerStore& tx,
                                          store::Worker& w, const Mapper& m,
                                          const std::vector<store::Library>& libs,
                                          const Heartbeat& hb, Commands& next);
  std::vector<LibraryRoot> RootsOf(const Mapper& m, const std::vector<store::Library>& libs) const;
  std::vector<std::string> OutputRootsOf(const Mapper& m,
                                         const std::vector<store::Library>& libs) const;
  void Annotate(const base::Context& ctx, std::vector<store::Worker>& ws);
  void AppendSample(std::string_view id, const store::WorkerHeartbeatStats& s);

  Repos st_;
  Options opts_;

  mutable std::mutex mu_;  // guards the maps below
  std::set<std::string, std::less<>> refresh_pending_;
  std::set<std::string, std::less<>> clean_pending_;
  std::map<std::string, Commands, std::less<>> outstanding_;
  std::map<std::string, store::ScratchCleanReport, std::less<>> clean_reports_;
  std::map<std::string, StuckReport, std::less<>> share_stuck_;
  int64_t next_seq_ = 0;

  mutable std::shared_mutex metrics_mu_;
  std::map<std::string, std::vector<MetricSample>, std::less<>> metrics_;

  mutable std::mutex space_mu_;
  std::map<std::string, RootSpace> root_space_;
  std::atomic<int64_t> last_prune_{0};
};

// The repositories of the libraries' share limits.
struct ShareRepos {
  std::shared_ptr<store::LibraryStore> libraries;
  std::shared_ptr<store::StepLimitStore> step_limits;
};

// The share limit covering a library's root, created when missing; empty without a step-limit
// repository, and when ensuring it fails (logged: the library's steps then run without one).
std::string EnsureShare(const base::Context& ctx, const ShareRepos& st, std::string_view media_root,
                        const store::Library& lib);
// EnsureShare for every library; only a failure to list them is returned.
base::Status EnsureLibraryShares(const base::Context& ctx, const ShareRepos& st,
                                 std::string_view media_root);

// The share limits of the files of one submission, each library looked up once.
class ShareLookup {
 public:
  ShareLookup(ShareRepos st, std::string media_root)
      : st_(std::move(st)), media_root_(std::move(media_root)) {}
  std::string ForFile(const base::Context& ctx, const store::File& f);

 private:
  ShareRepos st_;
  std::string media_root_;
  std::map<std::string, std::string> by_library_;
};

// The queue's writer of output records over the file-output repository.
class OutputRecorder : public queue::FileOutputs {
 public:
  explicit OutputRecorder(std::shared_ptr<store::FileOutputStore> outputs)
      : outputs_(std::move(outputs)) {}
  base::Status Upsert(const base::Context& ctx, const queue::Output& o) override;

 private:
  std::shared_ptr<store::FileOutputStore> outputs_;
};

// The checks of the editable settings, in order; the first failure's sentence.
// The accelerator check loads the worker only when an accelerator is named.
base::Status ValidateSettings(
    const store::WorkerSettings& s,
    const std::function<base::Result<store::WorkerCapabilities>()>& capabilities);

}  // namespace salverin::api::workers
