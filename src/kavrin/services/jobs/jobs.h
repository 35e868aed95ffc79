// The server's background jobs: the nine kinds of derived-media work, the job service that owns
// them, and its planner.
//
// Jobs live in the catalogue's `jobs` table, one per kind and target. The service loop plans
// every 30 s or when kicked: for every kind it applies the settings switch, the schedule rules
// and the per-library overrides, prunes queued work they no longer allow and tops up the local
// queue from the catalogue's candidate queries. Work of farm-linked libraries is never queued
// here; only subtitle extraction of libraries without a link and the guide download are. The loop
// also withdraws dispatch records that earlier servers left behind and purges finished jobs once
// an hour. Running jobs reserve headroom on their worker, which the now-playing tracker reads
// through Reserved.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kavrin/data/settings/service.h"
#include "kavrin/data/sharepath/sharepath.h"
#include "kavrin/data/store/base.h"
#include "kavrin/data/store/candidates.h"
#include "kavrin/data/store/files.h"
#include "kavrin/data/store/jobs.h"
#include "kavrin/data/store/libraries.h"
#include "kavrin/data/store/marker_tasks.h"
#include "kavrin/data/store/media_records.h"
#include "kavrin/data/store/subtitle_rows.h"
#include "kavrin/fleet/farmclient/farmclient.h"
#include "kavrin/services/jobs/overview.h"
#include "kavrin/services/preview/preview.h"

namespace kavrin::jobs {

class MarkerWork;

// The fixed properties of one job kind.
struct Kind {
  std::string_view name;
  std::string_view label;
  std::string_view resource;  // "gpu", "cpu" or "io"
  // The word under which the settings hold the kind's switch, window and library override;
  // empty for the guide.
  std::string_view word;
  // The share of a worker's capacity one running job of the kind counts as.
  double weight = 0;
  base::Duration no_progress{};
  base::Duration longest{};
};

// The nine kinds in planning order.
const std::array<Kind, 9>& Kinds();
// The kind of that name and true; the empty record and false for an unknown name.
std::pair<Kind, bool> KindOf(std::string_view name);
// "GPU queue", "CPU queue" or "Disk queue"; empty for an unknown resource.
std::string_view ResourceLabel(std::string_view resource);

// The largest number of queued, unforced jobs of a kind, and the room a kind must have before it
// is topped up.
inline constexpr int64_t kQueueCap = 100;
inline constexpr int64_t kRefillRoom = 26;
// The name under which the built-in runner claims.
inline constexpr std::string_view kAPIWorker = "api";

// Reports a running job's progress; each call replaces the whole record.
using ProgressFunc = std::function<void(const preview::JobProgress&)>;

// The message of a finish or heartbeat for a job that is no longer the worker's running job.
inline const base::Sentinel ErrNotRunning{"job is not running on this worker"};

// The subtitle service as the planner and the built-in runner use it.
class Subtitles {
 public:
  virtual ~Subtitles() = default;
  // Subtitle tracks still to extract in libraries outside the set, at most limit.
  virtual base::Status Candidates(const base::Context& ctx, const std::set<std::string>& excluded,
                                  int64_t limit, std::vector<store::JobCandidate>* out) = 0;
  // Why subtitle work waits; empty when it does not.
  virtual std::string Waiting() = 0;
  // Extracts the track of the target ("<file id>:<index>"), reporting progress.
  virtual base::Status Extract(const base::Context& ctx, std::string_view target,
                               const ProgressFunc& report) = 0;
};

// The guide synchronisation as the planner uses it.
class Guide {
 public:
  virtual ~Guide() = default;
  // Whether guide data is set up.
  virtual bool Configured() = 0;
  // The guide targets that need a download.
  virtual base::Result<std::vector<store::JobCandidate>> Due(const base::Context& ctx) = 0;
  // Downloads the guide data of the target, reporting progress.
  virtual base::Status Sync(const base::Context& ctx, std::string_view target,
                            const ProgressFunc& report) = 0;
  // Whether guide work is on, and why it waits (empty when it does not).
  virtual std::pair<bool, std::string> State() { return {Configured(), ""}; }
};

// The farm coordinator as the job service uses it.
class Salverin {
 public:
  virtual ~Salverin() = default;
  // Cancels the external task; a task the farm no longer knows counts as cancelled.
  virtual base::Status Cancel(const base::Context& ctx, std::string_view external_id) = 0;
  virtual bool Connected() = 0;
};

// The farm's workflow runs.
class WorkflowRunner {
 public:
  virtual ~WorkflowRunner() = default;
  // Runs the workflow over the farm files; farmclient::ErrWorkflowOff when it is switched off.
  virtual base::Result<farmclient::RunOutcome> RunWorkflow(const base::Context& ctx,
                                                           std::string_view name,
                                                           const std::vector<std::string>& file_ids,
                                                           int64_t priority, bool force) = 0;
};

// The farm's single tasks.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual base::Result<farmclient::Task> EnqueueOperation(const base::Context& ctx,
                                                          const farmclient::Operation& op) = 0;
  // The tasks with these external ids that the farm knows, by external id.
  virtual base::Result<std::map<std::string, farmclient::Task>> List(
      const base::Context& ctx, const std::vector<std::string>& external_ids) = 0;
};

// A letterbox detected on the farm.
struct FarmCrop {
  std::optional<store::Crop> crop;  // none when no bars were found
  bool detected = false;            // false when the farm could not tell
};

// What the job service needs of the subtitle service for the tracks the farm extracts.
class LinkedSubtitles {
 public:
  virtual ~LinkedSubtitles() = default;
  // Saves the finished subtitle file at the server path as the track's and marks it "ready".
  virtual base::Status Adopt(const base::Context& ctx, std::string_view file_id, int64_t index,
                             std::string_view path) = 0;
  // Up to limit tracks to extract outside the libraries, walked from the cursor's position.
  virtual base::Status CandidatesIn(const base::Context& ctx, std::string_view cursor,
                                    const std::set<std::string>& excluded, int64_t limit,
                                    std::vector<store::JobCandidate>* out) = 0;
  // The track becomes "failed" with the sentence.
  virtual base::Status FailTrack(const base::Context& ctx, std::string_view file_id, int64_t index,
                                 std::string_view sentence) = 0;
  // The farm holds the work for the track: it becomes "extracting".
  virtual base::Status MarkRequested(const base::Context& ctx, std::string_view file_id,
                                     int64_t index) = 0;
};

// What the job service reads of the farm's libraries and workers.
class SalverinInfo {
 public:
  virtual ~SalverinInfo() = default;
  virtual base::Result<farmclient::Library> GetLibrary(const base::Context& ctx,
                                                       std::string_view id) = 0;
  virtual base::Result<std::vector<farmclient::Worker>> Workers(const base::Context& ctx) = 0;
};

// The name of the farm workflow that extracts text subtitle tracks.
inline constexpr std::string_view kSubtitlesWorkflow = "kavrin-subtitles";

// Gives the share map in force.
using ShareFunc = std::function<sharepath::Map(const base::Context&)>;

// File ids split into those the farm serves (id to farm file id) and the rest, in given order.
struct Split {
  std::map<std::string, std::string> linked;
  std::vector<std::string> rest;
};

struct Options {
  // How often the loop plans without a kick.
  base::Duration tick = std::chrono::seconds(30);
  // The clock; null: the system clock.
  base::NowFunc now;
  // The built-in runner: how long an inactive runner waits before it looks at the settings
  // again, how long it waits when there is nothing to claim, how often a running job's progress
  // is looked at, and after how long an unchanged progress is sent again.
  base::Duration runner_idle = std::chrono::seconds(30);
  base::Duration runner_poll = std::chrono::seconds(15);
  base::Duration heartbeat = std::chrono::seconds(2);
  base::Duration resend = std::chrono::seconds(10);
};

class Service {
 public:
  // db and settings outlive the service; subtitles may be null.
  Service(store::DB* db, settings::Service* settings, std::shared_ptr<Subtitles> subtitles,
          Options opts = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Set during start-up, before Run and the other tasks start.
  void SetSubtitles(std::shared_ptr<Subtitles> s) { subtitles_ = std::move(s); }
  void SetGuide(std::shared_ptr<Guide> g) { guide_ = std::move(g); }
  void SetSalverin(std::shared_ptr<Salverin> s, std::string web, ShareFunc share);
  void SetMediaRoot(std::string root) { media_root_ = std::move(root); }
  // The farm's workflow runs and the subtitle service's side of farm extraction.
  void SetWorkflows(std::shared_ptr<WorkflowRunner> w) { workflows_ = std::move(w); }
  void SetLinkedSubtitles(std::shared_ptr<LinkedSubtitles> s) { linked_subs_ = std::move(s); }

  // The service loop; returns when ctx ends.
  void Run(const base::Context& ctx);
  // Asks for a planning pass now and for the blocked pairs to be computed again. Never blocks; a
  // kick that is still pending absorbs this one.
  void Kick();
  // A kick for the library's own work (files listed, probes stored): its pass waits until the
  // planner has rested three times as long as its last pass took, unless a kick comes meanwhile,
  // so that however long a pass over a large library takes, passes asked for by a stream of
  // probes take at most a quarter of the planner's time.
  void Nudge();
  // The summed weight of the running jobs on the worker.
  double Reserved(std::string_view worker);

  // Whether the kind's settings switch is on, and the sentence that says it is off.
  static std::pair<bool, std::string> MasterSwitch(const settings::Settings& s, const Kind& kind);
  // Rebuilds the running set from the catalogue.
  void Reload(const base::Context& ctx);

  // --- planning
  // One planning pass; failures are logged.
  void Plan(const base::Context& ctx);
  // `farm_view` is the libraries as the farm submissions see them: a library still waiting for
  // its files' probes counts as one the farm does not serve, so its derived media waits.
  base::Status PlanKind(const base::Context& ctx, const std::vector<store::Library>& libraries,
                        const std::vector<store::Library>& farm_view,
                        const std::vector<std::string>& paused, const settings::Settings& s,
                        const Kind& kind);
  // The libraries of the farm whose derived media waits for their probes.
  std::set<std::string> AwaitingProbes(const base::Context& ctx);
  // The libraries the kind leaves alone whatever the time.
  static std::vector<std::string> Excluded(const std::vector<store::Library>& libraries,
                                           const settings::Settings& s, const Kind& kind);
  // At most limit targets still needing the kind, outside the excluded libraries.
  base::Result<std::vector<store::JobCandidate>> Candidates(
      const base::Context& ctx, const std::vector<std::string>& excluded, int64_t limit,
      const Kind& kind);
  // Runs a candidate query with what its last pass over the same excluded libraries carried,
  // and keeps what this pass found for the next.
  base::Result<std::vector<store::JobCandidate>> Carried(
      std::string_view query, const std::vector<std::string>& excluded,
      const std::function<base::Result<std::vector<store::JobCandidate>>(store::Carry*)>& run);
  // Makes the next pass of every carried query read everything: for a user's action, and
  // for deleted jobs, which leave no time behind.
  void ForgetCarries();
  // The "kind:library" pairs whose schedule forbids local work now; computed at most once per
  // 20 s, and again after a kick.
  base::Result<std::vector<std::string>> BlockedPairs(const base::Context& ctx);
  // Sets the kind's waiting note; an empty text removes it.
  void Note(std::string_view kind, std::string_view text);
  std::map<std::string, std::string> Notes();
  base::Time LastPlanned();
  base::Result<Split> SplitLinked(const base::Context& ctx, const std::vector<std::string>& ids);

  // --- the farm's view of paths
  bool Remote() const { return salverin_ != nullptr; }
  // The farm's path of a server path through the share map in force.
  base::Result<std::string> SalverinPath(const base::Context& ctx, std::string_view path);
  // The farm's path of a catalogue file (its path cleaned below the media root first).
  base::Result<std::string> SourcePath(const base::Context& ctx, const store::MediaFile& file);
  // The server's path of a path the farm names.
  base::Result<std::string> LocalPath(const base::Context& ctx, std::string_view path);
  // Withdraws every dispatch record left by earlier servers: the farm's task is cancelled, then
  // the record deleted. A record whose cancel fails stays for the next pass.
  void Dispatch(const base::Context& ctx);

  // --- the built-in runner and stall handling
  // The number of built-in runner tasks Run starts.
  static constexpr int kRunners = 4;
  // One runner task: claims "io" jobs as "api" and runs them one at a time until ctx ends.
  void RunLocal(const base::Context& ctx, int index);
  // Records that the worker is still on the job with that progress. True when the job is no
  // longer the worker's running job (it was canceled, requeued or taken over).
  base::Result<bool> Heartbeat(const base::Context& ctx, std::string_view id,
                               std::string_view worker, const preview::JobProgress& progress);
  // Marks the worker's running job done, or failed with the text (the kind and " failed" when
  // empty). ErrNotRunning when it is not the worker's running job.
  base::Status Complete(const base::Context& ctx, std::string_view id, std::string_view worker);
  base::Status Fail(const base::Context& ctx, std::string_view id, std::string_view worker,
                    std::string_view text);
  // Puts back or fails every running job whose heartbeat, progress or run time went past the
  // limits of its kind.
  void CheckStalls(const base::Context& ctx);
  // Why the job counts as stalled at now; empty when it is healthy.
  static std::string StallReason(base::Time now, const store::Job& job);
  // The job's run time at now without its paused time; never below 0.
  static base::Duration RuntimeOf(base::Time now, const store::Job& job);

  // --- letterbox detection on the farm
  // The farm's single tasks, polled every poll (1 s when not positive).
  void SetOperations(std::shared_ptr<Operations> ops, base::Duration poll = {}) {
    ops_ = std::move(ops);
    crop_poll_ = poll;
  }
  // Whether the farm can detect the file's letterbox.
  bool LinkedFile(const base::Context& ctx, const store::MediaFile& file);
  // Detects the file's letterbox in a farm task and waits for it; the task is withdrawn when the
  // submission or the wait fails.
  base::Result<FarmCrop> DetectCrop(const base::Context& ctx, const store::MediaFile& file);

  // --- clip work on the farm
  // The farm workflow that makes the kind's clips; empty for a kind without one.
  static std::string_view ClipWorkflow(std::string_view kind);
  // The planner's pass for clips of farm-linked libraries: at most 100 files of the kind, new
  // ones at priority 0 first, then the rest at -10.
  base::Status SubmitLinkedClips(const base::Context& ctx,
                                 const std::vector<store::Library>& libraries,
                                 const settings::Settings& s, const Kind& kind);
  // Runs the workflow over the files the farm serves and marks them requested.
  base::Status RequestClips(const base::Context& ctx, std::string_view kind,
                            std::string_view workflow, int64_t priority, bool force,
                            const std::vector<store::MediaFile>& files);
  // Sends the farm-served targets forced at priority 10; the others, in order, come back.
  std::pair<std::vector<std::string>, base::Status> RequestLinkedClips(
      const base::Context& ctx, std::string_view kind, std::string_view workflow,
      const std::vector<std::string>& targets);

  // --- subtitle extraction on the farm
  // Whether the farm extracts subtitles for this server.
  bool FarmSubtitles() const { return workflows_ && linked_subs_; }
  // The farm library id of every farm-linked library by server library id; read again after
  // 60 s, the last map kept while the libraries cannot be read.
  std::map<std::string, std::string> LinkedLibraryIDs(const base::Context& ctx);
  // Whether the farm serves the file's subtitles.
  bool Linked(const base::Context& ctx, const store::MediaFile& file);
  // Asks the farm for one subtitle track of the file at priority 20.
  base::Status RequestTrack(const base::Context& ctx, const store::MediaFile& file, int64_t index);
  // Sends the targets of farm-served files to the farm; the rest, in order, for the local queue.
  base::Result<std::vector<std::string>> RequestLinkedSubtitles(
      const base::Context& ctx, const std::vector<std::string>& targets);
  // The planner's pass for subtitles of farm-linked libraries.
  base::Status SubmitLinkedSubtitles(const base::Context& ctx,
                                     const std::vector<store::Library>& libraries,
                                     const settings::Settings& s, const Kind& kind);
  // Runs the subtitle workflow over the files for their text tracks (server file id to stream
  // indexes), retrying once with force the files the farm skipped as current or failed.
  base::Status RequestSubtitleFlow(const base::Context& ctx,
                                   const std::vector<store::MediaFile>& files,
                                   const std::map<std::string, std::vector<int64_t>>& indexes,
                                   int64_t priority);

  // --- on-demand requests and queue actions
  // The farm's side of marker requests; without it, marker targets all stay with the server.
  void SetLinkedMarkers(LinkedMarkersFunc f) { linked_markers_ = std::move(f); }
  // Work of the kind on the targets now: targets of farm-linked libraries go to the farm, the
  // rest of a disk kind to the front of the local queue; the rest of a farm kind is dropped, and
  // ErrNotLinked when the farm took none. ErrUnknownKind for a kind not in the table.
  base::Status Request(const base::Context& ctx, std::string_view kind,
                       const std::vector<std::string>& targets);
  // Asks the farm for the missing trick-play, then chapter sheets of the linked files.
  base::Status Prioritize(const base::Context& ctx, const std::vector<std::string>& file_ids);
  // Runs the farm workflow over the farm files at the request priority; a farm that is off or a
  // workflow it switched off is logged, not failed.
  base::Status RunWorkflow(const base::Context& ctx, std::string_view workflow,
                           const std::vector<std::string>& farm_ids, bool force);
  // Queue actions on one job; store::ErrJobNotFound when the job is not in a state they apply to.
  base::Status Start(const base::Context& ctx, std::string_view id);
  base::Status Skip(const base::Context& ctx, std::string_view id);
  base::Status Cancel(const base::Context& ctx, std::string_view id);
  base::Status Move(const base::Context& ctx, std::string_view id, bool up);
  // Pauses the kind and cancels its queued and running jobs; the number canceled.
  base::Result<int64_t> StopKind(const base::Context& ctx, std::string_view kind);
  base::Status SetPaused(const base::Context& ctx, std::string_view kind, bool paused);

  // --- the overview
  base::Result<jobs::Overview> Overview(const base::Context& ctx);
  // Sets the catalogue item of every job of the lists whose target leads to one.
  base::Status AttachItems(const base::Context& ctx,
                           const std::vector<std::vector<store::Job>*>& lists);
  // --- picture-subtitle recognition on the farm's OCR workers
  // The farm's libraries and workers; without them no worker can read anything.
  void SetSalverinInfo(std::shared_ptr<SalverinInfo> info) { info_ = std::move(info); }
  // Whether a fresh farm worker can read picture subtitles in the language tag.
  bool CanOCR(const base::Context& ctx, std::string_view language);
  // The capability a recognition task in the language must require; empty when no fresh worker
  // advertises that language.
  std::string OCRCapability(const base::Context& ctx, std::string_view language);
  // The farm's output root (in the farm's view) of the server library.
  base::Result<std::string> OutputRoot(const base::Context& ctx, std::string_view library_id);
  // Submits recognition of one picture track; force queues it behind a task of the same file.
  base::Status RequestOCR(const base::Context& ctx, const store::MediaFile& file, int64_t index,
                          int64_t priority, bool force);
  // Polls the farm every 5 s for the recognition tasks until ctx ends.
  void CollectSubtitles(const base::Context& ctx);
  // One collection pass over the recorded recognition tasks.
  base::Status CollectSubtitlesOnce(const base::Context& ctx);
  // --- intro and credits markers on the farm (markers.h)
  // The planner's pass for the markers of farm-linked libraries: collects the kind's finished
  // farm tasks, then submits the next candidates.
  base::Status SubmitLinkedMarkers(const base::Context& ctx,
                                   const std::vector<store::Library>& libraries,
                                   const settings::Settings& s, const Kind& kind);
  // Submits the targets of farm-linked libraries forced at priority 10; the others, in order,
  // come back.
  base::Result<std::vector<std::string>> RequestLinkedMarkers(
      const base::Context& ctx, const std::vector<std::string>& targets, std::string_view kind);
  // The marker steps over this service's store, settings and farm.
  MarkerWork Markers();

  // What woke the loop.
  enum class Wake { kKick, kTick, kDone };
  // Waits for a kick, the time `until` or the end of ctx, whichever comes first.
  Wake WaitWake(const base::Context& ctx, base::Time until);
  // After a nudge: waits until `until`, a kick or the end of ctx, whichever comes first.
  void Rest(const base::Context& ctx, std::chrono::steady_clock::time_point until);

 private:
  struct Running {
    std::string worker;
    std::string kind;
    double request = 0;
    int64_t done = 0;
  };
  base::Time Now() const { return now_ ? now_() : base::Now(); }
  base::Status PlanGuide(const base::Context& ctx, const std::vector<std::string>& paused);
  void Withdraw(const base::Context& ctx, const store::Dispatch& d);
  void RequeueLocal(const base::Context& ctx);
  using JobFunc = std::function<base::Status(const base::Context&, std::string_view target,
                                             const ProgressFunc& report)>;
  void RunLocalJob(const base::Context& ctx, std::string_view stage, const JobFunc& fn,
                   const store::Job& job);
  base::Result<store::Job> Own(const base::Context& ctx, std::string_view id,
                               std::string_view worker);
  void Forget(std::string_view id);
  void GiveUp(const base::Context& ctx, std::string_view reason, const store::Job& job);
  sharepath::Map Share(const base::Context& ctx);

  store::DB* db_;
  settings::Service* settings_;
  std::shared_ptr<Subtitles> subtitles_;
  std::shared_ptr<Guide> guide_;
  std::shared_ptr<Salverin> salverin_;
  std::string salverin_web_;
  ShareFunc share_;
  std::string media_root_;
  base::Duration tick_;
  base::NowFunc now_;
  Options opts_;

  std::mutex dispatch_mu_;

  base::Result<farmclient::Task> AwaitTask(const base::Context& ctx, const std::string& id);
  void CancelTask(const std::string& id);

  std::shared_ptr<WorkflowRunner> workflows_;
  std::shared_ptr<Operations> ops_;
  base::Duration crop_poll_{};
  std::shared_ptr<LinkedSubtitles> linked_subs_;
  LinkedMarkersFunc linked_markers_;
  std::shared_ptr<SalverinInfo> info_;
  // The workers that can read picture subtitles: any language, and "ocr:<code>" capabilities.
  struct OCRView {
    bool plain = false;
    std::set<std::string> langs;
  };
  OCRView OCRWorkers(const base::Context& ctx);
  std::string ReadingLanguage(const media::Stream& stream);
  base::Status AdoptOCR(const base::Context& ctx, const store::MediaFile& file, int64_t index,
                        const nlohmann::json& params);
  // The folder of the file's recognition results in the farm's view.
  base::Result<std::string> OCRDir(const base::Context& ctx, const store::MediaFile& file);
  // The farm caches.
  std::mutex remote_mu_;
  std::optional<std::map<std::string, std::string>> linked_;  // guarded by remote_mu_
  base::Time linked_at_{};                                    // guarded by remote_mu_
  OCRView ocr_;                                               // guarded by remote_mu_
  base::Time ocr_at_{};                                       // guarded by remote_mu_
  std::map<std::string, std::string> roots_;                  // guarded by remote_mu_
  std::map<std::string, base::Time> roots_at_;                // guarded by remote_mu_
  std::map<std::string, int64_t> want_ocr_;                   // guarded by remote_mu_

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool kicked_ = false;  // guarded by wake_mu_
  bool urgent_ = false;  // guarded by wake_mu_: a kick, not a nudge, since the last pass began

  std::mutex carry_mu_;
  std::map<std::string, store::Carry> carries_;  // guarded by carry_mu_
  uint64_t carry_generation_ = 0;                // guarded by carry_mu_: moves at each forget

  std::mutex mu_;
  std::map<std::string, Running> running_;    // guarded by mu_
  std::vector<std::string> blocked_;          // guarded by mu_
  base::Time blocked_at_{};                   // guarded by mu_; zero: compute again
  std::map<std::string, std::string> notes_;  // guarded by mu_
  base::Time last_planned_{};                 // guarded by mu_
};

}  // namespace kavrin::jobs
